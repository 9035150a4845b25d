// The board's identity: platform rows, identifiers read from the factory
// area, device ids, product names, the SMS command code, the codec SDK start
// and the initial operation mode.
#include "app/BoardIdentity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "platform/FactoryArea.h"
#include "support/core/scoped_test_logger.h"
#include "support/platform/fresh_unit_root.h"

namespace {

// A factory area held in memory, with the failures a device can give.
class CMemoryFactoryArea : public IFactoryArea {
 public:
  explicit CMemoryFactoryArea(std::vector<unsigned char> vBytes) : m_vBytes(std::move(vBytes)) {}

  // A test sets this before the call to choose how the next Open ends.
  EOpenResult m_eOpen = FAO_OK;
  int m_iOpens = 0;
  // True between a successful Open and Close. ReadAt fails the test when it is false, and the
  // identifier cases check that it is false again at the end.
  bool m_bOpen = false;

  std::string GetPath() const override { return "/dev/mtd0"; }
  // The error numbers are chosen to show in the log: EACCES is 13 and ENOTTY is 25 on Linux, and
  // FactoryAreaFailuresAreLogged expects both in its messages. A failed select counts as not open,
  // so a read after it fails the test too.
  EOpenResult Open(int& iError) override {
    ++m_iOpens;
    iError = m_eOpen == FAO_OK ? 0 : (m_eOpen == FAO_OPEN_FAILED ? EACCES : ENOTTY);
    m_bOpen = m_eOpen == FAO_OK;
    return m_eOpen;
  }
  int ReadAt(int64_t llOffset, void* pBuffer, int iSize, int& iError) override {
    EXPECT_TRUE(m_bOpen);
    iError = 0;
    // A read at or past the end gives zero bytes and no error, like the end of a file. It also
    // keeps the subtraction below, which is unsigned, from wrapping round.
    if (llOffset >= static_cast<int64_t>(m_vBytes.size())) return 0;
    // Gives a short read when the area ends early: 300 bytes read from offset 237 yield 63, the
    // count the failure message must report.
    const int iCount = std::min<int>(iSize, static_cast<int>(m_vBytes.size() - llOffset));
    memcpy(pBuffer, m_vBytes.data() + llOffset, static_cast<size_t>(iCount));
    return iCount;
  }
  void Close() override { m_bOpen = false; }

 private:
  std::vector<unsigned char> m_vBytes;
};

// Offset of the first identifier block. The versions with blocks need 512 bytes from here, so a
// whole area is 237 + 512 = 749 bytes and one of 748 is a short read.
constexpr int BLOCKS = 237;
// ID16 and ID16_TEXT are the same identifier as bytes and as upper-case hex, and must change
// together. The DeviceIDs test also depends on the first four bytes, 0xDEADBEEF.
const unsigned char ID16[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67,
                                0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54, 0x76};
const wchar_t* const ID16_TEXT = L"DEADBEEF0123456789ABCDEF10325476";

// An area of 749 bytes of 0x00 with the identifier at block iBlock of the
// layout (step, distance, stride); iDamage >= 0 spoils that complement.
std::vector<unsigned char> AreaWithBlock(int iStep, int iDistance, int iStride, int iBlock, int iDamage = -1) {
  // Blank blocks cannot pass for an identifier: a byte of 0x00 would need a complement of 0xFF,
  // and here both are zero.
  std::vector<unsigned char> v(BLOCKS + 512, 0);
  for (int i = 0; i < 16; ++i) {
    // With step 2, distance 32 and stride 64, byte 15 of block 7 lands at 237 + 448 + 30 = 715 and
    // its complement at 747. With 1, 16 and 32, byte 15 of block 15 lands at 732 and its
    // complement at 748, the last byte of the area.
    const int iAt = BLOCKS + iBlock * iStride + i * iStep;
    v[iAt] = ID16[i];
    // The cast keeps the low eight bits of the int that ~ gives: 0xDE is stored with 0x21. Damage
    // flips the lowest bit, making it 0x20, so a single wrong bit has to be enough to reject the
    // block.
    v[iAt + iDistance] = static_cast<unsigned char>(~ID16[i] ^ (i == iDamage ? 0x01 : 0x00));
  }
  return v;
}

// One row of the identifier table. The text is compared when m_bFound is true; for the other rows
// the caller's string has to stay as it was.
struct SIdCase {
  const char* m_szName;
  int m_iHWVersion;
  std::vector<unsigned char> m_vArea;
  bool m_bFound;
  std::wstring m_wsID;
};

// Each row gives a version and an area, and checks the result, the output string, the closing of
// the area and the number of log lines together. The two areas built first hold a damaged block
// followed by a sound one, so the search has to go on after a mismatch.
TEST(BoardIdentity, IdentifiersFromTheFactoryArea) {
  std::vector<unsigned char> vTwoBlocks = AreaWithBlock(1, 16, 32, 3, 7);  // damaged block 3...
  {
    const std::vector<unsigned char> vGood = AreaWithBlock(1, 16, 32, 5);  // ... and a sound block 5
    // Copies the 16 identifier bytes and their 16 complements of block 5, offsets 397 to 428, and
    // leaves the damaged block 3 in place.
    for (int i = 0; i < 32; ++i) vTwoBlocks[BLOCKS + 5 * 32 + i] = vGood[BLOCKS + 5 * 32 + i];
  }
  // The damage is in the last pair, byte 15, so a check that stops before the sixteenth complement
  // would wrongly accept block 0.
  std::vector<unsigned char> vV10Two = AreaWithBlock(2, 32, 64, 0, 15);
  {
    const std::vector<unsigned char> vGood = AreaWithBlock(2, 32, 64, 7);
    for (int i = 0; i < 64; ++i) vV10Two[BLOCKS + 7 * 64 + i] = vGood[BLOCKS + 7 * 64 + i];
  }
  // Version 1 takes the first 8 bytes as they are, without complements, and ignores what follows.
  // The rows with a foreign layout show that versions 2 and 10 do not fall back to each other's
  // layout. Version 14 still gets an identifier although the platform table has no row for it.
  const std::vector<SIdCase> vCases = {
      {"version 1: 8 bytes lower-case", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0xFF}, true,
       L"0011223344556677"},
      {"version 1: short read", 1, {0x00, 0x11, 0x22}, false, L""},
      {"version 2: first block", 2, AreaWithBlock(1, 16, 32, 0), true, ID16_TEXT},
      {"version 2: last block", 2, AreaWithBlock(1, 16, 32, 15), true, ID16_TEXT},
      {"version 2: damaged complement, next block", 2, vTwoBlocks, true, ID16_TEXT},
      {"version 2: only a damaged block", 2, AreaWithBlock(1, 16, 32, 3, 0), false, L""},
      {"version 2: short read", 2, std::vector<unsigned char>(BLOCKS + 511, 0), false, L""},
      {"version 10: step 2, distance 32", 10, AreaWithBlock(2, 32, 64, 0), true, ID16_TEXT},
      {"version 10: last of 8 blocks", 10, AreaWithBlock(2, 32, 64, 7), true, ID16_TEXT},
      {"version 10: damaged complement, next block", 10, vV10Two, true, ID16_TEXT},
      {"version 10: the other versions' layout is not read", 10, AreaWithBlock(1, 16, 32, 2), false, L""},
      {"version 2: version 10's layout is not read", 2, AreaWithBlock(2, 32, 64, 1), false, L""},
      {"version 14: the other versions' layout", 14, AreaWithBlock(1, 16, 32, 1), true, ID16_TEXT},
  };
  for (const SIdCase& c : vCases) {
    SCOPED_TRACE(c.m_szName);
    vrxtest::CScopedTestLogger log;
    CMemoryFactoryArea area(c.m_vArea);
    // A mark that shows whether a failed read touched the output: it must still be there when no
    // identifier is found.
    std::wstring wsID = L"before";
    EXPECT_EQ(c.m_bFound, board::GetFlashFactoryID(c.m_iHWVersion, area, wsID, &log));
    EXPECT_EQ(c.m_bFound ? c.m_wsID : L"before", wsID);
    EXPECT_FALSE(area.m_bOpen) << "closed on every path";
    // A failure logs exactly one line and a success none, even when a damaged block was skipped on
    // the way to the sound one.
    EXPECT_EQ(c.m_bFound ? 0u : 1u, log.Lines().size());
  }
}

TEST(BoardIdentity, FactoryAreaFailuresAreLogged) {
  struct SCase {
    IFactoryArea::EOpenResult m_eOpen;
    std::vector<unsigned char> m_vArea;
    const char* m_szStart;
  };
  // The third area ends 63 bytes after offset 237. The fourth is long enough, but 0x41 would need
  // a complement of 0xBE, so no block matches and the buffer is dumped.
  const std::vector<SCase> vCases = {
      {IFactoryArea::FAO_OPEN_FAILED, {}, "Failed to open MTD device /dev/mtd0: (13) "},
      {IFactoryArea::FAO_SELECT_FAILED, {}, "Failed to select factory space from MTD device /dev/mtd0: (25) "},
      {IFactoryArea::FAO_OK, std::vector<unsigned char>(300, 0), "HW ID read failed - ret=63 errno=0."},
      {IFactoryArea::FAO_OK, std::vector<unsigned char>(749, 0x41), "No hardware ID recognized. Buffer=\r\n[0000]"},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.m_szStart);
    vrxtest::CScopedTestLogger log;
    CMemoryFactoryArea area(c.m_vArea);
    area.m_eOpen = c.m_eOpen;
    std::wstring wsID;
    EXPECT_FALSE(board::GetFlashFactoryID(3, area, wsID, &log));
    EXPECT_TRUE(wsID.empty());
    const std::vector<std::string> vLines = log.Lines();
    ASSERT_EQ(1u, vLines.size());
    // rfind with position 0 succeeds at the start of the line or not at all. The leading 2 is the
    // level the test logger writes, and the text after the error number is left out of the
    // comparison.
    EXPECT_EQ(0u, vLines[0].rfind(std::string("2 ") + c.m_szStart, 0)) << vLines[0];
    // The dump covers hundreds of bytes, so the line has to be cut: 2048 characters, with 40 more
    // allowed.
    EXPECT_LE(vLines[0].size(), 2048u + 40u);
  }
}

TEST(BoardIdentity, StandInIdentifierIsValidForEveryVersion) {
  vrxtest::CFreshUnitRoot root;
  std::wstring wsV2, wsV10, wsV1, wsV13;
  {
    // One area object serves all four reads, so it has to open again after each GetFlashFactoryID
    // has closed it. A null logger is accepted.
    auto pArea = plat::OpenUnitFactoryArea();
    ASSERT_TRUE(board::GetFlashFactoryID(2, *pArea, wsV2, nullptr));
    ASSERT_TRUE(board::GetFlashFactoryID(10, *pArea, wsV10, nullptr));
    ASSERT_TRUE(board::GetFlashFactoryID(13, *pArea, wsV13, nullptr));
    ASSERT_TRUE(board::GetFlashFactoryID(1, *pArea, wsV1, nullptr));
  }
  ASSERT_EQ(32u, wsV2.size());
  EXPECT_TRUE(std::all_of(wsV2.begin(), wsV2.end(),
                          [](wchar_t wc) { return iswdigit(wc) || (wc >= L'A' && wc <= L'F'); }));
  EXPECT_EQ(wsV2, wsV10);
  EXPECT_EQ(wsV2, wsV13);
  std::wstring wsLower = wsV2.substr(0, 16);
  std::transform(wsLower.begin(), wsLower.end(), wsLower.begin(), [](wchar_t wc) { return towlower(wc); });
  EXPECT_EQ(wsLower, wsV1);

  // A restart reads the same identifier.
  std::wstring wsAgain;
  ASSERT_TRUE(board::GetFlashFactoryID(2, *plat::OpenUnitFactoryArea(), wsAgain, nullptr));
  EXPECT_EQ(wsV2, wsAgain);
}

// Version 1 tries the last 8 characters first and the others the first 8; when that half gives
// zero, the other half is tried. A negative 32-bit value is negated, and 100 stands in when no
// positive id results.
TEST(BoardIdentity, DeviceIDs) {
  struct SCase {
    int m_iHWVersion;
    const wchar_t* m_wszID;
    int m_iDeviceID;
  };
  // For 00000000ABCDEF01 the first half is zero, the second is negative as an int, and 0x100000000
  // - 0xABCDEF01 = 0x543210FF. 0x80000000 is the smallest int and its negation does not fit, hence
  // 100, even where the other half is usable. Eight characters are too few, nine are enough.
  const SCase aCases[] = {
      {1, L"0011223344556677", 0x44556677},
      {1, L"1234567800000000", 0x12345678},         // last 8 zero: the first 8
      {2, L"00000000ABCDEF01", 0x543210FF},         // first 8 zero: the last 8, negated
      {2, L"0000000012345678", 0x12345678},
      {2, L"7FFFFFFF00000000", 0x7FFFFFFF},
      {2, L"FFFFFFFF00000000", 1},                  // -1 negated
      {2, L"80000000AAAAAAAA", 100},                // no positive form
      {1, L"0000000080000000", 100},
      {2, L"0000000000000000", 100},                // nothing but zeros
      {2, L"12345678", 100},                        // 8 characters
      {2, L"", 100},
      {2, L"123456789", 0x12345678},
      {10, ID16_TEXT, 0x21524111},                  // 0xDEADBEEF negated
      {2, L"12zz5678ABCDEF01", 0x12},               // digits end at the first non-digit
      {2, L"zz34567800000001", 1},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(testing::Message() << c.m_iHWVersion << " " << std::string(c.m_wszID, c.m_wszID + wcslen(c.m_wszID)));
    EXPECT_EQ(c.m_iDeviceID, board::DeriveDeviceID(c.m_iHWVersion, c.m_wszID));
  }
}

TEST(BoardIdentity, DeviceIDReachesEveryRecord) {
  CCaptureDeviceConfiguration config;
  CCaptureDeviceStatus status;
  CCaptureDeviceRules rules;
  config.m_wsHardwareID = L"0011223344556677";
  // The returned id and the ids in the three records must agree.
  EXPECT_EQ(0x44556677, board::SetDefaultDeviceID(1, config, status, rules));
  EXPECT_EQ(0x44556677, config.m_iDeviceID);
  EXPECT_EQ(0x44556677, status.m_iDeviceID);
  EXPECT_EQ(0x44556677, rules.m_iDeviceID);

  config.m_wsHardwareID.clear();  // no identifier read
  // The fallback has to overwrite the id left by the call above, not merely skip the update.
  EXPECT_EQ(100, board::SetDefaultDeviceID(1, config, status, rules));
  EXPECT_EQ(100, status.m_iDeviceID);
}

// Checks the table in three ways: chosen rows in full, versions 2 to 13 against the enumeration's
// texts, and versions outside the table, which must be refused.
TEST(BoardIdentity, PlatformTable) {
  struct SRow {
    int m_iHWVersion;
    int m_iPlatform;
    const wchar_t* m_wszName;
    const wchar_t* m_wszCode;
  };
  const SRow aRows[] = {
      {0, 0, L"", L""},
      {1, 8, L"Kestrel-1", L"HQ4TR"},
      {2, 12, L"Kestrel-2", L"BN7WKD"},
      {4, 14, L"Lumen-1", L"CW2RF"},
      {10, 20, L"Kestrel-10", L"SE3VQM"},
      {11, 21, L"Lumen-2", L"CW2RG"},
      {13, 23, L"Kestrel-13", L"KB9ZRH"},
  };
  for (const SRow& r : aRows) {
    SCOPED_TRACE(r.m_iHWVersion);
    board::SBoardPlatform row{};
    ASSERT_TRUE(board::GetBoardPlatform(r.m_iHWVersion, row));
    EXPECT_EQ(r.m_iPlatform, static_cast<int>(row.m_ePlatform));
    EXPECT_STREQ(r.m_wszName, row.m_wszModelName);
    EXPECT_STREQ(r.m_wszCode, row.m_wszModelCode);
  }
  // Every version 2..13 has the platform type of its own "Linux REVARAZ vN" row.
  for (int iVersion = 2; iVersion <= 13; ++iVersion) {
    board::SBoardPlatform row{};
    ASSERT_TRUE(board::GetBoardPlatform(iVersion, row));
    // The platform value is used as an index into the enumeration, so this also fails if that
    // array's order drifts from the enum: version 10 has value 20, and entry 20 must read "Linux
    // REVARAZ v10".
    const wchar_t* wszName = g_HWSWPlatformTypesEnumeration[row.m_ePlatform].wszText;
    EXPECT_EQ(L"Linux REVARAZ v" + std::to_wstring(iVersion), std::wstring(wszName));
  }
  // The smallest int is written as a subtraction because 2147483648 does not fit an int literal. A
  // refused version must leave the caller's row untouched.
  for (int iVersion : {-2147483647 - 1, -1, 14, 15, 1000}) {
    board::SBoardPlatform row{HSP_WIN32, L"kept", L"kept"};
    EXPECT_FALSE(board::GetBoardPlatform(iVersion, row)) << iVersion;
    EXPECT_EQ(HSP_WIN32, row.m_ePlatform);
  }
}

TEST(BoardIdentity, ProductNames) {
  const std::pair<int, const wchar_t*> aCases[] = {
      {0, L""}, {1, L"Kestrel-1"}, {4, L"Lumen-1"}, {13, L"Kestrel-13"},
      {14, L"Unknown"}, {99, L"Unknown"}, {-1, L"Unknown"},
  };
  // Version 0 is a known row with an empty name, so it clears the old name, while versions without
  // a row get "Unknown".
  for (const auto& c : aCases) {
    CCaptureDeviceConfiguration config;
    config.m_wsProductName = L"before";
    board::SetDefaultProductName(c.first, config);
    EXPECT_EQ(std::wstring(c.second), config.m_wsProductName) << c.first;
  }
}

// Lower-case letters are refused, and the size test keeps an empty string from passing, since
// all_of is true for an empty range.
bool IsEightHexDigits(const std::wstring& ws) {
  return ws.size() == 8 &&
         std::all_of(ws.begin(), ws.end(), [](wchar_t wc) { return iswdigit(wc) || (wc >= L'A' && wc <= L'F'); });
}

TEST(BoardIdentity, SMSCommandCodeIsRandomPerUnitAndKept) {
  // Two units starting on fresh roots with the same identifier.
  std::wstring awsCodes[2];
  for (std::wstring& wsCode : awsCodes) {
    vrxtest::CFreshUnitRoot root;
    CCaptureDeviceConfiguration config;
    config.m_wsHardwareID = ID16_TEXT;
    // True means a code was made and stored. The second call on the same record returns false
    // because a code is already there.
    ASSERT_TRUE(board::SetDefaultSMSCommandCode(config));
    wsCode = config.m_wsSMSCommandAuthCode;
    EXPECT_TRUE(IsEightHexDigits(wsCode)) << std::string(wsCode.begin(), wsCode.end());

    // It goes into the parameters file's form, and a second start keeps it.
    CEasyXML xml;
    CEasyXMLNode xnRoot = xml.AddRoot(L"Parameters", nullptr);
    ASSERT_TRUE(config.ToMinConfigXML(xnRoot));
    std::wstring wsXml;
    ASSERT_TRUE(xml.GetXML(wsXml));
    EXPECT_NE(std::wstring::npos, wsXml.find(wsCode));
    EXPECT_FALSE(board::SetDefaultSMSCommandCode(config));
    EXPECT_EQ(wsCode, config.m_wsSMSCommandAuthCode);
  }
  // Both units had the same identifier, so a code derived from it would come out equal here.
  EXPECT_NE(awsCodes[0], awsCodes[1]);

  CCaptureDeviceConfiguration config;
  config.m_wsSMSCommandAuthCode = L"set by the owner";
  // A code already present is kept whatever its form: this one is not eight hex digits and still
  // stays.
  EXPECT_FALSE(board::SetDefaultSMSCommandCode(config));
  EXPECT_EQ(L"set by the owner", config.m_wsSMSCommandAuthCode);
  EXPECT_TRUE(IsEightHexDigits(board::MakeDefaultSMSCommandCode()));
}

// Records the SDK calls; steps listed in m_vFailing fail with their index + 1.
class CRecordingSdk : public board::ICodecSdk {
 public:
  std::vector<std::string> m_vCalls;
  std::vector<int> m_vFailing;

  void StartRuntimeAndEngine() override { m_vCalls.push_back("start"); }
  int InitContiguousMemory() override { return Step(0); }
  int InitResourceManager() override { return Step(1); }
  int RegisterEdma3Protocol() override { return Step(2); }
  int RegisterVicpProtocol() override { return Step(3); }
  int RegisterHdvicpProtocol() override { return Step(4); }
  int RegisterMemtcmProtocol() override { return Step(5); }
  void RouteTrace(const char* szMask) override { m_vCalls.push_back(std::string("trace ") + szMask); }

 private:
  // The call is recorded before its result is decided, so a failing step shows in the list as
  // well. The result is -(i + 1) because -i would be 0, a success, for step 0.
  int Step(int i) {
    m_vCalls.push_back("step " + std::to_string(i));
    return std::find(m_vFailing.begin(), m_vFailing.end(), i) != m_vFailing.end() ? -(i + 1) : 0;
  }
};

TEST(BoardIdentity, SDKStartRunsEveryStepAndCountsFailures) {
  // The full sequence, used by both parts: a failed step must not stop the later ones, and the
  // trace is routed last in either case.
  const std::vector<std::string> vAll = {"start",  "step 0", "step 1", "step 2",
                                         "step 3", "step 4", "step 5", "trace *=67"};
  {
    vrxtest::CScopedTestLogger log;
    CRecordingSdk sdk;
    EXPECT_EQ(0, board::InitSDKFeatures(sdk, &log));
    EXPECT_EQ(vAll, sdk.m_vCalls);
    EXPECT_EQ(std::vector<std::string>{"1 SDK initialization success!"}, log.Lines());
  }
  {
    vrxtest::CScopedTestLogger log;
    CRecordingSdk sdk;
    // Steps 0, 3, 4 and 5 return -1, -4, -5 and -6. Each gets its own line, then comes the
    // summary, and the function returns the count 4.
    sdk.m_vFailing = {0, 3, 4, 5};
    EXPECT_EQ(4, board::InitSDKFeatures(sdk, &log));
    EXPECT_EQ(vAll, sdk.m_vCalls);
    const std::vector<std::string> vExpected = {
        "2 CMEM initialization failed: -1", "2 VICP Protocol Registration Failed: -4",
        "2 VICP Protocol Registration Failed: -5", "2 MEMTCM Protocol Registration Failed: -6",
        "2 SDK initialization: 4 failures!"};
    EXPECT_EQ(vExpected, log.Lines());
  }
}

TEST(BoardIdentity, CodecTraceGoesToTheGlobalLoggerWhenItTakesWarnings) {
  // LogCodecTrace takes no logger, so the line reaches this one as the global logger. Once the
  // lowest level is raised to Error, the second trace must vanish.
  vrxtest::CScopedTestLogger log(IBaseLogger::Warning);
  board::LogCodecTrace("codec trace %d", 7);
  log.SetLowest(IBaseLogger::Error);
  board::LogCodecTrace("dropped %d", 8);
  EXPECT_EQ(std::vector<std::string>{"2 codec trace 7"}, log.Lines());
}

TEST(BoardIdentity, InitialOperationMode) {
  struct SCase {
    int m_iButtonPin;
    EDeviceOperationMode m_eRules;
    bool m_bLocalControl;
    EDeviceOperationMode m_eMode;
    bool m_bSchedule, m_bClear, m_bNotRecording;
    int m_iToggles;
  };
  // A pin of 0 is a real button; the negative pin means none. With a button the rules' mode is
  // taken over and the toggles tell the modes apart: 1 for broadcast recording, 2 for offline
  // recording, 3 for low power, 0 for the plain modes.
  const SCase aCases[] = {
      {-1, DOM_LOW_POWER, false, DOM_OFFLINE, false, false, false, 0},  // no button: nothing whatever the rules say
      {-1, DOM_BROADCAST_RECORDING, false, DOM_OFFLINE, false, false, false, 0},
      {77, DOM_ONLINE, true, DOM_ONLINE, false, false, false, 0},
      {77, DOM_OFFLINE, true, DOM_OFFLINE, false, false, false, 0},
      {77, DOM_BROADCAST_RECORDING, true, DOM_BROADCAST_RECORDING, true, false, false, 1},
      {77, DOM_OFFLINE_RECORDING, true, DOM_OFFLINE_RECORDING, true, false, false, 2},
      {0, DOM_LOW_POWER, true, DOM_LOW_POWER, false, true, true, 3},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(testing::Message() << c.m_iButtonPin << " " << c.m_eRules);
    CCaptureDeviceRules rules;
    rules.GetLocalControl().m_eInitialOperationMode = c.m_eRules;
    // Starts from the opposite of the expected value, so InitDeviceOperationMode has to write the
    // flag in both directions to pass.
    rules.EnableLocalControl(!c.m_bLocalControl);
    EDeviceOperationMode eMode = DOM_OFFLINE;
    const board::SOperationModeStart start = board::InitDeviceOperationMode(c.m_iButtonPin, rules, eMode);
    EXPECT_EQ(c.m_bLocalControl, rules.GetLocalControl().m_bEnable);
    EXPECT_EQ(c.m_eMode, eMode);
    EXPECT_EQ(c.m_bSchedule, start.m_bScheduleLocalRecording);
    EXPECT_EQ(c.m_bClear, start.m_bClearRecorderEntries);
    EXPECT_EQ(c.m_bNotRecording, start.m_bShowNotRecording);
    EXPECT_EQ(c.m_iToggles, start.m_iNotificationToggles);
  }
}

}  // namespace
