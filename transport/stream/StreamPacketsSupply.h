// What the loss-less packet stream needs of the messaging hub that owns its
// conversation: the hub's packet pool (taking and giving back packets, how
// many are free or could be freed, the reserve the readers keep), the window
// a new stream gets, and the scheduler its jobs run on. The hub implements
// it; tests implement it over a pool of their own.
#pragma once

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "messaging/connection/packets/BinaryPacket.h"

class IStreamPacketsSupply : public virtual ISticky {
 public:
  // A pool packet taken under an allocation tag, with status "Lock" and the
  // tag as its type; null when none can be had. Given back with
  // ReturnPacket (or by a "Send Once" transport completion).
  virtual SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) = 0;
  // iCount packets of the type with status "Lock" into ppPackets, or none
  // (false).
  [[nodiscard]] virtual bool AllocateMultipleBinaryPackets(
      int iCount, SBinaryPacketFields** ppPackets, SBinaryPacketFields::EBinaryPacketType eType) = 0;
  virtual void ReturnPacket(SBinaryPacketFields* pPacket) = 0;
  // Free packets of the pool now.
  virtual int GetBinaryPacketsAvailableCount() = 0;
  // Free packets plus those the hub could reclaim.
  virtual int GetPotentiallyAvailableBinaryPacketsCount() = 0;
  // The packets kept back for the readers of datagrams (at least 1).
  virtual int GetMinimalReservedPacketsNumber() = 0;
  // The window (in packets) each new stream gets.
  virtual unsigned int GetStreamWindowSize() = 0;
  // The scheduler the streams' jobs run on; no reference is taken for the
  // caller.
  virtual IScheduler* GetSendingScheduler() = 0;
};
