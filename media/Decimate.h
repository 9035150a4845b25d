// Lets frames through at a configured rate, measured on a running timer:
// one per interval on average, catching up one frame per call after a pause.
// Used by one thread at a time; no lock.
#pragma once

#include <cstdint>

#include "core/PreciseTimer.h"

class CDecimate {
 public:
  // A rate above 0: the interval is 1,000,000 / rate whole microseconds, the
  // first frame passes at once and the timer restarts; true. A rate of 0 or
  // less stops the timer where it is and keeps the interval and due time,
  // so a frame then passes only if the frozen time has reached the due time;
  // false.
  bool Initialize(double dFramesPerSecond);
  // Whether the current frame is due.
  bool IsTimeToProcessFrame();
  // The due frame was taken: the next is due one interval later.
  void FrameProcessed();

  int64_t GetInterval() const { return m_llInterval; }

 private:
  int64_t m_llInterval = 0;  // microseconds
  int64_t m_llDueTime = 0;   // microseconds of the timer's running time
  bool m_bDue = false;
  CPreciseTimer m_timer;
};
