// TAR archives: the header bytes and block layout, names that do not fit,
// the binary size form, finding entries in archives made by GNU tar (v7,
// ustar, gnu, gzip-compressed), headers with malformed sizes, trees written
// by us and extracted by GNU tar and Python's tarfile, deleting what was
// added, and copies that fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/FileAccess.h"
#include "core/FileSystem.h"
#include "core/GzipFile.h"
#include "core/MemBlock.h"
#include "core/TarArchive.h"
#include "core/TextLogger.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::ReadFile;
using vrxtest::RunTool;
using vrxtest::Wide;
using vrxtest::WriteFile;

std::string Pattern(size_t nSize, char cSeed) {
  std::string s(nSize, '\0');
  for (size_t i = 0; i < nSize; i++) s[i] = char(cSeed + i * 7 + i / 13);
  return s;
}

std::string Block(const CMemBlockPtr& block) {
  return std::string(reinterpret_cast<const char*>(block.m_pData), size_t(const_cast<CMemBlockPtr&>(block).GetPosition()));
}

// Writes the checksum of the 512-byte header at nAt into its field.
void SealHeader(std::string& sArchive, size_t nAt) {
  memset(&sArchive[nAt + 148], ' ', 8);
  unsigned int uiSum = 0;
  for (size_t i = 0; i < 512; i++) uiSum += (unsigned char)sArchive[nAt + i];
  char ac[8];
  snprintf(ac, sizeof(ac), "%06o", uiSum);
  memcpy(&sArchive[nAt + 148], ac, 7);
}

std::vector<std::string> SortedLines(const std::string& s) {
  std::vector<std::string> v = vrxtest::SplitLines(s);
  std::sort(v.begin(), v.end());
  return v;
}

// A writer that takes m_iRoom bytes and then only what is left of it.
class CFailingWriter : public IFileWriter {
 public:
  explicit CFailingWriter(int iRoom) : m_iRoom(iRoom) {}
  int Write(void const* pData, int iLength) override {
    int n = std::min(iLength, m_iRoom);
    m_block.Write(pData, n);
    m_iRoom -= n;
    return n;
  }
  bool Flush() override { return true; }
  int m_iRoom;
  CMemBlockPtr m_block;
};

class Tar : public testing::Test {
 protected:
  std::string Path(const std::string& sName) const { return m_dir.File(sName); }
  void MakeFile(const std::string& sName, const std::string& sContent, long long llTime = 1700000000) {
    WriteFile(Path(sName), sContent);
    const unsigned long long ullTime = (unsigned long long)llTime;
    ASSERT_TRUE(mu::SetFileTimesByPath(Wide(Path(sName)).c_str(), ullTime, ullTime, ullTime));
  }
  void MakeDir(const std::string& sName) { ASSERT_EQ(mkdir(Path(sName).c_str(), 0755), 0) << sName; }

  // A small tree under sRoot: nested folders, an empty folder, an empty
  // file, block-sized and odd-sized files, a UTF-8 name.
  void MakeTree(const std::string& sRoot) {
    MakeDir(sRoot);
    MakeDir(sRoot + "/d1");
    MakeDir(sRoot + "/d1/d2");
    MakeDir(sRoot + "/empty");
    MakeFile(sRoot + "/top.txt", "top level\n");
    MakeFile(sRoot + "/zero", "");
    MakeFile(sRoot + "/d1/block", Pattern(512, 'a'));
    MakeFile(sRoot + "/d1/d2/odd.bin", Pattern(1300, 'q'));
    MakeFile(sRoot + "/d1/d2/caf\xC3\xA9.txt", "accent");
  }

  // Python's tarfile lists and extracts the archive.
  void CheckWithPython(const std::string& sArchive, const std::string& sExpectedTree) {
    std::string sList;
    EXPECT_EQ(RunTool({"/usr/bin/python3", "-m", "tarfile", "-l", sArchive}, &sList), 0);
    const std::string sOut = Path("py_out");
    vrxtest::RemoveTree(sOut);
    EXPECT_EQ(RunTool({"/usr/bin/python3", "-m", "tarfile", "-e", sArchive, sOut}), 0);
    EXPECT_EQ(RunTool({"/usr/bin/diff", "-r", sExpectedTree, sOut}), 0) << sList;
  }
  // GNU tar extracts it; the times come back too.
  void CheckWithGnuTar(const std::string& sArchive, const std::string& sExpectedTree, const char* szOption,
                       const std::string& sTimedFile) {
    const std::string sOut = Path("tar_out");
    vrxtest::RemoveTree(sOut);
    ASSERT_EQ(mkdir(sOut.c_str(), 0755), 0);
    EXPECT_EQ(RunTool({"/usr/bin/tar", szOption, sArchive, "-C", sOut}), 0);
    EXPECT_EQ(RunTool({"/usr/bin/diff", "-r", sExpectedTree, sOut}), 0);
    struct stat st;
    ASSERT_EQ(stat((sOut + "/" + sTimedFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
  }

  vrxtest::CScopedTestLogger m_logger{IBaseLogger::Status};
  vrxtest::TempDir m_dir;
};

}  // namespace

// ---- Layout ------------------------------------------------------------------

TEST_F(Tar, OneSmallFileMakesHeaderDataAndTwoEndBlocks) {
  MakeFile("a.txt", "hello");
  CMemBlockPtr out;
  {
    CTAR tar;
    ASSERT_TRUE(tar.OpenForWriting(&out));
    ASSERT_TRUE(tar.AddFile(Wide(m_dir.Path() + "/"), L"a.txt", false, false));
    EXPECT_TRUE(tar.Close());
  }
  const std::string s = Block(out);
  ASSERT_EQ(s.size(), 2048u);
  EXPECT_EQ(s.substr(0, 6), std::string("a.txt\0", 6));
  EXPECT_EQ(s.substr(100, 8), std::string("0000777\0", 8));
  EXPECT_EQ(s.substr(108, 16), std::string("0000000\0" "0000000\0", 16));
  EXPECT_EQ(s.substr(124, 12), std::string("00000000005\0", 12));
  EXPECT_EQ(s.substr(136, 12), std::string("14524770400\0", 12));  // 1700000000
  EXPECT_EQ(s[156], '0');
  EXPECT_EQ(s.substr(157, 355), std::string(355, '\0'));
  // Checksum: the sum of the header with blanks in its own field.
  unsigned int uiSum = 0;
  for (int i = 0; i < 512; i++) uiSum += (i >= 148 && i < 156) ? ' ' : (unsigned char)s[size_t(i)];
  char ac[8];
  snprintf(ac, sizeof(ac), "%06o", uiSum);
  EXPECT_EQ(s.substr(148, 8), std::string(ac, 6) + std::string("\0 ", 2));
  EXPECT_EQ(s.substr(512, 512), "hello" + std::string(507, '\0'));
  EXPECT_EQ(s.substr(1024), std::string(1024, '\0'));
  EXPECT_EQ(m_logger.Lines(),
            (std::vector<std::string>{"1 Adding file a.txt size 5 to TAR file.", "1 Closing TAR file."}));
}

TEST_F(Tar, DataIsPaddedToWholeBlocks) {
  struct {
    size_t nSize;
    size_t nArchive;
  } const aCases[] = {{0, 512 + 1024}, {1, 1024 + 1024}, {512, 1024 + 1024}, {513, 1536 + 1024}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.nSize);
    MakeFile("f", Pattern(c.nSize, 'x'));
    CMemBlockPtr out;
    CTAR tar;
    tar.OpenForWriting(&out);
    ASSERT_TRUE(tar.AddFile(Wide(m_dir.Path() + "/"), L"f", false, false));
    tar.Close();
    const std::string s = Block(out);
    EXPECT_EQ(s.size(), c.nArchive);
    EXPECT_EQ(s.substr(512, c.nSize), Pattern(c.nSize, 'x'));
  }
}

TEST_F(Tar, NamesThatDoNotFitAreRefusedNotCut) {
  const std::string s100(100, 'n');
  CMemBlockPtr out;
  CTAR tar;
  tar.OpenForWriting(&out);
  EXPECT_TRUE(tar.WriteHeaderEntry(s100, 3, CTAR::TAR_TYPE_FILE, 0));
  EXPECT_EQ(std::string((char*)out.m_pData, 101), s100 + "0");  // no terminator
  EXPECT_TRUE(tar.WriteHeaderEntry("pad", 0, CTAR::TAR_TYPE_FILE, 0));  // 3 bytes of data, as a header
  const unsigned long long ullBefore = out.GetPosition();
  for (const std::string& sBad : {std::string(101, 'n'), std::string(), std::string("a\0b", 3)}) {
    EXPECT_FALSE(tar.WriteHeaderEntry(sBad, 0, CTAR::TAR_TYPE_FILE, 0));
  }
  EXPECT_FALSE(tar.WriteHeaderEntry("negative", -1, CTAR::TAR_TYPE_FILE, 0));
  // A directory whose name is 100 bytes does not fit with its '/'.
  MakeDir(s100);
  EXPECT_FALSE(tar.AddFile(Wide(m_dir.Path() + "/"), Wide(s100), true, false));
  EXPECT_EQ(out.GetPosition(), ullBefore);
  EXPECT_TRUE(m_logger.HasLine("3 Failed to write TAR header for " + std::string(101, 'n') + "."));
  tar.Close();

  CMemBlockPtr in(out.m_pData, unsigned(out.GetPosition()));
  CTAR reader;
  reader.OpenForReading(&in);
  unsigned long long ullSize = 0;
  ASSERT_TRUE(reader.SeekToFile(s100.c_str(), ullSize));
  EXPECT_EQ(ullSize, 3u);
  EXPECT_EQ(in.GetPosition(), 512u);
  // A wanted name longer than a header holds matches nothing, not its start.
  EXPECT_FALSE(reader.SeekToFile((s100 + "x").c_str(), ullSize));
  EXPECT_FALSE(reader.SeekToFile(std::string(99, 'n').c_str(), ullSize));
  EXPECT_FALSE(reader.SeekToFile("", ullSize));
}

TEST_F(Tar, LargeSizesUseTheBinaryFormAndAreFoundAgain) {
  // A sparse archive: a header claiming 2^33 bytes, then a second entry.
  const unsigned long long ullBig = 1ULL << 33;
  const std::string sPath = Path("big.tar");
  {
    CFileAccess file;
    ASSERT_TRUE(file.Open(Wide(sPath).c_str(), CFileAccess::FM_CreateOrTruncate));
    CTAR tar;
    tar.OpenForWriting(&file);
    ASSERT_TRUE(tar.WriteHeaderEntry("big", (long long)ullBig, CTAR::TAR_TYPE_FILE, 0));
    ASSERT_TRUE(file.SetPosition(512 + ullBig));
    ASSERT_TRUE(tar.WriteHeaderEntry("after", 2, CTAR::TAR_TYPE_FILE, 0));
    const std::string sData = "ok" + std::string(510, '\0');
    EXPECT_EQ(file.Write(sData.data(), 512), 512);
    tar.Close();
  }
  CFileAccess file;
  ASSERT_TRUE(file.Open(Wide(sPath).c_str(), CFileAccess::FM_ReadOnly));
  char ac[12];
  ASSERT_TRUE(file.SetPosition(124));
  ASSERT_EQ(file.Read(ac, 12), 12);
  EXPECT_EQ(std::string(ac, 12), std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12));
  CTAR tar;
  tar.OpenForReading(&file);
  unsigned long long ullSize = 0;
  ASSERT_TRUE(tar.SeekToFile("big", ullSize));
  EXPECT_EQ(ullSize, ullBig);
  ASSERT_TRUE(tar.SeekToFile("after", ullSize));
  EXPECT_EQ(ullSize, 2u);
  EXPECT_EQ(file.GetPosition(), 512 + ullBig + 512);
  EXPECT_EQ(tar.Read(ac, 2), 2);
  EXPECT_EQ(std::string(ac, 2), "ok");
  // GNU tar agrees on where the second entry is.
  std::string sList;
  EXPECT_EQ(RunTool({"/usr/bin/tar", "-tf", sPath}, &sList), 0);
  EXPECT_EQ(sList, "big\nafter\n");
}

// ---- Reading -----------------------------------------------------------------

TEST_F(Tar, FindsEntriesInArchivesMadeByGnuTar) {
  MakeDir("src");
  MakeDir("src/sub");
  const std::vector<std::pair<std::string, std::string>> vFiles = {
      {"a.txt", "first"}, {"sub/b.bin", Pattern(5000, 'b')}, {"empty", ""}, {"c", Pattern(512, 'c')}};
  for (const auto& f : vFiles) MakeFile("src/" + f.first, f.second);
  for (const char* szFormat : {"v7", "ustar", "gnu", "gzip"}) {
    SCOPED_TRACE(szFormat);
    const bool bGzip = strcmp(szFormat, "gzip") == 0;
    const std::string sArchive = Path(std::string(szFormat) + ".tar");
    ASSERT_EQ(RunTool({"/usr/bin/tar", bGzip ? "-czf" : "-cf", sArchive, "--format", bGzip ? "gnu" : szFormat,
                       "-C", Path("src"), "a.txt", "sub", "empty", "c"}),
              0);
    CFileAccess file;
    CGZFile gz;
    ASSERT_TRUE(file.Open(Wide(sArchive).c_str(), CFileAccess::FM_ReadOnly));
    if (bGzip) {
      ASSERT_TRUE(gz.SetReader(&file));
    }
    CTAR tar;
    tar.OpenForReading(bGzip ? static_cast<IFileReader*>(&gz) : static_cast<IFileReader*>(&file));
    // In reverse order, so each search starts again from the beginning.
    for (auto it = vFiles.rbegin(); it != vFiles.rend(); ++it) {
      unsigned long long ullSize = 99;
      ASSERT_TRUE(tar.SeekToFile(it->first.c_str(), ullSize)) << it->first;
      ASSERT_EQ(ullSize, it->second.size());
      std::string sData(size_t(ullSize), '\0');
      // Read in pieces of the caller's choice.
      size_t nDone = 0;
      while (nDone < sData.size()) {
        int n = tar.Read(&sData[nDone], int(std::min<size_t>(700, sData.size() - nDone)));
        ASSERT_GT(n, 0);
        nDone += size_t(n);
      }
      EXPECT_TRUE(sData == it->second) << it->first;
    }
    unsigned long long ullSize = 0;
    EXPECT_TRUE(tar.SeekToFile("sub/", ullSize));
    EXPECT_EQ(ullSize, 0u);
    EXPECT_FALSE(tar.SeekToFile("missing", ullSize));
    EXPECT_FALSE(tar.SeekToFile("a.tx", ullSize));
  }
}

TEST_F(Tar, NothingOpenForReading) {
  CTAR tar;
  unsigned long long ullSize = 7;
  char c;
  EXPECT_FALSE(tar.SeekToFile("a", ullSize));
  EXPECT_EQ(ullSize, 7u);
  EXPECT_EQ(tar.Read(&c, 1), -1);
  EXPECT_FALSE(tar.WriteHeaderEntry("a", 0, CTAR::TAR_TYPE_FILE, 0));
  EXPECT_FALSE(tar.AddFile(Wide(m_dir.Path()), L"", true, false));
  EXPECT_TRUE(tar.Close());
  EXPECT_TRUE(m_logger.Lines().empty());
}

TEST_F(Tar, SizeFieldsAreCheckedBeforeUse) {
  // Two entries by hand: the first one's size field varies and the second
  // stands where that size says, or (bad fields) where a careless reading
  // of it would look.
  struct {
    const char* szWhat;
    std::string sField;  // 12 bytes
    bool bValid;
    unsigned long long ullFirstSize;
  } const aCases[] = {
      {"octal", std::string("00000001000\0", 12), true, 512},
      {"blank end", std::string("     1000 \0\0", 12), true, 512},
      {"all zero", std::string(12, '\0'), true, 0},
      {"twelve digits", "000000001000", true, 512},
      {"binary", std::string("\x80\0\0\0\0\0\0\0\0\0\x02\0", 12), true, 512},
      {"digit 8", std::string("00000000800\0", 12), false, 512},
      {"letters", std::string("0000000x100\0", 12), false, 0},
      {"junk after end", std::string("0000001000\0z", 12), false, 512},
      {"negative binary", std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE\0", 12), false, 0},
      {"huge binary", std::string("\x80\0\0\x01\0\0\0\0\0\0\x02\0", 12), false, 512},
      {"beyond 2^62", std::string("\x80\0\0\0\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12), false, 0},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    std::string sArchive(512 + c.ullFirstSize + 512 + 512, '\0');
    memcpy(&sArchive[0], "first", 5);
    memcpy(&sArchive[124], c.sField.data(), 12);
    memcpy(&sArchive[512 + c.ullFirstSize], "second", 6);
    memcpy(&sArchive[512 + c.ullFirstSize + 124], "00000000001", 11);
    sArchive[1024 + c.ullFirstSize] = 'S';
    SealHeader(sArchive, 0);
    SealHeader(sArchive, 512 + c.ullFirstSize);
    CMemBlockPtr in(sArchive.data(), unsigned(sArchive.size()));
    CTAR tar;
    tar.OpenForReading(&in);
    unsigned long long ullSize = 0;
    EXPECT_EQ(tar.SeekToFile("second", ullSize), c.bValid);
    // A matching entry whose size is unusable is not found either.
    EXPECT_TRUE(tar.SeekToFile("first", ullSize) == c.bValid);
    if (c.bValid) {
      EXPECT_EQ(ullSize, c.ullFirstSize);
      ASSERT_TRUE(tar.SeekToFile("second", ullSize));
      char ch = 0;
      EXPECT_EQ(tar.Read(&ch, 1), 1);
      EXPECT_EQ(ch, 'S');
    }
  }
}

// ---- Writing trees -----------------------------------------------------------

TEST_F(Tar, TreesWeWriteExtractWithGnuTarAndPython) {
  MakeTree("tree");
  // The folder's content at the top, and the folder under its own name.
  struct {
    const char* szName;
    std::string sBase;
    std::wstring wsName;
    std::string sExpected;  // the tree tar must reproduce
  } const aCases[] = {
      {"content", Path("tree"), L"", Path("tree")},
      {"named", m_dir.Path() + "/", L"tree", m_dir.Path() + "/expect_named"},
  };
  MakeDir("expect_named");
  ASSERT_EQ(RunTool({"/bin/cp", "-a", Path("tree"), Path("expect_named/tree")}), 0);
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szName);
    const std::string sArchive = Path(std::string(c.szName) + ".tar");
    {
      CFileAccess file;
      ASSERT_TRUE(file.Open(Wide(sArchive).c_str(), CFileAccess::FM_CreateOrTruncate));
      CTAR tar;
      tar.OpenForWriting(&file);
      ASSERT_TRUE(tar.AddFile(Wide(c.sBase), c.wsName, true, false));
      EXPECT_TRUE(tar.Close());
    }
    std::string sList;
    EXPECT_EQ(RunTool({"/usr/bin/tar", "-tf", sArchive}, &sList), 0);
    const std::string sPrefix = c.wsName.empty() ? "" : "tree/";
    std::vector<std::string> vExpected = {"top.txt", "zero", "d1/", "d1/block", "d1/d2/", "d1/d2/odd.bin",
                                          "d1/d2/caf\xC3\xA9.txt", "empty/"};
    if (!c.wsName.empty()) vExpected.push_back("");
    for (auto& s : vExpected) s = sPrefix + s;
    std::sort(vExpected.begin(), vExpected.end());
    EXPECT_EQ(SortedLines(sList), vExpected);
    CheckWithGnuTar(sArchive, c.sExpected, "-xf", sPrefix + "d1/d2/odd.bin");
    CheckWithPython(sArchive, c.sExpected);
  }
  // The source stays without the delete flag.
  EXPECT_TRUE(mu::FileExists(Path("tree/d1/d2/odd.bin").c_str()));
}

TEST_F(Tar, WritesIntoAGzipStream) {
  MakeTree("tree");
  const std::string sArchive = Path("tree.tgz");
  {
    CGZFile gz;
    ASSERT_TRUE(gz.Open(Wide(sArchive).c_str(), CFileAccess::FM_CreateOrTruncate));
    CTAR tar;
    tar.OpenForWriting(&gz);
    ASSERT_TRUE(tar.AddFile(Wide(Path("tree")), L"", true, false));
    EXPECT_TRUE(tar.Close());
    EXPECT_TRUE(gz.Close());
  }
  CheckWithGnuTar(sArchive, Path("tree"), "-xzf", "top.txt");
  CheckWithPython(sArchive, Path("tree"));
  // And read back through a gzip stream.
  CGZFile gz;
  ASSERT_TRUE(gz.Open(Wide(sArchive).c_str(), CFileAccess::FM_ReadOnly));
  CTAR tar;
  tar.OpenForReading(&gz);
  unsigned long long ullSize = 0;
  ASSERT_TRUE(tar.SeekToFile("d1/d2/odd.bin", ullSize));
  std::string s(size_t(ullSize), '\0');
  EXPECT_EQ(tar.Read(&s[0], int(ullSize)), int(ullSize));
  EXPECT_EQ(s, Pattern(1300, 'q'));
}

TEST_F(Tar, DeleteFlagRemovesFilesThenFoldersDeepestFirst) {
  for (IBaseLogger::Severity eLowest : {IBaseLogger::Status, IBaseLogger::Warning}) {
    SCOPED_TRACE(eLowest);
    MakeTree("tree");
    m_logger.SetLowest(eLowest);
    m_logger.Clear();
    const std::string sArchive = Path("moved.tar");
    {
      CFileAccess file;
      ASSERT_TRUE(file.Open(Wide(sArchive).c_str(), CFileAccess::FM_CreateOrTruncate));
      CTAR tar;
      tar.OpenForWriting(&file);
      ASSERT_TRUE(tar.AddFile(Wide(m_dir.Path() + "/"), L"tree", true, true));
      tar.Close();
    }
    EXPECT_FALSE(mu::FileExists(Path("tree").c_str()));
    // What was removed is in the archive.
    const std::string sOut = Path("moved_out");
    vrxtest::RemoveTree(sOut);
    ASSERT_EQ(mkdir(sOut.c_str(), 0755), 0);
    EXPECT_EQ(RunTool({"/usr/bin/tar", "-xf", sArchive, "-C", sOut}), 0);
    EXPECT_EQ(ReadFile(sOut + "/tree/d1/d2/odd.bin"), Pattern(1300, 'q'));
    const std::vector<std::string> vLines = m_logger.Lines();
    auto Index = [&](const std::string& sLine) {
      auto it = std::find(vLines.begin(), vLines.end(), sLine);
      return it == vLines.end() ? -1 : int(it - vLines.begin());
    };
    const std::string sFile = "1 Deleting file: " + Path("tree/d1/d2/odd.bin");
    const std::string sD2 = "1 Removing directory: " + Path("tree/d1/d2");
    const std::string sD1 = "1 Removing directory: " + Path("tree/d1");
    const std::string sTop = "1 Removing directory: " + Path("tree");
    if (eLowest == IBaseLogger::Status) {
      EXPECT_GE(Index(sFile), 0);
      EXPECT_LT(Index(sFile), Index(sD2));
      EXPECT_LT(Index(sD2), Index(sD1));
      EXPECT_LT(Index(sD1), Index(sTop));
    } else {
      // Those lines are only for a logger that wants status lines.
      EXPECT_EQ(Index(sFile), -1);
      EXPECT_EQ(Index(sTop), -1);
    }
  }
}

TEST_F(Tar, FailedCopiesKeepTheSourceAndTheArchiveAligned) {
  MakeDir("src");
  MakeFile("src/a", Pattern(1500, 'a'));
  MakeFile("src/b", "bee");
  // The writer takes the header and 100 bytes of data.
  {
    CFailingWriter writer(512 + 100);
    CTAR tar;
    tar.OpenForWriting(&writer);
    EXPECT_FALSE(tar.AddFile(Wide(Path("src/")), L"a", false, true));
    EXPECT_TRUE(mu::FileExists(Path("src/a").c_str()));
    EXPECT_TRUE(m_logger.HasLine("3 Failed to write 512 bytes from a: wrote 100 bytes instead."));
  }
  // A folder reached through a link reads as a file whose data cannot be
  // read; it is padded with zeros and the entries after it stay readable.
  ASSERT_EQ(symlink(Path("src").c_str(), Path("link").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(Path("link").c_str(), &st), 0);
  ASSERT_GT(st.st_size, 0) << "the folder needs a size for this test";
  CMemBlockPtr out;
  {
    CTAR tar;
    tar.OpenForWriting(&out);
    m_logger.Clear();
    EXPECT_FALSE(tar.AddFile(Wide(m_dir.Path() + "/"), L"link", false, true));
    EXPECT_TRUE(tar.AddFile(Wide(Path("src/")), L"b", false, false));
    tar.Close();
  }
  EXPECT_TRUE(mu::FileExists(Path("link").c_str()));
  EXPECT_TRUE(m_logger.HasLine("3 Failed to read 512 bytes from link: read -1 bytes instead."));
  EXPECT_EQ(out.GetPosition() % 512, 0u);
  CMemBlockPtr in(out.m_pData, unsigned(out.GetPosition()));
  CTAR reader;
  reader.OpenForReading(&in);
  unsigned long long ullSize = 0;
  ASSERT_TRUE(reader.SeekToFile("b", ullSize));
  char ac[3];
  EXPECT_EQ(reader.Read(ac, 3), 3);
  EXPECT_EQ(std::string(ac, 3), "bee");

  // A folder with a part that failed is not removed and reports the failure.
  MakeDir("tree2");
  MakeFile("tree2/ok", "fine");
  ASSERT_EQ(symlink(Path("src").c_str(), Path("tree2/bad").c_str()), 0);
  CMemBlockPtr out2;
  CTAR tar2;
  tar2.OpenForWriting(&out2);
  EXPECT_FALSE(tar2.AddFile(Wide(m_dir.Path() + "/"), L"tree2", true, true));
  EXPECT_FALSE(mu::FileExists(Path("tree2/ok").c_str()));
  EXPECT_TRUE(mu::FileExists(Path("tree2").c_str()));
}

TEST_F(Tar, AddFileErrorsAndTheSingleFileForm) {
  CMemBlockPtr out;
  CTAR tar;
  tar.OpenForWriting(&out);
  EXPECT_FALSE(tar.AddFile(Wide(Path("missing")), L"", false, false));
  EXPECT_FALSE(tar.AddFile(Wide(m_dir.Path() + "/"), L"missing", true, false));
  EXPECT_EQ(out.GetPosition(), 0u);
  // An empty name: the base is the file, archived under its own name.
  MakeFile("single.txt", "one");
  EXPECT_TRUE(tar.AddFile(Wide(Path("single.txt")), L"", false, false));
  tar.Close();
  CMemBlockPtr in(out.m_pData, unsigned(out.GetPosition()));
  CTAR reader;
  reader.OpenForReading(&in);
  unsigned long long ullSize = 0;
  EXPECT_TRUE(reader.SeekToFile("single.txt", ullSize));
  EXPECT_EQ(ullSize, 3u);
}

// ---- Names of the later formats, checksums and the archive's end --------------

namespace {

// Python's tarfile writes the archive: out path, format, source folder,
// then one archive name per line.
const char kTarfileWriter[] = R"PY(
import os, sys, tarfile
lines = open(sys.argv[1], encoding='utf-8').read().split('\n')
out, fmt, root = lines[0], lines[1], lines[2]
formats = {'ustar': tarfile.USTAR_FORMAT, 'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}
with tarfile.open(out, 'w', format=formats[fmt], encoding='utf-8') as tar:
    for name in lines[3:]:
        if name:
            tar.add(os.path.join(root, name), arcname=name, recursive=False)
)PY";

// Python's tarfile lists the archive's names (one per line, directories
// without their '/'); it stops at the end blocks and at a damaged header.
const char kTarfileLister[] = R"PY(
import sys, tarfile
with tarfile.open(open(sys.argv[1], encoding='utf-8').read().strip(), 'r', encoding='utf-8') as tar:
    for name in tar.getnames():
        sys.stdout.buffer.write(name.encode('utf-8') + b'\n')
)PY";

// Names that split where a ustar header can keep them: the last part in
// the 100-byte name field, the folders before it in the 155-byte prefix.
bool FitsUstar(const std::string& sName) {
  if (sName.size() <= 100) return true;
  for (size_t n = sName.find('/'); n != std::string::npos; n = sName.find('/', n + 1)) {
    if (n <= 155 && sName.size() - n - 1 <= 100 && n + 1 < sName.size()) return true;
  }
  return false;
}

// Archive names from a fixed seed: folders, long and non-ASCII parts,
// blanks; plus the names whose cut forms were once taken for others.
std::vector<std::string> ArchiveNames(bool bUstarOnly) {
  const char* const aszPieces[] = {"\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xC3\xBC", "a b", "x"};
  std::mt19937 rng(1124);
  std::vector<std::string> v = {"update.bin",
                                std::string(99, 'n'),
                                std::string(100, 'n'),
                                std::string(101, 'n'),
                                std::string(150, 'm'),
                                "\xC3\xA9t\xC3\xA9.txt",
                                "deep/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/update.bin"};
  if (bUstarOnly) v.erase(std::remove_if(v.begin(), v.end(), [](const std::string& s) { return !FitsUstar(s); }), v.end());
  while (v.size() < 40) {
    std::string sName;
    const int iDepth = int(rng() % 5);
    for (int iPart = 0; iPart <= iDepth; iPart++) {
      if (iPart > 0) sName += "/";
      const int iLength = 1 + int(rng() % 50);
      for (int i = 0; i < iLength; i++) {
        if (rng() % 12 == 0) {
          sName += aszPieces[rng() % 5];
        } else {
          sName += "abcdefghijklmnopqrstuvwxyz0123456789_.-"[rng() % 39];
        }
      }
      if (sName.back() == '.') sName.back() = '_';
    }
    if (sName.size() > 250 || sName[0] == '-' || sName[0] == '.') continue;
    if (bUstarOnly && !FitsUstar(sName)) continue;
    if (std::find(v.begin(), v.end(), sName) != v.end()) continue;
    // A file cannot also be a folder of another name.
    bool bClash = false;
    for (const std::string& s : v) {
      if (sName.compare(0, s.size() + 1, s + "/") == 0 || s.compare(0, sName.size() + 1, sName + "/") == 0)
        bClash = true;
    }
    if (!bClash) v.push_back(sName);
  }
  return v;
}

std::string Content(size_t nIndex) {
  static const size_t anSizes[] = {0, 1, 100, 511, 512, 513, 1500, 3000};
  return Pattern(anSizes[nIndex % 8], char('A' + nIndex % 20));
}

}  // namespace

class TarFormats : public Tar {
 protected:
  // The files for the names under "src".
  void MakeSources(const std::vector<std::string>& vNames) {
    for (size_t i = 0; i < vNames.size(); i++) {
      vrxtest::MakeParentFolders(Path("src/" + vNames[i]));
      WriteFile(Path("src/" + vNames[i]), Content(i));
    }
  }
  std::vector<std::string> GnuTarList(const std::string& sArchive, int* piStatus = nullptr) {
    std::string sOut;
    const int iStatus = RunTool({"/usr/bin/tar", "--quoting-style=literal", "-tf", sArchive}, &sOut);
    if (piStatus) *piStatus = iStatus;
    return vrxtest::SplitLines(sOut);
  }
  std::vector<std::string> PythonList(const std::string& sArchive) {
    return vrxtest::SplitLines(vrxtest::RunPython(kTarfileLister, sArchive));
  }
  // The names of the list that SeekToFile finds, each with the content it
  // reads there.
  std::vector<std::string> Found(const std::string& sArchive, const std::vector<std::string>& vNames,
                                 std::vector<std::string>* pvData = nullptr) {
    CFileAccess file;
    EXPECT_TRUE(file.Open(Wide(sArchive).c_str(), CFileAccess::FM_ReadOnly));
    CTAR tar;
    tar.OpenForReading(&file);
    std::vector<std::string> vFound;
    for (const std::string& sName : vNames) {
      unsigned long long ullSize = 0;
      if (!tar.SeekToFile(sName.c_str(), ullSize)) continue;
      vFound.push_back(sName);
      std::string sData(size_t(ullSize), '\0');
      if (ullSize > 0) {
        EXPECT_EQ(tar.Read(&sData[0], int(ullSize)), int(ullSize)) << sName;
      }
      if (pvData) pvData->push_back(sData);
    }
    return vFound;
  }
};

// Archives made by GNU tar and by Python in every format that holds long
// names: every name GNU tar lists is found whole with its data, and no cut
// form of a long name (its first 100 bytes, its last part) finds anything.
TEST_F(TarFormats, WholeNamesAsGnuTarListsThem) {
  struct {
    const char* szTool;
    const char* szFormat;
  } const aCases[] = {{"gnu tar", "ustar"}, {"gnu tar", "gnu"},  {"gnu tar", "oldgnu"}, {"gnu tar", "pax"},
                      {"python", "ustar"},  {"python", "gnu"}, {"python", "pax"}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(std::string(c.szTool) + " " + c.szFormat);
    const bool bUstar = strcmp(c.szFormat, "ustar") == 0;
    const std::vector<std::string> vNames = ArchiveNames(bUstar);
    vrxtest::RemoveTree(Path("src"));
    MakeSources(vNames);
    const std::string sArchive = Path("formats.tar");
    if (strcmp(c.szTool, "python") == 0) {
      std::string sInput = sArchive + "\n" + c.szFormat + "\n" + Path("src");
      for (const std::string& s : vNames) sInput += "\n" + s;
      vrxtest::RunPython(kTarfileWriter, sInput);
    } else {
      std::string sList;
      for (const std::string& s : vNames) sList += s + '\0';
      WriteFile(Path("names"), sList);
      ASSERT_EQ(RunTool({"/usr/bin/tar", "-cf", sArchive, "--format", c.szFormat, "--no-recursion", "-C",
                         Path("src"), "--null", "--verbatim-files-from", "-T", Path("names")}),
                0);
    }
    // Both readers see every name whole.
    std::vector<std::string> vListed = GnuTarList(sArchive);
    EXPECT_EQ(vListed, vNames);
    EXPECT_EQ(PythonList(sArchive), vNames);
    std::vector<std::string> vData;
    EXPECT_EQ(Found(sArchive, vListed, &vData), vListed);
    for (size_t i = 0; i < vData.size() && i < vNames.size(); i++) {
      EXPECT_TRUE(vData[i] == Content(i)) << vNames[i];
    }
    // Cut forms name nothing (unless they are names of their own).
    std::vector<std::string> vCut;
    for (const std::string& s : vNames) {
      for (const std::string& sPart : {s.substr(0, 100), s.substr(s.rfind('/') + 1), s.substr(s.size() / 2)}) {
        if (std::find(vNames.begin(), vNames.end(), sPart) == vNames.end()) vCut.push_back(sPart);
      }
    }
    ASSERT_FALSE(vCut.empty());
    EXPECT_EQ(Found(sArchive, vCut), std::vector<std::string>());
  }
}

// The nested update.bin of a ustar archive is not the top-level one: each
// is found by its own whole name, in either order.
TEST_F(TarFormats, UstarPrefixIsPartOfTheName) {
  const std::string sNested = "dir/" + std::string(70, 'p') + "/" + std::string(70, 'q') + "/update.bin";
  for (bool bNestedFirst : {true, false}) {
    SCOPED_TRACE(bNestedFirst);
    vrxtest::RemoveTree(Path("src"));
    vrxtest::MakeParentFolders(Path("src/" + sNested));
    WriteFile(Path("src/" + sNested), "nested");
    WriteFile(Path("src/update.bin"), "top");
    const std::string sArchive = Path("prefix.tar");
    ASSERT_EQ(RunTool({"/usr/bin/tar", "-cf", sArchive, "--format=ustar", "--no-recursion", "-C", Path("src"),
                       bNestedFirst ? sNested : "update.bin", bNestedFirst ? "update.bin" : sNested}),
              0);
    // The prefix field is in use.
    const std::string sBytes = ReadFile(sArchive);
    EXPECT_NE(sBytes[bNestedFirst ? 345 : 512 + 512 + 345], '\0');
    std::vector<std::string> vData;
    EXPECT_EQ(Found(sArchive, {"update.bin", sNested}, &vData), (std::vector<std::string>{"update.bin", sNested}));
    EXPECT_EQ(vData, (std::vector<std::string>{"top", "nested"}));
  }
}

// Headers whose checksum is wrong end the search, as they end Python's
// listing (GNU tar complains and skips them); a checksum summed over signed
// bytes, as old writers did, is accepted by both and by us.
TEST_F(TarFormats, HeadersWithWrongChecksumsAreRefused) {
  const std::vector<std::string> vNames = {"one", "two", "caf\xC3\xA9", "four"};
  MakeSources(vNames);
  const std::string sGood = Path("good.tar");
  ASSERT_EQ(RunTool({"/usr/bin/tar", "-cf", sGood, "--format=gnu", "-C", Path("src"), "one", "two",
                     "caf\xC3\xA9", "four"}),
            0);
  const std::string sBytes = ReadFile(sGood);
  // Header offsets: "one" 0 bytes, "two" 1 byte, "café" 100 bytes.
  const size_t anHeaders[] = {0, 512, 1536, 2560};
  ASSERT_EQ(sBytes.substr(anHeaders[3], 4), "four");
  struct {
    const char* szWhat;
    size_t nHeader;
    std::function<void(std::string&, size_t)> fnDamage;
    bool bAccepted;  // the damaged header still counts
  } const aCases[] = {
      {"name byte changed", 1, [](std::string& s, size_t n) { s[n + 1] ^= 0x20; }, false},
      {"mode byte changed", 2, [](std::string& s, size_t n) { s[n + 102] ^= 0x01; }, false},
      {"checksum digit changed", 3, [](std::string& s, size_t n) { s[n + 153] ^= 0x01; }, false},
      {"checksum not octal", 1, [](std::string& s, size_t n) { memcpy(&s[n + 148], "00z1234", 7); }, false},
      {"checksum empty", 1, [](std::string& s, size_t n) { memset(&s[n + 148], ' ', 8); }, false},
      {"signed sum", 2,
       [](std::string& s, size_t n) {
         s[n + 200] = char(0xE9);  // the link name, unused here
         memset(&s[n + 148], ' ', 8);
         int iSum = 0;
         for (size_t i = 0; i < 512; i++) iSum += (signed char)s[n + i];
         char ac[8];
         snprintf(ac, sizeof(ac), "%06o", iSum);
         memcpy(&s[n + 148], ac, 7);
       },
       true},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    std::string sBad = sBytes;
    c.fnDamage(sBad, anHeaders[c.nHeader]);
    const std::string sArchive = Path("bad.tar");
    WriteFile(sArchive, sBad);
    const std::vector<std::string> vExpected(vNames.begin(),
                                             vNames.begin() + std::ptrdiff_t(c.bAccepted ? 4 : c.nHeader));
    EXPECT_EQ(PythonList(sArchive), vExpected);
    EXPECT_EQ(Found(sArchive, vNames), vExpected);
    int iStatus = 0;
    GnuTarList(sArchive, &iStatus);
    EXPECT_EQ(iStatus == 0, c.bAccepted);
  }
}

// The first zero block ends the archive: what follows (another archive, a
// block of junk, a lone zero block and then entries) is not searched, as
// neither GNU tar nor Python lists it.
TEST_F(TarFormats, SearchStopsAtTheEndOfTheArchive) {
  MakeSources({"first", "second", "later"});
  ASSERT_EQ(RunTool({"/usr/bin/tar", "-cf", Path("a.tar"), "--format=ustar", "-C", Path("src"), "first",
                     "second"}),
            0);
  ASSERT_EQ(RunTool({"/usr/bin/tar", "-cf", Path("b.tar"), "--format=pax", "-C", Path("src"), "later"}), 0);
  const std::string sA = ReadFile(Path("a.tar"));
  const std::string sB = ReadFile(Path("b.tar"));
  // Where GNU tar's two end blocks are.
  const size_t nEnd = 512 + 512 + 512 + 512;
  ASSERT_EQ(sA.substr(nEnd, 1024), std::string(1024, '\0'));
  struct {
    const char* szWhat;
    std::string sArchive;
  } const aCases[] = {
      {"another archive after the end", sA + sB},
      {"right after the end blocks", sA.substr(0, nEnd + 1024) + sB},
      {"after a lone zero block", sA.substr(0, nEnd + 512) + sB},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    WriteFile(Path("joined.tar"), c.sArchive);
    const std::vector<std::string> vExpected = {"first", "second"};
    EXPECT_EQ(GnuTarList(Path("joined.tar")), vExpected);
    EXPECT_EQ(PythonList(Path("joined.tar")), vExpected);
    EXPECT_EQ(Found(Path("joined.tar"), {"first", "second", "later"}), vExpected);
  }
}

// Extended headers by hand: a pax size record overrides the size field (the
// next header stands where the record says), a pax path overrides a GNU
// long name, which overrides the header's own name; a malformed record
// ends the search. GNU tar and Python read the same.
TEST_F(TarFormats, ExtendedHeadersByHand) {
  auto Header = [](const std::string& sName, char cType, size_t nSize) {
    std::string s(512, '\0');
    memcpy(&s[0], sName.data(), std::min<size_t>(sName.size(), 100));
    memcpy(&s[100], "0000644", 7);
    memcpy(&s[108], "0000000", 7);
    memcpy(&s[116], "0000000", 7);
    snprintf(&s[124], 12, "%011zo", nSize);
    memcpy(&s[136], "14524770400", 11);
    s[156] = cType;
    memcpy(&s[257], "ustar\0" "00", 8);
    SealHeader(s, 0);
    return s;
  };
  auto Data = [](const std::string& s) { return s + std::string((512 - s.size() % 512) % 512, '\0'); };
  auto Record = [](const std::string& sKeyValue) {
    // The length counts its own digits.
    size_t n = sKeyValue.size() + 3;
    while (std::to_string(n).size() + sKeyValue.size() + 2 != n) n++;
    return std::to_string(n) + " " + sKeyValue + "\n";
  };
  const std::string sEnd(1024, '\0');
  const std::string sLongName = std::string(120, 'L') + "/x.bin";
  struct {
    const char* szWhat;
    std::string sArchive;
    std::vector<std::string> vNames;  // in the archive, as GNU tar lists them
    std::vector<std::string> vData;
  } const aCases[] = {
      {"pax size over a zero field",
       [&] {
         const std::string sPax = Record("size=700");
         return Header("PaxHeaders/big", 'x', sPax.size()) + Data(sPax) + Header("big", '0', 0) +
                Data(std::string(700, 'b')) + Header("next", '0', 2) + Data("ok") + sEnd;
       }(),
       {"big", "next"}, {std::string(700, 'b'), "ok"}},
      {"pax path over a GNU long name",
       [&] {
         const std::string sPax = Record("path=\xC3\xA9t\xC3\xA9.txt");
         return Header("PaxHeaders/x", 'x', sPax.size()) + Data(sPax) + Header("././@LongLink", 'L', sLongName.size() + 1) +
                Data(sLongName + '\0') + Header("short", '0', 3) + Data("pax") +
                Header("././@LongLink", 'L', sLongName.size() + 1) + Data(sLongName + '\0') +
                Header(sLongName.substr(0, 100), '0', 4) + Data("long") + Header("short", '0', 5) +
                Data("short") + sEnd;
       }(),
       {"\xC3\xA9t\xC3\xA9.txt", sLongName, "short"}, {"pax", "long", "short"}},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    WriteFile(Path("hand.tar"), c.sArchive);
    EXPECT_EQ(GnuTarList(Path("hand.tar")), c.vNames);
    EXPECT_EQ(PythonList(Path("hand.tar")), c.vNames);
    std::vector<std::string> vData;
    EXPECT_EQ(Found(Path("hand.tar"), c.vNames, &vData), c.vNames);
    EXPECT_EQ(vData, c.vData);
  }
  // An empty pax path makes an empty name, not the header's own.
  const std::string sEmptyPath = Record("path=");
  WriteFile(Path("hand.tar"), Header("PaxHeaders/x", 'x', sEmptyPath.size()) + Data(sEmptyPath) +
                                  Header("own", '0', 1) + Data("o") + Header("after", '0', 1) + Data("a") + sEnd);
  EXPECT_EQ(PythonList(Path("hand.tar")), (std::vector<std::string>{"", "after"}));
  EXPECT_EQ(Found(Path("hand.tar"), {"own", "after"}), std::vector<std::string>{"after"});
  // Malformed records: a length past the data, no '=', no line end.
  for (const std::string& sPax : {std::string("99 path=a\n"), std::string("10 patha\n\n"), std::string("9 path=a ")}) {
    SCOPED_TRACE(sPax);
    WriteFile(Path("hand.tar"),
              Header("PaxHeaders/x", 'x', sPax.size()) + Data(sPax) + Header("a", '0', 1) + Data("a") + sEnd);
    EXPECT_EQ(Found(Path("hand.tar"), {"a", "PaxHeaders/x"}), std::vector<std::string>());
  }
}
