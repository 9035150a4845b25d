// File object: open modes, reading and writing through the file interfaces,
// 64-bit positions on a sparse file, error logging ("(errno) text", only when
// the error changes), encoding detection and whole-text reading, whole-file
// copies and small control files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/FileAccess.h"
#include "core/FileSystem.h"
#include "core/MemBlock.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using Lines = std::vector<std::string>;

// Drives CFileAccess with real files in a temporary folder and checks both the results and the log
// lines. The fixture turns short names into full paths, writes and reads file content with helpers
// outside the class under test, and builds the expected error line from an errno value. Log lines
// collect until TakeLines() hands them over and empties the list, so a test takes them after a
// step and compares the whole list; an empty one proves that nothing was logged. Tests that need a
// write to fall short lower the file size limit of the process for a scope.
class FileAccess : public testing::Test {
 protected:
  std::string Path(const std::string& sName) const { return m_dir.File(sName); }
  std::wstring WPath(const std::string& sName) const { return vrxtest::Wide(Path(sName)); }
  void MakeFile(const std::string& sName, const std::string& sContent) {
    vrxtest::WriteFile(Path(sName), sContent);
  }
  std::string Content(const std::string& sName) const { return vrxtest::ReadFile(Path(sName)); }
  // The leading 3 is the severity of an error line; the warnings further down start with 2. For
  // ENOENT on Linux the line ends in ": (2) No such file or directory".
  static std::string ErrorLine(const std::string& sText, int iErrno) {
    return "3 " + sText + ": (" + std::to_string(iErrno) + ") " + strerror(iErrno);
  }
  Lines TakeLines() { return m_logger.TakeLines(); }

  vrxtest::TempDir m_dir;
  // Status lets warnings as well as errors through, so an unexpected warning makes an emptiness
  // check fail too.
  vrxtest::CScopedTestLogger m_logger{IBaseLogger::Status};
};

TEST_F(FileAccess, OpenModes) {
  // Both modes need an existing file, so a missing one must fail with ENOENT and must not be
  // created.
  for (CFileAccess::FileMode eMode : {CFileAccess::FM_ReadOnly, CFileAccess::FM_ReadWriteExisting}) {
    CFileAccess file;
    EXPECT_FALSE(file.Open(WPath("missing").c_str(), eMode));
    EXPECT_FALSE(file.Open(WPath("missing").c_str(), eMode));  // same error: logged once
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ(Lines{ErrorLine("Error opening file " + Path("missing"), ENOENT)}, TakeLines());
    char ac[128];
    EXPECT_STREQ(strerror(ENOENT), file.GetLastErrorString(ac, sizeof(ac)));
  }

  for (CFileAccess::FileMode eMode : {CFileAccess::FM_CreateOrTruncate, CFileAccess::FM_OpenOrCreate}) {
    // The number of the mode goes into the name, so that each mode meets a missing file and has to
    // create it.
    const std::string sName = "created" + std::to_string(eMode);
    CFileAccess file;
    ASSERT_TRUE(file.Open(WPath(sName).c_str(), eMode));
    EXPECT_TRUE(file.IsValid());
    struct stat st;
    ASSERT_EQ(0, stat(Path(sName).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }

  MakeFile("kept", "old content");
  {
    CFileAccess file;
    ASSERT_TRUE(file.Open(WPath("kept").c_str(), CFileAccess::FM_OpenOrCreate));
    // This mode neither empties the file nor appends: writing starts at 0, so "OLD" replaces the
    // first three bytes and " content" stays.
    EXPECT_EQ(0u, file.GetPosition());
    EXPECT_EQ(3, file.Write("OLD", 3));
  }
  EXPECT_EQ("OLD content", Content("kept"));
  {
    CFileAccess file;
    ASSERT_TRUE(file.Open(WPath("kept").c_str(), CFileAccess::FM_CreateOrTruncate));
    // The size is already 0 right after opening, before anything is written.
    EXPECT_EQ(0u, file.GetSize());
  }
  EXPECT_EQ("", Content("kept"));

  // An unknown mode reads only.
  MakeFile("ro", "abc");
  CFileAccess file;
  ASSERT_TRUE(file.Open(WPath("ro").c_str(), static_cast<CFileAccess::FileMode>(9)));
  // EBADF is what the system gives for writing to a descriptor opened for reading only, so the
  // logged number shows how the unknown mode was opened.
  EXPECT_EQ(-1, file.Write("x", 1));
  EXPECT_EQ("abc", Content("ro"));
  EXPECT_EQ(Lines{ErrorLine("Error writing to file", EBADF)}, TakeLines());
  EXPECT_TRUE(file.Open(WPath("ro").c_str(), CFileAccess::FM_ReadWriteExisting));  // reopening closes first
  // The same object could not write a moment ago; success here shows that it now works on the new
  // descriptor.
  EXPECT_EQ(1, file.Write("x", 1));
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(FileAccess, ReadAndWriteThroughTheInterfaces) {
  CFileAccess file;
  ASSERT_TRUE(file.Open(WPath("rw").c_str(), CFileAccess::FM_CreateOrTruncate));
  // Both references name one object and share its file position, so a block written through one
  // moves the position seen through the other.
  IFileRW& rw = file;
  IRandomPositionWriter& rpw = file;
  EXPECT_EQ(10, rw.Write("0123456789", 10));
  EXPECT_EQ(10u, rw.GetPosition());
  // Bytes 4, 5 and 6 become "abc", and the position ends at 4 + 3 = 7.
  EXPECT_TRUE(rpw.WriteBlock(4, 3, "abc"));
  EXPECT_EQ(7u, rw.GetPosition());  // after the block
  EXPECT_TRUE(rw.Flush());
  ASSERT_TRUE(rw.SetPosition(2));
  char ac[16] = {};
  // Asks for 16 bytes, but from position 2 only 8 of the 10 are left. A short count is no error,
  // and the next read at the end gives 0, not -1.
  EXPECT_EQ(8, rw.Read(ac, sizeof(ac)));
  EXPECT_EQ("23abc789", std::string(ac, 8));
  EXPECT_EQ(0, rw.Read(ac, sizeof(ac)));
  EXPECT_EQ("0123abc789", Content("rw"));
  EXPECT_TRUE(file.WriteBlock(12, 2, "zz"));  // beyond the end leaves a hole
  // The block starts at 12 in a file of 10 bytes, so the size becomes 12 + 2 = 14 and bytes 10 and
  // 11 read as zeros.
  EXPECT_EQ(14u, file.GetSize());
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(FileAccess, SixtyFourBitOffsetsOnASparseFile) {
  // 4 GiB is 2^32, so an offset cut to 32 bits would turn 4 GiB + 1000 into 1000 and the checks
  // below would see it.
  const unsigned long long ullFourGiB = 4ULL << 30;
  CFileAccess file;
  ASSERT_TRUE(file.Open(WPath("big").c_str(), CFileAccess::FM_CreateOrTruncate));
  ASSERT_TRUE(file.Truncate(ullFourGiB + 100));  // sparse: no blocks written
  EXPECT_EQ(ullFourGiB + 100, file.GetSize());

  // A position beyond the end is allowed and does not change the size by itself; only the write of
  // 4 bytes does, giving 4 GiB + 1004.
  ASSERT_TRUE(file.SetPosition(ullFourGiB + 1000));
  EXPECT_EQ(ullFourGiB + 1000, file.GetPosition());
  EXPECT_EQ(4, file.Write("tail", 4));
  EXPECT_EQ(ullFourGiB + 1004, file.GetSize());
  // 2^31 + 5 is above the largest signed 32-bit value but below 4 GiB, which catches an offset
  // that would turn negative.
  EXPECT_TRUE(file.WriteBlock((1ULL << 31) + 5, 3, "mid"));
  EXPECT_EQ((1ULL << 31) + 8, file.GetPosition());

  char ac[4] = {};
  // Both places are read back, because an offset cut short in reading and in writing alike could
  // still give the right size.
  ASSERT_TRUE(file.SetPosition(ullFourGiB + 1000));
  EXPECT_EQ(4, file.Read(ac, 4));
  EXPECT_EQ("tail", std::string(ac, 4));
  ASSERT_TRUE(file.SetPosition((1ULL << 31) + 5));
  EXPECT_EQ(3, file.Read(ac, 3));
  EXPECT_EQ("mid", std::string(ac, 3));

  // Truncating below the position pulls the position back; above it, not.
  ASSERT_TRUE(file.SetPosition(ullFourGiB + 50));
  ASSERT_TRUE(file.Truncate(ullFourGiB + 10));
  EXPECT_EQ(ullFourGiB + 10, file.GetPosition());
  ASSERT_TRUE(file.SetPosition(5));
  // This also shortens the file, by 10 bytes, but position 5 lies below the new end and stays.
  ASSERT_TRUE(file.Truncate(ullFourGiB));
  EXPECT_EQ(5u, file.GetPosition());
  file.Close();

  struct stat st;
  ASSERT_EQ(0, stat(Path("big").c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(ullFourGiB), st.st_size);
  // st_blocks counts units of 512 bytes. Less than 1 MiB in use for a size of 4 GiB shows that the
  // holes were not filled; the temporary folder must be on a file system with sparse files.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // still sparse
  EXPECT_EQ(ullFourGiB, mu::GetFileSizeByPath(WPath("big").c_str()));
  EXPECT_TRUE(TakeLines().empty());
}

// The last errno is kept in the object. A failure is logged when its number differs from the
// stored one, and a success in between makes the same number new again.
TEST_F(FileAccess, ErrorsAreLoggedOnlyWhenTheNumberChanges) {
  MakeFile("ro", "readable");
  CFileAccess file;
  ASSERT_TRUE(file.Open(WPath("ro").c_str(), CFileAccess::FM_ReadOnly));
  const std::string sWriteLine = ErrorLine("Error writing to file", EBADF);

  EXPECT_EQ(-1, file.Write("x", 1));
  EXPECT_EQ(-1, file.Write("x", 1));
  EXPECT_EQ(Lines{sWriteLine}, TakeLines());

  char ac[4];
  EXPECT_EQ(4, file.Read(ac, 4));  // a success clears the stored number
  char acText[128];
  // The text for number 0 shows that the read cleared EBADF; therefore the next failed write is
  // logged once more.
  EXPECT_STREQ(strerror(0), file.GetLastErrorString(acText, sizeof(acText)));
  EXPECT_EQ(-1, file.Write("x", 1));
  EXPECT_EQ(Lines{sWriteLine}, TakeLines());

  // A directory opens read-only but cannot be read: a new number is logged.
  CFileAccess dir;
  ASSERT_TRUE(dir.Open(WPath("").c_str(), CFileAccess::FM_ReadOnly));
  // Linux lets a directory be opened for reading and refuses the read itself with EISDIR.
  EXPECT_EQ(-1, dir.Read(ac, 4));
  EXPECT_EQ(-1, dir.Read(ac, 4));
  EXPECT_EQ(Lines{ErrorLine("Error reading from file", EISDIR)}, TakeLines());
  // Succeeds and so clears the stored EISDIR, which is why the next read logs the same line again.
  EXPECT_TRUE(dir.SetPosition(0));
  EXPECT_EQ(-1, dir.Read(ac, 4));
  EXPECT_EQ(Lines{ErrorLine("Error reading from file", EISDIR)}, TakeLines());

  // A closed object: every operation fails with EBADF, logged once; Close
  // clears the stored number.
  CFileAccess closed;
  EXPECT_EQ(0u, closed.GetSize());
  EXPECT_TRUE(TakeLines().empty());  // GetSize stores without logging
  // GetSize left EBADF stored. Without this Close() the failing SetPosition would find the same
  // number and log nothing.
  closed.Close();
  EXPECT_FALSE(closed.SetPosition(5));
  EXPECT_EQ(0u, closed.GetPosition());
  EXPECT_FALSE(closed.Flush());
  EXPECT_EQ(-1, closed.Read(ac, 4));
  // Four calls failed with the same number, so only the first of them, SetPosition, has a line.
  EXPECT_EQ(Lines{ErrorLine("Error setting file position to 5", EBADF)}, TakeLines());
  closed.Close();
  EXPECT_EQ(0u, closed.GetPosition());
  EXPECT_EQ(Lines{ErrorLine("Error getting file position", EBADF)}, TakeLines());
  closed.Close();
  EXPECT_FALSE(closed.Flush());
  EXPECT_EQ(Lines{ErrorLine("Error flushing file", EBADF)}, TakeLines());

  // Nothing is logged, and nothing fails, without a logger.
  mu::g_ptlTextLogger = nullptr;
  // Only the global pointer is cleared. The fixture's logger still exists, so TakeLines() can show
  // that nothing reached it.
  CFileAccess quiet;
  EXPECT_FALSE(quiet.Open(WPath("missing").c_str(), CFileAccess::FM_ReadOnly));
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(FileAccess, LastErrorText) {
  CFileAccess file;
  EXPECT_FALSE(file.Open(WPath("missing").c_str(), CFileAccess::FM_ReadOnly));
  char ac[128];
  EXPECT_STREQ(strerror(ENOENT), file.GetLastErrorString(ac, sizeof(ac)));
  // The wide overload takes its length in characters, not bytes: sizeof(wac) would claim four
  // times the room on Linux.
  wchar_t wac[128];
  const std::wstring wsExpected = vrxtest::Wide(strerror(ENOENT));
  EXPECT_EQ(wsExpected, std::wstring(file.GetLastErrorString(wac, 128)));
  // A short buffer gets the beginning, terminated.
  char acShort[5];
  // Five bytes hold four characters and the terminator, for ENOENT on Linux "No s".
  EXPECT_EQ(std::string(strerror(ENOENT)).substr(0, 4), file.GetLastErrorString(acShort, sizeof(acShort)));
}

// Limits the file size of this process, so that writes fall short.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is lowered, since SIGXFSZ by default ends the process.
  // Once ignored, a write across the limit returns a short count, and one that starts at the limit
  // fails with EFBIG.
  explicit FileSizeLimit(rlim_t rlSize) {
    m_pfnOld = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_rlOld);
    struct rlimit rl = m_rlOld;
    // Only the soft limit changes. An unprivileged process cannot raise a lowered hard limit
    // again, so the destructor could not restore it.
    rl.rlim_cur = rlSize;
    setrlimit(RLIMIT_FSIZE, &rl);
  }
  ~FileSizeLimit() {
    // Undone in reverse order, so that the low limit is never in force together with the default
    // signal action.
    setrlimit(RLIMIT_FSIZE, &m_rlOld);
    signal(SIGXFSZ, m_pfnOld);
  }

 private:
  struct rlimit m_rlOld;
  sighandler_t m_pfnOld;
};

TEST_F(FileAccess, ShortWriteReturnsTheCountAndWarns) {
  CFileAccess file;
  ASSERT_TRUE(file.Open(WPath("short").c_str(), CFileAccess::FM_CreateOrTruncate));
  std::string sData(300, 'd');
  {
    // The limit holds for every file this process writes, so the object lives only as long as the
    // writes that need it.
    FileSizeLimit limit(100);
    EXPECT_EQ(100, file.Write(sData.data(), 300));
    EXPECT_EQ(Lines{"2 Wrote 100 bytes out of 300 requested bytes to file."}, TakeLines());
    // Bytes 50 to 149 are wanted and only those below 100 fit. Write() reports a short write by
    // its count, whereas WriteBlock() returns false for anything but the whole block.
    EXPECT_FALSE(file.WriteBlock(50, 100, sData.data()));
    EXPECT_EQ(Lines{"2 Wrote 50 bytes out of 100 requested bytes to file."}, TakeLines());
    // At the limit nothing more goes in: a failure with its own number.
    EXPECT_EQ(-1, file.Write(sData.data(), 10));
    // The partial block left the position at 100. This line also shows that the short writes
    // before it did not store EFBIG, or it would be held back as a repeat.
    EXPECT_EQ(Lines{ErrorLine("Error writing to file", EFBIG)}, TakeLines());
    // The Warning is left out for a logger that takes only errors.
    m_logger.SetLowest(IBaseLogger::Error);
    ASSERT_TRUE(file.SetPosition(80));
    // From 80 to the limit there is room for 20 bytes. The count is returned as before; only the
    // warning is missing.
    EXPECT_EQ(20, file.Write(sData.data(), 40));
    m_logger.SetLowest(IBaseLogger::Status);
  }
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_EQ(100u, file.GetSize());
}

TEST_F(FileAccess, CopyFromAReaderStopsAtTheFirstShortRead) {
  // A reader that records the counts it delivered.
  class CCountingReader : public IFileReader {
   public:
    explicit CCountingReader(int iTotal) : m_iLeft(iTotal) {}
    int Read(void* pBuffer, int iLength) override {
      // Delivers what is asked for while it lasts, so a short count occurs only at the end, as
      // with a plain file.
      const int iCount = iLength < m_iLeft ? iLength : m_iLeft;
      memset(pBuffer, 'r', static_cast<size_t>(iCount));
      m_iLeft -= iCount;
      m_vCalls.push_back(iCount);
      return iCount;
    }
    // Neither position call is of use here: Copy() has to manage with Read() alone.
    bool SetPosition(unsigned long long) override { return false; }
    unsigned long long GetPosition() override { return 0; }
    int m_iLeft;
    std::vector<int> m_vCalls;
  };

  // Copy() asks for 512 bytes at a time and takes a smaller count as the end. With 1024 bytes both
  // reads are full and a third, empty one is needed; with 700 the second read of 188 ends the copy
  // without another call.
  struct {
    int iTotal;
    std::vector<int> vCalls;
  } aCases[] = {
      {1024, {512, 512, 0}},
      {700, {512, 188}},
      {0, {0}},
  };
  for (const auto& c : aCases) {
    CFileAccess file;
    // All cases share one name, and opening empties the file, so the size checked below belongs to
    // this case alone.
    ASSERT_TRUE(file.Open(WPath("copy").c_str(), CFileAccess::FM_CreateOrTruncate));
    CCountingReader reader(c.iTotal);
    EXPECT_EQ(c.iTotal, file.Copy(&reader));
    EXPECT_EQ(c.vCalls, reader.m_vCalls);
    EXPECT_EQ(static_cast<unsigned long long>(c.iTotal), file.GetSize());
  }

  // A memory block is a reader too.
  std::string sText(1500, 'm');
  CMemBlockPtr block(sText.data(), static_cast<unsigned int>(sText.size()));
  CFileAccess file;
  ASSERT_TRUE(file.Open(WPath("fromblock").c_str(), CFileAccess::FM_CreateOrTruncate));
  // 1500 is 512 + 512 + 476, so the third read is short and ends the copy.
  EXPECT_EQ(1500, file.Copy(&block));
  file.Close();
  EXPECT_EQ(sText, Content("fromblock"));
  // Without a reader nothing is copied and the result is 0, even though this object has no open
  // file.
  EXPECT_EQ(0, CFileAccess().Copy(nullptr));
}

// "atime mtime" in whole seconds.
std::string Times(const std::string& sPath) {
  struct stat st;
  // Two failed calls would compare equal, so the test also looks for the expected modification
  // time in the result.
  if (stat(sPath.c_str(), &st) != 0) return "";
  return std::to_string(st.st_atim.tv_sec) + " " + std::to_string(st.st_mtim.tv_sec);
}

TEST_F(FileAccess, CopyByPathWithTimes) {
  std::string sData;
  // Steps of 7 run through all 256 byte values, zero bytes included, so a copy that treats the
  // data as text would be noticed.
  for (int i = 0; i < 3000; ++i) sData += static_cast<char>(i * 7);
  MakeFile("src", sData);
  MakeFile("empty", "");
  for (const char* szSource : {"src", "empty"}) {
    // Access time first, then modification time. Both lie far in the past, so a copy that merely
    // got the current time would differ.
    struct timespec ats[2] = {{1400000000, 0}, {1500000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, Path(szSource).c_str(), ats, 0));
    const std::string sTarget = std::string(szSource) + ".copy";
    ASSERT_TRUE(CFileAccess::Copy(WPath(szSource).c_str(), WPath(sTarget).c_str()));
    // Before the reads below: each read may move the access time on, to a
    // later second than the copy's.
    const std::string sSourceTimes = Times(Path(szSource));
    const std::string sTargetTimes = Times(Path(sTarget));
    EXPECT_EQ(sSourceTimes, sTargetTimes);
    // The leading space makes the number match as the second time. The access time has no fixed
    // expectation, since reading may move it.
    EXPECT_NE(std::string::npos, sTargetTimes.find(" 1500000000"));
    EXPECT_EQ(Content(szSource), Content(sTarget));
  }

  // Replacing an earlier target keeps its permissions; copying onto itself
  // keeps the content.
  MakeFile("earlier", "earlier content that is longer than the new one.........");
  // 0640 differs from the 0600 that newly created files get, so the check shows that the mode was
  // carried over.
  chmod(Path("earlier").c_str(), 0640);
  ASSERT_TRUE(CFileAccess::Copy(WPath("src").c_str(), WPath("earlier").c_str()));
  EXPECT_EQ(sData, Content("earlier"));
  struct stat st;
  ASSERT_EQ(0, stat(Path("earlier").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  // Emptying the target before reading would destroy the source here, as both are one file.
  ASSERT_TRUE(CFileAccess::Copy(WPath("src").c_str(), WPath("src").c_str()));
  EXPECT_EQ(sData, Content("src"));
  EXPECT_TRUE(TakeLines().empty());

  EXPECT_FALSE(CFileAccess::Copy(WPath("missing").c_str(), WPath("x").c_str()));
  EXPECT_EQ(Lines{ErrorLine("Error opening file " + Path("missing"), ENOENT)}, TakeLines());
  // The source could not be opened, so no empty target may appear.
  EXPECT_FALSE(mu::FileExists(WPath("x").c_str()));
}

TEST_F(FileAccess, AFailedCopyLeavesTheEarlierTargetWhole) {
  MakeFile("src", std::string(5000, 's'));
  MakeFile("target", "earlier target");
  {
    FileSizeLimit limit(1000);
    // By the time the limit stops the copy, 1000 bytes have been written. None of them may show up
    // in the earlier target.
    EXPECT_FALSE(CFileAccess::Copy(WPath("src").c_str(), WPath("target").c_str()));
  }
  EXPECT_EQ("earlier target", Content("target"));
  std::vector<std::wstring> vFiles;
  // The ending "*" takes in all regular files, also those with a leading dot, so a leftover next
  // to src and target would raise the count above 2.
  mu::FindFiles(WPath("").c_str(), L"*", vFiles);
  EXPECT_EQ(2u, vFiles.size());  // no partial copy left behind
  Lines vLines = TakeLines();
  ASSERT_FALSE(vLines.empty());
  // The first block of 512 fits under the limit of 1000 and the second gets 1000 - 512 = 488. Only
  // this first line is fixed; others may follow.
  EXPECT_EQ("2 Wrote 488 bytes out of 512 requested bytes to file.", vLines[0]);
}

TEST_F(FileAccess, EncodingDetection) {
  // A byte order mark decides first. Without one the place of a zero byte decides: second means
  // little endian, first means big endian, neither means UTF-8. Two leading zeros or fewer than
  // two bytes leave it open. Samples with zero bytes give their length, because a plain literal
  // would end at the first zero.
  struct {
    const char* szName;
    std::string sBytes;
    bool bDetected;
    CFileAccess::ETextFileEncoding eEncoding;
    int iHeader;
  } aCases[] = {
      {"empty", "", false, CFileAccess::TFE_Unknown, 0},
      {"one", "A", false, CFileAccess::TFE_Unknown, 0},
      {"bom8", "\xEF\xBB\xBFtext", true, CFileAccess::TFE_UTF8, 3},
      {"bom8only", "\xEF\xBB\xBF", true, CFileAccess::TFE_UTF8, 3},
      {"bomle", "\xFF\xFE", true, CFileAccess::TFE_UTF16LE, 2},
      {"bombe", std::string("\xFE\xFF\0A", 4), true, CFileAccess::TFE_UTF16BE, 2},
      {"plain", "AB", true, CFileAccess::TFE_UTF8, 0},
      {"halfbom", "\xEF\xBB", true, CFileAccess::TFE_UTF8, 0},
      {"le", std::string("A\0B\0", 4), true, CFileAccess::TFE_UTF16LE, 0},
      {"be", std::string("\0A", 2), true, CFileAccess::TFE_UTF16BE, 0},
      {"zeros", std::string("\0\0ab", 4), false, CFileAccess::TFE_Unknown, 0},
  };
  for (const auto& c : aCases) {
    MakeFile(c.szName, c.sBytes);
    CFileAccess::ETextFileEncoding eEncoding = CFileAccess::TFE_Unknown;
    // No real header has length -1, so the value shows whether a failed detection wrote to its
    // outputs.
    int iHeader = -1;
    EXPECT_EQ(c.bDetected, CFileAccess::DetectTextFileEncoding(WPath(c.szName).c_str(), eEncoding, iHeader))
        << c.szName;
    if (c.bDetected) {
      EXPECT_EQ(c.eEncoding, eEncoding) << c.szName;
      EXPECT_EQ(c.iHeader, iHeader) << c.szName;
    } else {
      EXPECT_EQ(-1, iHeader) << c.szName;  // outputs untouched
    }
  }
  // Failed detection is silent here; it is ToString() that turns it into a warning.
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(FileAccess, WholeTextWithByteOrderMarkDetection) {
  // The "surrogates" sample holds the pair D83D, DE00, which combines to 0x10000 + 0x3D * 0x400 +
  // 0x200 = 0x1F600. In "le" seven bytes make three characters, and the odd last byte is dropped.
  struct {
    const char* szName;
    std::string sBytes;
    std::wstring wsText;
  } aCases[] = {
      {"utf8bom", "\xEF\xBB\xBFh\xC3\xA9llo \xE2\x82\xAC", L"h\u00e9llo \u20ac"},
      {"utf8", "plain h\xC3\xA9", L"plain h\u00e9"},
      {"le", std::string("\xFF\xFEh\0\xE9\0\xAC\x20Z", 9), L"h\u00e9\u20ac"},  // 7 bytes after the mark
      {"be", std::string("\xFE\xFF\0h\0\xE9\x20\xAC", 8), L"h\u00e9\u20ac"},
      {"le_nobom", std::string("h\0i\0", 4), L"hi"},
      {"be_nobom", std::string("\0h\0i", 4), L"hi"},
      {"leonly", "\xFF\xFE", L""},
      {"bom8only", "\xEF\xBB\xBF", L""},
      // A character outside the basic plane is one wide character; lone
      // surrogates (a high one at the end, a low one alone) stay as they are.
      {"surrogates", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), std::wstring{wchar_t(0x1F600)}},
      {"lone", std::string("\xFE\xFF\xDE\x00\x00x\xD8\x3D", 8),
       std::wstring{wchar_t(0xDE00), L'x', wchar_t(0xD83D)}},
  };
  for (const auto& c : aCases) {
    MakeFile(c.szName, c.sBytes);
    // Starts filled, so that appending instead of replacing would show, also for files that hold
    // only a mark.
    std::wstring wsText = L"previous content";
    EXPECT_TRUE(CFileAccess::ToString(WPath(c.szName).c_str(), wsText)) << c.szName;
    EXPECT_EQ(c.wsText, wsText) << c.szName;
  }
  EXPECT_TRUE(TakeLines().empty());

  // The UTF-16 decoding agrees with Python's codecs.
  std::string sText = "gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC 42 \xF0\x9F\x98\x80";
  // Python's "utf-16" writes a mark in the byte order of the machine and "utf-8-sig" the UTF-8
  // one. The -le and -be codecs write none, so those two rely on the zero byte next to the first
  // letter.
  for (const char* szCodec : {"utf-16", "utf-16-le", "utf-16-be", "utf-8-sig"}) {
    const std::string sFile = Path(std::string("py_") + szCodec);
    const std::string sScript =
        std::string("import sys; open(sys.argv[1],'wb').write(sys.argv[2].encode('") + szCodec + "'))";
    ASSERT_EQ(0, vrxtest::RunTool({"/usr/bin/python3", "-c", sScript, sFile, sText})) << szCodec;
    std::wstring wsText;
    EXPECT_TRUE(CFileAccess::ToString(vrxtest::Wide(sFile).c_str(), wsText)) << szCodec;
    EXPECT_EQ(L"gr\u00fc\u00df dich \u20ac 42 \U0001F600", wsText) << szCodec;
  }

  MakeFile("empty", "");
  std::wstring wsText = L"kept";
  // An empty file is a failure with a warning, unlike one with only a mark, which succeeds with an
  // empty text.
  EXPECT_FALSE(CFileAccess::ToString(WPath("empty").c_str(), wsText));
  EXPECT_EQ(L"kept", wsText);
  EXPECT_EQ(Lines{"2 No detection of text encoding for file: " + Path("empty")}, TakeLines());
  EXPECT_FALSE(CFileAccess::ToString(WPath("missing").c_str(), wsText));
  EXPECT_EQ(Lines{ErrorLine("Error opening file " + Path("missing"), ENOENT)}, TakeLines());
}

TEST_F(FileAccess, WholeTextThatIsNotWellFormedUtf8IsRefused) {
  // A text cut at its first bad byte would be another, shorter text; the
  // file is refused whole and the place of the fault logged.
  struct {
    const char* szName;
    std::string sBytes;
    // Counted from the start of the file, mark included: in "surrogate" 3 bytes of mark and "ab"
    // give 5. It points at the first byte of the faulty sequence, so "cut" reports 2 although the
    // missing byte would come later.
    int iAt;  // byte offset of the fault in the file
  } aCases[] = {
      {"overlong", "<a>\xC0\xBC" "b/></a>", 3},
      {"stray", "ab\xA0\xA0", 2},
      {"high_lead", "ab\xF9\x80\x80\x80", 2},
      {"surrogate", "\xEF\xBB\xBF" "ab\xED\xA0\x80", 5},
      {"above", "ab\xF4\x90\x80\x80", 2},
      {"cut", "ab\xE2\x82", 2},
      {"lead_at_end", "a\xF8", 1},
  };
  for (const auto& c : aCases) {
    MakeFile(c.szName, c.sBytes);
    std::wstring wsText = L"kept";
    EXPECT_FALSE(CFileAccess::ToString(WPath(c.szName).c_str(), wsText)) << c.szName;
    // Not even the valid beginning is handed out; the caller's string stays as it was.
    EXPECT_EQ(L"kept", wsText) << c.szName;
    EXPECT_EQ(Lines{"2 Invalid UTF-8 at byte " + std::to_string(c.iAt) + " of file: " + Path(c.szName)},
              TakeLines())
        << c.szName;
  }
  // The last character of Unicode is fine.
  MakeFile("last", "\xF4\x8F\xBF\xBF");
  std::wstring wsText;
  // The "above" sample in the table is the very next code point, 0x110000, so the two together fix
  // the upper bound.
  EXPECT_TRUE(CFileAccess::ToString(WPath("last").c_str(), wsText));
  EXPECT_EQ(std::wstring(1, wchar_t(0x10FFFF)), wsText);
}

TEST_F(FileAccess, WrittenTextWithHeaderReadsBack) {
  CFileAccess file;
  ASSERT_TRUE(file.Open(WPath("doc.xml").c_str(), CFileAccess::FM_CreateOrTruncate));
  // Has to come before the body, as a mark counts only at the very start. Reading back strips it
  // again.
  ASSERT_TRUE(file.WriteUTF8Header());
  std::string sBody = mu::WideStringToNarrow(L"<vrx:Doc>\u00e9</vrx:Doc>");
  // Length and result are in bytes: the accented letter takes two in UTF-8, so the narrow string's
  // size is used.
  ASSERT_EQ(static_cast<int>(sBody.size()), file.Write(sBody.data(), static_cast<int>(sBody.size())));
  file.Close();
  std::wstring wsText;
  ASSERT_TRUE(CFileAccess::ToString(WPath("doc.xml").c_str(), wsText));
  EXPECT_EQ(L"<vrx:Doc>\u00e9</vrx:Doc>", wsText);
}

TEST_F(FileAccess, ToBuffer) {
  MakeFile("ten", "0123456789");
  CMemBlockPtr block(64u);
  ASSERT_TRUE(block.SetPosition(7));
  // Fills the block from its start whatever its position, and leaves the position at 7. As a
  // larger block keeps its length of 64, only the return value tells how many bytes came from the
  // file.
  EXPECT_EQ(10, CFileAccess::ToBuffer(WPath("ten").c_str(), block));
  EXPECT_EQ(64u, block.m_uiLength);  // never shrunk
  EXPECT_EQ(7u, block.GetPosition());
  EXPECT_EQ(0, memcmp(block.m_pData, "0123456789", 10));

  CMemBlockPtr small;
  // A block that is too small grows to the size of the file.
  EXPECT_EQ(10, CFileAccess::ToBuffer(WPath("ten").c_str(), small));
  EXPECT_EQ(10u, small.m_uiLength);

  MakeFile("empty", "");
  // 0 means an empty file and -1 a failure, so callers can tell them apart.
  EXPECT_EQ(0, CFileAccess::ToBuffer(WPath("empty").c_str(), small));
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_EQ(-1, CFileAccess::ToBuffer(WPath("missing").c_str(), small));
  EXPECT_EQ(Lines{ErrorLine("Error opening file " + Path("missing"), ENOENT)}, TakeLines());

  // Beyond what one read can take: refused instead of cut short.
  int fd = open(Path("huge").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // 3 GiB is more than an int can count (2147483647), and Read() takes and returns an int. As a
  // hole the file needs hardly any disk space.
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(3ULL << 30)));
  close(fd);
  EXPECT_EQ(-1, CFileAccess::ToBuffer(WPath("huge").c_str(), small));
  EXPECT_EQ(Lines{ErrorLine("Error reading from file", EFBIG)}, TakeLines());
  // Refused before the block was made larger.
  EXPECT_EQ(10u, small.m_uiLength);
}

TEST_F(FileAccess, TruncateByPathCreatesOrEmpties) {
  MakeFile("full", "content");
  EXPECT_TRUE(CFileAccess::Truncate(WPath("full").c_str()));
  EXPECT_EQ("", Content("full"));
  EXPECT_TRUE(CFileAccess::Truncate(WPath("new").c_str()));
  EXPECT_TRUE(mu::FileExists(WPath("new").c_str()));
  // Creating covers the file only, not the missing folder above it.
  EXPECT_FALSE(CFileAccess::Truncate(WPath("no/dir").c_str()));
  EXPECT_EQ(Lines{ErrorLine("Error opening file " + Path("no/dir"), ENOENT)}, TakeLines());
}

TEST_F(FileAccess, SmallControlFiles) {
  // Sizes that are whole multiples of 4096 are the edge for block-wise reading, where the last
  // block is full and the end shows only at the next read.
  for (size_t nSize : {size_t(0), size_t(5), size_t(4096), size_t(5000), size_t(8192)}) {
    std::string sData;
    for (size_t i = 0; i < nSize; ++i) sData += static_cast<char>('a' + i % 26);
    MakeFile("value", sData);
    std::string sContent = "previous";
    EXPECT_TRUE(CFileAccess::GetStrFileContent(Path("value").c_str(), sContent)) << nSize;
    EXPECT_EQ(sData, sContent) << nSize;
  }
  // A kernel file reports size 0 but has content.
  std::string sContent;
  // The content has to be read until nothing more comes; a buffer sized by the reported length
  // would stay empty.
  EXPECT_TRUE(CFileAccess::GetStrFileContent("/proc/self/stat", sContent));
  EXPECT_FALSE(sContent.empty());

  EXPECT_FALSE(CFileAccess::GetStrFileContent(Path("missing").c_str(), sContent));
  EXPECT_TRUE(TakeLines().empty());  // optional files are probed silently
  // The folder exists and opens, so this is a read failure, and unlike a missing file it is
  // logged.
  EXPECT_FALSE(CFileAccess::GetStrFileContent(m_dir.Path().c_str(), sContent));
  EXPECT_EQ(Lines{ErrorLine("File " + m_dir.Path() + " read failure", EISDIR)}, TakeLines());

  MakeFile("setting", "a much longer earlier value");
  EXPECT_TRUE(CFileAccess::SetStrFileContent(Path("setting").c_str(), "1"));
  // The old value is longer, so this also checks that none of its tail is left behind the "1".
  EXPECT_EQ("1", Content("setting"));
  EXPECT_TRUE(CFileAccess::SetStrFileContent(Path("created").c_str(), "in"));
  struct stat st;
  ASSERT_EQ(0, stat(Path("created").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_TRUE(TakeLines().empty());

  // Every failure is logged, the same one again too.
  const std::string sLine = ErrorLine("File " + Path("no/dir") + " open failure", ENOENT);
  EXPECT_FALSE(CFileAccess::SetStrFileContent(Path("no/dir").c_str(), "1"));
  EXPECT_FALSE(CFileAccess::SetStrFileContent(Path("no/dir").c_str(), "1"));
  EXPECT_EQ((Lines{sLine, sLine}), TakeLines());

  {
    FileSizeLimit limit(3);
    // Only 3 of the 7 bytes fit. A short write sets no errno, so EIO in the line below stands for
    // it.
    EXPECT_FALSE(CFileAccess::SetStrFileContent(Path("setting").c_str(), "toolong"));
  }
  EXPECT_EQ(Lines{ErrorLine("File " + Path("setting") + " write failure", EIO)}, TakeLines());
  // A null value writes nothing and leaves an empty file.
  EXPECT_TRUE(CFileAccess::SetStrFileContent(Path("setting").c_str(), nullptr));
  EXPECT_EQ("", Content("setting"));
}

}  // namespace
