// The board's power side as the capture device keeps it: the power switch
// and button, the action button and its notification pulses, the battery
// and application LEDs, the battery reports, the RTC wake alarm, the
// wake-up triggers and the one-shot temperature measurement. The arithmetic
// is in BoardPower.h; this part holds the pins, timers and jobs.
//
// Threads: the main scheduler's jobs and the main thread, except the
// battery reports and the temperature steps on the sending scheduler; no
// lock of its own (the running flag of the measurement is atomic). Every job
// has the device as its context and holds a device reference that its end
// or abort gives back, so the part (owned by the device) outlives its jobs.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/BoardPower.h"
#include "core/PreciseTimer.h"
#include "core/Scheduler.h"
#include "core/TimeComponents.h"

class CRevarazCaptureDevice;
struct SBatteryStatusReport;
struct SBinaryPacketFields;
namespace plat {
class IRtcDevice;
}

class CBoardPowerControl {
 public:
  // The RTC (the device, or its model under the root), opened per use.
  using RtcOpener = std::unique_ptr<plat::IRtcDevice> (*)(int& iError);

  explicit CBoardPowerControl(CRevarazCaptureDevice& device);
  ~CBoardPowerControl();
  CBoardPowerControl(const CBoardPowerControl&) = delete;
  CBoardPowerControl& operator=(const CBoardPowerControl&) = delete;

  // ---- Power switch, buttons and the input ports ----
  void StartPortsProbe();
  void PollInputPorts();
  bool CheckIfDeviceSwitchedOn();
  void CheckActionButton();
  void StartToggleUserNotificationPort(int iPulses);
  bool ApplyPowerONSleepPolicy(const std::wstring& wsValue);
  bool ApplyPowerONSleepPolicy();
  bool SleepIndefinitely();
  bool SleepUntil(const mu::STimeComponents& tcWakeup);

  // ---- LEDs ----
  // The pins of the hardware version (configuration).
  void SetLEDPins(int iBatteryPin, int iAppPin, int iAuxPin);
  void ToggleProgrammingLEDIndication();
  void FlashBatteryLED();
  void FlashAppLED();
  // Post-loading: the battery LED at its state, the auxiliary one off.
  void ShowInitialLEDs();
  // Termination: both LEDs off.
  void ClearLEDs();
  int GetAppLEDPin() const { return m_iAppLEDPin; }
  void ClearPIRState();

  // ---- Battery ----
  void ReadBatteryVoltage();
  bool FillBatteryStatusReport(SBatteryStatusReport& report);
  bool FillBatteryStatusReportWithInternalADC(SBatteryStatusReport& report);

  // ---- The RTC wake alarm and the wake-up triggers ----
  // ReadAlarmStatus copies the alarm time out when ptc is given; the result
  // is the read request's (0 or -errno).
  int ReadAlarmStatus(mu::STimeComponents* ptc);
  bool EnableAlarmClockVerifyFuture(const mu::STimeComponents* ptcTime, int iSeconds);
  bool DisableAlarmClock();
  bool TriggerRTCAlarmNow();
  void LookForExternalTrigger();
  // At termination: mode 1 arms the alarm at the wake-up time (at least 60 s
  // ahead), mode 2 disables it; the mode is then 0.
  void ApplyAlarmClockAtTermination();
  // At start-up: an enabled alarm becomes the wake-up time, mode 1.
  void KeepPendingAlarm();
  // The last alarm read succeeded (the board can then sleep).
  bool AlarmStatusRead() const { return m_iAlarmStatusResult == 0; }
  void SetRtcOpener(RtcOpener pfnOpen) { m_pfnOpenRtc = pfnOpen; }

  // ---- Temperature ----
  // Starts the one-shot measurement on the sending scheduler; false when it
  // runs already or cannot be queued.
  bool StartTemperatureMeasurement();
  // Takes the measurement off the sending scheduler; true when one was
  // queued (its abort gave the reference back).
  bool StopTemperatureMeasurement(IScheduler* pSending);
  // One step of it: reads the two thermometer values (sysfs under the unit
  // root) into the histograms; true when the measurement ended, sending the
  // core temperature (hundredths of a degree) kept in the last value.
  bool CheckTemperature();

  // ---- The part's jobs (context: the device) ----
  // Post-loading: the LED flashes and the input-ports poll on the main
  // scheduler (the application LED unless bAppLEDShown); the battery
  // reports on the sending scheduler.
  void ScheduleMainJobs(IScheduler* pMain, bool bAppLEDShown);
  void ScheduleBatteryReports(IScheduler* pSending);
  // Termination: the main scheduler's jobs taken off.
  static void RemoveMainJobs(IScheduler* pMain);

  // ---- State ----
  void AddNotificationToggles(int iToggles) { m_iNotificationToggles += iToggles; }
  int GetPendingNotificationToggles() const { return m_iNotificationToggles; }
  bool GetActionButtonState() const { return m_bActionButtonState; }
  bool IsPowerOnPolicyPending() const { return m_bPowerOnPolicyPending; }
  int GetAlarmClockMode() const { return m_iAlarmClockMode; }
  const mu::STimeComponents& GetAlarmTime() const { return m_tcAlarmTime; }
  int GetBatteryLEDFlashTime() const { return m_iBatteryLEDFlashTime; }
  long long GetAppLEDFlashTime() const { return m_llAppLEDFlashTime; }
  int GetLastTemperatureValue() const { return m_iLastTemperatureValue; }
  // The device's release, in the board's order (stage names the object).
  template <typename FnStage>
  void ReleaseBatteryPackets(FnStage&& stage) {
    stage("battery status packet", m_pBatteryPacket != nullptr);
    m_pBatteryPacket.reset();
    stage("temperature packet", m_pTemperatureBinaryPacket != nullptr);
    m_pTemperatureBinaryPacket.reset();
  }

 private:
  static CBoardPowerControl& Of(void* pContext);
  static void PollInputPortsTime(IScheduler*, void* pContext, int, bool& bReschedule);
  static void TimeToToggleUserNotificationPort(IScheduler*, void* pContext, int, bool& bReschedule);
  static void TimeToRemindUserOfControlState(IScheduler*, void* pContext, int, bool& bReschedule);
  static void BatteryLEDFlashTime(IScheduler*, void* pContext, int, bool& bReschedule);
  static void AppLEDFlashTime(IScheduler*, void* pContext, int, bool& bReschedule);
  static void TimeToCheckTemperature(IScheduler*, void* pContext, int, bool& bReschedule);
  static void TimeToSendBatteryVoltage(IScheduler*, void* pContext, int, bool& bReschedule);

  CRevarazCaptureDevice& m_Device;
  CPreciseTimer m_tmSwitchOn;
  CPreciseTimer m_tmActionButton;
  int m_iTemperaturePacketNumber = 0;
  int m_iBatteryLEDState = 1;
  int m_iAppLEDState = 0;
  int m_iBatteryLEDPin = -1;
  int m_iAppLEDPin = -1;
  int m_iAuxLEDPin = -1;
  int m_iBatteryLEDFlashTime = 1000000;
  double m_dLastBatteryVoltage = 0;
  int m_iAlarmStatusResult = -1;
  int m_iNotificationToggles = 0;
  int m_iNotificationCount = 0;
  bool m_bAlarmEnabled = false;
  bool m_bPowerOnPolicyPending = false;
  bool m_bActionButtonState = false;
  int m_iAlarmClockMode = 0;
  mu::STimeComponents m_tcAlarmTime;
  long long m_llAppLEDFlashTime = 500000;
  std::unique_ptr<SBinaryPacketFields> m_pBatteryPacket;  // made on first report
  std::unique_ptr<SBinaryPacketFields> m_pTemperatureBinaryPacket;  // made on first use
  // The histograms and start time of the measurement under way.
  struct STemperatureRun {
    board::CTemperatureHistogram m_Object;
    board::CTemperatureHistogram m_Ambient;
    CPreciseTimer m_tmStart;
  };
  std::unique_ptr<STemperatureRun> m_pTemperatureRun;  // while a measurement runs
  std::atomic<bool> m_bTemperatureRunning{false};
  int m_iLastTemperatureValue = 0;
  RtcOpener m_pfnOpenRtc = nullptr;
};
