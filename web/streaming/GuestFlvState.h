// CGuestFlvState: what a guest channel of the FLV family (an RTMP player or
// an HTTP-FLV reader) keeps beyond the RTP channel: the RTMP message stream
// the player opened, whether its play start and metadata went out, the
// times of its RTMP chunk streams, and the pending queue that keeps audio
// and video in timestamp order on the one TCP connection.
//
// Lock: m_mtx, a leaf; nothing is called under it. The connection's reading
// thread (play, pause) and the distribution thread both use it.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "records/SharedEnumerations.h"
#include "web/streaming/FlvRtmpFraming.h"

class CGuestFlvState {
 public:
  // Bytes the pending queue holds at most, as the channel's send ring.
  static constexpr size_t kPendingBytes = 0x20000;
  // Refused pending writes in a row after which the queue is emptied.
  static constexpr int kPendingErrorsBeforeReset = 3;

  struct SPendingPacket {
    ESourceChannelType m_eType = SCT_UNDEFINED;
    uint64_t m_ullTimestamp = 0;
    uint32_t m_dwTimeMs = 0;  // since the channel's reference
    bool m_bKey = false;
    // An HTTP-FLV tag whole; for RTMP the message body (FLV tag header and
    // payload), whose chunk header is written as it goes out, so that a
    // message dropped on the way leaves no gap in the times the player adds.
    std::vector<uint8_t> m_vBytes;
  };

  uint32_t GetRTMPStreamID() EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    return m_dwRTMPStreamID;
  }
  void SetRTMPStreamID(uint32_t dwID) EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    m_dwRTMPStreamID = dwID;
  }
  bool IsPlayStartSent() EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    return m_bPlayStartSent;
  }
  void SetPlayStartSent() EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    m_bPlayStartSent = true;
  }
  // A channel the unit publishes to a server: no play-start messages, the
  // metadata as "@setDataFrame".
  bool IsPublishing() EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    return m_bPublishing;
  }
  void SetPublishing(bool bPublishing) EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    m_bPublishing = bPublishing;
  }
  bool IsMetaDataSent() EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    return m_bMetaDataSent;
  }
  void SetMetaDataSent() EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    m_bMetaDataSent = true;
  }
  // Whether the first picture went out (sound waits for it on a channel
  // with video).
  bool IsVideoStarted() EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    return m_bVideoStarted;
  }
  void SetVideoStarted() EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    m_bVideoStarted = true;
  }
  // A new play: the announcements, metadata and chunk times start over and
  // nothing queued from before goes out.
  void ResetForPlay() EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    m_bVideoStarted = false;
    m_bPlayStartSent = false;
    m_bMetaDataSent = false;
    m_ChunkTimes = streaming::CRTMPChunkTimes();
    m_dqPending.clear();
    m_uPendingBytes = 0;
    m_iPendingErrors = 0;
  }

  // A message that did not go out: every chunk stream starts again with a
  // full header, so the player's times stay the media times.
  void ForgetChunkTimes() EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    m_ChunkTimes = streaming::CRTMPChunkTimes();
  }

  // The RTMP chunk header of a message at dwTimeMs (see CRTMPChunkTimes).
  int WriteRTMPHeader(uint8_t* pOut, int iChunkStream, uint32_t dwTimeMs, int iLength, int iType,
                      uint32_t dwStreamID, bool bFull) EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    return m_ChunkTimes.WriteHeader(pOut, iChunkStream, dwTimeMs, iLength, iType, dwStreamID, bFull);
  }

  // Puts a packet in timestamp order with the other track: vOut receives,
  // oldest first, what may be written now (pending packets of the other
  // track not later than this one, and this one when it is older than what
  // stays pending); the rest waits. A queue without room drops the packet,
  // and the third drop in a row empties the queue. False when the packet
  // was dropped.
  bool Order(SPendingPacket&& packet, std::vector<SPendingPacket>& vOut) EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    if (!m_dqPending.empty() && m_dqPending.front().m_eType != packet.m_eType) {
      while (!m_dqPending.empty() && m_dqPending.front().m_ullTimestamp <= packet.m_ullTimestamp) {
        m_uPendingBytes -= m_dqPending.front().m_vBytes.size();
        vOut.push_back(std::move(m_dqPending.front()));
        m_dqPending.pop_front();
      }
      if (!m_dqPending.empty()) {
        vOut.push_back(std::move(packet));
        return true;
      }
    }
    if (m_uPendingBytes + packet.m_vBytes.size() > kPendingBytes) {
      if (++m_iPendingErrors >= kPendingErrorsBeforeReset) {
        m_dqPending.clear();
        m_uPendingBytes = 0;
        m_iPendingErrors = 0;
      }
      return false;
    }
    m_iPendingErrors = 0;
    m_uPendingBytes += packet.m_vBytes.size();
    m_dqPending.push_back(std::move(packet));
    return true;
  }
  size_t GetPendingCount() EXCLUDES(m_mtx) {
    CMutexProtection lock(m_mtx);
    return m_dqPending.size();
  }

 private:
  CMutualExclusion m_mtx;
  uint32_t m_dwRTMPStreamID GUARDED_BY(m_mtx) = 0;
  bool m_bPlayStartSent GUARDED_BY(m_mtx) = false;
  bool m_bPublishing GUARDED_BY(m_mtx) = false;
  bool m_bMetaDataSent GUARDED_BY(m_mtx) = false;
  bool m_bVideoStarted GUARDED_BY(m_mtx) = false;
  streaming::CRTMPChunkTimes m_ChunkTimes GUARDED_BY(m_mtx);
  std::deque<SPendingPacket> m_dqPending GUARDED_BY(m_mtx);
  size_t m_uPendingBytes GUARDED_BY(m_mtx) = 0;
  int m_iPendingErrors GUARDED_BY(m_mtx) = 0;
};
