// One upload of a stored file to one peer, in binary blocks or as an HTTP
// response.
#include "distribution/FileUploadAgent.h"

#include <cinttypes>
#include <cstdio>

#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/RootedDirectory.h"
#include "core/TextConversion.h"
#include "core/WebHelpers.h"
#include "core/XmlLogMessage.h"
#include "distribution/LockGivenUp.h"
#include "messaging/connection/MessagingConnectionContext.h"

// GetSummary indexes this with m_eState, so the order must follow the values of the state
// enumeration; a state outside 0 to 3 is shown as the first text.
const char* const CFileUploadAgent::s_vszStatusTexts[4] = {"Undefined", "Idle", "Sending Blocks",
                                                           "Waiting for Ack"};

namespace {

// Marks a packet as handed to one send.
void BeginUploadTransport(SBinaryPacketFields& packet) {
  // The count is set to one, not raised. SendBlock_Unprotected calls this before it schedules the
  // send and takes both fields back when the scheduler refuses.
  CMutexProtection lock(packet.m_mtxPacket);
  packet.m_iOutstandingTransports = 1;
  packet.m_bInTransport = true;
}

}  // namespace

// The three jobs are members and not separate objects, so the agent must live as long as one of
// them is scheduled: each schedule adds a reference that the run or the abort gives back. The send
// job has its own abort because a packet must be put back in order as well.
CFileUploadAgent::CFileUploadAgent()
    : m_stReadFile(this, &CFileUploadAgent::TimeToReadFile, &CFileUploadAgent::Abort),
      m_stActivityCheck(this, &CFileUploadAgent::ActivityCheckTimeArrived, &CFileUploadAgent::Abort),
      m_stSendPacket(this, &CFileUploadAgent::TimeToSendDataPacket,
                     &CFileUploadAgent::AbortSendingBinaryPacket) {}

CFileUploadAgent::~CFileUploadAgent() {
  // The last reference: no job and no send holds the agent any more.
  CMutexProtection lock(m_mtxAgent);
  m_bActive = false;
  m_File.Close();
  m_pBlocks.reset();
  m_pConnection.Reset();
  m_pWebContext.Reset();
  m_pLocalStorageScheduler.Reset();
  m_pSendingScheduler.Reset();
}

// ---- Configuration ---------------------------------------------------------------------------

void CFileUploadAgent::SetProtocol(IFileUploadHub* pHub) {
  CMutexProtection lock(m_mtxAgent);
  m_pHub = pHub;
  // Both schedulers are fetched once and kept here. Close resets them, and from then on no read
  // and no send can be scheduled any more.
  m_pLocalStorageScheduler = pHub ? pHub->GetLocalStorageScheduler() : nullptr;
  m_pSendingScheduler = pHub ? pHub->GetSendingScheduler() : nullptr;
}

void CFileUploadAgent::SetLogger(IXMLLogger* pLogger) {
  CMutexProtection lock(m_mtxAgent);
  m_pLogger = pLogger;
  // The blocks are made at the first binary read, which hands them the logger of that moment;
  // blocks that exist already need the new one here.
  if (m_pBlocks) m_pBlocks->SetLogger(pLogger);
}

void CFileUploadAgent::SetUploadProtocol(EFileUploadProtocol eProtocol) {
  CMutexProtection lock(m_mtxAgent);
  m_eProtocol = eProtocol;
}

void CFileUploadAgent::SetConnection(CMessagingConnnectionContext* pConnection) {
  CStickyPtr<CMessagingConnnectionContext> pOld;  // released after the lock
  CMutexProtection lock(m_mtxAgent);
  pOld = m_pConnection;
  m_pConnection = pConnection;
}

void CFileUploadAgent::SetWebContext(IWebServerExtContext* pContext) {
  // Declared before the lock and so destroyed after it, as in SetConnection: the old context is
  // not released while the agent's lock is held.
  CStickyPtr<IWebServerExtContext> pOld;
  CMutexProtection lock(m_mtxAgent);
  pOld = m_pWebContext;
  m_pWebContext = pContext;
}

void CFileUploadAgent::SetMonitorIDs(const uint32_t* pIDs, int iCount) {
  CMutexProtection lock(m_mtxAgent);
  m_vMonitors.clear();
  // A null pIDs leaves the list empty. The order is kept, since IsUploadAgent compares the ids one
  // by one.
  for (int i = 0; pIDs && i < iCount; ++i) m_vMonitors.push_back(pIDs[i]);
}

void CFileUploadAgent::SetCloseAgentFunc(PFN_CLOSE_AGENT pfnClose, void* pData) {
  CMutexProtection lock(m_mtxAgent);
  m_pfnClose = pfnClose;
  m_pCloseData = pData;
}

// Stores the limit and replaces a running activity check by one with the new period. Without a
// scheduler the value is only stored, so SetProtocol has to come first for the time-out to work.
void CFileUploadAgent::SetMaxIdleTime(uint64_t ullMicroseconds) {
  FUNC_STATE_ENTRY("FUA::SMIT");
  CStickyPtr<IScheduler> pScheduler;
  {
    CMutexProtection lock(m_mtxAgent);
    m_ullMaxIdleTime = ullMicroseconds;
    pScheduler = m_pLocalStorageScheduler;
  }
  if (!pScheduler) return;
  // Removing runs the old check's abort, which takes the agent's lock.
  (void)pScheduler->RemoveTask(&m_stActivityCheck, nullptr);
  // The check's own reference, taken before Schedule because the job may run before that call
  // returns. A refusal gives it back at once.
  AddRef();
  // The check runs ten times per limit and ActivityCheckTimeArrived closes at the tenth without
  // activity: a limit of 60,000,000 gives a check every 6,000,000 microseconds.
  if (!pScheduler->Schedule(static_cast<long long>(ullMicroseconds / 10), "file upload activity check",
                            &m_stActivityCheck, nullptr, nullptr, nullptr, 0))
    Release();
}

void CFileUploadAgent::SetTransferToken(uint32_t dwToken) {
  CMutexProtection lock(m_mtxAgent);
  m_dwTransferToken = dwToken;
}

void CFileUploadAgent::SetDeviceID(int iDeviceID) {
  CMutexProtection lock(m_mtxAgent);
  m_iDeviceID = iDeviceID;
}

void CFileUploadAgent::SetAgentID(int iID) {
  CMutexProtection lock(m_mtxAgent);
  m_iAgentID = iID;
}

void CFileUploadAgent::SetHeaderOnly(bool bHeaderOnly) {
  CMutexProtection lock(m_mtxAgent);
  m_bHeaderOnly = bHeaderOnly;
}

// ---- Opening and the range -------------------------------------------------------------------

bool CFileUploadAgent::Open(EFileTransferCategory eCategory, const std::wstring& wsPath) {
  // The hub gives root + '/' + the checked relative path: split it again so
  // that the file is opened below the root, one name at a time.
  IFileUploadHub* pHub = nullptr;
  {
    CMutexProtection lock(m_mtxAgent);
    pHub = m_pHub;
  }
  if (!pHub) return false;
  // Asked without the agent's lock; the other Open, called below, takes that lock itself.
  std::wstring wsRoot = pHub->GetFileTransferCategoryRootDirectory(eCategory);
  mu::RemoveLastFolderSeparator(wsRoot);
  // The path must be the root, a slash and at least one more character. The slash is tested on its
  // own because the prefix alone would let "/data" match "/database/x".
  if (wsRoot.empty() || wsPath.size() <= wsRoot.size() + 1 || wsPath.compare(0, wsRoot.size(), wsRoot) != 0 ||
      wsPath[wsRoot.size()] != L'/')
    return false;
  // Split at the last slash: "a/b/c.rec" gives directory "a/b" and name "c.rec"; without a slash
  // the directory is empty.
  std::wstring wsRelative = wsPath.substr(wsRoot.size() + 1);
  const size_t uSlash = wsRelative.find_last_of(L'/');
  if (uSlash == std::wstring::npos) return Open(eCategory, std::wstring(), wsRelative);
  return Open(eCategory, wsRelative.substr(0, uSlash), wsRelative.substr(uSlash + 1));
}

// Opens the file below the category's root and starts at offset 0 with nothing remaining.
// SetUploadLimits64 must follow to give the range, before StartUpload.
bool CFileUploadAgent::Open(EFileTransferCategory eCategory, const std::wstring& wsDirectory,
                            const std::wstring& wsName) {
  FUNC_STATE_ENTRY("FUA::O");
  CMutexProtection lock(m_mtxAgent);
  m_dwIdleChecks = 0;
  if (!m_pHub) return false;
  // A file still being recorded is refused, as its size and content may change during the upload.
  if (eCategory == FTC_RECORDING && m_pHub->IsRecordingToFile(wsDirectory, wsName)) {
    CXMLLogMessage::SendIfWanted(m_pLogger.Get(), IBaseLogger::Warning,
                                 L"Refusing to upload a file currently recording.", [&](CXMLLogMessage& log) {
                                   log.AddParameter(L"Directory", wsDirectory);
                                   log.AddParameter(L"Name", wsName);
                                 });
    return false;
  }
  std::wstring wsRoot = m_pHub->GetFileTransferCategoryRootDirectory(eCategory);
  mu::RemoveLastFolderSeparator(wsRoot);
  if (wsRoot.empty()) return false;
  // Directory and name are the peer's: below the root, no link followed.
  if (!wsDirectory.empty() && !mu::IsSafeOutsideRelativePath(wsDirectory)) return false;
  if (!CRootedDirectory::IsAcceptableName(wsName)) return false;
  const std::wstring wsFullPath =
      wsDirectory.empty() ? wsRoot + L"/" + wsName : wsRoot + L"/" + wsDirectory + L"/" + wsName;
  // The same file asked for again keeps its handle, position and blocks, so that SetUploadLimits64
  // can decide which of the blocks still serve the new request.
  if (wsFullPath == m_wsFullPath && m_File.IsValid()) return true;
  // The blocks hold packets of the former file and must go before a new one is read.
  if (m_pBlocks) m_pBlocks->Reset();
  // Kept for SendHTTPHeader_Unprotected, which derives the content type from it.
  mu::GetFileExtension(wsName, m_wsExtension);
  m_File.Close();
  CRootedDirectory directory;
  bool bOpen = directory.Open(wsRoot, wsDirectory) && directory.OpenFile(wsName, CFileAccess::FM_ReadOnly, m_File);
  if (bOpen) {
    m_ullFileSize = m_File.GetSize();
    m_wsFullPath = wsFullPath;
    m_wsFileName = wsName;
  } else {
    // The path is cleared as well, so that a later request for the same file is not mistaken for
    // one already open.
    m_File.Close();
    m_wsFullPath.clear();
    m_ullFileSize = 0;
  }
  // A new handle stands at 0; m_ullCurrentOffset must agree with it, because SetUploadLimits64
  // skips the seek when the two offsets are equal.
  m_ullCurrentOffset = 0;
  m_ullRemaining = 0;
  m_iPendingChunk = 0;
  return bOpen;
}

bool CFileUploadAgent::SetUploadLimits(long long llOffset, long long llSize) {
  // Refused before the cast, which would turn -1 into the largest unsigned value.
  if (llOffset < 0 || llSize < 0) return false;
  return SetUploadLimits64(static_cast<uint64_t>(llOffset), static_cast<uint64_t>(llSize));
}

// Sets what the next start sends. A size of 0 means up to the end of the file, and an offset equal
// to the file size is accepted as an empty range.
bool CFileUploadAgent::SetUploadLimits64(uint64_t ullOffset, uint64_t ullSize) {
  FUNC_STATE_ENTRY("FUA::SUL");
  CMutexProtection lock(m_mtxAgent);
  if (!m_File.IsValid()) {
    CXMLLogMessage::SendSevereText(m_pLogger.Get(), IBaseLogger::Error, L"Invalid file");
    return false;
  }
  // Read again, as the file may have changed its size since Open.
  m_ullFileSize = m_File.GetSize();
  IXMLLogger* pLogger = m_pLogger.Get();
  const std::wstring wsPath = m_wsFullPath;
  const uint64_t ullFileSize = m_ullFileSize;
  auto logRange = [&](const wchar_t* wszText) {
    CXMLLogMessage::SendIfWanted(pLogger, IBaseLogger::Warning, wszText, [&](CXMLLogMessage& log) {
      log.AddParameter(L"Path", wsPath);
      log.AddParameter(L"Offset", static_cast<long long>(ullOffset));
      log.AddParameter(L"Size", static_cast<long long>(ullFileSize));
    });
  };
  if (ullOffset > m_ullFileSize) {
    logRange(L"File upload offset exceeds file size");
    return false;
  }
  int iReleased = 0;
  int iKept = 0;
  // Blocks still held from an earlier request may cover part of the new one. If some are kept,
  // their packets are sent again and the file position stays; otherwise reading restarts at
  // ullOffset.
  if (m_pBlocks) m_pBlocks->ReleaseBlocksByNewRequest(ullOffset, ullSize, iReleased, iKept);
  if (iKept == 0) {
    if (ullOffset != m_ullCurrentOffset && !m_File.SetPosition(ullOffset)) {
      logRange(L"Set file position failure in upload agent");
      return false;
    }
    m_ullCurrentOffset = ullOffset;
    // An HTTP chunk still waiting in the read buffer belongs to the old position.
    m_iPendingChunk = 0;
  }
  // Kept blocks: reading goes on where it stopped.
  m_ullRemaining = m_ullFileSize - m_ullCurrentOffset;
  // With a file of 10,000 bytes and the position at 4,000, size 0 leaves 6,000 remaining, size
  // 1,000 leaves 1,000, and size 9,000 is cut to 6,000.
  if (ullSize != 0 && ullSize < m_ullRemaining) m_ullRemaining = ullSize;
  // Decides between a 206 and a 200 header. A request for bytes 0 to the end covers the whole file
  // and so counts as no range.
  m_bRange = m_ullRemaining < m_ullFileSize;
  return true;
}

// Turns the range text into upload limits. False means that StartUpload must not follow: there is
// no open file, the limits were refused, or the 416 answer has gone out already.
bool CFileUploadAgent::SetHTTPRequestRange(const std::string& sRange) {
  FUNC_STATE_ENTRY("FUA::SHRR");
  uint64_t ullSize = 0;
  {
    // Held only for this block, since SetUploadLimits64 takes the same lock.
    CMutexProtection lock(m_mtxAgent);
    if (!m_File.IsValid()) return false;
    ullSize = m_File.GetSize();
  }
  uint64_t ullFirst = 0;
  uint64_t ullCount = 0;
  const CMessagingConnnectionContext::EHTTPRangeAnswer eAnswer =
      sRange.empty() ? CMessagingConnnectionContext::HRA_WHOLE
                     : CMessagingConnnectionContext::ResolveHTTPRange(sRange, ullSize, ullFirst, ullCount);
  if (eAnswer == CMessagingConnnectionContext::HRA_UNSATISFIABLE) {
    char szHeader[160];
    const int iLength = snprintf(szHeader, sizeof(szHeader),
                                 "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%" PRIu64
                                 "\r\nContent-Length: 0\r\n\r\n",
                                 ullSize);
    CMutexProtection lock(m_mtxAgent);
    (void)WriteHTTP_Unprotected(szHeader, iLength);
    // The 416 was the response, so no second header may follow it.
    m_bHeaderSent = true;
    return false;
  }
  // An empty range text, or one that resolves to the whole file, takes the size 0 that means up to
  // the end.
  if (eAnswer == CMessagingConnnectionContext::HRA_WHOLE) return SetUploadLimits64(0, 0);
  return SetUploadLimits64(ullFirst, ullCount);
}

// ---- Starting and reading --------------------------------------------------------------------

bool CFileUploadAgent::StartUpload() {
  FUNC_STATE_ENTRY("FUA::SU");
  CMutexProtection lock(m_mtxAgent);
  // The state says that blocks are going out already; they go on with the limits just set.
  if (m_eState == UAS_SENDING_BLOCKS) return true;
  m_eState = UAS_SENDING_BLOCKS;
  m_bActive = true;
  if (m_eProtocol == FUP_HTTP) {
    // Told of room to write again while the answer goes out.
    if (m_pWebContext) m_pWebContext->SetFileUploadAgent(this);
    if (m_pConnection) m_pConnection->SetUploadAgent(this);
    // Remembered for Close, which unregisters the agent only while this is set.
    m_bWriterRegistered = true;
    if (!SendHTTPHeader_Unprotected()) {
      m_bActive = false;
      return false;
    }
    // HEAD, or an empty body: the response is complete with its header.
    if (m_bHeaderOnly || m_ullRemaining == 0) {
      // The response ends without a disconnect, so the connection can serve another request.
      EndHTTPResponse_Unprotected(false);
      return true;
    }
  } else if (m_eProtocol != FUP_BINARY) {
    m_bActive = false;
    return false;
  }
  // Kept blocks marked for resend go again first, also when the request
  // asked only for them: an empty packet at the end would leave the peer
  // waiting for blocks it never gets.
  const bool bResends = m_eProtocol == FUP_BINARY && m_pBlocks && m_pBlocks->GetResendCount() > 0;
  if (m_ullRemaining > 0 || bResends) {
    // For HTTP the header has been written by now, so the first body chunk cannot overtake it.
    if (!ScheduleReadJob_Unprotected("start upload")) {
      m_bActive = false;
      return false;
    }
    return true;
  }
  // An empty range: one data packet without payload at the offset.
  if (!SendPacketWithoutPayload_Unprotected()) {
    m_bActive = false;
    return false;
  }
  // No read job runs now. The peer's next request or acknowledgement moves the agent on.
  m_eState = UAS_WAITING_FOR_ACK;
  return true;
}

// Keeps at most one read job scheduled, which is why a second call returns true without doing
// anything. TimeToReadFile clears the flag when the job ends, and Close when it removes the job.
bool CFileUploadAgent::ScheduleReadJob_Unprotected(const char* szName) {
  m_mtxAgent.AssertHeld();
  if (m_bReadScheduled) return true;
  if (!m_pLocalStorageScheduler) return false;
  // Taken before Schedule: the job may run and release its reference before that call returns.
  AddRef();
  m_bReadScheduled = true;
  if (!m_pLocalStorageScheduler->Schedule(0, szName, &m_stReadFile, nullptr, nullptr, nullptr, 0)) {
    m_bReadScheduled = false;
    // Other holders exist: the collection's reference outlives this call.
    Release();
    return false;
  }
  return true;
}

void CFileUploadAgent::TimeToReadFile(IScheduler* /*pScheduler*/, void* /*pContext*/, int /*iParam*/,
                                      bool& bReschedule) {
  // Sends one block or chunk per run and asks to be run again while that succeeds. In other cases
  // the job ends, and an acknowledgement or room to write schedules a new one.
  FUNC_STATE_ENTRY("FUA::TTRF");
  {
    CMutexProtection lock(m_mtxAgent);
    // Both are checked again, as Close or a failed send may have changed them since the job was
    // scheduled.
    if (m_bActive && m_eState == UAS_SENDING_BLOCKS) {
      if (m_eProtocol == FUP_BINARY) {
        CMessagingConnnectionContext* pConnection = m_pConnection.Get();
        if (pConnection && pConnection->IsAvailableForFreeDatagrams()) {
          const EReadResult eResult = ReadNextBlock_Unprotected();
          if (eResult == URR_SENT || eResult == URR_BLOCK_NOT_IN_USE) {
            bReschedule = true;
          } else if (eResult == URR_NOTHING_LEFT) {
            // Nothing is left to read, but blocks may still be on their way; their
            // acknowledgements wake the job again.
            m_eState = UAS_WAITING_FOR_ACK;
            // A notice when the range has gone out, and one more once all
            // of it is acknowledged (should the first be lost). Every
            // acknowledgement wakes this job; a notice on each made the
            // peer ask again for the blocks still on their way, which a
            // request resends.
            const bool bDrained = m_pBlocks && m_pBlocks->GetInUseCount() == 0;
            // With three blocks sent, the first pass sends a notice and sets m_bNoticeWhenDrained,
            // as three are still in use. The first two acknowledgements bring none. The third
            // leaves no block in use, so the second notice goes out and the flag is cleared.
            if (m_bSentSinceNotice || (bDrained && m_bNoticeWhenDrained)) {
              ScheduleBlocksSentMessage_Unprotected();
              m_bNoticeWhenDrained = !bDrained;
            }
            m_bSentSinceNotice = false;
          } else if (m_bActive) {
            // No room, no packet or a failed read: the agent waits, so that an acknowledgement
            // which frees a block can start it again.
            m_eState = UAS_WAITING_FOR_ACK;
          }
        } else {
          m_eState = UAS_WAITING_FOR_ACK;
        }
      } else if (m_eProtocol == FUP_HTTP) {
        // A chunk that the connection refused counts as work too, even when the file has been read
        // to the end.
        if (m_ullRemaining > 0 || m_iPendingChunk > 0) {
          const EReadResult eResult = ReadNextBlock_Unprotected();
          if (eResult == URR_SENT) bReschedule = true;
          else if (eResult == URR_READ_FAILURE) EndHTTPResponse_Unprotected(true);
          else m_eState = UAS_WAITING_FOR_ACK;
        } else {
          // The last chunk went out in an earlier run, so the response is complete and the
          // connection stays open.
          EndHTTPResponse_Unprotected(false);
        }
      }
    }
    // The job runs again and keeps both its reference and m_bReadScheduled.
    if (bReschedule) return;
    // Cleared under the same lock as the change of state, so that an acknowledgement arriving next
    // finds no job and schedules one.
    m_bReadScheduled = false;
  }
  // Outside the lock, because this may be the last reference and the destructor takes that lock.
  Release();
}

// Ends the response and unregisters the agent. bDisconnect is for a body that cannot be completed:
// its length was announced in the header, and only the end of the connection tells the client that
// no more will come.
void CFileUploadAgent::EndHTTPResponse_Unprotected(bool bDisconnect) {
  m_mtxAgent.AssertHeld();
  m_bActive = false;
  m_bWriterRegistered = false;
  // These copies keep both objects alive while the lock is given up, when another thread may
  // replace the members.
  CStickyPtr<CMessagingConnnectionContext> pConnection = m_pConnection;
  CStickyPtr<IWebServerExtContext> pWeb = m_pWebContext;
  WithLockGivenUp(m_mtxAgent, [&] {
    if (pConnection) {
      pConnection->SetUploadAgent(nullptr);
      if (bDisconnect) {
        // Disconnect is called with the conversation lock held, which is taken here without the
        // agent's lock so that the two are not nested.
        CMutexProtection conversation(pConnection->GetConversationMutex());
        pConnection->Disconnect();
      }
    }
    if (pWeb) pWeb->SetFileUploadAgent(nullptr);
  });
  // The next activity check raises this to 11, past its limit of 9, and closes the agent without
  // waiting out the idle time.
  m_dwIdleChecks = 10;
}

// Does one step of the upload for TimeToReadFile. In binary mode blocks marked for resend go
// before new ones; in HTTP mode a refused chunk goes before a new read. The result says whether to
// go on, wait or end.
CFileUploadAgent::EReadResult CFileUploadAgent::ReadNextBlock_Unprotected() {
  FUNC_STATE_ENTRY("FUA::RNB");
  m_mtxAgent.AssertHeld();
  if (!m_pConnection && !m_pWebContext) {
    CXMLLogMessage::SendSevereText(m_pLogger.Get(), IBaseLogger::Warning, L"File Upload: no connection");
    return URR_NO_CONNECTION;
  }
  if (m_pConnection && m_pConnection->IsClosing()) {
    CXMLLogMessage::SendSevereText(m_pLogger.Get(), IBaseLogger::Warning, L"File Upload: connection not valid");
    return URR_NO_CONNECTION;
  }
  // One buffer serves the agent for its whole life. A refused HTTP chunk stays in it, so nothing
  // may be read into it while m_iPendingChunk is set.
  if (!m_pReadBuffer) m_pReadBuffer.reset(new unsigned char[BLOCK_SIZE]);
  if (m_eProtocol == FUP_BINARY) {
    IStreamPacketsSupply* pSupply = m_pHub ? m_pHub->GetPacketSupply() : nullptr;
    if (!m_pBlocks) {
      m_pBlocks.reset(new CUploadFileBlocks(this, pSupply));
      m_pBlocks->SetLogger(m_pLogger.Get());
    }
    // A block to resend still has its finished packet, so the file is not read for it and the
    // position does not move.
    if (SUploadFileBlock* pResend = m_pBlocks->GetNextBlockToResend()) {
      if (!m_bResponseSeen) m_ullRemaining = 0;
      return SendBlock_Unprotected(*pResend);
    }
    if (m_ullRemaining == 0) return URR_NOTHING_LEFT;
    // Null when the blocks give no further one; the range stays as it is until an acknowledgement
    // releases a block.
    SUploadFileBlock* pBlock = m_pBlocks->GetFreeBlockToSend(m_ullCurrentOffset);
    if (!pBlock) {
      CXMLLogMessage::SendSevereText(m_pLogger.Get(), IBaseLogger::Status, L"File Upload: no block to send");
      return URR_NO_ROOM;
    }
    // With 100 bytes remaining only 100 are asked for; otherwise it is a full block. The
    // comparison comes before the cast, so a large remainder cannot overflow int.
    const int iAsk = static_cast<int>(m_ullRemaining < BLOCK_SIZE ? m_ullRemaining : BLOCK_SIZE);
    const int iRead = m_File.Read(m_pReadBuffer.get(), iAsk);
    // At least one byte was asked for inside the file's known size, so 0 is a failure here and not
    // a normal end.
    if (iRead <= 0 || iRead > iAsk) {
      CXMLLogMessage::SendSevereText(m_pLogger.Get(), IBaseLogger::Warning, L"File Upload: cannot read file");
      // Stops further reading, gives the block back and tells the peer, which would otherwise wait
      // for data that does not come.
      m_ullRemaining = 0;
      m_pBlocks->ReleaseBlock(pBlock);
      SendFileErrorPacket_Unprotected();
      return URR_READ_FAILURE;
    }
    // Keeps a reserve of free packets in the supply, which this upload must not use up.
    if (!pSupply || pSupply->GetBinaryPacketsAvailableCount() < MIN_FREE_PACKETS) {
      CXMLLogMessage::SendSevereText(m_pLogger.Get(), IBaseLogger::Status,
                                     L"File Upload: not enough available packets");
      m_pBlocks->ReleaseBlock(pBlock);
      (void)m_File.SetPosition(m_ullCurrentOffset);
      // The read has moved the file position but m_ullCurrentOffset has not changed yet, so the
      // seek above makes the next try read the same bytes. The two failure paths further down do
      // the same.
      return URR_NO_ROOM;
    }
    SBinaryPacketFields* pPacket = AllocateTransferPacket_Unprotected(
        m_iDeviceID > 0 ? SBinaryPacketFields::BPT_DEVICE_FILE_BLOCK : SBinaryPacketFields::BPT_FILE_BLOCK);
    if (!pPacket) {
      CXMLLogMessage::SendSevereText(m_pLogger.Get(), IBaseLogger::Status,
                                     L"File Upload: binary packet allocation failure");
      m_pBlocks->ReleaseBlock(pBlock);
      (void)m_File.SetPosition(m_ullCurrentOffset);
      return URR_NO_ROOM;
    }
    // The file ended before the range: the packet tells the new end.
    const bool bShort = iRead < iAsk;
    // At offset 1,000 with 500 asked and 200 read, the packet gives a file size of 1,200 in place
    // of the old one.
    pPacket->m_ullFileSize = bShort ? m_ullCurrentOffset + static_cast<uint64_t>(iRead) : m_ullFileSize;
    pPacket->m_ullBlockOffset = m_ullCurrentOffset;
    pPacket->m_pPayloadPtr = m_pReadBuffer.get();
    pPacket->m_iPayloadLength = iRead;
    pPacket->m_bPayloadInline = true;
    pPacket->m_dwBlockCRC = SBinaryPacketFields::CalculateBlockCRC(m_pReadBuffer.get(), iRead);
    // The block is told when the send is over and passes it on to HandleBlockTransportDone, which
    // gives back the send's reference.
    pPacket->m_pChainedTransportHandler = pBlock;
    if (!pPacket->CreatePacketFromItems()) {
      pSupply->ReturnPacket(pPacket);
      m_pBlocks->ReleaseBlock(pBlock);
      (void)m_File.SetPosition(m_ullCurrentOffset);
      return URR_NO_ROOM;
    }
    // From here the block holds the packet, until it is acknowledged or released, so that it can
    // be sent again.
    pBlock->m_pPacket = pPacket;
    pBlock->m_iPayloadSize = iRead;
    // Moved on only now, after the last step that could fail and need the same bytes again.
    m_ullCurrentOffset += static_cast<uint64_t>(iRead);
    m_ullRemaining -= static_cast<uint64_t>(iRead);
    if (bShort) {
      m_ullFileSize = m_ullCurrentOffset;
      m_ullRemaining = 0;
    }
    // Until the peer has answered once, a start sends a single block.
    if (!m_bResponseSeen) m_ullRemaining = 0;
    m_eState = UAS_SENDING_BLOCKS;
    return SendBlock_Unprotected(*pBlock);
  }
  if (m_eProtocol == FUP_HTTP) {
    // These bytes left the file already and are counted in the offset, so they are sent without
    // another read.
    if (m_iPendingChunk > 0) return SendHTTPChunk_Unprotected(m_iPendingChunk);
    if (m_ullRemaining == 0) return URR_NOTHING_LEFT;
    const int iAsk = static_cast<int>(m_ullRemaining < BLOCK_SIZE ? m_ullRemaining : BLOCK_SIZE);
    const int iRead = m_File.Read(m_pReadBuffer.get(), iAsk);
    if (iRead <= 0 || iRead > iAsk) {
      CXMLLogMessage::SendSevereText(m_pLogger.Get(), IBaseLogger::Warning, L"File Upload: cannot read file");
      m_ullRemaining = 0;
      return URR_READ_FAILURE;
    }
    // Counted before the write: if the connection refuses the chunk, it waits in the buffer and
    // not in the file.
    m_ullCurrentOffset += static_cast<uint64_t>(iRead);
    m_ullRemaining -= static_cast<uint64_t>(iRead);
    // A file cut shorter than its header promised cannot be answered right.
    if (iRead < iAsk) return URR_READ_FAILURE;
    return SendHTTPChunk_Unprotected(iRead);
  }
  CXMLLogMessage::SendSevereText(m_pLogger.Get(), IBaseLogger::Warning, L"File Upload: invalid protocol");
  return URR_INVALID_PROTOCOL;
}

// Fills the fields that the agent's packets have in common: device, transfer token and monitors.
// Null when there is no supply or no free packet. Until CreatePacketFromItems has succeeded and
// the packet is handed on, the caller must return it to the supply itself.
SBinaryPacketFields* CFileUploadAgent::AllocateTransferPacket_Unprotected(
    SBinaryPacketFields::EBinaryPacketType eType) {
  m_mtxAgent.AssertHeld();
  IStreamPacketsSupply* pSupply = m_pHub ? m_pHub->GetPacketSupply() : nullptr;
  SBinaryPacketFields* pPacket = pSupply ? pSupply->AllocateBinaryPacket(eType) : nullptr;
  if (!pPacket) return nullptr;
  pPacket->m_bptPacketType = eType;
  pPacket->m_dwDeviceID = static_cast<uint32_t>(m_iDeviceID > 0 ? m_iDeviceID : 0);
  pPacket->m_dwExchangeID = m_dwTransferToken;
  pPacket->m_vMonitors = m_vMonitors;
  // A pooled packet may still carry a handler from its former use; only block packets get a new
  // one, in ReadNextBlock_Unprotected.
  pPacket->m_pChainedTransportHandler = nullptr;
  return pPacket;
}

// Hands a block's finished packet to the sending scheduler, for a first send and a resend alike.
// The marks on block and packet are made before scheduling, because the job may run at once, and
// are undone if it is refused.
CFileUploadAgent::EReadResult CFileUploadAgent::SendBlock_Unprotected(SUploadFileBlock& block) {
  m_mtxAgent.AssertHeld();
  if (!block.m_pPacket || !m_pSendingScheduler) return URR_SCHEDULE_FAILURE;
  m_bSentSinceNotice = true;
  // The send's reference, given back by HandleBlockTransportDone or by AbortSendingBinaryPacket.
  AddRef();
  // The mark and the count of blocks to resend must change together, as StartUpload relies on that
  // count.
  if (block.m_bResend) {
    block.m_bResend = false;
    m_pBlocks->NoteResendTaken();
  }
  ++block.m_iSendsInTransport;
  block.m_pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_SEND_RESERVE;
  BeginUploadTransport(*block.m_pPacket);
  if (!m_pSendingScheduler->Schedule(0, "send file packet", &m_stSendPacket, nullptr, nullptr, block.m_pPacket,
                                     block.m_iIndex)) {
    {
      CMutexProtection packetLock(block.m_pPacket->m_mtxPacket);
      block.m_pPacket->m_iOutstandingTransports = 0;
      block.m_pPacket->m_bInTransport = false;
    }
    block.m_pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_RESERVED;
    --block.m_iSendsInTransport;
    // The block is kept for a later attempt, so its bytes are not lost although the file position
    // has moved on.
    m_pBlocks->MarkBlockForResend(block);
    Release();
    return URR_SCHEDULE_FAILURE;
  }
  // Counted per scheduled send, so a block sent twice adds its size twice to the totals.
  m_Summary.Count(block.m_iPayloadSize);
  return URR_SENT;
}

// Runs on the sending scheduler. There is no Release here: the packet reports the end of the send
// to its block, also when there is no connection, and HandleBlockTransportDone then drops the
// reference.
void CFileUploadAgent::TimeToSendDataPacket(IScheduler* /*pScheduler*/, void* pContext, int /*iParam*/,
                                            bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("FUA::TTSDP");
  SBinaryPacketFields* pPacket = static_cast<SBinaryPacketFields*>(pContext);
  CStickyPtr<CMessagingConnnectionContext> pConnection;
  CStickyPtr<IXMLLogger> pLogger;
  uint64_t ullOffset = 0;
  {
    // Only the copies are made under the lock. The send itself must run without it, because its
    // completion takes the same lock.
    CMutexProtection lock(m_mtxAgent);
    pConnection = m_pConnection;
    pLogger = m_pLogger;
    ullOffset = pPacket->m_ullBlockOffset;
  }
  // The packet tells its block, and the block the agent, on every path:
  // the send's reference goes there.
  const bool bSent = pConnection ? pConnection->SendPacketWithHandler(pPacket, pPacket, false)
                                 : (pPacket->HandleTransportDone(pPacket->m_pPacketBytes, 0, -1), false);
  if (!bSent)
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Status, L"Upload file block failed",
                                 [&](CXMLLogMessage& log) {
                                   log.AddParameter(L"offset", static_cast<long long>(ullOffset));
                                 });
}

// Called when a scheduled send is removed before it ran. It undoes the marks of
// SendBlock_Unprotected on packet and block, and then gives back the reference taken there.
void CFileUploadAgent::AbortSendingBinaryPacket(IScheduler* /*pScheduler*/, void* pContext, int /*iParam*/) {
  SBinaryPacketFields* pPacket = static_cast<SBinaryPacketFields*>(pContext);
  {
    CMutexProtection lock(m_mtxAgent);
    if (pPacket) {
      {
        CMutexProtection packetLock(pPacket->m_mtxPacket);
        pPacket->m_iOutstandingTransports = 0;
        pPacket->m_bInTransport = false;
      }
      // If the status is still PPS_SEND_RESERVE, the block keeps the packet and it becomes
      // PPS_RESERVED again. If not, the exchange writes the actual status into iStatus, which the
      // second test then reads.
      int32_t iStatus = SBinaryPacketFields::PPS_SEND_RESERVE;
      if (!pPacket->m_iPoolStatus.compare_exchange_strong(iStatus, SBinaryPacketFields::PPS_RESERVED) &&
          iStatus == SBinaryPacketFields::PPS_SEND_ONCE) {
        // Its block let it go meanwhile: back to the pool.
        pPacket->ReturnPacket();
      }
      // No block is found when it has let the packet go in the meantime; then there is no count to
      // lower.
      if (m_pBlocks)
        if (SUploadFileBlock* pBlock = m_pBlocks->FindBlockOfPacket(pPacket))
          if (pBlock->m_iSendsInTransport > 0) --pBlock->m_iSendsInTransport;
    }
  }
  Release();
}

// Ends one send of a block. The bytes pointer identifies the send: if the block has another packet
// by now, its counters stay untouched.
void CFileUploadAgent::HandleBlockTransportDone(SUploadFileBlock* pBlock, const void* pPacketBytes, int iResult) {
  FUNC_STATE_ENTRY("FUA::HBTD");
  {
    CMutexProtection lock(m_mtxAgent);
    // A block let go (and perhaps taken again) while its old packet was on
    // its way no longer counts that send.
    if (pBlock && pBlock->m_bInUse && pBlock->m_pPacket && pBlock->m_pPacket->m_pPacketBytes == pPacketBytes) {
      if (pBlock->m_iSendsInTransport > 0) --pBlock->m_iSendsInTransport;
      // A failed send marks the block for resend and stops reading. The agent then waits, and the
      // next start or acknowledgement sends the block again.
      if (iResult < 0) {
        if (m_pBlocks) m_pBlocks->MarkBlockForResend(*pBlock);
        if (m_eState == UAS_SENDING_BLOCKS) m_eState = UAS_WAITING_FOR_ACK;
      }
    }
  }
  // Released on each path, also for an outdated send, since every scheduled send took one
  // reference.
  Release();
}

// The agent has nothing to do for a finished send here; block packets report through
// HandleBlockTransportDone.
bool CFileUploadAgent::HandleTransportDone(const void* /*pData*/, int /*iLength*/, int /*iResult*/) {
  return true;
}

// Answers an empty range. File size and offset alone tell the peer where the file ends, so that it
// does not wait for a block.
bool CFileUploadAgent::SendPacketWithoutPayload_Unprotected() {
  m_mtxAgent.AssertHeld();
  // An HTTP response without a body is complete with its header.
  if (m_eProtocol == FUP_HTTP) return true;
  if (!m_pConnection) return false;
  SBinaryPacketFields* pPacket = AllocateTransferPacket_Unprotected(
      m_iDeviceID > 0 ? SBinaryPacketFields::BPT_DEVICE_FILE_BLOCK : SBinaryPacketFields::BPT_FILE_BLOCK);
  if (!pPacket) return false;
  pPacket->m_ullFileSize = m_ullFileSize;
  pPacket->m_ullBlockOffset = m_ullCurrentOffset;
  pPacket->m_pPayloadPtr = nullptr;
  pPacket->m_iPayloadLength = 0;
  pPacket->m_bPayloadInline = true;
  pPacket->m_dwBlockCRC = 0;
  IStreamPacketsSupply* pSupply = m_pHub->GetPacketSupply();
  if (!pPacket->CreatePacketFromItems()) {
    pSupply->ReturnPacket(pPacket);
    return false;
  }
  // The next HandleResponse now counts as the peer's answer, which ends the limit of one block per
  // start.
  m_bResponseTimerRunning = true;
  return m_pConnection->ScheduleSendPacket(pPacket, false);
}

// Tells the peer that the blocks of the range have gone out, so that it can ask for those it
// lacks. TimeToReadFile decides when this is due.
void CFileUploadAgent::ScheduleBlocksSentMessage_Unprotected() {
  m_mtxAgent.AssertHeld();
  if (!m_pConnection) return;
  SBinaryPacketFields* pPacket = AllocateTransferPacket_Unprotected(
      m_iDeviceID > 0 ? SBinaryPacketFields::BPT_BLOCKS_SENT_TO_MONITOR : SBinaryPacketFields::BPT_BLOCKS_SENT);
  if (!pPacket) return;
  if (!pPacket->CreatePacketFromItems()) {
    CXMLLogMessage::SendSevereText(m_pLogger.Get(), IBaseLogger::Warning, L"Failed to create blocks send message");
    m_pHub->GetPacketSupply()->ReturnPacket(pPacket);
    return;
  }
  // An answer to this notice also counts as the first response of the peer.
  m_bResponseTimerRunning = true;
  (void)m_pConnection->ScheduleSendPacket(pPacket, false);
}

void CFileUploadAgent::SendFileErrorPacket() {
  CMutexProtection lock(m_mtxAgent);
  SendFileErrorPacket_Unprotected();
}

// Tells the peer that the file cannot be read. The response timer is not started, as this packet
// expects no answer.
void CFileUploadAgent::SendFileErrorPacket_Unprotected() {
  m_mtxAgent.AssertHeld();
  if (!m_pConnection) return;
  SBinaryPacketFields* pPacket = AllocateTransferPacket_Unprotected(SBinaryPacketFields::BPT_FILE_ERROR);
  if (!pPacket) return;
  if (!pPacket->CreatePacketFromItems()) {
    m_pHub->GetPacketSupply()->ReturnPacket(pPacket);
    return;
  }
  (void)m_pConnection->ScheduleSendPacket(pPacket, false);
}

// ---- HTTP --------------------------------------------------------------------------------------

std::string CFileUploadAgent::FormatHTTPHeader(const std::string& sContentType, bool bPartial, uint64_t ullFirst,
                                               uint64_t ullCount, uint64_t ullFileSize) {
  // The header must fit this buffer. A longer one comes back as an empty string, which
  // SendHTTPHeader_Unprotected takes as a failure, so that a cut header is not sent.
  char szHeader[400];
  int iLength = 0;
  // The last position is inclusive: first 100 and count 50 of 1,000 bytes give "bytes
  // 100-149/1000" with Content-Length 50.
  if (bPartial)
    iLength = snprintf(szHeader, sizeof(szHeader),
                       "HTTP/1.1 206 Partial Content\r\nContent-Type: %s\r\nAccept-Ranges: bytes\r\nContent-Range: "
                       "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64 "\r\nContent-Length: %" PRIu64 "\r\n\r\n",
                       sContentType.c_str(), ullFirst, ullFirst + ullCount - 1, ullFileSize, ullCount);
  else
    iLength = snprintf(szHeader, sizeof(szHeader),
                       "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nAccept-Ranges: bytes\r\nContent-Length: %" PRIu64
                       "\r\n\r\n",
                       sContentType.c_str(), ullCount);
  if (iLength < 0 || iLength >= static_cast<int>(sizeof(szHeader))) return std::string();
  return std::string(szHeader, static_cast<size_t>(iLength));
}

bool CFileUploadAgent::SendHTTPHeader_Unprotected() {
  FUNC_STATE_ENTRY("FUA::SHH");
  m_mtxAgent.AssertHeld();
  // One header per response; after a 416 the flag is set as well.
  if (m_bHeaderSent) return true;
  std::string sExtension;
  mu::ConvertString(m_wsExtension.c_str(), static_cast<int>(m_wsExtension.size()), sExtension);
  // The lookup is made without the leading dot: ".txt" becomes "txt".
  if (!sExtension.empty() && sExtension[0] == '.') sExtension.erase(0, 1);
  std::string sContentType;
  (void)mu::FindContentTypeForFileExt(sExtension.c_str(), static_cast<int>(sExtension.size()), sContentType);
  // A content type is one token: anything else from a file name is cut.
  for (char& c : sContentType)
    if (c <= ' ' || c == ';' || c > '~') c = '_';
  // StartUpload calls this before the first read, so offset and remainder still describe the full
  // range to be sent.
  const std::string sHeader =
      FormatHTTPHeader(sContentType, m_bRange, m_ullCurrentOffset, m_ullRemaining, m_ullFileSize);
  if (sHeader.empty()) return false;
  m_bResponseTimerRunning = true;
  m_bHeaderSent = WriteHTTP_Unprotected(sHeader.data(), static_cast<int>(sHeader.size()));
  return m_bHeaderSent;
}

// Writes to the web context if there is one, else to the connection. The agent's lock is given up
// during the write, so a caller must expect that its state has changed on return.
bool CFileUploadAgent::WriteHTTP_Unprotected(const void* pData, int iLength) {
  m_mtxAgent.AssertHeld();
  // Held by these copies, as SetConnection or SetWebContext may replace the members while the lock
  // is given up.
  CStickyPtr<CMessagingConnnectionContext> pConnection = m_pConnection;
  CStickyPtr<IWebServerExtContext> pWeb = m_pWebContext;
  if (!pConnection && !pWeb) return false;
  bool bWritten = false;
  // Without a completion handler the connection sends a copy.
  WithLockGivenUp(m_mtxAgent, [&] {
    bWritten = pWeb ? pWeb->Write(pData, iLength) != 0 : pConnection->SendMessage(pData, iLength, nullptr);
  });
  return bWritten;
}

// Sends iLength bytes from the start of the read buffer, either freshly read or left from a
// refused write.
CFileUploadAgent::EReadResult CFileUploadAgent::SendHTTPChunk_Unprotected(int iLength) {
  m_mtxAgent.AssertHeld();
  m_iPendingChunk = 0;
  if (WriteHTTP_Unprotected(m_pReadBuffer.get(), iLength)) {
    m_Summary.Count(iLength);
    return URR_SENT;
  }
  // Kept for when the connection has room again.
  m_iPendingChunk = iLength;
  // TimeToReadFile turns this into the waiting state, from which ContinueWriteReliableBuffer
  // starts the job again.
  return URR_NO_ROOM;
}

// Called when the connection can take more data. It acts only in the waiting state: while the
// agent is sending, the running job tries the next chunk anyway.
void CFileUploadAgent::ContinueWriteReliableBuffer() {
  CMutexProtection lock(m_mtxAgent);
  m_dwIdleChecks = 0;
  if (m_bActive && m_eState == UAS_WAITING_FOR_ACK && (m_ullRemaining > 0 || m_iPendingChunk > 0)) {
    m_eState = UAS_SENDING_BLOCKS;
    (void)ScheduleReadJob_Unprotected("read next http block");
  }
}

// ---- Answers ---------------------------------------------------------------------------------

void CFileUploadAgent::HandleResponse(const SMaintenanceMessage& /*message*/) { HandleResponse(); }

void CFileUploadAgent::HandleResponse() {
  CMutexProtection lock(m_mtxAgent);
  m_dwIdleChecks = 0;
  // Counts only after a packet that expects an answer. From then on ReadNextBlock_Unprotected no
  // longer stops after a single block.
  if (m_bResponseTimerRunning) {
    m_bResponseSeen = true;
    m_bResponseTimerRunning = false;
  }
}

void CFileUploadAgent::ReleaseBlocksAfterAck_Unprotected(bool bReleased, const char* szJob) {
  m_mtxAgent.AssertHeld();
  // While the agent is sending, the running job finds the released blocks by itself.
  if (!bReleased || m_eState != UAS_WAITING_FOR_ACK) return;
  m_eState = UAS_SENDING_BLOCKS;
  (void)ScheduleReadJob_Unprotected(szJob);
}

bool CFileUploadAgent::HandleBlockAck(uint64_t ullOffset) {
  CMutexProtection lock(m_mtxAgent);
  m_dwIdleChecks = 0;
  // A repeated acknowledgement, or one for an offset no block holds, releases nothing and returns
  // false, but it has still reset the idle count.
  if (!m_pBlocks || !m_pBlocks->ReleaseBlockByOffset(ullOffset)) return false;
  if (m_eState != UAS_WAITING_FOR_ACK) return true;
  m_eState = UAS_SENDING_BLOCKS;
  return ScheduleReadJob_Unprotected("block released -> continue upload");
}

void CFileUploadAgent::HandleMultipleBlockAck(int iCount, const uint64_t* pOffsets) {
  CMutexProtection lock(m_mtxAgent);
  m_dwIdleChecks = 0;
  bool bReleased = false;
  // The release stands first in the expression below, so it is done for each offset even after one
  // has succeeded. The job is then scheduled once for the whole batch.
  for (int i = 0; m_pBlocks && pOffsets && i < iCount; ++i)
    bReleased = m_pBlocks->ReleaseBlockByOffset(pOffsets[i]) || bReleased;
  ReleaseBlocksAfterAck_Unprotected(bReleased, "blocks released -> continue upload");
}

void CFileUploadAgent::HandleConnectionTermination() { ScheduleTerminationImmediately(); }

void CFileUploadAgent::ScheduleTerminationImmediately() {
  CMutexProtection lock(m_mtxAgent);
  // Nothing is closed here: the next activity check raises the count to 11 and closes the agent
  // outside this call.
  m_dwIdleChecks = 10;
}

bool CFileUploadAgent::ReduceUploadSpeed() {
  // Without blocks, before the first binary read or in an HTTP upload, there is nothing to slow
  // down and the result is false.
  CMutexProtection lock(m_mtxAgent);
  return m_pBlocks && m_pBlocks->ReduceNumAllowedBlocks();
}

bool CFileUploadAgent::RestoreUploadSpeed() {
  CMutexProtection lock(m_mtxAgent);
  return m_pBlocks && m_pBlocks->RestoreNumAllowedBlocks();
}

// ---- Idle time-out and closing ---------------------------------------------------------------

void CFileUploadAgent::ActivityCheckTimeArrived(IScheduler* /*pScheduler*/, void* /*pContext*/, int /*iParam*/,
                                                bool& bReschedule) {
  PFN_CLOSE_AGENT pfnClose = nullptr;
  void* pData = nullptr;
  int iID = 0;
  {
    CMutexProtection lock(m_mtxAgent);
    // Nine checks in a row without activity only go on; the tenth closes. Acknowledgements,
    // responses, Open and room to write set the count back to 0.
    if (++m_dwIdleChecks <= 9) {
      // The job keeps its reference for the next run, so there is no Release on this path.
      bReschedule = true;
      return;
    }
    m_bActive = false;
    // Copied under the lock, as the function is called after the lock has been left.
    pfnClose = m_pfnClose;
    pData = m_pCloseData;
    iID = m_iAgentID;
  }
  // The collection's lock is taken there: never under the agent's.
  if (pfnClose) pfnClose(pData, iID);
  Release();
}

// Shared by the read job and the activity check. It cannot tell which of them was removed, so
// Close resets m_bReadScheduled itself.
void CFileUploadAgent::Abort(IScheduler* /*pScheduler*/, void* pContext, int /*iParam*/) {
  (void)pContext;
  Release();
}

// Stops the agent in a fixed order: mark it inactive and take the schedulers away under the lock,
// then unregister it, then remove the jobs. The caller must hold a reference, as the removed jobs
// give back theirs.
void CFileUploadAgent::Close() {
  FUNC_STATE_ENTRY("FUA::C");
  CStickyPtr<IScheduler> pLocal;
  CStickyPtr<IScheduler> pSending;
  CStickyPtr<CMessagingConnnectionContext> pConnection;
  CStickyPtr<IWebServerExtContext> pWeb;
  {
    CMutexProtection lock(m_mtxAgent);
    // Unregistered only while this agent is the one registered: a later
    // request on the connection may have its own agent there by now.
    const bool bRegistered = m_bWriterRegistered;
    m_bWriterRegistered = false;
    m_bActive = false;
    m_eState = UAS_IDLE;
    m_File.Close();
    pLocal = m_pLocalStorageScheduler;
    pSending = m_pSendingScheduler;
    // With the members empty, a late acknowledgement cannot schedule a new job while the old ones
    // are being removed.
    m_pLocalStorageScheduler.Reset();
    m_pSendingScheduler.Reset();
    if (bRegistered) {
      pConnection = m_pConnection;
      pWeb = m_pWebContext;
    }
  }
  // Whoever tells this agent of room to write must not keep it: the
  // context and the connection do not count it.
  if (pWeb) pWeb->SetFileUploadAgent(nullptr);
  if (pConnection) pConnection->SetUploadAgent(nullptr);
  // The aborts take the agent's lock and drop the jobs' references; this
  // caller's own reference keeps the agent meanwhile.
  if (pLocal) {
    const int iReads = pLocal->RemoveTask(&m_stReadFile, nullptr);
    (void)pLocal->RemoveTask(&m_stActivityCheck, nullptr);
    // A removed read job did not reach the line in TimeToReadFile that clears this flag.
    if (iReads > 0) {
      CMutexProtection lock(m_mtxAgent);
      m_bReadScheduled = false;
    }
  }
  if (pSending) (void)pSending->RemoveTask(&m_stSendPacket, nullptr);
}

// ---- Queries ---------------------------------------------------------------------------------

bool CFileUploadAgent::IsUploadAgent(CMessagingConnnectionContext* pConnection, const uint32_t* pIDs, int iCount,
                                     uint32_t dwToken) {
  CMutexProtection lock(m_mtxAgent);
  // An agent with a web context does not match here; the others must agree in connection and
  // token.
  if (m_pWebContext || m_pConnection.Get() != pConnection || m_dwTransferToken != dwToken) return false;
  // A negative count is taken as 0. The ids must match in number and order.
  if (static_cast<int>(m_vMonitors.size()) != (iCount > 0 ? iCount : 0)) return false;
  for (int i = 0; i < iCount; ++i)
    if (m_vMonitors[static_cast<size_t>(i)] != pIDs[i]) return false;
  return true;
}

bool CFileUploadAgent::IsActive() {
  CMutexProtection lock(m_mtxAgent);
  return m_bActive;
}

bool CFileUploadAgent::IsWaitingForAck() {
  CMutexProtection lock(m_mtxAgent);
  return m_eState == UAS_WAITING_FOR_ACK;
}

bool CFileUploadAgent::IsOnConnection(CMessagingConnnectionContext* pConnection) {
  CMutexProtection lock(m_mtxAgent);
  // Null is refused first, since an agent without a connection would otherwise match it.
  return pConnection && m_pConnection.Get() == pConnection;
}

double CFileUploadAgent::GetPortionDone() {
  CMutexProtection lock(m_mtxAgent);
  // Measures what has been read, not what the peer has acknowledged: 250 of 1,000 bytes give 0.25.
  // An empty file gives 0 and avoids the division.
  return m_ullFileSize == 0 ? 0.0 : static_cast<double>(m_ullCurrentOffset) / static_cast<double>(m_ullFileSize);
}

void CFileUploadAgent::HandleSummaryPeriodComplete() {
  CMutexProtection lock(m_mtxAgent);
  m_Summary.HandlePeriodComplete();
}

int CFileUploadAgent::GetAgentID() {
  CMutexProtection lock(m_mtxAgent);
  return m_iAgentID;
}

uint64_t CFileUploadAgent::GetMaxIdleTime() {
  CMutexProtection lock(m_mtxAgent);
  return m_ullMaxIdleTime;
}

int CFileUploadAgent::GetAllowedBlocks() {
  CMutexProtection lock(m_mtxAgent);
  // The blocks are made at the first binary read, so the count is 0 before that and for HTTP
  // uploads.
  return m_pBlocks ? m_pBlocks->GetAllowedCount() : 0;
}

SFileUploadEntry CFileUploadAgent::GetSummary() {
  CStickyPtr<CMessagingConnnectionContext> pConnection;
  SFileUploadEntry row;
  {
    CMutexProtection lock(m_mtxAgent);
    // The row is filled under the lock, but the address is asked for after it, through this copy,
    // so that the agent's lock is not held during a call into the connection.
    pConnection = m_pConnection;
    row.m_sState = s_vszStatusTexts[m_eState >= 0 && m_eState <= 3 ? m_eState : 0];
    row.m_wsPath = m_wsFullPath;
    row.m_dPortionDone =
        m_ullFileSize == 0 ? 0.0 : static_cast<double>(m_ullCurrentOffset) / static_cast<double>(m_ullFileSize);
    row.m_iPeriodBytes = m_Summary.GetLastPeriodBytes();
    row.m_iPeriodItems = m_Summary.GetLastPeriodItems();
    row.m_llTotalBytes = m_Summary.GetTotalBytes();
    row.m_llTotalItems = m_Summary.GetTotalItems();
    row.m_ullMaxIdleTime = m_ullMaxIdleTime;
  }
  if (pConnection) (void)pConnection->GetAnyRemoteAddress(row.m_sPeerAddress);
  return row;
}
