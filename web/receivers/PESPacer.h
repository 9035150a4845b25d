// CPESPacer: holds the frames of a fetched transport stream back until
// their PES times come, so that a sink that stamps arrival sees them spread
// as they were recorded, not in one burst per segment.
//
// One elementary stream sets the pace (the first whose PES carries a time);
// the others' frames go on between its frames, in multiplex order, so their
// own times (an audio PES holds several frames and runs behind) never make
// the pace jump. The decoding time is used when the PES has one: it grows
// with each frame where presentation times reorder.
//
// Threads: used by one thread (the HLS thread). The clock and the wait are
// given so tests can drive time.
#pragma once

#include <functional>

#include "web/receivers/MPEGTSParser.h"

class CPESPacer final : public IPESFramePacer {
 public:
  // Monotonic microseconds.
  using FClock = std::function<long long()>;
  // Waits up to the microseconds given; true when waiting was cut short
  // (the stream stops): the frame goes on at once.
  using FWait = std::function<bool(long long)>;
  // A frame later than this re-anchors the pace (a slow fetch, a poll pause)
  // instead of letting the frames behind it out in a burst.
  static constexpr long long kMaxLateMicroseconds = 100000;
  // A time further ahead than this is a discontinuity, not a wait.
  static constexpr long long kMaxAheadMicroseconds = 10000000;

  CPESPacer(FClock fnClock, FWait fnWait) : m_fnClock(std::move(fnClock)), m_fnWait(std::move(fnWait)) {}

  void WaitForFrame(int iPID, long long llTime90kHz) override;
  // Forgets the pace: the next timed frame anchors it again (a new period).
  void Reset() { m_iPacePID = -1; }

 private:
  void Anchor(long long llTime90kHz, long long llNow) {
    m_llBaseTime = llTime90kHz;
    m_llBaseClock = llNow;
  }

  const FClock m_fnClock;
  const FWait m_fnWait;
  int m_iPacePID = -1;  // -1: no pace yet
  long long m_llBaseTime = 0;
  long long m_llBaseClock = 0;
};
