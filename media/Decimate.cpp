// The frame decimator.
#include "media/Decimate.h"

// Paces frames with a due flag that stays set until the caller reports the frame as taken.
bool CDecimate::Initialize(double dFramesPerSecond) {
  if (!(dFramesPerSecond > 0)) {
    m_bDue = false;
    m_timer.StopTimer();
    return false;
  }
  m_llInterval = static_cast<int64_t>(1000000.0 / dFramesPerSecond);
  m_llDueTime = 0;
  m_bDue = true;
  m_timer.StartTimer();
  return true;
}

bool CDecimate::IsTimeToProcessFrame() {
  if (m_bDue) return true;
  if (m_timer.HasTimePassed(m_llDueTime)) {
    m_bDue = true;
    return true;
  }
  return false;
}

void CDecimate::FrameProcessed() {
  m_bDue = false;
  // Steps from the previous due time, not from now, so one late frame does not delay later ones.
  m_llDueTime += m_llInterval;
}
