// What the network providers registry asks of the conversations above the
// transport when a local address goes away. The messaging layer's set of
// connection contexts implements it; the registry only holds the pointer.
#pragma once

#include "core/TransportInterfaces.h"

class ILocalAddressConnections {
 public:
  // Disconnects every conversation of the provider bound to that local
  // address; returns how many were disconnected.
  virtual int DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider,
                                       const char* szLocalAddress) = 0;

 protected:
  virtual ~ILocalAddressConnections() = default;
};
