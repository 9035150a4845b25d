// CFileUploadAgent: sends one stored file, or one byte range of it, to one
// peer. Binary mode: blocks of at most 1000 bytes in file data packets (14,
// or 15 when answering for this unit's device), a window of at most 64
// unacknowledged blocks (CUploadFileBlocks), resends and a blocks-sent
// notice (24 or 23) when the range is out. HTTP mode: a response header,
// then the bytes in chunks of at most 1000, into a connection or a web
// request context.
//
// Made as AutoDeleteThreadObjectImpl<CFileUploadAgent> by the collection,
// which holds one reference; every scheduled job and every block send in
// progress holds one more. All state is under m_mtxAgent. Lock order: the
// collection's lock, then an agent's; an agent never takes the collection's
// lock while it holds its own (the idle check unlocks before it calls the
// close callback). Connections and web contexts are written with the
// agent's lock released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/FileAccess.h"
#include "core/Locks.h"
#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/PeriodicSummary.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/WebInterfaces.h"
#include "distribution/UploadFileBlocks.h"
#include "messaging/hub/HubServices.h"

// What an upload agent uses of the hub: the packet pool, the two
// schedulers, the recorders' "being written" answer and the roots of the
// transfer categories. The hub outlives its agents.
class IFileUploadHub {
 public:
  virtual IStreamPacketsSupply* GetPacketSupply() = 0;
  virtual IScheduler* GetLocalStorageScheduler() = 0;
  virtual IScheduler* GetSendingScheduler() = 0;
  virtual bool IsRecordingToFile(const std::wstring& wsDirectory, const std::wstring& wsName) = 0;
  // The folder the category's files are served from (mapped onto the unit
  // root); empty when there is none.
  virtual std::wstring GetFileTransferCategoryRootDirectory(EFileTransferCategory eCategory) = 0;

 protected:
  ~IFileUploadHub() = default;
};

class CFileUploadAgent : public IUploadAgent,
                         public IFileUploadAgent,
                         public IWebReplyWriter,
                         public IDataTransportHandler,
                         public IUploadBlocksOwner {
 public:
  enum EFileUploadProtocol : int { FUP_UNDEFINED = 0, FUP_BINARY = 1, FUP_HTTP = 2 };
  enum EState : int { UAS_UNDEFINED = 0, UAS_IDLE = 1, UAS_SENDING_BLOCKS = 2, UAS_WAITING_FOR_ACK = 3 };
  enum EReadResult : int {
    URR_SENT = 1,
    URR_NOTHING_LEFT = 2,
    URR_NO_ROOM = 3,
    URR_READ_FAILURE = 4,
    URR_SCHEDULE_FAILURE = 5,
    URR_NO_CONNECTION = 6,
    URR_INVALID_PROTOCOL = 7,
    URR_BLOCK_NOT_IN_USE = 8,
  };
  static const char* const s_vszStatusTexts[4];
  static constexpr int BLOCK_SIZE = 1000;
  // Below this many free pool packets no new block is read.
  static constexpr int MIN_FREE_PACKETS = 10;

  CFileUploadAgent();
  ~CFileUploadAgent() override;
  CFileUploadAgent(const CFileUploadAgent&) = delete;
  CFileUploadAgent& operator=(const CFileUploadAgent&) = delete;

  // ---- Configuration, before the upload starts ----
  void SetProtocol(IFileUploadHub* pHub) EXCLUDES(m_mtxAgent);
  void SetLogger(IXMLLogger* pLogger) EXCLUDES(m_mtxAgent);
  void SetUploadProtocol(EFileUploadProtocol eProtocol) EXCLUDES(m_mtxAgent);
  void SetConnection(CMessagingConnnectionContext* pConnection) EXCLUDES(m_mtxAgent);
  void SetWebContext(IWebServerExtContext* pContext) EXCLUDES(m_mtxAgent);
  void SetMonitorIDs(const uint32_t* pIDs, int iCount) EXCLUDES(m_mtxAgent);
  typedef void (*PFN_CLOSE_AGENT)(void* pData, int iAgentID);
  void SetCloseAgentFunc(PFN_CLOSE_AGENT pfnClose, void* pData) EXCLUDES(m_mtxAgent);
  void SetMaxIdleTime(uint64_t ullMicroseconds) EXCLUDES(m_mtxAgent);
  void SetTransferToken(uint32_t dwToken) EXCLUDES(m_mtxAgent);
  void SetDeviceID(int iDeviceID) override EXCLUDES(m_mtxAgent);
  void SetAgentID(int iID) EXCLUDES(m_mtxAgent);
  // HEAD: the HTTP header goes alone.
  void SetHeaderOnly(bool bHeaderOnly) EXCLUDES(m_mtxAgent);

  // ---- IUploadAgent ----
  void HandleResponse(const SMaintenanceMessage& message) override EXCLUDES(m_mtxAgent);
  // wsPath: root of the category, '/', the checked relative path.
  bool Open(EFileTransferCategory eCategory, const std::wstring& wsPath) override EXCLUDES(m_mtxAgent);
  bool Open(EFileTransferCategory eCategory, const std::wstring& wsDirectory, const std::wstring& wsName)
      EXCLUDES(m_mtxAgent);
  bool SetUploadLimits(long long llOffset, long long llSize) override EXCLUDES(m_mtxAgent);
  bool SetUploadLimits64(uint64_t ullOffset, uint64_t ullSize) EXCLUDES(m_mtxAgent);
  bool StartUpload() override EXCLUDES(m_mtxAgent);
  void ContinueWriteReliableBuffer() override EXCLUDES(m_mtxAgent);

  // HTTP: applies a request's Range header text (empty: none) to the open
  // file. A range that cannot be met is answered here with 416 (false).
  bool SetHTTPRequestRange(const std::string& sRange) EXCLUDES(m_mtxAgent);

  // ---- The peer's answers ----
  void HandleResponse() EXCLUDES(m_mtxAgent);
  [[nodiscard]] bool HandleBlockAck(uint64_t ullOffset) EXCLUDES(m_mtxAgent);
  void HandleMultipleBlockAck(int iCount, const uint64_t* pOffsets) EXCLUDES(m_mtxAgent);
  void SendFileErrorPacket() EXCLUDES(m_mtxAgent);
  void HandleConnectionTermination() EXCLUDES(m_mtxAgent);
  void ScheduleTerminationImmediately() EXCLUDES(m_mtxAgent);
  bool ReduceUploadSpeed() EXCLUDES(m_mtxAgent);
  bool RestoreUploadSpeed() EXCLUDES(m_mtxAgent);
  void Close() EXCLUDES(m_mtxAgent);

  // ---- Queries ----
  bool IsUploadAgent(CMessagingConnnectionContext* pConnection, const uint32_t* pIDs, int iCount,
                     uint32_t dwToken) EXCLUDES(m_mtxAgent);
  bool IsActive() EXCLUDES(m_mtxAgent);
  bool IsWaitingForAck() EXCLUDES(m_mtxAgent);
  bool IsOnConnection(CMessagingConnnectionContext* pConnection) EXCLUDES(m_mtxAgent);
  double GetPortionDone() EXCLUDES(m_mtxAgent);
  void HandleSummaryPeriodComplete() EXCLUDES(m_mtxAgent);
  int GetAgentID() EXCLUDES(m_mtxAgent);
  uint64_t GetMaxIdleTime() EXCLUDES(m_mtxAgent);
  int GetAllowedBlocks() EXCLUDES(m_mtxAgent);  // 0 without a block table
  // The agent's row of the uploads summary.
  SFileUploadEntry GetSummary() EXCLUDES(m_mtxAgent);

  // The header a range answer starts with (content type, first byte,
  // count, file size; bPartial for 206).
  static std::string FormatHTTPHeader(const std::string& sContentType, bool bPartial, uint64_t ullFirst,
                                      uint64_t ullCount, uint64_t ullFileSize);

  // ---- Completions ----
  bool HandleTransportDone(const void* pData, int iLength, int iResult) override;
  void HandleBlockTransportDone(SUploadFileBlock* pBlock, const void* pPacketBytes, int iResult) override;

 private:
  // Scheduled jobs.
  void TimeToReadFile(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void ActivityCheckTimeArrived(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void TimeToSendDataPacket(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void Abort(IScheduler* pScheduler, void* pContext, int iParam);
  void AbortSendingBinaryPacket(IScheduler* pScheduler, void* pContext, int iParam);

  EReadResult ReadNextBlock_Unprotected() REQUIRES(m_mtxAgent);
  EReadResult SendBlock_Unprotected(SUploadFileBlock& block) REQUIRES(m_mtxAgent);
  EReadResult SendHTTPChunk_Unprotected(int iLength) REQUIRES(m_mtxAgent);
  bool SendHTTPHeader_Unprotected() REQUIRES(m_mtxAgent);
  bool WriteHTTP_Unprotected(const void* pData, int iLength) REQUIRES(m_mtxAgent);
  bool SendPacketWithoutPayload_Unprotected() REQUIRES(m_mtxAgent);
  void ScheduleBlocksSentMessage_Unprotected() REQUIRES(m_mtxAgent);
  void SendFileErrorPacket_Unprotected() REQUIRES(m_mtxAgent);
  SBinaryPacketFields* AllocateTransferPacket_Unprotected(SBinaryPacketFields::EBinaryPacketType eType)
      REQUIRES(m_mtxAgent);
  bool ScheduleReadJob_Unprotected(const char* szName) REQUIRES(m_mtxAgent);
  void EndHTTPResponse_Unprotected(bool bDisconnect) REQUIRES(m_mtxAgent);
  void Close_Unprotected() REQUIRES(m_mtxAgent);
  void ReleaseBlocksAfterAck_Unprotected(bool bReleased, const char* szJob) REQUIRES(m_mtxAgent);

  mutable CMutualExclusion m_mtxAgent;
  EState m_eState GUARDED_BY(m_mtxAgent) = UAS_IDLE;
  IFileUploadHub* m_pHub GUARDED_BY(m_mtxAgent) = nullptr;
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxAgent);
  CStickyPtr<CMessagingConnnectionContext> m_pConnection GUARDED_BY(m_mtxAgent);
  CStickyPtr<IWebServerExtContext> m_pWebContext GUARDED_BY(m_mtxAgent);
  std::unique_ptr<unsigned char[]> m_pReadBuffer GUARDED_BY(m_mtxAgent);
  CStickyPtr<IScheduler> m_pLocalStorageScheduler GUARDED_BY(m_mtxAgent);
  CStickyPtr<IScheduler> m_pSendingScheduler GUARDED_BY(m_mtxAgent);
  PFN_CLOSE_AGENT m_pfnClose GUARDED_BY(m_mtxAgent) = nullptr;
  void* m_pCloseData GUARDED_BY(m_mtxAgent) = nullptr;
  std::unique_ptr<CUploadFileBlocks> m_pBlocks GUARDED_BY(m_mtxAgent);
  CScheduledTaskMethod<CFileUploadAgent> m_stReadFile;
  CScheduledTaskMethod<CFileUploadAgent> m_stActivityCheck;
  CScheduledTaskMethod<CFileUploadAgent> m_stSendPacket;
  CFileAccess m_File GUARDED_BY(m_mtxAgent);
  bool m_bResponseTimerRunning GUARDED_BY(m_mtxAgent) = false;
  CPeriodicSummary m_Summary GUARDED_BY(m_mtxAgent);
  CMonitorIDsVector m_vMonitors GUARDED_BY(m_mtxAgent);
  std::wstring m_wsFileName GUARDED_BY(m_mtxAgent);
  std::wstring m_wsFullPath GUARDED_BY(m_mtxAgent);
  std::wstring m_wsExtension GUARDED_BY(m_mtxAgent);
  uint64_t m_ullCurrentOffset GUARDED_BY(m_mtxAgent) = 0;
  uint64_t m_ullFileSize GUARDED_BY(m_mtxAgent) = 0;
  uint64_t m_ullRemaining GUARDED_BY(m_mtxAgent) = 0;
  uint64_t m_ullMaxIdleTime GUARDED_BY(m_mtxAgent) = 0;
  uint32_t m_dwTransferToken GUARDED_BY(m_mtxAgent) = 0;
  uint32_t m_dwIdleChecks GUARDED_BY(m_mtxAgent) = 0;
  int m_iPendingChunk GUARDED_BY(m_mtxAgent) = 0;
  bool m_bRange GUARDED_BY(m_mtxAgent) = false;
  bool m_bActive GUARDED_BY(m_mtxAgent) = false;
  bool m_bResponseSeen GUARDED_BY(m_mtxAgent) = false;
  // A block went out since the last blocks-sent notice; that notice went
  // with blocks in flight (one more goes once they are acknowledged).
  bool m_bSentSinceNotice GUARDED_BY(m_mtxAgent) = false;
  bool m_bNoticeWhenDrained GUARDED_BY(m_mtxAgent) = false;
  bool m_bHeaderOnly GUARDED_BY(m_mtxAgent) = false;
  bool m_bHeaderSent GUARDED_BY(m_mtxAgent) = false;
  bool m_bReadScheduled GUARDED_BY(m_mtxAgent) = false;
  bool m_bWriterRegistered GUARDED_BY(m_mtxAgent) = false;  // HTTP: told of room to write
  int m_iAgentID GUARDED_BY(m_mtxAgent) = 0;
  int m_iDeviceID GUARDED_BY(m_mtxAgent) = 0;
  EFileUploadProtocol m_eProtocol GUARDED_BY(m_mtxAgent) = FUP_UNDEFINED;
};
