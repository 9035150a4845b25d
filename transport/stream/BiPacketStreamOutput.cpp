// The loss-less packet stream's sending side: written bytes become numbered
// data packets within the windows (small writes join the last queued
// packet), the peer's acknowledgements free them and measure the round
// trip, and the resend job sends what is queued and resends what was lost,
// backing off while nothing is heard from the peer.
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
  const int iFree = static_cast<int>(GetSmallerWindow()) - map.GetSize();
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
    const long long llWait = GetPacketResendTime(1);
    m_llLastResendWait.store(llWait);
    if (scheduler) scheduler->RemoveTask(&m_jobResend, nullptr);
    ScheduleJob(scheduler.Get(), CPreciseTimer::GetRawTimeInMicroseconds(llWait),
                bips::LABEL_RESEND, &m_jobResend, nullptr, 0);
  }

  if (!bSendNow) {
    m_uPendingCount += static_cast<uint32_t>(iCount);
    lock.Unlock();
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

int CBiPacketStream::GetAvailableWriteQueueLength() {
  if (m_eStatus.load() != ConnectionConnected) return 0;
  CStickyPtr<IStreamPacketsSupply> supply = GetSupply();
  const int iGlobal = supply ? supply->GetBinaryPacketsAvailableCount() : 0;
  int iLocal;
  {
    CMutexProtection lock(m_mtxOutput);
    iLocal = static_cast<int>(GetSmallerWindow()) - (m_pOutputMap ? m_pOutputMap->GetSize() : 0);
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
    if (pScheduler) {
      if (bOutputEmpty) {
        pScheduler->RemoveTask(&m_jobResend, nullptr);
      } else if (m_uPendingCount > 0 &&
                 static_cast<long long>(iSize) - m_uPendingCount <
                     static_cast<long long>(m_uInFlightLimit.load())) {
        // The window opened: the queued packets go now.
        if (pScheduler->RemoveTask(&m_jobResend, nullptr) > 0)
          ScheduleJob(pScheduler, 0, bips::LABEL_SEND_PENDING, &m_jobResend, nullptr, 0);
      }
    }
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
  m_uConsecutiveResends.store(0);
  m_uSingleAckPackets.fetch_add(1);
  CStickyPtr<IScheduler> scheduler = GetScheduler();
  CMutexProtection lock(m_mtxOutput);
  const bool bFound = TakeAcknowledgement_Unprotected(pPacket->m_dwPacketIndex, bips::Now());
  if (bFound) bProgress = true;
  AfterAcknowledgements_Unprotected(scheduler.Get(), bFound, bFound, bOutputEmpty, bHalfFree);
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
  m_uConsecutiveResends.store(0);
  // The reader checked the count against the datagram; GetSerial reads
  // only within it.
  const int iCount = pPacket->m_iSerialsCount > 0 ? pPacket->m_iSerialsCount : 0;
  if (iCount < 2)
    m_uSingleAckPackets.fetch_add(1);
  else
    m_uMultiAckPackets.fetch_add(1);
  CStickyPtr<IScheduler> scheduler = GetScheduler();
  CMutexProtection lock(m_mtxOutput);
  const long long llNow = bips::Now();
  bool bFreed = false;
  for (int i = 0; i < iCount; ++i)
    if (TakeAcknowledgement_Unprotected(pPacket->GetSerial(i), llNow)) bFreed = true;
  if (bFreed) bProgress = true;
  AfterAcknowledgements_Unprotected(scheduler.Get(), bFreed, true, bOutputEmpty, bHalfFree);
  return true;
}

// ---- Round trips and resending ----------------------------------------------------

void CBiPacketStream::HandlePacketRTT(long long llRTT) {
  if (m_uRTTCount.load() == 0) {
    m_llMinRTT.store(llRTT);
    m_llMaxRTT.store(llRTT);
  } else {
    if (llRTT < m_llMinRTT.load()) m_llMinRTT.store(llRTT);
    if (llRTT > m_llMaxRTT.load()) m_llMaxRTT.store(llRTT);
  }
  m_llLastRTT.store(llRTT);
  m_uRTTCount.fetch_add(1);
}

long long CBiPacketStream::GetPacketResendTime(int iSendCount) {
  const long long llRTT = m_llLastRTT.load();
  if (iSendCount < 0 || llRTT <= 0) return 0;
  // Beyond this many sendings the wait is the cap anyway.
  if (llRTT > MAX_RESEND_WAIT / (static_cast<long long>(iSendCount) + 1)) return MAX_RESEND_WAIT;
  return (static_cast<long long>(iSendCount) + 1) * llRTT;
}

long long CBiPacketStream::GetLastRTT() {
  const long long llLast = m_llLastRTT.load();
  CMutexProtection lock(m_mtxTimers);
  if (!m_tmrAcknowledge.IsRunning()) return llLast;
  const long long llRunning = m_tmrAcknowledge.GetRawTime();
  return llRunning > llLast ? llRunning : llLast;
}

bool CBiPacketStream::FindNextPacketToResend_Unprotected(long long llNow, uint32_t& uSerial,
                                                         long long& llWait, bool& bSentBefore) {
  m_mtxOutput.AssertHeld();
  llWait = m_llLastRTT.load();
  bool bFound = false;
  const long long llLimit = m_uInFlightLimit.load();
  for (int i = 0; i < m_pOutputMap->GetSize(); ++i) {
    const SLossLessPacketEntry& entry = m_pOutputMap->At(i);
    const int32_t iStatus = entry.m_pPacket->m_iPoolStatus.load();
    if (iStatus == SBinaryPacketFields::PPS_LOCKED) break;  // a writer is handing it out
    if (iStatus != SBinaryPacketFields::PPS_RESERVED) continue;
    if (entry.m_iSendCount == 0) {
      // Never sent: at once within the in-flight limit; beyond it, due as
      // well unless an earlier packet is already on the way.
      if (i >= llLimit && bFound) break;
      uSerial = entry.m_uSerial;
      llWait = 0;
      bSentBefore = false;
      return true;
    }
    const long long llResend = GetPacketResendTime(entry.m_iSendCount);
    const long long llElapsed = llNow - entry.m_llLastSendTime;
    if (llElapsed >= llResend) {
      uSerial = entry.m_uSerial;
      llWait = 0;
      bSentBefore = true;
      return true;
    }
    const long long llRemaining = llResend - llElapsed;
    if (llRemaining < llWait) {
      uSerial = entry.m_uSerial;
      llWait = llRemaining;
      bSentBefore = true;
      bFound = true;
    }
  }
  return bFound;
}

void CBiPacketStream::TimeToResend(IScheduler* pScheduler, void* /*pContext*/, int /*iParam*/,
                                   bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("BiPS::TTR");
  CStickyPtr<IPacketsSender> sender = GetSender();
  CStickyPtr<IXMLLogger> logger = GetLogger();
  bool bAgain = false;
  long long llWait = 0;
  {
    CMutexProtection lock(m_mtxOutput);
    bool bSentOne = false;
    while (m_pOutputMap && !m_pOutputMap->IsEmpty()) {
      uint32_t uSerial = 0;
      bool bSentBefore = false;
      const long long llNow = bips::Now();
      if (!FindNextPacketToResend_Unprotected(llNow, uSerial, llWait, bSentBefore)) {
        if (m_bOutputMapLogFlag && m_pOutputMap->GetSize() >= static_cast<int>(m_uOwnWindow.load())) {
          m_bOutputMapLogFlag = false;
          m_pOutputMap->Log(logger.Get(), IBaseLogger::Warning, L"Output packet");
        }
        llWait = m_llLastRTT.load();
        bAgain = true;
        break;
      }
      bAgain = true;
      if (llWait > 0 || bSentOne) {
        // Back-off while the peer stays silent.
        const uint32_t uResends = m_uConsecutiveResends.load();
        if (uResends > 0 && bSentBefore) {
          long long llBackOff = static_cast<long long>(uResends) * m_llLastRTT.load() / 2;
          if (llBackOff > MAX_RESEND_WAIT) llBackOff = MAX_RESEND_WAIT;
          if (llWait < llBackOff) llWait = llBackOff;
        }
        break;
      }
      // At most one packet per run.
      SLossLessPacketEntry& entry = m_pOutputMap->At(m_pOutputMap->Find(uSerial));
      SBinaryPacketFields* pPacket = entry.m_pPacket;
      const bool bFirst = entry.m_iSendCount == 0;
      ++entry.m_iSendCount;
      entry.m_llLastSendTime = llNow;
      {
        CMutexProtection lockPacket(pPacket->m_mtxPacket);
        pPacket->m_iOutstandingTransports = 1;
        pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_RESERVE);
        pPacket->m_pChainedTransportHandler = nullptr;
      }
      if (bFirst && m_uPendingCount > 0)
        --m_uPendingCount;
      else if (!bFirst)
        ++m_uResentCount;
      m_uConsecutiveResends.fetch_add(1);
      lock.Unlock();
      const bool bSent = HandToSender(sender.Get(), pPacket);
      lock.Lock(INFINITE_TIMEOUT);
      bSentOne = true;
      if (!bSent) {
        const int iIndex = m_pOutputMap ? m_pOutputMap->Find(uSerial) : -1;
        if (iIndex >= 0 && m_pOutputMap->At(iIndex).m_pPacket == pPacket) {
          --m_pOutputMap->At(iIndex).m_iSendCount;
          if (bFirst)
            ++m_uPendingCount;
          else if (m_uResentCount > 0)
            --m_uResentCount;
        }
        const uint32_t uResends = m_uConsecutiveResends.load();
        if (uResends > 0) m_uConsecutiveResends.store(uResends - 1);
        llWait = m_llLastRTT.load();
        break;
      }
      // Sent: search again with a fresh time for the next wait.
    }
    if (!m_pOutputMap || m_pOutputMap->IsEmpty()) bAgain = false;
    if (bAgain) m_llLastResendWait.store(llWait);
  }
  if (bAgain)
    ScheduleJob(pScheduler, CPreciseTimer::GetRawTimeInMicroseconds(llWait), bips::LABEL_RESEND,
                &m_jobResend, nullptr, 0);
  Release();
}
