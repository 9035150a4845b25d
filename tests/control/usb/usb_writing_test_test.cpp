// The USB writing test on a folder of this test: the progress records of
// both phases when the host switches, stops or corrupts the file at given
// points (the reporter asks at those records, on the test's own thread),
// the pattern's bytes checked by python3, and a link planted at the file's
// name left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control/usb/USBWritingTest.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using SRecord = std::pair<uint32_t, uint32_t>;  // type, bytes

// Keeps the progress records and runs the step due at a record.
class CReporter final : public IStructuredProtocolSender {
 public:
  bool SendStructuredData(uint32_t ulCommand, uint32_t ulSize, uint32_t ulParameter, const void*,
                          IDataTransportHandler*, ITrailingBuffersProvider*) override {
    EXPECT_EQ(ulSize, 0u);
    m_vRecords.emplace_back(ulCommand, ulParameter);
    if (m_fnAt) m_fnAt(ulCommand, ulParameter);
    return true;
  }
  std::vector<SRecord> m_vRecords;
  std::function<void(uint32_t, uint32_t)> m_fnAt;
};

std::vector<SRecord> Counts(uint32_t uType, int iBlocks) {
  std::vector<SRecord> v;
  for (int i = 0; i <= iBlocks; ++i) v.emplace_back(uType, static_cast<uint32_t>(i * usbtest::kBlockSize));
  return v;
}

std::vector<SRecord> Join(std::vector<SRecord> a, const std::vector<SRecord>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(USBWritingTest, ProgressOfBothPhases) {
  constexpr uint32_t k3 = 3 * usbtest::kBlockSize;
  struct SCase {
    const char* szName;
    // What the host asks for at a record: 's' stop, 'r' switch to reading,
    // 'c' the file corrupted in its second block.
    SRecord atRecord;
    char cAsk;
    std::vector<SRecord> vExpected;
    size_t nFileSize;
  };
  const SCase cases[] = {
      {"switch after three blocks", {95, k3}, 'r', Join(Counts(95, 3), Counts(96, 3)), k3},
      {"switch before the first block", {95, 0}, 'r', Counts(95, 0), 0},
      {"stop while writing", {95, 2 * usbtest::kBlockSize}, 's', Counts(95, 2), 2 * usbtest::kBlockSize},
      {"a block read back unlike the pattern", {96, 0}, 'c', Join(Counts(95, 3), Counts(96, 1)), k3},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    vrxtest::TempDir dir;
    CStaticStickyImpl<CScheduler> scheduler;
    CReporter reporter;
    CUSBWritingTestThread test(&reporter);
    reporter.m_fnAt = [&](uint32_t uType, uint32_t uBytes) {
      // The switch for the corruption case comes after three blocks too.
      if (c.cAsk == 'c' && uType == 95 && uBytes == k3) {
        EXPECT_TRUE(test.SwitchToRead());
      }
      if (SRecord(uType, uBytes) != c.atRecord) return;
      if (c.cAsk == 's') test.Stop();
      if (c.cAsk == 'r') {
        EXPECT_TRUE(test.SwitchToRead());
      }
      if (c.cAsk == 'c') {
        std::string s = vrxtest::ReadFile(dir.File("test.tmp"));
        s[usbtest::kBlockSize + 7] ^= 0x55;
        ASSERT_TRUE(vrxtest::WriteFile(dir.File("test.tmp"), s));
      }
    };
    EXPECT_FALSE(test.SwitchToRead());
    test.SetFolder(dir.Path());
    ASSERT_TRUE(test.Start(&scheduler));
    EXPECT_TRUE(test.Start(&scheduler));  // running already: nothing more
    EXPECT_EQ(scheduler.Poll(), IScheduler::PollTookEntries);
    EXPECT_FALSE(test.IsRunning());
    EXPECT_EQ(reporter.m_vRecords, c.vExpected);
    EXPECT_EQ(vrxtest::ReadFile(dir.File("test.tmp")).size(), c.nFileSize);
  }
}

TEST(USBWritingTest, TheFileHoldsThePatternAndANewStartTruncatesIt) {
  vrxtest::TempDir dir;
  CStaticStickyImpl<CScheduler> scheduler;
  CReporter reporter;
  CUSBWritingTestThread test(&reporter);
  int iWrites = 0;
  reporter.m_fnAt = [&](uint32_t uType, uint32_t) {
    if (uType == 95 && ++iWrites == 41) (void)test.SwitchToRead();
  };
  test.SetFolder(dir.Path());
  ASSERT_TRUE(test.Start(&scheduler));
  (void)scheduler.Poll();
  ASSERT_EQ(reporter.m_vRecords.back(), SRecord(96, 40 * usbtest::kBlockSize));
  const std::string sCheck =
      "import sys\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "bad = [p for p in range(len(d)) if d[p] != (p + p // 2345) % 256]\n"
      "print(len(d), len(bad), '%02X %02X %02X' % (d[2344], d[2345], d[2346]))\n";
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("check.py"), sCheck));
  std::string sOut;
  ASSERT_EQ(vrxtest::RunTool({"/usr/bin/python3", dir.File("check.py"), dir.File("test.tmp")}, &sOut), 0);
  EXPECT_EQ(sOut, std::to_string(40 * usbtest::kBlockSize) + " 0 28 2A 2B\n");
  // Again, stopped at once: the file starts anew.
  reporter.m_fnAt = [&](uint32_t uType, uint32_t uBytes) {
    if (uType == 95 && uBytes == 0) test.Stop();
  };
  ASSERT_TRUE(test.Start(&scheduler));
  (void)scheduler.Poll();
  EXPECT_EQ(vrxtest::ReadFile(dir.File("test.tmp")).size(), 0u);
}

TEST(USBWritingTest, NoFolderOrALinkAtTheNameRunsNoTest) {
  vrxtest::TempDir dir;
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("precious"), "keep"));
  ASSERT_EQ(symlink(dir.File("precious").c_str(), dir.File("test.tmp").c_str()), 0);
  CStaticStickyImpl<CScheduler> scheduler;
  CReporter reporter;
  for (const std::string& sFolder : {std::string(), dir.Path(), dir.File("missing")}) {
    CUSBWritingTestThread test(&reporter);
    test.SetFolder(sFolder);
    ASSERT_TRUE(test.Start(&scheduler));
    (void)scheduler.Poll();
  }
  EXPECT_TRUE(reporter.m_vRecords.empty());
  EXPECT_EQ(vrxtest::ReadFile(dir.File("precious")), "keep");
  // A test scheduled and never run is taken off when it goes: nothing runs.
  vrxtest::TempDir fresh;
  {
    CUSBWritingTestThread test(&reporter);
    test.SetFolder(fresh.Path());
    ASSERT_TRUE(test.Start(&scheduler));
  }
  (void)scheduler.Poll();
  EXPECT_TRUE(reporter.m_vRecords.empty());
  EXPECT_EQ(access(fresh.File("test.tmp").c_str(), F_OK), -1);
}

}  // namespace
