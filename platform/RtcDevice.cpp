/*
 * Reads the clock and reads or sets the wake alarm through one interface with two backends, ioctls
 * on the real device or a text file that holds only the alarm. OpenUnitRtc picks the backend by
 * whether a unit root is set, and callers then use the returned object without knowing which it
 * is. The ioctl backend passes each time through the two conversion functions, while the file
 * backend stores the calendar fields as they are. Failures come back as errno values, and the
 * output arguments are filled only on success.
 */
#include "platform/RtcDevice.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/Paths.h"
#include "core/TextConversion.h"
#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"

namespace plat {

namespace {

// 0 = Sunday, for any date of the proleptic Gregorian calendar.
int WeekDay(int iYear, int iMonth, int iDay) {
  // Each entry is the month's weekday shift. January and February count with the year before, so a
  // leap day affects only the dates after it. For 2024-02-29 the year becomes 2023: 2023 + 505 -
  // 20 + 5 + 3 + 29 = 2545, and 2545 % 7 = 4, a Thursday.
  static const int s_aiOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (iMonth < 1 || iMonth > 12) return 0;
  if (iMonth < 3) --iYear;
  const int w = (iYear + iYear / 4 - iYear / 100 + iYear / 400 + s_aiOffsets[iMonth - 1] + iDay) % 7;
  // The remainder takes the sign of the dividend, so a negative year could give -6..-1; adding 7
  // brings it back to 0..6.
  return w < 0 ? w + 7 : w;
}

// Owns the descriptor from construction on; copying is deleted so that it is closed once.
class CLinuxRtc final : public IRtcDevice {
 public:
  explicit CLinuxRtc(int fd) : m_fd(fd) {}
  ~CLinuxRtc() override { ::close(m_fd); }
  CLinuxRtc(const CLinuxRtc&) = delete;
  CLinuxRtc& operator=(const CLinuxRtc&) = delete;

  int ReadTime(mu::STimeComponents& tc) override {
    rtc_time rt{};
    if (::ioctl(m_fd, RTC_RD_TIME, &rt) < 0) return errno;
    RtcTimeToTimeComponents(rt, tc);
    return 0;
  }
  int ReadWakeAlarm(SRtcWakeAlarm& alarm) override {
    rtc_wkalrm wk{};
    if (::ioctl(m_fd, RTC_WKALM_RD, &wk) < 0) return errno;
    alarm.m_bEnabled = wk.enabled != 0;
    alarm.m_bPending = wk.pending != 0;
    RtcTimeToTimeComponents(wk.time, alarm.m_tcTime);
    return 0;
  }
  int SetWakeAlarm(const SRtcWakeAlarm& alarm) override {
    rtc_wkalrm wk{};
    wk.enabled = alarm.m_bEnabled ? 1 : 0;
    wk.pending = alarm.m_bPending ? 1 : 0;
    TimeComponentsToRtcTime(alarm.m_tcTime, wk.time);
    if (::ioctl(m_fd, RTC_WKALM_SET, &wk) < 0) return errno;
    return 0;
  }

 private:
  const int m_fd;
};

// One text line: "<enabled> <pending> YYYY MM DD hh mm ss".
class CRtcModel final : public IRtcDevice {
 public:
  explicit CRtcModel(std::string sPath) : m_sPath(std::move(sPath)) {}

  int ReadTime(mu::STimeComponents& tc) override {
    mu::GetLocalTimeComponents(mu::GetCurrentUTCTime(), tc);
    return 0;
  }
  int ReadWakeAlarm(SRtcWakeAlarm& alarm) override {
    FILE* pFile = std::fopen(m_sPath.c_str(), "r");
    if (!pFile) {
      if (errno != ENOENT) return errno;
      alarm = SRtcWakeAlarm();  // a chip that never had an alarm
      return 0;
    }
    int iEnabled = 0;
    int iPending = 0;
    mu::STimeComponents tc;
    const int n = std::fscanf(pFile, "%d %d %d %d %d %d %d %d", &iEnabled, &iPending, &tc.m_iYear,
                              &tc.m_iMonth, &tc.m_iDay, &tc.m_iHour, &tc.m_iMinute, &tc.m_iSecond);
    std::fclose(pFile);
    // All eight fields must parse before the caller's alarm is touched; a short or garbled line
    // gives EIO.
    if (n != 8) return EIO;
    alarm.m_bEnabled = iEnabled != 0;
    alarm.m_bPending = iPending != 0;
    alarm.m_tcTime = tc;
    return 0;
  }
  int SetWakeAlarm(const SRtcWakeAlarm& alarm) override {
    const mu::STimeComponents& tc = alarm.m_tcTime;
    // The chip refuses a date it cannot hold.
    if (tc.m_iMonth < 1 || tc.m_iMonth > 12 || tc.m_iDay < 1 || tc.m_iDay > 31 || tc.m_iHour < 0 ||
        tc.m_iHour > 23 || tc.m_iMinute < 0 || tc.m_iMinute > 59 || tc.m_iSecond < 0 || tc.m_iSecond > 59 ||
        tc.m_iYear < 1900)
      return EINVAL;
    char szLine[96];
    // The checks above bound every field but the year, which has at most ten digits, so the line
    // fits and n is its true length.
    const int n = std::snprintf(szLine, sizeof(szLine), "%d %d %04d %02d %02d %02d %02d %02d\n",
                                alarm.m_bEnabled ? 1 : 0, alarm.m_bPending ? 1 : 0, tc.m_iYear, tc.m_iMonth,
                                tc.m_iDay, tc.m_iHour, tc.m_iMinute, tc.m_iSecond);
    // Written aside and renamed, so a reader never sees half a line.
    const std::string sTemp = m_sPath + ".new";
    FILE* pFile = std::fopen(sTemp.c_str(), "w");
    if (!pFile) return errno;
    const bool bWritten = std::fwrite(szLine, 1, static_cast<size_t>(n), pFile) == static_cast<size_t>(n);
    // fclose writes out the buffer, so a full disk may show only here. It stands first in the
    // condition so the file is closed even after a failed write.
    if (std::fclose(pFile) != 0 || !bWritten) {
      ::unlink(sTemp.c_str());
      return EIO;
    }
    if (std::rename(sTemp.c_str(), m_sPath.c_str()) != 0) {
      // Saved because unlink may change errno.
      const int iError = errno;
      ::unlink(sTemp.c_str());
      return iError;
    }
    return 0;
  }

 private:
  const std::string m_sPath;
};

}  // namespace

// Fields are not range-checked. 2024-02-29 becomes tm_year 124, tm_mon 1, tm_wday 4.
void TimeComponentsToRtcTime(const mu::STimeComponents& tc, rtc_time& rt) {
  std::memset(&rt, 0, sizeof(rt));
  rt.tm_sec = tc.m_iSecond;
  rt.tm_min = tc.m_iMinute;
  rt.tm_hour = tc.m_iHour;
  rt.tm_mday = tc.m_iDay;
  rt.tm_mon = tc.m_iMonth - 1;
  rt.tm_year = tc.m_iYear - 1900;
  rt.tm_wday = WeekDay(tc.m_iYear, tc.m_iMonth, tc.m_iDay);
  // Day of the year and daylight saving are marked as not known.
  rt.tm_yday = -1;
  rt.tm_isdst = -1;
}

// The weekday is dropped, since the other direction computes it from the date.
void RtcTimeToTimeComponents(const rtc_time& rt, mu::STimeComponents& tc) {
  tc.m_iYear = rt.tm_year + 1900;
  tc.m_iMonth = rt.tm_mon + 1;
  tc.m_iDay = rt.tm_mday;
  tc.m_iHour = rt.tm_hour;
  tc.m_iMinute = rt.tm_min;
  tc.m_iSecond = rt.tm_sec;
}

// Only the folder is made here. The file appears with the first SetWakeAlarm, and until then
// reading gives a default alarm. A bare name or one directly under "/" needs no folder.
std::unique_ptr<IRtcDevice> OpenRtcModel(const std::string& sPath, int& iError) {
  iError = 0;
  const size_t uSlash = sPath.rfind('/');
  std::wstring wsFolder;
  if (uSlash != std::string::npos && uSlash > 0) {
    const std::string sFolder = sPath.substr(0, uSlash);
    mu::ConvertString(sFolder.c_str(), static_cast<int>(sFolder.size()), wsFolder);
  }
  if (!wsFolder.empty() && !mu::CreateDirectoriesPath(wsFolder.c_str())) {
    // EIO stands in when errno is 0, so a null result does not come with iError 0.
    iError = errno ? errno : EIO;
    return nullptr;
  }
  return std::unique_ptr<IRtcDevice>(new CRtcModel(sPath));
}

std::unique_ptr<IRtcDevice> OpenUnitRtc(int& iError) {
  iError = 0;
  if (!mu::GetUnitRoot().empty()) return OpenRtcModel(mu::UnitPath(std::string("/dev/rtc0")), iError);
  // Read-only is enough, because the alarm is set by ioctl and not by write.
  const int fd = ::open("/dev/rtc0", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    iError = errno;
    return nullptr;
  }
  return std::unique_ptr<IRtcDevice>(new CLinuxRtc(fd));
}

}  // namespace plat
