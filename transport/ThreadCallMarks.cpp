// The thread's callback marks (see ThreadCallMarks.h).
#include "transport/ThreadCallMarks.h"

namespace {
// Chains each thread's marks into its own list, without a lock; marks must therefore end in
// reverse order of creation.
thread_local const CThreadCallMark* t_pInnermost = nullptr;
}  // namespace

CThreadCallMark::CThreadCallMark(const void* pOwner) : m_pOwner(pOwner), m_pOuter(t_pInnermost) {
  t_pInnermost = this;
}

CThreadCallMark::~CThreadCallMark() { t_pInnermost = m_pOuter; }

int CThreadCallMark::CountOnThisThread(const void* pOwner) {
  int iCount = 0;
  // Nested marks count separately: owners A, B, A give 2 for A.
  for (const CThreadCallMark* p = t_pInnermost; p; p = p->m_pOuter)
    if (p->m_pOwner == pOwner) ++iCount;
  return iCount;
}
