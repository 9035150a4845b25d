// Test support for the hub's remote device and monitor channels: a real
// connection context over a fake connection (SPeer), a history and a
// streaming map that record what they are told, and a services factory
// that makes them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/connection/ContextChunkReading.h"
#include "messaging/hub/CaptureDeviceChannel.h"
#include "messaging/hub/HubServices.h"
#include "messaging/hub/MonitorChannel.h"
#include "support/messaging/connection_test_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/transport/fake_provider.h"

namespace vrxtest {

// One real context with its own peer (a fake connection), accepted by this
// unit's server or opened by it, in the XML format so that texts can be
// read back; it takes device datagrams unless told otherwise.
struct SPeer {
  // With pHub the context talks to that hub (a real one) in place of its own.
  // An opened context speaks eFormat (CF_VRX_BIN carries binary packets).
  explicit SPeer(bool bAccepted = true, const char* szAddress = "10.1.2.3",
                 IMessagingProtocolManagement* pHub = nullptr,
                 EConnectionFormat eFormat = CF_VRX_XML) {
    pConnection = NewFakeConnection();
    pConnection->AddRef();
    pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    pContext->AddRef();
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->SetTCPContextParameters(pHub ? pHub : &hub, pConnection, bAccepted, szAddress, szAddress, 40001,
                                      false, &logger, &provider, eFormat, false);
    pContext->SetTransportProtocol(TLP_TCP);
    pContext->SetAcceptsDeviceMedia(true);
    // An accepted peer's format is learnt from its first message.
    if (bAccepted) {
      pConnection->Feed(Message(""));
      (void)pContext->Conversation();
    }
  }
  ~SPeer() {
    pContext->Release();
    pConnection->Release();
  }
  SPeer(const SPeer&) = delete;
  SPeer& operator=(const SPeer&) = delete;

  CMessagingConnnectionContext* operator->() const { return pContext; }
  CMessagingConnnectionContext* Get() const { return pContext; }
  // The context's reference count now (taken and given back).
  int References() {
    const int iCount = pContext->AddRef() - 1;
    pContext->Release();
    return iCount;
  }
  std::string Sent() const { return pConnection->Sent(); }
  // The bytes arrive from the peer and the context reads them.
  void Receive(const std::string& sBytes) {
    pConnection->Feed(sBytes);
    CMutexProtection lock(pContext->GetConversationMutex());
    (void)pContext->Conversation();
  }
  // The devices queued for introduction on the context.
  std::set<int> DevicesToSend() { return pContext->GetDevicesToSend(); }
  // The device counts as introduced (its messages went).
  void MarkIntroduced(int iDeviceID) { pContext->MarkDeviceSent(iDeviceID); }

  CTestHub hub;
  CRecordingXMLLogger logger;
  CFakeProvider provider;
  CFakeConnection* pConnection;
  CMessagingConnnectionContext* pContext;
};

// A received message as the context's dispatch hands it to the hub: its
// text and its first child element.
struct SHandledMessage {
  explicit SHandledMessage(const std::string& sText) {
    channel.m_sXMLMessage = sText;
    CEasyXMLNode xnRoot = document.LoadFromText(sText.data(), static_cast<int>(sText.size()));
    if (xnRoot.IsValid()) channel.m_xnCurrentChild = xnRoot.GetFirstChild();
  }
  SConnectionChannelContext* Get() { return &channel; }
  CEasyXML document;
  SConnectionChannelContext channel;
};

// A daily history that records the events it is given.
class CTestHistory : public IRecordingHistory {
 public:
  void CloseFiles() override {}
  void LogEvent(const SCaptureDeviceEvent& event, bool bWriteNow) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vEvents.push_back(std::to_string(event.m_iDeviceID) + ":" +
                        std::to_string(static_cast<int>(event.m_eType)) + (bWriteNow ? " now" : ""));
  }
  void HandleConfigurationChange() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iConfigurationChanges;
  }
  // Each location as "location <device ID>" (" now" when written at once);
  // the others wait in memory, up to m_iCapacity (then -1, not kept).
  int LogLocation(const SLocationPacket& location, bool bWriteNow) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (!bWriteNow && m_iWaiting >= m_iCapacity) return -1;
    m_vEvents.push_back("location " + std::to_string(location.m_iDeviceID) +
                        (bWriteNow ? " now" : ""));
    if (!bWriteNow) ++m_iWaiting;
    return m_iWaiting;
  }
  // Each write of the kept entries is noted as "written"; then
  // m_fnAfterWrite, when set, runs (as another thread's work right after
  // the write would).
  void WriteMemoryEntriesToFiles() override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vEvents.push_back("written");
      m_iWaiting = 0;
    }
    if (m_fnAfterWrite) m_fnAfterWrite();
  }
  std::function<void()> m_fnAfterWrite;  // set before the history is in use
  void SetDeviceID(int iDeviceID) override { m_iDeviceID.store(iDeviceID); }
  std::atomic<int> m_iDeviceID{0};  // 0: the common history
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vEvents;
  }
  int ConfigurationChanges() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iConfigurationChanges;
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vEvents;
  int m_iConfigurationChanges = 0;
  int m_iWaiting = 0;

 public:
  int m_iCapacity = 256;  // set before the history is in use
};

// Makes the streaming map and one new recording history per request, and
// keeps them for the test to read.
class CTestServicesFactory : public IHubServicesFactory {
 public:
  ~CTestServicesFactory() {
    for (CTestHistory* p : m_vHistories) p->Release();
    m_pStreams->Release();
  }
  IStreamingMap* CreateStreamingMap(IHubMediaDistribution*) override {
    m_pStreams->AddRef();
    return m_pStreams;
  }
  IGuestMonitorChannels* CreateGuestMonitorChannels(IHubWebAndChannels*) override {
    m_pGuests->AddRef();
    return m_pGuests.Get();
  }
  CTestGuestChannels& Guests() { return *m_pGuests.Get(); }
  // Recorders only for a test that sets m_bWithRecorders before the hub starts.
  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage*) override {
    if (!m_bWithRecorders) return nullptr;
    m_pRecorders->AddRef();
    return m_pRecorders.Get();
  }
  IRecordingHistory* CreateEventsHistory(IHubStorage*) override { return NewHistory(); }
  IRecordingHistory* CreateLocationsHistory(IHubStorage*) override { return NewHistory(); }

  CTestStreamingMap& Streams() { return *m_pStreams; }
  CTestRecorders& Recorders() { return *m_pRecorders.Get(); }
  bool m_bWithRecorders = false;
  // The histories made so far, oldest first.
  std::vector<CTestHistory*> Histories() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vHistories;
  }

 private:
  CTestHistory* NewHistory() {
    auto* p = new AutoDeleteThreadObjectImpl<CTestHistory>();
    p->AddRef();  // the test's
    p->AddRef();  // the caller's
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vHistories.push_back(p);
    return p;
  }
  CStickyPtr<CTestRecorders> m_pRecorders{new AutoDeleteThreadObjectImpl<CTestRecorders>()};
  CStickyPtr<CTestGuestChannels> m_pGuests{new AutoDeleteThreadObjectImpl<CTestGuestChannels>()};
  CTestStreamingMap* m_pStreams = [] {
    auto* p = new AutoDeleteThreadObjectImpl<CTestStreamingMap>();
    p->AddRef();
    return p;
  }();
  std::mutex m_mtx;
  std::vector<CTestHistory*> m_vHistories;
};

// A new device channel with that ID and status name, one reference for
// the caller.
inline CCaptureDeviceChannel* NewDeviceChannel(int iDeviceID, const std::wstring& wsName = L"Unit") {
  auto* pChannel = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
  pChannel->AddRef();
  CCaptureDeviceConfiguration config;
  config.m_iDeviceID = iDeviceID;
  pChannel->SetConfiguration(config);
  pChannel->ChangeRecords([&](SCaptureDeviceRecords& records) {
    records.m_Status.m_iDeviceID = iDeviceID;
    records.m_Status.m_wsName = wsName;
  });
  return pChannel;
}

// A new monitor channel on the context, one reference for the caller.
inline CMonitorChannel* NewMonitorChannel(CMessagingConnnectionContext* pContext,
                                          const std::wstring& wsUser = L"",
                                          const std::wstring& wsPassword = L"secret") {
  auto* pChannel = new AutoDeleteThreadObjectImpl<CMonitorChannel>();
  pChannel->AddRef();
  pChannel->SetConnectionContext(pContext);
  if (!wsUser.empty()) {
    CMonitorIdentification identification;
    identification.m_wsUserName = wsUser;
    identification.m_wsPassword = wsPassword;
    pChannel->AddIdentification(identification);
  }
  return pChannel;
}

}  // namespace vrxtest
