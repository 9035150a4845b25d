// CSessionCookiesMap: the administrator's login cookies ("sid"). A cookie
// is valid while it keeps being used (600 s after its last use) and is
// swept every 60 s by the "cookies cleanup" job on the hub's main
// scheduler; cookies are not saved, so a restart logs every browser out.
// The web front's session map does the keeping (same validity, secret
// bytes drawn again when already in use); this adds the administration's
// cookie name and header lines.
//
// Lock: the kept map has its own mutex, taken for each whole call.
#pragma once

#include <string>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "web/http/SessionCookies.h"

class CSessionCookiesMap {
 public:
  static constexpr const char* kCookieName = "sid";
  static constexpr long long kValidity = CUserSessionCookiesMap::kValidity;

  // pClock: the time source (kept; null: the system's monotonic clock).
  explicit CSessionCookiesMap(ISchedulerClock* pClock);
  CSessionCookiesMap(const CSessionCookiesMap&) = delete;
  CSessionCookiesMap& operator=(const CSessionCookiesMap&) = delete;

  // A new cookie (16 characters of Base64); false and empty when no secret
  // bytes could be had.
  [[nodiscard]] bool CreateCookie(std::string& sCookie);
  // True, and renewed, while the cookie is known and used within the
  // validity; an expired one is forgotten.
  [[nodiscard]] bool RevalidateCookie(const std::string& sCookie);
  void ExpireCookie(const std::string& sCookie);
  bool ScheduleCleanupTask(IScheduler* pScheduler);
  void RemoveTasks(IScheduler* pScheduler);
  void TimeToFindExpiredCookies(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  int GetCount();

  // The header line, without its line end, that gives the browser the
  // cookie (an empty cookie clears it): only this unit's "/admin" pages
  // get it, page scripts cannot read it, and no other site's page makes
  // the browser send it.
  static std::string SetCookieLine(const std::string& sCookie);
  // The "sid" value of a Cookie header; false when there is none.
  static bool FindCookie(const char* szCookieHeader, std::string& sCookie);

 private:
  CStickyPtr<CUserSessionCookiesMap> m_pCookies;
};
