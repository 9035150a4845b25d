// A scheduler clock the test moves by hand; waits through it take no time and
// move nothing, so a scheduler's job runs at the time of the poll.
#pragma once

#include <atomic>

#include "core/Scheduler.h"

namespace vrxtest {

class CHandClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow.load(); }
  void WaitForEvent(CWinEvent&, long long) override {}
  void Advance(long long llMicroseconds) { m_llNow.fetch_add(llMicroseconds); }

 private:
  std::atomic<long long> m_llNow{1000000};
};

}  // namespace vrxtest
