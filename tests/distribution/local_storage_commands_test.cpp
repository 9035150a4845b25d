// The storage commands of a hub: the storage state from the disk-space seam
// and the test write, the "TestFile.tmp" rule on a real directory, the
// state handed to the capture-device handlers once per change, and the
// recordings list and file commands over a real tree, with hostile names
// that must touch nothing outside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "distribution/LocalStorageCommands.h"
#include "distribution/RecordingFileCommands.h"
#include "distribution/StorageStateAnalysis.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "support/messaging/hub_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// ---- The analysis on injected figures -------------------------------------------------------

class CFixedDiskSpace : public IDiskSpaceSource {
 public:
  // The figures are fixed at construction, so the size thresholds can be tested to the byte
  // without a real file system of that size.
  CFixedDiskSpace(bool bReadable, unsigned long long ullTotal, unsigned long long ullFree)
      : m_bReadable(bReadable), m_ullTotal(ullTotal), m_ullFree(ullFree) {}
  bool GetDiskSpace(const std::wstring&, unsigned long long& ullTotal, unsigned long long& ullFree) override {
    // A failed read leaves both outputs untouched. The zero total expected of the "no file system"
    // case must therefore come from the analysis itself.
    if (!m_bReadable) return false;
    ullTotal = m_ullTotal;
    ullFree = m_ullFree;
    return true;
  }

 private:
  bool m_bReadable;
  unsigned long long m_ullTotal, m_ullFree;
};

// Stands in for the test write with a scripted byte count and deletion result, which brings about
// read-only, short-write and failed-deletion cases that are hard to provoke on a real disk.
class CScriptedTestFile : public IStorageTestFile {
 public:
  // The write counter belongs to the test and is reached by pointer, because the analysis takes
  // ownership of this object and the test has no other way to look into it.
  CScriptedTestFile(int iWritten, bool bDeleted, int* piWrites) : m_iWritten(iWritten), m_bDeleted(bDeleted),
                                                                  m_piWrites(piWrites) {}
  int Write(const std::string&, const char* pData, int iLength) override {
    ++*m_piWrites;
    // The text is 16 bytes with its CR and LF, which is why 16 in the case table means a complete
    // write and 15 a short one. The length is used because the data need not end in a zero.
    EXPECT_EQ(std::string(pData, static_cast<size_t>(iLength)), "Hello Storage.\r\n");
    return m_iWritten;
  }
  bool Delete(const std::string&) override { return m_bDeleted; }

 private:
  int m_iWritten;
  bool m_bDeleted;
  int* m_piWrites;
};

constexpr unsigned long long kMiB = 1024ULL * 1024ULL;

// Capacity is judged before the test write. Less than a 256th free is full and gets no write: of
// 512 MiB the limit is 2 MiB, so 1 MiB free is SFS_FULL and 10 MiB is not. Of 256 MiB the limit is
// 1 MiB, and exactly 1 MiB free still passes. After a good write and deletion the total decides:
// below 1 GiB is SFS_LIMITED, from 1 GiB on SFS_OK.
TEST(StorageStateAnalysis, StatesFromTheFileSystemAndTheTestWrite) {
  struct SCase {
    const char* szName;
    const wchar_t* wszRoot;
    bool bReadable;
    unsigned long long ullTotal, ullFree;
    int iWritten;
    bool bDeleted;
    EStorageFunctionalState eExpected;
    int iWrites;  // test writes the analysis makes
  } cases[] = {
      {"512 MiB, 10 MiB free", L"/media/x", true, 512 * kMiB, 10 * kMiB, 16, true, SFS_LIMITED, 1},
      {"512 MiB, 1 MiB free", L"/media/x", true, 512 * kMiB, 1 * kMiB, 16, true, SFS_FULL, 0},
      {"just at a 256th free", L"/media/x", true, 256 * kMiB, 1 * kMiB, 16, true, SFS_LIMITED, 1},
      {"1 GiB less one byte", L"/media/x", true, 1073741823ULL, 512 * kMiB, 16, true, SFS_LIMITED, 1},
      {"exactly 1 GiB", L"/media/x", true, 1073741824ULL, 512 * kMiB, 16, true, SFS_OK, 1},
      {"read only", L"/media/x", true, 8192 * kMiB, 4096 * kMiB, -1, true, SFS_READ_ONLY, 1},
      {"short write", L"/media/x", true, 8192 * kMiB, 4096 * kMiB, 15, true, SFS_FAULTY, 1},
      {"deletion failed", L"/media/x", true, 8192 * kMiB, 4096 * kMiB, 16, false, SFS_FAULTY, 1},
      {"no file system", L"/media/x", false, 0, 0, 16, true, SFS_MISSING, 0},
      {"no root", L"", true, 8192 * kMiB, 4096 * kMiB, 16, true, SFS_MISSING, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    // Declared before the analysis, so the counter outlives the test file that points to it.
    int iWrites = 0;
    CStorageStateAnalysis analysis(std::make_unique<CFixedDiskSpace>(c.bReadable, c.ullTotal, c.ullFree),
                                   std::make_unique<CScriptedTestFile>(c.iWritten, c.bDeleted, &iWrites));
    // Starts at a value no case expects, so a total that Analyze leaves unset shows up as a
    // failure.
    unsigned long long ullTotal = 1;
    EXPECT_EQ(analysis.Analyze(c.wszRoot, ullTotal), c.eExpected);
    // The condition is readable and a non-empty root. The "no root" case has a readable source of
    // 8192 MiB and must still report 0, so the figures may not leak out when there is no root to
    // measure.
    EXPECT_EQ(ullTotal, c.bReadable && *c.wszRoot ? c.ullTotal : 0ULL);
    // Zero for the full and missing states shows that the analysis stops before it touches the
    // disk.
    EXPECT_EQ(iWrites, c.iWrites);
  }
}

// ---- The test file on a real directory ---------------------------------------------------------

TEST(StorageTestFile, APlantedLinkIsRemovedNeverFollowed) {
  // The link has the very name the test write uses and points to a file outside the root. Writing
  // through it would overwrite the canary, so the write has to replace the link with a file of its
  // own.
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  ASSERT_EQ(mkdir(sRoot.c_str(), 0700), 0);
  const std::string sCanary = dir.File("canary");
  ASSERT_TRUE(vrxtest::WriteFile(sCanary, "outside stays"));
  ASSERT_EQ(symlink(sCanary.c_str(), (sRoot + "/TestFile.tmp").c_str()), 0);

  CStorageTestFile file;
  EXPECT_EQ(file.Write(sRoot, "Hello Storage.\r\n", 16), 16);
  EXPECT_EQ(vrxtest::ReadFile(sCanary), "outside stays");
  struct stat st;
  // lstat looks at the entry itself. A stat would follow a surviving link to the canary, which is
  // a regular file too, and the check would pass wrongly.
  ASSERT_EQ(lstat((sRoot + "/TestFile.tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(vrxtest::ReadFile(sRoot + "/TestFile.tmp"), "Hello Storage.\r\n");
  EXPECT_TRUE(file.Delete(sRoot));
  EXPECT_NE(lstat((sRoot + "/TestFile.tmp").c_str(), &st), 0);
  // Nothing to delete any more, and a root that is no directory.
  EXPECT_FALSE(file.Delete(sRoot));
  // The canary is a plain file, so no entry can be made below it and the write reports -1, the
  // same result the analysis cases read as read-only.
  EXPECT_EQ(file.Write(sCanary, "x", 1), -1);
  EXPECT_EQ(vrxtest::ReadFile(sCanary), "outside stays");
}

// Clearing the way for the test file goes as far as a link but not a directory: the write gives -1
// and the directory is still there afterwards.
TEST(StorageTestFile, ADirectoryOfThatNameCannotBeReplaced) {
  vrxtest::TempDir dir;
  ASSERT_EQ(mkdir(dir.File("TestFile.tmp").c_str(), 0700), 0);
  CStorageTestFile file;
  EXPECT_EQ(file.Write(dir.Path(), "Hello Storage.\r\n", 16), -1);
  struct stat st;
  ASSERT_EQ(stat(dir.File("TestFile.tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// ---- A hub with the storage commands over a real recordings tree ------------------------------

// Recorders of a fixed root; the tree removal and section cuts are noted.
class CRootedRecorders : public vrxtest::CTestRecorders {
 public:
  // The root is kept as the unit names it, and RemoveAllFiles maps it with UnitPath before it
  // touches the disk.
  explicit CRootedRecorders(const std::wstring& wsRoot) : m_wsRoot(wsRoot) {}
  std::wstring GetRootDirectory(EFileTransferCategory) override { return m_wsRoot; }
  bool RemoveAllFiles(const std::wstring& wsRelative, EFileTransferCategory) override {
    // Noted before the removal is tried, so a request is on record even if the removal fails. The
    // hostile-name test relies on this list staying empty.
    m_vRemoved.push_back(wsRelative);
    return vrxtest::RemoveTree(vrxtest::Narrow(mu::UnitPath(m_wsRoot) + L"/" + wsRelative));
  }
  std::vector<std::wstring> m_vRemoved;

 private:
  std::wstring m_wsRoot;
};

// Gives the hub the real storage commands between two test doubles: recorders that supply the
// root, and upload agents that only record what is asked of them.
class CStorageServices : public IHubServicesFactory {
 public:
  explicit CStorageServices(const std::wstring& wsRoot)
      : m_pRecorders(new AutoDeleteThreadObjectImpl<CRootedRecorders>(wsRoot)),
        m_pUploads(new AutoDeleteThreadObjectImpl<vrxtest::CTestTransferAgents>()) {}
  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage*) override {
    // The hub gets a raw pointer with a reference added for it. The factory's own sticky pointer
    // stays valid beside it, so a test can still read the recorders after the hub has used them.
    m_pRecorders->AddRef();
    return m_pRecorders.Get();
  }
  IFileTransferAgents* CreateUploadAgents(IHubStorage*) override {
    m_pUploads->AddRef();
    return m_pUploads.Get();
  }
  // The code under test comes in here; a double in this place would leave the fixture's tests
  // checking nothing.
  ILocalStorageCommands* CreateLocalStorageCommands(IHubStorage* pHub) override {
    return CreateHubLocalStorageCommands(pHub);
  }
  CStickyPtr<CRootedRecorders> m_pRecorders;
  CStickyPtr<vrxtest::CTestTransferAgents> m_pUploads;
};

// A local monitor that keeps every files list it is given.
class CListMonitor : public vrxtest::CTestMonitor {
 public:
  void AcceptMediaFilesList(SMonitorMessage const& message) override {
    {
      // The lock covers just the copy into the list and is released before the base class is
      // called, so the base handler never runs with this mutex held.
      std::lock_guard<std::mutex> lock(m_mtxLists);
      m_vLists.push_back(message);
    }
    vrxtest::CTestMonitor::AcceptMediaFilesList(message);
  }
  // Returns a copy made under the lock, so a test can walk it while further lists arrive. A copy
  // taken earlier does not grow: fetch it again after each command.
  std::vector<SMonitorMessage> Lists() {
    std::lock_guard<std::mutex> lock(m_mtxLists);
    return m_vLists;
  }

 private:
  std::mutex m_mtxLists;
  std::vector<SMonitorMessage> m_vLists;
};

// access follows links, so a link whose target is gone counts as not existing.
bool Exists(const std::string& sPath) { return access(sPath.c_str(), F_OK) == 0; }

// A recording's description file, starting with the UTF-8 byte order mark. The type text decides
// the media type in the list: "Video File" is listed as 2 and "Mixed File" as 3. The extension and
// device ID given here come back in the list entry as well.
std::string Description(const std::string& sType, int iDevice) {
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<vrx:MediaFileDescription xmlns:vrx=\"http://www.velmarix.com/VRX\" vrx:LocalDevice=\"True\">"
         "<vrx:MediaFileExtension>.mp4</vrx:MediaFileExtension><vrx:DeviceID>" +
         std::to_string(iDevice) +
         "</vrx:DeviceID><vrx:StartingTime>2024/01/05 10:00:00</vrx:StartingTime><vrx:MediaFileType>" + sType +
         "</vrx:MediaFileType></vrx:MediaFileDescription>";
}

// Drives the commands from queue to answer on the test's own thread: Command builds a request, Run
// queues and polls, and the monitor registered in SetUp collects the lists. The services are
// declared before the hub, which holds their address, so they are built first and destroyed last.
// The root given to the services and the one mapped into m_sRoot must name the same folder.
class LocalStorageCommandsTest : public ::testing::Test {
 protected:
  LocalStorageCommandsTest()
      : m_services(L"/media/lsc/Recordings"),
        m_sRoot(vrxtest::Narrow(mu::UnitPath(std::wstring(L"/media/lsc/Recordings")))),
        m_hub(nullptr, &m_services) {}

  void SetUp() override {
    // The process keeps one unit root: each test starts from an empty tree.
    ASSERT_TRUE(vrxtest::RemoveTree(vrxtest::Narrow(mu::UnitPath(std::wstring(L"/media/lsc")))));
    // The "old" folder is part of the starting tree and so appears as "4 old" in each list of
    // 2024/01.
    ASSERT_EQ(vrxtest::RunTool({"/bin/mkdir", "-p", m_sRoot + "/2024/01/old"}), 0);
    m_pMonitor = new AutoDeleteThreadObjectImpl<CListMonitor>();
    // The ID goes into the monitors chain of each command, which is how an answer finds its way
    // back to this monitor.
    m_iMonitorID = m_hub->RegisterMonitorHandler(m_pMonitor.Get());
    ASSERT_GT(m_iMonitorID, 0);
    m_hub->EnqueueLocalStorageCommands(true);
  }

  // A request from the fixture's monitor, whose ID is the whole chain. The token 77 has no meaning
  // beyond being recognised in the answer. A rename also needs m_wsNewName, which the caller sets.
  SCaptureDeviceCommand Command(SCaptureDeviceCommand::ECommandType eType, const std::wstring& wsDirectory,
                                const std::wstring& wsName = L"") {
    SCaptureDeviceCommand command;
    command.m_eType = eType;
    command.m_iDeviceID = 3;
    command.m_eMachineRole = MR_LOCAL;
    command.m_wsDirectory = wsDirectory;
    command.m_wsName = wsName;
    command.m_wsMonitorsChain = std::to_wstring(m_iMonitorID);
    command.m_iReceiveToken = 77;
    return command;
  }
  // Queued as a peer's command would be, then the storage thread's turn.
  void Run(const SCaptureDeviceCommand& command) {
    // A failed ASSERT here leaves Run but not the test that called it; the test goes on and fails
    // at its own checks.
    ASSERT_TRUE(m_hub->EnqueueLocalStorageCommand(command, nullptr));
    // Polling runs the queued work on this thread, so its results are in place when Run returns
    // and no waiting is needed.
    m_hub->GetLocalStorageScheduler()->Poll();
  }
  // Joins type number and name into one string, such as "4 old" for a folder, so that a single
  // comparison checks kinds, names and order together.
  std::vector<std::string> Names(const SMonitorMessage& list) {
    std::vector<std::string> v;
    for (const auto& file : list.m_vMediaFiles)
      v.push_back(std::to_string(static_cast<int>(file.m_eMediaType)) + " " + vrxtest::Narrow(file.m_wsName));
    return v;
  }

  CStorageServices m_services;
  std::string m_sRoot;
  vrxtest::CTestHubInstance m_hub;
  CStickyPtr<CListMonitor> m_pMonitor;
  int m_iMonitorID = 0;
};

TEST_F(LocalStorageCommandsTest, TheStateComesFromTheRootAndReachesTheHandlersOncePerChange) {
  CStickyPtr<vrxtest::CTestCaptureDevice> pDevice(new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(3, L"Cam"));
  // Registered before the first analysis, since the handler has to be there when the state first
  // changes.
  m_hub->RegisterCaptureDeviceHandler(pDevice.Get());
  struct statvfs st;
  ASSERT_EQ(statvfs(m_sRoot.c_str(), &st), 0);
  const unsigned long long ullTotal = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
  // f_bavail counts the blocks open to unprivileged users, which can be fewer than all the free
  // ones; the expected state has to rest on the same figure the hub uses.
  const unsigned long long ullFree = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  // The result depends on the machine running the test, so it is worked out from the live figures
  // with the thresholds of the case table: under a 256th free is full, and 1 GiB or more is OK.
  const EStorageFunctionalState eExpected =
      ullFree < (ullTotal >> 8) ? SFS_FULL : (ullTotal > 1073741823ULL ? SFS_OK : SFS_LIMITED);
  // Run twice on purpose: the second analysis finds the same state and must not tell the handler
  // again.
  m_hub->AnalyzeStorageFunctionalState();
  m_hub->AnalyzeStorageFunctionalState();
  EXPECT_EQ(m_hub->GetStorageFunctionalState(), eExpected);
  EXPECT_EQ(m_hub->GetStorageTotalSize(), ullTotal);
  int iTold = 0;
  // rfind with position 0 is a prefix test, so other calls recorded by the device are not counted.
  for (const std::string& sCall : pDevice->Calls()) iTold += sCall.rfind("storage ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(iTold, 1);
  // The test write must leave nothing behind in the recordings root.
  EXPECT_EQ(access((m_sRoot + "/TestFile.tmp").c_str(), F_OK), -1);
  // A change the recorders report goes through too.
  m_hub->SetStorageFunctionalState(SFS_FAULTY);
  EXPECT_EQ(pDevice->Calls().back(), "storage 5");
}

// The three files of the two recordings show the rule: rec1.mfd and rec1.mp4 become one entry
// without extension, while broken.mfd is dropped with a log line. The text file notes.txt is left
// out because it lacks the log file's form of name.
TEST_F(LocalStorageCommandsTest, TheListHasFoldersLogsImagesThenRecordingsEachByName) {
  const std::string sDir = m_sRoot + "/2024/01";
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "/DebugLog_2024_01_05.txt", "log"));
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "/notes.txt", "not a log"));
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "/Motion_3_10_00_00.jpg", "jpeg"));
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "/rec1.mfd", Description("Mixed File", 3)));
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "/rec1.mp4", "media"));
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "/broken.mfd", "no description"));
  // "." names are dropped before the tree is opened.
  Run(Command(SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST, L"2024/./01"));
  const std::vector<SMonitorMessage> vLists = m_pMonitor->Lists();
  ASSERT_EQ(vLists.size(), 1u);
  const SMonitorMessage& list = vLists[0];
  EXPECT_EQ(list.m_iType, SMonitorMessage::MMT_MEDIA_FILES_LIST);
  EXPECT_EQ(list.m_iReceiveToken, 77);
  // The answer repeats the directory as it was asked for, not the cleaned form, so the asker can
  // match it to its request.
  EXPECT_EQ(vrxtest::Narrow(list.m_wsDirectory), "2024/./01");
  EXPECT_EQ(Names(list), (std::vector<std::string>{"4 old", "8 DebugLog_2024_01_05.txt", "6 Motion_3_10_00_00.jpg",
                                                    "3 rec1"}));
  // Stops the test before the fourth entry is read if the list is shorter than expected.
  ASSERT_EQ(list.m_vMediaFiles.size(), 4u);
  EXPECT_EQ(vrxtest::Narrow(list.m_vMediaFiles[3].m_wsMediaFileExtension), ".mp4");
  EXPECT_EQ(list.m_vMediaFiles[3].m_iDeviceID, 3);
  // One message for broken.mfd alone; notes.txt is passed over without it.
  EXPECT_EQ(m_hub.Logger().Count("Media file with bad status rejected from list"), 1);
}

// A backslash counts as a separator and one trailing separator is dropped, so "a\b/" becomes
// "a/b". A leading or doubled separator and a control character are refused. So is any ".." part,
// even in "a/..", which would not leave the root: the parts are refused, not resolved.
TEST_F(LocalStorageCommandsTest, RelativeDirectoriesAcceptedAndRefused) {
  struct {
    const wchar_t* wszDirectory;
    bool bAccepted;
    const char* szClean;
  } cases[] = {
      {L"", true, ""},           {L"a", true, "a"},        {L"a/b", true, "a/b"},     {L"a/./b", true, "a/b"},
      {L"a\\b/", true, "a/b"},   {L".", true, ""},         {L"..", false, ""},        {L"a/..", false, ""},
      {L"../a", false, ""},      {L"/a", false, ""},       {L"a//b", false, ""},      {L"\\a", false, ""},
      {L"a/../../etc", false, ""}, {L"a\x01", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vrxtest::Narrow(c.wszDirectory));
    // The filler shows that an accepted empty path really clears the output. After a refusal the
    // output is not checked, so callers should go by the return value.
    std::wstring wsClean = L"unchanged";
    EXPECT_EQ(CRecordingFileCommands::CleanRelativeDirectory(c.wszDirectory, wsClean), c.bAccepted);
    if (c.bAccepted) {
      EXPECT_EQ(vrxtest::Narrow(wsClean), c.szClean);
    }
  }
}

TEST_F(LocalStorageCommandsTest, DeleteAndRenameSendTheNewListAndDeleteDirectoryTheParents) {
  const std::string sDir = m_sRoot + "/2024/01";
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "/rec1.mfd", Description("Video File", 3)));
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "/rec1.mp4", "media"));
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "/rec2.mfd", Description("Video File", 3)));
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "/rec2.mp4", "media"));
  for (const char* szIndex : {"/rec1.mif", "/rec2.mif"}) ASSERT_TRUE(vrxtest::WriteFile(sDir + szIndex, ""));

  // The rename is queued first, so its list still holds rec2 beside the new name; the list after
  // the deletion has lost it. That difference proves the order of the two commands.
  SCaptureDeviceCommand rename = Command(SCaptureDeviceCommand::CMD_RENAME_RECORDING, L"2024/01", L"rec1");
  rename.m_wsNewName = L"trip";
  // Two back to back: one drain runs both, in order.
  ASSERT_TRUE(m_hub->EnqueueLocalStorageCommand(rename, nullptr));
  ASSERT_TRUE(m_hub->EnqueueLocalStorageCommand(
      Command(SCaptureDeviceCommand::CMD_DELETE_RECORDING, L"2024/01", L"rec2"), nullptr));
  m_hub->GetLocalStorageScheduler()->Poll();
  std::vector<SMonitorMessage> vLists = m_pMonitor->Lists();
  // On failure the folder's contents and the hub's log are printed, since a missing list alone
  // does not tell which command was refused.
  ASSERT_EQ(vLists.size(), 2u) << vrxtest::ShellOutput("ls -la '" + sDir + "'") << [&] {
    std::string s;
    for (const auto& m : m_hub.Logger().Messages()) s += m.sText + "\n";
    return s;
  }();
  EXPECT_EQ(Names(vLists[0]), (std::vector<std::string>{"4 old", "2 rec2", "2 trip"}));
  EXPECT_EQ(Names(vLists[1]), (std::vector<std::string>{"4 old", "2 trip"}));
  EXPECT_TRUE(Exists(sDir + "/trip.mp4"));
  EXPECT_FALSE(Exists(sDir + "/rec2.mp4"));

  // The trailing slash is accepted and does not upset finding the parent: the answer is for
  // "2024", which is empty because "01" was its only entry.
  Run(Command(SCaptureDeviceCommand::CMD_DELETE_DIRECTORY, L"2024/01/"));
  vLists = m_pMonitor->Lists();
  ASSERT_EQ(vLists.size(), 3u);
  EXPECT_EQ(vrxtest::Narrow(vLists[2].m_wsDirectory), "2024");
  EXPECT_TRUE(Names(vLists[2]).empty());
  EXPECT_FALSE(Exists(sDir));
}

// Three ways out are tried: ".." or an absolute path in the directory, a path inside the name, and
// a link within the root that leads outside. Deleting the empty directory, which is the root
// itself, must be refused too.
TEST_F(LocalStorageCommandsTest, HostileNamesTouchNothingOutsideTheRoot) {
  // A canary beside the root and a folder link inside it pointing out.
  const std::string sOutside = vrxtest::Narrow(mu::UnitPath(std::wstring(L"/media/lsc/outside")));
  ASSERT_EQ(vrxtest::RunTool({"/bin/mkdir", "-p", sOutside}), 0);
  ASSERT_TRUE(vrxtest::WriteFile(sOutside + "/canary.mfd", Description("Video File", 3)));
  ASSERT_TRUE(vrxtest::WriteFile(sOutside + "/canary.mp4", "canary"));
  // The text "linked" is a harmless relative path, so checking the string cannot catch it. The
  // refusal has to come from how the folder is opened.
  ASSERT_EQ(symlink(sOutside.c_str(), (m_sRoot + "/linked").c_str()), 0);

  struct {
    SCaptureDeviceCommand::ECommandType eType;
    const wchar_t* wszDirectory;
    const wchar_t* wszName;
  } cases[] = {
      {SCaptureDeviceCommand::CMD_DELETE_RECORDING, L"..", L"canary"},
      {SCaptureDeviceCommand::CMD_DELETE_RECORDING, L"../outside", L"canary"},
      {SCaptureDeviceCommand::CMD_DELETE_RECORDING, L"/media/lsc/outside", L"canary"},
      {SCaptureDeviceCommand::CMD_DELETE_RECORDING, L"", L"../outside/canary"},
      {SCaptureDeviceCommand::CMD_DELETE_RECORDING, L"linked", L"canary"},
      {SCaptureDeviceCommand::CMD_RENAME_RECORDING, L"linked", L"canary"},
      {SCaptureDeviceCommand::CMD_RENAME_RECORDING, L"..", L"canary"},
      {SCaptureDeviceCommand::CMD_DELETE_DIRECTORY, L"..", L""},
      {SCaptureDeviceCommand::CMD_DELETE_DIRECTORY, L"a/../..", L""},
      {SCaptureDeviceCommand::CMD_DELETE_DIRECTORY, L"", L""},
      {SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST, L"linked", L""},
      {SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST, L"../outside", L""},
      {SCaptureDeviceCommand::CMD_REQUEST_FILE_CONTENT, L"..", L"canary.mp4"},
      {SCaptureDeviceCommand::CMD_REQUEST_FILE_CONTENT, L"", L"../outside/canary.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.eType)) + " " + vrxtest::Narrow(c.wszDirectory) + " " +
                 vrxtest::Narrow(c.wszName));
    SCaptureDeviceCommand command = Command(c.eType, c.wszDirectory, c.wszName);
    // Set for every case, though it matters to the renames: with a valid new name, the refusal
    // must be due to the directory.
    command.m_wsNewName = L"moved";
    Run(command);
    // Checked after each command, so the trace names the case that did the damage.
    EXPECT_EQ(vrxtest::ReadFile(sOutside + "/canary.mp4"), "canary");
    EXPECT_TRUE(Exists(sOutside + "/canary.mfd"));
    // A refused listing may answer with an empty list or not at all; what counts is that no list
    // so far shows a canary name.
    for (const SMonitorMessage& list : m_pMonitor->Lists())
      for (const std::string& sName : Names(list)) EXPECT_EQ(sName.find("canary"), std::string::npos);
  }
  // Beyond the files being intact, the recorders were never asked to remove a tree and no upload
  // agent was called, so the refusals came before either was involved.
  EXPECT_TRUE(m_services.m_pRecorders->m_vRemoved.empty());
  EXPECT_TRUE(m_services.m_pUploads->Calls().empty());
}

TEST_F(LocalStorageCommandsTest, AFileRequestOpensTheCheckedPathForTheChain) {
  ASSERT_TRUE(vrxtest::WriteFile(m_sRoot + "/2024/01/clip.mp4", "data"));
  SCaptureDeviceCommand command = Command(SCaptureDeviceCommand::CMD_REQUEST_FILE_CONTENT, L"2024/./01", L"clip.mp4");
  command.m_llPosition = 2;
  command.m_llSize = 10;
  Run(command);
  // A copy that differs in the empty chain alone, so the refusal can have no other cause.
  SCaptureDeviceCommand empty = command;
  empty.m_wsMonitorsChain.clear();
  Run(empty);
  EXPECT_EQ(m_hub.Logger().Count("Empty monitor identification for file upload was rejected."), 1);
  // Exactly four calls after two requests: the refused one added none. The path is the cleaned
  // one, without the "." part, the position 2 and size 10 arrive as the limits, and these are set
  // before the upload starts.
  EXPECT_EQ(m_services.m_pUploads->Calls(),
            (std::vector<std::string>{"create upload 1 77", "open 1 " + m_sRoot + "/2024/01/clip.mp4",
                                      "limits 2 10", "start upload"}));
}

}  // namespace
