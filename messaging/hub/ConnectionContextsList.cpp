// The connection contexts of one remote capture device.

#include "messaging/hub/ConnectionContextsList.h"

#include <algorithm>

#include "core/FunctionState.h"
#include "messaging/connection/MessagingConnectionContext.h"

// Keeps a device's contexts in order of arrival, taking a reference when one is added and giving
// it back on removal or in ReleaseAll. Lookups hand a context out through the caller's scope,
// which keeps it referenced after the mutex is released. Operations that question the contexts
// first call Snapshot and then work on that copy, so a context removed meanwhile by another thread
// stays alive until the loop is done.
void CConnectionContextsList::AddContext(CMessagingConnnectionContext* pContext) {
  if (!pContext) return;
  pContext->AddRef();
  CMutexProtection lock(m_mtxList);
  m_lContexts.push_back(pContext);
}

bool CConnectionContextsList::RemoveContext(CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("CCL::RC");
  if (!pContext) return false;
  bool bWasDefault = false;
  {
    CMutexProtection lock(m_mtxList);
    auto it = std::find(m_lContexts.begin(), m_lContexts.end(), pContext);
    if (it == m_lContexts.end()) return false;
    // This has to be worked out before erase, which invalidates the iterator. A false result
    // covers three cases: null, a context not in the list, and a removed context that was not the
    // first.
    bWasDefault = it == m_lContexts.begin();
    m_lContexts.erase(it);
  }
  pContext->Release();  // the caller still holds its own reference
  return bWasDefault;
}

bool CConnectionContextsList::FindContext(CMessagingConnnectionContext* pContext) const {
  if (!pContext) return false;
  CMutexProtection lock(m_mtxList);
  return std::find(m_lContexts.begin(), m_lContexts.end(), pContext) != m_lContexts.end();
}

CMessagingConnnectionContext* CConnectionContextsList::GetDefault(CStickyScope& scope) const {
  CMutexProtection lock(m_mtxList);
  if (m_lContexts.empty()) return nullptr;
  CMessagingConnnectionContext* pContext = m_lContexts.front();
  // The scope takes its reference while the mutex is held; otherwise another thread could remove
  // and release the context before the caller has hold of it.
  scope.Assign(pContext);
  return pContext;
}

CMessagingConnnectionContext* CConnectionContextsList::GetMostAvailable(CStickyScope& scope) const {
  FUNC_STATE_ENTRY("CCL::GMA");
  CContextsSnapshot vContexts;
  Snapshot(vContexts);
  CMessagingConnnectionContext* pChoice = nullptr;
  int iChoiceQueue = 0;
  int iChoicePriority = 0;
  for (auto& pContext : vContexts) {
    // Queue length and priority are read once per context and kept, because the queue may change
    // while the loop runs. With (queue, priority) pairs (3,0), (1,20), (1,10), the second wins on
    // queue and then the third on priority.
    const int iQueue = pContext->GetCurrentWriteQueueLength();
    const int iPriority = pContext->GetInterfacePriority();
    if (!pChoice || iQueue < iChoiceQueue ||
        (iQueue == iChoiceQueue && iPriority < iChoicePriority)) {
      pChoice = pContext.Get();
      iChoiceQueue = iQueue;
      iChoicePriority = iPriority;
    }
  }
  // The choice moves into the caller's scope before the snapshot gives up its references on
  // return. With an empty list the choice is null.
  scope.Assign(pChoice);
  return pChoice;
}

void CConnectionContextsList::SetTitle(const std::wstring& wsTitle) const {
  CContextsSnapshot vContexts;
  Snapshot(vContexts);
  for (auto& pContext : vContexts) pContext->SetTitle(wsTitle.c_str());
}

void CConnectionContextsList::GetSentSummary(CPeriodicSummary& summary) const {
  summary.Reset();
  CContextsSnapshot vContexts;
  Snapshot(vContexts);
  for (auto& pContext : vContexts) summary += pContext->GetSentSummary();
}

void CConnectionContextsList::GetReceivedSummary(CPeriodicSummary& summary) const {
  summary.Reset();
  CContextsSnapshot vContexts;
  Snapshot(vContexts);
  for (auto& pContext : vContexts) {
    const CPeriodicSummary received = pContext->GetReceivedSummary();
    summary += received;
  }
}

int CConnectionContextsList::FillRoutingStatisticsMessage(SMonitorMessage& message) const {
  FUNC_STATE_ENTRY("CCL::FRSM");
  CContextsSnapshot vContexts;
  Snapshot(vContexts);
  int iEntries = 0;
  for (auto& pContext : vContexts) {
    if (!pContext->IsAccepted()) continue;
    SMonitorMessage::SRouteStatisticsEntry entry;
    if (!pContext->GetAnyRemoteAddress(entry.m_sAddress)) continue;
    const CPeriodicSummary received = pContext->GetReceivedSummary();
    // Both directions of the last period are added: 300 bytes received and 200 sent give 500.
    entry.m_iSize = received.GetLastPeriodBytes() + pContext->GetSentSummary().GetLastPeriodBytes();
    message.m_vRouteStatistics.push_back(entry);
    ++iEntries;
  }
  return iEntries;
}

void CConnectionContextsList::ReleaseAll() {
  std::list<CMessagingConnnectionContext*> lTaken;
  {
    CMutexProtection lock(m_mtxList);
    // Swapping empties the list in one step, so the Release calls, which may destroy contexts, run
    // without the mutex.
    lTaken.swap(m_lContexts);
  }
  for (CMessagingConnnectionContext* pContext : lTaken) pContext->Release();
}

int CConnectionContextsList::GetSize() const {
  CMutexProtection lock(m_mtxList);
  return static_cast<int>(m_lContexts.size());
}

void CConnectionContextsList::Snapshot(CContextsSnapshot& vContexts) const {
  // Clearing before the lock drops references left from earlier use outside the mutex.
  vContexts.clear();
  CMutexProtection lock(m_mtxList);
  vContexts.reserve(m_lContexts.size());
  for (CMessagingConnnectionContext* pContext : m_lContexts) vContexts.emplace_back(pContext);
}
