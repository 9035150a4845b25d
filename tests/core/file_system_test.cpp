// File-system functions: queries and changes under a temporary folder, the
// "(errno) text" log lines and the once-per-error logging of directory
// creation and disk-space queries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/FileSystem.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::Wide;

// Runs the mu file functions on a fresh temporary folder and compares their results with what
// stat(), the stat tool or Python report. A test makes its files through the fixture, calls a
// function, mostly with a wide path, and takes the collected log lines, which empties the list for
// the next check. CreateDir and GetDiskSpaceAvailable remember errors from one call to the next,
// so their tests depend on the order of the calls, and the disk-space test also on what ran
// earlier in the process.
class FileSystem : public testing::Test {
 protected:
  std::string Path(const std::string& sName) const { return m_dir.File(sName); }
  std::wstring WPath(const std::string& sName) const { return Wide(Path(sName)); }
  void MakeFile(const std::string& sName, const std::string& sContent = "x") {
    vrxtest::WriteFile(Path(sName), sContent);
  }
  // A failing ASSERT leaves only this helper; the test that called it goes on.
  void MakeDir(const std::string& sName) { ASSERT_EQ(0, mkdir(Path(sName).c_str(), 0755)); }
  // "3 <text>: (errno) <system text>"
  static std::string ErrorLine(const std::string& sText, int iErrno) {
    return "3 " + sText + ": (" + std::to_string(iErrno) + ") " + strerror(iErrno);
  }
  std::vector<std::string> TakeLines() { return m_logger.TakeLines(); }

  vrxtest::TempDir m_dir;
  // Every line offered to it, with its severity.
  vrxtest::CScopedTestLogger m_logger{IBaseLogger::Status};
};

using Lines = std::vector<std::string>;

TEST_F(FileSystem, FixedAnswers) {
  EXPECT_EQ(L'/', mu::GetFolderSeparator());
  std::wstring ws = L"something";
  // The string starts filled, so the empty result shows that the function clears it.
  mu::GetExecutableDirectory(ws);
  EXPECT_TRUE(ws.empty());
  mu::GetTemporaryFilesDirectory(ws);
  // The folder lies below the test root and ends in a slash, so a file name can be appended
  // directly.
  EXPECT_EQ(Wide(vrxtest::UnitRoot() + "/usr/tmp/"), ws);
}

TEST_F(FileSystem, ExistenceAndSize) {
  MakeFile("five", "12345");
  MakeDir("dir");
  EXPECT_TRUE(mu::FileExists(Path("five").c_str()));
  EXPECT_TRUE(mu::FileExists(WPath("five").c_str()));
  // A directory counts as existing too.
  EXPECT_TRUE(mu::FileExists(WPath("dir").c_str()));
  EXPECT_FALSE(mu::FileExists(WPath("missing").c_str()));
  // The cast picks the wide overload; a bare nullptr would fit the narrow one just as well.
  EXPECT_FALSE(mu::FileExists(static_cast<const wchar_t*>(nullptr)));

  EXPECT_EQ(5u, mu::FileSize(Path("five").c_str()));
  EXPECT_EQ(5u, mu::GetFileSizeByPath(WPath("five").c_str()));
  EXPECT_TRUE(TakeLines().empty());

  // Both size functions return 0 for a missing file, which looks like an empty one, but only
  // FileSize() logs the failure.
  EXPECT_EQ(0u, mu::GetFileSizeByPath(WPath("missing").c_str()));
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_EQ(0u, mu::FileSize(Path("missing").c_str()));
  EXPECT_EQ(Lines{ErrorLine("Failed to acquire file size of file " + Path("missing"), ENOENT)}, TakeLines());
}

TEST_F(FileSystem, SizeBeyondFourGiB) {
  // Cut to 32 bits this would be 1 GiB + 3. The file is one hole, so it needs hardly any space.
  const unsigned long long ullSize = (5ULL << 30) + 3;
  int fd = open(Path("sparse").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(ullSize)));
  close(fd);
  EXPECT_EQ(ullSize, mu::FileSize(Path("sparse").c_str()));
  EXPECT_EQ(ullSize, mu::GetFileSizeByPath(WPath("sparse").c_str()));
}

TEST_F(FileSystem, CreateDirLogsEachDistinctFailureOnce) {
  const std::wstring wsOrphan = WPath("no/parent");
  const std::string sLine = ErrorLine("Failed to create directory " + Path("no/parent"), ENOENT);

  // The last error outlives a single call, so one left by an earlier test is cleared first.
  // Otherwise the first ENOENT below might be taken for a repeat.
  EXPECT_TRUE(mu::CreateDir(WPath("made").c_str()));  // a success resets the last error
  struct stat st;
  ASSERT_EQ(0, stat(Path("made").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(mu::CreateDir(WPath("made").c_str()));  // existing: success, nothing logged
  EXPECT_TRUE(TakeLines().empty());

  EXPECT_FALSE(mu::CreateDir(wsOrphan.c_str()));
  EXPECT_FALSE(mu::CreateDir(wsOrphan.c_str()));
  EXPECT_EQ(Lines{sLine}, TakeLines());

  // Another error in between is logged and makes the first one new again.
  MakeFile("plain");
  // "plain" is a file, so a folder below it fails with ENOTDIR. Only the latest number is
  // remembered, therefore the ENOENT that follows is logged again.
  EXPECT_FALSE(mu::CreateDir(WPath("plain/sub").c_str()));
  EXPECT_FALSE(mu::CreateDir(wsOrphan.c_str()));
  EXPECT_EQ((Lines{ErrorLine("Failed to create directory " + Path("plain/sub"), ENOTDIR), sLine}), TakeLines());

  // Finding the folder already there counts as a success and resets the remembered error as well.
  EXPECT_TRUE(mu::CreateDir(WPath("made").c_str()));
  EXPECT_FALSE(mu::CreateDir(wsOrphan.c_str()));
  EXPECT_EQ(Lines{sLine}, TakeLines());
  EXPECT_FALSE(mu::FileExists(wsOrphan.c_str()));
}

TEST_F(FileSystem, DeleteDirectoryOnlyWhenEmpty) {
  MakeDir("full");
  MakeFile("full/f");
  // Nothing is deleted recursively: a folder with content is refused with ENOTEMPTY.
  EXPECT_FALSE(mu::DeleteDirectory(WPath("full").c_str()));
  EXPECT_EQ(Lines{ErrorLine("Failed to remove directory " + Path("full"), ENOTEMPTY)}, TakeLines());
  MakeDir("empty");
  EXPECT_TRUE(mu::DeleteDirectory(WPath("empty").c_str()));
  EXPECT_FALSE(mu::FileExists(WPath("empty").c_str()));
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(FileSystem, DeleteFilePath) {
  MakeFile("gone");
  EXPECT_TRUE(mu::DeleteFilePath(WPath("gone").c_str()));
  EXPECT_FALSE(mu::FileExists(WPath("gone").c_str()));
  EXPECT_TRUE(mu::DeleteFilePath(WPath("gone").c_str()));  // missing: success
  EXPECT_TRUE(TakeLines().empty());

  // Non-ASCII names are logged in full (as UTF-8).
  MakeDir("d\xC3\xA9j\xC3\xA0");
  // Linux refuses to unlink a directory with EISDIR, which gives a dependable failure for a path
  // with accented letters.
  EXPECT_FALSE(mu::DeleteFilePath(WPath("d\xC3\xA9j\xC3\xA0").c_str()));
  EXPECT_EQ(Lines{ErrorLine("Failed to delete file \"" + Path("d\xC3\xA9j\xC3\xA0") + "\"", EISDIR)}, TakeLines());
}

TEST_F(FileSystem, RenameFilePath) {
  MakeFile("old", "content");
  EXPECT_TRUE(mu::RenameFilePath(WPath("old").c_str(), WPath("new").c_str()));
  EXPECT_FALSE(mu::FileExists(WPath("old").c_str()));
  // "content" has 7 bytes, so the file under the new name is the old one.
  EXPECT_EQ(7u, mu::GetFileSizeByPath(WPath("new").c_str()));
  EXPECT_TRUE(TakeLines().empty());

  // The first rename took "old" away, so the source is missing now. The line has to name both
  // paths.
  EXPECT_FALSE(mu::RenameFilePath(WPath("old").c_str(), WPath("other").c_str()));
  EXPECT_EQ(Lines{ErrorLine("Failed to rename file \"" + Path("old") + "\" to \"" + Path("other") + "\"", ENOENT)},
            TakeLines());
}

// The times as the system's own stat tool reports them: "atime mtime".
std::string StatTimes(const std::string& sPath) {
  // %X and %Y are the access and modification times in seconds. The path stands in single quotes
  // for the shell, so it must not contain one.
  return vrxtest::ShellOutput("stat -c '%X %Y' '" + sPath + "'");
}

TEST_F(FileSystem, FileTimesTravelInOrderBetweenFiles) {
  MakeFile("from");
  MakeFile("to");
  // Access and modification times far apart, the later one beyond 2038.
  struct timespec ats[2] = {{1000000000, 0}, {4102444800LL, 0}};
  // The array holds access time first, then modification time. 4102444800 is above 2147483647, so
  // a 32-bit time would not survive.
  ASSERT_EQ(0, utimensat(AT_FDCWD, Path("from").c_str(), ats, 0));

  unsigned long long ullChange = 0, ullAccess = 0, ullModification = 0;
  // The outputs come as change, access, modification. All three have the same type, so only
  // distinct values can reveal a swap.
  ASSERT_TRUE(mu::GetFileTimesByPath(WPath("from").c_str(), ullChange, ullAccess, ullModification));
  EXPECT_EQ(1000000000ULL, ullAccess);
  EXPECT_EQ(4102444800ULL, ullModification);
  struct stat st;
  ASSERT_EQ(0, stat(Path("from").c_str(), &st));
  EXPECT_EQ(static_cast<unsigned long long>(st.st_ctim.tv_sec), ullChange);

  ASSERT_TRUE(mu::SetFileTimesByPath(WPath("to").c_str(), ullChange, ullAccess, ullModification));
  EXPECT_EQ("1000000000 4102444800", StatTimes(Path("to")));
  ASSERT_EQ(0, stat(Path("to").c_str(), &st));
  // The system sets the change time itself whenever the other two are set, so the value passed in
  // is not expected back.
  EXPECT_NE(static_cast<unsigned long long>(st.st_ctim.tv_sec), 1000000000ULL);

  unsigned long long a = 1, b = 2, c = 3;
  // On failure the outputs keep the values they had, here 1, 2 and 3.
  EXPECT_FALSE(mu::GetFileTimesByPath(WPath("missing").c_str(), a, b, c));
  EXPECT_EQ(1u, a);
  EXPECT_EQ(2u, b);
  EXPECT_EQ(3u, c);
  EXPECT_FALSE(mu::SetFileTimesByPath(WPath("missing").c_str(), a, b, c));
}

TEST_F(FileSystem, CopyFileByPathCopiesContentAndTimes) {
  MakeFile("src", "copied bytes");
  struct timespec ats[2] = {{1200000000, 0}, {1300000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, Path("src").c_str(), ats, 0));
  ASSERT_TRUE(mu::CopyFileByPath(WPath("src").c_str(), WPath("dst").c_str()));
  EXPECT_EQ("copied bytes", vrxtest::ReadFile(Path("dst")));
  // Reading the source may itself move its access time: the copy has the
  // source's times as they are after the copy.
  EXPECT_EQ(StatTimes(Path("src")), StatTimes(Path("dst")));
  // Takes the part after the space, the modification time, which reading does not move and which
  // can be compared with a fixed number.
  EXPECT_EQ("1300000000", StatTimes(Path("dst")).substr(StatTimes(Path("dst")).find(' ') + 1));
}

// Free space as an unprivileged writer sees it, from Python's statvfs.
bool PythonDiskSpace(const std::string& sPath, unsigned long long& ullTotal, unsigned long long& ullFree) {
  std::string sOut;
  // f_bavail leaves out the blocks reserved for the superuser, which f_bfree would include. The
  // path goes in as an argument of its own and needs no quoting.
  vrxtest::RunTool({"/usr/bin/python3", "-c",
                    "import os,sys; s=os.statvfs(sys.argv[1]); "
                    "print(s.f_blocks*s.f_frsize, s.f_bavail*s.f_frsize)",
                    sPath},
                   &sOut);
  // Both numbers must be there, so a script that failed and printed nothing gives false.
  return sscanf(sOut.c_str(), "%llu %llu", &ullTotal, &ullFree) == 2;
}

TEST_F(FileSystem, DiskSpaceIsWhatAnUnprivilegedWriterCanUse) {
  unsigned long long ullTotal = 0, ullFree = 0, ullPyTotal = 0, ullPyFree = 0;
  ASSERT_TRUE(mu::GetDiskSpaceAvailable(Wide(m_dir.Path()).c_str(), ullTotal, ullFree));
  ASSERT_TRUE(PythonDiskSpace(m_dir.Path(), ullPyTotal, ullPyFree));
  EXPECT_EQ(ullPyTotal, ullTotal);
  EXPECT_LE(ullFree, ullTotal);
  // Other writers may be busy on the same file system: allow some drift.
  const unsigned long long ullDrift = ullFree > ullPyFree ? ullFree - ullPyFree : ullPyFree - ullFree;
  EXPECT_LT(ullDrift, 256ULL << 20);
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(FileSystem, DiskSpaceFailureLogsEachErrorOnceForTheRun) {
  MakeFile("plain");
  // Any value but 0 will do: a failure has to set both outputs to 0, unlike GetFileTimesByPath,
  // which leaves them alone.
  unsigned long long ullTotal = 7, ullFree = 7;
  EXPECT_FALSE(mu::GetDiskSpaceAvailable(WPath("plain/sub").c_str(), ullTotal, ullFree));
  EXPECT_EQ(0u, ullTotal);
  EXPECT_EQ(0u, ullFree);
  TakeLines();  // ENOTDIR may have been seen earlier in this run

  // Exactly one line is expected from the two ENOENT failures, so no earlier test in this process
  // may have made this query fail with ENOENT.
  EXPECT_FALSE(mu::GetDiskSpaceAvailable(WPath("missing").c_str(), ullTotal, ullFree));
  // A success in between does not make the same error new again.
  EXPECT_TRUE(mu::GetDiskSpaceAvailable(Wide(m_dir.Path()).c_str(), ullTotal, ullFree));
  ullTotal = ullFree = 7;
  EXPECT_FALSE(mu::GetDiskSpaceAvailable(WPath("missing").c_str(), ullTotal, ullFree));
  EXPECT_EQ(0u, ullTotal);
  EXPECT_EQ(0u, ullFree);
  EXPECT_EQ(Lines{ErrorLine("Failed to acquire disk space available size", ENOENT)}, TakeLines());
}

std::vector<std::wstring> Sorted(std::vector<std::wstring> v) {
  // The order of directory entries is not defined. Sorting by character code puts "." before "A"
  // and "A" before "a", as in the expected lists.
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(FileSystem, FindFilesByEnding) {
  MakeFile("a.log");
  MakeFile(".log");
  MakeFile("A.LOG");
  MakeFile("b.txt");
  MakeFile("x.log.bak");
  MakeFile("caf\xC3\xA9.log");
  MakeFile("bad\xFF.log");  // not UTF-8: a shortened name would stand for another file
  // Ends in ".log" but is a directory, so it appears in none of the lists, while the link to a
  // file does.
  MakeDir("old.log");
  symlink("a.log", Path("link.log").c_str());

  // An ending must be shorter than the name: ".log" finds "a.log" but not the file ".log", which
  // "g" does find. Case counts, so "A.LOG" is missing there. The forms "*", ".*", "*.*", empty and
  // null mean all files; other text is compared as it stands.
  struct {
    const wchar_t* wszEnding;
    std::vector<std::wstring> vExpected;
  } aCases[] = {
      {L".log", {L"a.log", L"caf\u00e9.log", L"link.log"}},
      {L"g", {L".log", L"a.log", L"caf\u00e9.log", L"link.log"}},
      {L"\u00e9.log", {L"caf\u00e9.log"}},
      {L"*", {L".log", L"A.LOG", L"a.log", L"b.txt", L"caf\u00e9.log", L"link.log", L"x.log.bak"}},
      {L".*", {L".log", L"A.LOG", L"a.log", L"b.txt", L"caf\u00e9.log", L"link.log", L"x.log.bak"}},
      {L"*.*", {L".log", L"A.LOG", L"a.log", L"b.txt", L"caf\u00e9.log", L"link.log", L"x.log.bak"}},
      {L"", {L".log", L"A.LOG", L"a.log", L"b.txt", L"caf\u00e9.log", L"link.log", L"x.log.bak"}},
      {nullptr, {L".log", L"A.LOG", L"a.log", L"b.txt", L"caf\u00e9.log", L"link.log", L"x.log.bak"}},
      {L"*.log", {}},  // no wildcards
  };
  for (const auto& c : aCases) {
    // None, one or two slashes at the end of the folder must give the same result.
    for (const std::string& sDir : {m_dir.Path(), m_dir.Path() + "/", m_dir.Path() + "//"}) {
      std::vector<std::wstring> v;
      int iCount = mu::FindFiles(Wide(sDir).c_str(), c.wszEnding, v);
      EXPECT_EQ(static_cast<int>(c.vExpected.size()), iCount) << sDir;
      EXPECT_EQ(c.vExpected, Sorted(v)) << sDir;
    }
  }
}

TEST_F(FileSystem, FindSubDirectoriesAndAppending) {
  MakeDir("one");
  MakeDir("two.d");
  MakeFile("file");
  std::vector<std::wstring> v = {L"kept"};
  // The result counts only what this call added, 2, and the earlier entry stays. "." and ".." are
  // not reported.
  EXPECT_EQ(2, mu::FindSubDirectories(Wide(m_dir.Path() + "/").c_str(), v));
  EXPECT_EQ((std::vector<std::wstring>{L"kept", L"one", L"two.d"}), Sorted(v));

  EXPECT_EQ(-1, mu::FindSubDirectories(WPath("missing").c_str(), v));
  EXPECT_EQ(-1, mu::FindFiles(WPath("missing").c_str(), L".log", v));
  // A folder that cannot be opened gives -1, not 0, and leaves the list as it was.
  EXPECT_EQ(3u, v.size());
  EXPECT_TRUE(TakeLines().empty());

  // The root stays "/" when its slash is stripped.
  std::vector<std::wstring> vRoot;
  EXPECT_GT(mu::FindSubDirectories(L"/", vRoot), 0);
  // Names come back bare, without the folder, so "tmp" and not "/tmp".
  EXPECT_NE(vRoot.end(), std::find(vRoot.begin(), vRoot.end(), L"tmp"));
}

}  // namespace
