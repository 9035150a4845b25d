// The input polling threads and the hub's scheduler getters.

#include <algorithm>

#include "core/FunctionState.h"
#include "messaging/hub/ManagementPollingThread.h"
#include "messaging/hub/MessagingProtocolManagement.h"

int CMessagingProtocolManagement::StartInputThreads(ISocketTrafficListener* pListener, int iCount) {
  FUNC_STATE_ENTRY("MPM::SIT");
  FUNC_STATE_PARAM(iCount);
  // Threads started after the release would be waited for by nobody.
  if (m_bReleasing.load() || !m_pScheduler) return 0;
  CStickyPtr<CManagementPollingThread> pThreads;
  {
    // The lock covers only creating and copying the pointer; the threads are started outside it.
    CMutexProtection lock(m_mtxSettings);
    if (!m_pInputThreads)
      m_pInputThreads.Reset(new AutoDeleteThreadObjectImpl<CManagementPollingThread>());
    pThreads = m_pInputThreads;
  }
  // The hub and the listener are set only while no thread runs, so a listener passed in a later
  // call is ignored until the threads have stopped.
  if (!pThreads->IsRunning()) {
    pThreads->SetProtocolManagement(this);
    if (pListener) pThreads->SetSocketTrafficListener(pListener);
  }
  if (iCount < 1) return 0;
  const int iStarted = pThreads->StartThreads(iCount);
  // Calls add up: starting 2 and then 3 threads gives 5, until a stop resets the count.
  m_iNumInputThreads.fetch_add(iStarted);
  return iStarted;
}

int CMessagingProtocolManagement::StopInputThreads() {
  FUNC_STATE_ENTRY("MPM::StIT");
  CStickyPtr<CManagementPollingThread> pThreads;
  {
    CMutexProtection lock(m_mtxSettings);
    pThreads = m_pInputThreads;
  }
  if (!pThreads) return 0;
  // Stop runs without m_mtxSettings held, so a polling thread that needs that lock can still
  // finish.
  const int iResult = pThreads->Stop();
  m_iNumInputThreads.store(0);
  return iResult;
}

int CMessagingProtocolManagement::GetMinimalReservedPacketsNumber() {
  // At least one packet is reserved even with no threads: 0 gives 1, 4 gives 4.
  return std::max(1, m_iNumInputThreads.load());
}

bool CMessagingProtocolManagement::GetLastSecondInputWaitTime(long long& llMicroseconds) {
  bool bThreads;
  {
    CMutexProtection lock(m_mtxSettings);
    // The thread object stays in place after a stop, so this stays true once threads have been set
    // up.
    bThreads = static_cast<bool>(m_pInputThreads);
  }
  llMicroseconds = bThreads
                       ? CPreciseTimer::GetRawTimeInMicroseconds(m_llLastSecondInputWaitTime.load())
                       : 0;
  return bThreads;
}

IScheduler* CMessagingProtocolManagement::GetSendingScheduler() {
  int iIndex = -1;
  IScheduler* pScheduler = GetSendingScheduler(iIndex);
  return pScheduler ? pScheduler : m_pScheduler.Get();
}

IScheduler* CMessagingProtocolManagement::GetSendingScheduler(int& iIndex) {
  ISendingContextProvider* pProvider;
  {
    CMutexProtection lock(m_mtxSettings);
    pProvider = m_pSendingContextProvider;
  }
  // The index stays -1 when there is no provider to set it.
  iIndex = -1;
  return pProvider ? pProvider->GetSendingScheduler(iIndex) : nullptr;
}

ISchedulerClock* CMessagingProtocolManagement::GetSendingSchedulerClock() {
  int iIndex = -1;
  // A provider's scheduler keeps its own time; the main one runs on the
  // injected clock when there is one.
  return GetSendingScheduler(iIndex) ? nullptr : m_pSchedulerClock;
}
