// The log files as CR LF text: every kind of line end, the limit against
// twice the file's length, empty and missing files, and the two fixed log
// paths under the unit root.
#include <gtest/gtest.h>

#include <string>

#include "core/LogTextFiles.h"
#include "core/MemBlock.h"
#include "core/UnitPaths.h"
#include "support/core/scoped_test_logger.h"
#include "support/platform/fresh_unit_root.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// A count of 0 or -1 gives an empty string without touching the block's pointer, so the empty and
// missing file cases go through the same comparison as the others.
std::string Text(const CMemBlockPtr& block, int n) {
  return n > 0 ? std::string(reinterpret_cast<const char*>(block.m_pData), static_cast<size_t>(n)) : std::string();
}

TEST(LogTextFiles, LineEndsBecomeCRLFWithinTheLimit) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  struct SCase {
    const char* szName;
    const char* szFile;  // null: no file
    // Counts the terminator too, so a limit of 12 leaves room for at most 11 bytes of text.
    int iLimit;
    // Bytes of text without the terminator, or -1 when the file cannot be read.
    int iResult;
    const char* szText;
  } const kCases[] = {
      {"LF", "a\nb\n", 0, 6, "a\r\nb\r\n"},
      {"CR", "a\rb\r", 0, 6, "a\r\nb\r\n"},
      {"CR LF stays", "a\r\nb\r\n", 0, 6, "a\r\nb\r\n"},
      {"mixed, LF CR is two ends", "x\n\ry\r\n\nz", 0, 11, "x\r\n\r\ny\r\n\r\nz"},
      {"only line ends doubles", "\n\n\n", 0, 6, "\r\n\r\n\r\n"},
      {"limit above 2n", "a\nb\n", 100, 6, "a\r\nb\r\n"},
      {"limit equal to 2n", "a\nb\n", 8, 6, "a\r\nb\r\n"},
      {"limit 2n keeps a byte for the terminator", "\n\n\n", 6, 5, "\r\n\r\n\r"},
      {"limit below 2n cuts", "line one\nline two\n", 12, 11, "line one\r\nl"},
      {"limit cuts inside a line end", "ab\ncd\n", 4, 3, "ab\r"},
      {"limit 1 leaves only the terminator", "ab\n", 1, 0, ""},
      {"negative limit is no limit", "a\n", -5, 3, "a\r\n"},
      {"empty file", "", 0, 0, ""},
      {"missing file", nullptr, 0, -1, ""},
  };
  // The counter gives each case a path of its own, so the missing file case cannot find a file
  // that an earlier case wrote.
  int i = 0;
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.szName);
    const std::string sPath = dir.File("log" + std::to_string(i++));
    if (c.szFile) {
      ASSERT_TRUE(vrxtest::WriteFile(sPath, c.szFile));
    }
    CMemBlockPtr block;
    // For "line one\nline two\n" and limit 12 this returns 11: eight letters, CR LF and the "l" of
    // the second line, with the twelfth byte left for the terminator.
    const int n = mu::ReadFileReplaceNewLinesLimited(std::wstring(sPath.begin(), sPath.end()), block, c.iLimit);
    EXPECT_EQ(n, c.iResult);
    EXPECT_EQ(Text(block, n), c.szText);
    // The text is terminated inside the block, within the limit.
    if (c.szFile && *c.szFile) {
      // Must stop the test on failure, because the next check reads the byte at index n.
      ASSERT_GT(block.m_uiLength, static_cast<unsigned int>(n));
      EXPECT_EQ(block.m_pData[n], 0);
      if (c.iLimit > 0) {
        EXPECT_LE(block.m_uiLength, static_cast<unsigned int>(c.iLimit));
      }
    }
  }
}

TEST(LogTextFiles, AnEarlierLongerBlockIsReusedAndItsTailIgnored) {
  vrxtest::TempDir dir;
  const std::string sPath = dir.File("log");
  ASSERT_TRUE(vrxtest::WriteFile(sPath, "new\n"));
  CMemBlockPtr block;
  const std::string sOld(64, 'o');
  ASSERT_TRUE(block.AssignData(sOld.data(), static_cast<unsigned int>(sOld.size())));
  const int n = mu::ReadFileReplaceNewLinesLimited(std::wstring(sPath.begin(), sPath.end()), block, 0);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(Text(block, n), "new\r\n");
  // The text and its terminator need only 6 bytes, so the 64-byte block stays as it is. The length
  // is therefore no measure of the text; only the returned count is.
  EXPECT_EQ(block.m_uiLength, 64u);
}

TEST(LogTextFiles, TheSystemLogAndTheCrashLogAreReadUnderTheUnitRoot) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::CFreshUnitRoot root;
  CMemBlockPtr block;
  // The root is fresh and the log folder is not created yet, so both calls must report a missing
  // file.
  EXPECT_EQ(mu::ReadSysLogFile(block, 0), -1);
  EXPECT_EQ(mu::ReadCrashesFile(block, 0), -1);
  const std::string sFolder = root.Path() + "/etc/velmarix/data/VRX";
  // Only the parents of the given path are made, so the extra "/x" is what gets sFolder itself
  // created.
  vrxtest::MakeParentFolders(sFolder + "/x");
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "/messages", "kernel: up\nsyslogd: started\n"));
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "/Crashes.txt", "crash one\rcrash two\r"));
  int n = mu::ReadSysLogFile(block, 0);
  EXPECT_EQ(Text(block, n), "kernel: up\r\nsyslogd: started\r\n");
  // The 9 letters of the first line, CR LF and the terminator make exactly 12, so the cut falls
  // right behind a whole line.
  n = mu::ReadCrashesFile(block, 12);
  EXPECT_EQ(Text(block, n), "crash one\r\n");
}

}  // namespace
