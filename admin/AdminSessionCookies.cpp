// The administrator's login cookies (see AdminSessionCookies.h).
#include "admin/AdminSessionCookies.h"

#include <cstring>

#include "core/StringsMap.h"

// Wraps the web front's cookie map for the administrator's login, forwarding creation, renewal,
// expiry and cleanup to it. The two static methods turn a cookie into its header line and find it
// again in a browser's request.
CSessionCookiesMap::CSessionCookiesMap(ISchedulerClock* pClock)
    : m_pCookies(new AutoDeleteThreadObjectImpl<CUserSessionCookiesMap>(pClock)) {}

bool CSessionCookiesMap::CreateCookie(std::string& sCookie) { return m_pCookies->CreateCookie(sCookie, L""); }

// An empty cookie is refused before the map is asked. The text the map keeps with a cookie has no
// use here.
bool CSessionCookiesMap::RevalidateCookie(const std::string& sCookie) {
  std::wstring wsUnused;
  return !sCookie.empty() && m_pCookies->RevalidateCookie(sCookie, wsUnused);
}

void CSessionCookiesMap::ExpireCookie(const std::string& sCookie) { m_pCookies->ExpireCookie(sCookie); }

bool CSessionCookiesMap::ScheduleCleanupTask(IScheduler* pScheduler) {
  return m_pCookies->ScheduleCleanupTask(pScheduler);
}

void CSessionCookiesMap::RemoveTasks(IScheduler* pScheduler) { m_pCookies->RemoveTasks(pScheduler); }

void CSessionCookiesMap::TimeToFindExpiredCookies(IScheduler* pScheduler, void* pContext, int iParam,
                                                  bool& bReschedule) {
  m_pCookies->TimeToFindExpiredCookies(pScheduler, pContext, iParam, bReschedule);
}

int CSessionCookiesMap::GetCount() { return m_pCookies->GetCount(); }

// Without an expiry attribute the browser keeps the cookie for its own session only. "abc" gives
// "sid=abc" followed by the attributes.
std::string CSessionCookiesMap::SetCookieLine(const std::string& sCookie) {
  return std::string("Set-Cookie: ") + kCookieName + "=" + sCookie + "; Path=/admin; HttpOnly; SameSite=Strict";
}

// sCookie is emptied first, so no earlier value survives a null or empty header.
bool CSessionCookiesMap::FindCookie(const char* szCookieHeader, std::string& sCookie) {
  sCookie.clear();
  if (!szCookieHeader || !*szCookieHeader) return false;
  CBasicStringsMap cookies;
  cookies.FromCookieHeader(szCookieHeader, static_cast<int>(strlen(szCookieHeader)));
  return cookies.GetParam(kCookieName, sCookie);
}
