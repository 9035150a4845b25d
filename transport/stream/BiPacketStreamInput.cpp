// The loss-less packet stream's receiving side: data packets of a session
// kept in serial order, the acknowledgements this side sends (one by one,
// or listed in multiple acknowledgements when the peer takes them) and the
// reading of contiguous bytes.
#include <cstring>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "transport/stream/BiPacketStream.h"
#include "transport/stream/BiPacketStreamJobs.h"
#include "transport/stream/LossLessPacketsMap.h"

// Returns true for a stored packet and for a duplicate, since both are acknowledged; bAccepted
// tells them apart. The three output flags are written only when the packet is stored, so on all
// other paths they keep the values the caller gave them.
bool CBiPacketStream::HandleDataPacket(SBinaryPacketFields* pPacket, bool& bReturnPacket,
                                       bool& bAccepted, bool& bNextArrived) {
  FUNC_STATE_ENTRY("BiPS::HDP");
  if (!pPacket) return false;
  const uint8_t bySession = pPacket->m_byStreamSession;
  const uint32_t uSerial = pPacket->m_dwPacketIndex;
  FUNC_STATE_PARAM(uSerial);
  if (bySession != m_bySession.load()) {
    // Only the server side answers a foreign session with a reset; the other side logs it and
    // drops the packet.
    LogSessionMismatch(L"Invalid session for data packet", bySession, true);
    if (m_bServer.load())
      AnswerWith(SBinaryPacketFields::BPT_STREAM_RESET, SPT_RESET, bySession,
                 "send reset stream packet");
    return false;
  }
  if (m_eStatus.load() != ConnectionConnected) {
    if (m_bServer.load())
      AnswerWith(SBinaryPacketFields::BPT_STREAM_RESET, SPT_RESET, bySession,
                 "send reset stream packet");
    return false;
  }
  // Done before the window and duplicate tests, so even a packet that is then refused or already
  // known restarts the timer and clears the resend count.
  RestartPeerTimer();
  m_uConsecutiveResends.store(0);

  // The input map, the next serial, the read offset and the acknowledgement lists are used under
  // this lock. The tests above ran without it, so they are repeated below.
  CMutexProtection lock(m_mtxInput);
  // The session may have restarted since the test above.
  if (!m_pInputMap || bySession != m_bySession.load() || m_eStatus.load() != ConnectionConnected)
    return false;
  // A payload the reader could not walk is never stored.
  if (pPacket->m_iPayloadLength < 0 || (pPacket->m_iPayloadLength > 0 && !pPacket->m_pPayloadPtr))
    return false;
  // Held in 64 bits so that the sum with the window cannot wrap near the top of the 32-bit range.
  // With 100 expected and a window of 32, serials 100 to 131 pass and 132 is refused.
  const unsigned long long ullExpected = m_uNextInputSerial;
  const unsigned long long ullWindow = m_uOwnWindow.load();
  if (uSerial >= ullExpected + ullWindow) return false;  // beyond the window: not acknowledged
  // A serial already read or already held is counted as old but still acknowledged below, because
  // the earlier acknowledgement may not have reached the peer.
  if (uSerial < ullExpected || m_pInputMap->Find(uSerial) >= 0) {
    m_uOldData.fetch_add(1);
  } else {
    // Kept only when it can hold its own bytes and has room; otherwise it
    // goes unacknowledged and the peer sends it again.
    if (!pPacket->MakeInternalBufferPacket()) return false;
    SLossLessPacketEntry entry;
    entry.m_uSerial = uSerial;
    entry.m_pPacket = pPacket;
    entry.m_llCreationTime = bips::Now();
    // The status is set before the map takes the packet and put back if the insertion fails, so a
    // refused packet goes back to the caller as locked, not reserved.
    pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_RESERVED);
    if (!m_pInputMap->Insert(entry)) {
      pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_LOCKED);
      return false;
    }
    // From here the map holds the packet, so the caller must not return it to the supply.
    bReturnPacket = false;
    bAccepted = true;
    m_uNewData.fetch_add(1);
    // Only the expected serial lets the reader go on. With 5 expected, storing 6 leaves this flag
    // alone, and storing 5 sets it.
    if (uSerial == ullExpected) bNextArrived = true;
  }
  SBinaryPacketFields* pFlush = nullptr;
  SendAcknowledgement_Unprotected(uSerial, bySession, pFlush);
  // A full list built into a packet under the lock is sent only after the lock is released, so the
  // sender never runs inside it.
  lock.Unlock();
  if (pFlush) SendOnce(GetSender().Get(), pFlush);
  return true;
}

namespace {
// Raises a maximum without a lock. A failed exchange reloads uOld, so a larger value from another
// thread ends the loop: with 5 stored and 8 offered, a concurrent 9 stays.
void RaiseTo(std::atomic<uint32_t>& uValue, uint32_t uCandidate) {
  uint32_t uOld = uValue.load();
  while (uOld < uCandidate && !uValue.compare_exchange_weak(uOld, uCandidate)) {
  }
}
}  // namespace

void CBiPacketStream::SendAcknowledgement_Unprotected(uint32_t uSerial, uint8_t bySession,
                                                     SBinaryPacketFields*& pFlush) {
  m_mtxInput.AssertHeld();
  CStickyPtr<IScheduler> scheduler = GetScheduler();
  if (!scheduler) return;
  if (m_uPeerFeatures.load() & PF_MULTIPLE_ACKNOWLEDGE) {
    // The list carries a single session number for all its serials, so entries of another session
    // are dropped before a new one is added.
    if (m_iListedAcks > 0 && m_byListedAcksSession != bySession) m_iListedAcks = 0;
    // A full list leaves now, before the job runs, and a new one starts:
    // a serial left out would only be acknowledged when the peer resent
    // it, and the window would stand still until then.
    if (m_iListedAcks >= MAX_LISTED_ACKS && !pFlush) {
      CStickyPtr<IStreamPacketsSupply> supply = GetSupply();
      pFlush = BuildListedAcks_Unprotected(supply.Get());
    }
    if (m_iListedAcks < MAX_LISTED_ACKS) {
      m_byListedAcksSession = bySession;
      m_auListedAcks[m_iListedAcks++] = uSerial;
      RaiseTo(m_uMaxSentAcks, static_cast<uint32_t>(m_iListedAcks));
      m_bTooManyAcksLogFlag = true;
      // A counted job will still find this serial. The job lowers the count and empties the list
      // under the same lock, so a serial is either listed in time or sees a count of zero and
      // schedules a job.
      if (m_auPendingJobs[SPT_MULTIPLE_ACKNOWLEDGE].load() > 0) return;
    } else {
      // Reached when the full list could not be built into a packet; this serial is not listed.
      // The flag limits the warning to one until a serial is listed again.
      if (m_bTooManyAcksLogFlag) {
        CStickyPtr<IXMLLogger> logger = GetLogger();
        if (mu::IsLoggerAccepting(logger.Get(), IBaseLogger::Warning)) {
          CXMLLogMessage::SendText(logger.Get(), IBaseLogger::Warning,
                                   L"Too many stream acknowledge packet numbers");
          m_bTooManyAcksLogFlag = false;
        }
      }
      if (scheduler->FindTask(&m_jobAcknowledgeMultiple, nullptr)) return;
    }
    m_auPendingJobs[SPT_MULTIPLE_ACKNOWLEDGE].fetch_add(1);
    if (!ScheduleJob(scheduler.Get(), 0, bips::LABEL_MULTIPLE_ACKNOWLEDGE,
                     &m_jobAcknowledgeMultiple, nullptr, 0))
      DecrementPending(SPT_MULTIPLE_ACKNOWLEDGE);
    return;
  }
  // One job per serial, carrying the session it acknowledges.
  void* pContext = bips::SessionContext(bySession);
  // The serial travels as an int and is cast back in TimeToAcknowledge, which keeps its bits:
  // 4000000000 passes as -294967296 and comes out unchanged.
  const int iParam = static_cast<int>(uSerial);
  // A duplicate that arrives while the job for its serial and session is still waiting adds no
  // second job.
  if (scheduler->FindTask(&m_jobAcknowledge, nullptr, pContext, iParam)) return;
  const unsigned int uPending = m_auPendingJobs[SPT_ACKNOWLEDGE].load();
  if (uPending > 10) {
    CStickyPtr<IXMLLogger> logger = GetLogger();
    CXMLLogMessage::SendIfWanted(logger.Get(), IBaseLogger::Warning,
                                 L"Accumulating stream acknowledge packets",
                                 [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Acks-To-Send", static_cast<long long>(uPending));
                                 });
  }
  // Counted before scheduling, because the job may run on another thread at once and lowers the
  // count without taking the input lock. A failed scheduling takes the count back.
  const unsigned int uNow = m_auPendingJobs[SPT_ACKNOWLEDGE].fetch_add(1) + 1;
  RaiseTo(m_uMaxSentAcks, uNow);
  if (!ScheduleJob(scheduler.Get(), 0, bips::LABEL_ACKNOWLEDGE, &m_jobAcknowledge, pContext, iParam))
    DecrementPending(SPT_ACKNOWLEDGE);
}

void CBiPacketStream::TimeToAcknowledge(IScheduler* /*pScheduler*/, void* pContext, int iParam,
                                        bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("BiPS::TTA");
  DecrementPending(SPT_ACKNOWLEDGE);
  const uint8_t bySession = bips::SessionOf(pContext);
  CStickyPtr<IPacketsSender> sender = GetSender();
  // An acknowledgement of an earlier session is not sent into a later one.
  if (sender && bySession == m_bySession.load()) {
    CStickyPtr<IStreamPacketsSupply> supply = GetSupply();
    SBinaryPacketFields* pPacket =
        supply ? supply->AllocateBinaryPacket(SBinaryPacketFields::BPT_STREAM_ACK) : nullptr;
    if (pPacket) {
      pPacket->m_bptPacketType = SBinaryPacketFields::BPT_STREAM_ACK;
      pPacket->m_byStreamSession = bySession;
      pPacket->m_dwPacketIndex = static_cast<uint32_t>(iParam);
      // A packet whose bytes could not be built goes back to the supply; otherwise it is handed to
      // SendOnce.
      if (pPacket->CreatePacketFromItems())
        SendOnce(sender.Get(), pPacket);
      else
        supply->ReturnPacket(pPacket);
    }
  }
  Release();
}

void CBiPacketStream::TimeToAcknowledgeMultiple(IScheduler* /*pScheduler*/, void* /*pContext*/,
                                                int /*iParam*/, bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("BiPS::TTAM");
  CStickyPtr<IPacketsSender> sender = GetSender();
  CStickyPtr<IStreamPacketsSupply> supply = GetSupply();
  SBinaryPacketFields* pPacket = nullptr;
  {
    CMutexProtection lock(m_mtxInput);
    DecrementPending(SPT_MULTIPLE_ACKNOWLEDGE);
    // Without a sender the list is left as it is, so its serials remain for a later job.
    if (sender) pPacket = BuildListedAcks_Unprotected(supply.Get());
  }
  if (pPacket) SendOnce(sender.Get(), pPacket);
  // Comes last and outside the lock's block, since no member may be touched once this reference is
  // given up.
  Release();
}

// Turns the pending list into one packet and empties it. Every null return leaves the list
// untouched, so its serials can still go out with a later packet.
SBinaryPacketFields* CBiPacketStream::BuildListedAcks_Unprotected(IStreamPacketsSupply* pSupply) {
  m_mtxInput.AssertHeld();
  if (!pSupply || m_iListedAcks < 1) return nullptr;
  SBinaryPacketFields* pPacket = pSupply->AllocateBinaryPacket(SBinaryPacketFields::BPT_STREAM_MULTI_ACK);
  if (!pPacket) return nullptr;
  pPacket->m_bptPacketType = SBinaryPacketFields::BPT_STREAM_MULTI_ACK;
  pPacket->m_byStreamSession = m_byListedAcksSession;
  // The new serials first, then those of the last packet again as far as
  // they fit; the peer counts a serial it already freed as old.
  uint32_t auSerials[MAX_LISTED_ACKS];
  int iCount = m_iListedAcks;
  memcpy(auSerials, m_auListedAcks, sizeof(uint32_t) * static_cast<size_t>(iCount));
  // Repeating covers the loss of a single acknowledgement packet. If the last one listed 4, 5, 6
  // and now 7, 8 are new, this one carries 7, 8, 4, 5, 6 as far as there is room. Serials of
  // another session are not mixed in.
  if (m_byRepeatAcksSession == m_byListedAcksSession)
    for (int i = 0; i < m_iRepeatAcks && iCount < MAX_LISTED_ACKS; ++i) auSerials[iCount++] = m_auRepeatAcks[i];
  pPacket->m_iSerialsCount = iCount;
  // Points at a local array only while the packet bytes are built, so it must be cleared before
  // this method returns.
  pPacket->m_pSerials = auSerials;
  const bool bBuilt = pPacket->CreatePacketFromItems();
  // The serials now lie in the packet bytes; the list is ours.
  pPacket->m_pSerials = nullptr;
  pPacket->m_iSerialsCount = 0;
  if (!bBuilt) {
    pSupply->ReturnPacket(pPacket);
    return nullptr;
  }
  // Only the new serials are kept for repetition, not the repeated ones, so each is repeated in
  // one further packet at most.
  memcpy(m_auRepeatAcks, m_auListedAcks, sizeof(uint32_t) * static_cast<size_t>(m_iListedAcks));
  m_iRepeatAcks = m_iListedAcks;
  m_byRepeatAcksSession = m_byListedAcksSession;
  m_iListedAcks = 0;
  return pPacket;
}

// Copies bytes across packet borders and stops at a full buffer or a missing serial. With serial 5
// holding 100 bytes and 6 holding 50, a request for 120 takes all of 5 and 20 bytes of 6, leaving
// the read offset at 20 and 6 as the next serial.
int CBiPacketStream::Receive(void* pBuffer, int iSize) {
  FUNC_STATE_ENTRY("BiPS::Recv");
  if (iSize < 1 || !pBuffer) return 0;
  auto* pOut = static_cast<unsigned char*>(pBuffer);
  int iCopied = 0;
  CMutexProtection lock(m_mtxInput);
  if (!m_pInputMap) return 0;
  while (iCopied < iSize && !m_pInputMap->IsEmpty()) {
    const SLossLessPacketEntry& entry = m_pInputMap->At(0);
    // A later packet waits behind the gap; its bytes must not be handed out before the missing
    // ones.
    if (entry.m_uSerial != m_uNextInputSerial) break;
    const SBinaryPacketFields* pPacket = entry.m_pPacket;
    const int iLength = pPacket->m_iPayloadLength > 0 ? pPacket->m_iPayloadLength : 0;
    const int iRest = iLength - m_iReadOffset;
    const int iTake = iRest < iSize - iCopied ? iRest : iSize - iCopied;
    if (iTake > 0) {
      memcpy(pOut + iCopied, pPacket->m_pPayloadPtr + m_iReadOffset, static_cast<size_t>(iTake));
      iCopied += iTake;
      m_iReadOffset += iTake;
    }
    // Also true for an empty payload, which is removed without copying anything and so cannot
    // block the packets behind it.
    if (m_iReadOffset >= iLength) {
      m_iReadOffset = 0;
      // Reading, not arrival, moves the window: each finished packet lets HandleDataPacket accept
      // one serial more.
      ++m_uNextInputSerial;
      m_pInputMap->Remove(0);
    }
  }
  return iCopied;
}

// Sums what Receive could hand out now, without consuming it. With 20 of 50 bytes of serial 5
// read, 50 bytes in 6, and 7 missing, the result is 80 whatever 8 holds.
int CBiPacketStream::GetAvailableReadQueueLength() {
  CStickyPtr<IXMLLogger> logger = GetLogger();
  long long llTotal = 0;
  CMutexProtection lock(m_mtxInput);
  if (!m_pInputMap) return 0;
  uint32_t uExpected = m_uNextInputSerial;
  for (int i = 0; i < m_pInputMap->GetSize(); ++i, ++uExpected) {
    const SLossLessPacketEntry& entry = m_pInputMap->At(i);
    if (entry.m_uSerial != uExpected) break;
    // Only the front packet can be partly read, so the offset applies to it alone.
    const int iOffset = i == 0 ? m_iReadOffset : 0;
    const int iRest = entry.m_pPacket->m_iPayloadLength - iOffset;
    if (iRest > 0) {
      llTotal += iRest;
    } else if (iRest < 0) {
      // An offset beyond the payload length is logged and adds nothing, so it cannot reduce the
      // total of the other packets.
      CXMLLogMessage::SendIfWanted(logger.Get(), IBaseLogger::Error,
                                   L"BiPS: invalid packet remaining length", [&](CXMLLogMessage& msg) {
                                     msg.AddParameter(L"Read-Offset", iOffset);
                                     msg.AddParameter(L"Payload-Length",
                                                      entry.m_pPacket->m_iPayloadLength);
                                   });
    }
  }
  // The sum is kept in 64 bits and capped to fit the int result: 3000000000 bytes are reported as
  // 2147483647.
  return llTotal > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(llTotal);
}

IConnection::EReadQueueStatus CBiPacketStream::GetReadQueueStatus() {
  CMutexProtection lock(m_mtxInput);
  // Tested before the connection status, so data that is next in order is still reported after the
  // connection has ended.
  if (m_pInputMap && !m_pInputMap->IsEmpty() && m_pInputMap->At(0).m_uSerial == m_uNextInputSerial)
    return ReadQueueHasInput;
  const int iStatus = m_eStatus.load();
  if (!m_pInputMap || m_pInputMap->IsEmpty() || iStatus == ConnectionConnecting ||
      iStatus == ConnectionConnected)
    return ReadQueueEmpty;
  return ReadQueueEnded;
}

uint32_t CBiPacketStream::GetNextInputSerial() {
  CMutexProtection lock(m_mtxInput);
  return m_uNextInputSerial;
}

int CBiPacketStream::GetInputMapSize() {
  CMutexProtection lock(m_mtxInput);
  return m_pInputMap ? m_pInputMap->GetSize() : 0;
}

// Counts only serials not yet built into a packet; those kept for repetition are not included.
int CBiPacketStream::GetListedAcksCount() {
  CMutexProtection lock(m_mtxInput);
  return m_iListedAcks;
}
