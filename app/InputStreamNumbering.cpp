// Packet numbers and video stamps of the input streams (see InputStreamNumbering.h).
#include "app/InputStreamNumbering.h"

#include <algorithm>

// Hands out packet numbers per channel and time stamps per input stream, all under one lock so
// that concurrent receivers never take the same value. The counters live in vectors that must be
// sized here before TakeNumber succeeds, while the stamp maps create a stream's entry on first
// use. Resizing keeps the surviving counters and starts new ones at 0; a negative count is taken
// as 0.
void CInputStreamNumbering::SetChannelCounts(int nAudio, int nVideo) {
  CMutexProtection lock(m_mxNumbering);
  m_vAudioPacketCounters.resize(static_cast<size_t>(std::max(0, nAudio)), 0);
  m_vVideoPacketCounters.resize(static_cast<size_t>(std::max(0, nVideo)), 0);
}

std::vector<int>& CInputStreamNumbering::Counters_Unprotected(ESourceChannelType eType) {
  m_mxNumbering.AssertHeld();
  return eType == SCT_VIDEO ? m_vVideoPacketCounters : m_vAudioPacketCounters;
}

void CInputStreamNumbering::ResetCounter(ESourceChannelType eType, int iIndex) {
  CMutexProtection lock(m_mxNumbering);
  std::vector<int>& vCounters = Counters_Unprotected(eType);
  if (iIndex >= 0 && iIndex < static_cast<int>(vCounters.size())) vCounters[static_cast<size_t>(iIndex)] = 0;
}

bool CInputStreamNumbering::TakeNumber(ESourceChannelType eType, int iIndex, int& iNumber) {
  CMutexProtection lock(m_mxNumbering);
  std::vector<int>& vCounters = Counters_Unprotected(eType);
  if (iIndex < 0 || iIndex >= static_cast<int>(vCounters.size())) return false;
  // The value before the increment is given out, so the first packet after a reset has number 0.
  iNumber = vCounters[static_cast<size_t>(iIndex)]++;
  return true;
}

unsigned long long CInputStreamNumbering::NextVideoStamp(int iIndex, unsigned long long ullNow) {
  CMutexProtection lock(m_mxNumbering);
  // A new stream starts from 0. With the clock at 1000 three times the stamps are 1000, 1001 and
  // 1002; a clock of 1001 then gives 1003.
  unsigned long long& ullLast = m_mapVideoStamps[iIndex];
  ullLast = ullNow > ullLast ? ullNow : ullLast + 1;
  return ullLast;
}

unsigned long long CInputStreamNumbering::NextAudioStamp(int iIndex, unsigned long long ullNow,
                                                         unsigned long long ullDuration) {
  CMutexProtection lock(m_mxNumbering);
  unsigned long long& ullEnd = m_mapAudioEnds[iIndex];
  // A 40-unit buffer at 100 is stamped 100 and ends at 140; the next, arriving at 120, is stamped
  // 140 and ends at 180. One arriving at 200 keeps 200.
  const unsigned long long ullStamp = ullNow > ullEnd ? ullNow : ullEnd;
  // A zero duration counts as 1, so two stamps of a stream still differ.
  ullEnd = ullStamp + (ullDuration > 0 ? ullDuration : 1);
  return ullStamp;
}
