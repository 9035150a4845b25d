// The HTTP front door (see WebFront.h): identification, the extensions, the
// built-in paths and the delayed challenge.
#include "web/http/WebFront.h"

#include <nettle/hmac.h>

#include <cstdio>
#include <cstring>

#include "core/CrashReports.h"
#include "core/FunctionState.h"
#include "core/Randomizer.h"
#include "core/TextConversion.h"
#include "core/WebHelpers.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/ConnectionFormat.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/CaptureDeviceHandlers.h"
#include "messaging/hub/HubWebAndChannels.h"
#include "records/DevicesSummaryMessage.h"
#include "records/MonitorIdentification.h"
#include "web/http/EmbeddedWebFiles.h"

namespace {

// Changes only the bytes A to Z, so the result does not depend on a locale and bytes of multi-byte
// characters pass untouched. "/Queries/GetDevicesSummary" becomes "/queries/getdevicessummary",
// the form the path tables below are written in.
std::string LowerAscii(const std::string& sText) {
  std::string sLower = sText;
  for (char& c : sLower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return sLower;
}

// Headers and queries arrive as bytes while the hub's identification and the permission tables
// take wide text, so names and passwords pass through here on their way in.
std::wstring Wide(const std::string& sText) {
  std::wstring ws;
  mu::ConvertString(sText.data(), static_cast<int>(sText.size()), ws);
  return ws;
}

std::string Narrow(const std::wstring& wsText) { return mu::WideStringToNarrow(wsText); }

// Kept as an array, not a pointer, because the sender takes its length from sizeof and subtracts
// one for the terminator.
const char kCrossDomainPolicy[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<!DOCTYPE cross-domain-policy SYSTEM \"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\r\n"
    "<cross-domain-policy>\r\n"
    "  <allow-access-from domain=\"*\" secure=\"false\" />\r\n"
    "  <site-control permitted-cross-domain-policies=\"all\" />\r\n"
    "  <allow-http-request-headers-from domain=\"*\" headers=\"*\" secure=\"false\" />\r\n"
    "</cross-domain-policy>\r\n";

}  // namespace

// ---- The delayed challenge job --------------------------------------------------------------------

struct CWebFront::SDelayedAuthenticationTask final : public IScheduledTask {
  // A job for one run that owns itself: it must be made with new, and once the scheduler has taken
  // it only TimeArrived or Abort may delete it. Host and peer are copied in because the request
  // that caused the job may be gone when it runs.
  SDelayedAuthenticationTask(CWebFront* pFront, int iIndex, std::string sHost, std::string sPeer)
      : m_pFront(pFront), m_iIndex(iIndex), m_sHost(std::move(sHost)), m_sPeer(std::move(sPeer)) {}
  // The result of the sending is dropped: there is no second try. No member may be touched after
  // the delete at the end.
  void TimeArrived(IScheduler*, void*, int, bool& bReschedule) override {
    FUNC_STATE_ENTRY("DAT::TA");
    bReschedule = false;
    (void)m_pFront->SendDelayedChallenge(m_iIndex, m_sHost, m_sPeer);
    delete this;
  }
  // The job is dropped before its time: it frees itself and sends nothing.
  void Abort(IScheduler*, void*, int) override { delete this; }

  // Not counted, so the front must outlive every job still waiting in the scheduler.
  CWebFront* const m_pFront;
  const int m_iIndex;  // the connection by index: the job keeps no closed connection alive
  const std::string m_sHost;
  // The peer's address and port: a later connection given the same index
  // gets no challenge meant for another.
  const std::string m_sPeer;
};

namespace {
// The text is only compared with another result of this function, once when the challenge is
// scheduled and once when it is due, so its format matters only in being the same both times.
std::string PeerOf(CMessagingConnnectionContext* pContext) {
  return pContext->GetRemoteTCPNumeric() + ":" + std::to_string(pContext->GetRemoteTCPPort());
}
}  // namespace

// ---- Construction ---------------------------------------------------------------------------------

CWebFront::CWebFront(IHubWebAndChannels* pHub, CWebServerExtensionsSet* pExtensions,
                     CUserSessionCookiesMap* pCookies, IWebPages* pPages, ISchedulerClock* pClock,
                     CGuestMonitorChannelsMap* pGuests)
    : m_pHub(pHub),
      m_pExtensions(pExtensions),
      m_pCookies(pCookies),
      m_pPages(pPages ? pPages : &m_MissingPages),
      m_Nonces(pClock),
      m_pRTSP(pGuests ? new CRTSPServer(pGuests, pHub, this) : nullptr),
      m_pRTMP(pGuests ? new CRTMPServing(pGuests, pHub, m_pRTSP.get(), this) : nullptr),
      m_pHttpFlv(pGuests ? new CHttpFlvStreams(pGuests, pHub, m_pRTSP.get(), this) : nullptr),
      m_pPushes(pGuests && pHub ? new CStreamPushes(pHub, pGuests, [pHub]() { return pHub->GetLogger(); },
                                                    SRTSPPushServices{m_pRTSP.get(),
                                                                      [pHub]() { return pHub->GetSendingScheduler(); },
                                                                      mu::DigestAnswerLine})
                                : nullptr) {
  if (!CRandomizer::GetSecretBytes(m_abyTokenKey, sizeof(m_abyTokenKey))) {
    const long long llNow = WebClockNow(nullptr);
    memcpy(m_abyTokenKey, &llNow, sizeof(llNow));
  }
}

CWebFront::~CWebFront() = default;

// ---- Guard ----------------------------------------------------------------------------------------

bool CWebFront::IsAddressRefused(const std::string& sAddress) {
  return m_pHub->IsIdentificationBlocked(sAddress);
}

// The digest check reports its failures here because it compares the password itself. Basic and
// query passwords go through HandleMonitorIdentification, which does its own counting, so calling
// this for them as well would count one failure twice.
void CWebFront::NoteFailedIdentification(const std::string& sAddress) {
  m_pHub->NoteFailedIdentification(sAddress);
}

// ---- Identification -------------------------------------------------------------------------------

bool CWebFront::HasUser(CMessagingConnnectionContext* pContext) {
  // The scope holds the monitor channel until the name has been read. A connection without a
  // channel, and a channel with no name or an empty one, both count as having no user.
  CStickyScope scope;
  IMonitorChannel* pChannel = pContext->GetMonitorChannel(scope);
  std::wstring wsName;
  return pChannel && pChannel->GetAnyUserName(wsName) && !wsName.empty();
}

bool CWebFront::IdentifyWithPassword(CMessagingConnnectionContext* pContext, const std::string& sUser,
                                     const std::string& sPassword) {
  // The hub counts a refused password against the address, and refuses an
  // address that guessed too often.
  CMonitorIdentification identification;
  identification.m_wsUserName = Wide(sUser);
  identification.m_wsPassword = Wide(sPassword);
  // Only the result 1 means identified; any other value is reported to the caller as a refusal.
  const bool bDone = m_pHub->HandleMonitorIdentification(pContext, identification, false) == 1;
  identification.Reset();
  return bDone;
}

// Basic credentials go to the hub as a password; a digest is checked here in steps: address,
// nonce, password, single use. True means the user has been added to the connection. False covers
// a missing header as well as a refused one, and no answer is sent in either case, so the caller
// decides whether to go on without a user or to challenge. The conversation lock must be held by
// the caller.
bool CWebFront::CheckForUserAuthenticationHeader(CMessagingConnnectionContext* pContext,
                                                 const char* szMethod, const std::string& sTarget) {
  FUNC_STATE_ENTRY("MPM::CFUAH");
  pContext->GetConversationMutex().AssertHeld();
  const char* szAuthorization = pContext->GetHTTPAuthorization();
  if (!szAuthorization || !*szAuthorization) return false;
  SHttpAuthorization auth;
  auth.Parse(szAuthorization);
  if (auth.m_eType == HAT_BASIC) {
    if (auth.m_sUserName.empty()) return false;
    // With Basic, m_sResponse is what gets passed on as the password.
    return IdentifyWithPassword(pContext, auth.m_sUserName, auth.m_sResponse);
  }
  if (auth.m_eType != HAT_DIGEST) return false;
  const std::string& sAddress = pContext->GetRemoteTCPNumeric();
  // Asked before any digest work, so a refused address fails even with the right password and its
  // attempt is not counted again.
  if (IsAddressRefused(sAddress)) return false;
  auth.m_bNonceFresh = m_Nonces.IsFresh(auth.m_sNonce);
  // A stale nonce is no wrong password: the next challenge brings a fresh one.
  if (!auth.m_bNonceFresh) return false;
  std::wstring wsPassword;
  CAccessPermissionTables* pTables = m_pHub->GetAccessPermissionTables();
  const bool bListed = pTables && pTables->GetUserPassword(Wide(auth.m_sUserName), wsPassword);
  const std::string sPassword = Narrow(wsPassword);
  // An unknown user and a wrong digest take the same way out and are counted alike. The test of
  // bListed must come first: for an unlisted name sPassword is empty, and a digest made from an
  // empty password would otherwise be compared with it. UseOnce follows only after this check, so
  // that a wrong answer cannot use up a nonce count which the real client still needs.
  if (!bListed || !auth.CheckPasswordDigest(szMethod, sPassword, sTarget)) {
    NoteFailedIdentification(sAddress);
    return false;
  }
  // Each (nonce, nc) of a qop answer passes once; without qop the nonce
  // itself may pass once.
  if (!m_Nonces.UseOnce(auth.m_sNonce, auth.m_sQop.empty() ? std::string("-") : auth.m_sNC))
    return false;
  // The digest has already proved the password, so the user is added directly and not sent through
  // HandleMonitorIdentification. A repeated (nonce, nc) pair never gets this far and is not
  // counted as a failed password.
  CMonitorIdentification identification;
  identification.m_wsUserName = Wide(auth.m_sUserName);
  identification.m_wsPassword = wsPassword;
  m_pHub->AddMonitoringUserFromConnection(pContext, identification);
  identification.Reset();
  return true;
}

// Used for the query of a GET and for the form body of a POST. Both parameters must be present;
// with only one of them nothing is tried and no failure is counted.
bool CWebFront::CheckForUserIdentificationQueryParameters(CMessagingConnnectionContext* pContext,
                                                          const CURLParamsMap& params) {
  FUNC_STATE_ENTRY("MPM::CFUIQP2");
  std::string sUser, sPassword;
  if (!params.GetParam("username", sUser) || !params.GetParam("password", sPassword)) return false;
  return IdentifyWithPassword(pContext, sUser, sPassword);
}

// Picks the session cookie out of the Cookie header and leaves the checking to
// HandleCookieMonitorIdentification. A front built without a cookies map accepts no cookie.
bool CWebFront::CheckUserSessionCookie(CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::ChUsSeCoo");
  pContext->GetConversationMutex().AssertHeld();
  const char* szCookies = pContext->GetCookies();
  if (!szCookies || !*szCookies || !m_pCookies) return false;
  CBasicStringsMap cookies;
  cookies.FromCookieHeader(szCookies, static_cast<int>(strlen(szCookies)));
  std::string sValue;
  if (!cookies.GetParam(CUserSessionCookiesMap::kCookieName, sValue)) return false;
  return HandleCookieMonitorIdentification(pContext, sValue.c_str());
}

bool CWebFront::HandleCookieMonitorIdentification(CMessagingConnnectionContext* pContext,
                                                  const char* szCookieValue) {
  FUNC_STATE_ENTRY("MPM::HCooMoId");
  if (!szCookieValue || !m_pCookies) return false;
  std::wstring wsUser;
  // The user name comes from the cookies map and not from the client, so the identification below
  // carries no password and the hub adds the user without asking for one. A cookie that fails is
  // simply ignored: it is not counted against the address.
  if (!m_pCookies->RevalidateCookie(szCookieValue, wsUser)) return false;
  CMonitorIdentification identification;
  identification.m_wsUserName = wsUser;
  m_pHub->AddMonitoringUserFromConnection(pContext, identification);
  return true;
}

// Holds the connection's later requests and schedules the challenge. True means the challenge is
// on its way and the caller must send no answer of its own. The caller must hold the conversation
// lock.
bool CWebFront::ScheduleRequestUserAuthenticationFromHttpClient(
    CMessagingConnnectionContext* pContext) {
  pContext->GetConversationMutex().AssertHeld();
  const char* szHost = pContext->GetHTTPQueryHost();
  // Later requests wait until the challenge has gone, so that answers
  // keep request order.
  pContext->HoldHttpRequests(true);
  if (ScheduleRequestUserAuthenticationFromHttpClient(pContext->GetConnectionIndex(),
                                                      szHost ? szHost : "", PeerOf(pContext)))
    return true;
  // With no job scheduled nobody would call ResumeHttpRequests, so the hold has to be taken back
  // here. It was set before scheduling because the job may run on another thread, and its resume
  // must not come before the hold.
  pContext->HoldHttpRequests(false);
  return false;
}

// Works from an index and copied texts alone, so it needs no live context. It does not hold back
// later requests; the overload above does that around its call.
bool CWebFront::ScheduleRequestUserAuthenticationFromHttpClient(int iContextIndex,
                                                                const std::string& sHost,
                                                                const std::string& sPeer) {
  FUNC_STATE_ENTRY("MPM::SRUAFHTTPC");
  IScheduler* pScheduler = m_pHub->GetSendingScheduler();
  if (!pScheduler) return false;
  auto* pTask = new SDelayedAuthenticationTask(this, iContextIndex, sHost, sPeer);
  if (!pScheduler->Schedule(kChallengeDelay, kChallengeLabel, pTask, nullptr, nullptr, nullptr, 0)) {
    // The scheduler did not take the job, so neither TimeArrived nor Abort will run to free it.
    delete pTask;
    return false;
  }
  return true;
}

bool CWebFront::SendDelayedChallenge(int iContextIndex, const std::string& sHost,
                                     const std::string& sPeer) {
  CStickyScope scope;
  CMessagingConnnectionContext* pContext = m_pHub->GetContextByIndex(iContextIndex, scope);
  // If index 12 was scheduled for one client, which then left and was replaced by another, the
  // peer texts differ and nothing is sent. An empty sPeer turns this check off and trusts the
  // index alone.
  if (!pContext || (!sPeer.empty() && PeerOf(pContext) != sPeer)) return false;
  // The result is kept aside because the resume must follow in both cases: returning early on a
  // failed sending would leave the connection's later requests held.
  const bool bSent = SendChallengeNow(pContext, sHost);
  // The requests that came behind the challenge are served after it.
  (void)pContext->ResumeHttpRequests();
  return bSent;
}

bool CWebFront::SendChallengeNow(CMessagingConnnectionContext* pContext, const std::string& sHost) {
  const std::string sRealm = mu::AuthenticationRealm(sHost.c_str());
  CAccessPermissionTables* pTables = m_pHub->GetAccessPermissionTables();
  // Digest needs the password itself to compute the expected answer, which tables with hashed
  // passwords cannot give, so those ask for Basic. Without any tables the challenge is Digest.
  const EHttpAuthType eType =
      pTables && pTables->HasHashedUserPasswords() ? HAT_BASIC : HAT_DIGEST;
  std::string sAnswer;
  const EConnectionFormat eFormat = pContext->GetFormat();
  if (eFormat == CF_HTTP) {
    // The challenge's nonce comes from m_Nonces, the same store that
    // CheckForUserAuthenticationHeader asks when the client answers, so both must keep using one
    // object.
    if (!mu::RequestHttpAuthentication(sRealm.c_str(), eType, &m_Nonces, sAnswer)) return false;
  } else if (eFormat == CF_RTSP) {
    int iCSeq = 0;
    {
      // The lock covers only the reading of the sequence number, which an RTSP reply has to
      // repeat, and is released before the message is sent.
      CMutexProtection lock(pContext->GetConversationMutex());
      iCSeq = pContext->GetCSeq();
    }
    if (!mu::RequestRTSPAuthentication(iCSeq, sRealm.c_str(), eType, &m_Nonces, sAnswer))
      return false;
  } else {
    return false;
  }
  return pContext->SendMessage(sAnswer.data(), static_cast<int>(sAnswer.size()), nullptr);
}

// ---- Storage pages --------------------------------------------------------------------------------

std::string CWebFront::GetAntiForgeryToken(IWebServerExtContext* pExtContext) {
  // Works only for the front's own kind of request context with a connection attached; anything
  // else gets an empty token.
  auto* pContext = dynamic_cast<CWebServerExtContextImpl*>(pExtContext);
  if (!pContext || !pContext->GetConnection()) return std::string();
  CMessagingConnnectionContext* pConnection = pContext->GetConnection();
  pConnection->GetConversationMutex().AssertHeld();
  // The token is bound to a subject: the valid session cookie if there is one, else the name of
  // the user behind an Authorization header. The prefixes keep the two kinds apart, so a cookie
  // value that happens to equal a user name still gives a different token.
  std::string sSubject;
  const char* szCookies = pConnection->GetCookies();
  if (szCookies && *szCookies && m_pCookies) {
    CBasicStringsMap cookies;
    cookies.FromCookieHeader(szCookies, static_cast<int>(strlen(szCookies)));
    std::string sValue;
    std::wstring wsUser;
    if (cookies.GetParam(CUserSessionCookiesMap::kCookieName, sValue) &&
        m_pCookies->RevalidateCookie(sValue, wsUser))
      sSubject = "usid:" + sValue;
  }
  if (sSubject.empty()) {
    // A user name on the channel is not enough: the request must also carry an Authorization
    // header. Someone identified only by query parameters therefore gets no token.
    const char* szAuthorization = pConnection->GetHTTPAuthorization();
    CStickyScope scope;
    IMonitorChannel* pChannel = pConnection->GetMonitorChannel(scope);
    std::wstring wsUser;
    if (szAuthorization && *szAuthorization && pChannel && pChannel->GetAnyUserName(wsUser) &&
        !wsUser.empty())
      sSubject = "user:" + Narrow(wsUser);
  }
  // Empty means that the request could be tied to nobody. Callers must treat it as having no
  // token, never as a value to compare with.
  if (sSubject.empty()) return std::string();
  // Nothing is stored per token: the key is set in the constructor, so the same subject gives the
  // same token again and a check can simply compute it anew.
  struct hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, sizeof(m_abyTokenKey), m_abyTokenKey);
  hmac_sha256_update(&ctx, sSubject.size(), reinterpret_cast<const uint8_t*>(sSubject.data()));
  unsigned char abyDigest[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, sizeof(abyDigest), abyDigest);
  static const char kHex[] = "0123456789abcdef";
  std::string sToken;
  // High half first, so the byte 0x3f becomes "3f"; the 32 bytes of the digest give 64 characters.
  for (unsigned char by : abyDigest) {
    sToken += kHex[by >> 4];
    sToken += kHex[by & 15];
  }
  return sToken;
}

void** CWebFront::GetPrivateDataSlot(IWebServerExtContext* pExtContext,
                                     IWebServerExtension* pExtension) {
  auto* pContext = dynamic_cast<CWebServerExtContextImpl*>(pExtContext);
  if (!pContext || !pContext->GetConnection() || !pExtension) return nullptr;
  CMessagingConnnectionContext* pConnection = pContext->GetConnection();
  pConnection->GetConversationMutex().AssertHeld();
  // The slot is kept on the connection, one for each extension, and not in the request context.
  return pConnection->GetWebExtensionDataPtr(pExtension, true);
}

// ---- Dispatch -------------------------------------------------------------------------------------

void CWebFront::CountRequest(CMessagingConnnectionContext* pContext) {
  CStickyScope scope;
  CWebServerExtContextImpl* pExtContext =
      m_pExtensions ? m_pExtensions->GetContexts().FindOrAdd(pContext, scope) : nullptr;
  // The count rises before it is compared, so only the first request seen by a context gives 1 and
  // tells the monitor handlers about the connection; later requests on it stay silent. Without an
  // extensions set nothing is counted or told.
  if (pExtContext && pExtContext->CountRequest() == 1)
    m_pHub->SendNodeConnectionNotificationToMonitorHandlers(pContext, true);
}

bool CWebFront::AcceptLargePostContent(CMessagingConnnectionContext* pContext, const char* szPath,
                                       long long llLength) {
  return m_pExtensions && m_pExtensions->AcceptLargePostContent(pContext, szPath, llLength);
}

void CWebFront::HandleHttpGetQuery(CMessagingConnnectionContext* pContext, const char* szPath,
                                   bool bSendBody) {
  // The order matters: identification by header and cookie comes first so that the extensions and
  // pages see the user. A failed identification does not end the request; it goes on without a
  // user, and each page decides whether it needs one.
  FUNC_STATE_ENTRY("MPM::HHG");
  pContext->GetConversationMutex().AssertHeld();
  const std::string sTarget = szPath ? szPath : "";
  CountRequest(pContext);
  (void)CheckForUserAuthenticationHeader(pContext, "GET", sTarget);
  (void)CheckUserSessionCookie(pContext);
  // Extensions get the whole target with its query. They are asked before the username and
  // password parameters are looked at, so an extension sees no user that this request names only
  // in its query.
  if (m_pExtensions && m_pExtensions->Get(pContext, sTarget.c_str(), bSendBody)) return;
  // "/map?x=1" splits into the path "/map" and the query "x=1". Without a question mark uMark is
  // npos, and substr then takes the whole target as the path.
  const size_t uMark = sTarget.find('?');
  std::string sPath = sTarget.substr(0, uMark);
  const std::string sQuery = uMark == std::string::npos ? std::string() : sTarget.substr(uMark + 1);
  // Both spellings are kept: most built-in paths match in any case, while the web socket paths and
  // the file areas are compared as the client wrote them.
  const std::string sLowerPath = LowerAscii(sPath);
  if (sLowerPath == "/") {
    (void)pContext->SendDefaultHttpContent(bSendBody);
    return;
  }
  CURLParamsMap params;
  params.FromBuffer(sQuery.data(), static_cast<int>(sQuery.size()));
  (void)CheckForUserIdentificationQueryParameters(pContext, params);
  if (ServeBuiltInGet(pContext, sPath, sLowerPath, sQuery, params, bSendBody)) return;
  CXMLLogMessage::SendIfWanted(m_pHub->GetLogger().Get(), IBaseLogger::Warning,
                               L"HTTP GET page not found!", [&](CXMLLogMessage& message) {
                                 // Only the path is logged, since the query may hold a password.
                                 // For a file area that declined the request, sPath has already
                                 // been decoded by ServeBuiltInGet.
                                 message.AddParameter(L"Query", Wide(sPath));
                               });
  (void)pContext->SendHTTPError(404, "Not Found");
}

bool CWebFront::ServeBuiltInGet(CMessagingConnnectionContext* pContext, std::string& sPath,
                                const std::string& sLowerPath, const std::string& sQuery,
                                const CURLParamsMap& params, bool bSendBody) {
  // True means that the path was recognised and an answer was left to its branch, even if the
  // sending failed, so the caller must not answer again. The first match wins. The stream and file
  // area handlers may decline, and the search then goes on below them.
  pContext->GetConversationMutex().AssertHeld();
  static const struct {
    const char* szPath;
    IWebPages::EPage ePage;
  } s_aFirstPages[] = {{"/userlogin", IWebPages::WP_USER_LOGIN},
                       {"/userlogout", IWebPages::WP_USER_LOGOUT}};
  for (const auto& row : s_aFirstPages)
    if (sLowerPath == row.szPath) {
      (void)m_pPages->SendPage(row.ePage, pContext, sQuery, params, bSendBody);
      return true;
    }
  if (sLowerPath == "/queries/getdevicessummary") {
    SendDevicesSummary(pContext, bSendBody);
    return true;
  }
  if (sLowerPath == "/queries/getdevicelocations") {
    SendDeviceLocations(pContext, bSendBody);
    return true;
  }
  if (sLowerPath == "/queries/threadstacks") {
    SendThreadStacks(pContext, bSendBody);
    return true;
  }
  static const struct {
    const char* szPath;
    IWebPages::EPage ePage;
  } s_aPages[] = {{"/queries/transfer_progress", IWebPages::WP_TRANSFER_PROGRESS},
                  {"/debug/binarypacketspool", IWebPages::WP_BINARY_PACKETS_POOL},
                  {"/commands/ptz", IWebPages::WP_PTZ_COMMAND},
                  {"/command/setportvalue", IWebPages::WP_SET_PORT_VALUE_COMMAND},
                  {"/command/sms", IWebPages::WP_SMS_COMMAND}};
  for (const auto& row : s_aPages)
    if (sLowerPath == row.szPath) {
      (void)m_pPages->SendPage(row.ePage, pContext, sQuery, params, bSendBody);
      return true;
    }
  if (sLowerPath == "/crossdomain.xml") {
    (void)pContext->SendHTTPContent("text/xml", true, kCrossDomainPolicy,
                                    static_cast<int>(sizeof(kCrossDomainPolicy) - 1), bSendBody);
    return true;
  }
  if (sLowerPath == "/fcs/ident") {
    char szIdent[512];
    const int iLength = snprintf(szIdent, sizeof(szIdent),
                                 "<fcs>\r\n<Company>Velmarix Ltd</Company>\r\n<Team>Vireonet "
                                 "Server</Team>\r\n<ip>%s:%d</ip>\r\n</fcs>\r\n",
                                 pContext->GetLocalAddress().c_str(), pContext->GetLocalTCPPort());
    // snprintf returns the length the full text needs, not what it wrote. A result of 512 or more
    // means the text was cut, and an error goes out in place of broken XML.
    if (iLength > 0 && iLength < static_cast<int>(sizeof(szIdent)))
      (void)pContext->SendHTTPContent("text/xml", true, szIdent, iLength, bSendBody);
    else
      (void)pContext->SendHTTPError(500, "Internal Server Error");
    return true;
  }
  if (sLowerPath == "/favicon.ico") {
    (void)m_pPages->SendPage(IWebPages::WP_ICON, pContext, sQuery, params, bSendBody);
    return true;
  }
  for (const SEmbeddedWebFile& file : g_aEmbeddedWebFiles) {
    // The request path is in lower case here, so a table entry with a capital letter in its path
    // would never be found.
    if (sLowerPath != file.m_szPath) continue;
    (void)pContext->SendHTTPContent(file.m_szContentType, true, file.m_pData, file.m_iLength,
                                    bSendBody);
    return true;
  }
  static const struct {
    const char* szPath;
    IWebPages::EPage ePage;
  } s_aLaterPages[] = {{"/videostreams.html", IWebPages::WP_VIDEO_STREAMS_MENU},
                       {"/user_menu", IWebPages::WP_USER_MENU}};
  for (const auto& row : s_aLaterPages)
    if (sLowerPath == row.szPath) {
      (void)m_pPages->SendPage(row.ePage, pContext, sQuery, params, bSendBody);
      return true;
    }
  if (sPath == "/websocket") {
    (void)pContext->AnswerWebSocketRequest();
    return true;
  }
  if (sPath == "/websocket_auth") {
    // Same upgrade as above but for identified users only. Others get the delayed challenge and
    // have to repeat the request with credentials.
    if (HasUser(pContext))
      (void)pContext->AnswerWebSocketRequest(true);
    else
      (void)ScheduleRequestUserAuthenticationFromHttpClient(pContext);
    return true;
  }
  static const struct {
    const char* szPath;
    IWebPages::EPage ePage;
  } s_aStreamPages[] = {{"/map", IWebPages::WP_MAP},
                        {"/client_streams", IWebPages::WP_CLIENT_STREAMS},
                        {"/edit_client_stream", IWebPages::WP_EDIT_CLIENT_STREAM},
                        {"/delete_client_stream", IWebPages::WP_DELETE_CLIENT_STREAM},
                        {"/delete_all_client_streams", IWebPages::WP_DELETE_ALL_CLIENT_STREAMS}};
  for (const auto& row : s_aStreamPages)
    if (sLowerPath == row.szPath) {
      (void)m_pPages->SendPage(row.ePage, pContext, sQuery, params, bSendBody);
      return true;
    }
  // The 8 is the length of "/stream/". The handler receives the lower-case path, so stream names
  // in it have lost their capitals. Without the guest channels map there is no m_pHttpFlv, and the
  // pages object serves these paths instead.
  if (sLowerPath.compare(0, 8, "/stream/") == 0 &&
      (m_pHttpFlv ? m_pHttpFlv->HandleHTTPStreamRequests(pContext, sLowerPath, sQuery, bSendBody)
                  : m_pPages->HandleHTTPStreamRequest(pContext, sLowerPath, sQuery, bSendBody)))
    return true;
  static const struct {
    const char* szFolder;
    const char* szPrefix;
    IWebPages::EUploadArea eArea;
  } s_aAreas[] = {{"/Recordings", "/Recordings/", IWebPages::UA_RECORDINGS},
                  {"/Downloads", "/Downloads/", IWebPages::UA_DOWNLOADS}};
  for (const auto& area : s_aAreas) {
    // The bare folder name is redirected to the form with the slash, against which a browser
    // resolves relative links correctly.
    if (sPath == area.szFolder) {
      (void)pContext->WriteHTMLRedirectCode(0, area.szPrefix, bSendBody);
      return true;
    }
    const size_t uPrefix = strlen(area.szPrefix);
    if (sPath.compare(0, uPrefix, area.szPrefix) != 0) continue;
    // Decodes in place, once, and only after the raw path has matched the area.
    // "/Recordings/a%20b.ts" has a prefix of 12 characters, so DoHTTPUpload receives "a b.ts". The
    // change stays in the caller's string even when the area declines.
    mu::DecodeURL(sPath);
    if (sPath.compare(0, uPrefix, area.szPrefix) == 0 &&
        m_pPages->DoHTTPUpload(area.eArea, pContext, sPath.substr(uPrefix), params, bSendBody))
      return true;
  }
  return false;
}

void CWebFront::SendDevicesSummary(CMessagingConnnectionContext* pContext, bool bSendBody) {
  // One summary is filled from two sources, the device handlers and, if present, the channels map.
  // Both get the connection and the permission tables along with it.
  SDevicesSummaryMessage summary;
  m_pHub->GetCaptureDeviceHandlers().AddDevicesSummary(summary, pContext,
                                                       m_pHub->GetAccessPermissionTables());
  if (CCaptureDeviceChannelsMap* pChannels = m_pHub->GetCaptureDeviceChannels())
    pChannels->AddDevicesSummary(summary, pContext, m_pHub->GetAccessPermissionTables());
  std::string sText;
  if (!m_pHub->CreateXMLMessageString(summary, sText)) {
    (void)pContext->SendHTTPError(500, "Internal Server Error");
    return;
  }
  (void)pContext->SendHTTPContent("text/xml", false, sText.data(), static_cast<int>(sText.size()),
                                  bSendBody);
}

void CWebFront::SendDeviceLocations(CMessagingConnnectionContext* pContext, bool bSendBody) {
  // The sticky pointer keeps the map alive while it is written out. A hub without a location map
  // answers 404, not an empty document.
  CStickyPtr<IDeviceLocationMap> pMap = m_pHub->GetDeviceLocationMap();
  CEasyXML document;
  CEasyXMLNode xnRoot;
  m_pHub->CreateXMLMessage(document, xnRoot);
  if (!pMap || !xnRoot.IsValid()) {
    (void)pContext->SendHTTPError(404, "Not Found");
    return;
  }
  pMap->ToXML(m_pHub, pContext, m_pHub->GetAccessPermissionTables(), xnRoot);
  std::string sText;
  if (!document.GetXML(sText) || sText.empty()) {
    (void)pContext->SendHTTPError(500, "Internal Server Error");
    return;
  }
  (void)pContext->SendHTTPContent("text/xml", false, sText.data(), static_cast<int>(sText.size()),
                                  bSendBody);
}

void CWebFront::SendThreadStacks(CMessagingConnnectionContext* pContext, bool bSendBody) {
  // The report shows the parameters functions were called with, passwords
  // of queries included: administrators only.
  if (!HasUser(pContext)) {
    (void)ScheduleRequestUserAuthenticationFromHttpClient(pContext);
    return;
  }
  // An identified user without the administrative level gets a plain 403. Only a request with no
  // user is challenged, since new credentials could help there.
  if (!CAccessPermissionTables::IsAccessPermitted(m_pHub->GetDefaultAccessLevel(pContext),
                                                  DAL_ADMINISTRATIVE)) {
    (void)pContext->SendHTTPError(403, "Forbidden");
    return;
  }
  char szReport[4096];
  int iLength = WriteThreadsStateReport(szReport, sizeof(szReport));
  // The reported length is forced into 0 to 4096 before it is used, so the sending never reads
  // past the buffer whatever the report returns.
  if (iLength < 0) iLength = 0;
  if (iLength > static_cast<int>(sizeof(szReport))) iLength = sizeof(szReport);
  (void)pContext->SendHTTPContent("text/plain", false, szReport, iLength, bSendBody);
}

void CWebFront::HandleHttpPost(CMessagingConnnectionContext* pContext, const char* szPath,
                               const void* pBody, int iLength) {
  // Runs the same steps as the GET handler up to the extensions, with "POST" as the method because
  // a digest covers the method name.
  FUNC_STATE_ENTRY("MPM::HHTTPP");
  pContext->GetConversationMutex().AssertHeld();
  const std::string sTarget = szPath ? szPath : "";
  CountRequest(pContext);
  (void)CheckForUserAuthenticationHeader(pContext, "POST", sTarget);
  (void)CheckUserSessionCookie(pContext);
  // The extensions are asked before the cross-site test below, so that test does not cover them;
  // they can ask the same question through IsCrossSiteRequest of their request context.
  if (m_pExtensions && m_pExtensions->Post(pContext, sTarget.c_str(), pBody, iLength)) return;
  // The whole target is compared, query included, so the rows below match only a target without a
  // question mark.
  const std::string sLower = LowerAscii(sTarget);
  CURLParamsMap params;
  // A null or empty body leaves the parameters empty, and the page's handler is still called and
  // has to cope with missing values.
  if (pBody && iLength > 0) params.FromBuffer(static_cast<const char*>(pBody), iLength);
  // The login form's credentials are the login page's to check, half a
  // second later and once.
  if (sLower != "/userlogin") (void)CheckForUserIdentificationQueryParameters(pContext, params);
  static const struct {
    const char* szPath;
    IWebPages::EPostPage ePage;
  } s_aPosts[] = {{"/userlogin", IWebPages::WPP_USER_LOGIN},
                  {"/commands/ptz", IWebPages::WPP_PTZ_COMMAND},
                  {"/command/setportvalue", IWebPages::WPP_SET_PORT_VALUE_COMMAND},
                  {"/command/sms", IWebPages::WPP_SMS_COMMAND},
                  {"/command/record", IWebPages::WPP_RECORD},
                  {"/set_client_stream", IWebPages::WPP_SET_CLIENT_STREAM}};
  // Every row changes state: one another site made the browser send is
  // refused.
  const bool bCrossSite = mu::IsCrossSiteRequest(
      pContext->GetHTTPQueryHost(), pContext->GetHTTPOrigin(), pContext->GetHTTPSecFetchSite());
  for (const auto& row : s_aPosts)
    if (sLower == row.szPath) {
      // Tested only after a row has matched, so an unknown path gives 404 whether or not the
      // request came from another site.
      if (bCrossSite)
        (void)pContext->SendHTTPError(403, "Forbidden");
      else
        (void)m_pPages->HandlePost(row.ePage, pContext, params);
      return;
    }
  // Handled apart from the table because the hub answers it and not the pages object; the same
  // cross-site rule applies.
  if (sLower == "/fcm") {
    if (bCrossSite)
      (void)pContext->SendHTTPError(403, "Forbidden");
    else
      (void)m_pHub->HandleFCMRequest(*pContext, params);
    return;
  }
  (void)pContext->SendHTTPError(404, "Not Found");
  CXMLLogMessage::SendIfWanted(m_pHub->GetLogger().Get(), IBaseLogger::Warning,
                               L"HTTP POST page not found!", [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"Query", Wide(sTarget));
                               });
}

// ---- RTSP ---------------------------------------------------------------------------------------

void CWebFront::HandleRTSPOptionsQuery(CMessagingConnnectionContext* pContext, const char* szPath) {
  // The RTSP server exists only when the front was built with a guest channels map. Without it,
  // this and the other RTSP handlers still answer with 404, so that the client is not left waiting
  // for a reply.
  if (m_pRTSP)
    m_pRTSP->HandleRTSPOptionsQuery(pContext, szPath);
  else
    (void)pContext->SendRTSPError(404, "Not Found");
}
void CWebFront::HandleRTSPDescribeQuery(CMessagingConnnectionContext* pContext, const char* szPath) {
  if (m_pRTSP)
    (void)m_pRTSP->HandleRTSPDescribeQuery(pContext, szPath);
  else
    (void)pContext->SendRTSPError(404, "Not Found");
}
void CWebFront::HandleRTSPSetupQuery(CMessagingConnnectionContext* pContext, const char* szPath,
                                     const char* szTransport) {
  if (m_pRTSP)
    m_pRTSP->HandleRTSPSetupQuery(pContext, szPath, szTransport);
  else
    (void)pContext->SendRTSPError(404, "Not Found");
}
void CWebFront::HandleRTSPPlayQuery(CMessagingConnnectionContext* pContext, const char* szPath) {
  if (m_pRTSP)
    m_pRTSP->HandleRTSPPlayQuery(pContext, szPath);
  else
    (void)pContext->SendRTSPError(404, "Not Found");
}
void CWebFront::HandleRTSPTearDownQuery(CMessagingConnnectionContext* pContext, const char* szPath) {
  if (m_pRTSP)
    m_pRTSP->HandleRTSPTearDownQuery(pContext, szPath);
  else
    (void)pContext->SendRTSPError(404, "Not Found");
}
void CWebFront::HandleRTSPGetParameterQuery(CMessagingConnnectionContext* pContext, const char* szPath) {
  if (m_pRTSP)
    m_pRTSP->HandleRTSPGetParameterQuery(pContext, szPath);
  else
    (void)pContext->SendRTSPError(404, "Not Found");
}
void CWebFront::HandleRTSPSetParameterQuery(CMessagingConnnectionContext* pContext, const char* szPath) {
  if (m_pRTSP)
    m_pRTSP->HandleRTSPSetParameterQuery(pContext, szPath);
  else
    (void)pContext->SendRTSPError(404, "Not Found");
}

void CWebFront::HandleRTMPPacket(CMessagingConnnectionContext* pContext, SRTMPPacket* pMessage) {
  if (!pMessage) return;
  // An accepted connection is a client talking to our RTMP server; any other is one we opened
  // ourselves to push a stream, and its messages are replies for the pushes. Without a server the
  // message is dropped without an answer.
  if (pContext->IsAccepted()) {
    if (m_pRTMP) (void)m_pRTMP->HandleRTMPPacket(pContext, *pMessage);
    return;
  }
  // True from the pushes means that the connection may go on; false leads to the disconnect below.
  // Without pushes the message is ignored and the connection stays open.
  if (!m_pPushes || m_pPushes->HandleRTMPServerMessage(pContext, *pMessage)) return;
  // The push ends until the connection is made again: its socket closes
  // and the context reconnects.
  CStickyScope scope;
  // The scope holds the connection object during Disconnect; the pointer is null when the context
  // has none at the moment.
  IInternetConnection* pConnection = pContext->GetConnection(scope);
  if (pConnection) pConnection->Disconnect();
}

bool CWebFront::HandleRTSPClientConnect(CMessagingConnnectionContext* pContext) {
  // Without pushes nobody takes the connection and the answer is false; the RTMP counterpart below
  // works the same way.
  return m_pPushes && m_pPushes->HandleRTSPClientConnect(pContext);
}

void CWebFront::HandleRTSPServerReply(CMessagingConnnectionContext* pContext, int iReplyCode,
                                      const char* szTransport) {
  if (m_pPushes) (void)m_pPushes->HandleRTSPServerReply(pContext, iReplyCode, szTransport);
}

bool CWebFront::HandleRTMPClientConnect(CMessagingConnnectionContext* pContext) {
  return m_pPushes && m_pPushes->HandleRTMPClientConnect(pContext);
}

bool CWebFront::SendStreamPage(CMessagingConnnectionContext* pContext, const std::string& sIdentifier, bool bRTMP,
                               bool bSendBody) {
  // The identifier "cam1" gives "/stream/rtmp/cam1.html" with bRTMP set and "/stream/cam1.html"
  // without it. The page is asked of m_pPages directly, even when m_pHttpFlv exists, and the
  // identifier keeps its capitals, unlike a path that came through ServeBuiltInGet.
  const std::string sPath = std::string(bRTMP ? "/stream/rtmp/" : "/stream/") + sIdentifier + ".html";
  return m_pPages->HandleHTTPStreamRequest(pContext, sPath, std::string(), bSendBody);
}
