// The hub's web sessions: a "usid" cookie per form login, valid while it
// keeps being used (600 s after its last use), swept every 60 s by the
// "cookies cleanup" job on the hub's main scheduler. Sessions are not saved.
//
// Cookie texts are Base64 of 10 bytes of the kernel's generator (16
// characters ending "=="); one already in use is drawn again.
//
// Lock: m_mtx guards the map for every operation's whole work.
#pragma once

#include <map>
#include <string>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/ThreadSafety.h"
#include "messaging/hub/HubServices.h"

class CUserSessionCookiesMap : public IUserSessionCookies {
 public:
  static constexpr long long kValidity = 600000000LL;        // after last use
  static constexpr long long kCleanupInterval = 60000000LL;  // between sweeps
  static constexpr const char* kCleanupLabel = "cookies cleanup";
  static constexpr const char* kCookieName = "usid";

  // pClock: the time source (kept; null: the system's monotonic clock).
  explicit CUserSessionCookiesMap(ISchedulerClock* pClock);
  ~CUserSessionCookiesMap() override = default;
  CUserSessionCookiesMap(const CUserSessionCookiesMap&) = delete;
  CUserSessionCookiesMap& operator=(const CUserSessionCookiesMap&) = delete;

  // A new cookie for the user in sCookie; false (sCookie empty) when no
  // secret bytes could be had.
  bool CreateCookie(std::string& sCookie, const std::wstring& wsUserName);
  // True with the user when the cookie is known and used within kValidity;
  // the use renews it. An expired cookie is forgotten.
  [[nodiscard]] bool RevalidateCookie(const std::string& sCookie, std::wstring& wsUserName);
  void ExpireCookie(const std::string& sCookie);
  // The header line (without its line end) that gives a browser the
  // cookie; an empty cookie clears it. No HttpOnly: page scripts send the
  // cookie in the messaging protocol's cookie identification. No Max-Age:
  // the session lasts as long as it keeps being used.
  static std::string SetCookieLine(const std::string& sCookie);
  // The cleanup job, first run kCleanupInterval later; false when it could
  // not be scheduled.
  bool ScheduleCleanupTask(IScheduler* pScheduler);
  void RemoveTasks(IScheduler* pScheduler) override;
  void TimeToFindExpiredCookies(IScheduler* pScheduler, void* pContext, int iParam,
                                bool& bReschedule);
  int GetCount();

 private:
  struct SUserSessionCredentials {
    long long llLastUse = 0;
    std::wstring wsUserName;
  };

  ISchedulerClock* const m_pClock;
  CMutualExclusion m_mtx;
  std::map<std::string, SUserSessionCredentials> m_map GUARDED_BY(m_mtx);
  CScheduledTaskMethod<CUserSessionCookiesMap> m_CleanupTask;
};
