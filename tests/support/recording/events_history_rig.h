// A recordings area for the events-history tests: a fresh unit root with
// the recordings root "/vrx/Recordings", a history made as the hub makes it,
// and the process's calendar clock replaced by one the test steps.
#pragma once

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "core/Sticky.h"
#include "core/TimeComponents.h"
#include "recording/EventsHistory.h"
#include "recording/MediaRecorderConfiguration.h"
#include "support/platform/fresh_unit_root.h"

namespace vrxtest {

class CEventsClock {
 public:
  CEventsClock() { m_pfnPrevious = mu::SetWallClockSource(&Now); }
  ~CEventsClock() { mu::SetWallClockSource(m_pfnPrevious); }
  CEventsClock(const CEventsClock&) = delete;
  CEventsClock& operator=(const CEventsClock&) = delete;

  // The local time the clock shows from now on.
  static void SetLocal(const mu::STimeComponents& tc) {
    unsigned long long ull = 0;
    mu::SetLocalTimeComponents(ull, tc);
    s_ullNow.store(ull);
  }
  static void Step(long long llSeconds) { s_ullNow.fetch_add(static_cast<unsigned long long>(llSeconds)); }
  static unsigned long long Now() { return s_ullNow.load(); }

 private:
  static inline std::atomic<unsigned long long> s_ullNow{0};
  mu::PFNWallClock m_pfnPrevious = nullptr;
};

struct SEventsHistoryRig {
  CFreshUnitRoot m_Root;
  CEventsClock m_Clock;
  CMediaRecorderConfiguration m_Configuration;
  CStickyPtr<CEventsHistory> m_pHistory;

  explicit SEventsHistoryRig(int iDeviceID = 0, bool bDeviceFolders = false) {
    m_Configuration.m_wsRootDirectory = L"/vrx/Recordings";
    m_Configuration.m_bSeparateDeviceFolders = bDeviceFolders;
    m_pHistory.Reset(new AutoDeleteThreadObjectImpl<CEventsHistory>());
    m_pHistory->SetRecorderConfiguration(&m_Configuration);
    m_pHistory->SetDailyFiles(true);
    if (iDeviceID > 0) m_pHistory->SetDeviceID(iDeviceID);
    CEventsClock::SetLocal(mu::STimeComponents(2026, 12, 18, 10, 20, 30));
  }
  CEventsHistory& History() { return *m_pHistory.Get(); }

  std::string DayFolder(int iYear, int iMonth, const char* szMonth, int iDay, const std::string& sDevice = "") const {
    char sz[96];
    std::snprintf(sz, sizeof(sz), "%04d/%02d %s/%02d", iYear, iMonth, szMonth, iDay);
    return m_Root.Path() + "/vrx/Recordings/" + sDevice + sz;
  }
  std::string CommonFile(int iYear, int iMonth, const char* szMonth, int iDay) const {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "/EventsLog_%04d_%02d_%02d.txt", iYear, iMonth, iDay);
    return DayFolder(iYear, iMonth, szMonth, iDay) + sz;
  }
};

inline std::string ReadWholeFile(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file's lines without their CR LF; a last fragment without CR LF is kept
// as a line of its own and flagged by bComplete.
inline std::vector<std::string> SplitLogLines(const std::string& sText, bool& bComplete) {
  std::vector<std::string> v;
  size_t iStart = 0;
  for (size_t i; (i = sText.find("\r\n", iStart)) != std::string::npos; iStart = i + 2)
    v.push_back(sText.substr(iStart, i - iStart));
  bComplete = iStart == sText.size();
  if (!bComplete) v.push_back(sText.substr(iStart));
  return v;
}

inline SCaptureDeviceEvent MakeEvent(SCaptureDeviceEvent::EEventType eType, int iDeviceID, int iIndex, int iValue,
                                     const std::wstring& wsName = L"", const std::wstring& wsComment = L"") {
  SCaptureDeviceEvent event;
  event.m_eType = eType;
  event.m_iDeviceID = iDeviceID;
  event.m_iIndex = iIndex;
  event.m_iValue = iValue;
  event.m_wsName = wsName;
  event.m_wsComment = wsComment;
  return event;
}

}  // namespace vrxtest
