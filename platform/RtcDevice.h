// The board's real-time clock "/dev/rtc0": its time and its wake alarm.
// On the board the Linux RTC ioctls; with a unit root other than "/" a
// model file under the root ("<root>/dev/rtc0", text), whose clock is the
// process's wall clock (mu::GetCurrentUTCTime, which tests replace) read as
// local time, and whose alarm survives restarts like the chip's.
//
// Times cross this layer as mu::STimeComponents (calendar year, month
// 1..12); the Linux record's years since 1900, months 0..11 and weekday
// 0..6 are converted here both ways, so a wake-up time stored reads back
// unchanged.
#pragma once

#include <memory>
#include <string>

#include "core/TimeComponents.h"

struct rtc_time;

namespace plat {

struct SRtcWakeAlarm {
  bool m_bEnabled = false;
  bool m_bPending = false;
  mu::STimeComponents m_tcTime;
};

class IRtcDevice {
 public:
  virtual ~IRtcDevice() = default;
  // Each returns 0 or an errno value.
  virtual int ReadTime(mu::STimeComponents& tc) = 0;
  virtual int ReadWakeAlarm(SRtcWakeAlarm& alarm) = 0;
  virtual int SetWakeAlarm(const SRtcWakeAlarm& alarm) = 0;
};

// Opens the unit's RTC: the device on the board, else the model under the
// root. Null with the errno value in iError when it does not open.
std::unique_ptr<IRtcDevice> OpenUnitRtc(int& iError);

// The model of one file (tests open it directly).
std::unique_ptr<IRtcDevice> OpenRtcModel(const std::string& sPath, int& iError);

// The Linux record of a time and back; the weekday is computed from the date.
void TimeComponentsToRtcTime(const mu::STimeComponents& tc, rtc_time& rt);
void RtcTimeToTimeComponents(const rtc_time& rt, mu::STimeComponents& tc);

}  // namespace plat
