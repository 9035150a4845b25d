// The binary packets pool: slot table with a doubly linked free list over
// one shared buffer of 1600-byte packet blocks.
#include "messaging/connection/packets/BinaryPacketsPool.h"

#include <cstdarg>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/XmlLogMessage.h"

namespace {

// Appends one formatted line when it fits whole (with its terminating zero);
// false once the buffer is full.
bool AppendLine(char* szBuffer, int iSize, int& iPos, const char* szFormat, ...)
    __attribute__((format(printf, 4, 5)));

bool AppendLine(char* szBuffer, int iSize, int& iPos, const char* szFormat, ...) {
  if (!szBuffer || iPos >= iSize) return false;
  va_list args;
  va_start(args, szFormat);
  const int iNeeded = mu::VSNPrintF(szBuffer + iPos, iSize - iPos, szFormat, args);
  va_end(args);
  if (iNeeded < 0 || iNeeded >= iSize - iPos) {
    szBuffer[iPos] = '\0';  // drop the cut line
    return false;
  }
  iPos += iNeeded;
  return true;
}

}  // namespace

CBinaryPacketsPool::CBinaryPacketsPool(int iCount)
    : m_iFreeHead(-1),
      m_iCapacity(0),
      m_iUsed(0),
      m_iPeakUsed(0),
      m_pSlots(nullptr),
      m_pPackets(nullptr),
      m_pSharedBuffer(nullptr),
      m_iWantedPackets(iCount) {
  FUNC_STATE_ENTRY("BPP::BPP");
  CMutexProtection lock(m_mtxPool);
  AllocatePackets_Unprotected();
}

CBinaryPacketsPool::~CBinaryPacketsPool() {
  CMutexProtection lock(m_mtxPool);
  delete[] m_pSlots;
  delete[] m_pPackets;
  free(m_pSharedBuffer);
  for (SPacketsSet& set : m_vOldSets) {
    delete[] set.m_pPackets;
    free(set.m_pBuffer);
  }
  for (SPacketCell* pCell : m_vCells) delete pCell;
}

const char* CBinaryPacketsPool::GetStatusName(int iStatus) {
  switch (iStatus) {
    case SBinaryPacketFields::PPS_AVAILABLE: return "Avail";
    case SBinaryPacketFields::PPS_LOCKED: return "Lock";
    case SBinaryPacketFields::PPS_SEND_RESERVE: return "Send Res.";
    case SBinaryPacketFields::PPS_SEND_ONCE: return "Send Once";
    case SBinaryPacketFields::PPS_RESERVED: return "Reserved";
    default: return "?";
  }
}

bool CBinaryPacketsPool::AllocatePackets_Unprotected() {
  m_mtxPool.AssertHeld();
  FUNC_STATE_ENTRY("BPP::AP");
  const int iWanted = m_iWantedPackets > 0 ? m_iWantedPackets : 0;
  FUNC_STATE_PARAM_AS(iWanted, FSP_INT32);
  unsigned char* pNewBuffer = nullptr;
  SPacketSlot* pNewSlots = nullptr;
  SBinaryPacketFields* pNewPackets = nullptr;
  if (iWanted > 0) {
    // Build the new set first: a failure leaves the old one serving.
    pNewBuffer = static_cast<unsigned char*>(
        malloc(static_cast<size_t>(iWanted) * static_cast<size_t>(PACKET_BLOCK_SIZE)));
    if (!pNewBuffer) return false;
    pNewSlots = new (std::nothrow) SPacketSlot[static_cast<size_t>(iWanted)];
    pNewPackets = new (std::nothrow) SBinaryPacketFields[static_cast<size_t>(iWanted)];
    if (!pNewSlots || !pNewPackets) {
      delete[] pNewSlots;
      delete[] pNewPackets;
      free(pNewBuffer);
      return false;
    }
  }
  // The cells of the old slots are free now: spares for later recoveries.
  const int iOldCapacity = m_iCapacity.load(std::memory_order_relaxed);
  for (int i = 0; i < iOldCapacity; ++i)
    if (m_pSlots[i].m_pCell) m_vSpareCells.push_back(m_pSlots[i].m_pCell);
  // A recovered packet of the old first set may still be in its holder's
  // hands: that set then stays until the pool goes.
  bool bSetStillHeld = false;
  for (const SRecoveredPacket& recovered : m_vRecovered)
    if (!recovered.m_pCell && recovered.m_pPacket >= m_pPackets &&
        recovered.m_pPacket < m_pPackets + iOldCapacity)
      bSetStillHeld = true;
  if (bSetStillHeld) {
    m_vOldSets.push_back({m_pPackets, m_pSharedBuffer});
  } else {
    delete[] m_pPackets;
    free(m_pSharedBuffer);
  }
  delete[] m_pSlots;
  m_pSlots = pNewSlots;
  m_pPackets = pNewPackets;
  m_pSharedBuffer = pNewBuffer;
  for (int i = 0; i < iWanted; ++i) {
    SPacketSlot& slot = m_pSlots[i];
    slot.m_iPrevious = i - 1;
    slot.m_iNext = i + 1 < iWanted ? i + 1 : -1;
    slot.m_bInUse = false;
    slot.m_pPacket = &m_pPackets[i];
    slot.m_pCell = nullptr;
    slot.m_pPacket->BindStaticBlock(m_pSharedBuffer + static_cast<size_t>(i) * PACKET_BLOCK_SIZE,
                                    PACKET_BLOCK_SIZE, this);
    slot.m_pPacket->m_iPoolSlot = i;
  }
  m_iFreeHead = iWanted > 0 ? 0 : -1;
  m_iUsed = 0;
  m_iPeakUsed = 0;
  m_iCapacity.store(iWanted, std::memory_order_relaxed);
  return true;
}

int CBinaryPacketsPool::SlotOf_Unprotected(const SBinaryPacketFields* pPacket) const {
  m_mtxPool.AssertHeld();
  const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
  if (!pPacket || !m_pSlots || pPacket->m_pOwningPool != this) return -1;
  const int iSlot = pPacket->m_iPoolSlot;
  if (iSlot < 0 || iSlot >= iCapacity) return -1;
  return m_pSlots[iSlot].m_pPacket == pPacket ? iSlot : -1;
}

SBinaryPacketFields* CBinaryPacketsPool::TakeHead_Unprotected() {
  m_mtxPool.AssertHeld();
  if (m_iFreeHead < 0) return nullptr;
  SPacketSlot& slot = m_pSlots[m_iFreeHead];
  m_iFreeHead = slot.m_iNext;
  if (m_iFreeHead >= 0) m_pSlots[m_iFreeHead].m_iPrevious = -1;
  slot.m_bInUse = true;
  slot.m_iNext = -1;
  slot.m_iPrevious = -1;
  if (++m_iUsed > m_iPeakUsed) m_iPeakUsed = m_iUsed;
  return slot.m_pPacket;
}

void CBinaryPacketsPool::PushFree_Unprotected(int iSlot) {
  m_mtxPool.AssertHeld();
  SPacketSlot& slot = m_pSlots[iSlot];
  slot.m_bInUse = false;
  slot.m_iPrevious = -1;
  slot.m_iNext = m_iFreeHead;
  if (m_iFreeHead >= 0) m_pSlots[m_iFreeHead].m_iPrevious = iSlot;
  m_iFreeHead = iSlot;
  --m_iUsed;
}

void CBinaryPacketsPool::ResizeWhenIdle_Unprotected() {
  m_mtxPool.AssertHeld();
  if (m_iUsed == 0 &&
      m_iCapacity.load(std::memory_order_relaxed) != (m_iWantedPackets > 0 ? m_iWantedPackets : 0))
    AllocatePackets_Unprotected();
}

SBinaryPacketFields* CBinaryPacketsPool::GetAvailable() {
  FUNC_STATE_ENTRY("BPP::GA");
  CMutexProtection lock(m_mtxPool);
  return TakeHead_Unprotected();
}

int CBinaryPacketsPool::GetMultipleAvailable(int iMinimum, int iWanted,
                                             SBinaryPacketFields** ppOut) {
  FUNC_STATE_ENTRY("BPP::GMA");
  FUNC_STATE_PARAM(iMinimum);
  FUNC_STATE_PARAM(iWanted);
  if (!ppOut || iWanted <= 0) return 0;
  CMutexProtection lock(m_mtxPool);
  const int iFree = m_iCapacity.load(std::memory_order_relaxed) - m_iUsed;
  if (iFree < iMinimum) return 0;
  int iTaken = 0;
  while (iTaken < iWanted) {
    SBinaryPacketFields* pPacket = TakeHead_Unprotected();
    if (!pPacket) break;
    ppOut[iTaken++] = pPacket;
  }
  if (iTaken >= iMinimum) return iTaken;
  while (iTaken > 0) PushFree_Unprotected(SlotOf_Unprotected(ppOut[--iTaken]));
  return 0;
}

void CBinaryPacketsPool::ReturnPacket(SBinaryPacketFields* pPacket) {
  FUNC_STATE_ENTRY("BPP::RP");
  if (!pPacket) return;
  CMutexProtection lock(m_mtxPool);
  if (ReturnPacket_Unprotected(pPacket)) ResizeWhenIdle_Unprotected();
}

bool CBinaryPacketsPool::ReturnPacket_Unprotected(SBinaryPacketFields* pPacket) {
  m_mtxPool.AssertHeld();
  pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_AVAILABLE, std::memory_order_relaxed);
  pPacket->MinimalReset();
  const int iSlot = SlotOf_Unprotected(pPacket);
  if (iSlot < 0) {
    if (pPacket->m_pOwningPool == this) TakeBackRecovered_Unprotected(pPacket);
    return false;
  }
  if (!m_pSlots[iSlot].m_bInUse) return false;
  PushFree_Unprotected(iSlot);
  return true;
}

bool CBinaryPacketsPool::TakeBackRecovered_Unprotected(SBinaryPacketFields* pPacket) {
  m_mtxPool.AssertHeld();
  for (size_t i = 0; i < m_vRecovered.size(); ++i) {
    if (m_vRecovered[i].m_pPacket != pPacket) continue;
    if (m_vRecovered[i].m_pCell) m_vSpareCells.push_back(m_vRecovered[i].m_pCell);
    m_vRecovered[i] = m_vRecovered.back();
    m_vRecovered.pop_back();
    return true;
  }
  return false;
}

CBinaryPacketsPool::SPacketCell* CBinaryPacketsPool::TakeCell_Unprotected(int iSlot) {
  m_mtxPool.AssertHeld();
  SPacketCell* pCell = nullptr;
  if (!m_vSpareCells.empty()) {
    pCell = m_vSpareCells.back();
    m_vSpareCells.pop_back();
  } else {
    pCell = new (std::nothrow) SPacketCell;
    if (!pCell) return nullptr;
    m_vCells.push_back(pCell);
  }
  pCell->m_Packet.BindStaticBlock(pCell->m_abyBlock, PACKET_BLOCK_SIZE, this);
  pCell->m_Packet.Reset();
  pCell->m_Packet.m_iPoolSlot = iSlot;
  return pCell;
}

int CBinaryPacketsPool::ReturnAllMissingPackets() {
  FUNC_STATE_ENTRY("BPP::RAMP");
  CMutexProtection lock(m_mtxPool);
  int iReturned = 0;
  const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
  for (int i = 0; i < iCapacity; ++i) {
    SPacketSlot& slot = m_pSlots[i];
    SBinaryPacketFields& packet = *slot.m_pPacket;
    if (packet.m_iPoolStatus.load(std::memory_order_relaxed) ==
        SBinaryPacketFields::PPS_AVAILABLE)
      continue;
    if (!slot.m_bInUse) {  // nobody holds it: only its marks go
      ++iReturned;
      packet.m_iPoolStatus.store(SBinaryPacketFields::PPS_AVAILABLE, std::memory_order_relaxed);
      packet.MinimalReset();
      continue;
    }
    // The holder keeps its packet; the slot takes another one. Without
    // memory for it the slot stays with its holder.
    SPacketCell* pCell = TakeCell_Unprotected(i);
    if (!pCell) continue;
    ++iReturned;
    int32_t iSending = SBinaryPacketFields::PPS_SEND_RESERVE;
    packet.m_iPoolStatus.compare_exchange_strong(iSending, SBinaryPacketFields::PPS_SEND_ONCE);
    m_vRecovered.push_back({&packet, slot.m_pCell});
    slot.m_pPacket = &pCell->m_Packet;
    slot.m_pCell = pCell;
    PushFree_Unprotected(i);
  }
  ResizeWhenIdle_Unprotected();
  return iReturned;
}

int CBinaryPacketsPool::GetNumRecoveredPacketsOut() {
  CMutexProtection lock(m_mtxPool);
  return static_cast<int>(m_vRecovered.size());
}

void CBinaryPacketsPool::SetNumPackets(int iCount) {
  FUNC_STATE_ENTRY("BPP::SNP");
  FUNC_STATE_PARAM(iCount);
  CMutexProtection lock(m_mtxPool);
  if (iCount == m_iWantedPackets) return;
  m_iWantedPackets = iCount;
  ResizeWhenIdle_Unprotected();
}

int CBinaryPacketsPool::GetNumAvailablePackets() {
  CMutexProtection lock(m_mtxPool);
  return m_iCapacity.load(std::memory_order_relaxed) - m_iUsed;
}

int CBinaryPacketsPool::GetNumUsedPackets() {
  CMutexProtection lock(m_mtxPool);
  return m_iUsed;
}

int CBinaryPacketsPool::GetPeakPacketsUsed() {
  CMutexProtection lock(m_mtxPool);
  return m_iPeakUsed;
}

int CBinaryPacketsPool::DumpHTML(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("BPP::DH");
  CMutexProtection lock(m_mtxPool);
  int iPos = 0;
  if (szBuffer && iSize > 0) szBuffer[0] = '\0';
  const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
  if (!AppendLine(szBuffer, iSize, iPos,
                  "Used: %d; Available: %d<br/><table border='1'><tr><th>index</th><th>Type</th>"
                  "<th>Status</th><th>Size</th><th>Device</th></tr>",
                  m_iUsed, iCapacity - m_iUsed))
    return iPos;
  for (int i = 0; i < iCapacity; ++i) {
    const SBinaryPacketFields& packet = *m_pSlots[i].m_pPacket;
    if (!AppendLine(szBuffer, iSize, iPos,
                    "<tr><td>%d</td><td>%d</td><td>%s</td><td>%d</td><td>%d</td></tr>", i,
                    static_cast<int>(packet.m_bptPacketType),
                    GetStatusName(packet.m_iPoolStatus.load(std::memory_order_relaxed)),
                    packet.m_iPacketLength.Load(), static_cast<int>(packet.m_dwDeviceID.Load())))
      return iPos;
  }
  AppendLine(szBuffer, iSize, iPos, "</table><br/>");
  return iPos;
}

int CBinaryPacketsPool::DumpAll(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("BPP::DA");
  CMutexProtection lock(m_mtxPool);
  int iPos = 0;
  if (szBuffer && iSize > 0) szBuffer[0] = '\0';
  const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
  if (!AppendLine(szBuffer, iSize, iPos, "Used: %d; Available: %d\r\n", m_iUsed,
                  iCapacity - m_iUsed))
    return iPos;
  int aiCounts[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < iCapacity; ++i) {
    const SBinaryPacketFields& packet = *m_pSlots[i].m_pPacket;
    const int iStatus = packet.m_iPoolStatus.load(std::memory_order_relaxed);
    if (iStatus >= 0 && iStatus < 5) ++aiCounts[iStatus];
    if (!AppendLine(szBuffer, iSize, iPos, "Packet #%d: type=%d status=%s size=%d device=%d\r\n",
                    i, static_cast<int>(packet.m_bptPacketType), GetStatusName(iStatus),
                    packet.m_iPacketLength.Load(), static_cast<int>(packet.m_dwDeviceID.Load())))
      return iPos;
  }
  if (!AppendLine(szBuffer, iSize, iPos, "\r\n")) return iPos;
  for (int iStatus = 0; iStatus < 5; ++iStatus) {
    if (!AppendLine(szBuffer, iSize, iPos, "%s: %d\r\n", GetStatusName(iStatus),
                    aiCounts[iStatus]))
      break;
  }
  return iPos;
}

void CBinaryPacketsPool::DumpAll(IXMLLogger* pLogger) {
  FUNC_STATE_ENTRY("BPP::DAX");
  if (!mu::IsLoggerAccepting(pLogger, IBaseLogger::Warning)) return;
  struct SRow {
    int iType;
    int iStatus;
  };
  std::vector<SRow> vRows;
  {
    CMutexProtection lock(m_mtxPool);
    const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
    if (iCapacity <= 0) return;
    vRows.reserve(static_cast<size_t>(iCapacity));
    for (int i = 0; i < iCapacity; ++i) {
      const SBinaryPacketFields& packet = *m_pSlots[i].m_pPacket;
      vRows.push_back({static_cast<int>(packet.m_bptPacketType),
                       packet.m_iPoolStatus.load(std::memory_order_relaxed)});
    }
  }
  // The logger may take locks of its own: it is not called under ours.
  for (size_t i = 0; i < vRows.size(); ++i) {
    CXMLLogMessage::SendIfWanted(pLogger, IBaseLogger::Warning, L"Pool Packet", [&](CXMLLogMessage& msg) {
      msg.AddParameter(L"Index", static_cast<int>(i));
      msg.AddParameter(L"Type", vRows[i].iType);
      msg.AddParameter(L"Status", std::string(GetStatusName(vRows[i].iStatus)));
    });
  }
}
