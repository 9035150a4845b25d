// The unit's TLS credentials while they are being made: a process that ends
// with a maker still running (its owner never destroyed) ends cleanly, since
// the maker is waited for, its libcrypto thread state freed, before
// libcrypto cleans itself up; an ending unit gives up a key being made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/FileSystem.h"
#include "security/UnitTLSCredentials.h"
#include "support/platform/fresh_unit_root.h"

namespace {


TEST(UnitTLSCredentialsDeathTest, AProcessEndingWhileAKeyIsMadeExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered first, so it runs last: an end as slow as one under
        // the leak checker, which gives a maker left running the time to
        // call into libcrypto after libcrypto's own clean-up.
        (void)std::atexit([] { usleep(300 * 1000); });
        // Static: its folder goes after the makers have stopped.
        static vrxtest::CFreshUnitRoot s_root;
        // Never destroyed, as by an owner that was never let go (still
        // reachable, so the leak checker says nothing).
        static CUnitTLSCredentials* s_pLeft = new CUnitTLSCredentials(2048);
        if (!s_pLeft->Start("7", nullptr)) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// An ending unit gives up a key still being made (one this size takes
// minutes, so a maker that did not listen would hold the test until its
// timeout); nothing is written, and the next start makes both files.
TEST(UnitTLSCredentials, AKeyBeingMadeIsGivenUpAndTheNextStartMakesIt) {
  vrxtest::CFreshUnitRoot root;
  {
    CUnitTLSCredentials credentials(16384);
    ASSERT_TRUE(credentials.Start("7", nullptr));
    credentials.Abandon();
    credentials.Wait();
    EXPECT_FALSE(credentials.IsReady());
  }
  EXPECT_FALSE(mu::FileExists(security::GetServerPrivateKeyPath().c_str()));
  EXPECT_FALSE(mu::FileExists(security::GetServerCertificatePath().c_str()));
  CUnitTLSCredentials next(1024);
  ASSERT_TRUE(next.Start("7", nullptr));
  next.Wait();
  EXPECT_TRUE(next.IsReady());
  EXPECT_TRUE(mu::FileExists(security::GetServerPrivateKeyPath().c_str()));
  EXPECT_TRUE(mu::FileExists(security::GetServerCertificatePath().c_str()));
}

}  // namespace
