// The packets of a loss-less stream by serial; see the header.
#include "transport/stream/LossLessPacketsMap.h"

#include <algorithm>
#include <new>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"

CLossLessPacketsMap::CLossLessPacketsMap(int iCapacity)
    : m_iCapacity(iCapacity < 1 ? 1 : iCapacity) {
  // No exception leaves the map: IsValid tells the owner when memory failed.
  try {
    m_vEntries.reserve(static_cast<size_t>(m_iCapacity));
  } catch (const std::bad_alloc&) {
  }
}

CLossLessPacketsMap::~CLossLessPacketsMap() { Clear(); }

namespace {
bool SerialLess(const SLossLessPacketEntry& entry, uint32_t uSerial) {
  return entry.m_uSerial < uSerial;
}
}  // namespace

bool CLossLessPacketsMap::Insert(const SLossLessPacketEntry& entry) {
  FUNC_STATE_ENTRY("LLPM::Ins");
  if (!entry.m_pPacket || GetSize() >= m_iCapacity || !IsValid()) return false;
  // Output serials only grow: the common case appends.
  if (m_vEntries.empty() || m_vEntries.back().m_uSerial < entry.m_uSerial) {
    m_vEntries.push_back(entry);
    return true;
  }
  auto it = std::lower_bound(m_vEntries.begin(), m_vEntries.end(), entry.m_uSerial, SerialLess);
  if (it != m_vEntries.end() && it->m_uSerial == entry.m_uSerial) return false;
  m_vEntries.insert(it, entry);  // within the reserved room: no allocation
  return true;
}

int CLossLessPacketsMap::Find(uint32_t uSerial) const {
  auto it = std::lower_bound(m_vEntries.begin(), m_vEntries.end(), uSerial, SerialLess);
  if (it == m_vEntries.end() || it->m_uSerial != uSerial) return -1;
  return static_cast<int>(it - m_vEntries.begin());
}

void CLossLessPacketsMap::Remove(int iIndex) {
  FUNC_STATE_ENTRY("LLPM::Rem");
  if (iIndex < 0 || iIndex >= GetSize()) return;
  SBinaryPacketFields* pPacket = m_vEntries[static_cast<size_t>(iIndex)].m_pPacket;
  m_vEntries.erase(m_vEntries.begin() + iIndex);
  bool bReturn = false;
  {
    CMutexProtection lock(pPacket->m_mtxPacket);
    // A writer that still hands it out changes its status only under this
    // mutex, and lets it go itself; a send under way may end meanwhile,
    // without the mutex, which the exchange of LeaveKeepingMap allows for.
    int32_t iStatus = SBinaryPacketFields::PPS_LOCKED;
    if (!pPacket->m_iPoolStatus.compare_exchange_strong(iStatus, SBinaryPacketFields::PPS_SEND_ONCE)) {
      int iSeen = 0;
      (void)pPacket->LeaveKeepingMap(bReturn, iSeen);
    }
  }
  // Given back with its mutex free (see SBinaryPacketFields::HandleTransportDone).
  if (bReturn) pPacket->ReturnPacket();
}

void CLossLessPacketsMap::Clear() {
  while (!m_vEntries.empty()) Remove(GetSize() - 1);
}

void CLossLessPacketsMap::Log(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity,
                              const wchar_t* wszTitle) const {
  if (!mu::IsLoggerAccepting(pLogger, eSeverity)) return;
  for (const SLossLessPacketEntry& entry : m_vEntries) {
    CXMLLogMessage message(wszTitle);
    message.AddParameter(L"Index", static_cast<long long>(entry.m_uSerial));
    message.AddParameter(L"Status", static_cast<int>(entry.m_pPacket->m_iPoolStatus.load()));
    message.AddParameter(L"Timestamp", entry.m_llLastSendTime);
    message.AddParameter(L"SentCount", entry.m_iSendCount);
    message.Send(pLogger, eSeverity);
  }
}
