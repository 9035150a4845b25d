// The unit's file upload agents and the routing of the peers' answers to
// them.
#include "distribution/UploadAgentsCollection.h"

#include <memory>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/HubStorage.h"

// ---- The hub link ----------------------------------------------------------------------------

IStreamPacketsSupply* CHubFileUploadLink::GetPacketSupply() { return m_pHub->GetPacketSupply(); }
IScheduler* CHubFileUploadLink::GetLocalStorageScheduler() { return m_pHub->GetLocalStorageScheduler(); }
IScheduler* CHubFileUploadLink::GetSendingScheduler() { return m_pHub->GetSendingScheduler(); }
bool CHubFileUploadLink::IsRecordingToFile(const std::wstring& wsDirectory, const std::wstring& wsName) {
  return m_pHub->IsRecordingToFile(wsDirectory.c_str(), wsName.c_str());
}
std::wstring CHubFileUploadLink::GetFileTransferCategoryRootDirectory(EFileTransferCategory eCategory) {
  return m_pHub->GetFileTransferCategoryRootDirectory(eCategory);
}

namespace {

// The collection with the hub link it lends its agents.
class CHubUploadAgents : public CUploadAgentsCollection {
 public:
  // The base is built first, so it takes the raw pointer while pLink still owns the link. The move
  // into m_pLink comes afterwards and leaves the link's address unchanged.
  explicit CHubUploadAgents(std::unique_ptr<CHubFileUploadLink> pLink)
      : CUploadAgentsCollection(pLink.get()), m_pLink(std::move(pLink)) {}
  // Closes the agents while m_pLink still exists. Members are destroyed before the base destructor
  // runs, so leaving this to the base alone would close agents whose hub pointer leads to a
  // destroyed link. The base's own call then finds an empty map.
  ~CHubUploadAgents() override { ReleaseAllResources(); }

 private:
  const std::unique_ptr<CHubFileUploadLink> m_pLink;
};

}  // namespace

IFileTransferAgents* CreateHubUploadAgents(IHubStorage* pHub) {
  CUploadAgentsCollection* pAgents = new AutoDeleteThreadObjectImpl<CHubUploadAgents>(
      std::unique_ptr<CHubFileUploadLink>(new CHubFileUploadLink(pHub)));
  // This reference passes to the caller together with the raw pointer.
  pAgents->AddRef();
  return pAgents;
}

// ---- The collection --------------------------------------------------------------------------

CUploadAgentsCollection::CUploadAgentsCollection(IFileUploadHub* pHub) : m_pHub(pHub) {}

CUploadAgentsCollection::~CUploadAgentsCollection() { ReleaseAllResources(); }

std::vector<CStickyPtr<CFileUploadAgent>> CUploadAgentsCollection::Snapshot() {
  std::vector<CStickyPtr<CFileUploadAgent>> vAgents;
  CMutexProtection lock(m_mtxAgents);
  vAgents.reserve(m_mapAgents.size());
  for (const auto& entry : m_mapAgents) vAgents.push_back(entry.second);
  return vAgents;
}

// The limit check, the new id and the insertion share one lock, so two concurrent requests cannot
// both take the last slot. With 63 agents open one more is made; with 64 the result is null and
// scope is left untouched. The setters run after the lock is released, on the reference held in
// pAgent.
CFileUploadAgent* CUploadAgentsCollection::CreateUploadAgent(CStickyScope& scope) {
  FUNC_STATE_ENTRY("UAC::CUA");
  CStickyPtr<CFileUploadAgent> pAgent;
  CStickyPtr<IXMLLogger> pLogger;
  int iID = 0;
  {
    CMutexProtection lock(m_mtxAgents);
    if (static_cast<int>(m_mapAgents.size()) >= MAX_AGENTS) return nullptr;
    // Counts up from 1, and a closed agent's id is not handed back, so a late close with an old id
    // finds nothing instead of hitting a newer agent.
    iID = ++m_iLastID;
    pAgent = new AutoDeleteThreadObjectImpl<CFileUploadAgent>();
    m_mapAgents[iID] = pAgent;
    pLogger = m_pLogger;
  }
  pAgent->SetAgentID(iID);
  pAgent->SetProtocol(m_pHub);
  pAgent->SetLogger(pLogger.Get());
  // Passes this as the callback's data; CloseUploadAgentFunc casts it back, so the two must agree
  // on the type.
  pAgent->SetCloseAgentFunc(&CUploadAgentsCollection::CloseUploadAgentFunc, this);
  pAgent->SetMaxIdleTime(MAX_IDLE_TIME);
  // The scope takes its reference before the local pAgent drops its own. The raw pointer returned
  // is meant to be used only while the scope holds the agent.
  scope.Assign(pAgent.Get());
  return pAgent.Get();
}

// Asks the agents in id order, so when several match, the one with the lowest id wins. Without a
// match scope stays unassigned.
CFileUploadAgent* CUploadAgentsCollection::FindUploadAgent(CMessagingConnnectionContext* pContext,
                                                           const uint32_t* pIDs, int iCount, uint32_t dwToken,
                                                           CStickyScope& scope) {
  CMutexProtection lock(m_mtxAgents);
  for (const auto& entry : m_mapAgents) {
    if (!entry.second->IsUploadAgent(pContext, pIDs, iCount, dwToken)) continue;
    // Referenced while the lock is still held: once it is released, another thread may erase the
    // map's entry, and only the scope then keeps the agent alive for the caller.
    scope.Assign(entry.second.Get());
    return entry.second.Get();
  }
  return nullptr;
}

// Takes the agent out of the map under the lock and closes it after the lock is released. The
// local pointer keeps it alive between the two steps. An unknown id, such as that of an agent
// closed a moment ago, is ignored, so closing twice does no harm.
void CUploadAgentsCollection::CloseFileUploadAgent(int iID) {
  FUNC_STATE_ENTRY("UAC::CFUA");
  CStickyPtr<CFileUploadAgent> pAgent;
  {
    CMutexProtection lock(m_mtxAgents);
    auto it = m_mapAgents.find(iID);
    if (it == m_mapAgents.end()) return;
    pAgent = it->second;
    m_mapAgents.erase(it);
  }
  pAgent->Close();
}

// Static bridge for the callback set in CreateUploadAgent: pData is the collection, iID the agent
// to close.
void CUploadAgentsCollection::CloseUploadAgentFunc(void* pData, int iID) {
  if (pData) static_cast<CUploadAgentsCollection*>(pData)->CloseFileUploadAgent(iID);
}

void CUploadAgentsCollection::HandleConnectionTermination(CMessagingConnnectionContext* pContext) {
  CMutexProtection lock(m_mtxAgents);
  for (const auto& entry : m_mapAgents)
    if (entry.second->IsOnConnection(pContext)) entry.second->HandleConnectionTermination();
}

bool CUploadAgentsCollection::ReduceUploadSpeed() {
  CMutexProtection lock(m_mtxAgents);
  bool bChanged = false;
  // The agent's call stands before bChanged in the expression. The other way round, the short
  // circuit would skip the remaining agents after the first one that changed.
  for (const auto& entry : m_mapAgents) bChanged = entry.second->ReduceUploadSpeed() || bChanged;
  return bChanged;
}

bool CUploadAgentsCollection::RestoreUploadSpeed() {
  CMutexProtection lock(m_mtxAgents);
  bool bChanged = false;
  for (const auto& entry : m_mapAgents) bChanged = entry.second->RestoreUploadSpeed() || bChanged;
  return bChanged;
}

// The strength flag has no effect here: each call asks every agent for one reduction, strong or
// not. RestoreSpeed ignores its flag in the same way.
bool CUploadAgentsCollection::ReduceSpeed(bool /*bStrongly*/) { return ReduceUploadSpeed(); }
bool CUploadAgentsCollection::RestoreSpeed(bool /*bFully*/) { return RestoreUploadSpeed(); }

// One agent waiting for an acknowledgement is enough, so the search stops at the first.
bool CUploadAgentsCollection::IsExpectingNetworkInput() {
  CMutexProtection lock(m_mtxAgents);
  for (const auto& entry : m_mapAgents)
    if (entry.second->IsWaitingForAck()) return true;
  return false;
}

void CUploadAgentsCollection::HandleSummaryPeriodComplete() {
  CMutexProtection lock(m_mtxAgents);
  for (const auto& entry : m_mapAgents) entry.second->HandleSummaryPeriodComplete();
}

// With 5 agents open, room for 3 rows fills the 3 lowest ids and returns 3, while a null array or
// a count of 0 returns 5. The number may change between a sizing call and the filling call, so go
// by the returned count.
int CUploadAgentsCollection::GetFileUploadsSummary(SFileUploadEntry* pEntries, int iCount) {
  CMutexProtection lock(m_mtxAgents);
  if (!pEntries || iCount <= 0) return static_cast<int>(m_mapAgents.size());
  int iFilled = 0;
  for (const auto& entry : m_mapAgents) {
    if (iFilled >= iCount) break;
    pEntries[iFilled++] = entry.second->GetSummary();
  }
  return iFilled;
}

int CUploadAgentsCollection::GetAgentsCount() {
  CMutexProtection lock(m_mtxAgents);
  return static_cast<int>(m_mapAgents.size());
}

// Kept for agents made later and passed on at once to those already open.
void CUploadAgentsCollection::SetLogger(IXMLLogger* pLogger) {
  CMutexProtection lock(m_mtxAgents);
  m_pLogger = pLogger;
  for (const auto& entry : m_mapAgents) entry.second->SetLogger(pLogger);
}

void CUploadAgentsCollection::ReleaseAllResources() {
  std::map<int, CStickyPtr<CFileUploadAgent>> mapAgents;
  {
    CMutexProtection lock(m_mtxAgents);
    // The swap empties the shared map in one step, so a repeated call, as from the destructors,
    // has nothing left to close, and no agent can be found while it is being closed.
    mapAgents.swap(m_mapAgents);
  }
  // Closing removes the agents' jobs, whose aborts take the agents' locks.
  for (auto& entry : mapAgents) entry.second->Close();
}

std::wstring CUploadAgentsCollection::GetCategoryRoot(EFileTransferCategory eCategory) {
  return m_pHub ? m_pHub->GetFileTransferCategoryRootDirectory(eCategory) : std::wstring();
}

IUploadAgent* CUploadAgentsCollection::FindUploadAgent(CMessagingConnnectionContext* pContext, int iReceiveToken,
                                                       CStickyScope& scope) {
  // Searches with an empty monitors chain. The cast keeps the token's bits, so -1 is looked up as
  // 0xFFFFFFFF; CreateUploadAgent stores it through the same cast, which keeps the two comparable.
  return FindUploadAgent(pContext, nullptr, 0, static_cast<uint32_t>(iReceiveToken), scope);
}

IUploadAgent* CUploadAgentsCollection::CreateUploadAgent(int iProtocol, CMessagingConnnectionContext* pContext,
                                                         int iReceiveToken, CStickyScope& scope) {
  // Checked before an agent is made, so an unsupported protocol uses up neither a slot nor an id.
  if (iProtocol != CFileUploadAgent::FUP_BINARY && iProtocol != CFileUploadAgent::FUP_HTTP) return nullptr;
  CFileUploadAgent* pAgent = CreateUploadAgent(scope);
  if (!pAgent) return nullptr;
  pAgent->SetUploadProtocol(static_cast<CFileUploadAgent::EFileUploadProtocol>(iProtocol));
  pAgent->SetConnection(pContext);
  pAgent->SetTransferToken(static_cast<uint32_t>(iReceiveToken));
  return pAgent;
}

IUploadAgent* CUploadAgentsCollection::FindUploadAgentForChain(CMessagingConnnectionContext* pContext,
                                                              const uint32_t* pIDs, int iCount, int iReceiveToken,
                                                              CStickyScope& scope) {
  return FindUploadAgent(pContext, pIDs, iCount, static_cast<uint32_t>(iReceiveToken), scope);
}

IUploadAgent* CUploadAgentsCollection::CreateUploadAgentForChain(int iProtocol, CMessagingConnnectionContext* pContext,
                                                                const uint32_t* pIDs, int iCount, int iReceiveToken,
                                                                CStickyScope& scope) {
  IUploadAgent* pAgent = CreateUploadAgent(iProtocol, pContext, iReceiveToken, scope);
  // The downcast holds because the CreateUploadAgent overload called above returns either a
  // CFileUploadAgent or null.
  if (pAgent) static_cast<CFileUploadAgent*>(pAgent)->SetMonitorIDs(pIDs, iCount);
  return pAgent;
}

// Finds the agent by connection, monitors chain and exchange id, then hands the packet over
// without the collection's lock; the scope keeps the agent alive until the end, even if it is
// closed meanwhile. A packet that matches no agent is logged and dropped.
void CUploadAgentsCollection::HandleFileBlocksReceivedPacket(const SBinaryPacketFields& packet,
                                                             CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("UAC::HFBRP");
  CStickyScope scope;
  const int iMonitors = static_cast<int>(packet.m_vMonitors.size());
  CFileUploadAgent* pAgent = FindUploadAgent(pContext, iMonitors > 0 ? packet.m_vMonitors.data() : nullptr,
                                             iMonitors, packet.m_dwExchangeID, scope);
  if (!pAgent) {
    CStickyPtr<IXMLLogger> pLogger;
    {
      CMutexProtection lock(m_mtxAgents);
      // Copied out so that the message is built and sent with the lock released.
      pLogger = m_pLogger;
    }
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Failed to find matching upload agent",
                                 [&](CXMLLogMessage& log) {
                                   log.AddParameter(L"Packet-Type", static_cast<long long>(packet.m_bptPacketType));
                                   log.AddParameter(L"Token", static_cast<long long>(packet.m_dwExchangeID));
                                 });
    return;
  }
  switch (packet.m_bptPacketType) {
    case SBinaryPacketFields::BPT_BLOCK_ACK:
      (void)pAgent->HandleBlockAck(packet.m_ullBlockOffset);
      break;
    case SBinaryPacketFields::BPT_MULTI_BLOCK_ACK: {
      std::vector<uint64_t> vOffsets;
      // The offsets are gathered first because the agent takes them as one array. A count of 0
      // gives an empty list.
      for (int i = 0; i < packet.m_iOffsetsCount; ++i) vOffsets.push_back(packet.GetOffset(i));
      pAgent->HandleMultipleBlockAck(static_cast<int>(vOffsets.size()), vOffsets.data());
      break;
    }
    case SBinaryPacketFields::BPT_BLOCKS_RANGE_REQUEST:
      // The response is noted even when the limits below are refused; the upload starts only if
      // they are accepted.
      pAgent->HandleResponse();
      // The request's 64-bit size; 0 asks for the rest of the file.
      if (pAgent->SetUploadLimits64(packet.m_ullBlockOffset, packet.m_ullRangeEnd)) (void)pAgent->StartUpload();
      break;
    // Other packet types are ignored, without a log entry.
    default:
      break;
  }
}
