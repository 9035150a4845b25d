// CFileDownloadAgent: receives one file, from a start offset to its end,
// from a peer's upload agent. It asks for the byte ranges it still misses
// (file request packets 33, "Request File Content" messages or the device
// command of that name), takes blocks in any order, keeps the ranges it
// holds in a map of disjoint pairs, writes each new block once at its
// position, acknowledges blocks (37, or 55 for several), asks again after
// silence and tells its progress sink about progress and the end.
//
// Made as AutoDeleteThreadObjectImpl<CFileDownloadAgent> by the download
// agents collection, which holds one reference; every scheduled job holds
// one more. All state is under m_mtxAgent; packets go out and the end is
// reported with it released (the sink may start the next download).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/FileInterfaces.h"  // IRandomPositionWriter: positions relative to the start
#include "core/Locks.h"
#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/PeriodicSummary.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/hub/HubServices.h"
#include "records/SharedEnumerations.h"

// Why a transfer ended.
enum EFileTransferEndReason : int {
  FTER_UNKNOWN = 0,
  FTER_COMPLETE = 1,
  FTER_USER_ABORT = 2,
  FTER_FILE_NOT_FOUND = 3,
  FTER_FILE_CREATION_ERROR = 4,
  FTER_FILE_READ_ERROR = 5,
  FTER_FILE_WRITE_ERROR = 6,
  FTER_COMMAND_REJECTED = 7,
};
extern const wchar_t* const g_FileTransferEndReasons[8];
// The reason's text; "Unknown" for values outside the table.
const wchar_t* FileTransferEndReasonText(int iReason);

// Hears a download's progress and, once, its end.
class IFileDownloadProgressInterface {
 public:
  virtual void HandleTransportProgress(const std::wstring& wsFileName, uint64_t ullWritten, uint64_t ullSize,
                                       int iPeriodBytes) = 0;
  virtual void HandleTransferEnd(EFileTransferEndReason eReason) = 0;

 protected:
  ~IFileDownloadProgressInterface() = default;
};

// What a download agent uses of the hub: the sending scheduler and the
// three ways a request or an acknowledgement leaves. The hub outlives its
// agents.
class IFileDownloadHub {
 public:
  virtual IScheduler* GetSendingScheduler() = 0;
  // A file request or (multiple) block acknowledgement: on the connection,
  // or without one by the storage host type's route. The packet's fields
  // are set; the bytes are made here. False when it did not go.
  virtual bool SendFileBlocksReceivedPacket(SBinaryPacketFields& packet, CMessagingConnnectionContext* pConnection,
                                            EStorageHostType eHostType) = 0;
  // "Request File Content" on the connection (32-bit offset and size).
  virtual bool SendRequestFileContentMessage(CMessagingConnnectionContext* pConnection,
                                             EFileTransferCategory eCategory, int iToken,
                                             const std::wstring& wsDirectory, const std::wstring& wsFileName,
                                             int iOffset, int iSize) = 0;
  // The "Request File Content" device command to a remote device.
  virtual bool SendRequestFileContentCommand(int iDeviceID, EStorageHostType eHostType,
                                             EFileTransferCategory eCategory, int iToken,
                                             const std::wstring& wsDirectory, const std::wstring& wsFileName,
                                             uint64_t ullOffset, uint64_t ullSize) = 0;

 protected:
  ~IFileDownloadHub() = default;
};

// The ranges held: each range is a start entry and an end entry
// (exclusive); ranges never touch.
enum EDownloadedBlockOffsetType : int { DBOT_START = 1, DBOT_END = 2 };
class CDownloadedOffsetsMap : public std::map<uint64_t, EDownloadedBlockOffsetType> {
 public:
  // Adds the entry unless the offset is present (the existing one then).
  iterator Insert(uint64_t ullOffset, EDownloadedBlockOffsetType eType);
  // Exactly one range, from ullStart to ullStart + ullSize.
  bool IsDownloadDone(uint64_t ullStart, uint64_t ullSize) const;
  // Merges [ullOffset, ullOffset + ullLength); false (unchanged) when the
  // block overlaps data already held.
  bool AddBlock(uint64_t ullOffset, uint64_t ullLength);
  // Takes back a block AddBlock just merged.
  void RemoveBlock(uint64_t ullOffset, uint64_t ullLength);
};

// The download mode every new agent gets.
class CFileDownloadsConfiguration {
 public:
  CFileDownloadsConfiguration() { Reset(); }
  void Reset() {
    m_wsText.clear();
    m_dwDownloadMode = 0;
  }
  std::wstring m_wsText;
  uint32_t m_dwDownloadMode = 0;
};

class CFileDownloadAgent : public IDownloadAgent {
 public:
  static constexpr int MAX_WAITING_ACKS = 100;
  static constexpr uint32_t DEFAULT_BLOCK_SIZE_LIMIT = 800;
  static constexpr uint32_t LARGE_REQUEST_SIZE = 131072;
  static constexpr int MAX_REQUESTS_PER_PASS = 10;

  CFileDownloadAgent();
  ~CFileDownloadAgent() override;
  CFileDownloadAgent(const CFileDownloadAgent&) = delete;
  CFileDownloadAgent& operator=(const CFileDownloadAgent&) = delete;

  // ---- Configuration, before the download starts ----
  void SetProtocol(IFileDownloadHub* pHub) EXCLUDES(m_mtxAgent);
  void SetLogger(IXMLLogger* pLogger) EXCLUDES(m_mtxAgent);
  void SetConnection(CMessagingConnnectionContext* pConnection) EXCLUDES(m_mtxAgent);
  void SetDownloadRequestParams(EFileTransferCategory eCategory, const std::wstring& wsDirectory,
                                const std::wstring& wsFileName, uint64_t ullStartOffset) EXCLUDES(m_mtxAgent);
  void SetWriter(IRandomPositionWriter* pWriter) EXCLUDES(m_mtxAgent);
  void SetProgressSink(IFileDownloadProgressInterface* pSink) EXCLUDES(m_mtxAgent);
  // The owner of writer and sink when the agent is to keep them alive (a
  // reference held until the agent goes); null: the creator keeps them.
  void SetWriterOwner(ISticky* pOwner) EXCLUDES(m_mtxAgent);
  void SetDeviceID(int iDeviceID) EXCLUDES(m_mtxAgent);
  void SetStorageHostType(EStorageHostType eType) EXCLUDES(m_mtxAgent);
  void SetAgentID(int iID) EXCLUDES(m_mtxAgent);
  void SetBlockSizeLimit(uint32_t dwLimit) EXCLUDES(m_mtxAgent);
  void SetDownloadMode(uint32_t dwMode) EXCLUDES(m_mtxAgent);
  void SetEndReason(EFileTransferEndReason eReason) EXCLUDES(m_mtxAgent);

  // ---- IDownloadAgent ----
  int GetDeviceID() override EXCLUDES(m_mtxAgent);
  bool IsOnContext(CMessagingConnnectionContext* pContext) override EXCLUDES(m_mtxAgent);
  bool StartDownload() override EXCLUDES(m_mtxAgent);
  void HandleDownloadedBlock(uint64_t ullOffset, const void* pData, int iLength) override EXCLUDES(m_mtxAgent);
  void HandleBlocksSent(const SBinaryPacketFields& packet) override EXCLUDES(m_mtxAgent);
  void SetDownloadSize(uint64_t ullSize) override EXCLUDES(m_mtxAgent);
  bool IsDone() override EXCLUDES(m_mtxAgent);

  void HandleBlocksSent() EXCLUDES(m_mtxAgent);
  double GetPortionDone() EXCLUDES(m_mtxAgent);
  void HandleSummaryPeriodComplete() EXCLUDES(m_mtxAgent);
  uint32_t GetBlockSizeLimit() EXCLUDES(m_mtxAgent);
  uint64_t LimitRequestSize(uint64_t ullSize) EXCLUDES(m_mtxAgent);
  // Ends the transfer: the sink, if still set, hears the end reason once.
  void EndTransfer() EXCLUDES(m_mtxAgent);
  void Close() EXCLUDES(m_mtxAgent);

  // ---- Queries ----
  int GetAgentID() EXCLUDES(m_mtxAgent);
  EFileTransferEndReason GetEndReason() EXCLUDES(m_mtxAgent);
  bool IsOnConnection(CMessagingConnnectionContext* pConnection) EXCLUDES(m_mtxAgent);
  int GetWaitingAcksCount() EXCLUDES(m_mtxAgent);
  // The held ranges (a copy).
  CDownloadedOffsetsMap GetOffsetsMap() EXCLUDES(m_mtxAgent);
  // The agent's row of the downloads summary.
  SFileDownloadEntry GetSummary() EXCLUDES(m_mtxAgent);

 private:
  void TimeToAckBlocks(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void ActivityCheckTimeArrived(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void AbortTask(IScheduler* pScheduler, void* pContext, int iParam);

  // A request to send, taken under the lock and sent without it.
  struct SRequest {
    uint64_t ullOffset = 0;
    uint64_t ullSize = 0;
  };
  // The ranges a pass asks for (at most MAX_REQUESTS_PER_PASS).
  int CollectRequests_Unprotected(SRequest* pRequests) REQUIRES(m_mtxAgent);
  // Sends the ranges; the number that went.
  int RequestAllSequences() EXCLUDES(m_mtxAgent);
  bool RequestSequence(uint64_t ullOffset, uint64_t ullSize) EXCLUDES(m_mtxAgent);
  bool AcknowledgeBlock_Unprotected(uint64_t ullOffset) REQUIRES(m_mtxAgent);
  uint32_t GetBlockSizeLimit_Unprotected() const REQUIRES(m_mtxAgent);
  bool ScheduleActivityCheck_Unprotected() REQUIRES(m_mtxAgent);
  // Without a known size: once all that was asked for is held in one
  // range, the requested end moves one block size limit past it.
  void ExtendRequestedEnd_Unprotected() REQUIRES(m_mtxAgent);

  mutable CMutualExclusion m_mtxAgent;
  IFileDownloadHub* m_pHub GUARDED_BY(m_mtxAgent) = nullptr;
  CStickyPtr<CMessagingConnnectionContext> m_pConnection GUARDED_BY(m_mtxAgent);
  CDownloadedOffsetsMap m_mapOffsets GUARDED_BY(m_mtxAgent);
  IRandomPositionWriter* m_pWriter GUARDED_BY(m_mtxAgent) = nullptr;
  IFileDownloadProgressInterface* m_pProgress GUARDED_BY(m_mtxAgent) = nullptr;
  CStickyPtr<ISticky> m_pWriterOwner GUARDED_BY(m_mtxAgent);
  std::unique_ptr<SBinaryPacketFields> m_pRequestPacket GUARDED_BY(m_mtxAgent);
  std::unique_ptr<SBinaryPacketFields> m_pAckPacket GUARDED_BY(m_mtxAgent);
  CStickyPtr<IScheduler> m_pSendingScheduler GUARDED_BY(m_mtxAgent);
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxAgent);
  CScheduledTaskMethod<CFileDownloadAgent> m_stAckBlocks;
  CScheduledTaskMethod<CFileDownloadAgent> m_stActivityCheck;
  CPeriodicSummary m_Summary GUARDED_BY(m_mtxAgent);
  EFileTransferCategory m_eCategory GUARDED_BY(m_mtxAgent) = FTC_UNDEFINED;
  uint32_t m_dwDownloadMode GUARDED_BY(m_mtxAgent) = 0;
  EStorageHostType m_eStorageHostType GUARDED_BY(m_mtxAgent) = SHT_UNDEFINED;
  EFileTransferEndReason m_eEndReason GUARDED_BY(m_mtxAgent) = FTER_UNKNOWN;
  std::wstring m_wsDirectory GUARDED_BY(m_mtxAgent);
  std::wstring m_wsFileName GUARDED_BY(m_mtxAgent);
  int m_iAgentID GUARDED_BY(m_mtxAgent) = 0;
  int m_iDeviceID GUARDED_BY(m_mtxAgent) = 0;
  uint32_t m_dwBlockSizeLimit GUARDED_BY(m_mtxAgent) = DEFAULT_BLOCK_SIZE_LIMIT;
  uint32_t m_dwIdleChecks GUARDED_BY(m_mtxAgent) = 0;
  uint64_t m_ullStartOffset GUARDED_BY(m_mtxAgent) = 0;
  uint64_t m_ullDownloadSize GUARDED_BY(m_mtxAgent) = 0;
  uint64_t m_ullWritten GUARDED_BY(m_mtxAgent) = 0;
  // Without a known size: the end of what was asked for so far.
  uint64_t m_ullRequestedEnd GUARDED_BY(m_mtxAgent) = 0;
  uint64_t m_aullWaitingAcks[MAX_WAITING_ACKS] GUARDED_BY(m_mtxAgent) = {};
  int m_iWaitingAcks GUARDED_BY(m_mtxAgent) = 0;
  uint64_t m_ullActivityPeriod GUARDED_BY(m_mtxAgent) = 100000;
  bool m_bDone GUARDED_BY(m_mtxAgent) = false;
  bool m_bRunning GUARDED_BY(m_mtxAgent) = false;
  bool m_bSizeKnown GUARDED_BY(m_mtxAgent) = false;
  bool m_bBinaryRequests GUARDED_BY(m_mtxAgent) = false;
  bool m_bAckJobIdle GUARDED_BY(m_mtxAgent) = true;
  bool m_bActivityCheckScheduled GUARDED_BY(m_mtxAgent) = false;
  bool m_bClosing GUARDED_BY(m_mtxAgent) = false;
};
