// The hardware watchdog's pins on boards of versions 1 (enable pin 48, pulse
// pin 37) and 6 (no enable pin, the long-time watchdog pulsed every 10 s by
// a job of the main scheduler on an injected clock).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/RevarazWatchdog.h"
#include "core/Scheduler.h"
#include "support/app/watchdog_board.h"

namespace {

using vrxtest::SPinWrite;

// These tests judge the watchdog by the pin writes a test board records, each as time, pin and
// level, so the expected lists are exact sequences. The clocks are injected and count
// microseconds, which makes even the pulse edges comparable. Construction itself writes pins, so
// the later tests note how many writes it left and look only at what follows.
std::vector<int> Levels(const std::vector<SPinWrite>& vWrites) {
  std::vector<int> v;
  for (const SPinWrite& w : vWrites) v.push_back(w.iLevel);
  return v;
}

// Version 1 drives pin 48 low first, then both versions send one pulse on pin 37: low, high 1000
// microseconds later, low after another 1000. Those gaps are the two waits checked on the clock.
TEST(RevarazWatchdog, ConstructionEnablesThenGivesOnePulse) {
  struct {
    int iHWVer;
    std::vector<SPinWrite> vExpected;
  } const cases[] = {
      {1, {{1000000, 48, 0}, {1000000, 37, 0}, {1001000, 37, 1}, {1002000, 37, 0}}},
      {6, {{1000000, 37, 0}, {1001000, 37, 1}, {1002000, 37, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iHWVer);
    vrxtest::CSteppingClock clock(100);
    vrxtest::CWatchdogBoard board(c.iHWVer, &clock);
    CRevarazWatchdog watchdog(&board, &clock);
    EXPECT_EQ(board.Writes(), c.vExpected);
    EXPECT_EQ(clock.Waits(), (std::vector<long long>{1000, 1000}));
    watchdog.SetDisableOnDestruction(false);
  }
}

TEST(RevarazWatchdog, DisableAndTheDestructorDriveTheEnablePinHighUnlessLeftArmed) {
  enum EStep { DISABLE, LEAVE_ARMED };
  struct {
    const char* szCase;
    int iHWVer;
    std::vector<EStep> vSteps;
    std::vector<int> vEnableLevels;  // pin 48 after construction
  } const cases[] = {
      {"destroyed", 1, {}, {1}},
      {"disabled, then destroyed", 1, {DISABLE}, {1, 1}},
      {"left armed", 1, {LEAVE_ARMED}, {}},
      {"disabled, then left armed", 1, {DISABLE, LEAVE_ARMED}, {1}},
      {"no enable pin", 6, {DISABLE}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szCase);
    vrxtest::CHandClock clock;
    vrxtest::CWatchdogBoard board(c.iHWVer, &clock);
    // Kept outside the inner block because the watchdog is destroyed at that block's end, and the
    // destructor's writes must still be compared with this count afterwards.
    size_t nAfterConstruction = 0;
    {
      CRevarazWatchdog watchdog(&board, &clock);
      nAfterConstruction = board.Writes().size();
      for (EStep eStep : c.vSteps) {
        if (eStep == DISABLE) watchdog.Disable();
        if (eStep == LEAVE_ARMED) watchdog.SetDisableOnDestruction(false);
      }
    }
    const std::vector<SPinWrite> vAll = board.Writes();
    std::vector<int> vEnable;
    for (size_t n = nAfterConstruction; n < vAll.size(); ++n) {
      // Nothing after construction may touch the pulse pin. Disable and the destructor each write
      // for themselves: disabled and then destroyed gives {1, 1}, and leaving it armed removes
      // only the destructor's write.
      EXPECT_EQ(vAll[n].iPin, 48);
      vEnable.push_back(vAll[n].iLevel);
    }
    EXPECT_EQ(vEnable, c.vEnableLevels);
  }
}

TEST(RevarazWatchdog, TheLongTimeWatchdogIsPulsedEveryTenSecondsByTheMainSchedulersJob) {
  vrxtest::CHandClock clock;
  CStaticStickyImpl<CScheduler> scheduler(&clock);
  vrxtest::CWatchdogBoard board(6, &clock, &scheduler);
  CRevarazWatchdog watchdog(&board, &clock);
  ASSERT_TRUE(watchdog.HasLongTimeWatchdog());
  const size_t nConstruction = board.WritesOf(37).size();
  ASSERT_TRUE(watchdog.Start());
  EXPECT_TRUE(scheduler.FindTask(&watchdog, nullptr));
  EXPECT_EQ(watchdog.GetThreadID(), 0u);  // no pulse thread on this board

  // One microsecond short of the 10 s period, so the job must not be due yet.
  clock.Advance(9999999);
  (void)scheduler.Poll();
  EXPECT_EQ(board.WritesOf(37).size(), nConstruction);
  for (int i = 0; i < 3; ++i) {
    // The first pass adds the missing microsecond and lands exactly on the due time; the later
    // passes each move a whole period.
    clock.Advance(i == 0 ? 1 : 10000000);
    (void)scheduler.Poll();
  }
  const std::vector<SPinWrite> vPulses = board.WritesOf(37);
  // The hand clock starts at 1000000, so the first pulse falls at 11000000. Both edges of a pulse
  // bear the same time, as this clock does not move between them.
  const long long llFirst = 1000000 + 10000000;
  const std::vector<SPinWrite> vExpected = {{llFirst, 37, 1},
                                            {llFirst, 37, 0},
                                            {llFirst + 10000000, 37, 1},
                                            {llFirst + 10000000, 37, 0},
                                            {llFirst + 20000000, 37, 1},
                                            {llFirst + 20000000, 37, 0}};
  EXPECT_EQ(std::vector<SPinWrite>(vPulses.begin() + static_cast<long>(nConstruction), vPulses.end()), vExpected);

  // Taken off the scheduler, it pulses no more.
  watchdog.RemovePulseJob();
  EXPECT_FALSE(scheduler.FindTask(&watchdog, nullptr));
  clock.Advance(10000000);
  (void)scheduler.Poll();
  // The count stays at the construction's writes plus the six of the three pulses, though another
  // full period has passed.
  EXPECT_EQ(board.WritesOf(37).size(), nConstruction + vExpected.size());
  EXPECT_EQ(Levels(board.WritesOf(48)), std::vector<int>{});
}

}  // namespace
