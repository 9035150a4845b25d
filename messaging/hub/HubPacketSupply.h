// IHubPacketSupply: the hub's binary packet pool as the layers above take
// from it and give back to it (media cut into packets, playback, records).
#pragma once

#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/hub/HubBase.h"

class IHubPacketSupply : public virtual IHubBase {
 public:
  // A pool packet taken under an allocation tag, with status "Lock" and the
  // tag as its type; null when none can be had. Given back with
  // ReturnPacket (or by a "Send Once" transport completion).
  virtual SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) = 0;
  virtual void ReturnPacket(SBinaryPacketFields* pPacket) = 0;

 protected:
  ~IHubPacketSupply() override = default;
};
