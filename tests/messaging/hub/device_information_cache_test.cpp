// The device information cache: deliveries kept in memory, lookups that ask
// the hub first, removal 60 s after a disconnection or a lookup (on a
// scheduler clock the test moves), the per-device files written on removal
// and read back on demand, failed loads and saves, and release; and the
// cache as a local monitor of a real hub.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/FileSystem.h"
#include "core/UnitPaths.h"
#include "messaging/hub/DeviceInformationCache.h"
#include "support/messaging/hub_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const std::wstring g_wsRoot = L"/etc/velmarix/data/VRX/Devices";
constexpr long long SECOND = 1000000LL;

class CManualClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow; }
  long long m_llNow = 1000000;
};

// The hub as the cache sees it: the devices it knows now and its
// local-storage scheduler.
class CFakeHub : public IMessagingHub {
 public:
  bool GetLastDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) override {
    ++m_iQuestions;
    auto it = m_mapStatus.find(iDeviceID);
    if (it == m_mapStatus.end()) return false;
    status = it->second;
    return true;
  }
  bool GetLastDeviceName(int iDeviceID, std::wstring& wsName) override {
    ++m_iQuestions;
    auto it = m_mapStatus.find(iDeviceID);
    if (it == m_mapStatus.end()) return false;
    wsName = it->second.m_wsName;
    return true;
  }
  bool GetLastDeviceGeoFences(int iDeviceID, SGeoFences& fences) override {
    ++m_iQuestions;
    auto it = m_mapFences.find(iDeviceID);
    if (it == m_mapFences.end()) return false;
    fences = it->second;
    return true;
  }
  bool GetLastDeviceZoneName(int iDeviceID, int iZoneIndex, std::wstring& wsName) override {
    ++m_iQuestions;
    auto it = m_mapFences.find(iDeviceID);
    return it != m_mapFences.end() && it->second.GetZoneName(iZoneIndex, wsName);
  }
  bool GetLastDeviceConfig(int iDeviceID, CCaptureDeviceConfiguration& config) override {
    ++m_iQuestions;
    auto it = m_mapConfig.find(iDeviceID);
    if (it == m_mapConfig.end()) return false;
    config = it->second;
    return true;
  }
  IScheduler* GetLocalStorageScheduler() override { return m_pScheduler; }
  bool SendCommandToDevice(SCaptureDeviceCommand&, bool) override { return false; }

  std::map<int, CCaptureDeviceStatus> m_mapStatus;
  std::map<int, CCaptureDeviceConfiguration> m_mapConfig;
  std::map<int, SGeoFences> m_mapFences;
  IScheduler* m_pScheduler = nullptr;
  int m_iQuestions = 0;
};
typedef CStaticStickyImpl<CFakeHub> CTestHub;
typedef CStaticStickyImpl<CScheduler> CTestScheduler;

CCaptureDeviceStatus Status(int iDeviceID, const wchar_t* wszName) {
  CCaptureDeviceStatus status;
  status.m_iDeviceID = iDeviceID;
  status.m_wsName = wszName;
  return status;
}

CCaptureDeviceConfiguration Config(int iDeviceID, const wchar_t* wszProduct) {
  CCaptureDeviceConfiguration config;
  config.m_iDeviceID = iDeviceID;
  config.m_wsProductName = wszProduct;
  return config;
}

SGeoFences Fences(std::initializer_list<const wchar_t*> names) {
  SGeoFences fences;
  for (const wchar_t* wszName : names) {
    SGeoFence fence;
    fence.m_wsName = wszName;
    fence.m_Boundary.m_vVertices.push_back({32.5, 34.75});
    fences.m_vFences.push_back(fence);
  }
  return fences;
}

class DeviceInformationCacheTest : public testing::Test {
 protected:
  DeviceInformationCacheTest() : m_scheduler(&m_clock) {
    m_sRoot = mu::UnitPath(vrxtest::Narrow(g_wsRoot));
    vrxtest::RemoveTree(m_sRoot);
    EXPECT_EQ(vrxtest::RunTool({"/bin/mkdir", "-p", m_sRoot}), 0);
    m_hub.m_pScheduler = &m_scheduler;
    m_pExchange = new AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>();
    m_pExchange->AddRef();
  }
  ~DeviceInformationCacheTest() override {
    if (m_pExchange) m_pExchange->Release();
    m_scheduler.AbortAll();
    vrxtest::RemoveTree(m_sRoot);
  }

  // As its owner sets it up: the hub, then the root folder.
  void Wire(const std::wstring& wsRoot = g_wsRoot) {
    m_pExchange->SetMessagingProtocol(&m_hub);
    m_pExchange->SetDevicesRootDir(wsRoot);
  }
  void Pass(long long llSeconds) {
    m_clock.m_llNow += llSeconds * SECOND;
    m_scheduler.Poll();
  }
  std::string File(int iDeviceID, const char* szName) {
    return vrxtest::ReadFile(m_sRoot + "/" + std::to_string(iDeviceID) + "/" + szName);
  }
  bool Exists(int iDeviceID, const char* szName) {
    return mu::FileExists((m_sRoot + "/" + std::to_string(iDeviceID) + "/" + szName).c_str());
  }
  int Entries() { return m_pExchange->GetMap().GetCount(); }
  // The name the cache gives, or "<none>".
  std::wstring Name(int iDeviceID) {
    std::wstring wsName;
    return m_pExchange->GetLastDeviceName(iDeviceID, wsName) ? wsName : L"<none>";
  }

  std::string m_sRoot;
  CManualClock m_clock;
  CTestScheduler m_scheduler;
  CTestHub m_hub;
  CCaptureDeviceInformationExchange* m_pExchange = nullptr;
};

}  // namespace

TEST_F(DeviceInformationCacheTest, DisconnectedDeviceIsWrittenAndDroppedAfterSixtySeconds) {
  Wire();
  m_pExchange->AcceptCaptureDeviceStatus(Status(17, L"Unit 17"));
  CCaptureDeviceConfiguration config = Config(17, L"Field unit");
  config.m_wsDevicePassword = L"hunter2";  // the hub clears it; the file never has it anyway
  m_pExchange->AcceptCaptureDeviceConfiguration(config);
  m_pExchange->AcceptCaptureDeviceStatus(Status(18, L"Unit 18"));
  EXPECT_EQ(Entries(), 2);
  EXPECT_FALSE(Exists(17, "Status.xml"));

  m_pExchange->HandleDeviceDisconnection(17);
  m_pExchange->HandleDeviceDisconnection(18);
  Pass(59);
  EXPECT_EQ(Entries(), 2);
  EXPECT_FALSE(Exists(17, "Status.xml"));
  Pass(1);
  EXPECT_EQ(Entries(), 0);
  ASSERT_TRUE(Exists(17, "Status.xml"));
  ASSERT_TRUE(Exists(17, "Config.xml"));
  EXPECT_FALSE(Exists(17, "Fences.xml"));
  EXPECT_TRUE(Exists(18, "Status.xml"));
  EXPECT_FALSE(Exists(18, "Config.xml"));  // none was delivered

  // The files: UTF-8 with a byte order mark, the record inside "vrx:Message".
  const std::string sStatus = File(17, "Status.xml");
  EXPECT_EQ(sStatus.compare(0, 3, "\xEF\xBB\xBF"), 0);
  std::string sOut = vrxtest::RunPython(R"PY(
import sys, xml.dom.minidom
r = xml.dom.minidom.parse(sys.argv[1]).documentElement
print(r.tagName, [c.tagName for c in r.childNodes])
)PY",
                                        sStatus);
  EXPECT_EQ(sOut, "vrx:Message ['vrx:CaptureDeviceStatus']\n");
  EXPECT_EQ(File(17, "Config.xml").find("hunter2"), std::string::npos);
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 0);
}

TEST_F(DeviceInformationCacheTest, FencesWithoutStatusGoToTheDevicesOwnFolder) {
  Wire();
  m_pExchange->HandleDeviceGeoFences(5, Fences({L"Depot", L"Yard & gate"}));
  m_pExchange->HandleDeviceDisconnection(5);
  Pass(60);
  ASSERT_TRUE(Exists(5, "Fences.xml"));
  EXPECT_FALSE(Exists(5, "Status.xml"));
  std::string sOut = vrxtest::RunPython(R"PY(
import sys, xml.dom.minidom
r = xml.dom.minidom.parse(sys.argv[1]).documentElement
print(r.tagName, len(r.getElementsByTagName('vrx:Fence')))
)PY",
                                        File(5, "Fences.xml"));
  EXPECT_EQ(sOut, "vrx:Fences 2\n");
  // Read back on demand; fences never schedule a removal.
  SGeoFences fences;
  ASSERT_TRUE(m_pExchange->GetLastDeviceGeoFences(5, fences));
  ASSERT_EQ(fences.m_vFences.size(), 2u);
  EXPECT_EQ(fences.m_vFences[1].m_wsName, L"Yard & gate");
  std::wstring wsZone;
  EXPECT_TRUE(m_pExchange->GetLastDeviceZoneName(5, 0, wsZone));
  EXPECT_EQ(wsZone, L"Depot");
  EXPECT_FALSE(m_pExchange->GetLastDeviceZoneName(5, 2, wsZone));
  EXPECT_FALSE(m_pExchange->GetLastDeviceZoneName(5, -1, wsZone));
  EXPECT_EQ(m_scheduler.GetQueueLength(), 0);
}

TEST_F(DeviceInformationCacheTest, TheHubAnswersForConnectedDevices) {
  Wire();
  m_hub.m_mapStatus[17] = Status(17, L"From the hub");
  m_hub.m_mapConfig[17] = Config(17, L"Hub product");
  m_hub.m_mapFences[17] = Fences({L"Hub fence"});
  m_pExchange->AcceptCaptureDeviceStatus(Status(17, L"From the cache"));

  CCaptureDeviceStatus status;
  ASSERT_TRUE(m_pExchange->GetLastDeviceStatus(17, status));
  EXPECT_EQ(status.m_wsName, L"From the hub");
  EXPECT_EQ(Name(17), L"From the hub");
  CCaptureDeviceConfiguration config;
  ASSERT_TRUE(m_pExchange->GetLastDeviceConfig(17, config));
  EXPECT_EQ(config.m_wsProductName, L"Hub product");
  std::wstring wsZone;
  ASSERT_TRUE(m_pExchange->GetLastDeviceZoneName(17, 0, wsZone));
  EXPECT_EQ(wsZone, L"Hub fence");
  EXPECT_EQ(m_scheduler.GetQueueLength(), 0);  // nothing scheduled

  // Once the hub no longer knows it, the cache answers and keeps it 60 s.
  m_hub.m_mapStatus.clear();
  EXPECT_EQ(Name(17), L"From the cache");
  EXPECT_EQ(m_scheduler.GetQueueLength(), 1);
}

TEST_F(DeviceInformationCacheTest, LookupAfterRemovalLoadsTheFileAndKeepsItSixtySeconds) {
  Wire();
  m_pExchange->AcceptCaptureDeviceStatus(Status(17, L"Unit \u00e9 17"));
  m_pExchange->AcceptCaptureDeviceConfiguration(Config(17, L"Field unit"));
  m_pExchange->HandleDeviceDisconnection(17);
  Pass(60);
  ASSERT_EQ(Entries(), 0);

  CCaptureDeviceStatus status;
  ASSERT_TRUE(m_pExchange->GetLastDeviceStatus(17, status));
  EXPECT_EQ(status.m_iDeviceID, 17);
  EXPECT_EQ(status.m_wsName, L"Unit \u00e9 17");
  EXPECT_EQ(Entries(), 1);
  EXPECT_EQ(Name(17), L"Unit \u00e9 17");
  CCaptureDeviceConfiguration config;
  Pass(30);
  ASSERT_TRUE(m_pExchange->GetLastDeviceConfig(17, config));  // pushes the removal back
  EXPECT_EQ(config.m_wsProductName, L"Field unit");
  Pass(59);
  EXPECT_EQ(Entries(), 1);
  // Loaded items are not written again.
  const std::string sBefore = File(17, "Status.xml");
  ASSERT_TRUE(vrxtest::WriteFile(m_sRoot + "/17/Status.xml", sBefore + " "));
  Pass(1);
  EXPECT_EQ(Entries(), 0);
  EXPECT_EQ(File(17, "Status.xml"), sBefore + " ");
}

TEST_F(DeviceInformationCacheTest, UnknownDevicesAndFailedLoadsLeaveNothingBehind) {
  Wire();
  CCaptureDeviceStatus status;
  EXPECT_FALSE(m_pExchange->GetLastDeviceStatus(99, status));
  EXPECT_EQ(Name(99), L"<none>");
  SGeoFences fences;
  EXPECT_FALSE(m_pExchange->GetLastDeviceGeoFences(99, fences));
  std::wstring wsZone;
  EXPECT_FALSE(m_pExchange->GetLastDeviceZoneName(99, 0, wsZone));
  EXPECT_EQ(Entries(), 0);
  EXPECT_EQ(m_scheduler.GetQueueLength(), 0);

  // A corrupt file: false, nothing kept, and the next lookup reads it again.
  ASSERT_TRUE(mu::CreateDir(vrxtest::Wide(m_sRoot + "/17").c_str()));
  ASSERT_TRUE(vrxtest::WriteFile(m_sRoot + "/17/Config.xml", "<vrx:Message xmlns:vrx='u'><vrx:Capture"));
  CCaptureDeviceConfiguration config;
  config.m_wsProductName = L"untouched";
  EXPECT_FALSE(m_pExchange->GetLastDeviceConfig(17, config));
  EXPECT_EQ(config.m_wsProductName, L"untouched");
  EXPECT_EQ(Entries(), 0);
  // A well-formed file without the record is no better.
  ASSERT_TRUE(vrxtest::WriteFile(m_sRoot + "/17/Config.xml", "<vrx:Message xmlns:vrx='u'/>"));
  EXPECT_FALSE(m_pExchange->GetLastDeviceConfig(17, config));
  EXPECT_EQ(Entries(), 0);

  CCaptureDeviceInformationExchange* pWriter = new AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>();
  pWriter->AddRef();
  pWriter->SetDevicesRootDir(g_wsRoot);
  pWriter->AcceptCaptureDeviceConfiguration(Config(17, L"Repaired"));
  pWriter->Release();  // saves on release
  ASSERT_TRUE(m_pExchange->GetLastDeviceConfig(17, config));
  EXPECT_EQ(config.m_wsProductName, L"Repaired");
  EXPECT_EQ(Entries(), 1);

  // An entry that holds something stays when another item fails to load.
  EXPECT_FALSE(m_pExchange->GetLastDeviceStatus(17, status));
  EXPECT_EQ(Entries(), 1);
}

TEST_F(DeviceInformationCacheTest, WithoutFilesRemovalOnlyDrops) {
  Wire(L"");
  m_pExchange->AcceptCaptureDeviceStatus(Status(3, L"Three"));
  m_pExchange->HandleDeviceGeoFences(3, Fences({L"Zone"}));
  EXPECT_EQ(Name(3), L"Three");
  std::wstring wsZone;
  EXPECT_TRUE(m_pExchange->GetLastDeviceZoneName(3, 0, wsZone));
  EXPECT_FALSE(m_pExchange->GetLastDeviceZoneName(3, 1, wsZone));
  m_pExchange->HandleDeviceDisconnection(3);
  Pass(60);
  EXPECT_EQ(Entries(), 0);
  EXPECT_EQ(vrxtest::ShellOutput("find '" + m_sRoot + "' -mindepth 1 | wc -l"), "0");
  EXPECT_EQ(Name(3), L"<none>");

  // Without a scheduler the entry goes at once.
  CCaptureDeviceInformationExchange* pAlone = new AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>();
  pAlone->AddRef();
  pAlone->SetDevicesRootDir(L"");
  pAlone->AcceptCaptureDeviceStatus(Status(4, L"Four"));
  EXPECT_EQ(pAlone->GetMap().GetCount(), 1);
  pAlone->HandleDeviceDisconnection(4);
  EXPECT_EQ(pAlone->GetMap().GetCount(), 0);
  // With files but no scheduler it is written at once.
  pAlone->SetDevicesRootDir(g_wsRoot);
  pAlone->AcceptCaptureDeviceStatus(Status(4, L"Four"));
  pAlone->HandleDeviceDisconnection(4);
  EXPECT_EQ(pAlone->GetMap().GetCount(), 0);
  EXPECT_TRUE(Exists(4, "Status.xml"));
  pAlone->Release();
}

TEST_F(DeviceInformationCacheTest, ALaterDisconnectionMovesTheRemoval) {
  Wire();
  m_pExchange->AcceptCaptureDeviceStatus(Status(17, L"Unit"));
  m_pExchange->HandleDeviceDisconnection(17);
  Pass(30);
  m_pExchange->HandleDeviceDisconnection(17);
  Pass(59);
  EXPECT_EQ(Entries(), 1);
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 0);
  Pass(1);
  EXPECT_EQ(Entries(), 0);
  EXPECT_TRUE(Exists(17, "Status.xml"));
  // A delivery after the disconnection does not cancel the removal.
  m_pExchange->AcceptCaptureDeviceStatus(Status(17, L"Back"));
  m_pExchange->HandleDeviceDisconnection(17);
  Pass(10);
  m_pExchange->AcceptCaptureDeviceStatus(Status(17, L"Back again"));
  Pass(50);
  EXPECT_EQ(Entries(), 0);
  EXPECT_EQ(Name(17), L"Back again");
}

TEST_F(DeviceInformationCacheTest, FailedSaveIsTriedAgainByTheNextSave) {
  Wire();
  // A file where the device folder should be: the save cannot make it.
  ASSERT_TRUE(vrxtest::WriteFile(m_sRoot + "/21", "in the way"));
  m_pExchange->AcceptCaptureDeviceStatus(Status(21, L"Blocked"));
  m_pExchange->SaveDeviceStatus(21);
  EXPECT_EQ(Entries(), 1);
  ASSERT_TRUE(vrxtest::RemoveTree(m_sRoot + "/21"));
  m_pExchange->SaveDeviceStatus(21);
  EXPECT_TRUE(Exists(21, "Status.xml"));
  // A removal whose save fails keeps the entry, so nothing is lost.
  m_pExchange->AcceptCaptureDeviceStatus(Status(22, L"Kept"));
  ASSERT_TRUE(vrxtest::WriteFile(m_sRoot + "/22", "in the way"));
  m_pExchange->HandleDeviceDisconnection(22);
  Pass(60);
  EXPECT_EQ(Name(22), L"Kept");
  ASSERT_TRUE(vrxtest::RemoveTree(m_sRoot + "/22"));
  m_pExchange->SaveAndRemoveAll();
  EXPECT_TRUE(Exists(22, "Status.xml"));
  // The scheduler callbacks do the same.
  m_pExchange->AcceptCaptureDeviceConfiguration(Config(21, L"Cfg"));
  bool bReschedule = false;
  CCaptureDeviceInformationExchange::TimeToSaveConfig(&m_scheduler, m_pExchange, 21, bReschedule);
  EXPECT_TRUE(Exists(21, "Config.xml"));
  EXPECT_FALSE(bReschedule);
}

TEST_F(DeviceInformationCacheTest, ReleaseCancelsPendingRemovalsAndSavesEverything) {
  Wire();
  m_pExchange->AcceptCaptureDeviceStatus(Status(1, L"One"));
  m_pExchange->AcceptCaptureDeviceStatus(Status(2, L"Two"));
  m_pExchange->HandleDeviceGeoFences(2, Fences({L"F"}));
  m_pExchange->HandleDeviceDisconnection(1);
  m_pExchange->HandleDeviceDisconnection(2);
  EXPECT_EQ(m_scheduler.GetQueueLength(), 2);
  m_pExchange->Release();
  m_pExchange = nullptr;
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 0);
  EXPECT_TRUE(Exists(1, "Status.xml"));
  EXPECT_TRUE(Exists(2, "Status.xml"));
  EXPECT_TRUE(Exists(2, "Fences.xml"));
  Pass(120);  // nothing left to run
  EXPECT_EQ(m_scheduler.GetQueueLength(), 0);

  // SaveAndRemoveAll by the owner does the same while the exchange lives.
  m_pExchange = new AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>();
  m_pExchange->AddRef();
  Wire();
  m_pExchange->AcceptCaptureDeviceStatus(Status(7, L"Seven"));
  m_pExchange->SaveAndRemoveAll();
  EXPECT_EQ(Entries(), 0);
  EXPECT_TRUE(Exists(7, "Status.xml"));
  // Without a hub the cache alone answers.
  m_pExchange->SetMessagingProtocol(nullptr);
  EXPECT_EQ(Name(7), L"Seven");
}

// The cache registered with a real hub as its owner wires it: records and
// monitor messages reach it through the hub's list of local monitors, the
// hub answers for its own device, and the removals run on the hub's
// local-storage scheduler.
TEST_F(DeviceInformationCacheTest, ALocalMonitorOfARealHub) {
  vrxtest::CHubTestClock clock;
  vrxtest::CTestHubInstance hub(&clock);
  hub->EnqueueLocalStorageCommands(true);
  CStickyPtr<vrxtest::CTestCaptureDevice> pOwn(
      new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(3, L"Own"));
  hub->RegisterCaptureDeviceHandler(pOwn.Get());
  m_pExchange->SetMessagingProtocol(hub.Get());
  m_pExchange->SetDevicesRootDir(g_wsRoot);
  const int iIdentifier = hub->RegisterMonitorHandler(m_pExchange);
  // The cache lets the hub go before the hub, and its removal scheduler
  // before the clock that scheduler runs on.
  struct SUnwire {
    ~SUnwire() {
      (*ppExchange)->SetMessagingProtocol(nullptr);
      (*ppExchange)->Release();
      *ppExchange = nullptr;
    }
    CCaptureDeviceInformationExchange** ppExchange;
  } unwire{&m_pExchange};

  CMonitorHandlersVector& monitors = hub->GetMonitorHandlers();
  monitors.AcceptCaptureDeviceStatus(Status(21, L"Remote 21"));
  monitors.AcceptCaptureDeviceConfiguration(Config(21, L"Remote product"));
  // Fences come as a monitor message with the fences' text attached.
  CEasyXML document;
  CEasyXMLNode xnRoot = document.AddRoot(L"vrx:Fences", mu::g_wszSystemNamespaceURI);
  SGeoFences fences = Fences({L"Gate"});
  ASSERT_TRUE(fences.SyncXML(xnRoot, true));
  std::string sFences;
  ASSERT_TRUE(document.GetXML(sFences));
  SMonitorMessage message;
  message.m_iType = SMonitorMessage::MMT_DEVICE_GEO_FENCES;
  message.m_iDeviceID = 21;
  message.m_pExtraData = &sFences[0];
  message.m_iDataSize = static_cast<int>(sFences.size());
  EXPECT_TRUE(monitors.SendMonitorMessage(iIdentifier, message));
  std::wstring wsZone;
  EXPECT_TRUE(m_pExchange->GetLastDeviceZoneName(21, 0, wsZone));
  EXPECT_EQ(wsZone, L"Gate");

  // The hub knows its own device; the cache answers for the remote one.
  EXPECT_EQ(Name(3), L"Own");
  EXPECT_EQ(Name(21), L"Remote 21");
  EXPECT_EQ(Entries(), 1);

  // The device's disconnection, as the hub distributes it to every local
  // monitor.
  SMonitorMessage gone;
  gone.m_iType = SMonitorMessage::MMT_DEVICE_DISCONNECTION;
  gone.m_iDeviceID = 21;
  hub->DistributeMonitorMessage(gone, 0);
  IScheduler* pStorage = hub->GetLocalStorageScheduler();
  clock.Advance(59 * SECOND);
  pStorage->Poll();
  EXPECT_EQ(Entries(), 1);
  clock.Advance(SECOND);
  pStorage->Poll();
  EXPECT_EQ(Entries(), 0);
  EXPECT_TRUE(Exists(21, "Status.xml"));
  EXPECT_TRUE(Exists(21, "Config.xml"));
  EXPECT_TRUE(Exists(21, "Fences.xml"));
  EXPECT_FALSE(Exists(3, "Status.xml"));
  // Read back from its files once it is gone from memory.
  EXPECT_EQ(Name(21), L"Remote 21");
}
