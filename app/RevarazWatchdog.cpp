// The hardware watchdog (see RevarazWatchdog.h).
#include "app/RevarazWatchdog.h"

#include <cstring>

#include "app/Gpio.h"
#include "app/HardwareContext.h"
#include "app/RevarazCaptureDevice.h"
#include "core/FunctionState.h"
#include "core/TextLogger.h"

namespace {

// The pointer member is const and must be set in the initializer list, so the null check sits
// here; a null context gives a null GPIO, and the pin writes are then skipped.
CGpio* GpioOf(ICommonContext* pContext) { return pContext ? pContext->GetGPIO() : nullptr; }

}  // namespace

CRevarazWatchdog::CRevarazWatchdog(ICommonContext* pContext, ISchedulerClock* pClock)
    : m_pGpio(GpioOf(pContext)), m_pClock(pClock) {
  FUNC_STATE_ENTRY("RWD::RWD");
  // Without a hardware context both pins stay -1, which the code below treats as no pin.
  CHardwareContext* pHardware = pContext ? pContext->GetHardwareContext() : nullptr;
  if (pHardware) {
    m_iEnablePin = pHardware->GetWDogEnablePort();
    m_iPulsePin = pHardware->GetWDogPulsePort();
    m_bLongTime = pHardware->HasLongTimeWDog();
  }
  if (pContext) m_pScheduler = pContext->GetScheduler();
  m_evWake.Reset();
  if (m_pGpio && m_iEnablePin >= 0) m_pGpio->Set(m_iEnablePin, 0);
  if (m_pGpio && m_iPulsePin >= 0) m_pGpio->Set(m_iPulsePin, 0);
  Wait(kPulseHighMicroseconds);
  Pulse();
}

CRevarazWatchdog::~CRevarazWatchdog() {
  FUNC_STATE_ENTRY("RWD::~");
  TerminateThread();
  {
    std::unique_lock<std::mutex> lock(m_mtxThread);
    // Passes at once when no pulse thread was started, as the flag is then still false.
    m_cvThreadEnded.wait(lock, [this] { return !m_bThreadActive; });
  }
  if (m_bDisableOnDestruction.load()) Disable();
}

bool CRevarazWatchdog::Start() {
  FUNC_STATE_ENTRY("RWD::Start");
  if (m_bLongTime) {
    if (m_pScheduler &&
        m_pScheduler->Schedule(kJobPeriodMicroseconds, "Hardware Watchdog Pulse", this, nullptr, nullptr,
                               nullptr, 0))
      return true;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Failed to schedule the hardware watchdog pulse.");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_mtxThread);
    // A second call while the thread lives reports success and starts no other.
    if (m_bThreadActive) return true;
    m_bThreadActive = true;
  }
  // Running before the thread exists: a TerminateThread that comes before
  // the thread's first pulse still ends it.
  m_bRunning.store(true);
  if (StartThread("Hardware Watchdog Pulse", nullptr, nullptr)) return true;
  // Both flags are taken back: with m_bThreadActive left true the destructor would wait forever
  // for a thread that never ran, and a later Start would wrongly report success.
  m_bRunning.store(false);
  {
    std::lock_guard<std::mutex> lock(m_mtxThread);
    m_bThreadActive = false;
  }
  m_cvThreadEnded.notify_all();
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                  "Failed to start the hardware watchdog thread: %d %s", GetLastError(),
                  strerror(GetLastError()));
  return false;
}

void CRevarazWatchdog::Pulse() {
  if (!m_pGpio || m_iPulsePin < 0) return;
  m_pGpio->Set(m_iPulsePin, 1);
  Wait(kPulseHighMicroseconds);
  m_pGpio->Set(m_iPulsePin, 0);
}

void CRevarazWatchdog::Disable() {
  if (m_pGpio && m_iEnablePin >= 0) m_pGpio->Set(m_iEnablePin, 1);
}

void CRevarazWatchdog::TerminateThread() {
  // Cleared before the signal: a thread woken first could still read true and go round again.
  m_bRunning.store(false);
  m_evWake.Signal();
}

void CRevarazWatchdog::RemovePulseJob() {
  if (m_pScheduler) (void)m_pScheduler->RemoveTask(this, nullptr);
}

int CRevarazWatchdog::ThreadMain(void*) {
  FUNC_STATE_ENTRY("RWD::TM");
  do {
    Pulse();
    Wait(kThreadPeriodMicroseconds);
  } while (m_bRunning.load());
  // Clears the signal TerminateThread left, so later waits on this event are not cut short. Done
  // while m_bThreadActive is still true, so no new pulse thread can have started yet.
  m_evWake.Reset();
  // The last touch of this object: the destructor may run right after.
  std::lock_guard<std::mutex> lock(m_mtxThread);
  m_bThreadActive = false;
  m_cvThreadEnded.notify_all();
  return 0;
}

void CRevarazWatchdog::TimeArrived(IScheduler*, void*, int, bool& bReschedule) {
  FUNC_STATE_ENTRY("RWD::TA");
  Pulse();
  bReschedule = true;
}

// The event's own timeout is in milliseconds: 500000 becomes 500 and 1000 becomes 1, while
// anything under 1000 is cut to 0.
void CRevarazWatchdog::Wait(long long llMicroseconds) {
  if (m_pClock) {
    m_pClock->WaitForEvent(m_evWake, llMicroseconds);
  } else {
    (void)m_evWake.Wait(static_cast<unsigned long>(llMicroseconds / 1000));
  }
}
