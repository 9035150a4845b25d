// A live stream's resend store: keeping, releasing, passing on in order and
// resending kept binary packets, with the period's figures.
#include "distribution/StreamReservedPacketsMap.h"

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/hub/HubMediaDistribution.h"

// Keeps sent packets by serial so that they can be sent again or passed on in order. Insert places
// a packet and File attaches the hub's record to it afterwards; an entry leaves through
// ReleasePacket or ForgetPacket, which hand that record back to the hub by different calls.
// ReturnRandomSequence answers a resend request by claiming each kept packet through its pool
// status before sending it. Inserts and resends add to the shared counts, which
// GetPacketsCountStats reads and may restart.
CStreamReservedPacketsMap::CStreamReservedPacketsMap(int iCapacity, IXMLLogger* pLogger)
    : m_iCapacity(iCapacity),
      m_mapPackets(static_cast<size_t>(iCapacity > 0 ? iCapacity + 1 : 1)),
      m_pLogger(pLogger) {}

bool CStreamReservedPacketsMap::Insert(uint32_t dwSerial, SBinaryPacketFields* pPacket) {
  TMap::iterator it;
  return Insert(dwSerial, pPacket, it);
}

// Holds one entry more than the capacity: with 100, the 101st is taken and the 102nd refused. A
// serial already present keeps its old packet. itAt is set only on success and is a position, so a
// later insert or erase can shift it to another entry.
bool CStreamReservedPacketsMap::Insert(uint32_t dwSerial, SBinaryPacketFields* pPacket, TMap::iterator& itAt) {
  if (!pPacket || m_mapPackets.size() >= static_cast<size_t>(m_iCapacity) + 1) return false;
  SKept kept;
  kept.m_pPacket = pPacket;
  auto placed = m_mapPackets.emplace(dwSerial, kept);
  if (!placed.second) return false;
  itAt = placed.first;
  ++m_counts.uInserted;
  CompareResendLatency(pPacket);
  return true;
}

// Both serial and packet must match, since the serial alone could by now stand for another packet.
// Only the pointers are compared; the packet is not read.
bool CStreamReservedPacketsMap::Holds(uint32_t dwSerial, const SBinaryPacketFields* pPacket) const {
  auto it = m_mapPackets.find(dwSerial);
  return pPacket && it != m_mapPackets.end() && it->second.m_pPacket == pPacket;
}

bool CStreamReservedPacketsMap::File(uint32_t dwSerial, const SBinaryPacketFields* pPacket,
                                     SReservedPacket* pRecord) {
  if (!Holds(dwSerial, pPacket)) return false;
  m_mapPackets.find(dwSerial)->second.m_pRecord = pRecord;
  return true;
}

// Saves the search when the caller still has the iterator from Insert. The packet comparison
// refuses an iterator that has since shifted onto another entry.
bool CStreamReservedPacketsMap::File(TMap::iterator it, const SBinaryPacketFields* pPacket,
                                     SReservedPacket* pRecord) {
  if (!pPacket || it == m_mapPackets.end() || it->second.m_pPacket != pPacket) return false;
  it->second.m_pRecord = pRecord;
  return true;
}

bool CStreamReservedPacketsMap::Drop(uint32_t dwSerial, const SBinaryPacketFields* pPacket,
                                     IHubMediaDistribution* pHub) {
  if (!Holds(dwSerial, pPacket)) return false;
  (void)ForgetPacket(m_mapPackets.find(dwSerial), pHub);
  return true;
}

CStreamReservedPacketsMap::TMap::iterator CStreamReservedPacketsMap::ReleasePacket(
    TMap::iterator it, IHubMediaDistribution* pHub) {
  // Through the record alone: the packet may be another holder's by now.
  if (pHub && it->second.m_pRecord) pHub->FreeDeviceMediaPacketFromReservedMap(it->second.m_pRecord);
  return m_mapPackets.erase(it);
}

// Differs from ReleasePacket only in the hub call. Either way the entry is erased, even without a
// hub or a record, and the following entry is returned.
CStreamReservedPacketsMap::TMap::iterator CStreamReservedPacketsMap::ForgetPacket(
    TMap::iterator it, IHubMediaDistribution* pHub) {
  if (pHub && it->second.m_pRecord) pHub->LetGoOfReservedRecord(it->second.m_pRecord);
  return m_mapPackets.erase(it);
}

// Brings the two oldest entries, the next to be released in a full live stream, into the cache
// ahead of use. A prefetch does not fault, so it only costs time if the address is no longer in
// use.
void CStreamReservedPacketsMap::PrefetchOldest() const {
  auto it = m_mapPackets.begin();
  for (int i = 0; i < 2 && it != m_mapPackets.end(); ++i, ++it) {
    const SBinaryPacketFields* pPacket = it->second.m_pPacket;
    if (pPacket) {
      __builtin_prefetch(&pPacket->m_ullTimestamp, 0);
      __builtin_prefetch(&pPacket->m_iPoolStatus, 1);
      __builtin_prefetch(&pPacket->m_pChainedTransportHandler, 1);
    }
    if (const SReservedPacket* pRecord = it->second.m_pRecord) {
      __builtin_prefetch(pRecord, 1);
      // The record's last byte, in case it reaches into another cache line.
      __builtin_prefetch(reinterpret_cast<const char*>(pRecord + 1) - 1, 1);
    }
  }
}

void CStreamReservedPacketsMap::ReleaseAllPackets(IHubMediaDistribution* pHub) {
  FUNC_STATE_ENTRY("SRPM::RAP");
  // end() is asked anew on each pass because every erase shortens the ring; taking the front entry
  // moves no others.
  for (auto it = m_mapPackets.begin(); it != m_mapPackets.end();) it = ReleasePacket(it, pHub);
}

// Starts with the packet of dwLastPassed itself and goes on while serials follow without a gap.
// With 5, 6, 7 and 9 kept and dwLastPassed 5, it passes 5, 6 and 7 and leaves 7. Nothing is passed
// when the starting serial is not kept. fnPass must not change the store, as the iterator is a
// position.
void CStreamReservedPacketsMap::DistributePacketsSequence(
    uint32_t& dwLastPassed, const std::function<void(const SMediaPacket&)>& fnPass) {
  auto it = m_mapPackets.find(dwLastPassed);
  if (it == m_mapPackets.end()) return;
  for (;;) {
    SMediaPacket media;
    if (it->second.m_pPacket && it->second.m_pPacket->GetMediaPacket(media)) fnPass(media);
    ++it;
    if (it == m_mapPackets.end() || it->first != dwLastPassed + 1) return;
    dwLastPassed = it->first;
  }
}

// Gaps in the serials do not stop this one: it passes everything from the iterator to the newest
// entry.
void CStreamReservedPacketsMap::DistributeAllSequentialPacketsFrom(
    TMap::iterator it, const std::function<void(const SMediaPacket&)>& fnPass) {
  for (; it != m_mapPackets.end(); ++it) {
    SMediaPacket media;
    if (it->second.m_pPacket && it->second.m_pPacket->GetMediaPacket(media)) fnPass(media);
  }
}

// Measures how far the packet's timestamp lies behind that of the entry with the highest serial,
// keeping the largest lag. A packet that is itself the newest adds nothing, so on insert only one
// that arrives out of order counts.
void CStreamReservedPacketsMap::CompareResendLatency(const SBinaryPacketFields* pPacket) {
  if (!pPacket || m_mapPackets.empty()) return;
  const SBinaryPacketFields* pNewest = m_mapPackets.rbegin()->second.m_pPacket;
  if (!pNewest || pNewest == pPacket || pNewest->m_ullTimestamp <= pPacket->m_ullTimestamp) return;
  const uint64_t ullLag = pNewest->m_ullTimestamp - pPacket->m_ullTimestamp;
  if (ullLag > m_counts.dwLargestResendLag)
    m_counts.dwLargestResendLag = ullLag > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(ullLag);
}

int CStreamReservedPacketsMap::ReturnRandomSequence(uint32_t dwFirst, uint32_t dwCount,
                                                    CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("SRPM::RRS");
  if (!pContext || dwCount == 0) return 0;
  IXMLLogger* pLogger = m_pLogger.Get();
  if (!pContext->IsAvailableForDeviceDatagrams()) {
    CXMLLogMessage::SendIfWanted(pLogger, IBaseLogger::Warning,
                                 L"No priority available to resend datagrams", [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"First", static_cast<long long>(dwFirst));
                                   msg.AddParameter(L"NumPackets", static_cast<long long>(dwCount));
                                 });
    return 0;
  }
  // Of a range that is too long, the last RESEND_LIMIT serials are kept and the earlier ones are
  // given up.
  if (dwCount > RESEND_LIMIT) {
    dwFirst += dwCount - RESEND_LIMIT;
    dwCount = RESEND_LIMIT;
  }
  // The range's last serial; a range that would wrap ends at the top.
  const uint64_t ullLast = static_cast<uint64_t>(dwFirst) + dwCount - 1;
  uint32_t dwSent = 0;
  uint64_t ullExpected = dwFirst;
  // Serials missing from the store are stepped over silently. For 10 to 14 with 10, 12 and 15
  // kept, 10 and 12 are sent, then 15 ends the loop as one failed request and 2 is returned.
  auto it = m_mapPackets.lower_bound(dwFirst);
  while (dwSent < dwCount) {
    if (it == m_mapPackets.end()) {
      CXMLLogMessage::SendIfWanted(pLogger, IBaseLogger::Status, L"Requested packet not kept",
                                   [&](CXMLLogMessage& msg) {
                                     msg.AddParameter(L"Index", static_cast<long long>(ullExpected));
                                   });
      ++m_counts.uFailedRequests;
      break;
    }
    if (it->first > ullLast) {
      CXMLLogMessage::SendIfWanted(pLogger, IBaseLogger::Status, L"Exceeded last packet to resend",
                                   [&](CXMLLogMessage& msg) {
                                     msg.AddParameter(L"First", static_cast<long long>(dwFirst));
                                     msg.AddParameter(L"Requested", static_cast<long long>(dwCount));
                                     msg.AddParameter(L"Current", static_cast<long long>(it->first));
                                     msg.AddParameter(L"Sent", static_cast<long long>(dwSent));
                                   });
      ++m_counts.uFailedRequests;
      break;
    }
    // Never null, because Insert refuses a null packet.
    SBinaryPacketFields* pPacket = it->second.m_pPacket;
    // In 64 bits, so that the serial after 0xFFFFFFFF does not become 0 in the log.
    ullExpected = static_cast<uint64_t>(it->first) + 1;
    bool bReady = false;
    int iStatus = 0;
    {
      CMutexProtection lock(pPacket->m_mtxPacket);
      // An exchange: the hub lets a kept packet go by one without this mutex.
      int32_t iSeen = SBinaryPacketFields::PPS_RESERVED;
      const bool bTaken =
          pPacket->m_iPoolStatus.compare_exchange_strong(iSeen, SBinaryPacketFields::PPS_SEND_RESERVE);
      // A failed exchange has put the status actually found into iSeen; it goes into the warning
      // below.
      iStatus = iSeen;
      if (bTaken) {
        // The claimed packet goes out once, so one transport is outstanding. These fields are set
        // under the mutex, which is released before the send.
        pPacket->m_iOutstandingTransports = 1;
        pPacket->m_bInTransport = true;
        // Its first sender (the splitter) was told long ago: a resend
        // completes the packet alone.
        pPacket->m_pChainedTransportHandler = nullptr;
        bReady = true;
      }
    }
    if (!bReady) {
      CXMLLogMessage::SendIfWanted(pLogger, IBaseLogger::Warning, L"Binary packet not ready to resend",
                                   [&](CXMLLogMessage& msg) {
                                     msg.AddParameter(L"Index", static_cast<long long>(it->first));
                                     msg.AddParameter(L"Sent", static_cast<long long>(dwSent));
                                     msg.AddParameter(L"Status", iStatus);
                                   });
      // A packet in another state is skipped and not waited for; the request then comes up short
      // and also ends as failed.
      ++it;
      continue;
    }
    // Counts attempts, while dwSent counts the sends that succeeded, so this figure can grow by
    // more than the value returned.
    ++m_counts.uResent;
    if (dwSent == 0) CompareResendLatency(pPacket);
    // The context completes the packet once whether or not it sends it.
    if (pContext->SendPacketWithHandler(pPacket, pPacket, false)) ++dwSent;
    ++it;
  }
  return static_cast<int>(dwSent);
}

// The copy is taken before the reset, so the caller gets the closing period's figures and the next
// period starts from fresh counts, the largest lag included.
CStreamReservedPacketsMap::SCounts CStreamReservedPacketsMap::GetPacketsCountStats(bool bReset) {
  const SCounts counts = m_counts;
  if (bReset) m_counts = SCounts();
  return counts;
}
