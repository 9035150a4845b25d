// Shared pieces of the logger tests: a calendar clock the test sets, a
// stopwatch for schedulers, the dated storage folders of the daily debug log
// and the loggers' line helpers.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/DailyDebugLog.h"
#include "core/FileSystem.h"
#include "core/PreciseTimer.h"
#include "core/Scheduler.h"
#include "core/TimeComponents.h"
#include "support/test_tools.h"

namespace vrxtest {

// Replaces the calendar clock of the process for the life of the object;
// the time stands still until the test moves it.
class CSetWallClock {
 public:
  explicit CSetWallClock(unsigned long long ullSeconds) {
    Now().store(ullSeconds);
    m_pfnPrevious = mu::SetWallClockSource(&Read);
  }
  ~CSetWallClock() { mu::SetWallClockSource(m_pfnPrevious); }
  CSetWallClock(const CSetWallClock&) = delete;
  CSetWallClock& operator=(const CSetWallClock&) = delete;

  void Set(unsigned long long ullSeconds) { Now().store(ullSeconds); }
  void Advance(long long llSeconds) { Now().fetch_add(static_cast<unsigned long long>(llSeconds)); }
  unsigned long long Get() const { return Now().load(); }

 private:
  static std::atomic<unsigned long long>& Now() {
    static std::atomic<unsigned long long> s_ullNow{0};
    return s_ullNow;
  }
  static unsigned long long Read() { return Now().load(); }
  mu::PFNWallClock m_pfnPrevious;
};

// Sets the process's time zone (TZ) for the life of the object and puts
// the one before back.
class CSetTimeZone {
 public:
  explicit CSetTimeZone(const char* szTZ) {
    const char* szOld = getenv("TZ");
    m_bHad = szOld != nullptr;
    if (szOld) m_sOld = szOld;
    setenv("TZ", szTZ, 1);
    tzset();
  }
  ~CSetTimeZone() {
    if (m_bHad)
      setenv("TZ", m_sOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  CSetTimeZone(const CSetTimeZone&) = delete;
  CSetTimeZone& operator=(const CSetTimeZone&) = delete;

 private:
  bool m_bHad = false;
  std::string m_sOld;
};

// Seconds since 1970 of a local date and time (as the unit's clock reads it).
inline unsigned long long LocalSeconds(int iYear, int iMonth, int iDay, int iHour, int iMinute,
                                       int iSecond) {
  unsigned long long ullSeconds = 0;
  mu::SetLocalTimeComponents(ullSeconds, mu::STimeComponents(iYear, iMonth, iDay, iHour, iMinute, iSecond));
  return ullSeconds;
}

// A scheduler stopwatch the test moves by hand.
class CManualSchedulerClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow.load(); }
  void Advance(long long llMicroseconds) { m_llNow.fetch_add(llMicroseconds); }

 private:
  std::atomic<long long> m_llNow{5000000};
};

// The recordings area of a test: <root>/YYYY/MM Month/DD, made on demand.
// With m_bFail set nothing is made and the answer is false.
class CTestRecordingFolders : public IDailyLogFolderProvider {
 public:
  explicit CTestRecordingFolders(std::string sRoot) : m_sRoot(std::move(sRoot)) {}

  bool CreateDirectoryForNewFile(int iCategory, const mu::STimeComponents& tcDate, int iDeviceIndex,
                                 std::wstring& wsRelativeFolder, std::wstring& wsFullFolder) override {
    m_iCalls.fetch_add(1);
    if (m_bFail.load() || iCategory != RECORDINGS_CATEGORY || iDeviceIndex != 0) return false;
    const std::string sYear = Format("%04d", tcDate.m_iYear);
    const std::string sMonth =
        sYear + Format("/%02d ", tcDate.m_iMonth) + Narrow(mu::GetMonthName(tcDate.m_iMonth));
    const std::string sDay = sMonth + Format("/%02d", tcDate.m_iDay);
    for (const std::string& sFolder : {sYear, sMonth, sDay}) {
      if (!mu::CreateDir(Wide(m_sRoot + "/" + sFolder).c_str())) return false;
    }
    wsRelativeFolder = Wide(sDay);
    wsFullFolder = Wide(m_sRoot + "/" + sDay);
    return true;
  }

  // The path of a day's log file.
  std::string DayFile(int iYear, int iMonth, int iDay) const {
    return m_sRoot + Format("/%04d/%02d ", iYear, iMonth) + Narrow(mu::GetMonthName(iMonth)) +
           Format("/%02d/DebugLog_%04d_%02d_%02d.txt", iDay, iYear, iMonth, iDay);
  }

  static std::string Format(const char* szFormat, int i1, int i2 = 0, int i3 = 0, int i4 = 0) {
    char sz[64];
    snprintf(sz, sizeof(sz), szFormat, i1, i2, i3, i4);
    return sz;
  }

  std::string m_sRoot;
  std::atomic<bool> m_bFail{false};
  std::atomic<int> m_iCalls{0};
};

// The lines of a CR LF text: each must end in CR LF (a fault is reported as
// a line "<missing CR>"); the text after the last CR LF is left out.
inline std::vector<std::string> CrLfLines(const std::string& sText) {
  std::vector<std::string> vLines;
  size_t nStart = 0;
  for (;;) {
    size_t nEnd = sText.find("\r\n", nStart);
    if (nEnd == std::string::npos) break;
    std::string sLine = sText.substr(nStart, nEnd - nStart);
    if (sLine.find('\n') != std::string::npos || sLine.find('\r') != std::string::npos)
      sLine = "<missing CR>";
    vLines.push_back(sLine);
    nStart = nEnd + 2;
  }
  return vLines;
}

}  // namespace vrxtest
