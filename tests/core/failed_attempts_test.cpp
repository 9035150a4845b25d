// Failed identifications per address: the tenth failure in 60 s blocks the
// address for 60 s; addresses are counted apart; old failures fall out.
#include <gtest/gtest.h>

#include "core/FailedAttempts.h"

namespace {

TEST(FailedAttempts, TenFailuresInAMinuteBlockForAMinute) {
  CFailedAttempts attempts;
  long long llNow = 1000000;
  for (int i = 1; i < CFailedAttempts::kMaxFailures; ++i) {
    EXPECT_FALSE(attempts.NoteFailure("10.0.0.1", llNow)) << i;
    EXPECT_FALSE(attempts.IsBlocked("10.0.0.1", llNow));
    llNow += 1000000;
  }
  EXPECT_TRUE(attempts.NoteFailure("10.0.0.1", llNow));
  EXPECT_TRUE(attempts.IsBlocked("10.0.0.1", llNow));
  EXPECT_FALSE(attempts.IsBlocked("10.0.0.2", llNow));
  EXPECT_TRUE(attempts.IsBlocked("10.0.0.1", llNow + CFailedAttempts::kBlockTime - 1));
  EXPECT_FALSE(attempts.IsBlocked("10.0.0.1", llNow + CFailedAttempts::kBlockTime));
}

TEST(FailedAttempts, SlowFailuresNeverBlock) {
  CFailedAttempts attempts;
  long long llNow = 0;
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(attempts.NoteFailure("10.0.0.1", llNow)) << i;
    llNow += 7000000;  // 9 per minute at most
  }
  attempts.Sweep(llNow + CFailedAttempts::kWindow);
  EXPECT_FALSE(attempts.IsBlocked("10.0.0.1", llNow));
}

}  // namespace
