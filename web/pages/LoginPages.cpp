// The login form, the delayed login answer with its session cookie, the
// logout page and the download progress page.
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/WebHelpers.h"
#include "core/XmlWriter.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubStorage.h"
#include "web/pages/BuiltInPages.h"
#include "web/pages/PageText.h"

namespace {

// Logs browser users in and out and shows the progress of a download. The posted form is not
// answered at once: HandleUserLoginPostData holds the connection's further requests and schedules
// a job, which calls AnswerLogin half a second later and then lets the requests go on. A
// successful login hands the browser a usid cookie, which the logout page expires at the hub and
// empties in the browser. Forward targets come from the request, so the answers pass them through
// LocalTarget before use.
const char kLoginForm1[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>";
// The style holds bare percent signs, so the form is joined from its parts and must not go through
// Format.
const char kLoginForm2[] =
    " User Login</title><style>div.center-div { height: 100px; width: 300px; position: absolute; top: 50%; "
    "left: 50%; margin-top: -100px; margin-left: -150px; }</style></head><body><div class='center-div'><H1>";
const char kLoginForm3[] =
    " User Login</H1><BR/><form name='input' action='userlogin' method='post'><input name='redirect' "
    "type='hidden' value='";
const char kLoginForm4[] =
    "'/><table><tr><th>User:</th><td><input type='text' name='username'/></td></tr><tr><th>Password:</th><td>"
    "<input type='password' name='password'/></td></tr></table><br/><input type='submit' value='Login'/>"
    "</form></div></body></html>";
const char kLoginSuccessPage[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>User Login "
    "Successful</title><style>h1 { text-align: center; }</style><meta http-equiv='REFRESH' "
    "content='1;url=%s'/></head><body><h1>User Login Successful</h1><br/></body></html>";
// Filled by Format with the page's length in bytes and the cookie value. Path=/ makes the browser
// send the cookie with requests for all paths of this server.
const char kLoginSuccessHeader[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\nCache-Control: no-cache, no-store, "
    "max-age=0, must-revalidate\r\nPragma: no-cache\r\nSet-Cookie: usid=%s; Path=/\r\n\r\n";
const char kLoginFailurePage[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>User Login "
    "Failure</title><style>h1 { text-align: center; }</style><meta http-equiv='REFRESH' "
    "content='1;url=%s'/></head><body><h1>User Login Failure!</h1><br/></body></html>";
const char kLogoutPage[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>User "
    "Logout</title><style>h1 { text-align: center; }</style><meta http-equiv='REFRESH' "
    "content='1;url=%s'/></head><body><h1>Goodbye %s</h1></body></html>";
// The empty usid with the same path replaces the cookie that the login set.
const char kLogoutHeader[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\nCache-Control: no-cache, no-store, "
    "max-age=0, must-revalidate\r\nPragma: no-cache\r\nSet-Cookie: usid=; Path=/\r\n\r\n";

// A forward target a page may carry: a local path, else (and for an empty
// one) the fallback.
std::string LocalTarget(const std::string& sTarget, const char* szFallback) {
  // A full address of another host gives the fallback, so the page cannot forward the browser to a
  // foreign site.
  return !sTarget.empty() && mu::IsRelativeWebTarget(sTarget.data(), static_cast<int>(sTarget.size()))
             ? sTarget
             : std::string(szFallback);
}

template <typename... Args>
std::string Format(const char* szFormat, Args... args) {
  // The first call only measures. The buffer gets one byte more for the terminator that the second
  // call writes, and the resize cuts it off again. An empty or failed result gives an empty
  // string.
  const int iLength = snprintf(nullptr, 0, szFormat, args...);
  if (iLength <= 0) return std::string();
  std::string sText(static_cast<size_t>(iLength) + 1, '\0');
  snprintf(&sText[0], sText.size(), szFormat, args...);
  sText.resize(static_cast<size_t>(iLength));
  return sText;
}

// The half-second login check; it holds its connection until it ran or
// was aborted.
struct SUserLoginDelayTask final : public IScheduledTask {
  SUserLoginDelayTask(CBuiltInWebPages* pPages, CMessagingConnnectionContext* pContext, std::string sUser,
                      std::string sPassword, std::string sRedirect)
      : m_pPages(pPages),
        m_pContext(pContext),
        m_sUser(std::move(sUser)),
        m_sPassword(std::move(sPassword)),
        m_sRedirect(std::move(sRedirect)) {}
  ~SUserLoginDelayTask() { SecureClear(m_sPassword); }
  // Runs once on the scheduler and frees itself. bReschedule is cleared first, since it belongs to
  // the scheduler and tells it not to run the job again.
  void TimeArrived(IScheduler*, void*, int, bool& bReschedule) override {
    FUNC_STATE_ENTRY("ULDT::TA");
    bReschedule = false;
    m_pPages->AnswerLogin(m_pContext.Get(), m_sUser, m_sPassword, m_sRedirect);
    // The requests that came behind the login are served after its answer.
    (void)m_pContext->ResumeHttpRequests();
    // Has to stay last, as no member may be touched afterwards. The destructor overwrites the
    // password and the held connection is let go.
    delete this;
  }
  // The scheduler gave the job up, so it is freed without an answer.
  void Abort(IScheduler*, void*, int) override { delete this; }
  static void SecureClear(std::string& sText) {
    // The volatile pointer keeps the compiler from dropping writes to memory that is about to be
    // freed.
    volatile char* p = sText.empty() ? nullptr : &sText[0];
    for (size_t i = 0; i < sText.size(); ++i) p[i] = 0;
  }

  // A plain pointer that does not keep the pages alive; they have to outlast a scheduled job.
  CBuiltInWebPages* const m_pPages;
  CStickyPtr<CMessagingConnnectionContext> m_pContext;
  const std::string m_sUser;
  // Not const like the other texts, because the destructor overwrites it.
  std::string m_sPassword;
  const std::string m_sRedirect;
};

}  // namespace

// The redirect target travels through the form as a hidden field. It is only escaped here; whether
// it is local is decided when the login is answered.
bool CBuiltInWebPages::SendUserLoginPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params,
                                         bool bSendBody) {
  FUNC_STATE_ENTRY("MPM::SULP");
  std::string sRedirect;
  (void)params.GetParam("redirect", sRedirect);
  const std::string sShort = pagetext::Html(mu::WideStringToNarrow(m_pHub->GetProductInitials()));
  const std::string sPage =
      kLoginForm1 + sShort + kLoginForm2 + sShort + kLoginForm3 + pagetext::Html(sRedirect) + kLoginForm4;
  return SendHTML(pContext, sPage, false, bSendBody);
}

// A true result says only that the job is scheduled, not that the login succeeded. Missing fields
// are refused with 400, while empty ones go on to the check.
bool CBuiltInWebPages::HandleUserLoginPostData(CMessagingConnnectionContext* pContext, const CURLParamsMap& params) {
  FUNC_STATE_ENTRY("MPM::HULPD");
  std::string sUser;
  std::string sPassword;
  if (!params.GetParam("username", sUser) || !params.GetParam("password", sPassword))
    return pContext->SendHTTPError(400, "Bad Request");
  std::string sRedirect;
  (void)params.GetParam("redirect", sRedirect);
  // Blanks around the name and the password are dropped, so a password is checked without its
  // leading or trailing spaces.
  mu::TrimSideWhiteSpaces(sUser);
  mu::TrimSideWhiteSpaces(sPassword);
  pContext->GetConversationMutex().AssertHeld();
  IScheduler* pScheduler = m_pHub->GetStorage()->GetSendingScheduler();
  if (!pScheduler) return pContext->SendHTTPError(503, "Service Unavailable");
  auto* pTask = new SUserLoginDelayTask(this, pContext, sUser, sPassword, sRedirect);
  // The job has its own copy by now, so this one can be overwritten.
  SUserLoginDelayTask::SecureClear(sPassword);
  // No further request is read until the answer went.
  pContext->HoldHttpRequests(true);
  // The hold is set before this call so that the job cannot release it before it exists. If
  // scheduling fails the job still belongs to this method, which frees it and lifts the hold;
  // afterwards the job frees itself.
  if (!pScheduler->Schedule(kLoginDelay, kLoginLabel, pTask, nullptr, nullptr, nullptr, 0)) {
    delete pTask;
    pContext->HoldHttpRequests(false);
    return pContext->SendHTTPError(503, "Service Unavailable");
  }
  return true;
}

// Called from the job without the conversation mutex. It takes the mutex only to check the
// connection and identify the user, and gives it back before the answer is built and sent.
void CBuiltInWebPages::AnswerLogin(CMessagingConnnectionContext* pContext, const std::string& sUser,
                                   const std::string& sPassword, const std::string& sRedirect) {
  std::wstring wsUser;
  std::wstring wsPassword;
  mu::ConvertString(sUser.data(), static_cast<int>(sUser.size()), wsUser);
  mu::ConvertString(sPassword.data(), static_cast<int>(sPassword.size()), wsPassword);
  bool bAccepted = false;
  {
    // A connection that ended meanwhile gets no user: its monitor channel
    // was released with it, and a new one would hold it forever.
    CMutexProtection conversation(pContext->GetConversationMutex());
    bAccepted = pContext->IsInUse() && !pContext->IsClosing() && !pContext->IsReliableEndingLogged() &&
                m_pHub->IdentifyMonitor(pContext, wsUser, wsPassword);
  }
  for (wchar_t& c : wsPassword) c = 0;
  std::string sCookie;
  // Success needs both the identification and a new cookie; if either is missing, the failure page
  // is sent.
  if (bAccepted && m_pHub->CreateCookie(sCookie, wsUser)) {
    // The escaped temporary lives until Format returns, so its c_str() stays valid during the
    // call.
    const std::string sPage = Format(kLoginSuccessPage, pagetext::Html(LocalTarget(sRedirect, "/user_menu")).c_str());
    const std::string sHeader = Format(kLoginSuccessHeader, static_cast<int>(sPage.size()), sCookie.c_str());
    const std::string sAnswer = sHeader + sPage;
    // A closed connection takes nothing; the job still ends.
    (void)pContext->SendMessage(sAnswer.data(), static_cast<int>(sAnswer.size()), nullptr);
    return;
  }
  // With no local target the refresh address is empty, which a browser resolves to the address of
  // the page itself.
  const std::string sPage = Format(kLoginFailurePage, pagetext::Html(LocalTarget(sRedirect, "")).c_str());
  (void)SendHTML(pContext, sPage, false, true);
}

bool CBuiltInWebPages::SendUserLogoutPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params,
                                          bool bSendBody) {
  FUNC_STATE_ENTRY("MPM::SULoutPage");
  std::string sRedirect;
  (void)params.GetParam("redirect", sRedirect);
  SPageUser user;
  m_pHub->GetMonitorUser(pContext, user);
  std::string sName;
  if (user.m_bHasChannel) {
    // The name is copied before the monitor is released, since the goodbye page still shows it.
    sName = mu::WideStringToNarrow(user.m_wsUserName);
    m_pHub->ReleaseMonitor(pContext);
  }
  pContext->GetConversationMutex().AssertHeld();
  const char* szCookies = pContext->GetCookies();
  if (szCookies && *szCookies) {
    CBasicStringsMap cookies;
    cookies.FromCookieHeader(szCookies, static_cast<int>(strlen(szCookies)));
    std::string sCookie;
    // Emptying the browser's cookie is not enough, as a kept copy would still be accepted; the hub
    // has to expire the value too.
    if (cookies.GetParam("usid", sCookie) && !sCookie.empty()) m_pHub->ExpireCookie(sCookie);
  }
  const std::string sPage =
      Format(kLogoutPage, pagetext::Html(LocalTarget(sRedirect, "")).c_str(), pagetext::Html(sName).c_str());
  // The length counts the page even when the body is left out, as a HEAD answer should.
  std::string sAnswer = Format(kLogoutHeader, static_cast<int>(sPage.size()));
  if (bSendBody) sAnswer += sPage;
  return pContext->SendMessage(sAnswer.data(), static_cast<int>(sAnswer.size()), nullptr);
}

bool CBuiltInWebPages::SendTransferProgress(CMessagingConnnectionContext* pContext, const CURLParamsMap& params,
                                            bool bSendBody) {
  FUNC_STATE_ENTRY("MPM::STP");
  const int iContextID = params.GetParamInt("context_id", 0);
  // A missing or zero context_id gives -1, as an unknown progress. The page then has an empty body
  // but still reloads every two seconds.
  const int iProgress = iContextID != 0 ? m_pHub->GetHTTPDownloadProgress(iContextID) : -1;
  std::string sPage = "<html><head><meta http-equiv='refresh' content='2'></head><body>";
  // The doubled percent sign prints one: 42 gives "42% Done".
  if (iProgress >= 0) sPage += Format("%d%% Done", iProgress);
  sPage += "</body></html>";
  return SendHTML(pContext, sPage, false, bSendBody);
}
