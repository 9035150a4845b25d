// What the streaming front asks of the hub to push a guest channel to an
// outside server: an outgoing conversation the hub keeps in its
// connections set (connecting, reconnecting, ticking) like its own server
// connections. The hub implements it.
#pragma once

#include <cstdint>

#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"
#include "core/TransportInterfaces.h"  // IDisconnectable, INetworkConnectionsProvider
#include "messaging/connection/ConnectionFormat.h"
#include "records/MonitorIdentification.h"

class CMessagingConnnectionContext;

class IGuestClientConnections {
 public:
  // A TCP conversation of eFormat to szHost:iPort for the guest channel
  // dwChannelID: pIdentification (copied) is its local monitor
  // identification, pSendRing its reliable sending buffer (counted by the
  // context). Added to the connections set, which connects it; null when
  // the hub is releasing or no connection object could be made. The
  // caller's reference (the set may drop the context at once); *ppContext
  // the same context, valid while that reference is held.
  virtual CStickyPtr<IDisconnectable> StartGuestClientContext(
      INetworkConnectionsProvider* pProvider, const char* szHost, int iPort,
      EConnectionFormat eFormat, const CMonitorIdentification* pIdentification,
      uint32_t dwChannelID, CSafeStreamBuffer* pSendRing,
      CMessagingConnnectionContext** ppContext) = 0;

 protected:
  ~IGuestClientConnections() = default;
};
