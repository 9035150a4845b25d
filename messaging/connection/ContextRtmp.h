// The RTMP state of a conversation a player opened with the version byte 3:
// where the handshake stands, the two handshake blocks (the peer's C1, which
// goes back as S2, and the unit's S1), the message being read and what the
// peer's chunk streams carry. The context (RtmpServer.cpp) works on it.
//
// Lock: the context's conversation mutex, which the hub takes around every
// read event; the context declares the state guarded by it. What senders on
// other threads read (the output chunk size, whether the handshake is done)
// are atomics of the context, not kept here.
#pragma once

#include <cstdint>

#include "core/MemBlock.h"
#include "messaging/connection/RtmpCodec.h"

class CContextRtmp {
 public:
  static constexpr int HANDSHAKE_SIZE = 1536;
  // Where the conversation stands; any other value is invalid.
  enum ERTMPState : int {
    RTMPS_NOT_STARTED = 0,
    RTMPS_WAIT_C1 = 1,
    RTMPS_WAIT_C2 = 2,
    RTMPS_MESSAGES = 3,
    // The unit's own connection to a server: C0/C1 sent, S0 and S1 awaited,
    // then C2 sent and S2 awaited.
    RTMPS_CLIENT_WAIT_S0S1 = 4,
    RTMPS_CLIENT_WAIT_S2 = 5,
  };

  CContextRtmp() = default;
  CContextRtmp(const CContextRtmp&) = delete;
  CContextRtmp& operator=(const CContextRtmp&) = delete;

  ERTMPState m_eState = RTMPS_NOT_STARTED;
  CMemBlockPtr m_mbPeerC1;  // HANDSHAKE_SIZE bytes once set up (a client's S0 and S1: one more)
  CMemBlockPtr m_mbOwnS1;
  SRTMPPacket m_InputMessage;
  CRTMPChunkStreams m_Streams;
  uint32_t m_dwBytesGathered = 0;  // of C1 or C2
};
