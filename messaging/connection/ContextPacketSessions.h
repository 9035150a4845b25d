// The datagram side of a conversation and the resolution of its peer's
// name: the UDP packets sender of a packet session, the context's own host
// resolver with an answer that came on the resolver's thread, and the
// result of the last connection message. The context (PacketSessions.cpp)
// works on it.
#pragma once

#include <string>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/HostAddressResolution.h"

class CContextPacketSessions {
 public:
  CContextPacketSessions() = default;
  CContextPacketSessions(const CContextPacketSessions&) = delete;
  CContextPacketSessions& operator=(const CContextPacketSessions&) = delete;

  // Guards the sender pointer and every use of the sender: it has no lock
  // of its own, so its users take turns (SetTarget, Send).
  CMutualExclusion m_mtxPacketsSender;
  CStickyPtr<IPacketsSender> m_pPacketsSender GUARDED_BY(m_mtxPacketsSender);

  // Guards the resolver pointer and the kept answer. The resolver's
  // Disconnect waits for an answer being handed over, and the handler takes
  // this mutex, so the resolver is disconnected without it.
  CMutualExclusion m_mtxResolution;
  CStickyPtr<CHostAddressResolution> m_pHostAddressResolution GUARDED_BY(m_mtxResolution);
  std::string m_sPendingResolvedAddress GUARDED_BY(m_mtxResolution);

  // Conversation mutex.
  bool m_bConnectionMessageSent = false;
};
