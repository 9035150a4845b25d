// Recording storage preparation over SMB, NFS, USB and internal storage:
// the mount calls the machine seam records (flags and escaped options), the
// base directory chosen only where the unit's mount table lists a file
// system, refusals that never mount or log a secret, mount retries, the
// share's directory tried again after its mount, and the retry and flush
// jobs on an injected clock.
#include "media/RecordingStorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "media/RecordingMediaQueue.h"
#include "support/core/logging_test_support.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/media_writer_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/fake_provider.h"

namespace {

// RecordPause is a free function with no access to the fixture, so the milliseconds it is handed
// land in this global. SetUp empties it, so that one test's pauses do not count in the next.
std::vector<int> g_vPauses;
void RecordPause(int iMilliseconds) { g_vPauses.push_back(iMilliseconds); }

// Holds no comma on purpose: escaping doubles commas, so this text would stay in one piece in a
// logged option string and a plain search finds it there too.
const char* const SECRET = "s3cret-Pw";

class RecordingStorageTest : public ::testing::Test {
 protected:
  // The provider keeps a pointer to m_interfaces, so m_interfaces has to stay declared before
  // m_provider: members are built in declaration order, whatever the order written here.
  RecordingStorageTest()
      : m_interfaces({{L"lo", "127.0.0.1", NIT_LocalHost, 0}, {L"eth0", "127.0.0.1", NIT_Ethernet, 1}}),
        m_provider(0, &m_interfaces) {}

  // Also called by hand between the rows of the first table test, so it has to work more than once
  // on the same fixture. It does not reset the counters of m_device or the contents of m_config.
  void SetUp() override {
    m_sRoot = mu::GetUnitRoot();
    Clean();
    vrxtest::Recorder().Clear();
    vrxtest::Recorder().SetResult(0);
    g_vPauses.clear();
    m_hub.m_pConfig = &m_config;
    // The preparation inside the queue remembers that a share is mounted, so a new queue is needed
    // for a test to start from "nothing mounted".
    m_pQueue = new AutoDeleteThreadObjectImpl<CRecordingMediaQueue>();
    m_pQueue->Init(&m_hub, &m_device);
    m_pQueue->GetStoragePreparation().SetNetworkProvider(&m_provider);
    m_pQueue->GetStoragePreparation().SetMountPause(&RecordPause);
  }
  void TearDown() override {
    // The queue goes first, while the recorder and the directories it worked with are still there;
    // clearing them earlier could leave traces of its release for the next test.
    m_pQueue.Reset();
    vrxtest::Recorder().SetResult(0);
    vrxtest::Recorder().Clear();
    Clean();
  }
  void Clean() {
    // The paths below the unit root that these tests create or cause to be created. Cleaning both
    // before and after means that leftovers of an aborted run, above all an old mount table,
    // cannot make a base directory look mounted.
    for (const char* sz : {"/proc/mounts", "/media", "/mnt", "/big_part", "/dev/sda1"})
      vrxtest::RemoveTree(m_sRoot + sz);
  }
  // The unit's mount table lists a file system on the fixed path.
  void AddMount(const std::string& sFixed) {
    // The old table is read and written back with one more line, so that several calls add up, as
    // for the rows that list two bases.
    const std::string sTable = vrxtest::ReadFile(m_sRoot + "/proc/mounts");
    vrxtest::MakeParentFolders(m_sRoot + "/proc/mounts");
    // An ASSERT inside a helper only leaves the helper; the calling test goes on and fails later
    // at its own checks.
    ASSERT_TRUE(vrxtest::WriteFile(m_sRoot + "/proc/mounts",
                                   sTable + "/dev/x " + mu::UnitPath(sFixed) + " ext4 rw 0 0\n"));
  }
  // Runs one preparation directly, past the queue's scheduling: a failure here sets up no later
  // retry.
  bool Attempt() { return m_pQueue->GetStoragePreparation().InitRecorderDirectory(&m_hub, &m_device); }
  // The recorded mounts with the unit root written as {R}.
  std::vector<std::string> Mounts() {
    std::vector<std::string> vMounts;
    // Each line is taken by copy because the root in it is rewritten below.
    for (std::string sLine : vrxtest::Recorder().Actions()) {
      if (sLine.rfind("mount ", 0) != 0) continue;
      // A USB mount names the root twice, as device and as target, hence the inner loop. It ends
      // because {R} does not itself contain the root.
      for (size_t n; (n = sLine.find(m_sRoot)) != std::string::npos;) sLine.replace(n, m_sRoot.size(), "{R}");
      vMounts.push_back(sLine);
    }
    return vMounts;
  }
  void ExpectNoSecretLogged() {
    for (const std::string& sLine : m_logger.Lines()) EXPECT_EQ(std::string::npos, sLine.find(SECRET)) << sLine;
  }
  // The secret is the default password even for NFS and USB, which pass no password to the mount,
  // so the log check means something for those kinds too.
  static SRecordingRemoteFileSystem Rfs(ERecordingStorageType eType, const std::wstring& wsAddress,
                                        const std::wstring& wsUser = L"",
                                        const std::wstring& wsPassword = vrxtest::Wide(SECRET)) {
    SRecordingRemoteFileSystem rfs;
    rfs.m_eType = eType;
    rfs.m_wsAddress = wsAddress;
    rfs.m_wsUserName = wsUser;
    rfs.m_wsPassword = wsPassword;
    return rfs;
  }

  std::string m_sRoot;
  vrxtest::CScopedTestLogger m_logger;
  vrxtest::CFixedInterfaces m_interfaces;
  vrxtest::CFakeProvider m_provider;
  vrxtest::CTestStorageConfig m_config;
  vrxtest::CTestHub m_hub;
  vrxtest::CTestDevice m_device;
  // Declared last so that it is destroyed first: the queue was given pointers to the hub, the
  // device and the provider above.
  CStickyPtr<CRecordingMediaQueue> m_pQueue;
};

// Runs each kind from settings to published directory: the mount calls are compared as text, the
// chosen root as the configuration received it, then the directory on disk and the single
// notification of each sort.
TEST_F(RecordingStorageTest, EachKindOfStorageIsMountedAndItsDirectoryBecomesTheRoot) {
  struct SCase {
    const char* szWhat;
    SRecordingRemoteFileSystem rfs;
    std::vector<std::string> vMounted;  // fixed paths the mount table lists
    bool bUsbDisk;
    std::vector<std::string> vExpectedMounts;
    std::wstring wsRoot;
  };
  // A comma separates options in the mount string, so each one in the password must arrive
  // doubled: ",s3cret-Pw,x" becomes ",,s3cret-Pw,,x".
  const std::string sPassword = std::string(",") + SECRET + ",x";
  const std::string sEscaped = std::string(",,") + SECRET + ",,x";
  // In the backslash row only the leading pair is turned into slashes; the one before the share
  // name stays. The three internal rows fix the order of preference: /media/mmcblk0 before
  // /big_part, and /media/mmcblk0p1 before /media/sda1, however the mount table orders them.
  const SCase aCases[] = {
      {"SMB", Rfs(RST_SMB, L"//127.0.0.1/share/rec", L"field,op", vrxtest::Wide(sPassword)), {"/mnt/rfs"}, false,
       {"mount //127.0.0.1/share/rec {R}/mnt/rfs cifs 14 user=field,,op,password=" + sEscaped},
       L"/mnt/rfs/vrx/Recordings/"},
      {"SMB with backslashes", Rfs(RST_SMB, L"\\\\127.0.0.1\\share", L"op"), {"/mnt/rfs"}, false,
       {std::string("mount //127.0.0.1\\share {R}/mnt/rfs cifs 14 user=op,password=") + SECRET},
       L"/mnt/rfs/vrx/Recordings/"},
      {"NFS", Rfs(RST_NFS, L"127.0.0.1:/export/rec"), {"/mnt/rfs"}, false,
       {"mount 127.0.0.1:/export/rec {R}/mnt/rfs nfs 14 "}, L"/mnt/rfs/vrx/Recordings/"},
      {"USB disk", Rfs(RST_USB, L""), {"/media/sda1"}, true,
       {"mount {R}/dev/sda1 {R}/media/sda1 vfat 14 "}, L"/media/sda1/vrx/Recordings/"},
      {"USB without a disk, mounted before", Rfs(RST_USB, L""), {"/media/sda1"}, false, {},
       L"/media/sda1/vrx/Recordings/"},
      {"internal: the first mounted base wins", Rfs(RST_NONE, L""), {"/big_part", "/media/mmcblk0"}, false, {},
       L"/media/mmcblk0/vrx/Recordings/"},
      {"internal: the card's partition before the disk", Rfs(RST_NONE, L""),
       {"/media/sda1", "/media/mmcblk0p1"}, false, {}, L"/media/mmcblk0p1/vrx/Recordings/"},
      {"internal: the last base", Rfs(RST_NONE, L""), {"/big_part"}, false, {}, L"/big_part/vrx/Recordings/"},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    // The framework runs SetUp and TearDown once per test, not per row, so each row renews the
    // queue, the recorder and the directories itself.
    TearDown();
    SetUp();
    for (const std::string& sMounted : c.vMounted) AddMount(sMounted);
    // An empty ordinary file is enough for the preparation to see a disk. Without it no mount is
    // tried, yet a /media/sda1 that is already in the mount table still serves.
    if (c.bUsbDisk) {
      vrxtest::MakeParentFolders(m_sRoot + "/dev/sda1");
      ASSERT_TRUE(vrxtest::WriteFile(m_sRoot + "/dev/sda1", ""));
    }
    m_config.Set(c.rfs);
    ASSERT_TRUE(Attempt());
    EXPECT_EQ(c.vExpectedMounts, Mounts());
    EXPECT_EQ(c.wsRoot, m_config.Root());
    struct stat st;
    // The configuration holds the path without the unit root, so it has to be mapped before
    // looking on disk.
    EXPECT_EQ(0, stat(mu::UnitPath(vrxtest::Narrow(c.wsRoot)).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(1, m_device.m_iConfigChanges.load());
    EXPECT_EQ(1, m_device.m_iStorageAnnouncements.load());
    EXPECT_TRUE(m_pQueue->HasRecordableStorage());
    EXPECT_TRUE(m_logger.Contains("Setting recording directory: " + vrxtest::Narrow(c.wsRoot)));
    EXPECT_TRUE(g_vPauses.empty());
    ExpectNoSecretLogged();
    // These counters belong to the fixture and survive SetUp; without the reset the next row would
    // read 2 instead of 1.
    m_device.m_iConfigChanges = 0;
    m_device.m_iStorageAnnouncements = 0;
  }
}

TEST_F(RecordingStorageTest, RefusedSettingsNeverMountAndNeverLogTheSecret) {
  struct SCase {
    const char* szWhat;
    SRecordingRemoteFileSystem rfs;
    std::string sMessage;
  };
  // "user=u,password=" takes 16 characters, so 84 more make exactly 100, the shortest option
  // string that is refused. The test below uses 83, which makes 99.
  const std::string sLong(84, 'p');
  // The first row expects the whole log line including the signature of InitNFS, so changing that
  // signature means changing the text here. An empty message means that the row expects no
  // particular line.
  const SCase aCases[] = {
      {"NFS without a volume", Rfs(RST_NFS, L"127.0.0.1/export"),
       "3 Error in bool CRecordingStoragePreparation::InitNFS(const SRecordingRemoteFileSystem&): "
       "NFS address needs to be volume:dir (address=127.0.0.1/export)"},
      {"SMB with only a host", Rfs(RST_SMB, L"//fileserver"), "Missing folder path in SMB address: //fileserver"},
      {"SMB without a host", Rfs(RST_SMB, L"\\\\//"), "Missing host in SMB address: \\\\//"},
      {"SMB password with a line break", Rfs(RST_SMB, L"//127.0.0.1/s", L"op", vrxtest::Wide(std::string(SECRET) + "\nuid=0")),
       "SMB user name or password holds a control character"},
      {"SMB user with a control character", Rfs(RST_SMB, L"//127.0.0.1/s", L"op\x01", vrxtest::Wide(SECRET)),
       "SMB user name or password holds a control character"},
      {"SMB options of 100 characters", Rfs(RST_SMB, L"//127.0.0.1/s", L"u", vrxtest::Wide(sLong)),
       "SMB parameters string too long (>100)"},
      {"internal storage with nothing mounted", Rfs(RST_NONE, L""), ""},
      {"USB without a disk or a mount", Rfs(RST_USB, L""), ""},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    // Empties the log so that a message must come from this row: the two rows with control
    // characters expect the same text. The recorder, the queue and the device are shared by the
    // rows, so a mount or change made by one also fails those after it.
    m_logger.TakeLines();
    m_config.Set(c.rfs);
    EXPECT_FALSE(Attempt());
    EXPECT_TRUE(Mounts().empty());
    EXPECT_TRUE(m_config.Root().empty());
    EXPECT_EQ(0, m_device.m_iConfigChanges.load());
    EXPECT_FALSE(m_pQueue->HasRecordableStorage());
    if (!c.sMessage.empty()) {
      EXPECT_TRUE(m_logger.Contains(c.sMessage));
    }
    ExpectNoSecretLogged();
  }
  // Nothing was made where no storage is mounted.
  struct stat st;
  // The internal and USB rows must not create a base directory themselves: without a mounted file
  // system recordings would end up on the unit's own root file system.
  EXPECT_NE(0, stat((m_sRoot + "/media/mmcblk0p1/vrx").c_str(), &st));
  EXPECT_NE(0, stat((m_sRoot + "/big_part").c_str(), &st));
}

TEST_F(RecordingStorageTest, SmbOptionsUpTo99CharactersAreMounted) {
  AddMount("/mnt/rfs");
  m_config.Set(Rfs(RST_SMB, L"//127.0.0.1/s", L"u", vrxtest::Wide(std::string(83, 'p'))));
  ASSERT_TRUE(Attempt());
  ASSERT_EQ(1u, Mounts().size());
  EXPECT_EQ("mount //127.0.0.1/s {R}/mnt/rfs cifs 14 user=u,password=" + std::string(83, 'p'), Mounts()[0]);
  EXPECT_TRUE(m_logger.Contains("Found local interface name=\"eth0\" address=\"127.0.0.1\""));
  EXPECT_TRUE(m_logger.Contains("Resolved SMB address: 127.0.0.1"));
}

TEST_F(RecordingStorageTest, FailedMountsAreRetriedFiveTimesWithPauses) {
  // ENODEV is 19 on Linux, the number the messages below show. The recorder returns it for each
  // mount until SetResult is called again; Clear drops only the recorded actions, so the NFS and
  // USB parts fail in the same way.
  vrxtest::Recorder().SetResult(ENODEV);
  m_config.Set(Rfs(RST_SMB, L"//127.0.0.1/share", L"op"));
  EXPECT_FALSE(Attempt());
  EXPECT_EQ(5u, Mounts().size());
  // Five pauses for five failures, and none after a first mount that succeeds: the pause follows
  // each failure, the last one included.
  EXPECT_EQ(std::vector<int>(5, 1000), g_vPauses);
  EXPECT_TRUE(m_logger.Contains("CIFS Mount failure. Error = (19) "));
  EXPECT_TRUE(m_logger.Contains("CIFS mount retries exhausted."));
  ExpectNoSecretLogged();

  vrxtest::Recorder().Clear();
  g_vPauses.clear();
  m_config.Set(Rfs(RST_NFS, L"127.0.0.1:/e"));
  EXPECT_FALSE(Attempt());
  EXPECT_EQ(5u, Mounts().size());
  EXPECT_EQ(5u, g_vPauses.size());
  EXPECT_TRUE(m_logger.Contains("NFS Mount failure: (19) "));
  EXPECT_TRUE(m_logger.Contains("NFS mount retries exhausted."));

  // A USB disk tries vfat, then ext4, and no pause.
  vrxtest::Recorder().Clear();
  // USB has two tries of a different nature, one per file system type, so there is nothing to wait
  // for between them.
  g_vPauses.clear();
  vrxtest::MakeParentFolders(m_sRoot + "/dev/sda1");
  ASSERT_TRUE(vrxtest::WriteFile(m_sRoot + "/dev/sda1", ""));
  m_config.Set(Rfs(RST_USB, L""));
  EXPECT_FALSE(Attempt());
  EXPECT_EQ((std::vector<std::string>{"mount {R}/dev/sda1 {R}/media/sda1 vfat 14 ",
                                      "mount {R}/dev/sda1 {R}/media/sda1 ext4 14 "}),
            Mounts());
  EXPECT_TRUE(m_logger.Contains("USB Storage Mount failure (vfat). Error = (19)"));
  EXPECT_TRUE(m_logger.Contains("USB Storage Mount failure (ext4). Error = (19)"));
  EXPECT_TRUE(g_vPauses.empty());
}

TEST_F(RecordingStorageTest, AMountedShareIsNotMountedAgainAndItsDirectoryIsTriedAgain) {
  // The recorder answers 0, so the mount itself succeeds; only the missing table entry makes the
  // attempt fail. The second attempt must skip the mount and repeat just the directory step, so
  // the count stays at 1.
  m_config.Set(Rfs(RST_NFS, L"127.0.0.1:/export"));
  // Mounted, but the table does not list it yet: no directory.
  EXPECT_FALSE(Attempt());
  EXPECT_EQ(1u, Mounts().size());
  EXPECT_TRUE(m_pQueue->GetStoragePreparation().IsRemoteShareMounted());
  AddMount("/mnt/rfs");
  EXPECT_TRUE(Attempt());
  EXPECT_EQ(1u, Mounts().size());
  EXPECT_EQ(L"/mnt/rfs/vrx/Recordings/", m_config.Root());
}

TEST_F(RecordingStorageTest, WithoutNetworkInterfacesNoShareIsResolved) {
  // A provider without an interface list. Even a numeric address goes through resolution, which
  // needs that list, so the share is given up before any mount.
  vrxtest::CFakeProvider bare(0, nullptr);
  m_pQueue->GetStoragePreparation().SetNetworkProvider(&bare);
  m_config.Set(Rfs(RST_SMB, L"//127.0.0.1/share", L"op"));
  EXPECT_FALSE(Attempt());
  EXPECT_TRUE(Mounts().empty());
  EXPECT_TRUE(m_logger.Contains("Missing network interfaces."));
  EXPECT_TRUE(m_logger.Contains("Could not resolve host address \"127.0.0.1\""));
}

TEST_F(RecordingStorageTest, AMissingConfigurationFailsTheAttempt) {
  m_hub.m_pConfig = nullptr;
  EXPECT_FALSE(Attempt());
  EXPECT_TRUE(Mounts().empty());
}

TEST_F(RecordingStorageTest, RetriesComeAfter1To32SecondsThenTheFlushEvery300Seconds) {
  vrxtest::CManualSchedulerClock clock;
  CStaticStickyImpl<CScheduler> scheduler(&clock);
  m_hub.m_pScheduler = &scheduler;
  std::vector<long long> vAttempts;
  // Each attempt reads the configuration once, so the times of the reads are the times of the
  // attempts.
  m_config.m_onRead = [&] { vAttempts.push_back(clock.GetMonotonicMicroseconds()); };
  // An NFS address without a colon is refused before mounting, which makes attempts fail without
  // mount retries and their pauses.
  m_config.Set(Rfs(RST_NFS, L"no-volume"));
  bool bReschedule = false;
  // Makes the first attempt at once, at time 0. The flag stays false because the next attempt is a
  // job of its own with a new delay, not a repeat of this one.
  CRecordingMediaQueue::InitRecorderDirectoryTime(&scheduler, m_pQueue.Get(), 0, bReschedule);
  EXPECT_FALSE(bReschedule);
  // Time goes on in quarter seconds.
  auto run = [&](long long llMicroseconds) {
    for (long long t = 0; t < llMicroseconds; t += 250000) {
      clock.Advance(250000);
      scheduler.Poll();
    }
  };
  // With gaps of 1, 2, 4, 8, 16, 32 and 32 seconds the attempts fall at 0, 1, 3, 7, 15, 31, 63 and
  // 95 s: eight, the last exactly at the end of this run.
  run(95000000);
  ASSERT_EQ(8u, vAttempts.size());
  std::vector<long long> vGaps;
  for (size_t i = 1; i < vAttempts.size(); ++i) vGaps.push_back((vAttempts[i] - vAttempts[i - 1]) / 1000000);
  EXPECT_EQ((std::vector<long long>{1, 2, 4, 8, 16, 32, 32}), vGaps);
  EXPECT_EQ(32000000, m_pQueue->GetRetryDelay());
  EXPECT_TRUE(Mounts().empty());

  // Storage comes: the next attempt sets the directory, then only the flush
  // job runs, every 300 s.
  AddMount("/big_part");
  m_config.Set(Rfs(RST_NONE, L""));
  // The delay stays at its cap of 32 s, so the ninth attempt comes at 127 s. The first flush is
  // due 300 s later, at 427 s, which the next run just reaches.
  run(32000000);
  ASSERT_EQ(9u, vAttempts.size());
  EXPECT_EQ(L"/big_part/vrx/Recordings/", m_config.Root());
  EXPECT_EQ(0, m_hub.m_iFlushes.load());
  run(300000000);
  EXPECT_EQ(1, m_hub.m_iFlushes.load());
  run(300000000);
  EXPECT_EQ(2, m_hub.m_iFlushes.load());
  EXPECT_EQ(9u, vAttempts.size());
  // The callback refers to locals of this test, while m_config lives on in the fixture until after
  // TearDown.
  m_config.m_onRead = nullptr;
  // One job left means the flush alone: a retry job still pending after the success would make it
  // 2.
  EXPECT_EQ(1, scheduler.AbortAll());
}

TEST(RecordingStorageOptions, CommasAreDoubledAndControlCharactersRefused) {
  struct SCase {
    std::wstring wsUser, wsPassword;
    bool bAccepted;
    std::string sOptions;
  };
  // Doubling keeps "uid=0" and "file_mode=0777" inside the password instead of becoming options.
  // Text goes out as UTF-8, so U+20AC becomes the three bytes E2 82 AC. Besides the characters
  // below 0x20, DEL (0x7F) and 0x85 count as control characters.
  const SCase aCases[] = {
      {L"op", L"pw", true, "user=op,password=pw"},
      {L"a,b", L",,", true, "user=a,,b,password=,,,,"},
      {L"op", L"pw,uid=0,file_mode=0777", true, "user=op,password=pw,,uid=0,,file_mode=0777"},
      {L"\x00e9t\x00e9", L"\x20ac", true, "user=\xc3\xa9t\xc3\xa9,password=\xe2\x82\xac"},
      {L"op", L"pw\r", false, ""},
      {L"o\tp", L"pw", false, ""},
      {L"op", L"p\x7fw", false, ""},
      {L"op", L"p\x0085w", false, ""},
  };
  for (const SCase& c : aCases) {
    // A refusal must leave the caller's string as it was, which an initially empty string could
    // not show.
    std::string sOptions = "untouched";
    EXPECT_EQ(c.bAccepted, CRecordingStoragePreparation::BuildSmbOptions(c.wsUser, c.wsPassword, sOptions));
    EXPECT_EQ(c.bAccepted ? c.sOptions : "untouched", sOptions);
  }
}

}  // namespace
