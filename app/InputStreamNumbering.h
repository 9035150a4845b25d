// The numbers and times the board gives the packets of its external input
// streams: one packet counter per audio and video channel (sized by the
// constant configuration, reset when a channel starts streaming), the
// last video stamp of each input stream, so that two buffers of one stream
// never share a picture's time, and where each input stream's audio ends. The capture device owns one.
//
// Lock: m_mxNumbering, taken by the receivers' threads for each packet and by
// the main thread when channels start or the configuration sizes them; no
// other lock is taken under it.
#pragma once

#include <map>
#include <vector>

#include "core/Locks.h"
#include "records/SharedEnumerations.h"

class CInputStreamNumbering {
 public:
  CInputStreamNumbering() = default;
  CInputStreamNumbering(const CInputStreamNumbering&) = delete;
  CInputStreamNumbering& operator=(const CInputStreamNumbering&) = delete;

  // The channel counts of the configuration; counters kept where they stay.
  void SetChannelCounts(int nAudio, int nVideo) EXCLUDES(m_mxNumbering);
  // The channel's counter to 0 (a channel that starts streaming); an index
  // out of range changes nothing.
  void ResetCounter(ESourceChannelType eType, int iIndex) EXCLUDES(m_mxNumbering);
  // The next packet number of the channel (video, else audio); false for an
  // index out of range.
  bool TakeNumber(ESourceChannelType eType, int iIndex, int& iNumber) EXCLUDES(m_mxNumbering);
  // The time of a video buffer of input stream iIndex: ullNow, or one past
  // the stream's last stamp when the clock has not moved.
  unsigned long long NextVideoStamp(int iIndex, unsigned long long ullNow) EXCLUDES(m_mxNumbering);
  // The time of an audio buffer of input stream iIndex that plays for
  // ullDuration: ullNow, or where the stream's last buffer ends when that is
  // later. A source hands several sound frames in one buffer, played one
  // after another from its time: stamped on arrival alone, the next buffer
  // would start before the last one ended.
  unsigned long long NextAudioStamp(int iIndex, unsigned long long ullNow, unsigned long long ullDuration)
      EXCLUDES(m_mxNumbering);

 private:
  std::vector<int>& Counters_Unprotected(ESourceChannelType eType) REQUIRES(m_mxNumbering);

  CMutualExclusion m_mxNumbering;
  std::vector<int> m_vAudioPacketCounters GUARDED_BY(m_mxNumbering);
  std::vector<int> m_vVideoPacketCounters GUARDED_BY(m_mxNumbering);
  std::map<int, unsigned long long> m_mapVideoStamps GUARDED_BY(m_mxNumbering);
  std::map<int, unsigned long long> m_mapAudioEnds GUARDED_BY(m_mxNumbering);
};
