// The unit's file download agents and the ways their requests and
// acknowledgements leave the hub.
#include "distribution/DownloadAgentsCollection.h"

#include <memory>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/HubCommandsAndRecords.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"

// ---- The hub link ----------------------------------------------------------------------------

IScheduler* CHubFileDownloadLink::GetSendingScheduler() { return m_pHub->GetSendingScheduler(); }

// The target is chosen in order: the connection given, else the most available connection of the
// device, else the node's connection by index. With no target nothing is sent and the result is
// false.
bool CHubFileDownloadLink::SendFileBlocksReceivedPacket(SBinaryPacketFields& packet,
                                                        CMessagingConnnectionContext* pConnection,
                                                        EStorageHostType eHostType) {
  FUNC_STATE_ENTRY("HFDL::SFBRP");
  // Declared outside the branches because it holds the connection found there until the send at
  // the end; the channel's own scope may end with its branch.
  CStickyScope scope;
  CMessagingConnnectionContext* pTarget = pConnection;
  if (!pTarget && eHostType == SHT_DEVICE) {
    CStickyScope channelScope;
    CCaptureDeviceChannelsMap* pChannels = m_pHub->GetCaptureDeviceChannels();
    CCaptureDeviceChannel* pDevice =
        pChannels ? pChannels->FindChannel(static_cast<int>(packet.m_dwDeviceID), channelScope) : nullptr;
    if (pDevice) pTarget = pDevice->GetMostAvailableContext(scope);
  } else if (!pTarget && eHostType == SHT_NODE) {
    // A node's packets carry its connection index where a device id goes.
    pTarget = m_pHub->GetContextByIndex(static_cast<int>(packet.m_dwDeviceID), scope);
    // Cleared only after the lookup has used it as an index, so that the peer does not read a
    // connection index as a device id. The packet is the caller's, which sees the change too.
    packet.m_dwDeviceID = 0;
  }
  if (!pTarget) return false;
  // The device id may just have changed, so bytes built earlier no longer count and the packet is
  // built again from its fields.
  packet.m_bValid = false;
  packet.m_pPacketBytes = nullptr;
  if (!packet.CreatePacketFromItems()) return false;
  return pTarget->SendPacketForget(&packet, false);
}

// Asks over a connection already known; unlike the packets above, no other connection is looked up
// when it is null.
bool CHubFileDownloadLink::SendRequestFileContentMessage(CMessagingConnnectionContext* pConnection,
                                                         EFileTransferCategory eCategory, int iToken,
                                                         const std::wstring& wsDirectory,
                                                         const std::wstring& wsFileName, int iOffset, int iSize) {
  if (!pConnection) return false;
  SMaintenanceMessage message;
  message.m_eType = MNT_REQUEST_FILE_CONTENT;
  message.m_eFileTransferCategory = eCategory;
  message.m_iReceiveToken = iToken;
  message.m_wsDirectory = wsDirectory;
  message.m_wsFileName = wsFileName;
  // Offset and size are plain ints here, so this way reaches only the first 2 GB of a file; the
  // command below carries 64-bit figures.
  message.m_iOffset = iOffset;
  message.m_iSize = iSize;
  return pConnection->SendMessage(message, 4);
}

// Asks through the hub by device id, for when the caller has no connection at hand. The result is
// the hub's answer to sending the command, not the arrival of any content.
bool CHubFileDownloadLink::SendRequestFileContentCommand(int iDeviceID, EStorageHostType eHostType,
                                                         EFileTransferCategory eCategory, int iToken,
                                                         const std::wstring& wsDirectory,
                                                         const std::wstring& wsFileName, uint64_t ullOffset,
                                                         uint64_t ullSize) {
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_REQUEST_FILE_CONTENT;
  command.m_iDeviceID = iDeviceID;
  command.SetMachineRoleByStorageHostType(eHostType);
  command.m_eStorageSource = eCategory;
  command.m_iReceiveToken = iToken;
  command.m_wsMonitorsChain = L"0";
  command.m_wsDirectory = wsDirectory;
  command.m_wsName = wsFileName;
  // The command's fields are signed: offsets and sizes keep their value up to 2^63 - 1.
  command.m_llPosition = static_cast<long long>(ullOffset);
  command.m_llSize = static_cast<long long>(ullSize);
  return m_pHub->SendCommandToDevice(command, false);
}

namespace {

// The collection with the hub link it lends its agents.
class CHubDownloadAgents : public CDownloadAgentsCollection {
 public:
  // The base is initialised before the member, so it gets the bare pointer while pLink still owns
  // the link; only then does the ownership move to m_pLink.
  explicit CHubDownloadAgents(std::unique_ptr<CHubFileDownloadLink> pLink)
      : CDownloadAgentsCollection(pLink.get()), m_pLink(std::move(pLink)) {
    // Every agent of this program asks in file request packets once the
    // peer has announced its blocks.
    SetDownloadMode(3);
  }
  // Agents must be closed here, while the link they send through still exists: m_pLink is
  // destroyed before the base's destructor runs. The base's own release then finds an empty map.
  ~CHubDownloadAgents() override { ReleaseAllResources(); }

 private:
  const std::unique_ptr<CHubFileDownloadLink> m_pLink;
};

// An installer's writer takes bytes in order only: blocks that come early
// wait here (bounded); one too far ahead is refused and asked for again.
class CSequentialDownloadWriter : public virtual ISticky,
                                  public IRandomPositionWriter,
                                  public IFileDownloadProgressInterface {
 public:
  static constexpr size_t MAX_WAITING_BYTES = 4 * 1024 * 1024;

  CSequentialDownloadWriter(IDownloadWriter* pWriter, ISoftwareInstaller* pInstaller)
      : m_pWriter(pWriter), m_pInstaller(pInstaller) {}

  // Writes the block that is next in line and then those waiting behind it. With 1000-byte blocks,
  // one at 1000 arriving first is kept; the one at 0 is then written, m_ullNext becomes 1000, the
  // kept block follows and m_ullNext ends at 2000.
  bool WriteBlock(unsigned long long ullOffset, unsigned int uiSize, const void* pData) override {
    const int iLength = static_cast<int>(uiSize);
    // Held across the writer's calls too, so blocks from several threads cannot interleave and the
    // end cannot be reported in the middle of a write.
    CMutexProtection lock(m_mtxWriter);
    if (ullOffset != m_ullNext) {
      if (ullOffset < m_ullNext || m_nWaiting + static_cast<size_t>(iLength) > MAX_WAITING_BYTES) return false;
      m_mapWaiting[ullOffset].assign(static_cast<const char*>(pData), static_cast<size_t>(iLength));
      m_nWaiting += static_cast<size_t>(iLength);
      return true;
    }
    if (!m_pWriter->Write(pData, iLength)) return false;
    m_ullNext += static_cast<uint64_t>(iLength);
    // The map is sorted by offset, so only its first entry can be next; the loop stops at the
    // first gap.
    for (auto it = m_mapWaiting.begin(); it != m_mapWaiting.end() && it->first == m_ullNext;
         it = m_mapWaiting.erase(it)) {
      if (!m_pWriter->Write(it->second.data(), static_cast<int>(it->second.size()))) return false;
      m_ullNext += it->second.size();
      m_nWaiting -= it->second.size();
    }
    return true;
  }
  void HandleTransportProgress(const std::wstring&, uint64_t, uint64_t, int) override {}
  void HandleTransferEnd(EFileTransferEndReason eReason) override {
    CMutexProtection lock(m_mtxWriter);
    // Blocks still waiting mean that bytes before them never came, so even a transfer reported
    // complete is then finished with false.
    m_pWriter->Finish(eReason == FTER_COMPLETE && m_mapWaiting.empty());
  }

 private:
  CMutualExclusion m_mtxWriter;
  const CStickyPtr<IDownloadWriter> m_pWriter;
  // Not called here; the reference keeps the installer alive as long as its writer is in use.
  const CStickyPtr<ISoftwareInstaller> m_pInstaller;
  // Keyed by file offset; each entry is a copy, since the caller's buffer need not outlive
  // WriteBlock.
  std::map<uint64_t, std::string> m_mapWaiting GUARDED_BY(m_mtxWriter);
  size_t m_nWaiting GUARDED_BY(m_mtxWriter) = 0;
  // The file offset the writer expects next, which is also the number of bytes it has taken.
  uint64_t m_ullNext GUARDED_BY(m_mtxWriter) = 0;
};

}  // namespace

// The link goes to the collection, which owns it from then on. The returned pointer carries one
// reference that the receiver must release.
IFileTransferAgents* CreateHubDownloadAgents(IHubCommandsAndRecords* pHub) {
  CDownloadAgentsCollection* pAgents = new AutoDeleteThreadObjectImpl<CHubDownloadAgents>(
      std::unique_ptr<CHubFileDownloadLink>(new CHubFileDownloadLink(pHub)));
  pAgents->AddRef();
  return pAgents;
}

// ---- The collection --------------------------------------------------------------------------

CDownloadAgentsCollection::CDownloadAgentsCollection(IFileDownloadHub* pHub) : m_pHub(pHub) {}

CDownloadAgentsCollection::~CDownloadAgentsCollection() { ReleaseAllResources(); }

CFileDownloadsConfiguration CDownloadAgentsCollection::GetConfiguration() {
  CMutexProtection lock(m_mtxAgents);
  return m_Configuration;
}

// Read when an agent is created, so a change reaches later agents only; those already running keep
// their mode.
void CDownloadAgentsCollection::SetDownloadMode(uint32_t dwMode) {
  CMutexProtection lock(m_mtxAgents);
  m_Configuration.m_dwDownloadMode = dwMode;
}

CFileDownloadAgent* CDownloadAgentsCollection::CreateDownloadAgent(CStickyScope& scope) {
  FUNC_STATE_ENTRY("DAC::CDA");
  CStickyPtr<CFileDownloadAgent> pAgent;
  CStickyPtr<IXMLLogger> pLogger;
  uint32_t dwMode = 0;
  int iID = 0;
  {
    CMutexProtection lock(m_mtxAgents);
    // Counted under the lock, so two callers at once cannot get the same id.
    iID = ++m_iLastID;
    pAgent = new AutoDeleteThreadObjectImpl<CFileDownloadAgent>();
    m_mapAgents[iID] = pAgent;
    pLogger = m_pLogger;
    dwMode = m_Configuration.m_dwDownloadMode;
  }
  pAgent->SetAgentID(iID);
  pAgent->SetProtocol(m_pHub);
  pAgent->SetBlockSizeLimit(DEFAULT_BLOCK_SIZE_LIMIT);
  pAgent->SetDownloadMode(dwMode);
  pAgent->SetLogger(pLogger.Get());
  // The caller's own reference, taken before the local one ends: another thread may close the
  // agent and drop it from the map at any time.
  scope.Assign(pAgent.Get());
  return pAgent.Get();
}

// The reference is taken under the same lock as the lookup, so the agent cannot be closed and
// freed between the two.
CFileDownloadAgent* CDownloadAgentsCollection::GetFileDownloadAgent(int iID, CStickyScope& scope) {
  CMutexProtection lock(m_mtxAgents);
  auto it = m_mapAgents.find(iID);
  if (it == m_mapAgents.end()) return nullptr;
  scope.Assign(it->second.Get());
  return it->second.Get();
}

// Of two threads closing the same id only one finds the entry; the other returns without touching
// the agent. Close itself runs after the lock is released.
void CDownloadAgentsCollection::CloseDownloadAgent(int iID, EFileTransferEndReason eReason) {
  FUNC_STATE_ENTRY("DAC::CLDA");
  CStickyPtr<CFileDownloadAgent> pAgent;
  {
    CMutexProtection lock(m_mtxAgents);
    auto it = m_mapAgents.find(iID);
    if (it == m_mapAgents.end()) return;
    pAgent = it->second;
    m_mapAgents.erase(it);
  }
  // FTER_UNKNOWN leaves the agent the reason it already has.
  if (eReason != FTER_UNKNOWN) pAgent->SetEndReason(eReason);
  pAgent->Close();
}

// Agents on the lost connection are moved out of the map first and closed once the lock is free;
// the list's references keep them alive in between.
void CDownloadAgentsCollection::HandleConnectionTermination(CMessagingConnnectionContext* pContext) {
  std::vector<CStickyPtr<CFileDownloadAgent>> vLost;
  {
    CMutexProtection lock(m_mtxAgents);
    for (auto it = m_mapAgents.begin(); it != m_mapAgents.end();) {
      if (it->second->IsOnConnection(pContext)) {
        vLost.push_back(it->second);
        it = m_mapAgents.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Each keeps the end reason it has.
  for (auto& pAgent : vLost) pAgent->Close();
}

// The lock stays held during the calls, so no agent joins or leaves in the middle of the pass.
void CDownloadAgentsCollection::HandleSummaryPeriodComplete() {
  CMutexProtection lock(m_mtxAgents);
  for (const auto& entry : m_mapAgents) entry.second->HandleSummaryPeriodComplete();
}

// Without a buffer the result is the number of agents, otherwise the number of entries filled,
// lowest ids first. With five agents, null gives 5 and room for three gives 3. The number may
// change between two such calls, so use the second result.
int CDownloadAgentsCollection::GetFileDownloadsSummary(SFileDownloadEntry* pEntries, int iCount) {
  CMutexProtection lock(m_mtxAgents);
  if (!pEntries || iCount <= 0) return static_cast<int>(m_mapAgents.size());
  int iFilled = 0;
  for (const auto& entry : m_mapAgents) {
    if (iFilled >= iCount) break;
    pEntries[iFilled++] = entry.second->GetSummary();
  }
  return iFilled;
}

int CDownloadAgentsCollection::GetAgentsCount() {
  CMutexProtection lock(m_mtxAgents);
  return static_cast<int>(m_mapAgents.size());
}

// Kept for agents created later and handed to those already running.
void CDownloadAgentsCollection::SetLogger(IXMLLogger* pLogger) {
  CMutexProtection lock(m_mtxAgents);
  m_pLogger = pLogger;
  for (const auto& entry : m_mapAgents) entry.second->SetLogger(pLogger);
}

void CDownloadAgentsCollection::ReleaseAllResources() {
  std::map<int, CStickyPtr<CFileDownloadAgent>> mapAgents;
  {
    CMutexProtection lock(m_mtxAgents);
    // Emptying the map first means that lookups no longer find the agents being closed, and that a
    // second call has nothing left to do.
    mapAgents.swap(m_mapAgents);
  }
  // Closing removes the agents' jobs, whose aborts take the agents' locks.
  for (auto& entry : mapAgents) entry.second->Close();
}

IDownloadAgent* CDownloadAgentsCollection::CreateDownloadAgent(const SDownloadRequest& request,
                                                               CStickyScope& scope) {
  FUNC_STATE_ENTRY("DAC::CDAR");
  // Checked before an agent is registered, so a refused request leaves nothing behind. A negative
  // size would turn into a huge one in the unsigned cast below: -1 becomes 2^64 - 1.
  if (!request.m_pWriter || request.m_llSize < 0) return nullptr;
  CStickyPtr<CSequentialDownloadWriter> pWriter(
      new AutoDeleteThreadObjectImpl<CSequentialDownloadWriter>(request.m_pWriter, request.m_pInstaller));
  CFileDownloadAgent* pAgent = CreateDownloadAgent(scope);
  pAgent->SetConnection(request.m_pContext);
  pAgent->SetDownloadRequestParams(
      request.m_iRequestKind == FTC_SOFTWARE_UPDATE ? FTC_SOFTWARE_UPDATE : FTC_DOWNLOADS, request.m_wsDirectory,
      request.m_wsFileName, 0);
  pAgent->SetDownloadSize(static_cast<uint64_t>(request.m_llSize));
  // One object takes the blocks, hears of the transfer's end and is named as owner. The local
  // reference ends on return, so from then on the writer lives by what the agent holds.
  pAgent->SetWriter(pWriter.Get());
  pAgent->SetProgressSink(pWriter.Get());
  pAgent->SetWriterOwner(pWriter.Get());
  return pAgent;
}

// The receive token of a transfer is the agent's id in this collection.
IDownloadAgent* CDownloadAgentsCollection::GetDownloadAgent(int iReceiveToken, CStickyScope& scope) {
  return GetFileDownloadAgent(iReceiveToken, scope);
}

// Goes by the agent's id rather than the pointer, so an agent already taken out of the map is not
// closed again. Agents of another class are ignored. iReason must be a value of
// EFileTransferEndReason.
void CDownloadAgentsCollection::CloseDownloadAgent(IDownloadAgent* pAgent, int iReason) {
  if (!pAgent) return;
  auto* pFileAgent = dynamic_cast<CFileDownloadAgent*>(pAgent);
  if (!pFileAgent) return;
  const int iID = pFileAgent->GetAgentID();
  CloseDownloadAgent(iID, static_cast<EFileTransferEndReason>(iReason));
}
