// The administrator's login, logout and password change pages, and the
// login answer that comes half a second after the POST.
#include <cctype>

#include "admin/AdminPages.h"
#include "core/FunctionState.h"
#include "core/TextHelpers.h"

namespace {

// Both lines end with CRLF, so the next header line can be appended directly, as CookieReplyHeader
// does with the cookie line.
constexpr const char* kNoCacheHeaderLines =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";

// The header of a page that also sets or clears the "sid" cookie.
std::string CookieReplyHeader(size_t nBodyLength, const std::string& sCookie) {
  // Of the two CRLF pairs at the end, the first closes the cookie line and the second is the blank
  // line that ends the header. The length must be the byte count of the body alone, or the browser
  // misjudges where the reply ends on a connection that stays open.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(nBodyLength) + "\r\n" +
         kNoCacheHeaderLines + CSessionCookiesMap::SetCookieLine(sCookie) + "\r\n\r\n";
}

bool WriteCookiePage(IWebServerExtContext* pContext, const std::string& sCookie, const std::string& sBody) {
  const std::string sReply = CookieReplyHeader(sBody.size(), sCookie) + sBody;
  return pContext->Write(sReply.data(), static_cast<int>(sReply.size())) != 0;
}

// One pending login answer. It holds the extension, the connection's
// session and request contexts, so a connection closed meanwhile only
// makes the writes fail.
struct SLoginDelayTask final : public IScheduledTask {
  SLoginDelayTask(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                  IWebServerExtContext* pContext, const std::string& sPassword, const std::string& sRedirect,
                  bool bRefused)
      : m_pExtension(pExtension),
        m_pSession(pSession),
        m_pContext(pContext),
        m_sPassword(sPassword),
        m_sRedirect(sRedirect),
        m_bRefused(bRefused) {}

  // Answers, then goes (the scheduler drops a job that is not rescheduled).
  void TimeArrived(IScheduler*, void*, int, bool& bReschedule) override {
    bReschedule = false;
    Answer();
    // Answer uses the members, so it has to run before the object goes, and nothing may touch the
    // object after this. The task must therefore come from new, as in PostLoginHandler.
    delete this;
  }
  // The scheduler ended before the answer was due: nothing is written.
  void Abort(IScheduler*, void*, int) override { delete this; }

  // The password is checked here, when the task is due, and not at the POST, so a password changed
  // in between already counts. The result is either a logged-in session with a new cookie, or a
  // logged-out session and the failure page.
  void Answer() {
    FUNC_STATE_ENTRY("SLDT::A");
    bool bDefault = false;
    // Over the address's limit nothing is checked.
    const bool bRight = !m_bRefused && m_pExtension->CheckAdminPassword(m_sPassword, bDefault);
    std::string sCookie;
    if (bRight && m_pExtension->GetCookies().CreateCookie(sCookie)) {
      m_pSession->LogIn(sCookie);
      // CheckAdminPassword sets bDefault while no hash is stored, so a login with the one-time
      // password leads to the password change page and not to the page asked for.
      const std::string sTarget = bDefault ? "change_password_page" : m_sRedirect;
      const std::string sBody = admin::PageStart("Login Successful") + "<meta http-equiv='REFRESH' content='1;url=" +
                                sTarget + "'/></head><body><h1 style='text-align:center;'>Login Successful</h1>"
                                          "<br/></body></html>";
      (void)WriteCookiePage(m_pContext.Get(), sCookie, FixHead(sBody));
      return;
    }
    // A failure is counted only when a password was really checked and found wrong. An address
    // already over its limit adds no further failure, and neither does a right password for which
    // no cookie could be made.
    if (!bRight && !m_bRefused) m_pContext->NoteFailedIdentification();
    m_pSession->LogOut();
    const std::string sBody = FixHead(admin::PageStart("Login Failure") + "<meta http-equiv='REFRESH' content='1;url=" +
                                      m_sRedirect + "'/></head><body><h1 style='text-align:center;'>"
                                                    "Incorrect Administrator Password!</h1><br/></body></html>");
    (void)admin::WriteHTMLPage(m_pContext.Get(), sBody);
  }

  // PageStart closes the head after the title; these pages add a refresh
  // line to it first.
  static std::string FixHead(const std::string& sPage) {
    std::string s = sPage;
    const std::string sClose = "</title></head><body>";
    const size_t u = s.find(sClose);
    // A title end, head end and body start in a row become just the title end, so the refresh line
    // that follows still lies inside the head. The caller then has to close the head and open the
    // body itself. If PageStart changes its wording, the text is not found and the page comes back
    // unchanged.
    if (u != std::string::npos) s.replace(u, sClose.size(), "</title>");
    return s;
  }

  CStickyPtr<CServerAdminWebExtension> m_pExtension;
  CStickyPtr<CServerAdminSessionContext> m_pSession;
  CStickyPtr<IWebServerExtContext> m_pContext;
  // These are copies because the form they were read from is local to PostLoginHandler and is gone
  // when the answer is due.
  const std::string m_sPassword;
  const std::string m_sRedirect;
  const bool m_bRefused;
};

bool IsPageNameCharacter(char c) {
  // The cast matters: isalnum is undefined for negative values, which a byte above 127 has where
  // char is signed.
  return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

}  // namespace

namespace admin {

// The result goes unescaped into the refresh line of the login answer, so only letters, digits and
// "_-." may pass. A quote, slash, colon or question mark gives "main_menu", which keeps the target
// a plain page name beside the login page.
std::string LoginRedirectTarget(const std::string& sRedirect) {
  static const std::string kDefault = "main_menu";
  static const std::string kDisconnect = "disconnect_";
  if (sRedirect.empty() || sRedirect[0] == '.') return kDefault;
  for (char c : sRedirect) {
    if (!IsPageNameCharacter(c)) return kDefault;
  }
  // The browser requests the target by itself after the login, so a page that disconnects
  // something must not be one. "disconnect_12" becomes "main_menu", while the bare "disconnect_"
  // is not longer than the prefix and passes.
  if (sRedirect.size() > kDisconnect.size() && sRedirect.compare(0, kDisconnect.size(), kDisconnect) == 0)
    return kDefault;
  return sRedirect;
}

bool WriteEnterAdminPage(IWebServerExtContext* pContext, const std::string& sRedirect) {
  // The redirect comes straight from the query here and has not been through LoginRedirectTarget,
  // so HTMLText must escape it for the attribute. It is filtered when the form is posted.
  const std::string sHTML =
      SLoginDelayTask::FixHead(PageStart("Server Administration Login")) +
      "<style>div.center-div { height: 100px; width: 400px; position: absolute; top: 50%; left: 50%; "
      "margin-top: -100px; margin-left: -200px; }</style></head><body><div class='center-div'>"
      "<h1>Server Administrator Login</h1><form action='login' method='post'>"
      "<input type='hidden' name='redirect' value='" +
      HTMLText(sRedirect) +
      "'/>Password: <input type='password' name='password'/>"
      "<input type='submit' value='Login'/></form></div></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool LoginPage(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext* pContext,
               const std::string&, const CURLParamsMap& params, bool) {
  std::string sRedirect;
  (void)params.GetParam("redirect", sRedirect);
  // Without the parameter the redirect stays empty, and LoginRedirectTarget later turns that into
  // "main_menu".
  return WriteEnterAdminPage(pContext, sRedirect);
}

bool PostLoginHandler(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                      IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, const void* pBody,
                      int iLength) {
  FUNC_STATE_ENTRY("SAWE::PLH");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sPassword;
  if (!form.GetParam("password", sPassword)) return WriteHTMLErrorPage(pContext, "Missing password");
  // PostPasswordChange trims in the same way before it stores a password, so the two must stay
  // alike. " abc " logs in as "abc".
  mu::TrimSideWhiteSpaces(sPassword);
  std::string sRedirect;
  (void)form.GetParam("redirect", sRedirect);
  // Returning true here means that the answer is under way, not written. The refusal state is read
  // now and carried along in the task, so a limit reached during the delay does not change this
  // answer.
  pExtension->ScheduleLoginAnswer(new SLoginDelayTask(pExtension, pSession, pContext, sPassword,
                                                      LoginRedirectTarget(sRedirect),
                                                      pContext->IsIdentificationRefused()));
  return true;
}

bool Logout(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession, IWebServerExtContext* pContext,
            const std::string&, const CURLParamsMap&, bool) {
  std::string sCookie;
  if (CSessionCookiesMap::FindCookie(pContext->GetCookies(), sCookie)) pExtension->GetCookies().ExpireCookie(sCookie);
  // The cookie that logged this connection in ends too, and with it every
  // other connection it logged in.
  const std::string sOwn = pSession->GetCookie();
  if (!sOwn.empty()) pExtension->GetCookies().ExpireCookie(sOwn);
  // LogOut clears the session's cookie, so the copy in sOwn had to be taken before it.
  pSession->LogOut();
  const std::string sBody = SLoginDelayTask::FixHead(PageStart("Logout Successful")) +
                            "<meta http-equiv='REFRESH' content='1;url=main_menu'/></head><body>"
                            "<h1>Logout Successful</h1><br/></body></html>";
  return WriteCookiePage(pContext, std::string(), sBody);
}

bool ChangePasswordInput(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                         const std::string&, const CURLParamsMap&, bool) {
  // The three field names are the ones PostPasswordChange reads and must change together with it.
  const std::string sHTML = PageStart("Change Administrator Password") +
                            "<h1>Change Administrator Password</h1><form action='password_change' method='post'>"
                            "<table><tr><td>Old password:</td><td><input type='password' name='oldpass'/></td></tr>"
                            "<tr><td>New password:</td><td><input type='password' name='newpass1'/></td></tr>"
                            "<tr><td>Retype new password:</td><td><input type='password' name='newpass2'/></td></tr>"
                            "</table><input type='submit' value='Set'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool PostPasswordChange(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                        IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, const void* pBody,
                        int iLength) {
  FUNC_STATE_ENTRY("SAWE::PPC");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sOld, sNew1, sNew2;
  if (!form.GetParam("oldpass", sOld)) return WriteHTMLErrorPage(pContext, "Missing old password");
  if (!form.GetParam("newpass1", sNew1) || !form.GetParam("newpass2", sNew2))
    return WriteHTMLErrorPage(pContext, "Missing new password");
  mu::TrimSideWhiteSpaces(sOld);
  mu::TrimSideWhiteSpaces(sNew1);
  mu::TrimSideWhiteSpaces(sNew2);
  // The form's own mistakes are answered before the old password is looked at, so a mistyped
  // repeat neither counts as a failed identification nor logs the connection out.
  if (sNew1 != sNew2) return WriteHTMLErrorPage(pContext, "New passwords do not match");
  if (sNew1.empty()) return WriteHTMLErrorPage(pContext, "New password may not be empty");
  bool bDefault = false;
  // Over the address's limit nothing is checked.
  if (pContext->IsIdentificationRefused() || !pExtension->CheckAdminPassword(sOld, bDefault)) {
    if (!pContext->IsIdentificationRefused()) pContext->NoteFailedIdentification();
    pSession->LogOut();
    return WriteHTMLErrorPage(pContext, "Incorrect old password");
  }
  pSession->KeepLoggedIn();
  // On failure the new hash already applies in memory, which is why the message says that the
  // password changed.
  if (!pExtension->StoreAdminPassword(sNew1))
    return WriteHTMLErrorPage(pContext, "Password changed but settings could not be saved");
  const std::string sHTML = SLoginDelayTask::FixHead(PageStart("Password Changed")) +
                            "<meta http-equiv='REFRESH' content='1;url=main_menu'/></head><body>"
                            "<h1>Password Changed</h1><br/><a href='main_menu'>Main Menu</a></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

}  // namespace admin
