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
      m_pSharedBuffer(nullptr),
      m_iWantedPackets(iCount) {
  FUNC_STATE_ENTRY("BPP::BPP");
  CMutexProtection lock(m_mtxPool);
  AllocatePackets_Unprotected();
}

CBinaryPacketsPool::~CBinaryPacketsPool() {
  delete[] m_pSlots;
  free(m_pSharedBuffer);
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
  if (iWanted > 0) {
    // Build the new set first: a failure leaves the old one serving.
    pNewBuffer = static_cast<unsigned char*>(
        malloc(static_cast<size_t>(iWanted) * static_cast<size_t>(PACKET_BLOCK_SIZE)));
    if (!pNewBuffer) return false;
    pNewSlots = new (std::nothrow) SPacketSlot[static_cast<size_t>(iWanted)];
    if (!pNewSlots) {
      free(pNewBuffer);
      return false;
    }
  }
  delete[] m_pSlots;
  free(m_pSharedBuffer);
  m_pSlots = pNewSlots;
  m_pSharedBuffer = pNewBuffer;
  for (int i = 0; i < iWanted; ++i) {
    SPacketSlot& slot = m_pSlots[i];
    slot.m_iPrevious = i - 1;
    slot.m_iNext = i + 1 < iWanted ? i + 1 : -1;
    slot.m_bInUse = false;
    slot.m_Packet.BindStaticBlock(m_pSharedBuffer + static_cast<size_t>(i) * PACKET_BLOCK_SIZE,
                                  PACKET_BLOCK_SIZE, this);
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
  if (!pPacket || !m_pSlots || iCapacity <= 0) return -1;
  const uintptr_t uFirst = reinterpret_cast<uintptr_t>(&m_pSlots[0]);
  const uintptr_t uAddress = reinterpret_cast<uintptr_t>(pPacket);
  if (uAddress < uFirst) return -1;
  const uintptr_t uIndex = (uAddress - uFirst) / sizeof(SPacketSlot);
  if (uIndex >= static_cast<uintptr_t>(iCapacity)) return -1;
  return &m_pSlots[uIndex].m_Packet == pPacket ? static_cast<int>(uIndex) : -1;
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
  return &slot.m_Packet;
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
  if (iSlot < 0 || !m_pSlots[iSlot].m_bInUse) return false;
  PushFree_Unprotected(iSlot);
  return true;
}

int CBinaryPacketsPool::ReturnAllMissingPackets() {
  FUNC_STATE_ENTRY("BPP::RAMP");
  CMutexProtection lock(m_mtxPool);
  int iReturned = 0;
  const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
  for (int i = 0; i < iCapacity; ++i) {
    SBinaryPacketFields& packet = m_pSlots[i].m_Packet;
    if (packet.m_iPoolStatus.load(std::memory_order_relaxed) ==
        SBinaryPacketFields::PPS_AVAILABLE)
      continue;
    ++iReturned;
    packet.m_iPoolStatus.store(SBinaryPacketFields::PPS_AVAILABLE, std::memory_order_relaxed);
    packet.MinimalReset();
    if (m_pSlots[i].m_bInUse) PushFree_Unprotected(i);
  }
  ResizeWhenIdle_Unprotected();
  return iReturned;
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
    const SBinaryPacketFields& packet = m_pSlots[i].m_Packet;
    if (!AppendLine(szBuffer, iSize, iPos,
                    "<tr><td>%d</td><td>%d</td><td>%s</td><td>%d</td><td>%d</td></tr>", i,
                    static_cast<int>(packet.m_bptPacketType),
                    GetStatusName(packet.m_iPoolStatus.load(std::memory_order_relaxed)),
                    packet.m_iPacketLength, static_cast<int>(packet.m_dwDeviceID)))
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
    const SBinaryPacketFields& packet = m_pSlots[i].m_Packet;
    const int iStatus = packet.m_iPoolStatus.load(std::memory_order_relaxed);
    if (iStatus >= 0 && iStatus < 5) ++aiCounts[iStatus];
    if (!AppendLine(szBuffer, iSize, iPos, "Packet #%d: type=%d status=%s size=%d device=%d\r\n",
                    i, static_cast<int>(packet.m_bptPacketType), GetStatusName(iStatus),
                    packet.m_iPacketLength, static_cast<int>(packet.m_dwDeviceID)))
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
      const SBinaryPacketFields& packet = m_pSlots[i].m_Packet;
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
