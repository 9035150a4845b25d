// External programs through the machine-actions seam: the whole output of a
// child in a growing block, pipes on both standard streams, and a child
// that inherits nothing of ours but its pipes and 0-2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/ExPr.h"
#include "core/MemBlock.h"
#include "links/process/System.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const char kPython[] = "/usr/bin/python3";

// Real children for the test's length; the recorder still notes each start.
class CRealChildren {
 public:
  CRealChildren() {
    vrxtest::Recorder().Clear();
    vrxtest::Recorder().SetRunProgramsForReal(true);
  }
  ~CRealChildren() { vrxtest::Recorder().SetRunProgramsForReal(false); }
  CRealChildren(const CRealChildren&) = delete;
  CRealChildren& operator=(const CRealChildren&) = delete;
};

int RunPythonOutput(const std::string& sCode, CMemBlockPtr& block) {
  const char* argv[] = {kPython, "-I", "-S", "-c", sCode.c_str(), nullptr};
  return ExPr::RunProcessGetOutput(argv, block);
}

// The child's descriptors, one "fd:kind" a line (kind "fifo" or "other"),
// written as the script's only output.
const char kListDescriptors[] =
    "import os, stat\n"
    "out = []\n"
    "for fd in range(0, 4096):\n"
    "    try:\n"
    "        st = os.fstat(fd)\n"
    "    except OSError:\n"
    "        continue\n"
    "    out.append('%d:%s' % (fd, 'fifo' if stat.S_ISFIFO(st.st_mode) else 'other'))\n"
    "os.write(1, ('\\n'.join(out) + '\\n').encode())\n";

// Descriptors of ours that a careless start would hand on: a file and a
// socket opened without close-on-exec.
class CInheritableDescriptors {
 public:
  explicit CInheritableDescriptors(const std::string& sFile) {
    m_fdFile = open(sFile.c_str(), O_RDWR | O_CREAT, 0600);
    m_fdSocket = socket(AF_INET, SOCK_STREAM, 0);
  }
  ~CInheritableDescriptors() {
    if (m_fdFile >= 0) close(m_fdFile);
    if (m_fdSocket >= 0) close(m_fdSocket);
  }
  CInheritableDescriptors(const CInheritableDescriptors&) = delete;
  CInheritableDescriptors& operator=(const CInheritableDescriptors&) = delete;
  bool Ok() const { return m_fdFile > 2 && m_fdSocket > 2; }

 private:
  int m_fdFile = -1;
  int m_fdSocket = -1;
};

}  // namespace

TEST(ExPr, OutputGrowsTheBlockBy1024ThenDoubling) {
  CRealChildren real;
  struct {
    int iBytes;
    unsigned int uiFinalLength;
  } const kCases[] = {
      {0, 1024},      // the first read needs room
      {1000, 1024},
      {1024, 2048},   // a full block grows before end of file is seen
      {3000, 4096},   // 1024, 2048, 4096
      {70000, 131072},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.iBytes);
    CMemBlockPtr block;
    const int iRead =
        RunPythonOutput("import os\nb = bytes(i % 251 for i in range(" + std::to_string(c.iBytes) +
                            "))\nv = memoryview(b)\nwhile v:\n    v = v[os.write(1, v):]\n",
                        block);
    EXPECT_EQ(iRead, c.iBytes);
    EXPECT_EQ(block.m_uiLength, c.uiFinalLength);
    bool bSame = true;
    for (int i = 0; i < iRead && bSame; ++i) bSame = block.m_pData[i] == static_cast<unsigned char>(i % 251);
    EXPECT_TRUE(bSame);
  }
}

TEST(ExPr, AProgramThatDoesNotRunGivesNothing) {
  CRealChildren real;
  vrxtest::TempDir dir;
  const std::string sNotExecutable = dir.File("data.txt");
  ASSERT_TRUE(vrxtest::WriteFile(sNotExecutable, "#!/bin/sh\necho hi\n"));
  chmod(sNotExecutable.c_str(), 0600);
  const std::string sMissing = dir.File("missing");
  for (const std::string& sProgram : {sNotExecutable, sMissing}) {
    SCOPED_TRACE(sProgram);
    CMemBlockPtr block;
    const char* argv[] = {sProgram.c_str(), "x", nullptr};
    EXPECT_EQ(ExPr::RunProcessGetOutput(argv, block), 0);
    int fdIn = 5, fdOut = 5;
    EXPECT_LT(ExPr::popen2(&fdIn, &fdOut, argv), 0);
    EXPECT_EQ(fdIn, -1);
    EXPECT_EQ(fdOut, -1);
  }
  const char* argvEmpty[] = {nullptr};
  CMemBlockPtr block;
  EXPECT_EQ(ExPr::RunProcessGetOutput(argvEmpty, block), 0);
  EXPECT_EQ(ExPr::RunProcessGetOutput(nullptr, block), 0);
}

TEST(ExPr, StartsGoThroughTheMachineSeam) {
  vrxtest::Recorder().Clear();
  CMemBlockPtr block;
  const char* argv[] = {"/usr/sbin/iw", "dev", "wlan0; reboot", nullptr};
  EXPECT_EQ(ExPr::RunProcessGetOutput(argv, block), 0);
  const std::vector<std::string> vExpected = {"start /usr/sbin/iw dev wlan0; reboot"};
  EXPECT_EQ(vrxtest::Recorder().Actions(), vExpected);
}

TEST(ExPr, TheChildSeesOnlyItsPipesAndTheStandardStreams) {
  CRealChildren real;
  vrxtest::TempDir dir;
  CInheritableDescriptors ours(dir.File("open.txt"));
  ASSERT_TRUE(ours.Ok());

  // Output piped only: 0 and 2 are the test's own, 1 the pipe.
  CMemBlockPtr block;
  const int iRead = RunPythonOutput(kListDescriptors, block);
  ASSERT_GT(iRead, 0);
  const std::string sOnlyOutput(reinterpret_cast<const char*>(block.m_pData), static_cast<size_t>(iRead));
  std::vector<std::string> vLines = vrxtest::SplitLines(sOnlyOutput);
  ASSERT_EQ(vLines.size(), 3u) << sOnlyOutput;
  EXPECT_EQ(vLines[0].substr(0, 2), "0:");
  EXPECT_EQ(vLines[1], "1:fifo");
  EXPECT_EQ(vLines[2].substr(0, 2), "2:");

  // Both piped: 0 and 1 are the pipes; input reaches the child.
  const std::string sEcho = std::string(kListDescriptors) + "os.write(1, os.read(0, 100))\n";
  const char* argv[] = {kPython, "-I", "-S", "-c", sEcho.c_str(), nullptr};
  int fdIn = -1, fdOut = -1;
  const int iPid = ExPr::popen2(&fdIn, &fdOut, argv);
  ASSERT_GT(iPid, 0);
  ASSERT_GT(fdIn, 2);
  ASSERT_GT(fdOut, 2);
  ASSERT_EQ(write(fdIn, "ping", 4), 4);
  close(fdIn);
  std::string sOut;
  char ac[256];
  for (ssize_t n; (n = read(fdOut, ac, sizeof(ac))) > 0;) sOut.append(ac, static_cast<size_t>(n));
  close(fdOut);
  EXPECT_EQ(ExPr::Wait(iPid), 0);
  vLines = vrxtest::SplitLines(sOut);
  ASSERT_EQ(vLines.size(), 4u) << sOut;
  EXPECT_EQ(vLines[0], "0:fifo");
  EXPECT_EQ(vLines[1], "1:fifo");
  EXPECT_EQ(vLines[2].substr(0, 2), "2:");
  EXPECT_EQ(vLines[3], "ping");
}

TEST(ExPr, WaitGivesTheExitStatusOnce) {
  CRealChildren real;
  const char* argv[] = {kPython, "-I", "-S", "-c", "import sys; sys.exit(7)", nullptr};
  const int iPid = ExPr::popen2(nullptr, nullptr, argv);
  ASSERT_GT(iPid, 0);
  EXPECT_EQ(ExPr::Wait(iPid), 7);
  EXPECT_EQ(ExPr::Wait(iPid), -1);
}

// The diagnostics' command text (CSystem, 5 s of silence at most): the bytes
// appended, -1 when the command did not start.
int CommandText(const char* const* argv, std::string& sText, int iMax) {
  std::vector<std::string> vArgs;
  for (const char* const* p = argv; *p; ++p) vArgs.emplace_back(*p);
  const size_t uBefore = sText.size();
  if (!CSystem::ExecuteCommand(vArgs, sText, 5, static_cast<size_t>(iMax))) return -1;
  return static_cast<int>(sText.size() - uBefore);
}

// The command text: "\r\n" for every line end, whole lines within the limit,
// the unterminated last line kept, appended after what the text held.
TEST(ExPr, CommandTextIsWholeLinesWithinTheLimit) {
  CRealChildren real;
  struct SCase {
    const char* szName;
    const char* szCode;  // python writing to standard output
    int iMax;
    std::string sExpected;
  } const kCases[] = {
      {"lines", "print('a'); print('bc')", 100, "a\r\nbc\r\n"},
      {"carriage returns dropped", "import sys; sys.stdout.write('a\\r\\nb\\r\\n')", 100, "a\r\nb\r\n"},
      {"last line without its end", "import sys; sys.stdout.write('a\\nlast')", 100, "a\r\nlast\r\n"},
      {"limit between lines", "print('abc'); print('def')", 8, "abc\r\n"},
      {"limit exactly two lines", "print('abc'); print('def')", 10, "abc\r\ndef\r\n"},
      {"first line longer than the limit", "print('x' * 50)", 20, ""},
      {"much more than the limit", "import sys\nfor i in range(100000): sys.stdout.write('line %d\\n' % i)", 4096,
       ""},
      {"no output", "pass", 100, ""},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.szName);
    const char* argv[] = {kPython, "-I", "-S", "-c", c.szCode, nullptr};
    std::string sText = "held|";
    const int n = CommandText(argv, sText, c.iMax);
    EXPECT_EQ(n, static_cast<int>(sText.size()) - 5);
    EXPECT_LE(n, c.iMax);
    if (std::string(c.szName) != "much more than the limit") {
      EXPECT_EQ(sText, "held|" + c.sExpected);
    } else {
      // Whole lines of the start, cut at the last one that fits.
      EXPECT_EQ(sText.compare(0, 17, "held|line 0\r\nline"), 0);
      EXPECT_EQ(sText.substr(sText.size() - 2), "\r\n");
      EXPECT_GT(n, 4096 - 16);
    }
  }
  const char* argvMissing[] = {"/nonexistent/program", nullptr};
  std::string sText;
  EXPECT_EQ(CommandText(argvMissing, sText, 100), -1);
  EXPECT_EQ(sText, "");
}
