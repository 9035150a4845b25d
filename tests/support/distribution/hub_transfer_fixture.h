// Two hubs over 127.0.0.1 for the file transfer tests: hub A (the unit,
// whose recordings folder holds the files) connects to hub B, whose
// download agents fetch files from A's upload agents; the sinks the
// downloads write into and the fixture's transfers.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/FileAccess.h"
#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"
#include "distribution/DistributionServices.h"
#include "distribution/DownloadAgentsCollection.h"
#include "distribution/FilePublishing.h"
#include "messaging/hub/CaptureDeviceChannel.h"
#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "support/distribution/distribution_test_support.h"
#include "support/transport/udp_relay.h"

namespace vrxtest {


inline constexpr const wchar_t* kTransferRecordings = L"/media/sda1/vrx/Recordings/";

class CTransferRecorders : public vrxtest::CTestRecorders {
 public:
  std::wstring GetRootDirectory(EFileTransferCategory eCategory) override {
    return eCategory == FTC_RECORDING || eCategory == FTC_DOWNLOADS ? kTransferRecordings : L"";
  }
};

// Services below this layer: recorders that give the recordings root.
class CTransferServices : public IHubServicesFactory {
 public:
  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage*) override {
    m_pRecorders->AddRef();
    return m_pRecorders.Get();
  }
  CStickyPtr<CTransferRecorders> m_pRecorders{new AutoDeleteThreadObjectImpl<CTransferRecorders>()};
};

// Hub B's factory: this layer's services, keeping the download agents and
// the file publishers for the test.
class CKeepingDownloads : public IHubServicesFactory {
 public:
  // pBelow: the services below this layer (none by default).
  explicit CKeepingDownloads(IHubServicesFactory* pBelow = nullptr) : m_Services(pBelow) {}
  IStreamingMap* CreateStreamingMap(IHubMediaDistribution* pHub) override {
    return m_Services.CreateStreamingMap(pHub);
  }
  IFileTransferAgents* CreateUploadAgents(IHubStorage* pHub) override {
    return m_Services.CreateUploadAgents(pHub);
  }
  IFileTransferAgents* CreateDownloadAgents(IHubStorage* pHub) override {
    return Keep(m_Services.CreateDownloadAgents(pHub), m_pDownloads);
  }
  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage* pHub) override {
    return m_Services.CreateRecordersCollection(pHub);
  }
  IRemoteFilePublishers* CreateRemoteFilePublishers(IHubStorage* pHub, IHubServerLookup* pServers) override {
    return Keep(m_Services.CreateRemoteFilePublishers(pHub, pServers), m_pPublishers);
  }
  // Keeps a made object for the test and hands it on to the hub.
  template <class TKept, class TMade>
  static TMade* Keep(TMade* pMade, CStickyPtr<TKept>& pKept) {
    pKept = dynamic_cast<TKept*>(pMade);
    return pMade;
  }
  CDistributionServices m_Services;
  CStickyPtr<CDownloadAgentsCollection> m_pDownloads;
  CStickyPtr<CRemoteFilePublishersMap> m_pPublishers;
};

// Real sockets, claiming the given local addresses.
class CAddressedProvider : public CPlainSocketsProvider {
 public:
  explicit CAddressedProvider(std::vector<std::string> vAddresses) : m_vAddresses(std::move(vAddresses)) {}
  bool GetLocalIPAddress(int iIndex, char* szOut) override {
    if (iIndex < 0 || iIndex >= static_cast<int>(m_vAddresses.size())) return false;
    std::snprintf(szOut, 16, "%s", m_vAddresses[static_cast<size_t>(iIndex)].c_str());
    return true;
  }

 private:
  const std::vector<std::string> m_vAddresses;
};

// Hub B: serves TCP on 127.0.0.1 with the unit's device password.
struct SReceivingHub {
  explicit SReceivingHub(CPlainSocketsProvider& provider, IHubServicesFactory* pBelow = nullptr)
      : services(pBelow), hub(nullptr, &services) {
    CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.SetAllowUnlistedUsers(false);
    tables.Change([](CAccessPermissionTables::STables& lists) {
      lists.m_vDevicePasswordTable.push_back({vrxtest::kUnitDevice, L"unitpw", L""});
    });
    iTCPPort = vrxtest::FreeTcpPort();
    iUDPPort = vrxtest::FreeTcpPort();
    bServing = hub->StartServer(&provider, "127.0.0.1", iTCPPort, iUDPPort);
  }
  ~SReceivingHub() {
    hub->DisconnectEverything();
    services.m_pDownloads.Reset();  // the hub holds the last reference, as in the unit
    services.m_pPublishers.Reset();
  }
  CMessagingConnnectionContext* UnitContext(CStickyScope& scope) {
    CStickyScope channelScope;
    CCaptureDeviceChannel* pChannel =
        hub->GetCaptureDeviceChannels()->FindChannel(vrxtest::kUnitDevice, channelScope);
    return pChannel ? pChannel->GetDefaultConnectionContext(scope) : nullptr;
  }
  CKeepingDownloads services;
  CTestHubInstance hub;
  int iTCPPort = 0;
  int iUDPPort = 0;
  bool bServing = false;
};

// Writes a download into a file of the test's folder.
class CFileSink : public IRandomPositionWriter, public IFileDownloadProgressInterface {
 public:
  explicit CFileSink(const std::string& sPath) { m_bOpen = m_File.Open(vrxtest::Wide(sPath).c_str(), CFileAccess::FM_CreateOrTruncate); }
  bool WriteBlock(unsigned long long ullPosition, unsigned int uiSize, const void* pData) override {
    return m_bOpen && m_File.WriteBlock(ullPosition, uiSize, pData);
  }
  void HandleTransportProgress(const std::wstring&, uint64_t, uint64_t, int) override {}
  void HandleTransferEnd(EFileTransferEndReason eReason) override {
    m_File.Close();
    m_vEnds.push_back(eReason);
  }
  CFileAccess m_File;
  bool m_bOpen = false;
  std::vector<EFileTransferEndReason> m_vEnds;
};

// Closes the agents before the sinks they tell go, also when a check fails.
struct SReleaseDownloadAgents {
  CDownloadAgentsCollection& agents;
  ~SReleaseDownloadAgents() { agents.ReleaseAllResources(); }
};

inline std::string TransferBytes(size_t nLength, unsigned uSeed) {
  std::string s(nLength, '\0');
  uint32_t x = uSeed * 2654435761u + 3;
  for (size_t i = 0; i < nLength; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

inline std::string Sha256File(const std::string& sPath) {
  const std::string sLine = vrxtest::ShellOutput("sha256sum '" + sPath + "'");
  return sLine.substr(0, sLine.find(' '));
}

class HubFileTransfer : public ::testing::Test {
 protected:
  // Files that take a while to make are made before the hubs connect.
  virtual void PrepareFiles() {}
  void SetUp() override {
    std::error_code error;
    std::filesystem::create_directories(m_sRecordings + "/2026-12-19", error);
    PrepareFiles();
    ASSERT_TRUE(m_unit.bServing);
    m_unit.pDevice->m_Config.m_wsDevicePassword = L"unitpw";
    m_pB = std::make_unique<SReceivingHub>(m_unit.provider, ReceivingHubServices());
    ASSERT_TRUE(m_pB->bServing);
    ASSERT_TRUE(m_pB->services.m_pDownloads.Get() != nullptr);
    Connect();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Pump([&] {
      CStickyScope scope;
      return m_pB->UnitContext(scope) != nullptr;
    })) << Logs();
    Connected();
  }
  // A connects to B: over TCP here.
  virtual void Connect() {
    ASSERT_NE(m_unit.hub->StartConnectionToServer(&m_unit.provider, "127.0.0.1", m_pB->iTCPPort, 0, nullptr, false,
                                                  TLP_TCP, nullptr),
              nullptr);
  }
  virtual void Connected() {}
  // The services below hub B's distribution layer: none unless a test
  // needs B's storage areas.
  virtual IHubServicesFactory* ReceivingHubServices() { return nullptr; }
  void TearDown() override {
    if (m_pRelay) m_pRelay->Stop();
    if (m_pB) m_pB->hub->DisconnectEverything();
    m_unit.hub->DisconnectEverything();
  }
  bool Pump(const std::function<bool()>& fnCondition) {
    return vrxtest::PumpUntil(
        m_unit.provider.Listener(),
        [&] {
          if (m_bClockFollowsTime) {
            // A's clock keeps up with the real one.
            const long long llNow = static_cast<long long>(mu::GetTimestamp());
            if (m_llLastTime > 0 && llNow > m_llLastTime) m_unit.clock.Advance(llNow - m_llLastTime);
            m_llLastTime = llNow;
          }
          (void)m_unit.hub->GetScheduler()->Poll();
          (void)m_pB->hub->GetScheduler()->Poll();
          return fnCondition();
        },
        120000);
  }
  std::string Logs() { return "\nA:\n" + m_unit.hub.Logger().Dump() + "\nB:\n" + m_pB->hub.Logger().Dump(); }
  CDownloadAgentsCollection& Downloads() { return *m_pB->services.m_pDownloads.Get(); }

  CTransferServices m_below;
  SDistributionUnit m_unit{&m_below};  // hub A
  std::unique_ptr<SReceivingHub> m_pB;
  std::unique_ptr<vrxtest::CUdpRelay> m_pRelay;
  // Over a lossy path A's session needs its timers (resends, answers).
  bool m_bClockFollowsTime = false;
  long long m_llLastTime = 0;
  vrxtest::TempDir m_temp;
  std::string m_sRecordings = mu::UnitPath(std::string("/media/sda1/vrx/Recordings"));

  // Each size in turn: made on A, fetched by a download agent of B,
  // sha256-equal; then every pool is full again.
  void TransferFiles(const std::vector<size_t>& vSizes);
  // Two downloads of one file of nSize bytes; A drops the connection once
  // the first has 100000 bytes: each ends with the reason it had.
  void LoseConnectionMidway(size_t nSize);
};

inline void HubFileTransfer::TransferFiles(const std::vector<size_t>& vSizes) {
  const int iPoolA = m_unit.hub->GetBinaryPacketsAvailableCount();
  const int iPoolB = m_pB->hub->GetBinaryPacketsAvailableCount();
  unsigned uSeed = 0;
  for (size_t nSize : vSizes) {
    SCOPED_TRACE(nSize);
    const std::string sName = "clip-" + std::to_string(nSize) + ".mp4";
    const std::string sSource = m_sRecordings + "/2026-12-19/" + sName;
    ASSERT_TRUE(vrxtest::WriteFile(sSource, TransferBytes(nSize, ++uSeed)));
    CFileSink sink(m_temp.File("got-" + sName));
    ASSERT_TRUE(sink.m_bOpen);
    CStickyScope contextScope;
    CMessagingConnnectionContext* pContext = m_pB->UnitContext(contextScope);
    ASSERT_NE(pContext, nullptr);
    int iID = 0;
    // The agent goes before its sink does, also when a check fails.
    struct SCloseAgent {
      CDownloadAgentsCollection& agents;
      const int& iAgent;
      ~SCloseAgent() { agents.CloseDownloadAgent(iAgent, FTER_UNKNOWN); }
    } closeAgent{Downloads(), iID};
    {
      CStickyScope scope;
      CFileDownloadAgent* pAgent = Downloads().CreateDownloadAgent(scope);
      pAgent->SetConnection(pContext);
      pAgent->SetStorageHostType(SHT_NODE);
      pAgent->SetDownloadRequestParams(FTC_RECORDING, L"2026-12-19", vrxtest::Wide(sName), 0);
      pAgent->SetWriter(&sink);
      pAgent->SetProgressSink(&sink);
      iID = pAgent->GetAgentID();
      ASSERT_TRUE(pAgent->StartDownload());
    }
    ASSERT_TRUE(Pump([&] { return !sink.m_vEnds.empty(); })) << Logs();
    EXPECT_EQ(sink.m_vEnds, std::vector<EFileTransferEndReason>{FTER_COMPLETE});
    ASSERT_TRUE(Pump([&] {
      CStickyScope scope;
      return Downloads().GetFileDownloadAgent(iID, scope) == nullptr;
    }));
    EXPECT_EQ(std::filesystem::file_size(m_temp.File("got-" + sName)), nSize);
    EXPECT_EQ(Sha256File(m_temp.File("got-" + sName)), Sha256File(sSource));
    std::filesystem::remove(m_temp.File("got-" + sName));
  }
  // Every pool is full again once the uploads have ended: an upload agent
  // whose last acknowledgement was lost keeps that block until its idle
  // limit closes it (A's clock is the test's).
  EXPECT_TRUE(Pump([&] {
    m_unit.clock.Advance(1000000);
    return m_unit.hub->GetBinaryPacketsAvailableCount() >= iPoolA &&
           m_pB->hub->GetBinaryPacketsAvailableCount() >= iPoolB;
  })) << m_unit.hub->GetBinaryPacketsAvailableCount() << " of " << iPoolA;
}

inline void HubFileTransfer::LoseConnectionMidway(size_t nSize) {
  const std::string sSource = m_sRecordings + "/2026-12-19/big.mp4";
  ASSERT_TRUE(vrxtest::WriteFile(sSource, TransferBytes(nSize, 4)));
  CStickyScope contextScope;
  CMessagingConnnectionContext* pContext = m_pB->UnitContext(contextScope);
  ASSERT_NE(pContext, nullptr);
  CFileSink first(m_temp.File("first"));
  CFileSink second(m_temp.File("second"));
  SReleaseDownloadAgents releaseAgents{Downloads()};
  for (CFileSink* pSink : {&first, &second}) {
    CStickyScope scope;
    CFileDownloadAgent* pAgent = Downloads().CreateDownloadAgent(scope);
    pAgent->SetConnection(pContext);
    pAgent->SetDownloadRequestParams(FTC_RECORDING, L"2026-12-19", L"big.mp4", 0);
    pAgent->SetWriter(pSink);
    pAgent->SetProgressSink(pSink);
    if (pSink == &second) pAgent->SetEndReason(FTER_USER_ABORT);
    ASSERT_TRUE(pAgent->StartDownload());
  }
  ASSERT_TRUE(Pump([&] { return std::filesystem::file_size(m_temp.File("first")) > 100000; })) << Logs();
  m_unit.hub->DisconnectEverything();
  ASSERT_TRUE(Pump([&] { return !first.m_vEnds.empty() && !second.m_vEnds.empty(); })) << Logs();
  EXPECT_EQ(first.m_vEnds, std::vector<EFileTransferEndReason>{FTER_UNKNOWN});
  EXPECT_EQ(second.m_vEnds, std::vector<EFileTransferEndReason>{FTER_USER_ABORT});
  EXPECT_EQ(Downloads().GetAgentsCount(), 0);
}

}  // namespace vrxtest
