// A clock for the capture stand-in that never waits: a wait moves it to the
// deadline at once, so frames come as fast as the test asks for them and
// the frame times still follow the frame rate.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/V4L2StandIn.h"

namespace vrxtest {

class CJumpingStandInClock : public plat::IStandInClock {
 public:
  int64_t NowUS() override { return m_llNowUS.load(); }
  void WaitUntilUS(int64_t llDeadlineUS) override {
    int64_t llNow = m_llNowUS.load();
    while (llNow < llDeadlineUS && !m_llNowUS.compare_exchange_weak(llNow, llDeadlineUS)) {
    }
  }
  void AdvanceUS(int64_t llStepUS) { m_llNowUS += llStepUS; }

 private:
  std::atomic<int64_t> m_llNowUS{1000000};
};

}  // namespace vrxtest
