// The padding and MAC check runs in constant flow: under valgrind's
// memcheck, with the decrypted record marked undefined, no conditional jump
// or address depends on it before the one verdict. The check runs in a child
// of this test program under valgrind; a naive check in a second child shows
// that memcheck does catch such a jump. Skipped in sanitizer builds, which
// valgrind cannot run.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <cstdlib>
#include <string>

#include "security/tls/RecordCheck.h"
#include "support/sanitizers.h"
#include "support/test_tools.h"
#include "tls_test_support.h"

using namespace vrxtest;

namespace {

const std::string kSecret = Pattern(20, 77);

// content ‖ MAC ‖ P + 1 bytes of P, for sequence 5, type 23.
std::string Record(size_t uiContent, int iPadding, tls::ERecordMac eMac = tls::ERecordMac::TLS) {
  const std::string sContent = Pattern(uiContent, 78);
  std::string sMac(tls::MAC_SIZE, '\0');
  tls::ComputeRecordMac(Bytes(sMac), eMac, Bytes(kSecret), 5, 23, eMac == tls::ERecordMac::TLS ? 1 : 0,
                        Bytes(sContent), static_cast<int>(sContent.size()));
  return sContent + sMac + std::string(static_cast<size_t>(iPadding + 1), static_cast<char>(iPadding));
}

tls::SRecordVerdict CheckUndefined(std::string sRecord, tls::ERecordMac eMac = tls::ERecordMac::TLS) {
  VALGRIND_MAKE_MEM_UNDEFINED(&sRecord[0], sRecord.size());
  tls::SRecordVerdict verdict = tls::CheckDecryptedRecord(Bytes(sRecord), static_cast<int>(sRecord.size()), eMac,
                                                          Bytes(kSecret), 5, 23, eMac == tls::ERecordMac::TLS ? 1 : 0);
  VALGRIND_MAKE_MEM_DEFINED(&verdict, sizeof(verdict));
  return verdict;
}

bool IsChild() { return getenv("VRX_CONSTANT_TIME_CHILD") != nullptr; }

// Runs one child test of this program under memcheck; its output.
int RunChildUnderMemcheck(const std::string& sFilter, std::string* pOut) {
  return RunShell("VRX_CONSTANT_TIME_CHILD=1 valgrind --tool=memcheck --error-exitcode=97 --track-origins=no "
                  "/proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" + sFilter + " 2>&1",
                  pOut);
}

}  // namespace

TEST(ConstantTimeChild, CheckOfUndefinedRecords) {
  if (!IsChild()) GTEST_SKIP() << "runs under valgrind only";
  // Valid records of several paddings and lengths, then each fault.
  tls::SRecordVerdict v = CheckUndefined(Record(300, 11));
  EXPECT_TRUE(v.IsValid());
  EXPECT_EQ(300, v.iContentLength);
  v = CheckUndefined(Record(1000, 255));
  EXPECT_TRUE(v.IsValid());
  EXPECT_EQ(1000, v.iContentLength);
  std::string sBad = Record(300, 11);
  sBad[sBad.size() - 4] = 3;
  EXPECT_FALSE(CheckUndefined(sBad).IsValid());
  sBad = Record(300, 11);
  sBad[10] ^= 1;
  EXPECT_FALSE(CheckUndefined(sBad).IsValid());
  sBad = Record(5, 6);
  sBad.back() = 100;
  EXPECT_FALSE(CheckUndefined(sBad).IsValid());
  // SSL 3.0: its MAC, and padding bytes of any value.
  std::string sSsl = Record(16384, 7, tls::ERecordMac::SSL3);
  sSsl[sSsl.size() - 3] = 'q';
  v = CheckUndefined(sSsl, tls::ERecordMac::SSL3);
  EXPECT_TRUE(v.IsValid());
  EXPECT_EQ(16384, v.iContentLength);
  sSsl[100] ^= 1;
  EXPECT_FALSE(CheckUndefined(sSsl, tls::ERecordMac::SSL3).IsValid());
}

TEST(ConstantTimeChild, NaiveCheckIsCaught) {
  if (!IsChild()) GTEST_SKIP() << "runs under valgrind only";
  std::string sRecord = Record(300, 11);
  VALGRIND_MAKE_MEM_UNDEFINED(&sRecord[0], sRecord.size());
  const int iPadding = static_cast<uint8_t>(sRecord.back());
  int iGood = 1;
  for (int i = 0; i <= iPadding; ++i)
    if (sRecord[sRecord.size() - 1 - static_cast<size_t>(i)] != iPadding) iGood = 0;
  VALGRIND_MAKE_MEM_DEFINED(&iGood, sizeof(iGood));
  EXPECT_EQ(1, iGood);
}

TEST(ConstantTime, MemcheckFindsNoJumpOnTheRecordBeforeTheVerdict) {
  if (IsChild()) GTEST_SKIP();
  if (kSanitized) GTEST_SKIP() << "valgrind does not run sanitizer builds";
  std::string sOut;
  EXPECT_EQ(0, RunChildUnderMemcheck("ConstantTimeChild.CheckOfUndefinedRecords", &sOut)) << sOut;
  EXPECT_NE(std::string::npos, sOut.find("ERROR SUMMARY: 0 errors")) << sOut;
  EXPECT_NE(std::string::npos, sOut.find("[  PASSED  ] 1 test")) << sOut;
  // The control: a check that branches on the padding is reported.
  std::string sControl;
  EXPECT_EQ(97, RunChildUnderMemcheck("ConstantTimeChild.NaiveCheckIsCaught", &sControl)) << sControl;
  EXPECT_NE(std::string::npos, sControl.find("Conditional jump or move depends on uninitialised value")) << sControl;
}
