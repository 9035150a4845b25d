/*
 * Keeps one push client per application name and sends data messages through it. An application's
 * server parameters are registered first; Connect then finds them by name, sets up a client with
 * them and the current endpoint and logger, and lists it once the client's own Connect succeeds.
 * Later sends find that client by the same name. One mutex guards clients, parameters, endpoint
 * and logger.
 */
#include "messaging/hub/PushMessagingConnections.h"

#include "core/XmlLogMessage.h"
#include "messaging/connection/HubInterfaces.h"
#include "messaging/hub/HubWebAndChannels.h"

IPushMessagingConnections* IHubServicesFactory::CreatePushMessagingConnections(IHubWebAndChannels* pHub) {
  // A factory's object comes with one reference for the hub.
  auto* pConnections = new AutoDeleteThreadObjectImpl<CFCMConnections>(
      pHub ? pHub->GetPushMessagingCallback() : nullptr, pHub ? pHub->GetConnectionsManagement() : nullptr);
  pConnections->AddRef();
  return pConnections;
}

// The result points into the vector, which a later Add may reallocate; Connect therefore uses it
// under the same lock that registration takes.
const SFCMAppServerParamsEntry* CFCMAppServerParams::Find(const std::string& sAppName) const {
  for (const SFCMAppServerParamsEntry& entry : m_vEntries)
    if (entry.sAppName == sAppName) return &entry;
  return nullptr;
}

CFCMConnections::CFCMConnections(IFCMAppCallback* pCallback, IMessagingProtocolManagement* pHub)
    : m_pCallback(pCallback), m_pHub(pHub) {}

CFCMConnections::~CFCMConnections() { DisconnectAll(); }

// Reaches only clients started later: those already listed are not handed the new logger here.
void CFCMConnections::SetLogger(IXMLLogger* pLogger) {
  CMutexProtection lock(m_mtxClients);
  m_pLogger.Reset(pLogger);
}

void CFCMConnections::SetEndpoint(const SFCMServiceEndpoint& endpoint) {
  CMutexProtection lock(m_mtxClients);
  m_Endpoint = endpoint;
}

void CFCMConnections::RegisterAppServerEntry(const char* szAppName, long long llSenderID,
                                             const char* szServerKey) {
  SFCMAppServerParamsEntry entry;
  entry.llSenderID = llSenderID;
  entry.sAppName = szAppName ? szAppName : "";
  entry.sServerKey = szServerKey ? szServerKey : "";
  CMutexProtection lock(m_mtxClients);
  m_Params.Add(entry);
}

bool CFCMConnections::Connect(INetworkConnectionsProvider* pProvider, const char* szAppName) {
  const std::string sAppName = szAppName ? szAppName : "";
  CMutexProtection lock(m_mtxClients);
  // A listed name succeeds before the parameters and the limit are looked at, so repeating a
  // Connect works even with all 16 clients in use.
  for (const auto& pClient : m_vClients)
    if (pClient->GetAppName() == sAppName) return true;
  const SFCMAppServerParamsEntry* pEntry = m_Params.Find(sAppName);
  if (!pEntry) {
    CXMLLogMessage::SendIfWanted(m_pLogger.Get(), IBaseLogger::Warning,
                                 L"Missing server parameters for FCM application",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"AppName", sAppName);
                                 });
    return false;
  }
  if (static_cast<int>(m_vClients.size()) >= kMaxClients) return false;
  auto pClient = std::make_unique<CFCMXMPPClient>();
  pClient->SetParameters(pEntry->sAppName, pEntry->llSenderID, pEntry->sServerKey);
  pClient->SetEndpoint(m_Endpoint);
  pClient->SetLogger(m_pLogger.Get());
  pClient->SetCallback(m_pCallback);
  pClient->SetSecureLayersFactory(m_pHub ? m_pHub->GetSecureLayersFactory() : nullptr);
  // A client that fails here is destroyed with its unique_ptr and was never listed, so the same
  // name can be tried again.
  if (!pClient->Connect(pProvider)) return false;
  m_vClients.push_back(std::move(pClient));
  return true;
}

bool CFCMConnections::EnqueueDataMessage(const char* szAppName, const char* szToken,
                                         const void* pData, int iLength) {
  const std::string sAppName = szAppName ? szAppName : "";
  CMutexProtection lock(m_mtxClients);
  for (const auto& pClient : m_vClients)
    if (pClient->GetAppName() == sAppName)
      return pClient->EnqueueDataMessage(szToken, pData, iLength);
  return false;
}

int CFCMConnections::GetStatistics(SFCMClientStatisticEntry* pRows, int iMax) {
  CMutexProtection lock(m_mtxClients);
  // Without room for rows the answer is the number of clients, so a caller can size its array
  // first. Otherwise it is the rows written: 3 clients with iMax 2 give 2.
  if (!pRows || iMax <= 0) return static_cast<int>(m_vClients.size());
  int iRows = 0;
  for (const auto& pClient : m_vClients) {
    if (iRows >= iMax) break;
    pClient->GetStatistics(&pRows[iRows++]);
  }
  return iRows;
}

void CFCMConnections::DisconnectAll() {
  std::vector<std::unique_ptr<CFCMXMPPClient>> vClients;
  {
    CMutexProtection lock(m_mtxClients);
    // From here on sends find no client and return false, and a second call, such as the
    // destructor's, has nothing left to close.
    vClients.swap(m_vClients);
  }
  // Closed outside the list lock: a client's reading thread may be in a
  // callback that sends through this list.
  for (auto& pClient : vClients) pClient->Close();
  vClients.clear();
}
