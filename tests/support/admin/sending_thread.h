// The board's sending context for the administration tests: a scheduler
// run by a thread of its own, as the capture device runs it.
#pragma once

#include <atomic>
#include <thread>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace vrxtest {

class CSendingThread final : public ISendingContextProvider {
 public:
  CSendingThread() : m_pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>()) {
    m_thread = std::thread([this] {
      while (!m_bStop.load()) m_pScheduler->Wait(m_evWake);
    });
  }
  ~CSendingThread() {
    m_bStop.store(true);
    (void)m_evWake.Signal();
    m_thread.join();
    (void)m_pScheduler->AbortAll();
  }
  CSendingThread(const CSendingThread&) = delete;
  CSendingThread& operator=(const CSendingThread&) = delete;
  IScheduler* GetSendingScheduler(int& iIndex) override {
    iIndex = 0;
    return m_pScheduler.Get();
  }

 private:
  CStickyPtr<IScheduler> m_pScheduler;
  CWinEvent m_evWake;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

}  // namespace vrxtest
