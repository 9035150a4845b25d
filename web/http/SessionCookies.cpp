// The hub's web sessions (see SessionCookies.h).
#include "web/http/SessionCookies.h"

#include "core/FunctionState.h"
#include "core/Randomizer.h"
#include "core/TextConversion.h"
#include "web/http/HttpAuthorization.h"

// Maps each cookie text to its user and the time of its last use. CreateCookie adds an entry,
// RevalidateCookie checks and renews it, and the cleanup task erases entries that were not
// presented again. Times are in microseconds from WebClockNow, so one clock has to serve all of
// these. The scheduler is handed the address of a member, so RemoveTasks has to run before the map
// is destroyed.
CUserSessionCookiesMap::CUserSessionCookiesMap(ISchedulerClock* pClock)
    : m_pClock(pClock), m_CleanupTask(this, &CUserSessionCookiesMap::TimeToFindExpiredCookies) {}

bool CUserSessionCookiesMap::CreateCookie(std::string& sCookie, const std::wstring& wsUserName) {
  FUNC_STATE_ENTRY("SCM::CC");
  sCookie.clear();
  const long long llNow = WebClockNow(m_pClock);
  CMutexProtection lock(m_mtx);
  // Ends after 8 draws at the latest, so a run of unusable texts fails with an empty sCookie and
  // does not hold the lock forever.
  for (int iTry = 0; iTry < 8; ++iTry) {
    unsigned char abyBytes[10];
    if (!CRandomizer::GetSecretBytes(abyBytes, sizeof(abyBytes))) return false;
    char szText[32];
    const int iLength = mu::base64_encode(abyBytes, sizeof(abyBytes), szText, sizeof(szText));
    const std::string sText(szText, static_cast<size_t>(iLength > 0 ? iLength : 0));
    // 10 bytes make 4 groups of 4 characters, the last one padded. Another length means that the
    // encoding failed, and a text already in the map would take over another user's session.
    if (sText.size() != 16 || m_map.count(sText)) continue;
    m_map[sText] = {llNow, wsUserName};
    sCookie = sText;
    return true;
  }
  return false;
}

std::string CUserSessionCookiesMap::SetCookieLine(const std::string& sCookie) {
  return std::string("Set-Cookie: ") + kCookieName + "=" + sCookie + "; Path=/; SameSite=Lax";
}

bool CUserSessionCookiesMap::RevalidateCookie(const std::string& sCookie, std::wstring& wsUserName) {
  FUNC_STATE_ENTRY("SCM::RC");
  const long long llNow = WebClockNow(m_pClock);
  CMutexProtection lock(m_mtx);
  auto it = m_map.find(sCookie);
  if (it == m_map.end()) return false;
  // The limit itself is already too late: last used at 100000000, a cookie is good up to 699999999
  // and expired at 700000000. Checking here means that validity does not depend on when the sweep
  // runs.
  if (llNow >= it->second.llLastUse + kValidity) {
    m_map.erase(it);
    return false;
  }
  // The time was read before the lock: a use by another thread meanwhile
  // may be later, and the last use never goes back.
  if (llNow > it->second.llLastUse) it->second.llLastUse = llNow;
  wsUserName = it->second.wsUserName;
  return true;
}

void CUserSessionCookiesMap::ExpireCookie(const std::string& sCookie) {
  CMutexProtection lock(m_mtx);
  // An unknown cookie is no error: erase then does nothing.
  m_map.erase(sCookie);
}

bool CUserSessionCookiesMap::ScheduleCleanupTask(IScheduler* pScheduler) {
  return pScheduler && pScheduler->Schedule(kCleanupInterval, kCleanupLabel, &m_CleanupTask, nullptr,
                                            nullptr, nullptr, 0);
}

void CUserSessionCookiesMap::RemoveTasks(IScheduler* pScheduler) {
  if (pScheduler) (void)pScheduler->RemoveTask(&m_CleanupTask, nullptr);
}

void CUserSessionCookiesMap::TimeToFindExpiredCookies(IScheduler*, void*, int, bool& bReschedule) {
  FUNC_STATE_ENTRY("SCM::TTFEC");
  const long long llNow = WebClockNow(m_pClock);
  {
    CMutexProtection lock(m_mtx);
    for (auto it = m_map.begin(); it != m_map.end();) {
      // The same limit as in RevalidateCookie, so the sweep never drops a session that a request
      // would still accept.
      if (llNow >= it->second.llLastUse + kValidity)
        it = m_map.erase(it);
      else
        ++it;
    }
  }
  // Asks the scheduler to run the job again; without it the sweep would happen once.
  bReschedule = true;
}

int CUserSessionCookiesMap::GetCount() {
  CMutexProtection lock(m_mtx);
  return static_cast<int>(m_map.size());
}
