// XML messages on a UDP packet session without a loss-less stream. A message
// that must arrive is compressed once into a slot of the session's datagram
// window, queued, cut into pieces no longer than the hub's maximal packet
// data size when the peer accepts split messages, and sent one piece at a
// time as type-18 packets; each piece is repeated every five round-trip
// estimates until the peer acknowledges its number, and only then does the
// next piece or message follow. Acknowledgements ride on our own pieces or
// go alone in an empty type-18 packet. A message that need not arrive goes
// once, whole, as type 13. The receiving side assembles pieces, inflates
// them (bounded) and hands each message to the hub.
//
// A piece is new only when its number is ahead of the last one taken, in
// serial-number order, so a late duplicate is acknowledged again but never
// handed over twice.
//
// Locks: the message-queue mutex (m_Queue.m_mtxMessageQueue) guards the window,
// the queue, the transport source, the counters and the acknowledgement
// fields; it is released around every send because the transport-done may
// run at once on the same thread. Jobs run on the hub's sending scheduler;
// each holds one reference on the context until it has run or was aborted.
#include <climits>
#include <cstring>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextHelpers.h"
#include "core/XmlLogMessage.h"
#include "core/ZlibBuffers.h"
#include "messaging/connection/MessagingConnectionContext.h"

namespace {

constexpr int kCompressionSlack = 100;
// Jobs of a context ask for the round-trip estimate this many times before
// the current piece is sent again.
constexpr int kMissingResponsesBeforeResend = 5;

// Runs fn with a held mutex given up, and takes it again before returning
// (the wait has no limit, so it always succeeds): the queue mutex around a
// send, whose transport-done may run at once on the same thread and take it.
template <class TFunction>
bool WithMutexGivenUp(CMutualExclusion& rMutex, TFunction&& fn)
    REQUIRES(rMutex) NO_THREAD_SAFETY_ANALYSIS {
  rMutex.Unlock();
  const bool bResult = fn();
  rMutex.Lock(INFINITE_TIMEOUT);
  return bResult;
}

// a is ahead of b in 32-bit serial-number order.
bool IsSerialAhead(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

// ---- Window and queue
// -------------------------------------------------------------------------------

void CContextMessageQueue::EmptyQueue_Unprotected() {
  m_mtxMessageQueue.AssertHeld();
  m_pCurrentQueuedPacket = nullptr;
  m_pLastQueuedPacket = nullptr;
  m_iQueuedMessageBytes = 0;
}

void CContextMessageQueue::ResetNumbers_Unprotected(bool bAccepted) {
  m_mtxMessageQueue.AssertHeld();
  m_llRoundTrip = bAccepted ? 1200000 : 1000000;
  m_dwLastSentMessageNumber = 0;
  m_dwAckNumber = 0;
  m_iCurrentPieceSends = 0;
  m_iMissingResponseCount = 0;
}

void CContextMessageQueue::ReplaceWindow_Unprotected() {
  m_mtxMessageQueue.AssertHeld();
  DestroyWindow_Unprotected();
  m_pDatagramWindow = new SDatagramWindow();
}

void CContextMessageQueue::DestroyWindow_Unprotected() {
  m_mtxMessageQueue.AssertHeld();
  // The queue lives in the slots of the window.
  EmptyQueue_Unprotected();
  SDatagramWindow* pWindow = m_pDatagramWindow;
  m_pDatagramWindow = nullptr;
  if (pWindow) RetireWindow_Unprotected(pWindow);
}

namespace {

bool IsInWindow(const SDatagramWindow* pWindow, const SMessagePacketEntry* pEntry) {
  return pWindow && pEntry >= pWindow->m_aSlots && pEntry < pWindow->m_aSlots + SDatagramWindow::SLOTS;
}

}  // namespace

void CContextMessageQueue::RetireWindow_Unprotected(SDatagramWindow* pWindow) {
  m_mtxMessageQueue.AssertHeld();
  if (!IsInWindow(pWindow, m_pEntryInTransport)) {
    delete pWindow;
    return;
  }
  // Only one piece is on its way at a time, so an earlier retired window
  // holds none.
  delete m_pRetiredWindow;
  m_pRetiredWindow = pWindow;
}

void CContextMessageQueue::ReleaseRetiredWindow_Unprotected(const SMessagePacketEntry* pEntry) {
  m_mtxMessageQueue.AssertHeld();
  if (!IsInWindow(m_pRetiredWindow, pEntry)) return;
  delete m_pRetiredWindow;
  m_pRetiredWindow = nullptr;
}

void SDatagramWindow::Clear() {
  m_iNextSlot = 0;
  m_iSlotsInUse = 0;
  m_iPeakSlotsInUse = 0;
  m_iAllocationFailures = 0;
  for (bool& bMarked : m_abSlotMarked) bMarked = false;
  for (SMessagePacketEntry& entry : m_aSlots) entry.m_pNext = nullptr;
}

void CMessagingConnnectionContext::FreeSlot_Unprotected(SMessagePacketEntry* pEntry) {
  m_Queue.m_mtxMessageQueue.AssertHeld();
  if (!m_Queue.m_pDatagramWindow || !pEntry) return;
  const long iSlot = pEntry - m_Queue.m_pDatagramWindow->m_aSlots;
  if (iSlot < 0 || iSlot >= SDatagramWindow::SLOTS) return;
  pEntry->m_pNext = nullptr;
  if (m_Queue.m_pDatagramWindow->m_abSlotMarked[iSlot]) {
    m_Queue.m_pDatagramWindow->m_abSlotMarked[iSlot] = false;
    --m_Queue.m_pDatagramWindow->m_iSlotsInUse;
  }
}

long long CMessagingConnnectionContext::GetSendClockMicroseconds() {
  ISchedulerClock* pClock = m_pHub ? m_pHub->GetSendingSchedulerClock() : nullptr;
  return pClock ? pClock->GetMonotonicMicroseconds() : static_cast<long long>(mu::GetTimestamp());
}

// ---- Sending ------------------------------------------------------------------------------------

bool CMessagingConnnectionContext::SendBinaryPacketsFormatXMLMessage(
    const char* szText, int iLength, IDataTransportHandler* /*pHandler*/, unsigned int uFlags) {
  FUNC_STATE_ENTRY("MCC::SBPFXM");
  FUNC_STATE_PARAM(iLength);
  FUNC_STATE_PARAM(uFlags);
  if (!szText || iLength <= 0 || iLength > INT_MAX - kCompressionSlack) return false;
  if (uFlags != 0) {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    SDatagramWindow* pWindow = m_Queue.m_pDatagramWindow;
    if (pWindow) {
      // Slots are taken strictly in turn.
      int iSlot = -1;
      if (pWindow->m_iSlotsInUse < SDatagramWindow::SLOTS) {
        const int iNext = pWindow->m_iNextSlot;
        // A slot whose packet a reset left on its way is not free yet either.
        if (!pWindow->m_abSlotMarked[iNext] && !pWindow->m_aSlots[iNext].m_Packet.m_bInTransport)
          iSlot = iNext;
      }
      if (iSlot < 0) {
        ++pWindow->m_iAllocationFailures;
        LogTextWithMinimalConnectionParameters(IBaseLogger::Error, L"Message Queue Full");
        return false;
      }
      pWindow->m_abSlotMarked[iSlot] = true;
      pWindow->m_iNextSlot = (iSlot + 1) % SDatagramWindow::SLOTS;
      if (++pWindow->m_iSlotsInUse > pWindow->m_iPeakSlotsInUse)
        pWindow->m_iPeakSlotsInUse = pWindow->m_iSlotsInUse;
      SMessagePacketEntry* pEntry = &pWindow->m_aSlots[iSlot];

      unsigned int uiCompressed = static_cast<unsigned int>(iLength + kCompressionSlack);
      unsigned char* pBlock = pEntry->m_mbCompressed.ResizeIfNeeded(uiCompressed);
      if (!pBlock) {
        LogText(IBaseLogger::Error, L"Compressed packet allocation failure");
        FreeSlot_Unprotected(pEntry);
        return false;
      }
      const int iResult =
          mu::ZlibCompressBuffer(pBlock, &uiCompressed, szText, static_cast<unsigned int>(iLength));
      // A piece must fit one datagram: a peer that takes no split messages
      // cannot be sent a bigger one, and it would stop the queue for good.
      const unsigned int uiMaxSplit = m_pHub ? m_pHub->GetMaxPacketDataSize() : 0;
      const bool bSplits = m_bPeerSplitsMessagePackets && uiMaxSplit != 0 &&
                           uiMaxSplit <= static_cast<unsigned int>(MAX_PIECE_SIZE);
      if (iResult != 0) {
        CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Error, L"Packet compression failure",
                                     [&](CXMLLogMessage& message) {
                                       message.AddParameter(L"Length", iLength);
                                       message.AddParameter(L"Result", iResult);
                                     });
        FreeSlot_Unprotected(pEntry);
        return false;
      }
      if (!bSplits && uiCompressed > static_cast<unsigned int>(MAX_PIECE_SIZE)) {
        CXMLLogMessage::SendIfWanted(
            m_pLogger, IBaseLogger::Error, L"Message too long for one packet",
            [&](CXMLLogMessage& message) {
              message.AddParameter(L"Length", static_cast<long long>(uiCompressed));
              AppendMinimalConnectionParameters(message);
            });
        FreeSlot_Unprotected(pEntry);
        return false;
      }
      SBinaryPacketFields& packet = pEntry->m_Packet;
      packet.m_dwFlags = uFlags | MPF_MESSAGE_PIECE;
      packet.m_bPayloadInline = IsIncludePacketPayloadRequired();
      packet.m_bInTransport = false;
      pEntry->m_iCurrentSize = 0;
      pEntry->m_bHeaderChanged = false;
      pEntry->m_bFirstBuild = true;
      pEntry->m_pNext = nullptr;
      pEntry->m_iRemainingSize = static_cast<int32_t>(uiCompressed);
      pEntry->m_iTotalSize = static_cast<int32_t>(uiCompressed);
      pEntry->m_pDataPosition = pBlock;
      m_Queue.m_iQueuedMessageBytes += pEntry->m_iTotalSize;
      if (!m_Queue.m_pCurrentQueuedPacket) {
        m_Queue.m_pCurrentQueuedPacket = pEntry;
        m_Queue.m_pLastQueuedPacket = pEntry;
        return SendCurrentPacketInQueue_Unprotected();
      }
      if (m_Queue.m_pLastQueuedPacket) m_Queue.m_pLastQueuedPacket->m_pNext = pEntry;
      m_Queue.m_pLastQueuedPacket = pEntry;
      return true;
    }
  }

  // Once, whole, unacknowledged.
  SChannelOutput& channel = m_Send.m_aChannelOutput[1];
  CMutexProtection lock(channel.m_mtxCompression);
  unsigned int uiCompressed = static_cast<unsigned int>(iLength + kCompressionSlack);
  unsigned char* pBlock = channel.m_mbCompression.ResizeIfNeeded(uiCompressed);
  if (!pBlock) {
    LogText(IBaseLogger::Error, L"Compressed packet allocation failure (2)");
    return false;
  }
  const int iResult =
      mu::ZlibCompressBuffer(pBlock, &uiCompressed, szText, static_cast<unsigned int>(iLength));
  if (iResult != 0) {
    CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Error, L"Packet compression failure (2)",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"Length", iLength);
                                   message.AddParameter(L"Result", iResult);
                                 });
    return false;
  }
  if (!m_pHub) return false;
  CStickyScope hubScope(m_pHub.Get());
  IMessagingProtocolManagement* pHub = m_pHub.Get();
  SBinaryPacketFields* pPacket = pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_COMPRESSED_MESSAGE);
  if (!pPacket) {
    LogTextWithMinimalConnectionParameters(IBaseLogger::Error, L"Binary Packet Allocation Failure");
    return false;
  }
  if (!pPacket->AllocateCompressedMessagePacket(pBlock, static_cast<int>(uiCompressed))) {
    pHub->ReturnPacket(pPacket);
    CXMLLogMessage::SendIfWanted(
        m_pLogger, IBaseLogger::Error, L"Message Allocation Failure", [&](CXMLLogMessage& message) {
          message.AddParameter(L"Size", static_cast<long long>(uiCompressed));
          AppendMinimalConnectionParameters(message);
        });
    return false;
  }
  pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_SEND_ONCE;
  pPacket->m_iOutstandingTransports = 1;
  return SendPacketWithHandler(pPacket, pPacket, false);
}

bool CMessagingConnnectionContext::SendCurrentPacketInQueue() {
  CMutexProtection lock(m_Queue.m_mtxMessageQueue);
  if (!m_Queue.m_pDatagramWindow || !m_pHub || !m_Queue.m_pCurrentQueuedPacket) return false;
  if (m_Queue.m_pCurrentQueuedPacket->m_Packet.m_bInTransport) return true;
  return SendCurrentPacketInQueue_Unprotected();
}

bool CMessagingConnnectionContext::SendCurrentPacketInQueue_Unprotected() {
  m_Queue.m_mtxMessageQueue.AssertHeld();
  // A send is already on its way; its completion lets the next one go.
  if (m_Queue.m_eTransportSource != TS_NONE) return true;
  m_Queue.m_eTransportSource = TS_MESSAGE_PACKET;
  AddRef();
  if (!m_pSendingScheduler ||
      !m_pSendingScheduler->Schedule(0, "send msg queue packet", &m_stSendCurrentPacket, nullptr,
                                     nullptr, nullptr, 0)) {
    m_Queue.m_eTransportSource = TS_NONE;
    Release();  // the caller's reference keeps the context alive
    return false;
  }
  return true;
}

bool CMessagingConnnectionContext::IsMessagePacketQueued() {
  CMutexProtection lock(m_Queue.m_mtxMessageQueue);
  return m_Queue.m_pCurrentQueuedPacket != nullptr;
}

bool CMessagingConnnectionContext::IsCurrentMessagePacketInTransport_Unprotected() {
  m_Queue.m_mtxMessageQueue.AssertHeld();
  return m_Queue.m_pCurrentQueuedPacket && m_Queue.m_pCurrentQueuedPacket->m_Packet.m_bInTransport;
}

void CMessagingConnnectionContext::TimeToSendCurrentPacket(IScheduler* /*pScheduler*/,
                                                           void* /*pContext*/, int /*iParam*/,
                                                           bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("MCC::TTSCP");
  {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    if (!m_Queue.m_pDatagramWindow || !m_pHub || m_pHub->IsShuttingDown())
      m_Queue.m_eTransportSource = TS_NONE;
    else
      SendCurrentPacket_Unprotected();
  }
  Release();
}

void CMessagingConnnectionContext::AbortSendingCurrentPacket(IScheduler* /*pScheduler*/,
                                                             void* /*pContext*/, int /*iParam*/) {
  {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    m_Queue.m_eTransportSource = TS_NONE;
  }
  Release();
}

bool CMessagingConnnectionContext::SendCurrentPacket_Unprotected() {
  m_Queue.m_mtxMessageQueue.AssertHeld();
  FUNC_STATE_ENTRY("MCC::SCPP");
  SMessagePacketEntry* pEntry = m_Queue.m_pCurrentQueuedPacket;
  if (!pEntry) {
    LogText(IBaseLogger::Warning, L"No message packet to send.");
    m_Queue.m_eTransportSource = TS_NONE;
    return false;
  }
  SBinaryPacketFields& packet = pEntry->m_Packet;
  if (packet.m_bInTransport) {
    LogText(IBaseLogger::Warning, L"Message packet is being sent.");
    return false;
  }
  // The acknowledgement of the peer's last piece rides along when one is due.
  const bool bAckPending = m_Queue.m_bAckPending;
  bool bChanged = false;
  if (!bAckPending) {
    if (packet.m_dwFlags & MPF_ACKNOWLEDGE) {
      packet.m_dwFlags &= ~static_cast<uint32_t>(MPF_ACKNOWLEDGE);
      bChanged = true;
    }
  } else if (!(packet.m_dwFlags & MPF_ACKNOWLEDGE) ||
             packet.m_dwAckNumber != m_Queue.m_dwAckNumber) {
    packet.m_dwFlags |= MPF_ACKNOWLEDGE;
    packet.m_dwAckNumber = m_Queue.m_dwAckNumber;
    bChanged = true;
  }
  if (pEntry->m_iCurrentSize == 0) {
    int32_t iPiece = pEntry->m_iRemainingSize;
    const unsigned int uiMax = m_pHub ? m_pHub->GetMaxPacketDataSize() : 0;
    if (m_bPeerSplitsMessagePackets && uiMax != 0 && uiMax < static_cast<unsigned int>(iPiece))
      iPiece = static_cast<int32_t>(uiMax);
    pEntry->m_iCurrentSize = iPiece;
    pEntry->m_iMessageNumber = ++m_Queue.m_dwLastSentMessageNumber;
    packet.m_dwPacketIndex = pEntry->m_iMessageNumber;
    if (iPiece < pEntry->m_iRemainingSize)
      packet.m_dwFlags |= MPF_MORE_PIECES;
    else
      packet.m_dwFlags &= ~static_cast<uint32_t>(MPF_MORE_PIECES);
    bChanged = true;
  }
  // The payload is always taken from the compressed block, never from the
  // packet's own bytes.
  packet.m_pPayloadPtr = pEntry->m_pDataPosition;
  packet.m_iPayloadLength = pEntry->m_iCurrentSize;
  bool bBuilt = true;
  if (pEntry->m_bFirstBuild) {
    pEntry->m_bFirstBuild = false;
    bBuilt = packet.AllocateCompressedMessagePacket(pEntry->m_pDataPosition, pEntry->m_iCurrentSize,
                                                    packet.m_dwFlags, pEntry->m_iMessageNumber,
                                                    packet.m_dwAckNumber);
  } else if (bChanged || pEntry->m_bHeaderChanged) {
    bBuilt = packet.UpdatePacketHeaderFromItems(true) || packet.CreatePacketFromItems();
  }
  if (!bBuilt) {
    pEntry->m_bFirstBuild = true;
    CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Error, L"Packet Allocation Failure",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"Size", pEntry->m_iCurrentSize);
                                   AppendMinimalConnectionParameters(message);
                                 });
    m_Queue.m_eTransportSource = TS_NONE;
    return false;
  }
  ++m_Queue.m_iCurrentPieceSends;
  pEntry->m_bHeaderChanged = false;
  m_Queue.m_llPieceSendTime = GetSendClockMicroseconds();
  packet.m_iOutstandingTransports = 1;
  packet.m_bInTransport = true;
  m_Queue.m_pEntryInTransport = pEntry;
  m_Queue.m_bAckPending = false;
  AddRef();  // given back by the transport-done
  const bool bSent = WithMutexGivenUp(m_Queue.m_mtxMessageQueue,
                                      [&] { return SendPacketWithHandler(&packet, this, true); });
  if (!bSent) {
    LogText(IBaseLogger::Warning, L"Message packet send failed.");
    if (bAckPending) m_Queue.m_bAckPending = true;
  }
  // Also after a failed send: the piece is tried again after the usual
  // wait instead of stopping the queue.
  EnsureMissingResponseCounter_Unprotected();
  return bSent;
}

void CMessagingConnnectionContext::EnsureMissingResponseCounter_Unprotected() {
  m_Queue.m_mtxMessageQueue.AssertHeld();
  if (!m_pSendingScheduler || !m_Queue.m_pCurrentQueuedPacket) return;
  if (m_pSendingScheduler->FindTask(&m_stCountMissingResponse, nullptr)) return;
  AddRef();
  if (!m_pSendingScheduler->Schedule(m_Queue.m_llRoundTrip, "resend packet message counter",
                                     &m_stCountMissingResponse, nullptr, nullptr, nullptr, 0))
    Release();
}

void CMessagingConnnectionContext::HandleMessagePacketTransportDone_Unprotected(int iSize,
                                                                                int iResult) {
  m_Queue.m_mtxMessageQueue.AssertHeld();
  SMessagePacketEntry* pEntry =
      m_Queue.m_pEntryInTransport ? m_Queue.m_pEntryInTransport : m_Queue.m_pCurrentQueuedPacket;
  m_Queue.m_pEntryInTransport = nullptr;
  if (!pEntry) return;
  if (!pEntry->m_Packet.m_bInTransport)
    LogText(IBaseLogger::Warning, L"Transport done without sending flag");
  if (iResult != 0) {
    CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning, L"Message transport result",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"Length", iSize);
                                   message.AddParameter(L"Error", iResult);
                                   AppendMinimalConnectionParameters(message);
                                 });
    // A piece that never left does not count as sent (unless it was
    // acknowledged meanwhile, which reset the count).
    if (pEntry == m_Queue.m_pCurrentQueuedPacket && pEntry->m_iCurrentSize != 0)
      --m_Queue.m_iCurrentPieceSends;
  }
  pEntry->m_Packet.m_bInTransport = false;
  m_Queue.ReleaseRetiredWindow_Unprotected(pEntry);
}

void CMessagingConnnectionContext::ContinueMessageQueue_Unprotected() {
  m_Queue.m_mtxMessageQueue.AssertHeld();
  SMessagePacketEntry* pEntry = m_Queue.m_pCurrentQueuedPacket;
  // An acknowledgement that came while the piece was still being sent found
  // the send on its way and left the next piece to its completion.
  if (!pEntry || pEntry->m_iCurrentSize != 0 || pEntry->m_Packet.m_bInTransport) return;
  if (!m_Queue.m_pDatagramWindow || !m_pHub) return;
  SendCurrentPacketInQueue_Unprotected();
}

void CMessagingConnnectionContext::TimeToCountMissingResponse(IScheduler* /*pScheduler*/,
                                                              void* /*pContext*/, int /*iParam*/,
                                                              bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("MCC::TTCMR");
  {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    if (m_Queue.m_pDatagramWindow && m_pHub && !m_pHub->IsShuttingDown() &&
        m_Queue.m_pCurrentQueuedPacket) {
      bool bResent = false;
      if (++m_Queue.m_iMissingResponseCount >= kMissingResponsesBeforeResend) {
        m_Queue.m_iMissingResponseCount = 0;
        if (m_Queue.m_eTransportSource == TS_NONE &&
            !m_Queue.m_pCurrentQueuedPacket->m_Packet.m_bInTransport) {
          m_Queue.m_eTransportSource = TS_MESSAGE_PACKET;
          // The same piece again, with the same number; a send schedules
          // the next count itself.
          bResent = SendCurrentPacket_Unprotected();
        }
      }
      if (!bResent) EnsureMissingResponseCounter_Unprotected();
    }
  }
  Release();
}

// ---- Receiving -------------------------------------------------------------------------------------

bool CMessagingConnnectionContext::HandleCompressedMessagePacket(SBinaryPacketFields& packet) {
  FUNC_STATE_ENTRY("MCC::HCMP");
  const uint32_t dwFlags = packet.m_dwFlags;
  FUNC_STATE_PARAM(dwFlags);
  bool bNew = true;
  if (dwFlags & MPF_MESSAGE_PIECE) {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    const uint32_t dwNumber = packet.m_dwPacketIndex;
    if (m_Queue.m_bPieceReceived && !IsSerialAhead(dwNumber, m_Queue.m_dwAckNumber)) {
      // A repeat or a late duplicate: acknowledged again, not handed over.
      bNew = false;
      CXMLLogMessage::SendIfWanted(
          m_pLogger, IBaseLogger::Warning, L"Not processing packet with last acknowledge number",
          [&](CXMLLogMessage& message) {
            message.AddParameter(L"Serial number", static_cast<long long>(dwNumber));
            message.AddParameter(L"Size", packet.m_iPayloadLength);
          });
    } else {
      m_Queue.m_dwAckNumber = dwNumber;
      m_Queue.m_bPieceReceived = true;
    }
    m_Queue.m_bAckPending = true;
  }

  bool bAcknowledgementApplied = false;
  bool bProgress = false;
  bool bQueueDrained = false;
  if (dwFlags & MPF_ACKNOWLEDGE) {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    SMessagePacketEntry* pEntry = m_Queue.m_pCurrentQueuedPacket;
    if (pEntry && pEntry->m_iCurrentSize != 0) {
      bAcknowledgementApplied = true;
      if (packet.m_dwAckNumber != pEntry->m_iMessageNumber) {
        CXMLLogMessage::SendIfWanted(
            m_pLogger, IBaseLogger::Status, L"Mismatch packet acknowledge number",
            [&](CXMLLogMessage& message) {
              message.AddParameter(L"Remote acknowledge number",
                                   static_cast<long long>(packet.m_dwAckNumber));
              message.AddParameter(L"Local packet number",
                                   static_cast<long long>(pEntry->m_iMessageNumber));
            });
      } else {
        if (m_Queue.m_iCurrentPieceSends == 1) {
          const long long llElapsed = GetSendClockMicroseconds() - m_Queue.m_llPieceSendTime;
          m_Queue.m_llRoundTrip = llElapsed > MIN_ROUND_TRIP ? llElapsed : MIN_ROUND_TRIP;
        }
        m_Queue.m_iMissingResponseCount = 0;
        bProgress = true;
        pEntry->m_iRemainingSize -= pEntry->m_iCurrentSize;
        pEntry->m_pDataPosition += pEntry->m_iCurrentSize;
        pEntry->m_iCurrentSize = 0;
        m_Queue.m_iCurrentPieceSends = 0;
        pEntry->m_bHeaderChanged = true;
        if (pEntry->m_iRemainingSize <= 0) {
          m_Queue.m_pCurrentQueuedPacket = pEntry->m_pNext;
          m_Queue.m_iQueuedMessageBytes -= pEntry->m_iTotalSize;
          FreeSlot_Unprotected(pEntry);
        }
        if (m_Queue.m_pCurrentQueuedPacket) {
          SendCurrentPacketInQueue_Unprotected();
        } else {
          m_Queue.m_pLastQueuedPacket = nullptr;
          bQueueDrained = true;
        }
      }
    }
  }
  if (bProgress || (!bAcknowledgementApplied && (dwFlags & MPF_MESSAGE_PIECE) && bNew))
    HandleUDPProgress();
  if (bQueueDrained) {
    // A closing context only waits for its queue to drain.
    if (IsClosing() && m_KeepAlive.m_iClosingTicks >= 3) return true;
    SendPendingDevicesInformation();
  }

  if (packet.m_iPayloadLength > 0 && packet.m_pPayloadPtr && bNew) {
    SConnectionChannelContext& channel = m_Reading.m_aChannels[1];
    const uint32_t uiPayload = static_cast<uint32_t>(packet.m_iPayloadLength);
    const bool bMore = (dwFlags & MPF_MORE_PIECES) != 0;
    const bool bJoin = bMore || (channel.m_uiAssembledLength > 0 && (dwFlags & MPF_MESSAGE_PIECE));
    const unsigned char* pSource = packet.m_pPayloadPtr;
    uint32_t uiSource = uiPayload;
    if (bJoin) {
      const uint64_t ullAssembled = static_cast<uint64_t>(channel.m_uiAssembledLength) + uiPayload;
      unsigned char* pBlock =
          ullAssembled <= MAX_CHUNK_BODY_LENGTH
              ? channel.m_mbAssembly.ResizeIfNeeded(static_cast<unsigned int>(ullAssembled))
              : nullptr;
      if (!pBlock) {
        CXMLLogMessage::SendIfWanted(
            m_pLogger, IBaseLogger::Error, L"Message Buffer Allocation Error",
            [&](CXMLLogMessage& message) {
              message.AddParameter(L"Size", static_cast<long long>(ullAssembled));
            });
        // What was gathered cannot become a whole message any more.
        channel.m_uiAssembledLength = 0;
        return false;
      }
      memcpy(pBlock + channel.m_uiAssembledLength, packet.m_pPayloadPtr, uiPayload);
      channel.m_uiAssembledLength = static_cast<uint32_t>(ullAssembled);
      if (!bMore) {
        pSource = pBlock;
        uiSource = channel.m_uiAssembledLength;
        channel.m_uiAssembledLength = 0;
      }
    }
    if (!bMore) {
      unsigned int uiInflated = 0;
      const int iResult =
          mu::ZlibUncompressBuffer(const_cast<unsigned char*>(pSource), uiSource,
                                   channel.m_mbDecompressed, &uiInflated, MAX_DECOMPRESSED_LENGTH);
      if (iResult == 0) {
        channel.m_uiReadPosition = 0;
        channel.m_uiDataSize = uiInflated;
        m_Reading.m_eReadState = RS_HANDLE_DECOMPRESSED;
        ProcessDecompressedBuffer(&channel);
      } else {
        m_Reading.m_eReadState = RS_LOOK_FOR_HEADER;
        CXMLLogMessage::SendIfWanted(
            m_pLogger, IBaseLogger::Error, L"Message Decompression Failure",
            [&](CXMLLogMessage& message) {
              message.AddParameter(L"Packet number",
                                   static_cast<long long>(packet.m_dwPacketIndex));
              message.AddParameter(L"Size", static_cast<long long>(uiSource));
              message.AddParameter(L"Result", iResult);
            });
      }
    }
  }

  bool bAckPending;
  bool bQueued;
  {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    bAckPending = m_Queue.m_bAckPending;
    bQueued = m_Queue.m_pCurrentQueuedPacket != nullptr;
  }
  if (bAckPending) {
    if (bQueued)
      SendCurrentPacketInQueue();  // the acknowledgement rides on our piece
    else
      ScheduleSendAck();
  }
  return true;
}

// ---- Acknowledgements alone --------------------------------------------------------------------------

bool CMessagingConnnectionContext::ScheduleSendAck() {
  AddRef();
  if (!m_pSendingScheduler ||
      !m_pSendingScheduler->Schedule(0, "send ack", &m_stSendAck, nullptr, nullptr, nullptr, 0)) {
    Release();
    return false;
  }
  return true;
}

void CMessagingConnnectionContext::TimeToSendAckPacket(IScheduler* /*pScheduler*/,
                                                       void* /*pContext*/, int /*iParam*/,
                                                       bool& /*bReschedule*/) {
  SendAcknowledgePacket();
  Release();
}

void CMessagingConnnectionContext::AbortSendingAckPacket(IScheduler* /*pScheduler*/,
                                                         void* /*pContext*/, int /*iParam*/) {
  Release();
}

bool CMessagingConnnectionContext::SendAcknowledgePacket() {
  FUNC_STATE_ENTRY("MCC::SAP");
  {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    if (!m_Queue.m_bAckPending) return false;
  }
  if (!m_pHub) return false;
  CStickyScope hubScope(m_pHub.Get());
  IMessagingProtocolManagement* pHub = m_pHub.Get();
  SBinaryPacketFields* pPacket =
      pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE);
  if (!pPacket) return false;
  bool bBuilt;
  {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    const uint32_t dwNumber = ++m_Queue.m_dwLastSentMessageNumber;
    bBuilt = pPacket->AllocateCompressedMessagePacket(nullptr, 0, MPF_ACKNOWLEDGE, dwNumber,
                                                      m_Queue.m_dwAckNumber);
    if (bBuilt) m_Queue.m_bAckPending = false;
  }
  if (!bBuilt) {
    pHub->ReturnPacket(pPacket);
    return false;
  }
  pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_SEND_ONCE;
  pPacket->m_iOutstandingTransports = 1;
  if (!SendPacketWithHandler(pPacket, pPacket, true)) {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    m_Queue.m_bAckPending = true;
    return false;
  }
  return true;
}

// ---- Single packets from the sending scheduler ----------------------------------------------------

void CMessagingConnnectionContext::ReturnUnsentPacket(SBinaryPacketFields* pPacket) {
  // A "Send Once" packet goes back to its pool with its transport-done;
  // any other is given back here, never twice.
  const bool bReturnedByDone = pPacket->m_iPoolStatus.load() == SBinaryPacketFields::PPS_SEND_ONCE;
  pPacket->HandleTransportDone(pPacket->m_pPacketBytes, 0, SR_CANNOT_SCHEDULE);
  if (!bReturnedByDone) pPacket->ReturnPacket();
}

bool CMessagingConnnectionContext::ScheduleSendPacket(SBinaryPacketFields* pPacket,
                                                      bool bAliveTraffic) {
  FUNC_STATE_ENTRY("MCC::SSP");
  if (!pPacket) return false;
  if (bAliveTraffic) m_Send.m_iSecondsSinceAliveDatagram.store(0);
  pPacket->m_iOutstandingTransports = 1;
  AddRef();
  if (!m_pSendingScheduler ||
      !m_pSendingScheduler->Schedule(0, "send binary packet", &m_stSendBinaryPacket, nullptr,
                                     nullptr, pPacket, bAliveTraffic ? 1 : 0)) {
    ReturnUnsentPacket(pPacket);
    Release();
    return false;
  }
  return true;
}

void CMessagingConnnectionContext::TimeToSendBinaryPacket(IScheduler* /*pScheduler*/,
                                                          void* pContext, int iParam,
                                                          bool& /*bReschedule*/) {
  SBinaryPacketFields* pPacket = static_cast<SBinaryPacketFields*>(pContext);
  if (pPacket) {
    // Back to the pool once its transport is done.
    pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_SEND_ONCE;
    SendPacketWithHandler(pPacket, pPacket, iParam != 0);
  }
  Release();
}

void CMessagingConnnectionContext::AbortSendingBinaryPacket(IScheduler* /*pScheduler*/,
                                                            void* pContext, int /*iParam*/) {
  SBinaryPacketFields* pPacket = static_cast<SBinaryPacketFields*>(pContext);
  // Its sender still hears that it never left.
  if (pPacket) ReturnUnsentPacket(pPacket);
  Release();
}

void CMessagingConnnectionContext::SimpleTaskAbort(IScheduler* /*pScheduler*/, void* /*pContext*/,
                                                   int /*iParam*/) {
  Release();
}

void CMessagingConnnectionContext::RemovePendingTasks() {
  FUNC_STATE_ENTRY("MCC::RPT");
  IScheduler* pScheduler = m_pSendingScheduler;
  if (!pScheduler) return;
  // Each abort gives back its job's reference; the caller holds its own.
  IScheduledTask* apTasks[] = {&m_stSendCurrentPacket, &m_stSendBinaryPacket, &m_stSendAck,
                               &m_stStartClientConversation, &m_stCountMissingResponse};
  for (IScheduledTask* pTask : apTasks) pScheduler->RemoveTask(pTask, nullptr);
}

// ---- Inspection --------------------------------------------------------------------------------------

bool CMessagingConnnectionContext::GetMessageQueueCounters(SMessageQueueCounters& counters) {
  CMutexProtection lock(m_Queue.m_mtxMessageQueue);
  if (!m_Queue.m_pDatagramWindow) return false;
  counters.iSlotsInUse = m_Queue.m_pDatagramWindow->m_iSlotsInUse;
  counters.iPeakSlotsInUse = m_Queue.m_pDatagramWindow->m_iPeakSlotsInUse;
  counters.iAllocationFailures = m_Queue.m_pDatagramWindow->m_iAllocationFailures;
  counters.iNextSlot = m_Queue.m_pDatagramWindow->m_iNextSlot;
  counters.iQueuedMessages = 0;
  for (SMessagePacketEntry* p = m_Queue.m_pCurrentQueuedPacket; p; p = p->m_pNext)
    ++counters.iQueuedMessages;
  return true;
}

long long CMessagingConnnectionContext::GetRoundTripEstimate() {
  CMutexProtection lock(m_Queue.m_mtxMessageQueue);
  return m_Queue.m_llRoundTrip;
}

uint32_t CMessagingConnnectionContext::GetAcknowledgementNumber() {
  CMutexProtection lock(m_Queue.m_mtxMessageQueue);
  return m_Queue.m_dwAckNumber;
}

bool CMessagingConnnectionContext::IsAcknowledgementPending() {
  CMutexProtection lock(m_Queue.m_mtxMessageQueue);
  return m_Queue.m_bAckPending;
}

uint32_t CMessagingConnnectionContext::GetLastSentMessageNumber() {
  CMutexProtection lock(m_Queue.m_mtxMessageQueue);
  return m_Queue.m_dwLastSentMessageNumber;
}

int CMessagingConnnectionContext::GetMissingResponseCount() {
  CMutexProtection lock(m_Queue.m_mtxMessageQueue);
  return m_Queue.m_iMissingResponseCount;
}
