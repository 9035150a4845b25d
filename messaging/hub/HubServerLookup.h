// IHubServerLookup: where this unit can publish a file of its own: an
// address of its own that peers reach (a local address of a network
// provider that runs the connections server), else the server it is
// connected to. The hub implements it; file publishing uses it.
#pragma once

#include <string>

#include "core/Sticky.h"
#include "messaging/hub/HubBase.h"

class CMessagingConnnectionContext;

// The outcome of looking for an address of this unit's own.
enum EOwnAddressLookup : int {
  OAL_FOUND = 0,
  // No network provider runs a connections server.
  OAL_NO_PROVIDER = 1,
  // Providers run servers, but have no address other than "127.0.0.1".
  OAL_NO_ADDRESS = 2,
};

class IHubServerLookup : public virtual IHubBase {
 public:
  // The first local address other than "127.0.0.1" of the providers that
  // run a connections server, in their order (dotted text in wsAddress).
  [[nodiscard]] virtual EOwnAddressLookup FindOwnPublishingAddress(std::wstring& wsAddress) = 0;
  // The first outgoing connection whose peer is ready (the way to the
  // server), held in the scope, with its remote address text (the TCP
  // name, else the UDP one; empty when it knows none); null when there is
  // none.
  virtual CMessagingConnnectionContext* FindServerContext(CStickyScope& scope, std::string& sRemoteAddress) = 0;

 protected:
  ~IHubServerLookup() override = default;
};
