// The object behind the "VRX Polling" input threads.

#include "messaging/hub/ManagementPollingThread.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// The polling object whose thread this is (null on other threads), so that
// no thread waits for itself to end.
thread_local const CManagementPollingThread* t_pOwnObject = nullptr;

}  // namespace

CManagementPollingThread::CManagementPollingThread() { m_evAllEnded.Signal(); }

CManagementPollingThread::~CManagementPollingThread() {
  CMutexProtection lock(m_mtxThread);
  m_pHub.Reset();
}

void CManagementPollingThread::SetProtocolManagement(CMessagingProtocolManagement* pHub) {
  CStickyPtr<CMessagingProtocolManagement> pOld;
  {
    CMutexProtection lock(m_mtxThread);
    if (m_pHub.Get() == pHub) return;
    pOld = m_pHub;
    m_pHub.Reset(pHub);
  }
  // The old hub goes after the lock: its last release may tear it down.
}

void CManagementPollingThread::SetSocketTrafficListener(ISocketTrafficListener* pListener) {
  CMutexProtection lock(m_mtxThread);
  m_pListener = pListener;
}

int CManagementPollingThread::StartThreads(int iCount) {
  FUNC_STATE_ENTRY("MPT::STs");
  FUNC_STATE_PARAM(iCount);
  int iStarted = 0;
  m_bRunning.store(true);
  // The threads of this start stop at the next Stop; the generation goes to
  // each as its argument.
  const int iGeneration = m_iGeneration.load();
  for (int i = 0; i < iCount; ++i) {
    AddRef();  // the new thread's, given back at its end
    {
      CMutexProtection lock(m_mtxThread);
      if (m_iThreadsRunning++ == 0) m_evAllEnded.Reset();
    }
    if (!StartThread("VRX Polling", reinterpret_cast<void*>(static_cast<intptr_t>(iGeneration)),
                     nullptr)) {
      ThreadEnded();
      Release();
      continue;
    }
    ++iStarted;
  }
  return iStarted;
}

int CManagementPollingThread::ThreadMain(void* pArgument) {
  FUNC_STATE_ENTRY("MPT::TM");
  const int iGeneration = static_cast<int>(reinterpret_cast<intptr_t>(pArgument));
  FUNC_STATE_PARAM(iGeneration);
  t_pOwnObject = this;
  CWinEvent evWake;
  {
    CStickyPtr<CMessagingProtocolManagement> pHub;
    ISocketTrafficListener* pListener = nullptr;
    {
      CMutexProtection lock(m_mtxThread);
      pHub = m_pHub;
      pListener = m_pListener;
      m_vWakeEvents.push_back(&evWake);
    }
    if (pHub) PollUntilStopped(pHub.Get(), pListener, evWake, iGeneration);
    CMutexProtection lock(m_mtxThread);
    m_vWakeEvents.erase(std::find(m_vWakeEvents.begin(), m_vWakeEvents.end(), &evWake));
  }
  // The hub and the scheduler are given up before the end is told.
  t_pOwnObject = nullptr;
  ThreadEnded();
  Release();  // the object may go here
  return 0;
}

void CManagementPollingThread::PollUntilStopped(CMessagingProtocolManagement* pHub,
                                                ISocketTrafficListener* pListener,
                                                CWinEvent& evWake, int iGeneration) {
  FUNC_STATE_ENTRY("MPT::PUS");
  CStickyPtr<IScheduler> pScheduler(pHub->GetScheduler());
  if (!pScheduler) return;
  ISchedulerClock* pClock = pHub->m_pSchedulerClock;
  while (IsCurrent(iGeneration)) {
    pHub->Poll();
    if (!IsCurrent(iGeneration)) break;
    long long llNext = 0;
    const bool bKnown = pScheduler->GetTimeToNextTask(llNext);
    if (pListener) {
      const ISocketTrafficListener::EWaitResult eResult =
          pListener->Wait(static_cast<unsigned int>(GetRoundWait(bKnown, llNext)));
      if (eResult == ISocketTrafficListener::WaitServed ||
          eResult == ISocketTrafficListener::WaitTimedOut)
        continue;
    }
    if (!IsCurrent(iGeneration)) break;
    m_llWaitTime.fetch_add(SleepRound(pClock, evWake, bKnown, llNext));
    evWake.Reset();
  }
}

long long CManagementPollingThread::SleepRound(ISchedulerClock* pClock, CWinEvent& evWake,
                                               bool bKnown, long long llNext) {
  if (!pClock) {
    const long long llStart = CPreciseTimer::GetCurrentRawTime();
    evWake.Wait(static_cast<unsigned long>(GetRoundWait(bKnown, llNext)));
    return std::max(0LL, CPreciseTimer::GetCurrentRawTime() - llStart);
  }
  // The injected clock stands still between the test's steps: the sleep is
  // the exact time to the next job on it, so that a thread never spins on a
  // job that is due in less than a millisecond.
  const long long llLimit = kMaxRoundWaitMs * 1000LL;
  const long long llWait = bKnown ? std::min(std::max(llNext, 0LL), llLimit) : llLimit;
  const long long llStart = pClock->GetMonotonicMicroseconds();
  pClock->WaitForEvent(evWake, llWait);
  return CPreciseTimer::GetRawTimeFromMicroseconds(
      std::max(0LL, pClock->GetMonotonicMicroseconds() - llStart));
}

void CManagementPollingThread::ThreadEnded() {
  CMutexProtection lock(m_mtxThread);
  if (--m_iThreadsRunning == 0) m_evAllEnded.Signal();
}

int CManagementPollingThread::Stop() {
  FUNC_STATE_ENTRY("MPT::Stop");
  m_bRunning.store(false);
  m_iGeneration.fetch_add(1);
  CMutexProtection lock(m_mtxThread);
  for (CWinEvent* pEvent : m_vWakeEvents) pEvent->Signal();
  return 0;
}

int CManagementPollingThread::GetNumThreadsRunning() {
  CMutexProtection lock(m_mtxThread);
  return m_iThreadsRunning;
}

bool CManagementPollingThread::WaitForThreadsToEnd(int iMilliseconds) {
  FUNC_STATE_ENTRY("MPT::WFTTE");
  FUNC_STATE_PARAM(iMilliseconds);
  if (t_pOwnObject == this) return false;
  CPreciseTimer timer;
  timer.StartTimer();
  for (;;) {
    if (GetNumThreadsRunning() == 0) return true;
    unsigned long ulWait = INFINITE_TIMEOUT;
    if (iMilliseconds >= 0) {
      const long long llLeft = iMilliseconds - static_cast<long long>(timer.GetTime() / 1000);
      if (llLeft <= 0) return GetNumThreadsRunning() == 0;
      ulWait = static_cast<unsigned long>(llLeft);
    }
    m_evAllEnded.Wait(ulWait);
  }
}

long long CManagementPollingThread::GetAndResetRawWaitTime() {
  ISocketTrafficListener* pListener;
  {
    CMutexProtection lock(m_mtxThread);
    pListener = m_pListener;
  }
  long long llTotal = m_llWaitTime.exchange(0);
  if (pListener) llTotal += pListener->GetAndResetRawWaitTime();
  return llTotal;
}

int CManagementPollingThread::GetRoundWait(bool bKnown, long long llMicroseconds) {
  if (!bKnown) return kMaxRoundWaitMs;
  const long long llMilliseconds = std::max(0LL, llMicroseconds / 1000);
  return llMilliseconds > kMaxRoundWaitMs - 1 ? kMaxRoundWaitMs : static_cast<int>(llMilliseconds);
}
