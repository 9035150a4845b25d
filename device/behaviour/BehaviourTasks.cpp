// The behaviour's jobs on the hub's schedulers and its life cycle: the
// periodic jobs placed at preparation and taken off at termination, the
// scheduled restart, the restart (or sleep) of a unit left without
// connections, sleep on command, and the return to sleep after an input
// port woke the unit. Every job has the behaviour as its context; the
// board does the sleeping, the shutting down and the restarting.
#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TimeComponents.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "device/behaviour/ModemsSet.h"
#include "device/behaviour/PortForwardingAgents.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// The scheduler delays in this file are in microseconds, so the periods are built from this unit
// in 64 bits. An hour is already 3,600,000,000, more than a 32-bit integer holds.
constexpr long long kMicrosecondsPerSecond = 1000000LL;
constexpr long long kMicrosecondsPerMinute = 60LL * kMicrosecondsPerSecond;
constexpr long long kMicrosecondsPerHour = 3600LL * kMicrosecondsPerSecond;
constexpr long long kTimeAlivePeriod = 60LL * kMicrosecondsPerSecond;
constexpr long long kModifyRatesPeriod = kMicrosecondsPerSecond;
constexpr long long kReturnPtzPeriod = kMicrosecondsPerSecond;
constexpr long long kCheckStoragePeriod = 300LL * kMicrosecondsPerSecond;
// A sleep command must leave the unit asleep at least this long.
constexpr int kMinSleepMinutes = 2;
// The same floor as kMinSleepMinutes, in the unit ProcessSleepUntilCommand compares: a wake-up 119
// seconds ahead is refused, one 120 seconds ahead is taken.
constexpr long long kMinSleepUntilSeconds = 120;

// Shared by the refusals of both sleep commands. The parameter logged with it (Minutes, Time or
// Seconds) tells which check refused.
const wchar_t kInvalidSleepText[] = L"Invalid time to sleep";
const char kInsaneClockReason[] = "Sleep while current time is insane";

// Removes every job of the function with this context and parameter; the
// number removed.
int RemoveJobs(IScheduler* pScheduler, PFN_SCHED_TIME_ARRIVED pfn, void* pContext, int iParam) {
  // Without a scheduler there is nothing to remove. CancelConnectionlessReset passes its pointer
  // on unchecked and relies on this.
  if (!pScheduler) return 0;
  int iRemoved = 0;
  while (pScheduler->RemoveTask(nullptr, pfn, pContext, iParam)) ++iRemoved;
  return iRemoved;
}

// The current calendar time, in seconds since 1970, and as local time.
unsigned long long CurrentLocalTime(mu::STimeComponents& tc) {
  // The clock is read once, so the components that the callers check for sanity and the seconds
  // they add the sleep to belong to the same moment.
  const unsigned long long ullNow = mu::GetCurrentUTCTime();
  mu::GetLocalTimeComponents(ullNow, tc);
  return ullNow;
}

}  // namespace

// ---- Periodic jobs ----------------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::ScheduleTasks() {
  // Gives the number of jobs placed, 0 without a main scheduler. It may run again for every
  // preparation, so a job is taken off before it is placed anew.
  FUNC_STATE_ENTRY("CDBB::ST");
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  IScheduler* pMain = pHub ? pHub->GetScheduler() : nullptr;
  if (!pMain) return 0;
  int iPtzEngines = 0;
  int iRestartHours = 0;
  int iActiveConnections = 0;
  EStorageFunctionalState eStorage = SFS_UNKNOWN;
  bool bStorageWarning = false;
  {
    // Everything needed from the records is copied in one locked block, and the schedulers are
    // called with the lock released. ScheduleConnectionlessReset, called further down, takes the
    // lock itself.
    CMutexProtection lock(m_mtxState);
    iPtzEngines = static_cast<int>(m_Records.m_Config.m_vPtzEngines.size());
    iRestartHours = m_Records.m_Status.m_iRestartPeriod;
    iActiveConnections = m_iActiveConnectionsCount;
    eStorage = m_Records.m_Extension.m_Storage.m_eFunctionalState;
    bStorageWarning = m_Records.m_Rules.m_SMSRules.m_bSendOnStorageEvent;
  }
  int iScheduled = 0;
  // Context and parameter are fixed at this and 0, the same pair the RemoveJobs calls look for. A
  // job placed with other values would not be found by them.
  auto schedule = [&](IScheduler* pScheduler, long long llDelay, const char* szName,
                      PFN_SCHED_TIME_ARRIVED pfn) {
    if (pScheduler->Schedule(llDelay, szName, nullptr, pfn, nullptr, this, 0)) ++iScheduled;
  };

  // The time-alive report goes out on the sending thread's scheduler (the
  // main one without that thread). An earlier job is taken off both, so a
  // second preparation does not double it wherever it was placed.
  IScheduler* pSending = pHub->GetSendingScheduler();
  RemoveJobs(pMain, &SendAliveTime, this, 0);
  if (pSending && pSending != pMain) RemoveJobs(pSending, &SendAliveTime, this, 0);
  // The removal above does not depend on the flag, so a preparation after the flag was cleared
  // leaves the report off.
  if (pSending && m_bSendTimeAlive.load())
    schedule(pSending, kTimeAlivePeriod, SEND_TIME_ALIVE_JOB, &SendAliveTime);

  RemoveJobs(pMain, &ModifyRatesTime, this, 0);
  schedule(pMain, kModifyRatesPeriod, MODIFY_RATES_JOB, &ModifyRatesTime);

  // Taken off first as well: the job repeats itself and would otherwise run
  // once more per preparation.
  RemoveJobs(pMain, &ReturnPtzCameraTime, this, 0);
  // A unit whose new configuration has no PTZ engines has still lost its earlier job by the
  // removal above.
  if (iPtzEngines > 0) schedule(pMain, kReturnPtzPeriod, RETURN_PTZ_CAMERA_JOB, &ReturnPtzCameraTime);

  if (RescheduleRestart(pMain, iRestartHours)) ++iScheduled;

  // A unit prepared without connections starts its idle countdown at once. With connections
  // nothing is placed here.
  if (iActiveConnections == 0) iScheduled += ScheduleConnectionlessReset(pMain);

  // Only missing storage is looked at again, after 300 seconds. Other states that are not OK,
  // SFS_UNKNOWN among them, get no job here, just a phone text if the rules ask for one.
  if (eStorage == SFS_MISSING) {
    RemoveJobs(pMain, &TimeToCheckStorageFunctionalState, this, 0);
    schedule(pMain, kCheckStoragePeriod, CHECK_STORAGE_JOB, &TimeToCheckStorageFunctionalState);
  } else if (eStorage != SFS_OK && bStorageWarning) {
    SendStorageFunctionalStatePhoneTextWarning(eStorage);
  }

  // Taken off before it is placed, as with the jobs above, so that a repeated preparation keeps a
  // single idle counter.
  if (m_pUDPAgents) {
    m_pUDPAgents->UnscheduleIdleCounter(pMain);
    iScheduled += m_pUDPAgents->ScheduleIdleCounter(pMain);
  }
  return iScheduled;
}

// The old restart goes before the hours are checked, so a period of zero or less switches the
// scheduled restart off. The hours are widened before the multiplication: 24 hours are
// 86,400,000,000 microseconds, which would overflow an int.
bool CCaptureDeviceBehaviorBase::RescheduleRestart(IScheduler* pMain, int iHours) {
  RemoveJobs(pMain, &RestartSystemTime, this, 0);
  if (iHours <= 0) return false;
  if (pMain->Schedule(static_cast<long long>(iHours) * kMicrosecondsPerHour, RESTART_DEVICE_JOB,
                      nullptr, &RestartSystemTime, nullptr, this, 0))
    return true;
  // Logged because the caller only sees an uncounted job, the same result as for a period that is
  // switched off.
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Warning,
                                 L"The restart of the device could not be scheduled");
  return false;
}

// Takes off part of the jobs only. The PTZ return, the connectionless reset, the turning on of
// modems, the sleep after a port wake-up and the restoring of output ports stay until Terminate
// removes them.
void CCaptureDeviceBehaviorBase::UnscheduleTasks() {
  FUNC_STATE_ENTRY("CDBB::UT");
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  IScheduler* pMain = pHub ? pHub->GetScheduler() : nullptr;
  if (!pMain) return;
  if (m_pUDPAgents) m_pUDPAgents->UnscheduleIdleCounter(pMain);
  RemoveJobs(pMain, &ModifyRatesTime, this, 0);
  RemoveJobs(pMain, &RestartSystemTime, this, 0);
  RemoveJobs(pMain, &TimeToCheckStorageFunctionalState, this, 0);
  RemoveJobs(pMain, &SendAliveTime, this, 0);
  // ScheduleTasks may have put the time-alive report on either scheduler, so both are searched,
  // the main one just once when they are the same.
  IScheduler* pSending = pHub->GetSendingScheduler();
  if (pSending && pSending != pMain) RemoveJobs(pSending, &SendAliveTime, this, 0);
}

// ---- Life cycle -------------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::SignalTermination() {
  // The flag is set before the event, so a thread woken by the event already finds the flag true.
  m_bTerminating.store(true);
  m_evTermination.Signal();
}

void CCaptureDeviceBehaviorBase::Terminate() {
  FUNC_STATE_ENTRY("CDBB::T");
  // First, so that the modem and GPS threads waiting on it end at once.
  SignalTermination();
  UnscheduleTasks();
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (IScheduler* pMain = pHub ? pHub->GetScheduler() : nullptr) {
    // The jobs UnscheduleTasks keeps would otherwise still restart, sleep or
    // drive ports after the end, on a behaviour that may be gone.
    RemoveJobs(pMain, &ReturnPtzCameraTime, this, 0);
    CancelPtzStops();
    RemoveJobs(pMain, &TimeForNoConnectionRestart, this, 0);
    // The parameter is 1 because SleepWithModemsDisabled schedules the job with 1. A removal with
    // 0, as for the neighbouring jobs, would miss it.
    RemoveJobs(pMain, &TimeToEnableModems, this, 1);
    RemoveJobs(pMain, &TimeToSleep, this, 0);
    int iOutputPorts = 0;
    {
      // Only the count is taken under the lock. The port index is the parameter of its restore
      // job, so each configured port needs a removal of its own.
      CMutexProtection lock(m_mtxState);
      iOutputPorts = static_cast<int>(m_Records.m_Config.m_vOutPorts.size());
    }
    for (int iPort = 0; iPort < iOutputPorts; ++iPort)
      RemoveJobs(pMain, &RestorePortValue, this, iPort);
  }
  // The receivers are only told to end here and keep their slots. DeleteMediaStreamReceivers is
  // what waits for their threads. This and the steps below run even when there was no hub or
  // scheduler.
  TerminateMediaStreamReceivers();
  if (m_pTCPAgents) m_pTCPAgents->DisconnectAll();
  if (m_pUDPAgents) m_pUDPAgents->DisconnectAll();
  if (m_pModems) m_pModems->RemoveAll();
  if (pHub) pHub->UnregisterActiveConnectionsCountProbe(this);
}

// A negative time waits without limit, until SignalTermination sets the event.
bool CCaptureDeviceBehaviorBase::WaitForTermination(int iMilliseconds) {
  return m_evTermination.Wait(iMilliseconds < 0 ? INFINITE_TIMEOUT
                                                : static_cast<unsigned long>(iMilliseconds));
}

void CCaptureDeviceBehaviorBase::RestartSystemTime(IScheduler*, void* pContext, int,
                                                   bool& bReschedule) {
  // The job runs once and does not repeat itself. The next restart is placed by the ScheduleTasks
  // call of a later preparation.
  bReschedule = false;
  static_cast<CCaptureDeviceBehaviorBase*>(pContext)->RestartSystem("scheduled system restart");
}

// ---- Without connections ----------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::ScheduleConnectionlessReset(IScheduler* pScheduler) {
  // Returns 1 or 0 so that ScheduleTasks can add it to its count. Connection parameters that are
  // absent, name no connection or have no positive idle time place no countdown.
  if (!pScheduler) return 0;
  int iMinutes = 0;
  {
    CMutexProtection lock(m_mtxState);
    const SApplicationConnectionParams* pParams = m_pConnectionParams;
    if (!pParams || pParams->m_eConnectionType == CT_NO_CONNECTION ||
        !pParams->m_bMaxIdleTimeEnabled || pParams->m_iMaxIdleTime <= 0)
      return 0;
    // Copied while the lock is held, because the parameters are reached through a pointer that the
    // lock guards. An idle time of 15 minutes becomes a delay of 900,000,000 microseconds.
    iMinutes = pParams->m_iMaxIdleTime;
  }
  // One reset at a time: the idle time counts from the latest call.
  RemoveJobs(pScheduler, &TimeForNoConnectionRestart, this, 0);
  return pScheduler->Schedule(static_cast<long long>(iMinutes) * kMicrosecondsPerMinute,
                              CONNECTIONLESS_RESET_JOB, nullptr, &TimeForNoConnectionRestart,
                              nullptr, this, 0)
             ? 1
             : 0;
}

int CCaptureDeviceBehaviorBase::CancelConnectionlessReset(IScheduler* pScheduler) {
  return RemoveJobs(pScheduler, &TimeForNoConnectionRestart, this, 0);
}

// Sleep is tried first and the restart is the fallback, both when no sleep is configured and when
// SleepUntil reports failure.
void CCaptureDeviceBehaviorBase::TimeForNoConnectionRestart(IScheduler*, void* pContext, int,
                                                            bool& bReschedule) {
  bReschedule = false;
  auto* pThis = static_cast<CCaptureDeviceBehaviorBase*>(pContext);
  if (pThis->SleepAfterIdleTime()) return;
  pThis->RestartSystem("No active connections.");
}

bool CCaptureDeviceBehaviorBase::SleepAfterIdleTime() {
  int iMinutes = 0;
  {
    CMutexProtection lock(m_mtxState);
    if (m_pConnectionParams) iMinutes = m_pConnectionParams->m_iSleepManagementMinutes;
  }
  // Zero or less, which also stands for absent connection parameters, means no sleep after idling,
  // and the false makes the caller restart the unit.
  if (iMinutes <= 0) return false;
  mu::STimeComponents tcNow;
  const unsigned long long ullNow = CurrentLocalTime(tcNow);
  mu::STimeComponents tcWakeup;
  // The minutes are added to the UTC seconds and only then turned into local time, so hour, day
  // and clock changes come out right: 30 minutes from 23:50 gives 00:20 of the next day.
  mu::GetLocalTimeComponents(ullNow + static_cast<unsigned long long>(iMinutes) * 60ULL, tcWakeup);
  return SleepUntil(tcWakeup);
}

// ---- Sleep on command -------------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::ProcessSleepMinutesCommand(int iMinutes,
                                                           EDeviceOperationLimit eLimit) {
  // Returns 1 when the sleep was accepted and 0 when it was refused, failed or was replaced by a
  // restart.
  FUNC_STATE_ENTRY("CDBB::PSMC");
  FUNC_STATE_PARAM(iMinutes);
  // Checked before the clock, so a refused number of minutes never restarts the unit. One minute
  // is refused, two are accepted.
  if (iMinutes < kMinSleepMinutes) {
    CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning, kInvalidSleepText,
                                 [&](CXMLLogMessage& m) { m.AddParameter(L"Minutes", iMinutes); });
    return 0;
  }
  mu::STimeComponents tcNow;
  const unsigned long long ullNow = CurrentLocalTime(tcNow);
  // A wake-up time worked out from a wrong clock would be meaningless, so the unit restarts
  // instead of sleeping. This holds for the modems-only limit too, though that one uses just a
  // delay.
  if (!mu::IsCurrentTimeSane(tcNow)) {
    RestartSystem(kInsaneClockReason);
    return 0;
  }
  // A complete shutdown needs a local wake-up time for SleepUntil. With only the modems off the
  // unit keeps running, so a delay for its own scheduler is enough: 10 minutes are 600,000,000
  // microseconds.
  switch (eLimit) {
    case DOL_COMPLETE_SHUTDOWN: {
      mu::STimeComponents tcWakeup;
      mu::GetLocalTimeComponents(ullNow + static_cast<unsigned long long>(iMinutes) * 60ULL,
                                 tcWakeup);
      return SleepUntil(tcWakeup) ? 1 : 0;
    }
    case DOL_WIRELESS_MODEMS_DISABLED:
      return SleepWithModemsDisabled(static_cast<long long>(iMinutes) * kMicrosecondsPerMinute);
    default:
      Warn("Invalid sleep operation limit: %d", static_cast<int>(eLimit));
      return 0;
  }
}

int CCaptureDeviceBehaviorBase::ProcessSleepUntilCommand(const std::wstring& wsTime,
                                                         EDeviceOperationLimit eLimit) {
  FUNC_STATE_ENTRY("CDBB::PSUC");
  mu::STimeComponents tcNow;
  const unsigned long long ullNow = CurrentLocalTime(tcNow);
  // Here the clock is checked before the text is parsed, because the distance to the wake-up
  // depends on it. With a bad clock even an unreadable time leads to the restart.
  if (!mu::IsCurrentTimeSane(tcNow)) {
    RestartSystem(kInsaneClockReason);
    return 0;
  }
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  mu::STimeComponents tcWakeup;
  if (!mu::GetTimeComponentsFromString(wsTime, tcWakeup)) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, kInvalidSleepText,
                                 [&](CXMLLogMessage& m) { m.AddParameter(L"Time", wsTime); });
    return 0;
  }
  unsigned long long ullWakeup = 0;
  // ullWakeup is the result and tcWakeup the input: the parsed local time becomes seconds that can
  // be compared with ullNow.
  mu::SetLocalTimeComponents(ullWakeup, tcWakeup);
  // A time the library cannot convert comes back as all ones: far behind.
  const long long llSeconds = ullWakeup == ~0ULL ? -static_cast<long long>(ullNow)
                                                 : static_cast<long long>(ullWakeup) -
                                                       static_cast<long long>(ullNow);
  // The difference is signed, so a time in the past is negative and refused as well. With now at
  // 1,000,000, a wake-up at 1,000,300 gives 300 and passes, one at 1,000,060 gives 60 and fails,
  // and an unconvertible time gives -1,000,000.
  if (llSeconds < kMinSleepUntilSeconds) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, kInvalidSleepText,
                                 [&](CXMLLogMessage& m) { m.AddParameter(L"Seconds", llSeconds); });
    return 0;
  }
  switch (eLimit) {
    case DOL_COMPLETE_SHUTDOWN:
      return SleepUntil(tcWakeup) ? 1 : 0;
    case DOL_WIRELESS_MODEMS_DISABLED:
      return SleepWithModemsDisabled(llSeconds * kMicrosecondsPerSecond);
    default:
      Warn("Invalid sleep operation limit: %d", static_cast<int>(eLimit));
      return 0;
  }
}

// The modems go off first and the job that turns them on follows. If EnableModems reports 0 for
// switching off, no job is placed and the command counts as not carried out.
int CCaptureDeviceBehaviorBase::SleepWithModemsDisabled(long long llDelay) {
  if (EnableModems(false) == 0) return 0;
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  IScheduler* pMain = pHub ? pHub->GetScheduler() : nullptr;
  if (pMain &&
      pMain->Schedule(llDelay, ENABLE_MODEMS_JOB, nullptr, &TimeToEnableModems, nullptr, this, 1))
    return 1;
  // Never leave the modems off without the job that turns them on again.
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Warning,
                                 L"Failed to schedule modems enable task");
  // Undoes the switching off, so that the 0 returned goes with modems that were told to turn on
  // again.
  EnableModems(true);
  return 0;
}

void CCaptureDeviceBehaviorBase::TimeToEnableModems(IScheduler*, void* pContext, int iParam,
                                                    bool& bReschedule) {
  bReschedule = false;
  // The job's parameter carries the wanted state. SleepWithModemsDisabled schedules it with 1, so
  // the modems are turned on.
  static_cast<CCaptureDeviceBehaviorBase*>(pContext)->EnableModems(iParam != 0);
}

// ---- Woken by an input port -------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::CountInputPortsInAlarm_Unprotected() const {
  // The caller must hold m_mtxState, since the configured ports and their states are read
  // together. The loop stops at the shorter list. With defaults 0, 1, 0 and values 0, 0, 0 the
  // second port counts, giving 1 plus the extension's own ports in alarm.
  m_mtxState.AssertHeld();
  const auto& vConfigured = m_Records.m_Config.m_vInPorts;
  const auto& vPorts = m_Records.m_Status.m_vInputPorts;
  int iCount = 0;
  for (size_t u = 0; u < vConfigured.size() && u < vPorts.size(); ++u)
    if (vPorts[u].m_iValue != vConfigured[u].m_iDefaultValue) ++iCount;
  return iCount + m_Records.m_Extension.GetNumInputPortsInAlarmState();
}

// Called on a port change to restart or drop the countdown to sleep. A negative limit in the rules
// switches this off, while zero is a valid limit and gives no delay.
void CCaptureDeviceBehaviorBase::EnforceWakeupTimeLimitAfterInPortChange(bool bPortAtDefault) {
  FUNC_STATE_ENTRY("CDBB::EWTL");
  int iLimit = -1;
  int iInAlarm = 0;
  {
    CMutexProtection lock(m_mtxState);
    iLimit = m_Records.m_Rules.GetPortWakeupTime();
    iInAlarm = CountInputPortsInAlarm_Unprotected();
  }
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  IScheduler* pMain = pHub ? pHub->GetScheduler() : nullptr;
  if (iLimit < 0 || !pMain) return;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  // Any pending sleep is dropped first, whatever the new state of the port, so the limit counts
  // from the latest change. The log entry appears only if a sleep was really pending.
  if (RemoveJobs(pMain, &TimeToSleep, this, 0) > 0)
    CXMLLogMessage::SendSevereText(pLogger.Get(), IBaseLogger::Warning,
                                   L"Local sleep schedule reset");
  // Sleep needs both this port back at its default and no other port in alarm. Otherwise the unit
  // stays awake until a later change meets both conditions.
  if (!bPortAtDefault || iInAlarm > 0) return;
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                               L"Locally sending device to sleep",
                               [&](CXMLLogMessage& m) { m.AddParameter(L"Minutes", iLimit); });
  (void)pMain->Schedule(static_cast<long long>(iLimit) * kMicrosecondsPerMinute,
                        PORT_WAKEUP_SLEEP_JOB, nullptr, &TimeToSleep, nullptr, this, 0);
}

void CCaptureDeviceBehaviorBase::TimeToSleep(IScheduler*, void* pContext, int,
                                             bool& bReschedule) {
  // Runs once. Unlike the sleep commands it goes through Shutdown and passes no wake-up time.
  bReschedule = false;
  static_cast<CCaptureDeviceBehaviorBase*>(pContext)->Shutdown("Alarms are gone");
}

int CCaptureDeviceBehaviorBase::NotifyPortWakeup() {
  FUNC_STATE_ENTRY("CDBB::NPW");
  bool bSMS = false;
  {
    CMutexProtection lock(m_mtxState);
    bSMS = m_Records.m_Rules.m_SMSRules.m_bSendOnContactAlarm;
  }
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  // The event is handed out only when there is a hub, and the return value tells just that. The
  // phone text below depends on the rules alone and is sent even without a hub.
  if (pHub) {
    SCaptureDeviceEvent event;
    event.m_eType = SCaptureDeviceEvent::EVT_INPUT_PORT_WAKEUP;
    DistributeEvent(event);
  }
  if (bSMS) SendPhoneTextWarning(L"Device Wakeup Alarm!");
  return pHub ? 1 : 0;
}
