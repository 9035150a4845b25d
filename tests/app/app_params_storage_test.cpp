// The parameters file of the device application on the test's unit root:
// round trip, modes, the backup, a failed write, the masks of the documents
// given out and their return, and what reaches the log.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/AppParamsStorage.h"
#include "app/LinksWifiVpn.h"
#include "core/SystemFunctions.h"
#include "core/UnitPaths.h"
#include "recording/MediaRecorderConfiguration.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/ConnectionParameters.h"
#include "records/GeoFences.h"
#include "support/core/scoped_test_logger.h"
#include "support/records/xml_record_checks.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

using namespace recchk;

namespace {

// The secrets that Fill puts into the records, with the default key of CTestVPNParams. The texts
// differ, so a hit tells which field leaked. A newly masked field needs its value here as well, or
// the mask and log tests will not search for it.
const char* const kSecrets[] = {"dev-pass-1", "sms-code-2", "cfg-pass-3", "ppp-pass-4",
                                "media-key-5", "smb-pass-6", "wifi-phrase-7", "vpn-key-8"};

// The VPN parameters as another object keeps them.
class CTestVPNParams : public IParamsFileSection {
 public:
  std::wstring m_wsServer = L"vpn.example";
  std::wstring m_wsKey = L"vpn-key-8";
  int m_iReads = 0;
  // Appends its own element to the parent, whereas FromXML is handed that element itself. The last
  // argument of the Sync helpers is the direction: true writes the member into the node, false
  // reads the node into the member.
  bool ToXML(CEasyXMLNode& xnParent) override {
    CEasyXMLNode xn = xnParent.AppendChild(L"vrx:VPNParams", mu::g_wszSystemNamespaceURI);
    mu::SyncXMLChild(xn, L"vrx:Server", m_wsServer, true);
    mu::SyncXMLAttribute(xn, L"vrx:PreSharedKey", m_wsKey, true);
    return true;
  }
  bool FromXML(CEasyXMLNode& xn) override {
    ++m_iReads;
    mu::SyncXMLChild(xn, L"vrx:Server", m_wsServer, false);
    mu::SyncXMLAttribute(xn, L"vrx:PreSharedKey", m_wsKey, false);
    return true;
  }
};

// The administration extension's server parameters.
class CTestServerParams : public IServerParametersStore {
 public:
  std::wstring m_wsName = L"central";
  int m_iLoads = 0;
  // Fills a node that the caller supplies, unlike the VPN section, which appends its own element.
  bool SaveServerParameters(CEasyXMLNode& xn) override {
    return mu::SyncXMLAttribute(xn, L"vrx:ServerName", m_wsName, true);
  }
  bool LoadServerParameters(CEasyXMLNode& xn) override {
    ++m_iLoads;
    return mu::SyncXMLAttribute(xn, L"vrx:ServerName", m_wsName, false);
  }
};

// A guard that counts the steps run under it.
class CCountingGuard : public IParamsRecordsGuard {
 public:
  int m_iSteps = 0;
  // Takes no lock; the count alone shows that the storage went through the guard. The step has to
  // run inside the call, or the records would stay unread and unapplied.
  void RunWithRecordsLocked(const std::function<void()>& fnStep) override {
    ++m_iSteps;
    fnStep();
  }
};

// Records tied to a storage, with one value of each kind set.
struct SRecords {
  CCaptureDeviceConfiguration config;
  CCaptureDeviceStatus status;
  CCaptureDeviceRules rules;
  SGeoFences fences;
  SApplicationConnectionParams connection;
  CMediaRecorderConfiguration recorder;
  CTestVPNParams vpn;
  CTestServerParams server;

  void Fill() {
    config.m_iDeviceID = 42;
    config.m_wsDevicePassword = L"dev-pass-1";
    config.m_wsSMSCommandAuthCode = L"sms-code-2";
    config.m_wsConfigPassword = L"cfg-pass-3";
    connection.m_wsServerAddress = L"server.example";
    connection.m_wsUserName = L"ppp";
    connection.m_wsPassword = L"ppp-pass-4";
    connection.m_wsWiFiPassPhrase = L"wifi-phrase-7";
    recorder.m_wsRootDirectory = L"/media/rec";
    // 5LL << 30 is 5 * 1073741824 = 5368709120, beyond 32 bits, so a size cut short on the way to
    // the file or back would show.
    recorder.m_llFileSizeSplitThreshold = 5LL << 30;
    recorder.m_Encryption = {true, L"media-key-5"};
    recorder.m_RemoteFileSystem = {RFST_SMB, L"//nas/x", L"smb", L"smb-pass-6"};
    SGeoFence fence;
    fence.m_wsName = L"yard";
    fences.m_vFences.push_back(fence);
  }
  // Hands over addresses of members, so this object must stay in place while the storage uses
  // them. The tests declare the records before the storage, which is therefore destroyed first.
  void Tie(CRevarazAppParamsStorage& storage) {
    storage.SetDeviceConfigurationRef(&config);
    storage.SetDeviceStatusRef(&status);
    storage.SetDeviceRulesRef(&rules);
    storage.SetDeviceGeoFences(&fences);
    storage.SetConnectionParamsRef(&connection);
    storage.SetRecorderConfig(&recorder);
    storage.SetVPNParams(&vpn);
    storage.SetServerParameters(&server);
  }
};

std::string FilePath(CRevarazAppParamsStorage const& s) { return N(s.GetFilePath()); }
std::string BackupPath(CRevarazAppParamsStorage const& s) { return N(s.GetBackupPath()); }

class AppParamsStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file or backup left by an earlier test would satisfy a load that should fail, so the
    // directory goes before each test.
    vrxtest::RemoveTree(vrxtest::UnitRoot() + "/etc/velmarix/data/VRX");
    mu::g_bEnableFileSystemSync = true;
  }
  // The switch is global and one test turns it off. TearDown also runs after a failed ASSERT, so
  // the next test finds it on again.
  void TearDown() override { mu::g_bEnableFileSystemSync = true; }
};

// Gives 0 for a path that stat cannot examine, which the tests read as "no such file". The mask
// 07777 drops the file type and keeps the permission, set-id and sticky bits.
mode_t ModeOf(const std::string& sPath) {
  struct stat st;
  if (stat(sPath.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(AppParamsStorageTest, SaveAndLoadRoundTripWithModes) {
  SRecords rec;
  rec.Fill();
  CRevarazAppParamsStorage storage;
  rec.Tie(storage);
  EXPECT_EQ(FilePath(storage), vrxtest::UnitRoot() + "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml");
  EXPECT_EQ(BackupPath(storage), FilePath(storage) + ".bak");
  ASSERT_TRUE(storage.Save());
  EXPECT_TRUE(storage.GetLastSaveResult());

  // The file holds the passwords in clear, so it and its directory must be open to the owner
  // alone.
  EXPECT_EQ(ModeOf(FilePath(storage)), 0600u);
  EXPECT_EQ(ModeOf(vrxtest::UnitRoot() + "/etc/velmarix/data/VRX"), 0700u);
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/xmllint", "--noout", FilePath(storage)}), 0);
  const std::string sFile = vrxtest::ReadFile(FilePath(storage));
  EXPECT_NE(sFile.find("vrx:DeviceApplicationParameters"), std::string::npos);
  EXPECT_NE(sFile.find("dev-pass-1"), std::string::npos) << "the file keeps the secrets";
  EXPECT_NE(sFile.find("5368709120"), std::string::npos);

  // Element order of the file.
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromFile(storage.GetFilePath().c_str());
  EXPECT_EQ(ChildNames(xnRoot),
            (std::vector<std::wstring>{L"vrx:ConnectionParameters", L"vrx:CaptureDeviceConfig",
                                       L"vrx:CaptureDeviceStatus", L"vrx:CaptureDeviceRules", L"vrx:Fences",
                                       L"vrx:MediaRecorderConfig", L"vrx:VPNParams", L"vrx:ServerParameters"}));

  SRecords back;
  // These two members hold the expected values from construction. Without clearing them the
  // comparisons below would pass even if Load skipped both sections.
  back.vpn.m_wsKey.clear();
  back.server.m_wsName.clear();
  CRevarazAppParamsStorage loader;
  back.Tie(loader);
  ASSERT_TRUE(loader.Load());
  EXPECT_EQ(back.config.m_wsDevicePassword, L"dev-pass-1");
  EXPECT_EQ(back.config.m_wsSMSCommandAuthCode, L"sms-code-2");
  EXPECT_EQ(back.connection.m_wsPassword, L"ppp-pass-4");
  EXPECT_EQ(back.recorder.m_llFileSizeSplitThreshold, 5LL << 30);
  EXPECT_EQ(back.recorder.m_Encryption.m_wsKey, L"media-key-5");
  ASSERT_EQ(back.fences.m_vFences.size(), 1u);
  EXPECT_EQ(back.fences.m_vFences[0].m_wsName, L"yard");
  EXPECT_EQ(back.vpn.m_wsKey, L"vpn-key-8");
  EXPECT_EQ(back.server.m_wsName, L"central");
}

TEST_F(AppParamsStorageTest, BackupHoldsThePreviousFileAndLoadFallsBackToIt) {
  SRecords rec;
  rec.Fill();
  CRevarazAppParamsStorage storage;
  rec.Tie(storage);
  ASSERT_TRUE(storage.Save());
  const std::string sFirst = vrxtest::ReadFile(FilePath(storage));
  rec.connection.m_wsServerAddress = L"changed.example";
  ASSERT_TRUE(storage.Save());
  // After the second save the backup equals the first file byte for byte, while the main file
  // carries the new address.
  EXPECT_EQ(vrxtest::ReadFile(BackupPath(storage)), sFirst);
  EXPECT_NE(vrxtest::ReadFile(FilePath(storage)).find("changed.example"), std::string::npos);
  EXPECT_EQ(ModeOf(BackupPath(storage)), 0600u);

  // A damaged file: the backup is read.
  ASSERT_TRUE(vrxtest::WriteFile(FilePath(storage), "<vrx:DeviceApplicationParameters"));
  SRecords back;
  CRevarazAppParamsStorage loader;
  back.Tie(loader);
  EXPECT_TRUE(loader.Load());
  // The address of the first save proves that the backup was read: the main file held
  // changed.example until it was damaged.
  EXPECT_EQ(back.connection.m_wsServerAddress, L"server.example");
}

TEST_F(AppParamsStorageTest, LoadRefusesMissingFilesAndTheWrongRoot) {
  vrxtest::CScopedTestLogger logger;  // outlives the storage that holds it
  SRecords rec;
  CRevarazAppParamsStorage storage;
  rec.Tie(storage);
  storage.SetLogger(&logger);
  // SetUp removed the directory, so there is neither a file nor a backup to fall back to.
  EXPECT_FALSE(storage.Load());
  EXPECT_GE(logger.Lines().size(), 2u);

  // Well-formed, but under the root name of the exchanged documents. The stored file has a root
  // name of its own, and Load must refuse the other one. No save has run in this test, so no
  // backup can step in.
  ASSERT_TRUE(vrxtest::WriteFile(FilePath(storage), N(Doc(L"<vrx:ConnectionParameters/>",
                                                          L"vrx:DeviceProgramParameters"))));
  EXPECT_FALSE(storage.Load());
}

// The file is replaced whole: a write that fails half way leaves the old one.
TEST_F(AppParamsStorageTest, FailedWriteLeavesTheOldFileWhole) {
  SRecords rec;
  rec.Fill();
  CRevarazAppParamsStorage storage;
  rec.Tie(storage);
  ASSERT_TRUE(storage.Save());
  const std::string sOld = vrxtest::ReadFile(FilePath(storage));

  // Two hundred more fences make the new document far longer than the old one, so the size limit
  // set below cuts its writing short.
  for (int i = 0; i < 200; ++i) {
    SGeoFence fence;
    fence.m_wsName = L"fence number " + std::to_wstring(i);
    rec.fences.m_vFences.push_back(fence);
  }
  // Files may grow no further than the old content: even root cannot write
  // the new one.
  struct rlimit rlOld;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &rlOld), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored, the write fails with an error instead and Save can report it.
  struct sigaction saIgnore = {}, saOld = {};
  saIgnore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &saIgnore, &saOld), 0);
  // Just the soft limit is lowered. The hard limit stays as it was, so the old value can be put
  // back without special rights.
  struct rlimit rlSmall = rlOld;
  // The old size plus 16 bytes still has room for a copy of the old content, so making the backup
  // can succeed and the failure falls on the new document.
  rlSmall.rlim_cur = sOld.size() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rlSmall), 0);
  const bool bSaved = storage.Save();
  // Limit and signal are put back before the checks, because both apply to the whole process and
  // could disturb whatever is written next.
  setrlimit(RLIMIT_FSIZE, &rlOld);
  sigaction(SIGXFSZ, &saOld, nullptr);

  EXPECT_FALSE(bSaved);
  EXPECT_FALSE(storage.GetLastSaveResult());
  EXPECT_EQ(vrxtest::ReadFile(FilePath(storage)), sOld);
  // ls -A lists hidden names too, so a half-written temporary file left behind under whatever name
  // would fail the comparison.
  std::vector<std::string> vLeft = vrxtest::SplitLines(
      vrxtest::ShellOutput("ls -A '" + vrxtest::UnitRoot() + "/etc/velmarix/data/VRX'"));
  EXPECT_EQ(vLeft, (std::vector<std::string>{"DeviceApplicationParameters.xml",
                                             "DeviceApplicationParameters.xml.bak"}));
}

TEST_F(AppParamsStorageTest, NothingIsWrittenWhileProgramming) {
  SRecords rec;
  CRevarazAppParamsStorage storage;
  rec.Tie(storage);
  mu::g_bEnableFileSystemSync = false;
  EXPECT_FALSE(storage.Save());
  // Mode 0 means that ModeOf found no file: the refused save did not even create an empty one.
  EXPECT_EQ(ModeOf(FilePath(storage)), 0u);
}

// Documents given out carry masks; a mask that comes back keeps the secret,
// a new value replaces it.
TEST_F(AppParamsStorageTest, MasksGoOutAndComingBackKeepTheSecrets) {
  SRecords rec;
  rec.Fill();
  CRevarazAppParamsStorage storage;
  rec.Tie(storage);

  std::string sFull, sMin;
  ASSERT_TRUE(storage.GetXML(sFull));
  ASSERT_TRUE(storage.GetMinConfigXML(sMin));
  // The full and the minimal document obey the same rules: no secret in them, at least one mask,
  // the exchange root instead of the stored file's root, and valid for the lint check.
  for (const std::string* pDoc : {&sFull, &sMin}) {
    for (const char* szSecret : kSecrets) EXPECT_EQ(pDoc->find(szSecret), std::string::npos) << szSecret << *pDoc;
    EXPECT_NE(pDoc->find("********"), std::string::npos);
    EXPECT_NE(pDoc->find("vrx:DeviceProgramParameters"), std::string::npos);
    EXPECT_EQ(XmlLint(W(*pDoc)), 0);
  }
  EXPECT_NE(sMin.find("vrx:SMSCommandAuthCode=\"********\""), std::string::npos) << sMin;
  EXPECT_NE(sFull.find("vrx:Key=\"********\""), std::string::npos) << sFull;
  // The server parameters stay out of a document given out, though the round-trip test finds them
  // in the stored file.
  EXPECT_EQ(sFull.find("vrx:ServerParameters"), std::string::npos);

  // Looks at the live records and not at a document, since a mask mistaken for a value would leave
  // eight asterisks in these members.
  auto ExpectSecretsKept = [&](const char* szWhat) {
    EXPECT_EQ(rec.config.m_wsDevicePassword, L"dev-pass-1") << szWhat;
    EXPECT_EQ(rec.config.m_wsSMSCommandAuthCode, L"sms-code-2") << szWhat;
    EXPECT_EQ(rec.config.m_wsConfigPassword, L"cfg-pass-3") << szWhat;
    EXPECT_EQ(rec.connection.m_wsPassword, L"ppp-pass-4") << szWhat;
    EXPECT_EQ(rec.connection.m_wsWiFiPassPhrase, L"wifi-phrase-7") << szWhat;
    EXPECT_EQ(rec.recorder.m_Encryption.m_wsKey, L"media-key-5") << szWhat;
    EXPECT_EQ(rec.recorder.m_RemoteFileSystem.m_wsPassword, L"smb-pass-6") << szWhat;
    EXPECT_EQ(rec.vpn.m_wsKey, L"vpn-key-8") << szWhat;
  };
  struct SCase {
    const char* szWhat;
    const std::string* pDoc;
    bool bMerge;
  } const cases[] = {{"SetXML full", &sFull, false}, {"SetXML minimal", &sMin, false},
                     {"MergeXML full", &sFull, true}, {"MergeXML minimal", &sMin, true}};
  // The four rows work on the same records in turn, so a secret lost in one row is missing in the
  // following ones too; the first label reported shows where it went.
  for (SCase const& c : cases) {
    const bool bDone = c.bMerge ? storage.MergeXML(c.pDoc->data(), static_cast<int>(c.pDoc->size()))
                                : storage.SetXML(c.pDoc->data(), static_cast<int>(c.pDoc->size()));
    EXPECT_TRUE(bDone) << c.szWhat;
    ExpectSecretsKept(c.szWhat);
    // Applying a document also saves. The file must then hold the true key, put back from the
    // records, and no mask.
    const std::string sFile = vrxtest::ReadFile(FilePath(storage));
    EXPECT_EQ(sFile.find("********"), std::string::npos) << c.szWhat;
    EXPECT_NE(sFile.find("media-key-5"), std::string::npos) << c.szWhat;
  }

  // A new password is taken.
  std::string sNew = sFull;
  const std::string sMasked = "<vrx:Password>********</vrx:Password>";
  // find takes the first masked password element. The check at the end accepts the new value in
  // the connection or in the remote file system, so the test does not depend on which of them is
  // written first.
  size_t uAt = sNew.find(sMasked);
  ASSERT_NE(uAt, std::string::npos) << sNew;
  sNew.replace(uAt, sMasked.size(), "<vrx:Password>fresh</vrx:Password>");
  ASSERT_TRUE(storage.SetXML(sNew.data(), static_cast<int>(sNew.size())));
  EXPECT_TRUE(rec.connection.m_wsPassword == L"fresh" || rec.recorder.m_RemoteFileSystem.m_wsPassword == L"fresh");
}

TEST_F(AppParamsStorageTest, ApplyTakesOnlyTheExchangedRootAndMergeKeepsTheRest) {
  SRecords rec;
  rec.Fill();
  CRevarazAppParamsStorage storage;
  rec.Tie(storage);
  CCountingGuard guard;
  storage.SetRecordsGuard(&guard);

  // The content is good, but the root is that of the stored file, which SetXML must refuse.
  const std::string sWrongRoot =
      N(Doc(L"<vrx:ConnectionParameters><vrx:ServerAddress>x</vrx:ServerAddress></vrx:ConnectionParameters>",
            CRevarazAppParamsStorage::FILE_ROOT_NAME));
  EXPECT_FALSE(storage.SetXML(sWrongRoot.data(), static_cast<int>(sWrongRoot.size())));
  // From an empty buffer to a tag that is cut off. The length passed is that of the text without
  // its terminator, so the first case arrives with length 0.
  for (const char* szBad : {"", "<", "not xml", "<vrx:DeviceProgramParameters"}) {
    EXPECT_FALSE(storage.SetXML(szBad, static_cast<int>(std::string(szBad).size()))) << szBad;
    EXPECT_FALSE(storage.MergeXML(szBad, static_cast<int>(std::string(szBad).size()))) << szBad;
  }
  EXPECT_EQ(ModeOf(FilePath(storage)), 0u) << "nothing refused is saved";

  // Only the connection parameters: every other record stays, the whole file is saved.
  CEasyXML connectionOnly;
  // This document holds the server address and nothing else, so the other values checked after the
  // merge can only come from the records as they were.
  CEasyXMLNode xnRoot = connectionOnly.AddRoot(CRevarazAppParamsStorage::EXCHANGE_ROOT_NAME,
                                               mu::g_wszSystemNamespaceURI);
  CEasyXMLNode xnConnection = xnRoot.AppendChild(L"vrx:ConnectionParameters", mu::g_wszSystemNamespaceURI);
  std::wstring wsAddress = L"merged.example";
  mu::SyncXMLChild(xnConnection, L"vrx:ServerAddress", wsAddress, true);
  std::string sPartial;
  ASSERT_TRUE(connectionOnly.GetXML(sPartial));
  // The count before the merge is kept, because the refused documents above may already have taken
  // steps under the guard.
  const int iStepsBefore = guard.m_iSteps;
  ASSERT_TRUE(storage.MergeXML(sPartial.data(), static_cast<int>(sPartial.size())));
  EXPECT_GT(guard.m_iSteps, iStepsBefore) << "records are read and applied under their owner's lock";
  EXPECT_EQ(rec.config.m_iDeviceID, 42);
  EXPECT_EQ(rec.recorder.m_llFileSizeSplitThreshold, 5LL << 30);
  EXPECT_EQ(rec.config.m_wsDevicePassword, L"dev-pass-1");
  const std::string sFile = vrxtest::ReadFile(FilePath(storage));
  EXPECT_NE(sFile.find("vrx:MediaRecorderConfig"), std::string::npos);
  EXPECT_NE(sFile.find("vrx:ServerParameters"), std::string::npos);

  // Server parameters in an applied document reach the administration.
  const std::string sServer =
      N(Doc(L"<vrx:ServerParameters vrx:ServerName=\"other\"/>", CRevarazAppParamsStorage::EXCHANGE_ROOT_NAME));
  ASSERT_TRUE(storage.SetXML(sServer.data(), static_cast<int>(sServer.size())));
  EXPECT_EQ(rec.server.m_wsName, L"other");
}

// Whatever the storage logs, loading, saving or failing, holds no secret.
TEST_F(AppParamsStorageTest, TheLogSeesNoSecret) {
  vrxtest::CScopedTestLogger logger;  // also the global one, where the file layer reports
  SRecords rec;
  rec.Fill();
  {
    // The block ends the storage before the lines are examined, so what it logs up to its
    // destruction is covered, and the logger outlives it.
    CRevarazAppParamsStorage storage;
    rec.Tie(storage);
    storage.SetLogger(&logger);
    // The order of calls matters. There is no file yet, so this load fails; the save and the merge
    // after it leave a file and a backup, and the last load depends on that backup once the file
    // is damaged.
    EXPECT_FALSE(storage.Load());
    ASSERT_TRUE(storage.Save());
    ASSERT_TRUE(storage.Load());
    std::string sFull;
    ASSERT_TRUE(storage.GetXML(sFull));
    storage.MergeXML(sFull.data(), static_cast<int>(sFull.size()));
    ASSERT_TRUE(vrxtest::WriteFile(FilePath(storage), "damaged"));
    ASSERT_TRUE(storage.Load());
  }
  // An empty log would pass the search below without proving anything.
  EXPECT_FALSE(logger.Lines().empty());
  for (const std::string& sLine : logger.Lines()) {
    for (const char* szSecret : kSecrets) EXPECT_EQ(sLine.find(szSecret), std::string::npos) << sLine;
  }
}

TEST_F(AppParamsStorageTest, VPNKeyAndTLSAuthenticationAreMaskedWhereGivenOut) {
  SVirtualNetworkParams vpn;
  vpn.m_wstrVPNType = OPEN_VPN_TYPE_NAME;
  vpn.m_wstrServerAddress = L"10.9.0.1";
  vpn.m_bUsePrivateKey = vpn.m_bUseAuthentication = true;
  vpn.m_wstrPrivateKey = L"vpn-private-9";
  vpn.m_wstrAuthentication = L"vpn-tls-auth-10";
  // The checks at the end read vpn itself, so the section has to work on this object and not on a
  // copy.
  CVPNParamsSection section(vpn);
  CRevarazAppParamsStorage storage;
  // No other record is tied here, so the storage must also give out, apply and save a document
  // with a single section.
  storage.SetVPNParams(&section);
  std::string sFull;
  ASSERT_TRUE(storage.GetXML(sFull));
  EXPECT_EQ(sFull.find("vpn-private-9"), std::string::npos) << sFull;
  EXPECT_EQ(sFull.find("vpn-tls-auth-10"), std::string::npos) << sFull;
  // The server address is no secret and must pass unmasked. Finding it also shows that the section
  // was written at all, without which the two searches above would prove nothing.
  EXPECT_NE(sFull.find("10.9.0.1"), std::string::npos) << sFull;
  // The masked document coming back keeps both.
  ASSERT_TRUE(storage.SetXML(sFull.data(), static_cast<int>(sFull.size())));
  EXPECT_EQ(vpn.m_wstrPrivateKey, L"vpn-private-9");
  EXPECT_EQ(vpn.m_wstrAuthentication, L"vpn-tls-auth-10");
  EXPECT_NE(vrxtest::ReadFile(FilePath(storage)).find("vpn-tls-auth-10"), std::string::npos);
}

}  // namespace
