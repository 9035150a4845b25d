// The loss-less packet stream's sending side: written bytes become numbered
// data packets within the windows (small writes join the last queued
// packet), the peer's acknowledgements free them and measure the round
// trip, and what the window admits leaves at once: through the writer,
// through the acknowledgement that opened the window, or through the resend
// job, which also resends what was lost (due by a smoothed round trip,
// backing off by send count and while nothing is heard from the peer).
#include <cstring>
#include <vector>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "transport/stream/BiPacketStream.h"
#include "transport/stream/BiPacketStreamJobs.h"
#include "transport/stream/LossLessPacketsMap.h"

namespace {
constexpr int STACK_PACKETS = 250;

// The packet's bytes are its own block, with room for iMore payload bytes.
bool HasRoomToJoin(const SBinaryPacketFields* pPacket, int iMore) {
  const unsigned char* pBlock = pPacket->m_Block.m_pData;
  if (!pBlock || pPacket->m_pPacketBytes != pBlock || !pPacket->m_pPayloadPtr) return false;
  const long long llEnd = (pPacket->m_pPayloadPtr - pBlock) +
                          static_cast<long long>(pPacket->m_iPayloadLength) + iMore;
  return llEnd <= static_cast<long long>(pPacket->m_Block.m_uiLength);
}
}  // namespace

int CBiPacketStream::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  FUNC_STATE_ENTRY("BiPS::Send");
  FUNC_STATE_PARAM(iLength);
  if (iLength < 1 || !pData) return 0;
  const auto* pBytes = static_cast<const unsigned char*>(pData);
  CStickyPtr<IStreamPacketsSupply> supply = GetSupply();
  CStickyPtr<IScheduler> scheduler = GetScheduler();
  CStickyPtr<IPacketsSender> sender = GetSender();
  CStickyPtr<IXMLLogger> logger = GetLogger();

  CMutexProtection lock(m_mtxOutput);
  if (m_eStatus.load() != ConnectionConnected || !m_pOutputMap || !supply) return 0;
  CLossLessPacketsMap& map = *m_pOutputMap;
  const int iPayload = static_cast<int>(GetPayloadSize());
  if (iPayload < 1) return 0;

  // A small write joins the last packet while it still waits for its first
  // sending.
  if (iLength < iPayload && !map.IsEmpty()) {
    SLossLessPacketEntry& last = map.At(map.GetSize() - 1);
    SBinaryPacketFields* pLast = last.m_pPacket;
    if (last.m_iSendCount == 0 &&
        pLast->m_iPoolStatus.load() == SBinaryPacketFields::PPS_RESERVED &&
        pLast->m_iPayloadLength + iLength <= iPayload && HasRoomToJoin(pLast, iLength)) {
      const int iOldLength = pLast->m_iPayloadLength;
      memcpy(const_cast<unsigned char*>(pLast->m_pPayloadPtr) + iOldLength, pBytes,
             static_cast<size_t>(iLength));
      pLast->m_iPayloadLength = iOldLength + iLength;
      if (pLast->UpdatePacketHeaderFromItems(false)) {
        m_iWriteQueueLength += iLength;
        ++m_uJoinedCount;
        lock.Unlock();
        if (pHandler) pHandler->HandleTransportDone(pData, iLength, 0);
        return iLength;
      }
      pLast->m_iPayloadLength = iOldLength;
      pLast->UpdatePacketHeaderFromItems(false);
    }
  }

  const int iCount = (iLength + iPayload - 1) / iPayload;
  const int iFree = GetFreeWindow_Unprotected();
  if (iFree < iCount) {
    if (!m_bLocalShortageLogged) {
      m_bLocalShortageLogged = true;
      CXMLLogMessage::SendIfWanted(logger.Get(), IBaseLogger::Warning,
                                   L"Not enough local resources to send packets in a stream",
                                   [&](CXMLLogMessage& msg) {
                                     msg.AddParameter(L"Available-Packets", iFree);
                                     msg.AddParameter(L"Packets-To-Send", iCount);
                                   });
    }
    return 0;
  }
  m_bLocalShortageLogged = false;

  SBinaryPacketFields* apStack[STACK_PACKETS];
  std::vector<SBinaryPacketFields*> vHeap;
  SBinaryPacketFields** ppPackets = apStack;
  if (iCount > STACK_PACKETS) {
    vHeap.resize(static_cast<size_t>(iCount));
    ppPackets = vHeap.data();
  }
  if (!supply->AllocateMultipleBinaryPackets(iCount, ppPackets,
                                             SBinaryPacketFields::BPT_STREAM_DATA)) {
    if (!m_bGlobalShortageLogged) {
      m_bGlobalShortageLogged = true;
      CXMLLogMessage::SendIfWanted(logger.Get(), IBaseLogger::Warning,
                                   L"Not enough global resources to send packets in a stream",
                                   [&](CXMLLogMessage& msg) {
                                     msg.AddParameter(L"Available-Packets",
                                                      supply->GetBinaryPacketsAvailableCount());
                                     msg.AddParameter(L"Packets-To-Send", iCount);
                                   });
    }
    return 0;
  }
  m_bGlobalShortageLogged = false;

  // Every packet is built before any is queued, so a failure takes nothing.
  const uint8_t bySession = m_bySession.load();
  const uint32_t uFirstSerial = m_uNextOutputSerial;
  for (int i = 0; i < iCount; ++i) {
    SBinaryPacketFields* pPacket = ppPackets[i];
    const int iOffset = i * iPayload;
    pPacket->m_bptPacketType = SBinaryPacketFields::BPT_STREAM_DATA;
    pPacket->m_byStreamSession = bySession;
    pPacket->m_dwPacketIndex = uFirstSerial + static_cast<uint32_t>(i);
    pPacket->m_pPayloadPtr = pBytes + iOffset;
    pPacket->m_iPayloadLength = iLength - iOffset < iPayload ? iLength - iOffset : iPayload;
    pPacket->m_bPayloadInline = true;
    if (!pPacket->CreatePacketFromItems()) {
      for (int j = 0; j < iCount; ++j) supply->ReturnPacket(ppPackets[j]);
      return 0;
    }
  }

  const int iSizeBefore = map.GetSize();
  const long long llNow = bips::Now();
  const bool bSendNow =
      static_cast<long long>(iSizeBefore) - m_uPendingCount < static_cast<long long>(m_uInFlightLimit.load());
  for (int i = 0; i < iCount; ++i) {
    SLossLessPacketEntry entry;
    entry.m_uSerial = uFirstSerial + static_cast<uint32_t>(i);
    entry.m_pPacket = ppPackets[i];
    entry.m_llCreationTime = llNow;
    // Counted as sent now: the hand-over below follows at once.
    entry.m_iSendCount = bSendNow ? 1 : 0;
    entry.m_llLastSendTime = bSendNow ? llNow : 0;
    if (!bSendNow) ppPackets[i]->m_iPoolStatus.store(SBinaryPacketFields::PPS_RESERVED);
    map.Insert(entry);  // the free window was checked: there is room
  }
  m_uNextOutputSerial = uFirstSerial + static_cast<uint32_t>(iCount);
  m_iWriteQueueLength += iLength;

  if (iSizeBefore == 0) {
    {
      CMutexProtection lockTimers(m_mtxTimers);
      m_tmrAcknowledge.StartTimer();
    }
    if (scheduler) scheduler->RemoveTask(&m_jobResend, nullptr);
    ScheduleResend_Unprotected(scheduler.Get(), GetPacketResendTime(1), bips::LABEL_RESEND);
  }

  if (!bSendNow) {
    m_uPendingCount += static_cast<uint32_t>(iCount);
    // With a window of one the limit is 0, and nothing else is out: the
    // packet goes now rather than with the resend job.
    const bool bAdmitted =
        static_cast<long long>(map.GetSize()) - m_uPendingCount < 1 && m_uInFlightLimit.load() == 0;
    lock.Unlock();
    if (bAdmitted) {
      long long llNext = -1;
      bool bRefused = false;
      (void)SendDuePackets(sender.Get(), false, llNext, bRefused);
    }
    if (pHandler) pHandler->HandleTransportDone(pData, iLength, 0);
    return iLength;
  }

  lock.Unlock();
  int iRefused = -1;
  for (int i = 0; i < iCount; ++i) {
    SBinaryPacketFields* pPacket = ppPackets[i];
    {
      CMutexProtection lockPacket(pPacket->m_mtxPacket);
      pPacket->m_iOutstandingTransports = 1;
      // An entry taken out meanwhile (Clear) made it "Send Once": it is sent
      // and let go by its completion.
      int32_t iStatus = SBinaryPacketFields::PPS_LOCKED;
      pPacket->m_iPoolStatus.compare_exchange_strong(iStatus, SBinaryPacketFields::PPS_SEND_RESERVE);
    }
    if (!HandToSender(sender.Get(), pPacket)) {
      iRefused = i;
      break;
    }
  }
  if (iRefused >= 0) {
    // The refused packet and those after it wait for the resend job.
    CMutexProtection relock(m_mtxOutput);
    for (int i = iRefused; i < iCount; ++i) {
      SBinaryPacketFields* pPacket = ppPackets[i];
      const int iIndex = m_pOutputMap ? m_pOutputMap->Find(uFirstSerial + static_cast<uint32_t>(i)) : -1;
      if (iIndex >= 0 && m_pOutputMap->At(iIndex).m_pPacket == pPacket) {
        SLossLessPacketEntry& entry = m_pOutputMap->At(iIndex);
        entry.m_iSendCount = 0;
        entry.m_llLastSendTime = 0;
        int32_t iStatus = SBinaryPacketFields::PPS_LOCKED;
        pPacket->m_iPoolStatus.compare_exchange_strong(iStatus, SBinaryPacketFields::PPS_RESERVED);
        ++m_uPendingCount;
      } else if (i > iRefused) {
        // Taken out while never handed over: nobody else gives it back.
        pPacket->ReturnPacket();
      }
    }
  }
  if (pHandler) pHandler->HandleTransportDone(pData, iLength, 0);
  return iLength;
}

int CBiPacketStream::GetFreeWindow_Unprotected() {
  m_mtxOutput.AssertHeld();
  // The peer takes serials below its next expected one plus the window; the
  // lowest serial not yet acknowledged stands for that. Counting only the
  // packets in the map would run past it after a loss, and the peer ignores
  // what lies beyond.
  const uint32_t uLowest = m_pOutputMap && !m_pOutputMap->IsEmpty() ? m_pOutputMap->At(0).m_uSerial
                                                                     : m_uNextOutputSerial;
  const long long llUsed = static_cast<long long>(m_uNextOutputSerial - uLowest);
  const long long llFree = static_cast<long long>(GetSmallerWindow()) - llUsed;
  return llFree < 0 ? 0 : static_cast<int>(llFree);
}

int CBiPacketStream::GetAvailableWriteQueueLength() {
  if (m_eStatus.load() != ConnectionConnected) return 0;
  CStickyPtr<IStreamPacketsSupply> supply = GetSupply();
  const int iGlobal = supply ? supply->GetBinaryPacketsAvailableCount() : 0;
  int iLocal;
  {
    CMutexProtection lock(m_mtxOutput);
    iLocal = GetFreeWindow_Unprotected();
  }
  const int iFree = iLocal < iGlobal ? iLocal : iGlobal;
  if (iFree <= 0) {
    CStickyPtr<IXMLLogger> logger = GetLogger();
    CXMLLogMessage::SendIfWanted(logger.Get(), IBaseLogger::Warning,
                                 L"Empty binary stream write queue available",
                                 [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Global", iGlobal);
                                   msg.AddParameter(L"Local", iLocal);
                                 });
    return 0;
  }
  const long long llBytes = static_cast<long long>(iFree) * GetPayloadSize();
  return llBytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(llBytes);
}

int CBiPacketStream::GetMaxWriteQueueLength() {
  const long long llBytes = static_cast<long long>(GetSmallerWindow()) * GetPayloadSize();
  return llBytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(llBytes);
}

int CBiPacketStream::GetCurrentWriteQueueLength() {
  CMutexProtection lock(m_mtxOutput);
  return m_iWriteQueueLength;
}

long long CBiPacketStream::GetOutputQueueDelayTime() {
  CMutexProtection lock(m_mtxOutput);
  if (!m_pOutputMap || m_pOutputMap->IsEmpty()) return 0;
  const long long llDelay = bips::Now() - m_pOutputMap->At(0).m_llCreationTime;
  return llDelay > 0 ? llDelay : 0;
}

bool CBiPacketStream::IsEmptyOutputQueue() {
  CMutexProtection lock(m_mtxOutput);
  return !m_pOutputMap || m_pOutputMap->IsEmpty();
}

uint32_t CBiPacketStream::GetNextOutputSerial() {
  CMutexProtection lock(m_mtxOutput);
  return m_uNextOutputSerial;
}

int CBiPacketStream::GetOutputMapSize() {
  CMutexProtection lock(m_mtxOutput);
  return m_pOutputMap ? m_pOutputMap->GetSize() : 0;
}

// ---- Acknowledgements received ----------------------------------------------------

bool CBiPacketStream::TakeAcknowledgement_Unprotected(uint32_t uSerial, long long llNow) {
  m_mtxOutput.AssertHeld();
  const int iIndex = m_pOutputMap ? m_pOutputMap->Find(uSerial) : -1;
  if (iIndex < 0) {
    m_uOldAcks.fetch_add(1);
    return false;
  }
  const SLossLessPacketEntry& entry = m_pOutputMap->At(iIndex);
  if (entry.m_iSendCount == 1 && entry.m_llLastSendTime < llNow)
    HandlePacketRTT(llNow - entry.m_llLastSendTime);
  // A packet acknowledged before it ever left (only a peer that guesses
  // does that) no longer waits to be sent.
  if (entry.m_iSendCount == 0 && m_uPendingCount > 0) --m_uPendingCount;
  m_iWriteQueueLength -= entry.m_pPacket->m_iPayloadLength;
  if (m_iWriteQueueLength < 0) m_iWriteQueueLength = 0;
  m_pOutputMap->Remove(iIndex);
  m_uNewAcks.fetch_add(1);
  m_bOutputMapLogFlag = true;
  return true;
}

void CBiPacketStream::AfterAcknowledgements_Unprotected(IScheduler* pScheduler, bool bProgress,
                                                        bool bRestartTimer, bool& bOutputEmpty,
                                                        bool& bHalfFree) {
  m_mtxOutput.AssertHeld();
  const int iSize = m_pOutputMap ? m_pOutputMap->GetSize() : 0;
  if (bProgress) {
    bOutputEmpty = iSize < 1;
    bHalfFree = static_cast<unsigned int>(iSize) <= GetSmallerWindow() / 2;
    if (pScheduler && bOutputEmpty) {
      pScheduler->RemoveTask(&m_jobResend, nullptr);
      m_llResendDue = 0;
    }
    // Queued packets the window now admits leave once the mutex is
    // released (SendAdmittedPackets), not at the scheduler's next run.
  }
  if (bRestartTimer) {
    CMutexProtection lock(m_mtxTimers);
    if (bOutputEmpty)
      m_tmrAcknowledge.StopTimer();
    else
      m_tmrAcknowledge.StartTimer();
  }
}

bool CBiPacketStream::HandleAcknowledgePacket(SBinaryPacketFields* pPacket, bool& bOutputEmpty,
                                              bool& bProgress, bool& bHalfFree) {
  FUNC_STATE_ENTRY("BiPS::HAP");
  if (!pPacket) return false;
  if (pPacket->m_byStreamSession != m_bySession.load()) {
    LogSessionMismatch(L"Invalid session for packet acknowledge", pPacket->m_byStreamSession, false);
    return false;
  }
  RestartPeerTimer();
  const bool bBackedOff = m_uConsecutiveResends.exchange(0) > 0;
  m_uSingleAckPackets.fetch_add(1);
  CStickyPtr<IScheduler> scheduler = GetScheduler();
  bool bFound;
  {
    CMutexProtection lock(m_mtxOutput);
    bFound = TakeAcknowledgement_Unprotected(pPacket->m_dwPacketIndex, bips::Now());
    if (bFound) bProgress = true;
    AfterAcknowledgements_Unprotected(scheduler.Get(), bFound, bFound, bOutputEmpty, bHalfFree);
  }
  if ((bFound || bBackedOff) && !bOutputEmpty) SendAdmittedPackets(scheduler.Get());
  return true;
}

bool CBiPacketStream::HandleMultiAckPacket(SBinaryPacketFields* pPacket, bool& bOutputEmpty,
                                           bool& bProgress, bool& bHalfFree) {
  FUNC_STATE_ENTRY("BiPS::HMAP");
  if (!pPacket) return false;
  if (pPacket->m_byStreamSession != m_bySession.load()) {
    LogSessionMismatch(L"Invalid session for multi-packet acknowledge", pPacket->m_byStreamSession,
                       false);
    return false;
  }
  RestartPeerTimer();
  const bool bBackedOff = m_uConsecutiveResends.exchange(0) > 0;
  // The reader checked the count against the datagram; GetSerial reads
  // only within it.
  const int iCount = pPacket->m_iSerialsCount > 0 ? pPacket->m_iSerialsCount : 0;
  if (iCount < 2)
    m_uSingleAckPackets.fetch_add(1);
  else
    m_uMultiAckPackets.fetch_add(1);
  CStickyPtr<IScheduler> scheduler = GetScheduler();
  bool bFreed = false;
  {
    CMutexProtection lock(m_mtxOutput);
    const long long llNow = bips::Now();
    for (int i = 0; i < iCount; ++i)
      if (TakeAcknowledgement_Unprotected(pPacket->GetSerial(i), llNow)) bFreed = true;
    if (bFreed) bProgress = true;
    AfterAcknowledgements_Unprotected(scheduler.Get(), bFreed, true, bOutputEmpty, bHalfFree);
  }
  if ((bFreed || bBackedOff) && !bOutputEmpty) SendAdmittedPackets(scheduler.Get());
  return true;
}

// ---- Round trips and resending ----------------------------------------------------

void CBiPacketStream::HandlePacketRTT(long long llRTT) {
  if (llRTT <= 0) return;
  if (m_uRTTCount.load() == 0) {
    m_llMinRTT.store(llRTT);
    m_llMaxRTT.store(llRTT);
    // The first sample of a session stands for the path: mean the sample,
    // variance half of it.
    m_llSmoothedRTT.store(llRTT);
    m_llRTTVariance.store(llRTT / 2);
  } else {
    if (llRTT < m_llMinRTT.load()) m_llMinRTT.store(llRTT);
    if (llRTT > m_llMaxRTT.load()) m_llMaxRTT.store(llRTT);
    // Gains of 1/4 and 1/8: one sample moves the mean by an eighth of its
    // distance, so a single late or early acknowledgement cannot make a
    // window of packets due.
    const long long llSmoothed = m_llSmoothedRTT.load();
    const long long llDeviation = llRTT > llSmoothed ? llRTT - llSmoothed : llSmoothed - llRTT;
    m_llRTTVariance.store((3 * m_llRTTVariance.load() + llDeviation) / 4);
    m_llSmoothedRTT.store((7 * llSmoothed + llRTT) / 8);
  }
  m_llLastRTT.store(llRTT);
  m_uRTTCount.fetch_add(1);
}

long long CBiPacketStream::GetResendTimeout() {
  constexpr long long llFloor = 1000000LL;  // the scheduler's grain
  const long long llSmoothed = m_llSmoothedRTT.load();
  const long long llVariance = m_llRTTVariance.load();
  if (llSmoothed > MAX_RESEND_WAIT || llVariance > MAX_RESEND_WAIT / 4) return MAX_RESEND_WAIT;
  // A quarter of the round trip at least above the mean: the receiver's
  // acknowledgement job and the socket threads add their own delay to a
  // path whose samples hardly vary.
  long long llMargin = 4 * llVariance;
  if (llMargin < llSmoothed / 4) llMargin = llSmoothed / 4;
  long long llTimeout = llSmoothed + llMargin;
  if (llTimeout < llFloor) llTimeout = llFloor;
  return llTimeout > MAX_RESEND_WAIT ? MAX_RESEND_WAIT : llTimeout;
}

long long CBiPacketStream::GetPacketResendTime(int iSendCount) {
  if (iSendCount < 0) return 0;
  const long long llTimeout = GetResendTimeout();
  const long long llTimes = iSendCount < 1 ? 1 : iSendCount;
  if (llTimeout > MAX_RESEND_WAIT / llTimes) return MAX_RESEND_WAIT;
  return llTimes * llTimeout;
}

long long CBiPacketStream::GetLastRTT() {
  const long long llLast = m_llLastRTT.load();
  CMutexProtection lock(m_mtxTimers);
  if (!m_tmrAcknowledge.IsRunning()) return llLast;
  const long long llRunning = m_tmrAcknowledge.GetRawTime();
  return llRunning > llLast ? llRunning : llLast;
}

int CBiPacketStream::CollectDuePackets_Unprotected(long long llNow, bool bResends, SDuePacket* pDue,
                                                   int iMax, long long& llNext, bool& bMore) {
  m_mtxOutput.AssertHeld();
  llNext = -1;
  bMore = false;
  if (!m_pOutputMap) return 0;
  // With a window of 1 the limit is 0; one packet still goes.
  long long llLimit = m_uInFlightLimit.load();
  if (llLimit < 1) llLimit = 1;
  long long llInFlight = static_cast<long long>(m_pOutputMap->GetSize()) - m_uPendingCount;
  int iCount = 0;
  for (int i = 0; i < m_pOutputMap->GetSize(); ++i) {
    SLossLessPacketEntry& entry = m_pOutputMap->At(i);
    SBinaryPacketFields* pPacket = entry.m_pPacket;
    const int32_t iStatus = pPacket->m_iPoolStatus.load();
    if (iStatus == SBinaryPacketFields::PPS_LOCKED) break;  // a writer is handing it out
    if (iStatus != SBinaryPacketFields::PPS_RESERVED) continue;  // in the sender's hands
    const bool bFirst = entry.m_iSendCount == 0;
    if (bFirst) {
      if (llInFlight >= llLimit) continue;
    } else {
      if (!bResends) continue;
      const long long llResend = GetPacketResendTime(entry.m_iSendCount);
      const long long llElapsed = llNow - entry.m_llLastSendTime;
      if (llElapsed < llResend) {
        if (llNext < 0 || llResend - llElapsed < llNext) llNext = llResend - llElapsed;
        continue;
      }
    }
    if (iCount == iMax) {
      bMore = true;
      break;
    }
    pDue[iCount++] = SDuePacket{entry.m_uSerial, pPacket, entry.m_iSendCount, entry.m_llLastSendTime};
    ++entry.m_iSendCount;
    entry.m_llLastSendTime = llNow;
    {
      CMutexProtection lockPacket(pPacket->m_mtxPacket);
      pPacket->m_iOutstandingTransports = 1;
      pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_RESERVE);
      pPacket->m_pChainedTransportHandler = nullptr;
    }
    if (bFirst) {
      if (m_uPendingCount > 0) --m_uPendingCount;
      ++llInFlight;
    } else {
      ++m_uResentCount;
      m_uConsecutiveResends.fetch_add(1);
    }
  }
  return iCount;
}

void CBiPacketStream::PutBackDuePackets_Unprotected(const SDuePacket* pDue, int iCount, int iRefused) {
  m_mtxOutput.AssertHeld();
  for (int i = iRefused; i < iCount; ++i) {
    const SDuePacket& due = pDue[i];
    const int iIndex = m_pOutputMap ? m_pOutputMap->Find(due.m_uSerial) : -1;
    if (iIndex < 0 || m_pOutputMap->At(iIndex).m_pPacket != due.m_pPacket) {
      // Acknowledged or cleared meanwhile: the refused one went back with
      // its completion, the others were never handed over.
      if (i > iRefused) due.m_pPacket->ReturnPacket();
      continue;
    }
    SLossLessPacketEntry& entry = m_pOutputMap->At(iIndex);
    entry.m_iSendCount = due.m_iSendCount;
    entry.m_llLastSendTime = due.m_llLastSendTime;
    // The refused one is "Reserved" again by its completion.
    int32_t iStatus = SBinaryPacketFields::PPS_SEND_RESERVE;
    due.m_pPacket->m_iPoolStatus.compare_exchange_strong(iStatus, SBinaryPacketFields::PPS_RESERVED);
    if (due.m_iSendCount == 0) {
      ++m_uPendingCount;
    } else {
      if (m_uResentCount > 0) --m_uResentCount;
      const uint32_t uResends = m_uConsecutiveResends.load();
      if (uResends > 0) m_uConsecutiveResends.store(uResends - 1);
    }
  }
}

int CBiPacketStream::SendDuePackets(IPacketsSender* pSender, bool bResends, long long& llNext,
                                    bool& bRefused) {
  FUNC_STATE_ENTRY("BiPS::SDP");
  bRefused = false;
  llNext = -1;
  int iSent = 0;
  SDuePacket aDue[SEND_BATCH];
  CMutexProtection lock(m_mtxOutput);
  for (;;) {
    bool bMore = false;
    const int iCount = CollectDuePackets_Unprotected(bips::Now(), bResends, aDue, SEND_BATCH, llNext, bMore);
    if (iCount == 0) break;
    lock.Unlock();
    int iTaken = 0;
    while (iTaken < iCount && HandToSender(pSender, aDue[iTaken].m_pPacket)) ++iTaken;
    lock.Lock(INFINITE_TIMEOUT);
    iSent += iTaken;
    if (iTaken < iCount) {
      PutBackDuePackets_Unprotected(aDue, iCount, iTaken);
      bRefused = true;
      break;
    }
    // Whatever did not fit goes in the next pass; the pass after the last
    // finds nothing due and tells when the next one is.
  }
  return iSent;
}

void CBiPacketStream::ScheduleResend_Unprotected(IScheduler* pScheduler, long long llWait,
                                                 const char* szLabel) {
  m_mtxOutput.AssertHeld();
  m_llLastResendWait.store(llWait);
  if (ScheduleJob(pScheduler, CPreciseTimer::GetRawTimeInMicroseconds(llWait), szLabel, &m_jobResend,
                  nullptr, 0))
    m_llResendDue = bips::Now() + llWait;
  else
    m_llResendDue = 0;
}

void CBiPacketStream::SendAdmittedPackets(IScheduler* pScheduler) {
  FUNC_STATE_ENTRY("BiPS::SAP");
  bool bAdmits;
  {
    CMutexProtection lock(m_mtxOutput);
    if (!m_pOutputMap) return;
    long long llLimit = m_uInFlightLimit.load();
    if (llLimit < 1) llLimit = 1;
    bAdmits = m_uPendingCount > 0 &&
              static_cast<long long>(m_pOutputMap->GetSize()) - m_uPendingCount < llLimit;
  }
  bool bRefused = false;
  if (bAdmits) {
    CStickyPtr<IPacketsSender> sender = GetSender();
    long long llNext = -1;
    (void)SendDuePackets(sender.Get(), false, llNext, bRefused);
  }
  if (!pScheduler) return;
  // The resend job must run by the time a packet sent now would be due.
  // Bring it forward when it was set further out: by a back-off the
  // acknowledgement ended, for a packet sent many times, or while the
  // timeout was longer than the one the round trips now give. A packet the
  // sender refused waits for it as well.
  CMutexProtection lock(m_mtxOutput);
  if (!m_pOutputMap || m_pOutputMap->IsEmpty()) return;
  const long long llNow = bips::Now();
  if (!bRefused && m_llResendDue != 0 && m_llResendDue <= llNow + GetPacketResendTime(1)) return;
  if (bRefused && m_llResendDue != 0 && m_llResendDue <= llNow + m_llLastRTT.load()) return;
  pScheduler->RemoveTask(&m_jobResend, nullptr);
  ScheduleResend_Unprotected(pScheduler, bRefused ? m_llLastRTT.load() : 0,
                             bRefused ? bips::LABEL_RESEND : bips::LABEL_SEND_PENDING);
}

void CBiPacketStream::TimeToResend(IScheduler* pScheduler, void* /*pContext*/, int /*iParam*/,
                                   bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("BiPS::TTR");
  CStickyPtr<IPacketsSender> sender = GetSender();
  CStickyPtr<IXMLLogger> logger = GetLogger();
  {
    CMutexProtection lock(m_mtxOutput);
    m_llResendDue = 0;
  }
  // Everything due goes in this run: queued packets the window admits and
  // every packet whose resend time has passed, in serial order.
  long long llNext = -1;
  bool bRefused = false;
  const int iSent = SendDuePackets(sender.Get(), true, llNext, bRefused);
  {
    CMutexProtection lock(m_mtxOutput);
    if (m_pOutputMap && !m_pOutputMap->IsEmpty() && m_llResendDue == 0) {
      long long llWait;
      if (bRefused) {
        llWait = m_llLastRTT.load();
      } else if (llNext < 0) {
        // Nothing sent waits for an acknowledgement: the queue waits for
        // the window, or a writer is handing packets out.
        if (iSent == 0 && m_bOutputMapLogFlag &&
            m_pOutputMap->GetSize() >= static_cast<int>(m_uOwnWindow.load())) {
          m_bOutputMapLogFlag = false;
          m_pOutputMap->Log(logger.Get(), IBaseLogger::Warning, L"Output packet");
        }
        llWait = GetResendTimeout();
      } else {
        llWait = llNext;
        // Back-off while the peer stays silent (a whole timeout and more):
        // c resends since it was last heard put the next resend c half
        // round trips out at least. A peer that answers ends it.
        const uint32_t uResends = m_uConsecutiveResends.load();
        if (uResends > 0 &&
            HasTimePassedSincePeerNotification(CPreciseTimer::GetRawTimeInMicroseconds(GetResendTimeout()))) {
          const long long llHalf = m_llSmoothedRTT.load() / 2;
          long long llBackOff = llHalf > MAX_RESEND_WAIT / uResends
                                    ? MAX_RESEND_WAIT
                                    : static_cast<long long>(uResends) * llHalf;
          if (llBackOff > MAX_RESEND_WAIT) llBackOff = MAX_RESEND_WAIT;
          if (llWait < llBackOff) llWait = llBackOff;
        }
      }
      ScheduleResend_Unprotected(pScheduler, llWait, bips::LABEL_RESEND);
    }
  }
  Release();
}
