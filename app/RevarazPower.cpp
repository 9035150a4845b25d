// The board's physical side of the capture device: power switch and
// button, the action button and its notification pulses, output ports,
// the battery and application LEDs, battery reports, the RTC wake alarm and
// the wake-up triggers. Jobs run on the main scheduler, except the battery
// reports on the sending scheduler; each job holds a device reference.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "app/AnalogToDigital.h"
#include "app/AppAdminControl.h"
#include "app/BoardPower.h"
#include "app/BoardPowerControl.h"
#include "app/Gpio.h"
#include "app/HardwareContext.h"
#include "app/RevarazCaptureDevice.h"
#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"
#include "core/Numbers.h"
#include "core/TextLogger.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/connection/packets/MediaPacket.h"
#include "platform/RtcDevice.h"

namespace {

const char* ErrorText(int iError) { return std::strerror(iError); }

}  // namespace

// ---- Jobs ---------------------------------------------------------------------------------------

bool CRevarazCaptureDevice::ScheduleOwnJob(IScheduler* pScheduler, long long llDelay, const char* szName,
                                           PFN_SCHED_TIME_ARRIVED pfnTime) {
  // Queues a job that owns one device reference. It is taken before Schedule, since the job may
  // run and release at once, and given back here if queuing fails. Later pfnTime gives it back on
  // its last run, or ReleaseJob does when the job is aborted; a run that sets bReschedule keeps
  // it.
  if (!pScheduler) return false;
  AddRef();
  if (!pScheduler->Schedule(llDelay, szName, nullptr, pfnTime, &ReleaseJob, this, 0)) {
    Release();
    return false;
  }
  return true;
}

void CRevarazCaptureDevice::ReleaseJob(IScheduler*, void* pContext, int) {
  static_cast<CRevarazCaptureDevice*>(pContext)->Release();
}

void CRevarazCaptureDevice::SetPin(int iPin, int iValue) {
  if (m_Links.m_pGPIO && iPin >= 0) m_Links.m_pGPIO->Set(iPin, iValue);
}

int CRevarazCaptureDevice::ReadPin(int iPin) { return (m_Links.m_pGPIO && iPin >= 0) ? m_Links.m_pGPIO->Read(iPin) : -1; }

// ---- The power part -------------------------------------------------------------------------------

CBoardPowerControl::CBoardPowerControl(CRevarazCaptureDevice& device) : m_Device(device) {}

CBoardPowerControl::~CBoardPowerControl() = default;

CBoardPowerControl& CBoardPowerControl::Of(void* pContext) {
  return static_cast<CRevarazCaptureDevice*>(pContext)->Power();
}

void CBoardPowerControl::SetLEDPins(int iBatteryPin, int iAppPin, int iAuxPin) {
  m_iBatteryLEDPin = iBatteryPin;
  m_iAppLEDPin = iAppPin;
  m_iAuxLEDPin = iAuxPin;
}

void CBoardPowerControl::ShowInitialLEDs() {
  m_Device.SetPin(m_iBatteryLEDPin, m_iBatteryLEDState);
  m_Device.SetPin(m_iAuxLEDPin, 0);
}

void CBoardPowerControl::ClearLEDs() {
  m_Device.SetPin(m_iAppLEDPin, 0);
  m_Device.SetPin(m_iBatteryLEDPin, 0);
}

// The two LED jobs queue their own successors, while the port poll repeats itself; its 50000 is a
// twentieth of a second. With bAppLEDShown set, no application LED job is started.
void CBoardPowerControl::ScheduleMainJobs(IScheduler* pMain, bool bAppLEDShown) {
  (void)m_Device.ScheduleOwnJob(pMain, m_iBatteryLEDFlashTime, "battery flash", &BatteryLEDFlashTime);
  (void)m_Device.ScheduleOwnJob(pMain, 50000, "poll input ports", &PollInputPortsTime);
  if (!bAppLEDShown)
    (void)m_Device.ScheduleOwnJob(pMain, m_llAppLEDFlashTime, "application led flash", &AppLEDFlashTime);
}

void CBoardPowerControl::ScheduleBatteryReports(IScheduler* pSending) {
  (void)m_Device.ScheduleOwnJob(pSending, 60000000, "send battery voltage", &TimeToSendBatteryVoltage);
}

// RemoveTask is repeated until it finds no further match, so duplicates go as well. Both
// notification jobs are listed because each can queue the other, and removing one alone could
// bring it back. Jobs of the sending scheduler are not handled here.
void CBoardPowerControl::RemoveMainJobs(IScheduler* pMain) {
  static const PFN_SCHED_TIME_ARRIVED s_apfnMain[] = {&PollInputPortsTime, &TimeToToggleUserNotificationPort,
                                                       &TimeToRemindUserOfControlState, &BatteryLEDFlashTime,
                                                       &AppLEDFlashTime};
  for (PFN_SCHED_TIME_ARRIVED pfn : s_apfnMain)
    while (pMain->RemoveTask(nullptr, pfn)) {
    }
}

bool CBoardPowerControl::StopTemperatureMeasurement(IScheduler* pSending) {
  // The abort gives the job's reference back.
  if (!pSending || !pSending->RemoveTask(nullptr, &TimeToCheckTemperature)) return false;
  m_bTemperatureRunning = false;
  return true;
}

void CBoardPowerControl::StartPortsProbe() {
  FUNC_STATE_ENTRY("DCD::StPoPr");
  std::vector<int> vValues;
  m_Device.ReadRecords([&](const SBehaviourRecords& r) {
    for (const auto& port : r.m_Status.m_vInputPorts) vValues.push_back(port.m_iValue);
  });
  if (m_Device.m_pPortsProbe && !vValues.empty())
    m_Device.m_pPortsProbe->SetPortLastValues(static_cast<int>(vValues.size()), vValues.data());
}

// ---- Power switch, power button, action button ---------------------------------------------------

void CBoardPowerControl::PollInputPortsTime(IScheduler*, void* pContext, int, bool& bReschedule) {
  Of(pContext).PollInputPorts();
  bReschedule = true;
}

// On the first poll that finds the device switched on, the power catch pin is raised, the alarm
// mode becomes 2 and the sleep policy is applied; m_bPowerOnPolicyPending keeps later polls from
// repeating this. When switched off, shutdown is requested only in mode 2 and without a port
// wake-up, so a unit started by its alarm or a trigger is not stopped by this poll.
void CBoardPowerControl::PollInputPorts() {
  FUNC_STATE_ENTRY("DCD::PIP");
  if (m_Device.m_pPortsProbe) m_Device.m_pPortsProbe->Poll();
  if (CheckIfDeviceSwitchedOn()) {
    if (!m_bPowerOnPolicyPending) {
      m_Device.ChangeRecords([](SBehaviourRecords& r) { r.m_Status.m_bPortWakeup = false; });
      m_bPowerOnPolicyPending = true;
      if (m_Device.m_pHardwareContext) m_Device.SetPin(m_Device.m_pHardwareContext->GetPowerCatchPortIndex(), 1);
      m_iAlarmClockMode = 2;
      (void)ApplyPowerONSleepPolicy();
    }
  } else {
    bool bWokenByTrigger = false;
    m_Device.ReadRecords([&](const SBehaviourRecords& r) { bWokenByTrigger = r.m_Status.m_bPortWakeup; });
    CAppAdminControl* pAdmin = m_Device.m_Links.m_pAdminControl.load();
    if (pAdmin && m_iAlarmClockMode == 2 && !bWokenByTrigger)
      pAdmin->SetInterest(DAC_POWER, ACI_SHUTDOWN_DEVICE, "power off");
  }
  CheckActionButton();
}

// Counts as on without a hardware context or either pin. A switch pin decides at once and the
// button is then not looked at. A button must read 0 for two seconds: at 1999999 on the timer the
// result is still true, at 2000000 it is false. A reading other than 0 stops the timer, so a short
// press does not switch off.
bool CBoardPowerControl::CheckIfDeviceSwitchedOn() {
  FUNC_STATE_ENTRY("DCD::CIDSW");
  if (!m_Device.m_pHardwareContext) return true;
  const int iSwitch = m_Device.m_pHardwareContext->GetPowerPortIndex();
  // A pin that cannot be read (-1) is no reason to shut down.
  if (iSwitch >= 0) return m_Device.ReadPin(iSwitch) != 0;
  const int iButton = m_Device.m_pHardwareContext->GetSecondPowerPortIndex();
  if (iButton < 0) return true;
  if (m_Device.ReadPin(iButton) != 0) {
    m_tmSwitchOn.StopTimer();
    return true;
  }
  if (!m_tmSwitchOn.IsRunning()) {
    m_Device.Warn("Power button port value is 0!!!");
    m_tmSwitchOn.StartTimer();
    return true;
  }
  return m_tmSwitchOn.GetTime() < 2000000ULL;
}

// Level 0 means pressed: the first such poll starts the timer, and the action comes on release,
// chosen by the time held. An unreadable pin (-1) is ignored and leaves the timer running. The
// time is as coarse as the poll that calls this.
void CBoardPowerControl::CheckActionButton() {
  FUNC_STATE_ENTRY("DCD::CAB");
  const int iPin = m_Device.m_pHardwareContext ? m_Device.m_pHardwareContext->GetActionButtonPortIndex() : -1;
  if (iPin < 0) return;
  const int iLevel = m_Device.ReadPin(iPin);
  if (iLevel == 0) {
    if (!m_tmActionButton.IsRunning()) m_tmActionButton.StartTimer();
    return;
  }
  if (iLevel < 0 || !m_tmActionButton.IsRunning()) return;
  m_tmActionButton.StopTimer();
  switch (board::ClassifyPress(m_tmActionButton.GetTime())) {
    case board::PRESS_SHORT:
      // EnableGPS acts on the modems when the receiver is not serial, so the modems come up before
      // it here and go down after it in the other two cases.
      m_bActionButtonState = true;
      (void)m_Device.EnableModems(true);
      m_Device.EnableGPS(true);
      m_Device.StartLocalVideoRecording();
      StartToggleUserNotificationPort(1);
      break;
    case board::PRESS_MEDIUM:
      // A medium press turns GPS and modems off but still starts recording; a long one stops
      // recording too. The pulse numbers 1, 2 and 3 tell the three apart.
      m_bActionButtonState = false;
      m_Device.EnableGPS(false);
      (void)m_Device.EnableModems(false);
      m_Device.StartLocalVideoRecording();
      StartToggleUserNotificationPort(2);
      break;
    case board::PRESS_LONG:
      m_bActionButtonState = false;
      m_Device.EnableGPS(false);
      (void)m_Device.EnableModems(false);
      m_Device.StopLocalVideoRecording();
      StartToggleUserNotificationPort(3);
      break;
  }
}

// ---- Notification port ----------------------------------------------------------------------------

void CBoardPowerControl::StartToggleUserNotificationPort(int iPulses) {
  FUNC_STATE_ENTRY("DCD::STUNP");
  // Two toggles make one pulse. The job writes the counter's lowest bit and counts down to 0, so 2
  // pulses start at 4 and give 0, 1, 0, 1, 0, ending low. The pulse number is kept separately
  // because the reminder needs it after the toggles are used up.
  m_iNotificationToggles = 2 * iPulses;
  m_iNotificationCount = iPulses;
  IScheduler* pMain = m_Device.GetScheduler();
  if (!pMain) return;
  // A waiting reminder is dropped, as the pattern started now queues a new one at its end.
  while (pMain->RemoveTask(nullptr, &TimeToRemindUserOfControlState, &m_Device, 0)) {
  }
  // A pattern under way is replaced, not doubled.
  while (pMain->RemoveTask(nullptr, &TimeToToggleUserNotificationPort, &m_Device, 0)) {
  }
  (void)m_Device.ScheduleOwnJob(pMain, 250000, "vibrate", &TimeToToggleUserNotificationPort);
}

void CBoardPowerControl::TimeToToggleUserNotificationPort(IScheduler* pScheduler, void* pContext, int,
                                                             bool& bReschedule) {
  FUNC_STATE_ENTRY("DCD::TTTUNP");
  CBoardPowerControl& power = Of(pContext);
  CRevarazCaptureDevice* pDevice = &power.m_Device;
  const int iValue = power.m_iNotificationToggles & 1;
  (void)pDevice->SetPortValue(0, iValue);
  pDevice->DistributeEvent(SCaptureDeviceEvent::EVT_OUTPUT_PORT_VALUE_SET, 0, iValue);
  if (power.m_iNotificationToggles >= 1) {
    --power.m_iNotificationToggles;
    bReschedule = true;
    return;
  }
  // The reference passes to the reminder.
  if (!pScheduler->Schedule(300000000, "remind user control state", nullptr, &TimeToRemindUserOfControlState,
                            &CRevarazCaptureDevice::ReleaseJob, pDevice, 0))
    pDevice->Release();
}

// Repeats the last pattern, which queues a fresh reminder in turn, so this goes on until the jobs
// are removed. The new job takes its reference before this one's is released.
void CBoardPowerControl::TimeToRemindUserOfControlState(IScheduler*, void* pContext, int, bool&) {
  FUNC_STATE_ENTRY("DCD::TTRUOCS");
  CBoardPowerControl& power = Of(pContext);
  power.StartToggleUserNotificationPort(power.m_iNotificationCount);
  power.m_Device.Release();
}

// ---- Ports and LEDs -------------------------------------------------------------------------------

bool CRevarazCaptureDevice::SetPortValue(int iPort, int iValue) {
  if (!m_Links.m_pGPIO || !m_pHardwareContext) return false;
  const int iPin = board::OutputPortPin(m_pHardwareContext->GetOutPortsKind(), iPort);
  if (iPin < 0) return false;
  m_Links.m_pGPIO->Set(iPin, iValue);
  return true;
}

// The battery pin gets the application LED's old state, so the two light in turn: from state 0 the
// battery LED goes to 0 and the application LED to 1, and the next call reverses them.
// m_iBatteryLEDState is not changed by this.
void CBoardPowerControl::ToggleProgrammingLEDIndication() {
  const int iOld = m_iAppLEDState;
  m_iAppLEDState = iOld ? 0 : 1;
  m_Device.SetPin(m_iBatteryLEDPin, iOld);
  m_Device.SetPin(m_iAppLEDPin, m_iAppLEDState);
}

void CBoardPowerControl::FlashBatteryLED() {
  m_iBatteryLEDState = m_iBatteryLEDState ? 0 : 1;
  m_Device.SetPin(m_iBatteryLEDPin, m_iBatteryLEDState);
}

// Queues a successor instead of setting bReschedule, because ReadBatteryVoltage may have set
// another interval meanwhile. The successor takes its reference before this run's is released, so
// the count cannot reach zero in between.
void CBoardPowerControl::BatteryLEDFlashTime(IScheduler* pScheduler, void* pContext, int, bool&) {
  CBoardPowerControl& power = Of(pContext);
  CRevarazCaptureDevice* pDevice = &power.m_Device;
  power.FlashBatteryLED();
  (void)pDevice->ScheduleOwnJob(pScheduler, power.m_iBatteryLEDFlashTime, "battery led flash",
                                &BatteryLEDFlashTime);
  pDevice->Release();
}

void CBoardPowerControl::FlashAppLED() {
  m_iAppLEDState = m_iAppLEDState ? 0 : 1;
  m_Device.SetPin(m_iAppLEDPin, m_iAppLEDState);
  CStickyPtr<CMessagingProtocolManagement> pHub = m_Device.GetMessagingProtocol();
  // The interval follows the number of connections, 0 without a hub, and takes effect when
  // AppLEDFlashTime queues the next run.
  m_llAppLEDFlashTime = board::ApplicationLEDInterval(pHub ? pHub->GetNumConnections() : 0);
}

void CBoardPowerControl::AppLEDFlashTime(IScheduler* pScheduler, void* pContext, int, bool&) {
  CBoardPowerControl& power = Of(pContext);
  CRevarazCaptureDevice* pDevice = &power.m_Device;
  power.FlashAppLED();
  (void)pDevice->ScheduleOwnJob(pScheduler, power.m_llAppLEDFlashTime, "application led flash",
                                &AppLEDFlashTime);
  pDevice->Release();
}

// Holds the pin at 1 for 10 ms and puts it back to 0; the calling thread sleeps meanwhile. Boards
// without such a pin return before the sleep.
void CBoardPowerControl::ClearPIRState() {
  const int iPin = m_Device.m_pHardwareContext ? m_Device.m_pHardwareContext->GetPIRClearPortIndex() : -1;
  if (iPin < 0) return;
  m_Device.SetPin(iPin, 1);
  mu::SleepMS(10);
  m_Device.SetPin(iPin, 0);
}

// ---- Power-on sleep policy and the operations that end the program -------------------------------

bool CBoardPowerControl::ApplyPowerONSleepPolicy(const std::wstring& wsValue) {
  // A true value sets no interest, a false one vetoes the shutdown. PollInputPorts files its own
  // shutdown request under the same DAC_POWER. False means that there is no admin control to tell.
  CAppAdminControl* pAdmin = m_Device.m_Links.m_pAdminControl.load();
  if (!pAdmin) return false;
  pAdmin->SetInterest(DAC_POWER, mu::StringToBool(wsValue) ? ACI_NONE : ACI_VETO_SHUTDOWN, "power on");
  return true;
}

bool CBoardPowerControl::ApplyPowerONSleepPolicy() {
  std::wstring wsValue;
  bool bPresent = false;
  m_Device.ReadRecords([&](const SBehaviourRecords& r) { bPresent = r.m_Status.GetGeneralControlValue(0, wsValue); });
  return bPresent && ApplyPowerONSleepPolicy(wsValue);
}

// Mode 2 makes the termination switch the wake alarm off, so an alarm left in the clock does not
// wake the unit. The shutdown is only requested here, and the result is true even without an admin
// control.
bool CBoardPowerControl::SleepIndefinitely() {
  FUNC_STATE_ENTRY("DCD::SlIndef");
  m_iAlarmClockMode = 2;
  if (CAppAdminControl* pAdmin = m_Device.m_Links.m_pAdminControl.load())
    pAdmin->SetInterest(DAC_DEVICE_OPERATIONS, ACI_SHUTDOWN_DEVICE, "Sleeping indefinitely");
  return true;
}

// Stores the time and mode; the clock itself is programmed later, by ApplyAlarmClockAtTermination.
// Both are set before the shutdown is requested, because termination may follow at once.
bool CBoardPowerControl::SleepUntil(const mu::STimeComponents& tcWakeup) {
  FUNC_STATE_ENTRY("DCD::SlUn");
  m_tcAlarmTime = tcWakeup;
  m_iAlarmClockMode = 1;
  if (CAppAdminControl* pAdmin = m_Device.m_Links.m_pAdminControl.load())
    pAdmin->SetInterest(DAC_DEVICE_OPERATIONS, ACI_SHUTDOWN_DEVICE, "Setting an alarm to wake up");
  return true;
}

// ---- Battery --------------------------------------------------------------------------------------

void CBoardPowerControl::TimeToSendBatteryVoltage(IScheduler*, void* pContext, int, bool& bReschedule) {
  Of(pContext).ReadBatteryVoltage();
  bReschedule = true;
}

void CBoardPowerControl::ReadBatteryVoltage() {
  FUNC_STATE_ENTRY("DCD::RBV");
  SBatteryStatusReport report;
  if (!FillBatteryStatusReport(report)) return;
  // Done before the packet is looked at, so the LED follows the voltage even when the report
  // itself is held back.
  if (report.m_dwFlags & SBatteryStatusReport::BSF_VOLTAGE_VALID)
    m_iBatteryLEDFlashTime = board::BatteryFlashInterval(report.m_dVoltage);
  if (!m_pBatteryPacket) {
    m_pBatteryPacket.reset(new SBinaryPacketFields());
    m_Device.Made("battery status packet");
  }
  const int32_t iStatus = m_pBatteryPacket->m_iPoolStatus.load();
  // One packet is reused for the reports. In these two states it is still due to be sent, and
  // filling it again would change data under the sender, so this report is skipped and a later run
  // brings a new one.
  if (iStatus == SBinaryPacketFields::PPS_SEND_ONCE || iStatus == SBinaryPacketFields::PPS_SEND_RESERVE) return;
  if (m_pBatteryPacket->AllocateBatteryStatusPacket(report))
    (void)m_Device.DistributeBatteryStatusReport(report, m_pBatteryPacket.get());
}

bool CBoardPowerControl::FillBatteryStatusReport(SBatteryStatusReport& report) {
  FUNC_STATE_ENTRY("DCD::FBSR");
  if (m_Device.m_pHardwareContext && m_Device.m_pHardwareContext->GetPlatformIndex() == 0)
    return FillBatteryStatusReportWithInternalADC(report);
  return false;
}

bool CBoardPowerControl::FillBatteryStatusReportWithInternalADC(SBatteryStatusReport& report) {
  FUNC_STATE_ENTRY("DCD::FBSRWIADC");
  if (!m_Device.m_pA2D) return false;
  double vb = 0;
  double ve = 0;
  int iRaw = 0;
  if (!m_Device.m_pA2D->Read(CAnalogToDigital::A2D_BATTERY, vb, iRaw)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Battery voltage read failure!");
    return false;
  }
  if (!m_Device.m_pA2D->Read(CAnalogToDigital::A2D_INPUT, ve, iRaw)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "External voltage read failure!");
    return false;
  }
  report.m_dwDeviceID = static_cast<uint32_t>(m_Device.GetDeviceID());
  const board::EBatteryVerdict eVerdict =
      board::FillBatteryReport(m_Device.m_iHWVersion, vb, ve, m_dLastBatteryVoltage, report);
  if (eVerdict == board::BATTERY_INVALID) LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Invalid battery voltage: %gv", vb);
  return eVerdict != board::BATTERY_INVALID;
}

// ---- RTC wake alarm -------------------------------------------------------------------------------

namespace {

std::unique_ptr<plat::IRtcDevice> OpenRtc(CBoardPowerControl::RtcOpener pfnOpen) {
  int iError = 0;
  std::unique_ptr<plat::IRtcDevice> pRtc = pfnOpen ? pfnOpen(iError) : plat::OpenUnitRtc(iError);
  if (!pRtc) LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to open RTC device: (%d) %s", iError, ErrorText(iError));
  return pRtc;
}

void LogAlarm(const plat::SRtcWakeAlarm& alarm) {
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Alarm is %s and %s.", alarm.m_bEnabled ? "enabled" : "disabled",
      alarm.m_bPending ? "pending" : "not pending");
}

}  // namespace

// Returns 0, -1 when the clock cannot be opened, or the negated error of the read. On failure *ptc
// and m_bAlarmEnabled keep their old values, so callers must test the result before using them.
// ptc may be null.
int CBoardPowerControl::ReadAlarmStatus(mu::STimeComponents* ptc) {
  std::unique_ptr<plat::IRtcDevice> pRtc = OpenRtc(m_pfnOpenRtc);
  if (!pRtc) return -1;
  plat::SRtcWakeAlarm alarm;
  const int iError = pRtc->ReadWakeAlarm(alarm);
  m_iAlarmStatusResult = iError ? -iError : 0;
  if (iError) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to read alarm status: (%d) %s", iError, ErrorText(iError));
    return m_iAlarmStatusResult;
  }
  LogAlarm(alarm);
  m_bAlarmEnabled = alarm.m_bEnabled;
  if (ptc) *ptc = alarm.m_tcTime;
  return 0;
}

// Sets the alarm to the wanted time, but no earlier than iSeconds from now. At 12:00:00 with 60
// seconds, a target of 12:00:30 becomes 12:01:00, while 12:05:00 stays as it is. A null target
// means now, so with 2 seconds it becomes 12:00:02. A negative iSeconds counts as 0.
bool CBoardPowerControl::EnableAlarmClockVerifyFuture(const mu::STimeComponents* ptcTime, int iSeconds) {
  FUNC_STATE_ENTRY("DCD::EnAlCkVF");
  std::unique_ptr<plat::IRtcDevice> pRtc = OpenRtc(m_pfnOpenRtc);
  if (!pRtc) return false;
  mu::STimeComponents tcClock;
  if (const int iError = pRtc->ReadTime(tcClock)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to read time from alarm: (%d) %s", iError, ErrorText(iError));
    return false;
  }
  mu::STimeComponents tcNow;
  mu::GetCurrentLocalTimeComponents(tcNow);
  // The components are turned into a plain count to add the seconds and then back again, which
  // carries over into minutes, hours and days.
  unsigned long long ullNow = 0;
  mu::SetLocalTimeComponents(ullNow, tcNow);
  mu::STimeComponents tcEarliest;
  mu::GetLocalTimeComponents(ullNow + static_cast<unsigned long long>(iSeconds > 0 ? iSeconds : 0),
                             tcEarliest);
  mu::STimeComponents tcTarget = ptcTime ? *ptcTime : tcNow;
  if (tcTarget < tcEarliest) tcTarget = tcEarliest;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Setting alarm to %04d/%02d/%02d %02d:%02d:%02d", tcTarget.m_iYear, tcTarget.m_iMonth, tcTarget.m_iDay,
      tcTarget.m_iHour, tcTarget.m_iMinute, tcTarget.m_iSecond);
  plat::SRtcWakeAlarm alarm;
  alarm.m_bEnabled = true;
  alarm.m_bPending = false;
  alarm.m_tcTime = tcTarget;
  if (const int iError = pRtc->SetWakeAlarm(alarm)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to set alarm: (%d) %s", iError, ErrorText(iError));
    return false;
  }
  return true;
}

// True as soon as the alarm could be read: one that is already off needs no write, and errors
// while switching it off or reading it back are only logged. The alarm is written back with both
// flags cleared and its time unchanged. m_bAlarmEnabled follows the last successful read.
bool CBoardPowerControl::DisableAlarmClock() {
  FUNC_STATE_ENTRY("DCD::DisAlCk");
  std::unique_ptr<plat::IRtcDevice> pRtc = OpenRtc(m_pfnOpenRtc);
  if (!pRtc) return false;
  plat::SRtcWakeAlarm alarm;
  if (const int iError = pRtc->ReadWakeAlarm(alarm)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to read alarm status: (%d) %s", iError, ErrorText(iError));
    return false;
  }
  LogAlarm(alarm);
  m_bAlarmEnabled = alarm.m_bEnabled;
  if (!alarm.m_bEnabled) return true;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Disabling alarm.");
  alarm.m_bEnabled = false;
  alarm.m_bPending = false;
  if (const int iError = pRtc->SetWakeAlarm(alarm)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to set alarm status (disable): (%d) %s", iError, ErrorText(iError));
    return true;
  }
  if (const int iError = pRtc->ReadWakeAlarm(alarm)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to read alarm status: (%d) %s", iError, ErrorText(iError));
    return true;
  }
  LogAlarm(alarm);
  m_bAlarmEnabled = alarm.m_bEnabled;
  return true;
}

// Sets an alarm two seconds ahead, using a null target. Mode 0 turns into 2, so termination clears
// this alarm again; a mode chosen before, such as 1 with its stored time, is kept.
bool CBoardPowerControl::TriggerRTCAlarmNow() {
  FUNC_STATE_ENTRY("DCD::TRTCAN");
  (void)EnableAlarmClockVerifyFuture(nullptr, 2);
  // The board waits for the chip to raise the alarm; the model under a
  // unit root raises nothing, so it is read at once.
  if (mu::GetUnitRoot().empty()) mu::SleepMS(2000);
  (void)ReadAlarmStatus(nullptr);
  if (m_iAlarmClockMode == 0) m_iAlarmClockMode = 2;
  return true;
}

// The inputs are checked one by one even after a hit, so that each active cause is logged.
// m_bPortWakeup is written in either case, which also clears an old mark; PollInputPorts reads it
// to hold back the power-off. The alarm is raised only while the device has not yet been seen
// switched on.
void CBoardPowerControl::LookForExternalTrigger() {
  FUNC_STATE_ENTRY("DCD::LFET");
  bool bTrigger = false;
  if (m_Device.m_pPortsProbe) {
    if (m_Device.m_pPortsProbe->IsAccelerometerInterruptActive()) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Device was woken up by the accelerometer!");
      bTrigger = true;
    }
    if (m_Device.m_pPortsProbe->IsPIRInterruptActive()) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Device was woken up by PIR motion sensor!");
      bTrigger = true;
    }
    if (m_Device.m_pPortsProbe->Is12VTriggerActive()) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Device was woken up by 12v trigger!");
      bTrigger = true;
    }
  }
  m_Device.ChangeRecords([&](SBehaviourRecords& r) { r.m_Status.m_bPortWakeup = bTrigger; });
  if (bTrigger && !m_bPowerOnPolicyPending) (void)TriggerRTCAlarmNow();
}

// Takes over an alarm already enabled in the clock, so that termination sets it again from mode 1
// and the stored time. The result is tested first because m_bAlarmEnabled may be stale after a
// failed read.
void CBoardPowerControl::KeepPendingAlarm() {
  mu::STimeComponents tc;
  if (ReadAlarmStatus(&tc) == 0 && m_bAlarmEnabled) {
    m_tcAlarmTime = tc;
    m_iAlarmClockMode = 1;
  }
}

// Mode 1 programs the stored time, at least 60 seconds ahead; mode 2 turns the alarm off; mode 0
// leaves the clock alone. The mode then returns to 0, so a second call does nothing.
void CBoardPowerControl::ApplyAlarmClockAtTermination() {
  if (m_iAlarmClockMode == 1) {
    (void)EnableAlarmClockVerifyFuture(&m_tcAlarmTime, 60);
  } else if (m_iAlarmClockMode == 2) {
    (void)DisableAlarmClock();
  }
  m_iAlarmClockMode = 0;
}

// ---- Temperature ----------------------------------------------------------------------------------

namespace {

// The integer in a sysfs attribute; false when it holds none.
bool ReadSysfsInteger(const char* szFixedPath, int& iValue) {
  FILE* pFile = std::fopen(mu::UnitPath(std::string(szFixedPath)).c_str(), "r");
  if (!pFile) return false;
  char szText[32] = {};
  const size_t n = std::fread(szText, 1, sizeof(szText) - 1, pFile);
  std::fclose(pFile);
  szText[n] = 0;
  char* pEnd = nullptr;
  errno = 0;
  const long l = std::strtol(szText, &pEnd, 10);
  // Text without a number leaves pEnd at the start, and strtol reports overflow through errno,
  // hence the reset before it. The limits matter where long is wider than int. Text after the
  // number, such as a newline, is accepted, and iValue is untouched on failure.
  if (pEnd == szText || errno != 0 || l < INT32_MIN || l > INT32_MAX) return false;
  iValue = static_cast<int>(l);
  return true;
}

const char kObjectTemperature[] = "/sys/devices/platform/i2c-gpio.1/i2c-1/1-005a/obj1";
const char kAmbientTemperature[] = "/sys/devices/platform/i2c-gpio.1/i2c-1/1-005a/Tamb";

}  // namespace

bool CBoardPowerControl::StartTemperatureMeasurement() {
  // The exchange tests and claims in one step, so of two simultaneous callers one alone goes on.
  // The claim is withdrawn if queuing fails; otherwise no later start could succeed.
  if (m_bTemperatureRunning.exchange(true)) return false;
  if (!m_Device.ScheduleOwnJob(m_Device.m_pSendingScheduler.Get(), 5000, "send temperature measurements", &TimeToCheckTemperature)) {
    m_bTemperatureRunning = false;
    return false;
  }
  return true;
}

void CBoardPowerControl::TimeToCheckTemperature(IScheduler*, void* pContext, int, bool& bReschedule) {
  CBoardPowerControl& power = Of(pContext);
  // False means that more samples are needed, and the job repeats with its reference. At the end
  // the flag is cleared before the release, which may destroy the device and this object with it.
  if (!power.CheckTemperature()) {
    bReschedule = true;
    return;
  }
  power.m_bTemperatureRunning = false;
  power.m_Device.Release();
}

// A call tries to add one sample per sensor and returns false until both sets hold at least 701.
// At the job's interval of 5000 that takes about 3.5 seconds or longer, since a failed read adds
// nothing.
bool CBoardPowerControl::CheckTemperature() {
  FUNC_STATE_ENTRY("DCD::TTCTemp");
  if (!m_pTemperatureRun) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Started Temperature Measurment");
    m_pTemperatureRun.reset(new STemperatureRun());
    m_pTemperatureRun->m_tmStart.StartTimer();
  }
  STemperatureRun& run = *m_pTemperatureRun;
  int iRaw = 0;
  // By the conversion logged below, raw times 0.02 less 273.15, the object limits stand for about
  // 26.87 and 48.83 degrees Celsius, the ambient ones for about -20.13 and 51.83.
  if (ReadSysfsInteger(kObjectTemperature, iRaw)) (void)run.m_Object.Add(iRaw, 15001, 16099);
  if (ReadSysfsInteger(kAmbientTemperature, iRaw)) (void)run.m_Ambient.Add(iRaw, 12651, 16249);
  if (run.m_Object.Count() <= 700 || run.m_Ambient.Count() <= 700) return false;

  const int iObject = run.m_Object.ModeRaw();
  const int iAmbient = run.m_Ambient.ModeRaw();
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "obj max Val %d", iObject);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "amb max val %d", iAmbient);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "objTemp %f", iObject * 0.02 - 273.15);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "ambTemp %f", iAmbient * 0.02 - 273.15);
  double dCoreF = 0;
  double dCoreC = 0;
  const int iValue = board::CoreTemperatureCentiDegrees(iObject, iAmbient, &dCoreF, &dCoreC);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Core Temp F  %f", dCoreF);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Core Temp %f", dCoreC);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "sending %d", iValue);
  m_iLastTemperatureValue = iValue;

  unsigned char abPayload[4];
  const uint32_t dwValue = static_cast<uint32_t>(iValue);
  // Low byte first, whatever the processor's own order: 3700 is 0x0E74 and goes out as 74 0E 00
  // 00. The unsigned copy keeps the shifts well defined for a negative value.
  for (int i = 0; i < 4; ++i) abPayload[i] = static_cast<unsigned char>(dwValue >> (8 * i));
  SMediaPacket media;
  media.iDeviceID = m_Device.GetDeviceID();
  media.eChannelType = SCT_TEMPERATURE;
  media.iChannel = 0;
  media.iPacketNumber = ++m_iTemperaturePacketNumber;
  media.dwFlags = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT;
  media.ullTimestamp = mu::GetTimestamp();
  media.pData = abPayload;
  media.iDataLength = 4;
  if (!m_pTemperatureBinaryPacket) {
    m_pTemperatureBinaryPacket.reset(new SBinaryPacketFields());
    m_Device.Made("temperature packet");
  }
  CStickyPtr<CMessagingProtocolManagement> pHub = m_Device.GetMessagingProtocol();
  if (pHub && m_pTemperatureBinaryPacket->AllocateMediaPacket(media))
    (void)pHub->DistributeRemoteDeviceMedia(media, m_pTemperatureBinaryPacket.get());
  std::printf("CalcTime=%1.2f\r\n", static_cast<double>(run.m_tmStart.GetTime()) / 1e6);
  std::fflush(stdout);
  // Dropped so that the next measurement begins with empty sample sets and a new start time.
  m_pTemperatureRun.reset();
  return true;
}

bool CRevarazCaptureDevice::SleepIndefinitely() { return m_pPower->SleepIndefinitely(); }

bool CRevarazCaptureDevice::SleepUntil(const mu::STimeComponents& tcWakeup) { return m_pPower->SleepUntil(tcWakeup); }
