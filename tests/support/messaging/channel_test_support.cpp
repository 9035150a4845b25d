// The bodies of support/messaging/channel_test_support.h, compiled once into its support library
// instead of again in every test file that includes the header.
#include "support/messaging/channel_test_support.h"

namespace vrxtest {

// The context is driven as a real one: only the connection under it, the hub, the logger and the
// provider are test objects. A null pHub selects the peer's own hub member, and szAddress serves
// as both address arguments.
SPeer::SPeer(bool bAccepted, const char* szAddress, IMessagingProtocolManagement* pHub,
             EConnectionFormat eFormat) {
  pConnection = NewFakeConnection();
  pConnection->AddRef();
  pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  pContext->AddRef();
  // Held to the end of the constructor, because the Conversation() call below runs under the
  // conversation mutex, as it does in Receive().
  CMutexProtection lock(pContext->GetConversationMutex());
  pContext->SetTCPContextParameters(pHub ? pHub : &hub, pConnection, bAccepted, szAddress,
                                    szAddress, 40001, false, &logger, &provider, eFormat, false);
  pContext->SetTransportProtocol(TLP_TCP);
  pContext->SetAcceptsDeviceMedia(true);
  // An accepted peer's format is learnt from its first message.
  if (bAccepted) {
    // An empty message is enough here: it is fed first, so that the single conversation step finds
    // it and the peer is ready before the test sends anything.
    pConnection->Feed(Message(""));
    (void)pContext->Conversation();
  }
}

SPeer::~SPeer() {
  // The context goes while hub, logger and provider still exist, since members are destroyed only
  // after this body. A reference still held elsewhere would leave the context pointing at them.
  pContext->Release();
  pConnection->Release();
}

CMessagingConnnectionContext* SPeer::operator->() const { return pContext; }

CMessagingConnnectionContext* SPeer::Get() const { return pContext; }

int SPeer::References() {
  // AddRef() gives the count including the reference just taken, hence the minus one: with 3
  // holders it returns 4 and the result is 3.
  const int iCount = pContext->AddRef() - 1;
  pContext->Release();
  return iCount;
}

std::string SPeer::Sent() const { return pConnection->Sent(); }

void SPeer::Receive(const std::string& sBytes) {
  // The bytes must be queued before the step. Only one step runs, so a test whose input needs
  // several has to call again.
  pConnection->Feed(sBytes);
  CMutexProtection lock(pContext->GetConversationMutex());
  (void)pContext->Conversation();
}

std::set<int> SPeer::DevicesToSend() { return pContext->GetDevicesToSend(); }

void SPeer::MarkIntroduced(int iDeviceID) { pContext->MarkDeviceSent(iDeviceID); }

SHandledMessage::SHandledMessage(const std::string& sText) {
  channel.m_sXMLMessage = sText;
  CEasyXMLNode xnRoot = document.LoadFromText(sText.data(), static_cast<int>(sText.size()));
  // The current child is a node of document, which is declared before channel and so outlives it.
  // Text that does not parse leaves the child unset.
  if (xnRoot.IsValid()) channel.m_xnCurrentChild = xnRoot.GetFirstChild();
}

SConnectionChannelContext* SHandledMessage::Get() { return &channel; }

void CTestHistory::CloseFiles() {}

void CTestHistory::LogEvent(const SCaptureDeviceEvent& event, bool bWriteNow) {
  std::lock_guard<std::mutex> lock(m_mtx);
  // An event of type value 3 for device 12 becomes "12:3", or "12:3 now" when written at once.
  m_vEvents.push_back(std::to_string(event.m_iDeviceID) + ":" +
                      std::to_string(static_cast<int>(event.m_eType)) + (bWriteNow ? " now" : ""));
}

void CTestHistory::HandleConfigurationChange() {
  std::lock_guard<std::mutex> lock(m_mtx);
  ++m_iConfigurationChanges;
}

int CTestHistory::LogLocation(const SLocationPacket& location, bool bWriteNow) {
  std::lock_guard<std::mutex> lock(m_mtx);
  // With 256 entries waiting and a capacity of 256, the next one is refused and leaves no line.
  // Entries written at once skip this limit and do not raise the waiting count.
  if (!bWriteNow && m_iWaiting >= m_iCapacity) return -1;
  m_vEvents.push_back("location " + std::to_string(location.m_iDeviceID) +
                      (bWriteNow ? " now" : ""));
  if (!bWriteNow) ++m_iWaiting;
  return m_iWaiting;
}

void CTestHistory::WriteMemoryEntriesToFiles() {
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vEvents.push_back("written");
    m_iWaiting = 0;
  }
  // Called after the inner block has released m_mtx, so the callback may log to this history or
  // read Events(); under the lock that would deadlock, as std::mutex is not recursive.
  if (m_fnAfterWrite) m_fnAfterWrite();
}

void CTestHistory::SetDeviceID(int iDeviceID) { m_iDeviceID.store(iDeviceID); }

std::vector<std::string> CTestHistory::Events() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vEvents;
}

int CTestHistory::ConfigurationChanges() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_iConfigurationChanges;
}

CTestServicesFactory::~CTestServicesFactory() {
  // Gives back the reference NewHistory() took for the test, so pointers from Histories() must not
  // be used after the factory is gone unless someone else holds them.
  for (CTestHistory* p : m_vHistories) p->Release();
  m_pStreams->Release();
}

IStreamingMap* CTestServicesFactory::CreateStreamingMap(IHubMediaDistribution*) {
  // Each call hands out the same map with a new reference for the caller, so Streams() shows the
  // test what the hub did to it.
  m_pStreams->AddRef();
  return m_pStreams;
}

IGuestMonitorChannels* CTestServicesFactory::CreateGuestMonitorChannels(IHubWebAndChannels*) {
  m_pGuests->AddRef();
  return m_pGuests.Get();
}

CTestGuestChannels& CTestServicesFactory::Guests() { return *m_pGuests.Get(); }

IMediaRecordersCollection* CTestServicesFactory::CreateRecordersCollection(IHubStorage*) {
  // Null tells the caller that there are no recorders; Recorders() still works, as the object
  // exists either way.
  if (!m_bWithRecorders) return nullptr;
  m_pRecorders->AddRef();
  return m_pRecorders.Get();
}

IRecordingHistory* CTestServicesFactory::CreateEventsHistory(IHubStorage*) { return NewHistory(); }

IRecordingHistory* CTestServicesFactory::CreateLocationsHistory(IHubStorage*) {
  return NewHistory();
}

CTestStreamingMap& CTestServicesFactory::Streams() { return *m_pStreams; }

CTestRecorders& CTestServicesFactory::Recorders() { return *m_pRecorders.Get(); }

std::vector<CTestHistory*> CTestServicesFactory::Histories() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vHistories;
}

CTestHistory* CTestServicesFactory::NewHistory() {
  auto* p = new AutoDeleteThreadObjectImpl<CTestHistory>();
  p->AddRef();  // the test's
  p->AddRef();  // the caller's
  // The lock covers only the list, which Histories() copies under the same mutex.
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vHistories.push_back(p);
  return p;
}

CCaptureDeviceChannel* NewDeviceChannel(int iDeviceID, const std::wstring& wsName) {
  auto* pChannel = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
  pChannel->AddRef();
  CCaptureDeviceConfiguration config;
  config.m_iDeviceID = iDeviceID;
  pChannel->SetConfiguration(config);
  // The ID is set in the status record as well as in the configuration above, so both agree.
  pChannel->ChangeRecords([&](SCaptureDeviceRecords& records) {
    records.m_Status.m_iDeviceID = iDeviceID;
    records.m_Status.m_wsName = wsName;
  });
  return pChannel;
}

CMonitorChannel* NewMonitorChannel(CMessagingConnnectionContext* pContext,
                                   const std::wstring& wsUser, const std::wstring& wsPassword) {
  auto* pChannel = new AutoDeleteThreadObjectImpl<CMonitorChannel>();
  pChannel->AddRef();
  pChannel->SetConnectionContext(pContext);
  // Without a user name no identification is added and wsPassword is ignored, including its
  // default.
  if (!wsUser.empty()) {
    CMonitorIdentification identification;
    identification.m_wsUserName = wsUser;
    identification.m_wsPassword = wsPassword;
    pChannel->AddIdentification(identification);
  }
  return pChannel;
}

}  // namespace vrxtest
