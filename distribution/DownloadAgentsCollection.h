// CDownloadAgentsCollection: every file download agent of the unit (the
// hub's download IFileTransferAgents). It makes agents with the downloads
// configuration, finds them by transfer token for the hub's intake, closes
// them with an end reason and reports them.
//
// Lock order: m_mtxAgents, then an agent's own lock. Agents are closed with
// the collection's lock released (closing tells their progress sinks).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "distribution/FileDownloadAgent.h"
#include "messaging/hub/HubServices.h"

class IHubCommandsAndRecords;

// The hub as its download agents use it (not counted: the hub owns the
// collection and drops it before its schedulers).
class CHubFileDownloadLink final : public IFileDownloadHub {
 public:
  explicit CHubFileDownloadLink(IHubCommandsAndRecords* pHub) : m_pHub(pHub) {}
  IScheduler* GetSendingScheduler() override;
  bool SendFileBlocksReceivedPacket(SBinaryPacketFields& packet, CMessagingConnnectionContext* pConnection,
                                    EStorageHostType eHostType) override;
  bool SendRequestFileContentMessage(CMessagingConnnectionContext* pConnection, EFileTransferCategory eCategory,
                                     int iToken, const std::wstring& wsDirectory, const std::wstring& wsFileName,
                                     int iOffset, int iSize) override;
  bool SendRequestFileContentCommand(int iDeviceID, EStorageHostType eHostType, EFileTransferCategory eCategory,
                                     int iToken, const std::wstring& wsDirectory, const std::wstring& wsFileName,
                                     uint64_t ullOffset, uint64_t ullSize) override;

 private:
  IHubCommandsAndRecords* const m_pHub;
};

class CDownloadAgentsCollection : public IFileTransferAgents, public IMediaDownloadAgents {
 public:
  static constexpr uint32_t DEFAULT_BLOCK_SIZE_LIMIT = 800;

  // pHub: the agents' environment, kept, not owned; it outlives the
  // collection's use.
  explicit CDownloadAgentsCollection(IFileDownloadHub* pHub);
  ~CDownloadAgentsCollection() override;
  CDownloadAgentsCollection(const CDownloadAgentsCollection&) = delete;
  CDownloadAgentsCollection& operator=(const CDownloadAgentsCollection&) = delete;

  // The mode and text new agents get.
  CFileDownloadsConfiguration GetConfiguration() EXCLUDES(m_mtxAgents);
  void SetDownloadMode(uint32_t dwMode) EXCLUDES(m_mtxAgents);

  // A new agent (referenced in scope), bound to the hub with the block
  // size limit, the configuration's mode and the logger.
  CFileDownloadAgent* CreateDownloadAgent(CStickyScope& scope) EXCLUDES(m_mtxAgents);
  CFileDownloadAgent* GetFileDownloadAgent(int iID, CStickyScope& scope) EXCLUDES(m_mtxAgents);
  // Removes the agent; a non-zero reason becomes its end reason; closes it.
  // An unknown id does nothing.
  void CloseDownloadAgent(int iID, EFileTransferEndReason eReason) EXCLUDES(m_mtxAgents);
  // Up to iCount rows in id order; without rows, the number of agents.
  int GetFileDownloadsSummary(SFileDownloadEntry* pEntries, int iCount) override EXCLUDES(m_mtxAgents);
  int GetAgentsCount() EXCLUDES(m_mtxAgents);

  // ---- IFileTransferAgents ----
  void SetLogger(IXMLLogger* pLogger) override EXCLUDES(m_mtxAgents);
  void SetMaxPacketDataSize(int /*iBytes*/) override {}
  void HandleSummaryPeriodComplete() override EXCLUDES(m_mtxAgents);
  void HandleConnectionTermination(CMessagingConnnectionContext* pContext) override EXCLUDES(m_mtxAgents);
  bool ReduceSpeed(bool /*bStrongly*/) override { return false; }
  bool RestoreSpeed(bool /*bFully*/) override { return false; }
  void ReleaseAllResources() override EXCLUDES(m_mtxAgents);
  // A software update offered by a server: its installer's writer takes the
  // bytes in order.
  IDownloadAgent* CreateDownloadAgent(const SDownloadRequest& request, CStickyScope& scope) override
      EXCLUDES(m_mtxAgents);
  IDownloadAgent* GetDownloadAgent(int iReceiveToken, CStickyScope& scope) override EXCLUDES(m_mtxAgents);
  void CloseDownloadAgent(IDownloadAgent* pAgent, int iReason) override EXCLUDES(m_mtxAgents);
  IMediaDownloadAgents* GetMediaDownloadAgents() override { return this; }
  // ---- IMediaDownloadAgents (HubMediaDownload.cpp) ----
  CStickyPtr<IMediaDownload> CreateMediaDownloadAgent(const SMediaDownloadsArea& area,
                                                      IMediaDownloadOwner* pOwner) override;

 private:
  IFileDownloadHub* const m_pHub;
  CMutualExclusion m_mtxAgents;
  std::map<int, CStickyPtr<CFileDownloadAgent>> m_mapAgents GUARDED_BY(m_mtxAgents);
  int m_iLastID GUARDED_BY(m_mtxAgents) = 0;
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxAgents);
  CFileDownloadsConfiguration m_Configuration GUARDED_BY(m_mtxAgents);
};

// The hub's download agents: a collection over the hub in download mode 3
// (one reference for the hub; the link lives with the collection).
IFileTransferAgents* CreateHubDownloadAgents(IHubCommandsAndRecords* pHub);
