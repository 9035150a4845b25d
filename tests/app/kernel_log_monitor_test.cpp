// The kernel-log monitor on the test root's FIFO stand-in: the splitter's
// cases, lines written by another process reaching the log and the filter
// through the socket multiplexer, a closed writer that leaves nothing
// readable, and the console switch asked of the machine off, then on.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/KernelLogMonitor.h"
#include "core/Sticky.h"
#include "core/UnitPaths.h"
#include "platform/KernelLogSource.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Follows kernel messages from raw bytes to the log and a line filter. The splitter is tested
// alone on blocks of text, then the whole monitor on a FIFO under a unit root made for each test.
// There a test writes into the FIFO, lets the socket listener wait for readiness, and looks at
// what the filter recorded and what was logged. Console switches go to a recorder shared by the
// process, so tests compare only the actions added since they began.
std::vector<std::string> Split(const std::string& sBlock) {
  std::vector<std::string> vLines;
  // The callback gets a pointer and a length, not a terminated string, so a zero byte inside a
  // line survives the copy.
  const int iPassed = klm::SplitKernelLogLines(sBlock.data(), static_cast<int>(sBlock.size()),
                                               [&](const char* p, int n) { vLines.emplace_back(p, n); });
  // The returned count must equal the number of callbacks, which checks it for every case that
  // goes through here.
  EXPECT_EQ(iPassed, static_cast<int>(vLines.size()));
  return vLines;
}

TEST(KernelLogMonitor, SplitterKeepsWarningsWithoutTheirPrefixAndDropsInformation) {
  using V = std::vector<std::string>;
  // Levels 0, 3, 4 and 5 pass and 6, 7 and 9 are dropped; a line without a complete prefix passes
  // whole. The byte counts given to std::string keep a literal from ending at its inner zero.
  struct {
    const char* szCase;
    std::string sBlock;
    V vExpected;
  } const cases[] = {
      {"warning without its prefix", "<4>usb 1-1: reset\n", V{"usb 1-1: reset"}},
      {"errors and notices too", "<0>a\n<3>b\n<5>c\n", V{"a", "b", "c"}},
      {"information and debug dropped", "<6>eth0 up\n<7>probe\n<9>odd\n", V{}},
      {"last line without newline", "<4>one\n<4>two", V{"one", "two"}},
      {"blank and empty lines skipped", "\n   \n\t\r\n<4>x \r\n", V{"x"}},
      {"two bytes kept as they are", "<4\n", V{"<4"}},
      {"a prefix alone leaves nothing", "<4>\n<4>   \n", V{}},
      {"no digit: no prefix", "<a>text\n<>\n", V{"<a>text", "<>"}},
      {"blanks inside and in front kept", "<4> a  b\n  lead\n", V{" a  b", "  lead"}},
      {"control bytes at the end cut, DEL kept", std::string("x\x7f\x01\x1f\n", 5), V{"x\x7f"}},
      {"a zero inside is part of the line", std::string("<4>a\0b\n", 7), V{std::string("a\0b", 3)}},
      {"only the first prefix is taken off", "<4><7>x\n", V{"<7>x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szCase);
    EXPECT_EQ(Split(c.sBlock), c.vExpected);
  }
  // A null block or a length of 0 must return 0 without calling back at all.
  EXPECT_EQ(klm::SplitKernelLogLines(nullptr, 5, [](const char*, int) { FAIL(); }), 0);
  EXPECT_EQ(klm::SplitKernelLogLines("<4>x", 0, [](const char*, int) { FAIL(); }), 0);
}

class CLineRecorder : public IKernelLogLineFilter {
 public:
  void HandleKernelLogLine(const char* szLine, int iLength) override { m_vLines.emplace_back(szLine, iLength); }
  std::vector<std::string> m_vLines;
};

// The recorded console switches since the given count of actions.
std::vector<std::string> ConsoleActionsSince(size_t nFrom) {
  std::vector<std::string> v;
  const std::vector<std::string> vAll = vrxtest::Recorder().Actions();
  for (size_t n = nFrom; n < vAll.size(); ++n)
    if (vAll[n].rfind("console", 0) == 0) v.push_back(vAll[n]);
  return v;
}

// Each test gets a root of its own, so the FIFO is made afresh.
class KernelLogMonitorOnRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unit root is global to the process, so the old one is kept and put back in TearDown for
    // the tests that follow.
    m_sPrevious = mu::GetUnitRoot();
    mu::SetUnitRoot(m_dir.Path());
  }
  void TearDown() override { mu::SetUnitRoot(m_sPrevious); }
  std::string Fifo() const { return m_dir.Path() + "/proc/kmsg"; }

  // Googletest builds a new fixture for each test, which makes this folder new each time; it is
  // destroyed only after TearDown has restored the root.
  vrxtest::TempDir m_dir;
  std::string m_sPrevious;
};

TEST_F(KernelLogMonitorOnRoot, LinesOfAnotherProcessReachTheLogAndTheFilterAndTheWriterLeavesNothingBehind) {
  vrxtest::CScopedTestLogger logger;
  CLineRecorder filter;
  // Counted before the monitor exists, because opening it already records "console off".
  const size_t nActions = vrxtest::Recorder().Actions().size();
  auto* pMonitor = new AutoDeleteThreadObjectImpl<CKernelLogMonitor>(&filter);
  pMonitor->AddRef();
  ASSERT_TRUE(pMonitor->IsOpen()) << logger.Lines().size();
  struct stat st = {};
  ASSERT_EQ(stat(Fifo().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ConsoleActionsSince(nActions), std::vector<std::string>{"console off"});

  CSocketTrafficListener listener;
  ASSERT_TRUE(listener.AddHandler(pMonitor));
  // Nothing written yet: nothing to read.
  EXPECT_EQ(listener.Wait(20), ISocketTrafficListener::WaitTimedOut);

  // A writer of its own that opens, writes and closes.
  ASSERT_EQ(vrxtest::RunShell("printf '<4>usb 1-1: hub_port_status failed\\n<6>eth0: link up\\n<7>dbg\\n<4\\n"
                              "<3>mmc0: error -110' > '" + Fifo() + "'"),
            0);
  EXPECT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  // Of five lines written three remain: levels 6 and 7 are dropped, "<4" is too short to be a
  // prefix and stays as it is, and the last line counts although it has no newline.
  const std::vector<std::string> vExpected = {"usb 1-1: hub_port_status failed", "<4", "mmc0: error -110"};
  EXPECT_EQ(filter.m_vLines, vExpected);
  for (const std::string& s : vExpected) EXPECT_TRUE(logger.HasLine("2 " + s)) << s;
  EXPECT_FALSE(logger.Contains("link up"));
  EXPECT_FALSE(logger.Contains("dbg"));

  // The writer is gone: the descriptor is neither readable nor in error, so
  // the main loop does not spin on it.
  logger.Clear();
  EXPECT_EQ(listener.Wait(20), ISocketTrafficListener::WaitTimedOut);
  EXPECT_EQ(listener.Wait(20), ISocketTrafficListener::WaitTimedOut);
  EXPECT_TRUE(logger.Lines().empty());
  EXPECT_EQ(filter.m_vLines.size(), vExpected.size());

  // A read with nothing there (another reader was first) is not an error.
  (void)pMonitor->ReadInput();
  EXPECT_TRUE(logger.Lines().empty());

  // The listener lets go of the monitor before the test gives up its own reference; the console is
  // expected back on only after both.
  ASSERT_TRUE(listener.RemoveHandler(pMonitor));
  pMonitor->Release();
  EXPECT_EQ(ConsoleActionsSince(nActions), (std::vector<std::string>{"console off", "console on"}));
}

TEST_F(KernelLogMonitorOnRoot, AFileThatIsNoFifoIsRefusedAndTheConsoleLeftAlone) {
  vrxtest::MakeParentFolders(Fifo());
  ASSERT_TRUE(vrxtest::WriteFile(Fifo(), "<4>not a kernel log\n"));
  vrxtest::CScopedTestLogger logger;
  CLineRecorder filter;
  const size_t nActions = vrxtest::Recorder().Actions().size();
  {
    // The inner scope destroys the monitor before the console check below, so a "console on" from
    // its destructor would be noticed.
    CStaticStickyImpl<CKernelLogMonitor> monitor(&filter);
    EXPECT_FALSE(monitor.IsOpen());
    EXPECT_EQ(monitor.GetSocket(), -1);
    EXPECT_EQ(monitor.ReadInput(), nullptr);
    CSocketTrafficListener listener;
    EXPECT_FALSE(listener.AddHandler(&monitor));
  }
  EXPECT_TRUE(logger.Contains("2 Failed to open kernel messages file \"" + Fifo() + "\": " +
                              std::to_string(ENODEV) + " "));
  EXPECT_TRUE(filter.m_vLines.empty());
  EXPECT_TRUE(ConsoleActionsSince(nActions).empty());
  EXPECT_EQ(vrxtest::ReadFile(Fifo()), "<4>not a kernel log\n");
}

TEST_F(KernelLogMonitorOnRoot, AFullBlockIsReadAtOnceAndTheRestOnTheNextReadiness) {
  vrxtest::CScopedTestLogger logger;
  // Declared before the monitor, which is given its address, so that it is destroyed after it.
  CLineRecorder filter;
  CStaticStickyImpl<CKernelLogMonitor> monitor(&filter);
  ASSERT_TRUE(monitor.IsOpen());
  // 200 lines of 30 bytes: more than one block of 4096.
  std::string sText;
  for (int i = 0; i < 200; ++i) {
    char sz[40];
    snprintf(sz, sizeof(sz), "<4>line %03d padded to thirty.\n", i);
    sText += sz;
  }
  ASSERT_EQ(sText.size(), 6000u);
  // Opening a FIFO for writing with O_NONBLOCK fails when no reader has it open, so the monitor
  // must be open by now.
  const int fd = open(Fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, sText.data(), sText.size()), static_cast<ssize_t>(sText.size()));
  // The bytes stay in the FIFO after the writer closes, because the monitor still holds the
  // reading end.
  close(fd);
  CSocketTrafficListener listener;
  ASSERT_TRUE(listener.AddHandler(&monitor));
  EXPECT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  // The block ends inside line 136: its two pieces are two lines.
  ASSERT_EQ(filter.m_vLines.size(), 137u);
  EXPECT_EQ(filter.m_vLines[135], "line 135 padded to thirty.");
  EXPECT_EQ(filter.m_vLines[136], "line 136 padd");
  EXPECT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  ASSERT_EQ(filter.m_vLines.size(), 201u);
  EXPECT_EQ(filter.m_vLines[137], "ed to thirty.");
  EXPECT_EQ(filter.m_vLines[200], "line 199 padded to thirty.");
  EXPECT_EQ(listener.Wait(20), ISocketTrafficListener::WaitTimedOut);
  ASSERT_TRUE(listener.RemoveHandler(&monitor));
}

}  // namespace
