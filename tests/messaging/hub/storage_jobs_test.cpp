// The hub's writes to local storage through a real hub: device locations
// logged in their device's history (which ones, and in whose), written at
// once or, with local storage commands, by one "flush locations" job at a
// time; downloaded file blocks handed to their agent at once or by a job
// on the local-storage scheduler, whose packet goes back to the pool
// exactly once whether the job runs, is aborted or the hub is released.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::SPeer;

constexpr int kOwn = 1;      // this unit's own device
constexpr int kRemote = 9;   // a remote device reached over m_device
constexpr int kUnknown = 77;  // no device of that ID

// The test factory with download agents too.
class CStorageServices : public vrxtest::CTestServicesFactory {
 public:
  IFileTransferAgents* CreateDownloadAgents(IHubStorage*) override {
    m_pDownloads->AddRef();
    return m_pDownloads.Get();
  }
  vrxtest::CTestTransferAgents& Downloads() { return *m_pDownloads.Get(); }

 private:
  CStickyPtr<vrxtest::CTestTransferAgents> m_pDownloads{
      new AutoDeleteThreadObjectImpl<vrxtest::CTestTransferAgents>()};
};

// A real hub with recorders, this unit's device, a local monitor and a
// remote device over m_device; bGPSTime: both devices can give a GPS time.
struct SStorageRig {
  explicit SStorageRig(bool bRecordLocations, bool bGPSTime = false) {
    services.m_bWithRecorders = true;
    services.Recorders().m_bRecordLocations = bRecordLocations;
    hub = std::make_unique<vrxtest::CTestHubInstance>(nullptr, &services);
    pOwn.Reset(new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(kOwn, L"Own"));
    pOwn->m_Extension.m_GPS.m_bHasGlobalTime = bGPSTime;
    Hub()->RegisterCaptureDeviceHandler(pOwn.Get());
    pMonitor.Reset(new AutoDeleteThreadObjectImpl<vrxtest::CTestMonitor>());
    (void)Hub()->RegisterMonitorHandler(pMonitor.Get());
    CCaptureDeviceChannel* pRemote = vrxtest::NewDeviceChannel(kRemote, L"Remote");
    pRemote->ChangeRecords([bGPSTime](SCaptureDeviceRecords& records) {
      records.m_Extension.m_GPS.m_bHasGlobalTime = bGPSTime;
    });
    bool bNewContext = false;
    bool bNewDevice = false;
    pRemote->AddConnectionContext(device.Get());
    EXPECT_TRUE(Hub()->GetCaptureDeviceChannels()->AcceptNewCaptureDeviceChannel(
        pRemote, device.Get(), bNewContext, bNewDevice));
    pRemote->Release();
    iFree = Hub()->GetBinaryPacketsAvailableCount();
  }
  ~SStorageRig() {
    Hub()->GetCaptureDeviceChannels()->LoseAllDevices();
    Hub()->UnregisterMonitors();
    Hub()->UnregisterCaptureDevices();
  }

  CMessagingProtocolManagement* Hub() { return hub->Get(); }
  // The hub's own locations history (made first, at start-up).
  vrxtest::CTestHistory* CommonLocations() { return services.Histories().at(0); }
  // What the remote device's own history (made on first use) holds.
  std::vector<std::string> RemoteLocations() {
    auto v = services.Histories();
    return v.size() > 2 ? v.back()->Events() : std::vector<std::string>();
  }
  // A location of the device, with a GPS time when uTime is not 0, handed
  // to the hub as a dispatch does.
  void Distribute(int iDeviceID, unsigned int uTime) {
    SLocationPacket location;
    location.m_iDeviceID = iDeviceID;
    location.m_iFlags = SLocationPacket::LPF_POSITION;
    if (uTime) {
      location.m_iFlags |= SLocationPacket::LPF_GLOBAL_TIME;
      location.m_uGlobalTime = uTime;
    }
    location.m_dLatitude = 32.1;
    location.m_dLongitude = 34.8;
    SBinaryPacketFields* p = Hub()->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(p->AllocateLocationPacket(location));
    ASSERT_TRUE(p->GetLocationPacket(location));
    p->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
    EXPECT_TRUE(Hub()->DistributeDeviceLocation(location, p, true));
  }

  CStorageServices services;
  std::unique_ptr<vrxtest::CTestHubInstance> hub;
  CStickyPtr<vrxtest::CTestCaptureDevice> pOwn;
  CStickyPtr<vrxtest::CTestMonitor> pMonitor;
  SPeer device{true, "10.0.0.3"};
  int iFree = 0;
};

// ---- Locations ----

TEST(StorageJobs, ALocationIsLoggedWhenItsTimeIsUsableOrItsDeviceHasNoGPSTime) {
  constexpr unsigned int kDated = 1797580800u;  // a full date
  struct SCase {
    const char* szName;
    int iDeviceID;
    bool bDeviceHasGPSTime;
    unsigned int uTime;
    bool bRecording;
    std::vector<std::string> vCommon;  // what the hub's own history holds after
    std::vector<std::string> vRemote;  // and the remote device's
  };
  const std::vector<SCase> vCases = {
      {"own, no GPS time, none given", kOwn, false, 0, true, {"location 1 now"}, {}},
      {"own, GPS time, none given", kOwn, true, 0, true, {}, {}},
      {"own, GPS time, time of day only", kOwn, true, 86400, true, {}, {}},
      {"own, GPS time, dated", kOwn, true, kDated, true, {"location 1 now"}, {}},
      {"own, not recording", kOwn, false, 0, false, {}, {}},
      {"remote, no GPS time", kRemote, false, 0, true, {}, {"location 9 now"}},
      {"remote, GPS time, none given", kRemote, true, 0, true, {}, {}},
      {"remote, GPS time, dated", kRemote, true, kDated, true, {}, {"location 9 now"}},
      // A device nobody knows cannot tell whether it has GPS time.
      {"unknown, none given", kUnknown, false, 0, true, {}, {}},
      {"unknown, dated", kUnknown, false, kDated, true, {"location 77 now"}, {}},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    SStorageRig rig(c.bRecording, c.bDeviceHasGPSTime);
    IScheduler* pScheduler = rig.Hub()->GetLocalStorageScheduler();
    const int iJobs = pScheduler->GetQueueLength();
    rig.Distribute(c.iDeviceID, c.uTime);
    EXPECT_EQ(c.vCommon, rig.CommonLocations()->Events());
    EXPECT_EQ(c.vRemote, rig.RemoteLocations());
    // Logged or not, every location is distributed, and its packet ends in
    // the pool.
    EXPECT_EQ(std::vector<std::string>{"location"}, rig.pMonitor->Calls());
    EXPECT_EQ(rig.iFree, rig.Hub()->GetBinaryPacketsAvailableCount());
    // Without local storage commands no job writes them.
    EXPECT_EQ(iJobs, pScheduler->GetQueueLength());
  }
}

TEST(StorageJobs, WithLocalStorageOneFlushJobAtATimeWritesTheKeptLocations) {
  SStorageRig rig(true);
  rig.Hub()->EnqueueLocalStorageCommands(true);
  IScheduler* pStorage = rig.Hub()->GetLocalStorageScheduler();
  ASSERT_NE(rig.Hub()->GetScheduler(), pStorage);
  vrxtest::CTestHistory* pCommon = rig.CommonLocations();

  // Three locations wait in memory for one flush.
  for (int i = 0; i < 3; ++i) rig.Distribute(kOwn, 0);
  EXPECT_EQ(std::vector<std::string>(3, "location 1"), pCommon->Events());
  EXPECT_TRUE(rig.Hub()->IsLocationsFlushPending());
  EXPECT_EQ(1, pStorage->GetQueueLength());
  (void)pStorage->Poll();
  EXPECT_EQ(0, pStorage->GetQueueLength());
  EXPECT_FALSE(rig.Hub()->IsLocationsFlushPending());
  EXPECT_EQ("written", pCommon->Events().back());

  // The next location asks for a flush of its own.
  rig.Distribute(kOwn, 0);
  EXPECT_TRUE(rig.Hub()->IsLocationsFlushPending());
  EXPECT_EQ(1, pStorage->GetQueueLength());
  (void)pStorage->Poll();
  EXPECT_EQ((std::vector<std::string>{"location 1", "location 1", "location 1", "written",
                                      "location 1", "written"}),
            pCommon->Events());
  EXPECT_EQ(rig.iFree, rig.Hub()->GetBinaryPacketsAvailableCount());
}

TEST(StorageJobs, ALocationLoggedJustAfterAFlushWroteGetsAFlushOfItsOwn) {
  SStorageRig rig(true);
  rig.Hub()->EnqueueLocalStorageCommands(true);
  IScheduler* pStorage = rig.Hub()->GetLocalStorageScheduler();
  vrxtest::CTestHistory* pCommon = rig.CommonLocations();
  // Another location arrives the moment the first flush has written.
  bool bOnce = true;
  pCommon->m_fnAfterWrite = [&] {
    if (!bOnce) return;
    bOnce = false;
    rig.Distribute(kOwn, 0);
  };
  rig.Distribute(kOwn, 0);
  while (pStorage->GetQueueLength() > 0) (void)pStorage->Poll();
  // The late one is not left waiting for a flush that already ran.
  EXPECT_EQ((std::vector<std::string>{"location 1", "written", "location 1", "written"}),
            pCommon->Events());
  EXPECT_FALSE(rig.Hub()->IsLocationsFlushPending());
  pCommon->m_fnAfterWrite = nullptr;
}

TEST(StorageJobs, AFullLocationsListStillAsksForItsFlush) {
  SStorageRig rig(true);
  rig.Hub()->EnqueueLocalStorageCommands(true);
  IScheduler* pStorage = rig.Hub()->GetLocalStorageScheduler();
  vrxtest::CTestHistory* pCommon = rig.CommonLocations();
  pCommon->m_iCapacity = 1;
  rig.Distribute(kOwn, 0);
  (void)pStorage->Poll();
  // Full at once: the location is refused, and a flush makes room.
  pCommon->m_iCapacity = 0;
  rig.Distribute(kOwn, 0);
  EXPECT_EQ(1, pStorage->GetQueueLength());
  (void)pStorage->Poll();
  EXPECT_EQ((std::vector<std::string>{"location 1", "written", "written"}), pCommon->Events());
}

// ---- Downloaded file blocks ----

constexpr int kAgent = 5;

// A type 14 block of the agent (or, bDevice, a type 15 block of the
// connection itself, with the file's size) at that offset.
bool FileBlock(SBinaryPacketFields& p, bool bDevice, int iConnectionIndex, uint64_t ullOffset,
               const std::string& sData) {
  p.m_bptPacketType =
      bDevice ? SBinaryPacketFields::BPT_DEVICE_FILE_BLOCK : SBinaryPacketFields::BPT_FILE_BLOCK;
  p.m_dwDeviceID = static_cast<uint32_t>(iConnectionIndex);
  p.m_dwExchangeID = kAgent;
  p.m_ullBlockOffset = ullOffset;
  p.m_ullFileSize = 8;
  p.m_pPayloadPtr = reinterpret_cast<const unsigned char*>(sData.data());
  p.m_iPayloadLength = static_cast<int>(sData.size());
  p.m_dwBlockCRC = SBinaryPacketFields::CalculateBlockCRC(sData.data(), static_cast<int>(sData.size()));
  return p.CreatePacketFromItems();
}

class SavedBlocksTest : public ::testing::TestWithParam<bool> {
 protected:
  SavedBlocksTest() {
    m_services.Downloads().AddDownload(kAgent, m_device->GetConnectionIndex(), m_device.Get());
  }
  CMessagingProtocolManagement* Hub() { return m_rig.Hub(); }

  SStorageRig m_rig{false};
  CStorageServices& m_services = m_rig.services;
  SPeer& m_device = m_rig.device;
  const int m_iFree = m_rig.iFree;
  // A block as the connection reads it: from a buffer that is gone
  // afterwards; the packet given back when the dispatch leaves it.
  void Receive(uint64_t ullOffset, const char* szData) {
    SBinaryPacketFields* p = Hub()->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
    ASSERT_NE(nullptr, p);
    {
      std::string sData(szData);
      ASSERT_TRUE(FileBlock(*p, GetParam(), m_device->GetConnectionIndex(), ullOffset, sData));
      // The packet is read in place from the connection's buffer.
      std::string sWire(reinterpret_cast<const char*>(p->m_pPacketBytes),
                        static_cast<size_t>(p->m_iPacketLength));
      ASSERT_EQ(SBinaryPacketFields::BPR_OK,
                p->ReadItemsFromPacket(sWire.data(), static_cast<int>(sWire.size())));
      bool bReturnPacket = false;
      {
        CMutexProtection lock(m_device->GetConversationMutex());
        EXPECT_TRUE(Hub()->DispatchContextPacket(m_device.Get(), p, bReturnPacket));
      }
      if (bReturnPacket) Hub()->ReturnPacket(p);
      // The reading buffer is overwritten and goes.
      sWire.assign(sWire.size(), '\0');
    }
  }
  std::vector<std::string> Blocks() {
    std::vector<std::string> v;
    for (const std::string& s : m_services.Downloads().Calls())
      if (s.rfind("size", 0) != 0) v.push_back(s);
    return v;
  }
};

TEST_P(SavedBlocksTest, WithoutLocalStorageTheAgentTakesTheBlockAtOnce) {
  Receive(0, "abcd");
  Receive(4, "efgh");
  std::vector<std::string> vExpected = {"block 0 abcd", "block 4 efgh"};
  // The device block gives the file's size: the agent is done and closed.
  if (GetParam()) vExpected.push_back("close 5 1");
  EXPECT_EQ(vExpected, Blocks());
  EXPECT_EQ(0, m_services.Recorders().m_iOldFilesRemovals.load());
  EXPECT_EQ(m_iFree, Hub()->GetBinaryPacketsAvailableCount());
}

TEST_P(SavedBlocksTest, TheSaveJobHandsTheBlockOverAndGivesThePacketBackOnce) {
  Hub()->EnqueueLocalStorageCommands(true);
  IScheduler* pStorage = Hub()->GetLocalStorageScheduler();
  Receive(0, "abcd");
  // The job holds the packet; the agent has heard nothing yet.
  EXPECT_TRUE(Blocks().empty());
  EXPECT_EQ(1, pStorage->GetQueueLength());
  EXPECT_EQ(m_iFree - 1, Hub()->GetBinaryPacketsAvailableCount());
  // A packet taken now would be the job's if it had been given back early.
  SBinaryPacketFields* pWitness = Hub()->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
  ASSERT_NE(nullptr, pWitness);
  (void)pStorage->Poll();
  // The block the job saves is the packet's own copy.
  EXPECT_EQ(std::vector<std::string>{"block 0 abcd"}, Blocks());
  EXPECT_EQ(1, m_services.Recorders().m_iOldFilesRemovals.load());
  EXPECT_EQ(m_iFree - 1, Hub()->GetBinaryPacketsAvailableCount());
  Hub()->ReturnPacket(pWitness);
  EXPECT_EQ(m_iFree, Hub()->GetBinaryPacketsAvailableCount());

  Receive(4, "efgh");
  (void)pStorage->Poll();
  if (GetParam()) {
    EXPECT_EQ("close 5 1", Blocks().back());
  }
  EXPECT_EQ(m_iFree, Hub()->GetBinaryPacketsAvailableCount());
}

TEST_P(SavedBlocksTest, AnAbortedOrReleasedSaveJobOnlyGivesThePacketBack) {
  Hub()->EnqueueLocalStorageCommands(true);
  IScheduler* pStorage = Hub()->GetLocalStorageScheduler();
  Receive(0, "abcd");
  SBinaryPacketFields* pWitness = Hub()->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
  ASSERT_NE(nullptr, pWitness);
  EXPECT_EQ(1, pStorage->AbortAll());
  EXPECT_EQ(m_iFree - 1, Hub()->GetBinaryPacketsAvailableCount());
  Hub()->ReturnPacket(pWitness);

  // A job still waiting when the hub is released.
  Receive(0, "abcd");
  pWitness = Hub()->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
  ASSERT_NE(nullptr, pWitness);
  Hub()->ReleaseAllResources();
  EXPECT_EQ(0, pStorage->GetQueueLength());
  EXPECT_EQ(m_iFree - 1, Hub()->GetBinaryPacketsAvailableCount());
  Hub()->ReturnPacket(pWitness);
  EXPECT_EQ(m_iFree, Hub()->GetBinaryPacketsAvailableCount());
  EXPECT_TRUE(Blocks().empty());
  EXPECT_EQ(0, m_services.Recorders().m_iOldFilesRemovals.load());
}

TEST_P(SavedBlocksTest, ASaveJobRunWhileTheHubIsReleasedOnlyGivesThePacketBack) {
  Hub()->EnqueueLocalStorageCommands(true);
  Receive(0, "abcd");
  // Release takes the jobs off; one already running finds the hub
  // releasing. Its job is run by hand after the release here.
  SBinaryPacketFields* p = Hub()->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
  ASSERT_NE(nullptr, p);
  const std::string sData = "ijkl";
  ASSERT_TRUE(FileBlock(*p, GetParam(), m_device->GetConnectionIndex(), 8, sData));
  Hub()->ReleaseAllResources();
  bool bReschedule = true;
  Hub()->TimeToSaveDownloadedBlock(nullptr, p, 0, bReschedule);
  EXPECT_FALSE(bReschedule);
  EXPECT_EQ(m_iFree, Hub()->GetBinaryPacketsAvailableCount());
  EXPECT_TRUE(Blocks().empty());
}

INSTANTIATE_TEST_SUITE_P(NodeAndDeviceBlocks, SavedBlocksTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "DeviceBlock" : "NodeBlock");
                         });

}  // namespace
