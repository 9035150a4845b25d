// One file received from a peer's upload agent: range requests, the map of
// ranges held, acknowledgements and the activity check.
#include "distribution/FileDownloadAgent.h"

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"

// Indexed by the numeric value of EFileTransferEndReason, so the order of the texts must follow
// the enum: FTER_FILE_WRITE_ERROR is 6 and finds L"File write error" at index 6.
const wchar_t* const g_FileTransferEndReasons[8] = {
    L"Unknown",    L"Complete",         L"User Abort",       L"File not found", L"File creation error",
    L"File read error", L"File write error", L"Command Rejected"};

const wchar_t* FileTransferEndReasonText(int iReason) {
  // The bound 8 is the table's length: a reason added to the enum needs a new text, the new array
  // size here and in the header, and this bound.
  return iReason >= 0 && iReason < 8 ? g_FileTransferEndReasons[iReason] : g_FileTransferEndReasons[0];
}

// ---- The ranges held -------------------------------------------------------------------------

CDownloadedOffsetsMap::iterator CDownloadedOffsetsMap::Insert(uint64_t ullOffset,
                                                              EDownloadedBlockOffsetType eType) {
  // emplace leaves an entry already at the offset with its old type, so a boundary that is to
  // change its type must be erased before it is inserted again.
  return emplace(ullOffset, eType).first;
}

// Touching ranges are merged, so a complete download has collapsed to two entries: start 0 and
// size 1600 give {0 START, 1600 END}. One gap leaves four entries. An empty map is not done, which
// is why callers treat a zero size separately.
bool CDownloadedOffsetsMap::IsDownloadDone(uint64_t ullStart, uint64_t ullSize) const {
  if (size() != 2) return false;
  return begin()->first == ullStart && begin()->second == DBOT_START && rbegin()->first == ullStart + ullSize &&
         rbegin()->second == DBOT_END;
}

// Looks at the first boundary at or after the block and handles four shapes: isolated, touching
// the range above, touching the range below, or closing the gap between two. With [0,800) and
// [1600,2400) held, a block at 800 of length 800 erases 800 and 1600 and leaves {0 START, 2400
// END}. The length must be above zero and the sum must not overflow; HandleDownloadedBlock checks
// both.
bool CDownloadedOffsetsMap::AddBlock(uint64_t ullOffset, uint64_t ullLength) {
  const uint64_t ullEnd = ullOffset + ullLength;
  // lower_bound, not upper_bound: a range that ends exactly at ullOffset must be found here, as
  // its END entry is the sign that the block continues it.
  auto next = lower_bound(ullOffset);
  if (next == end() || (next->second == DBOT_START && next->first > ullEnd)) {
    // Isolated, unless it lies inside a range whose start is before it.
    if (next != end() && next->second == DBOT_END) return false;
    if (next == end() && !empty() && rbegin()->second == DBOT_START) return false;
    Insert(ullOffset, DBOT_START);
    Insert(ullEnd, DBOT_END);
    return true;
  }
  if (next->second == DBOT_START && next->first == ullEnd) {
    // Extends that range downwards (a range before it ends below, or the
    // lower_bound would have found its end at or after the block).
    erase(next);
    // The range keeps its END entry and just gets an earlier start: [800,1600) plus a block at 0
    // of length 800 becomes {0 START, 1600 END}.
    Insert(ullOffset, DBOT_START);
    return true;
  }
  if (next->second == DBOT_END && next->first == ullOffset) {
    auto after = std::next(next);
    // Space is left before the following range, or there is none, so the lower range's end moves
    // up to the block's end.
    if (after == end() || after->first > ullEnd) {
      erase(next);
      Insert(ullEnd, DBOT_END);
      return true;
    }
    if (after->first == ullEnd) {
      // Joins two ranges.
      erase(after);
      erase(next);
      return true;
    }
  }
  // Overlaps are refused whole, even when part of the block is new: with [0,800) held, a block
  // from 400 to 1200 finds the END at 800, which is not its own offset, and changes nothing. The
  // bytes from 800 on stay missing and are asked for again.
  return false;
}

// After a merge the block's own borders are gone, so it is cut out of the range around it:
// removing 800 to 1600 from [0,2400) leaves [0,800) and [1600,2400).
void CDownloadedOffsetsMap::RemoveBlock(uint64_t ullOffset, uint64_t ullLength) {
  const uint64_t ullEnd = ullOffset + ullLength;
  auto it = upper_bound(ullOffset);
  if (it == begin()) return;
  auto start = std::prev(it);
  // The block must lie wholly inside one held range; otherwise the map is left as it is.
  if (start->second != DBOT_START || it == end() || it->second != DBOT_END || it->first < ullEnd) return;
  // Both borders are copied first because erasing the entries invalidates the iterators they are
  // read through.
  const uint64_t ullRangeStart = start->first;
  const uint64_t ullRangeEnd = it->first;
  erase(start);
  erase(it);
  // A remainder is put back just where it has a length. A block at the very start or end of the
  // range would otherwise leave a start and an end at the same offset.
  if (ullRangeStart < ullOffset) {
    Insert(ullRangeStart, DBOT_START);
    Insert(ullOffset, DBOT_END);
  }
  if (ullEnd < ullRangeEnd) {
    Insert(ullEnd, DBOT_START);
    Insert(ullRangeEnd, DBOT_END);
  }
}

// ---- The agent -------------------------------------------------------------------------------

CFileDownloadAgent::CFileDownloadAgent()
    : m_stAckBlocks(this, &CFileDownloadAgent::TimeToAckBlocks, &CFileDownloadAgent::AbortTask),
      m_stActivityCheck(this, &CFileDownloadAgent::ActivityCheckTimeArrived, &CFileDownloadAgent::AbortTask) {}

CFileDownloadAgent::~CFileDownloadAgent() {
  // The last reference: no job holds the agent any more.
  CMutexProtection lock(m_mtxAgent);
  m_pConnection.Reset();
  m_pSendingScheduler.Reset();
}

void CFileDownloadAgent::SetProtocol(IFileDownloadHub* pHub) {
  CMutexProtection lock(m_mtxAgent);
  m_pHub = pHub;
  // The scheduler is fetched once and kept by reference. With a null hub there is none, so neither
  // activity checks nor acknowledgement jobs can be scheduled and RequestSequence returns false.
  m_pSendingScheduler = pHub ? pHub->GetSendingScheduler() : nullptr;
}

void CFileDownloadAgent::SetLogger(IXMLLogger* pLogger) {
  CMutexProtection lock(m_mtxAgent);
  m_pLogger = pLogger;
}

void CFileDownloadAgent::SetConnection(CMessagingConnnectionContext* pConnection) {
  CMutexProtection lock(m_mtxAgent);
  m_pConnection = pConnection;
}

void CFileDownloadAgent::SetDownloadRequestParams(EFileTransferCategory eCategory, const std::wstring& wsDirectory,
                                                  const std::wstring& wsFileName, uint64_t ullStartOffset) {
  CMutexProtection lock(m_mtxAgent);
  m_eCategory = eCategory;
  m_wsDirectory = wsDirectory;
  m_wsFileName = wsFileName;
  // Offsets in requests, blocks and the range map count from the file's beginning; the writer's
  // positions and the download size count from this start offset.
  m_ullStartOffset = ullStartOffset;
}

void CFileDownloadAgent::SetWriter(IRandomPositionWriter* pWriter) {
  CMutexProtection lock(m_mtxAgent);
  // A raw pointer, not a reference. While it is null, a new block counts as not stored and ends
  // the transfer with FTER_FILE_WRITE_ERROR.
  m_pWriter = pWriter;
}

void CFileDownloadAgent::SetProgressSink(IFileDownloadProgressInterface* pSink) {
  CMutexProtection lock(m_mtxAgent);
  m_pProgress = pSink;
}

void CFileDownloadAgent::SetWriterOwner(ISticky* pOwner) {
  CMutexProtection lock(m_mtxAgent);
  m_pWriterOwner = pOwner;
}

void CFileDownloadAgent::SetDeviceID(int iDeviceID) {
  CMutexProtection lock(m_mtxAgent);
  m_iDeviceID = iDeviceID;
}

void CFileDownloadAgent::SetStorageHostType(EStorageHostType eType) {
  CMutexProtection lock(m_mtxAgent);
  m_eStorageHostType = eType;
}

void CFileDownloadAgent::SetAgentID(int iID) {
  CMutexProtection lock(m_mtxAgent);
  // The id goes out as the token of requests and as the exchange id of acknowledgements, so it has
  // to be set before StartDownload sends the first request.
  m_iAgentID = iID;
}

void CFileDownloadAgent::SetBlockSizeLimit(uint32_t dwLimit) {
  CMutexProtection lock(m_mtxAgent);
  m_dwBlockSizeLimit = dwLimit;
}

void CFileDownloadAgent::SetDownloadMode(uint32_t dwMode) {
  CMutexProtection lock(m_mtxAgent);
  // Modes 0 and 1 use the configured block size limit, 2 and 3 use LARGE_REQUEST_SIZE. Modes 1 and
  // 3 ask for one gap at a time. Mode 1 sends no acknowledgements and asks again after a block
  // instead; mode 3 alone reacts to the peer's blocks-sent notice. Larger values fall back to 0.
  m_dwDownloadMode = dwMode <= 3 ? dwMode : 0;
}

// Stores the reason without telling the sink. EndTransfer reports whatever is stored when it runs,
// so a reason for an early end must be set before Close.
void CFileDownloadAgent::SetEndReason(EFileTransferEndReason eReason) {
  CMutexProtection lock(m_mtxAgent);
  // The file was there when bytes came: its loss midway is a read error.
  m_eEndReason = eReason == FTER_FILE_NOT_FOUND && m_ullWritten > 0 ? FTER_FILE_READ_ERROR : eReason;
}

void CFileDownloadAgent::SetDownloadSize(uint64_t ullSize) {
  CMutexProtection lock(m_mtxAgent);
  m_ullDownloadSize = ullSize;
  m_bSizeKnown = true;
  // No block will arrive to complete an empty download, and IsDownloadDone is false for an empty
  // map, so it is marked done here.
  if (ullSize == 0) m_bDone = true;
}

// ---- Queries ---------------------------------------------------------------------------------

int CFileDownloadAgent::GetDeviceID() {
  CMutexProtection lock(m_mtxAgent);
  return m_iDeviceID;
}

bool CFileDownloadAgent::IsOnContext(CMessagingConnnectionContext* pContext) { return IsOnConnection(pContext); }

bool CFileDownloadAgent::IsOnConnection(CMessagingConnnectionContext* pConnection) {
  CMutexProtection lock(m_mtxAgent);
  // A null argument matches no agent, not even one that has no connection itself.
  return pConnection && m_pConnection.Get() == pConnection;
}

bool CFileDownloadAgent::IsDone() {
  CMutexProtection lock(m_mtxAgent);
  // True also before StartDownload and after a failed or aborted transfer, so this alone does not
  // mean that the file is complete; the end reason tells that.
  return m_bDone || !m_bRunning;
}

double CFileDownloadAgent::GetPortionDone() {
  CMutexProtection lock(m_mtxAgent);
  // Without a known size, or with a size of zero, the portion is reported as 0.0, which also
  // avoids dividing by zero.
  return m_ullDownloadSize == 0 ? 0.0
                                : static_cast<double>(m_ullWritten) / static_cast<double>(m_ullDownloadSize);
}

void CFileDownloadAgent::HandleSummaryPeriodComplete() {
  CMutexProtection lock(m_mtxAgent);
  m_Summary.HandlePeriodComplete();
}

uint32_t CFileDownloadAgent::GetBlockSizeLimit_Unprotected() const {
  m_mtxAgent.AssertHeld();
  switch (m_dwDownloadMode) {
    case 0:
    case 1:
      return m_dwBlockSizeLimit;
    case 2:
    case 3:
      return LARGE_REQUEST_SIZE;
    default:
      return 0;
  }
}

uint32_t CFileDownloadAgent::GetBlockSizeLimit() {
  CMutexProtection lock(m_mtxAgent);
  return GetBlockSizeLimit_Unprotected();
}

uint64_t CFileDownloadAgent::LimitRequestSize(uint64_t ullSize) {
  const uint64_t ullLimit = GetBlockSizeLimit();
  return ullSize < ullLimit ? ullSize : ullLimit;
}

int CFileDownloadAgent::GetAgentID() {
  CMutexProtection lock(m_mtxAgent);
  return m_iAgentID;
}

EFileTransferEndReason CFileDownloadAgent::GetEndReason() {
  CMutexProtection lock(m_mtxAgent);
  return m_eEndReason;
}

int CFileDownloadAgent::GetWaitingAcksCount() {
  CMutexProtection lock(m_mtxAgent);
  return m_iWaitingAcks;
}

CDownloadedOffsetsMap CFileDownloadAgent::GetOffsetsMap() {
  CMutexProtection lock(m_mtxAgent);
  return m_mapOffsets;
}

SFileDownloadEntry CFileDownloadAgent::GetSummary() {
  SFileDownloadEntry row;
  CStickyPtr<CMessagingConnnectionContext> pConnection;
  {
    CMutexProtection lock(m_mtxAgent);
    row.m_wsPath = m_wsDirectory + L"/" + m_wsFileName;
    row.m_iDeviceID = m_iDeviceID;
    row.m_iPeriodBytes = m_Summary.GetLastPeriodBytes();
    row.m_iPeriodItems = m_Summary.GetLastPeriodItems();
    row.m_llTotalBytes = m_Summary.GetTotalBytes();
    row.m_llTotalItems = m_Summary.GetTotalItems();
    row.m_dPortionDone = m_ullDownloadSize == 0 ? 0.0
                                                : static_cast<double>(m_ullWritten) /
                                                      static_cast<double>(m_ullDownloadSize);
    // A counted reference is taken under the lock and used after it is released, so the connection
    // stays alive during the call and is not called under the agent's lock.
    pConnection = m_pConnection;
  }
  if (pConnection) (void)pConnection->GetAnyRemoteAddress(row.m_sPeerAddress);
  return row;
}

// ---- Starting and requesting -----------------------------------------------------------------

bool CFileDownloadAgent::ScheduleActivityCheck_Unprotected() {
  m_mtxAgent.AssertHeld();
  if (!m_pSendingScheduler || m_bActivityCheckScheduled) return false;
  // The job's own reference, taken before the job can run because its end gives one back. It is
  // returned at once if the scheduler refuses the job.
  AddRef();
  if (!m_pSendingScheduler->Schedule(static_cast<long long>(m_ullActivityPeriod), "download activity check",
                                     &m_stActivityCheck, nullptr, nullptr, nullptr, 0)) {
    Release();
    return false;
  }
  m_bActivityCheckScheduled = true;
  return true;
}

bool CFileDownloadAgent::StartDownload() {
  FUNC_STATE_ENTRY("FDA::SD");
  CStickyPtr<IScheduler> pScheduler;
  CStickyPtr<CMessagingConnnectionContext> pConnection;
  {
    CMutexProtection lock(m_mtxAgent);
    m_bRunning = true;
    pScheduler = m_pSendingScheduler;
    pConnection = m_pConnection;
  }
  // Plain datagrams (no loss-less stream) are checked more often.
  uint64_t ullPeriod = 100000;
  // The longer period needs a connection that has a packet stream or does not use UDP. Without any
  // connection the shorter one stays.
  if (pConnection && (pConnection->HasPacketStream() || pConnection->GetTransportProtocol() != TLP_UDP))
    ullPeriod = 400000;
  // Removing runs the old check's abort, which takes the agent's lock.
  if (pScheduler) (void)pScheduler->RemoveTask(&m_stActivityCheck, nullptr);
  {
    CMutexProtection lock(m_mtxAgent);
    m_ullActivityPeriod = ullPeriod;
    (void)ScheduleActivityCheck_Unprotected();
  }
  (void)RequestAllSequences();
  // Says that the start has run, not that a request went out: the count from RequestAllSequences
  // is dropped.
  return true;
}

// Walks the held ranges in order and turns each gap into a request. With start 0, size 5000 and
// [800,1600) and [2400,3200) held, modes 0 and 2 collect (0,800), (1600,800) and the tail
// (3200,1800) as offset and size; modes 1 and 3 stop after (0,800).
int CFileDownloadAgent::CollectRequests_Unprotected(SRequest* pRequests) {
  m_mtxAgent.AssertHeld();
  const uint64_t ullEnd = m_ullStartOffset + m_ullDownloadSize;
  if (m_mapOffsets.empty()) {
    pRequests[0].ullOffset = m_ullStartOffset;
    // Nothing is held yet: a known size is asked for in one request, an unknown one starts with a
    // single block size limit, recorded in m_ullRequestedEnd.
    pRequests[0].ullSize = m_bSizeKnown ? m_ullDownloadSize : GetBlockSizeLimit_Unprotected();
    if (!m_bSizeKnown && m_ullRequestedEnd < m_ullStartOffset + pRequests[0].ullSize)
      m_ullRequestedEnd = m_ullStartOffset + pRequests[0].ullSize;
    return pRequests[0].ullSize > 0 || !m_bSizeKnown ? 1 : 0;
  }
  const bool bOneGap = m_dwDownloadMode == 1 || m_dwDownloadMode == 3;
  uint64_t ullCursor = m_ullStartOffset;
  uint64_t ullTotal = 0;
  int iCount = 0;
  for (const auto& entry : m_mapOffsets) {
    if (entry.second == DBOT_END) {
      ullCursor = entry.first;
      continue;
    }
    // A range that begins at the cursor has no gap before it; this is the usual case for the first
    // range.
    if (entry.first <= ullCursor) continue;
    pRequests[iCount].ullOffset = ullCursor;
    pRequests[iCount].ullSize = entry.first - ullCursor;
    // The total is tested after a gap has been added, so one long gap is asked for whole, and a
    // pass ends once it has reached 131072 bytes.
    ullTotal += pRequests[iCount].ullSize;
    ++iCount;
    // A pass that ends early asks for no tail.
    if (bOneGap || ullTotal > 131071 || iCount >= MAX_REQUESTS_PER_PASS) return iCount;
  }
  // The loop returns when MAX_REQUESTS_PER_PASS is reached, so there is room for one more entry
  // here.
  if (m_bSizeKnown && ullEnd > ullCursor) {
    pRequests[iCount].ullOffset = ullCursor;
    pRequests[iCount].ullSize = ullEnd - ullCursor;
    ++iCount;
  } else if (!m_bSizeKnown && m_ullRequestedEnd > ullCursor) {
    // The tail reaches just to what has been asked for so far; ExtendRequestedEnd_Unprotected
    // moves that end on.
    pRequests[iCount].ullOffset = ullCursor;
    pRequests[iCount].ullSize = m_ullRequestedEnd - ullCursor;
    ++iCount;
  }
  return iCount;
}

int CFileDownloadAgent::RequestAllSequences() {
  SRequest aRequests[MAX_REQUESTS_PER_PASS];
  int iCount = 0;
  {
    CMutexProtection lock(m_mtxAgent);
    if (m_bDone) return 0;
    iCount = CollectRequests_Unprotected(aRequests);
  }
  int iSent = 0;
  // The lock is free while sending, so blocks may arrive and make a collected range outdated. The
  // repeated data does no harm: AddBlock refuses it and it is not written twice.
  for (int i = 0; i < iCount; ++i)
    if (RequestSequence(aRequests[i].ullOffset, aRequests[i].ullSize)) ++iSent;
  return iSent;
}

// Takes a copy of what it needs under the lock, then picks the channel: a binary packet once the
// peer has announced blocks, the message for a device id of zero or below, the device command for
// others. Without a hub nothing is sent.
bool CFileDownloadAgent::RequestSequence(uint64_t ullOffset, uint64_t ullSize) {
  FUNC_STATE_ENTRY("FDA::RS");
  IFileDownloadHub* pHub = nullptr;
  CStickyPtr<CMessagingConnnectionContext> pConnection;
  CStickyPtr<IXMLLogger> pLogger;
  std::wstring wsDirectory;
  std::wstring wsName;
  EFileTransferCategory eCategory = FTC_UNDEFINED;
  EStorageHostType eHost = SHT_UNDEFINED;
  int iToken = 0;
  int iDeviceID = 0;
  bool bBinary = false;
  std::unique_ptr<SBinaryPacketFields> pPacket;
  {
    CMutexProtection lock(m_mtxAgent);
    pHub = m_pHub;
    pConnection = m_pConnection;
    pLogger = m_pLogger;
    wsDirectory = m_wsDirectory;
    wsName = m_wsFileName;
    eCategory = m_eCategory;
    eHost = m_eStorageHostType;
    iToken = m_iAgentID;
    iDeviceID = m_iDeviceID;
    bBinary = m_bBinaryRequests;
    // The packet is lent to this send; a request made meanwhile gets its own.
    pPacket = std::move(m_pRequestPacket);
  }
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Status, L"Requesting file chunk",
                               [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"Name", wsName);
                                 message.AddParameter(L"Offset", static_cast<long long>(ullOffset));
                                 message.AddParameter(L"Size", static_cast<long long>(ullSize));
                               });
  bool bSent = false;
  if (!pHub) {
    bSent = false;
  } else if (bBinary) {
    // The slot is empty on the first binary request, or while another request has the packet on
    // loan.
    if (!pPacket) pPacket.reset(new SBinaryPacketFields());
    pPacket->Reset();
    pPacket->m_bptPacketType = SBinaryPacketFields::BPT_BLOCKS_RANGE_REQUEST;
    pPacket->m_dwExchangeID = static_cast<uint32_t>(iToken);
    pPacket->m_dwDeviceID = static_cast<uint32_t>(iDeviceID);
    pPacket->m_ullBlockOffset = ullOffset;
    pPacket->m_ullRangeEnd = ullSize;
    bSent = pHub->SendFileBlocksReceivedPacket(*pPacket, pConnection.Get(), eHost);
  } else if (iDeviceID <= 0) {
    // The message carries 32-bit values: larger ranges are asked for in
    // file request packets once the peer has announced its blocks.
    if (ullOffset <= 0x7FFFFFFF)
      bSent = pHub->SendRequestFileContentMessage(
          pConnection.Get(), eCategory, iToken, wsDirectory, wsName, static_cast<int>(ullOffset),
          static_cast<int>(ullSize > 0x7FFFFFFF ? 0x7FFFFFFF : ullSize));
  } else {
    (void)pHub->SendRequestFileContentCommand(iDeviceID, eHost, eCategory, iToken, wsDirectory, wsName, ullOffset,
                                              ullSize);
    bSent = true;
  }
  if (pPacket) {
    CMutexProtection lock(m_mtxAgent);
    // If another request has already put its packet back, the slot is taken and this one is freed
    // on return.
    if (!m_pRequestPacket) m_pRequestPacket = std::move(pPacket);
  }
  return bSent;
}

// ---- Blocks ----------------------------------------------------------------------------------

void CFileDownloadAgent::HandleDownloadedBlock(uint64_t ullOffset, const void* pData, int iLength) {
  FUNC_STATE_ENTRY("FDA::HDB");
  // What has to happen is decided under the lock and kept in these locals. Calls to the sink and
  // to the hub follow after its release, because EndTransfer and RequestAllSequences take the same
  // lock themselves.
  bool bEnd = false;
  bool bRequestAgain = false;
  IFileDownloadProgressInterface* pProgress = nullptr;
  std::wstring wsName;
  uint64_t ullWritten = 0;
  uint64_t ullSize = 0;
  int iPeriodBytes = 0;
  {
    CMutexProtection lock(m_mtxAgent);
    if (m_bClosing) return;
    if (iLength == 0 && !m_bSizeKnown && ullOffset >= m_ullStartOffset && m_bRunning) {
      // An uploader answers a range past its file's end with one empty
      // block there: without a size, the file ends at it.
      m_ullDownloadSize = ullOffset - m_ullStartOffset;
      m_bSizeKnown = true;
      // The new size may already be covered: with start 0, [0,5000) held and the empty block at
      // 5000, the transfer is complete. If a gap remains, it is asked for instead.
      m_bDone = m_ullDownloadSize == 0 || m_mapOffsets.IsDownloadDone(m_ullStartOffset, m_ullDownloadSize);
      if (m_dwDownloadMode != 1) (void)AcknowledgeBlock_Unprotected(ullOffset);
      if (m_bDone) {
        m_eEndReason = FTER_COMPLETE;
        bEnd = true;
      } else {
        bRequestAgain = true;
      }
    }
    if (bEnd || bRequestAgain) {
      lock.Unlock();
      if (bEnd) EndTransfer();
      if (bRequestAgain) (void)RequestAllSequences();
      return;
    }
    // A block before the start offset would make the writer's position, ullOffset -
    // m_ullStartOffset, wrap around to a huge value.
    if (iLength <= 0 || !pData || ullOffset < m_ullStartOffset) return;
    // Compared without an overflowing sum: the offset comes from the wire.
    const uint64_t ullLimit = m_bSizeKnown ? m_ullStartOffset + m_ullDownloadSize : UINT64_MAX;
    // The first test keeps the subtraction from wrapping. With a limit of 5000, a block at 4800 of
    // length 800 is dropped, since 800 is more than the 200 bytes left.
    if (ullOffset > ullLimit || static_cast<uint64_t>(iLength) > ullLimit - ullOffset) return;
    m_dwIdleChecks = 0;
    // Repeated blocks are counted here too, so the summary's bytes can exceed m_ullWritten, which
    // grows just for stored ones.
    m_Summary.Count(iLength);
    // The map decides before anything is written: a block that overlaps held data skips the writer
    // but is still acknowledged below, as the peer may have missed the earlier acknowledgement.
    if (m_mapOffsets.AddBlock(ullOffset, static_cast<uint64_t>(iLength))) {
      const bool bWritten =
          m_pWriter && m_pWriter->WriteBlock(ullOffset - m_ullStartOffset, static_cast<unsigned int>(iLength), pData);
      if (bWritten) {
        m_ullWritten += static_cast<uint64_t>(iLength);
        // Without a known size this stays false even if all bytes are held; the empty block at the
        // file's end settles it.
        m_bDone = m_bSizeKnown && m_mapOffsets.IsDownloadDone(m_ullStartOffset, m_ullDownloadSize);
        pProgress = m_pProgress;
        wsName = m_wsFileName;
        ullWritten = m_ullWritten;
        ullSize = m_ullDownloadSize;
        iPeriodBytes = m_Summary.GetLastPeriodBytes();
        if (m_bDone) {
          m_eEndReason = FTER_COMPLETE;
          bEnd = true;
        }
      } else {
        // Not stored: the range stays missing, so no later test counts it,
        // and the transfer ends here (its writer cannot take the file).
        m_mapOffsets.RemoveBlock(ullOffset, static_cast<uint64_t>(iLength));
        m_bRunning = false;
        m_eEndReason = FTER_FILE_WRITE_ERROR;
        bEnd = true;
      }
    }
    if (m_dwDownloadMode != 1) {
      (void)AcknowledgeBlock_Unprotected(ullOffset);
    } else if (!m_bDone) {
      bRequestAgain = true;
    } else {
      m_bRunning = false;
    }
  }
  // Progress goes first, so the sink hears of the last stored block before it hears the end.
  if (pProgress) pProgress->HandleTransportProgress(wsName, ullWritten, ullSize, iPeriodBytes);
  if (bEnd) EndTransfer();
  if (bRequestAgain) (void)RequestAllSequences();
}

bool CFileDownloadAgent::AcknowledgeBlock_Unprotected(uint64_t ullOffset) {
  m_mtxAgent.AssertHeld();
  const bool bKept = m_iWaitingAcks < MAX_WAITING_ACKS;
  // The list holds MAX_WAITING_ACKS offsets; one that finds it full is not kept, and the return
  // value says so.
  if (bKept) m_aullWaitingAcks[m_iWaitingAcks++] = ullOffset;
  // A full list still gets a job: a job whose send failed left it full,
  // only a job empties it, and without acknowledgements the sender's
  // window stays full and the transfer stops.
  if (!m_bAckJobIdle || !m_pSendingScheduler) return bKept;
  // One job at a time: blocks that arrive before it runs add their offsets to the list and share
  // its packet.
  m_bAckJobIdle = false;
  AddRef();
  if (!m_pSendingScheduler->Schedule(0, "acknowledge downloaded block", &m_stAckBlocks, nullptr, nullptr, nullptr,
                                     0)) {
    // The scheduler refused the job, so its reference is returned and the flag reset. The offset
    // stays listed, and the next block tries to schedule again.
    m_bAckJobIdle = true;
    Release();
  }
  return bKept;
}

void CFileDownloadAgent::TimeToAckBlocks(IScheduler* /*pScheduler*/, void* /*pContext*/, int /*iParam*/,
                                         bool& bReschedule) {
  FUNC_STATE_ENTRY("FDA::TTAB");
  bReschedule = false;
  IFileDownloadHub* pHub = nullptr;
  CStickyPtr<CMessagingConnnectionContext> pConnection;
  EStorageHostType eHost = SHT_UNDEFINED;
  std::unique_ptr<SBinaryPacketFields> pPacket;
  // A copy on the stack: the packet points at it during the send, while new blocks may append to
  // the shared list without the lock being held here.
  uint64_t aullOffsets[MAX_WAITING_ACKS];
  int iCount = 0;
  {
    CMutexProtection lock(m_mtxAgent);
    pHub = m_pHub;
    pConnection = m_pConnection;
    eHost = m_eStorageHostType;
    iCount = m_iWaitingAcks;
    for (int i = 0; i < iCount; ++i) aullOffsets[i] = m_aullWaitingAcks[i];
    if (!m_pAckPacket) m_pAckPacket.reset(new SBinaryPacketFields());
    pPacket = std::move(m_pAckPacket);
    pPacket->Reset();
    pPacket->m_dwExchangeID = static_cast<uint32_t>(m_iAgentID);
    pPacket->m_dwDeviceID = static_cast<uint32_t>(m_iDeviceID);
  }
  bool bSent = false;
  if (iCount == 1) {
    pPacket->m_bptPacketType = SBinaryPacketFields::BPT_BLOCK_ACK;
    pPacket->m_ullBlockOffset = aullOffsets[0];
  } else if (iCount > 1) {
    pPacket->m_bptPacketType = SBinaryPacketFields::BPT_MULTI_BLOCK_ACK;
    pPacket->m_iOffsetsCount = iCount;
    pPacket->m_pOffsets = aullOffsets;
  }
  if (iCount > 0 && pHub) bSent = pHub->SendFileBlocksReceivedPacket(*pPacket, pConnection.Get(), eHost);
  // The packet is kept for the next job, so its pointer to this call's stack array must not
  // survive the send.
  pPacket->m_pOffsets = nullptr;
  pPacket->m_iOffsetsCount = 0;
  bool bEndJob = true;
  {
    CMutexProtection lock(m_mtxAgent);
    m_pAckPacket = std::move(pPacket);
    // With 3 offsets sent and 5 now waiting, entries 3 and 4 move to places 0 and 1 and the count
    // becomes 2. After a failed send the list stays as it is for a later job.
    if (bSent && m_iWaitingAcks > iCount) {
      // More came meanwhile: the sent ones leave the front, the job repeats.
      for (int i = iCount; i < m_iWaitingAcks; ++i) m_aullWaitingAcks[i - iCount] = m_aullWaitingAcks[i];
      m_iWaitingAcks -= iCount;
      bReschedule = true;
      bEndJob = false;
    } else if (bSent || iCount == 0) {
      m_iWaitingAcks = 0;
    }
    if (bEndJob) m_bAckJobIdle = true;
  }
  // Done after the lock's scope has closed, because this may be the last reference and would
  // destroy the mutex with the agent. A repeating job keeps its reference.
  if (bEndJob) Release();
}

void CFileDownloadAgent::ExtendRequestedEnd_Unprotected() {
  m_mtxAgent.AssertHeld();
  const bool bWhole = m_mapOffsets.empty() ||
                      (m_mapOffsets.size() == 2 && m_mapOffsets.begin()->first == m_ullStartOffset);
  const uint64_t ullHeld = m_mapOffsets.empty() ? m_ullStartOffset : m_mapOffsets.rbegin()->first;
  // Moves on just when nothing is missing below the end: with start 0, [0,131072) held and a
  // requested end of 131072, the large limit makes it 262144. While a gap is left, the end stays
  // and the gap is asked for first.
  if (bWhole && ullHeld >= m_ullRequestedEnd) m_ullRequestedEnd = ullHeld + GetBlockSizeLimit_Unprotected();
}

void CFileDownloadAgent::HandleBlocksSent(const SBinaryPacketFields& /*packet*/) { HandleBlocksSent(); }

void CFileDownloadAgent::HandleBlocksSent() {
  FUNC_STATE_ENTRY("FDA::HBS");
  bool bRequest = false;
  bool bEnd = false;
  {
    CMutexProtection lock(m_mtxAgent);
    if (m_dwDownloadMode != 3) return;
    m_dwIdleChecks = 0;
    // From here on requests leave as binary packets, until a long silence switches them back in
    // the activity check.
    m_bBinaryRequests = true;
    // A peer that names no size: once all that was asked for is held, the
    // next piece is asked for. Past the file's end the peer answers with
    // one empty block there, which gives the size.
    if (!m_bDone && !m_bSizeKnown) ExtendRequestedEnd_Unprotected();
    if (!m_bDone) {
      // The download is done but its end was not told, as after a size of zero. EndTransfer clears
      // the sink, so an end already told does not get here.
      bRequest = true;
    } else if (m_pProgress) {
      m_eEndReason = FTER_COMPLETE;
      bEnd = true;
    }
  }
  if (bRequest) (void)RequestAllSequences();
  if (bEnd) EndTransfer();
}

void CFileDownloadAgent::ActivityCheckTimeArrived(IScheduler* /*pScheduler*/, void* /*pContext*/, int /*iParam*/,
                                                  bool& bReschedule) {
  FUNC_STATE_ENTRY("FDA::ACTA");
  bReschedule = false;
  bool bRequest = false;
  {
    CMutexProtection lock(m_mtxAgent);
    // The first nine runs in a row without a sign from the peer just wait, the tenth acts. New or
    // repeated blocks within the limits, and in mode 3 blocks-sent notices, set the count back to
    // 0.
    if (++m_dwIdleChecks <= 9) {
      bReschedule = true;
      return;
    }
    if (m_bDone) {
      m_bRunning = false;
    } else if (m_bRunning) {
      // Silence: back to the channel the device id chooses, and ask again.
      // Without a size, all that was asked for may be held and the peer's
      // blocks-sent notice lost: the next piece is asked for as that
      // notice would have, or nothing would ever be asked again.
      m_bBinaryRequests = false;
      m_dwIdleChecks = 0;
      if (!m_bSizeKnown) ExtendRequestedEnd_Unprotected();
      bRequest = true;
      bReschedule = true;
    }
    // The job ends here, so a later StartDownload can schedule a new one.
    if (!bReschedule) m_bActivityCheckScheduled = false;
  }
  if (bRequest) (void)RequestAllSequences();
  // Last step, as in the acknowledgement job: the requests above still use the agent, and this may
  // be its last reference.
  if (!bReschedule) Release();
}

void CFileDownloadAgent::AbortTask(IScheduler* /*pScheduler*/, void* /*pContext*/, int /*iParam*/) {
  // Which job was taken off is not told: both flags are safe to reset, a
  // job left pending keeps its own reference.
  Release();
}

// ---- The end ---------------------------------------------------------------------------------

void CFileDownloadAgent::EndTransfer() {
  IFileDownloadProgressInterface* pProgress = nullptr;
  EFileTransferEndReason eReason = FTER_UNKNOWN;
  {
    CMutexProtection lock(m_mtxAgent);
    m_bRunning = false;
    pProgress = m_pProgress;
    // Taking and clearing the sink in one locked step makes the end heard once, even if a last
    // block and Close get here at the same time.
    m_pProgress = nullptr;
    eReason = m_eEndReason;
  }
  if (pProgress) pProgress->HandleTransferEnd(eReason);
}

void CFileDownloadAgent::Close() {
  FUNC_STATE_ENTRY("FDA::C");
  CStickyPtr<IScheduler> pScheduler;
  {
    CMutexProtection lock(m_mtxAgent);
    pScheduler = m_pSendingScheduler;
    // A block still on its way is not written once the end is told, nor
    // taken as the writer's failure.
    m_pWriter = nullptr;
    m_bClosing = true;
  }
  // The aborts drop the jobs' references; this caller's own keeps the agent.
  if (pScheduler) {
    if (pScheduler->RemoveTask(&m_stActivityCheck, nullptr) > 0) {
      CMutexProtection lock(m_mtxAgent);
      m_bActivityCheckScheduled = false;
    }
    if (pScheduler->RemoveTask(&m_stAckBlocks, nullptr) > 0) {
      CMutexProtection lock(m_mtxAgent);
      m_bAckJobIdle = true;
    }
  }
  // Reports the stored reason: FTER_UNKNOWN if none was set, or the earlier result if the transfer
  // had ended, in which case the sink is already cleared and hears nothing more.
  EndTransfer();
  CMutexProtection lock(m_mtxAgent);
  m_pConnection.Reset();
}
