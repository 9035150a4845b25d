// CConnectionContextsList: the connection contexts through which one remote
// capture device is reachable, in the order they were added; the first is
// the device's default context. The list holds one reference on each.
//
// The list's mutex guards the list only. Operations that ask the contexts
// something take a referenced copy of the list under the mutex and call the
// contexts after releasing it, so a context may call back into the hub.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/PeriodicSummary.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "records/MonitorMessage.h"

class CMessagingConnnectionContext;

class CConnectionContextsList {
 public:
  using CContextsSnapshot = std::vector<CStickyPtr<CMessagingConnnectionContext>>;

  CConnectionContextsList() = default;
  ~CConnectionContextsList() { ReleaseAll(); }
  CConnectionContextsList(const CConnectionContextsList&) = delete;
  CConnectionContextsList& operator=(const CConnectionContextsList&) = delete;

  // References and appends the context (null is ignored; callers check
  // FindContext first: no duplicate test here).
  void AddContext(CMessagingConnnectionContext* pContext);
  // Removes the first occurrence and releases it; true only when it was
  // the default (first) context.
  bool RemoveContext(CMessagingConnnectionContext* pContext);
  bool FindContext(CMessagingConnnectionContext* pContext) const;
  // The first context, referenced in the scope; null when empty.
  CMessagingConnnectionContext* GetDefault(CStickyScope& scope) const;
  // The context with the shortest write queue, then the smallest interface
  // priority value; on a full tie the earlier one. Referenced in the scope.
  CMessagingConnnectionContext* GetMostAvailable(CStickyScope& scope) const;
  void SetTitle(const std::wstring& wsTitle) const;
  // The sum of every context's sent (received) summary.
  void GetSentSummary(CPeriodicSummary& summary) const;
  void GetReceivedSummary(CPeriodicSummary& summary) const;
  // One route entry per context accepted by this unit's servers whose
  // remote address is known; the number appended.
  int FillRoutingStatisticsMessage(SMonitorMessage& message) const;
  void ReleaseAll();
  int GetSize() const;
  // A copy of the list, each context referenced.
  void Snapshot(CContextsSnapshot& vContexts) const;

 private:
  mutable CMutualExclusion m_mtxList;
  std::list<CMessagingConnnectionContext*> m_lContexts GUARDED_BY(m_mtxList);  // each referenced
};
