// Keep-alive and timeouts of a conversation: the disconnection time and the
// periods derived from it, how long the peer has been silent on the TCP
// and on the UDP path and how near each path is to its timeout, the
// closing context's ticks, the ping exchange, the connect attempts of a
// client. The context (ConnectionMaintenance.cpp) works on it on the
// one-second tick and on the peer's input.
//
// Lock: the context's conversation mutex (the hub takes it around every
// read event, the tick takes it itself); the context declares the state
// guarded by it, so the clang build refuses an access without it. What the
// connections set reads without that mutex (the peer's readiness, the
// interface priority) are atomics of the context, not kept here.
#pragma once

#include <atomic>

#include <cstdint>

// Disconnection time and the keep-alive periods derived from it (seconds).
struct SConnectionMaintenanceTimes {
  int32_t m_iDisconnectionTime = 0;
  int32_t m_iNearDisconnectionTime = 0;
  int32_t m_iKeepAliveTime = 0;
  int32_t m_iRequestTime = 0;
  // T, T x 0.75, T x 0.35 (accepted) or 0.3, T x 0.5 (accepted) or 0.6,
  // each truncated.
  void Set(int iSeconds, bool bAccepted);
};

class CContextKeepAlive {
 public:
  // Near states of a path.
  enum ENearState : int { NS_NORMAL = 0, NS_NEAR = 1, NS_TIMED_OUT = 2 };
  // Ping states: nothing sent, a first maintenance packet sent, the peer
  // pings or answers pings.
  enum EPingState : int { PS_NONE = 0, PS_SENT = 1, PS_PEER_PINGS = 2 };

  CContextKeepAlive() { m_MaintenanceTimes.Set(60, false); }
  CContextKeepAlive(const CContextKeepAlive&) = delete;
  CContextKeepAlive& operator=(const CContextKeepAlive&) = delete;

  // The UDP path and the ping exchange back to a new conversation's.
  void ResetUDPPath();

  SConnectionMaintenanceTimes m_MaintenanceTimes;
  bool m_bActive = false;  // the probe was last told "connected"
  int32_t m_iTCPSilence = 0;
  // Written by the conversation, read by distributors on any thread.
  std::atomic<ENearState> m_eTCPNearState{NS_NORMAL};
  int32_t m_iClosingTicks = 0;
  int32_t m_iUDPSilence = 0;
  std::atomic<ENearState> m_eUDPNearState{NS_NORMAL};
  EPingState m_ePingState = PS_NONE;
  uint32_t m_dwLastPingTokenSent = 0;
  uint32_t m_dwLastPingTokenReceived = 0xFFFFFFFFu;
  int32_t m_iConnectAttempts = 0;
  int32_t m_iDatagramsReceived = 0;
  uint32_t m_dwRemoteConnectionToken = 0;
};
