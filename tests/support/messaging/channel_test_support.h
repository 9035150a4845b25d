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
                 EConnectionFormat eFormat = CF_VRX_XML);
  ~SPeer();
  SPeer(const SPeer&) = delete;
  SPeer& operator=(const SPeer&) = delete;

  CMessagingConnnectionContext* operator->() const;
  CMessagingConnnectionContext* Get() const;
  // The context's reference count now (taken and given back).
  int References();
  std::string Sent() const;
  // The bytes arrive from the peer and the context reads them.
  void Receive(const std::string& sBytes);
  // The devices queued for introduction on the context.
  std::set<int> DevicesToSend();
  // The device counts as introduced (its messages went).
  void MarkIntroduced(int iDeviceID);

  CTestHub hub;
  CRecordingXMLLogger logger;
  CFakeProvider provider;
  CFakeConnection* pConnection;
  CMessagingConnnectionContext* pContext;
};

// A received message as the context's dispatch hands it to the hub: its
// text and its first child element.
struct SHandledMessage {
  explicit SHandledMessage(const std::string& sText);
  SConnectionChannelContext* Get();
  CEasyXML document;
  SConnectionChannelContext channel;
};

// A daily history that records the events it is given.
class CTestHistory : public IRecordingHistory {
 public:
  void CloseFiles() override;
  void LogEvent(const SCaptureDeviceEvent& event, bool bWriteNow) override;
  void HandleConfigurationChange() override;
  // Each location as "location <device ID>" (" now" when written at once);
  // the others wait in memory, up to m_iCapacity (then -1, not kept).
  int LogLocation(const SLocationPacket& location, bool bWriteNow) override;
  // Each write of the kept entries is noted as "written"; then
  // m_fnAfterWrite, when set, runs (as another thread's work right after
  // the write would).
  void WriteMemoryEntriesToFiles() override;
  std::function<void()> m_fnAfterWrite;  // set before the history is in use
  void SetDeviceID(int iDeviceID) override;
  std::atomic<int> m_iDeviceID{0};  // 0: the common history
  std::vector<std::string> Events();
  int ConfigurationChanges();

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
  ~CTestServicesFactory();
  IStreamingMap* CreateStreamingMap(IHubMediaDistribution*) override;
  IGuestMonitorChannels* CreateGuestMonitorChannels(IHubWebAndChannels*) override;
  CTestGuestChannels& Guests();
  // Recorders only for a test that sets m_bWithRecorders before the hub starts.
  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage*) override;
  IRecordingHistory* CreateEventsHistory(IHubStorage*) override;
  IRecordingHistory* CreateLocationsHistory(IHubStorage*) override;

  CTestStreamingMap& Streams();
  CTestRecorders& Recorders();
  bool m_bWithRecorders = false;
  // The histories made so far, oldest first.
  std::vector<CTestHistory*> Histories();

 private:
  CTestHistory* NewHistory();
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
CCaptureDeviceChannel* NewDeviceChannel(int iDeviceID, const std::wstring& wsName = L"Unit");

// A new monitor channel on the context, one reference for the caller.
CMonitorChannel* NewMonitorChannel(CMessagingConnnectionContext* pContext,
                                          const std::wstring& wsUser = L"",
                                          const std::wstring& wsPassword = L"secret");

}  // namespace vrxtest
