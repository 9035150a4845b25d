// CUploadAgentsCollection: every file upload agent of the unit (the hub's
// upload IFileTransferAgents). It makes agents for file requests (at most
// MAX_AGENTS at once, each with a fixed idle limit), finds the agent a
// peer's answer belongs to, routes the peer's range requests and block
// acknowledgements (packet types 33, 37, 55) to it, closes agents, slows
// all uploads down or lets them speed up again and reports them.
//
// Lock order: m_mtxAgents, then an agent's own lock. An agent closes itself
// through CloseUploadAgentFunc with its own lock released.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "distribution/FileUploadAgent.h"
#include "messaging/hub/HubServices.h"

class IHubStorage;

// The hub as its upload agents use it (not counted: the hub owns the
// collection and drops it before its pool and schedulers).
class CHubFileUploadLink final : public IFileUploadHub {
 public:
  explicit CHubFileUploadLink(IHubStorage* pHub) : m_pHub(pHub) {}
  IStreamPacketsSupply* GetPacketSupply() override;
  IScheduler* GetLocalStorageScheduler() override;
  IScheduler* GetSendingScheduler() override;
  bool IsRecordingToFile(const std::wstring& wsDirectory, const std::wstring& wsName) override;
  std::wstring GetFileTransferCategoryRootDirectory(EFileTransferCategory eCategory) override;

 private:
  IHubStorage* const m_pHub;
};

class CUploadAgentsCollection : public IFileTransferAgents {
 public:
  // Every agent's idle limit: a fixed one, so that a peer that opens many
  // transfers cannot make each of them time out within a second.
  static constexpr uint64_t MAX_IDLE_TIME = 30000000;
  static constexpr int MAX_AGENTS = 64;

  // pHub: the agents' environment, kept, not owned; it outlives the
  // collection's use.
  explicit CUploadAgentsCollection(IFileUploadHub* pHub);
  ~CUploadAgentsCollection() override;
  CUploadAgentsCollection(const CUploadAgentsCollection&) = delete;
  CUploadAgentsCollection& operator=(const CUploadAgentsCollection&) = delete;

  // A new agent (referenced in scope), or null when MAX_AGENTS are open.
  CFileUploadAgent* CreateUploadAgent(CStickyScope& scope) EXCLUDES(m_mtxAgents);
  // The first agent for that connection, monitors chain and token.
  CFileUploadAgent* FindUploadAgent(CMessagingConnnectionContext* pContext, const uint32_t* pIDs, int iCount,
                                    uint32_t dwToken, CStickyScope& scope) EXCLUDES(m_mtxAgents);
  void CloseFileUploadAgent(int iID) EXCLUDES(m_mtxAgents);
  static void CloseUploadAgentFunc(void* pData, int iID);
  bool ReduceUploadSpeed() EXCLUDES(m_mtxAgents);
  bool RestoreUploadSpeed() EXCLUDES(m_mtxAgents);
  bool IsExpectingNetworkInput() EXCLUDES(m_mtxAgents);
  // Up to iCount rows in id order; without rows, the number of agents.
  int GetFileUploadsSummary(SFileUploadEntry* pEntries, int iCount) override EXCLUDES(m_mtxAgents);
  int GetAgentsCount() EXCLUDES(m_mtxAgents);

  // ---- IFileTransferAgents ----
  void SetLogger(IXMLLogger* pLogger) override EXCLUDES(m_mtxAgents);
  void SetMaxPacketDataSize(int /*iBytes*/) override {}
  void HandleSummaryPeriodComplete() override EXCLUDES(m_mtxAgents);
  void HandleConnectionTermination(CMessagingConnnectionContext* pContext) override EXCLUDES(m_mtxAgents);
  bool ReduceSpeed(bool bStrongly) override;
  bool RestoreSpeed(bool bFully) override;
  void ReleaseAllResources() override EXCLUDES(m_mtxAgents);
  std::wstring GetCategoryRoot(EFileTransferCategory eCategory) override;
  IUploadAgent* FindUploadAgent(CMessagingConnnectionContext* pContext, int iReceiveToken,
                                CStickyScope& scope) override;
  IUploadAgent* CreateUploadAgent(int iProtocol, CMessagingConnnectionContext* pContext, int iReceiveToken,
                                  CStickyScope& scope) override;
  void HandleFileBlocksReceivedPacket(const SBinaryPacketFields& packet,
                                      CMessagingConnnectionContext* pContext) override;
  IUploadAgent* FindUploadAgentForChain(CMessagingConnnectionContext* pContext, const uint32_t* pIDs, int iCount,
                                        int iReceiveToken, CStickyScope& scope) override;
  IUploadAgent* CreateUploadAgentForChain(int iProtocol, CMessagingConnnectionContext* pContext,
                                          const uint32_t* pIDs, int iCount, int iReceiveToken,
                                          CStickyScope& scope) override;

 private:
  IFileUploadHub* const m_pHub;
  CMutualExclusion m_mtxAgents;
  std::map<int, CStickyPtr<CFileUploadAgent>> m_mapAgents GUARDED_BY(m_mtxAgents);
  int m_iLastID GUARDED_BY(m_mtxAgents) = 0;
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxAgents);

  // The agents in id order, referenced, taken under the lock.
  std::vector<CStickyPtr<CFileUploadAgent>> Snapshot() EXCLUDES(m_mtxAgents);
};

// The hub's upload agents: a collection over the hub (one reference for
// the hub; the link lives with the collection).
IFileTransferAgents* CreateHubUploadAgents(IHubStorage* pHub);
