// The multi-root iterator and the old-files remover on real trees under the
// unit root: walk order over two roots, stopping and going on, thresholds
// from the free-space seam, the oldest day of both roots first, the file
// being written kept, links never followed, whole-tree deletion, and the
// name classifiers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "recording/MultiPathFileIterator.h"
#include "recording/OldFilesRemover.h"
#include "support/test_tools.h"

namespace {

namespace fs = std::filesystem;

std::string Unit(const std::string& sFixed) { return mu::UnitPath(sFixed); }

void MakeFile(const std::string& sFixed, size_t uSize = 1000) {
  vrxtest::MakeParentFolders(Unit(sFixed));
  ASSERT_TRUE(vrxtest::WriteFile(Unit(sFixed), std::string(uSize, 'x')));
}

bool Exists(const std::string& sFixed) {
  struct stat st {};
  return lstat(Unit(sFixed).c_str(), &st) == 0;
}

// Records the walk as "open:", "close:" and "file:" lines (paths relative
// to the unit root), optionally stopping after the n-th file or skipping
// the directories named.
class CRecordingHandler : public IMultiPathOrderHandler {
 public:
  void HandleDirectoryOpen(const std::wstring& wsPath, bool&, int, bool& bEnter) override {
    m_vEvents.push_back("open:" + vrxtest::Narrow(wsPath));
    if (m_sSkip.size() && vrxtest::Narrow(wsPath).find(m_sSkip) != std::string::npos) bEnter = false;
  }
  void HandleDirectoryClose(const std::wstring& wsPath, bool&) override {
    m_vEvents.push_back("close:" + vrxtest::Narrow(wsPath));
  }
  void HandleFile(const std::wstring& wsPath, bool& bStop) override {
    m_vEvents.push_back("file:" + vrxtest::Narrow(wsPath));
    if (++m_iFiles == m_iStopAfter) bStop = true;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> v;
    for (const std::string& s : m_vEvents) {
      if (s.rfind("file:", 0) == 0) v.push_back(s.substr(5));
    }
    return v;
  }
  std::vector<std::string> m_vEvents;
  std::string m_sSkip;
  int m_iFiles = 0;
  int m_iStopAfter = -1;
};

TEST(MultiPathFileIterator, TwoRootsWalkAsOneTreeInNameOrder) {
  MakeFile("/iter/a/2021/01 January/03/2021_01_03_10.mp4");
  MakeFile("/iter/b/2021/01 January/03/2021_01_03_09.mp4");
  MakeFile("/iter/b/2021/01 January/03/2021_01_03_11.mp4");
  MakeFile("/iter/a/2021/01 January/02/x.mp4");
  MakeFile("/iter/a/9/f");
  MakeFile("/iter/a/10/f");
  MakeFile("/iter/a/1/f");
  MakeFile("/iter/b/top.txt");
  CRecordingHandler handler;
  CMultiPathFileIterator iterator;
  iterator.SetHandler(&handler);
  iterator.AddRootDirectory(L"/iter/a");
  iterator.AddRootDirectory(L"/iter/b");
  EXPECT_FALSE(iterator.Start());
  EXPECT_TRUE(iterator.IsDone());
  const std::vector<std::string> vExpected = {
      "/iter/a/1/f",
      "/iter/a/10/f",
      "/iter/a/2021/01 January/02/x.mp4",
      "/iter/b/2021/01 January/03/2021_01_03_09.mp4",
      "/iter/a/2021/01 January/03/2021_01_03_10.mp4",
      "/iter/b/2021/01 January/03/2021_01_03_11.mp4",
      "/iter/a/9/f",
      "/iter/b/top.txt",  // files directly in a root come after its folders
  };
  EXPECT_EQ(handler.Files(), vExpected);
  // Both day folders are closed, right after the merged files.
  auto At = [&](const std::string& s) {
    for (size_t i = 0; i < handler.m_vEvents.size(); ++i) {
      if (handler.m_vEvents[i] == s) return static_cast<int>(i);
    }
    return -1;
  };
  const int iLastFile = At("file:/iter/b/2021/01 January/03/2021_01_03_11.mp4");
  EXPECT_GT(At("close:/iter/a/2021/01 January/03"), iLastFile);
  EXPECT_GT(At("close:/iter/b/2021/01 January/03"), iLastFile);
  EXPECT_GE(At("close:/iter/a"), 0);
  EXPECT_GE(At("close:/iter/b"), 0);
}

TEST(MultiPathFileIterator, StopContinueSkipAndLinks) {
  MakeFile("/iter2/r/d/1.mp4");
  MakeFile("/iter2/r/d/2.mp4");
  MakeFile("/iter2/r/skip/inside.mp4");
  MakeFile("/iter2/outside/secret.mp4");
  ASSERT_EQ(symlink(Unit("/iter2/outside").c_str(), Unit("/iter2/r/d/link").c_str()), 0);
  CRecordingHandler handler;
  handler.m_iStopAfter = 1;
  handler.m_sSkip = "/skip";
  CMultiPathFileIterator iterator;
  iterator.SetHandler(&handler);
  iterator.AddRootDirectory(L"/iter2/r");
  EXPECT_TRUE(iterator.Start());
  EXPECT_EQ(handler.Files(), std::vector<std::string>({"/iter2/r/d/1.mp4"}));
  EXPECT_FALSE(iterator.Continue());
  // The link is handed over as a file, never entered; the skipped folder is
  // closed right after its opening.
  EXPECT_EQ(handler.Files(),
            std::vector<std::string>({"/iter2/r/d/1.mp4", "/iter2/r/d/2.mp4", "/iter2/r/d/link"}));
  const auto itOpen = std::find(handler.m_vEvents.begin(), handler.m_vEvents.end(), "open:/iter2/r/skip");
  ASSERT_NE(itOpen, handler.m_vEvents.end());
  EXPECT_EQ(*(itOpen + 1), "close:/iter2/r/skip");
}

// ---- The remover --------------------------------------------------------------------------------

// Free space as the seam gives it: the size minus what the trees below the
// watched folders hold minus a fixed rest.
class CModelDiskSpace : public IDiskSpaceSource {
 public:
  CModelDiskSpace(unsigned long long ullTotal, std::vector<std::string> vTrees)
      : m_ullTotal(ullTotal), m_vTrees(std::move(vTrees)) {}
  bool GetDiskSpace(const std::wstring&, unsigned long long& ullTotal, unsigned long long& ullFree) override {
    if (m_bFail) return false;
    const unsigned long long ullUsed = Used() + m_ullRest;
    ullTotal = m_ullTotal;
    ullFree = ullUsed < m_ullTotal ? m_ullTotal - ullUsed : 0;
    ++m_iQueries;
    return true;
  }
  unsigned long long Used() const {
    unsigned long long ull = 0;
    for (const std::string& sTree : m_vTrees) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(Unit(sTree), ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) ull += it->file_size(ec);
      }
    }
    return ull;
  }
  unsigned long long m_ullTotal;
  unsigned long long m_ullRest = 0;
  std::vector<std::string> m_vTrees;
  bool m_bFail = false;
  int m_iQueries = 0;
};

class CRemoverOwner : public IOldFilesRemoverOwner {
 public:
  bool GetOldFilesSettings(SOldFilesSettings& settings) override {
    settings = m_Settings;
    return true;
  }
  bool IsWritingFile(const wchar_t* wszDirectory, const wchar_t* wszFileName) override {
    return m_sWritingDirectory == vrxtest::Narrow(wszDirectory) && m_sWritingName == vrxtest::Narrow(wszFileName);
  }
  SOldFilesSettings m_Settings;
  std::string m_sWritingDirectory;
  std::string m_sWritingName;
};

TEST(OldFilesRemover, ThresholdTable) {
  constexpr unsigned long long GB = 1000ull * 1000 * 1000, MB = 1000ull * 1000;
  struct {
    unsigned long long ullTotal;
    long long llSplit;
    bool bTarget;
    unsigned long long ullLow, ullHigh;
  } aCases[] = {
      {100 * GB, 0, true, 5 * GB, 10 * GB},
      {10 * GB, static_cast<long long>(500 * MB), true, 500 * MB, 1000 * MB},
      {10 * GB, static_cast<long long>(20 * GB), true, 500 * MB, 7 * GB},
      {10 * GB, -5, true, 500 * MB, 1 * GB},
      {1, 0, false, 0, 0},
  };
  for (const auto& c : aCases) {
    unsigned long long ullLow = 0, ullHigh = 0;
    EXPECT_EQ(COldFilesRemover::ComputeThresholds(c.ullTotal, c.llSplit, ullLow, ullHigh), c.bTarget);
    if (c.bTarget) {
      EXPECT_EQ(ullLow, c.ullLow) << c.ullTotal << " " << c.llSplit;
      EXPECT_EQ(ullHigh, c.ullHigh) << c.ullTotal << " " << c.llSplit;
    }
  }
}

class OldFilesRemoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sBase = "/remover/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    m_sOne = m_sBase + "/one";
    m_sTwo = m_sBase + "/two";
    m_Owner.m_Settings.m_wsRecordingsRoot = vrxtest::Wide(m_sOne + "/");
    m_Owner.m_Settings.m_wsDownloadsRoot = vrxtest::Wide(m_sTwo);
    m_Owner.m_Settings.m_bSeparateDownloads = true;
    // The oldest day lies in a device folder of the first root; the next
    // day in both roots, holding the file being written and a link to a
    // canary tree elsewhere.
    MakeFile(m_sOne + "/Device 5/2021/01 January/02/2021_01_02_08_00_00.mp4");
    MakeFile(m_sOne + "/Device 5/2021/01 January/02/2021_01_02_08_00_00.mif");
    MakeFile(m_sOne + "/2021/01 January/03/2021_01_03_10_00_00.mp4");
    MakeFile(m_sOne + "/2021/01 January/03/2021_01_03_12_00_00.mp4");
    MakeFile(m_sOne + "/2021/01 January/03/2021_01_03_13_00_00.mp4");
    MakeFile(m_sTwo + "/2021/01 January/03/2021_01_03_11_00_00.mp4");
    MakeFile(m_sOne + "/2021/01 January/04/2021_01_04_10_00_00.mp4");
    MakeFile(m_sOne + "/2021/01 January/04/notes.txt");
    MakeFile(m_sOne + "/2021/01 January/04/README");
    MakeFile(m_sBase + "/canary/2021_01_01_00_00_00.mp4");
    MakeFile(m_sBase + "/canary/inner/2021_01_01_00_00_01.mp4");
    ASSERT_EQ(symlink(Unit(m_sBase + "/canary").c_str(), Unit(m_sTwo + "/2021/01 January/03/00_link").c_str()), 0);
    ASSERT_EQ(symlink(Unit(m_sBase + "/canary").c_str(), Unit(m_sOne + "/2021/00").c_str()), 0);
    m_Owner.m_sWritingDirectory = "2021/01 January/03";
    m_Owner.m_sWritingName = "2021_01_03_12_00_00.mp4";
  }
  bool CanaryWhole() {
    return Exists(m_sBase + "/canary/2021_01_01_00_00_00.mp4") && Exists(m_sBase + "/canary/inner/2021_01_01_00_00_01.mp4");
  }
  std::string m_sBase, m_sOne, m_sTwo;
  CRemoverOwner m_Owner;
};

TEST_F(OldFilesRemoverTest, OldestDayOfBothRootsFirstUntilTheTarget) {
  // 100,000 bytes: removal starts at 5,000 free and stops at 10,000.
  auto pDisk = std::make_unique<CModelDiskSpace>(100000, std::vector<std::string>{m_sOne, m_sTwo});
  CModelDiskSpace* pModel = pDisk.get();
  pModel->m_ullRest = 100000 - 5000 - pModel->Used();
  COldFilesRemover remover(&m_Owner, std::move(pDisk));
  EXPECT_GT(remover.RemoveOldFiles(), 0);
  EXPECT_EQ(remover.GetTargetFreeBytes(), 10000u);
  // Day 2 (both files and its folder), then day 3 of both roots in name
  // order: 10 and 11 go, 12 is being written, 13 reaches the target.
  EXPECT_FALSE(Exists(m_sOne + "/Device 5/2021/01 January/02"));
  EXPECT_FALSE(Exists(m_sOne + "/2021/01 January/03/2021_01_03_10_00_00.mp4"));
  EXPECT_FALSE(Exists(m_sTwo + "/2021/01 January/03/2021_01_03_11_00_00.mp4"));
  EXPECT_TRUE(Exists(m_sOne + "/2021/01 January/03/2021_01_03_12_00_00.mp4"));
  EXPECT_FALSE(Exists(m_sOne + "/2021/01 January/03/2021_01_03_13_00_00.mp4"));
  EXPECT_TRUE(Exists(m_sOne + "/2021/01 January/04/2021_01_04_10_00_00.mp4"));
  EXPECT_EQ(remover.GetNumFilesDeleted(), 5);
  // Links with names of their own are not the unit's files: left, and never followed.
  EXPECT_TRUE(Exists(m_sTwo + "/2021/01 January/03/00_link"));
  EXPECT_TRUE(CanaryWhole());

  // Enough room: nothing is walked.
  EXPECT_EQ(remover.RemoveOldFiles(), 1);
  EXPECT_EQ(remover.GetNumFilesDeleted(), 5);

  // Short again: the walk goes on where it stopped; names the unit did not
  // make stay.
  pModel->m_ullRest += 20000;
  EXPECT_GT(remover.RemoveOldFiles(), 0);
  EXPECT_FALSE(Exists(m_sOne + "/2021/01 January/04/2021_01_04_10_00_00.mp4"));
  EXPECT_TRUE(Exists(m_sOne + "/2021/01 January/04/notes.txt"));
  EXPECT_TRUE(Exists(m_sOne + "/2021/01 January/04/README"));
  EXPECT_TRUE(Exists(m_sOne + "/2021/01 January/03/2021_01_03_12_00_00.mp4"));
  EXPECT_TRUE(CanaryWhole());

  // A seam that cannot tell: false, nothing touched.
  pModel->m_bFail = true;
  EXPECT_EQ(remover.RemoveOldFiles(), 0);
}

TEST_F(OldFilesRemoverTest, NamesInFilesDeleteLinksAsLinks) {
  m_Owner.m_Settings.m_bUseNamesInFiles = true;
  auto pDisk = std::make_unique<CModelDiskSpace>(100000, std::vector<std::string>{m_sOne, m_sTwo});
  pDisk->m_ullRest = 100000 - 1000 - pDisk->Used();  // never reaches the target
  COldFilesRemover remover(&m_Owner, std::move(pDisk));
  EXPECT_GT(remover.RemoveOldFiles(), 0);
  EXPECT_FALSE(Exists(m_sTwo + "/2021/01 January/03/00_link"));
  EXPECT_FALSE(Exists(m_sOne + "/2021/01 January/04/README"));
  EXPECT_TRUE(Exists(m_sOne + "/2021/01 January/03/2021_01_03_12_00_00.mp4"));
  EXPECT_TRUE(CanaryWhole());
}

TEST_F(OldFilesRemoverTest, RemoveAllFilesEmptiesTheTreeAndNeverFollowsALink) {
  COldFilesRemover remover(&m_Owner, std::make_unique<CModelDiskSpace>(100000, std::vector<std::string>{}));
  EXPECT_FALSE(remover.RemoveAllFiles(L"../canary", FTC_RECORDING));
  EXPECT_FALSE(remover.RemoveAllFiles(L"2021/../..", FTC_RECORDING));
  EXPECT_TRUE(CanaryWhole());
  // A link standing where a folder is named is removed as a link.
  EXPECT_TRUE(remover.RemoveAllFiles(L"2021/00", FTC_RECORDING));
  EXPECT_FALSE(Exists(m_sOne + "/2021/00"));
  EXPECT_TRUE(CanaryWhole());
  EXPECT_TRUE(remover.RemoveAllFiles(L"2021/", FTC_DOWNLOADS));
  EXPECT_FALSE(Exists(m_sTwo + "/2021"));
  EXPECT_TRUE(Exists(m_sTwo));
  EXPECT_TRUE(CanaryWhole());
  EXPECT_TRUE(remover.RemoveAllFiles(L"", FTC_RECORDING));
  EXPECT_TRUE(Exists(m_sOne));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(Unit(m_sOne), ec));
  // Device 5/2021/01 January/02 with two files, 2021/01 January/{03,04}...
  EXPECT_GT(remover.GetLastRemoveAllCount(), 10);
  EXPECT_TRUE(CanaryWhole());
}

TEST(OldFilesRemover, NameClassifiers) {
  struct {
    const wchar_t* wszPath;
    bool bAutoGen;
  } aPaths[] = {
      {L"/r/2021_01_03_10_00_00.mp4", true}, {L"/r/LocationsLog_2021_01_03.txt", true},
      {L"/r/notes.txt", false},              {L"/r/README", false},
      {L"/r.d/README", false},               {L"/r/EventsLog_x.txt", true},
      {L"/r/DIAG0001.log", true},            {L"/r/12345678901234.bin", true},
      {L"/r/dmlog_1.dml", true},             {L"/r/transfers_list_12.txt", true},
      {L"/r/StillImage_2021_01_03_10_7.jpg", false},
      {L"/r/.mp4", false},
  };
  for (const auto& c : aPaths) EXPECT_EQ(COldFilesRemover::IsAutoGenFile(c.wszPath), c.bAutoGen) << c.wszPath;
  int iNumber = 0;
  EXPECT_TRUE(COldFilesRemover::IsTransfersListFile(L"transfers_list_12.txt", iNumber));
  EXPECT_EQ(iNumber, 12);
  EXPECT_TRUE(COldFilesRemover::IsDebugLogFile(L"DeviceLog_42_2021.txt", iNumber));
  EXPECT_EQ(iNumber, 42);
  EXPECT_TRUE(COldFilesRemover::IsEventsLogFile(L"DeviceEvents_7.txt", iNumber));
  EXPECT_EQ(iNumber, 7);
  EXPECT_TRUE(COldFilesRemover::IsLocationsLogFile(L"ServerLocations.txt", iNumber));
  EXPECT_EQ(iNumber, 0);
  EXPECT_TRUE(COldFilesRemover::IsAutoImageFile(L"StillImage_2021_01_0333.jpg", iNumber));
  EXPECT_EQ(iNumber, 333);  // from character 20 on
  EXPECT_TRUE(COldFilesRemover::IsAutoImageFile(L"Motion_17_a.jpg", iNumber));
  EXPECT_EQ(iNumber, 17);
  EXPECT_TRUE(COldFilesRemover::IsAutoImageFile(L"21_01_03_5.jpg", iNumber));
  EXPECT_EQ(iNumber, 5);
  EXPECT_FALSE(COldFilesRemover::IsAutoImageFile(L"holiday.jpg", iNumber));
  EXPECT_FALSE(COldFilesRemover::IsModemDiagnosticsLogFile(L"DIAG.log"));
}

}  // namespace
