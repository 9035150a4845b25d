// A web and streaming front for the tests of the HTTP, RTSP and WebSocket
// readers: it records every request it is handed, with the headers it reads
// back through the context's accessors, and answers the way the real front
// does for a few paths:
//   GET/HEAD "/"            the default page
//   GET "/websocket"        the upgrade (400 when the request does not qualify)
//   GET "/websocket_auth"   the upgrade for the same origin only (403 otherwise)
//   GET "/redirect", "/error"  the built-in redirect and error pages
//   other GET/HEAD          404 "Not Found"
//   POST                    the body echoed back as application/octet-stream
//   RTSP OPTIONS            a reply with a Public line; DESCRIBE an SDP body;
//                           SETUP a session; the others a plain reply
// A cookie message logs the user in when its cookie is m_sGoodCookie.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/WebFront.h"

namespace vrxtest {

// A monitor channel with a user name once logged in.
class CStubMonitorChannel : public IMonitorChannel {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  void SetConnectionContext(CMessagingConnnectionContext* pContext) override {
    m_pContext = pContext;
  }
  int GetRemoteMonitorID() override { return 0; }
  int GetRemoteIdentificationsCount() override { return m_wsUser.empty() ? 0 : 1; }
  bool GetAnyUserName(std::wstring& wsName) override {
    if (m_wsUser.empty()) return false;
    wsName = m_wsUser;
    return true;
  }
  std::wstring m_wsUser;
  CMessagingConnnectionContext* m_pContext = nullptr;
};

// One request the front was handed.
struct SFrontCall {
  std::string sKind;     // "GET", "HEAD", "POST", "LARGE", "COOKIE", "OPTIONS", ..., "REPLY"
  std::string sSubject;  // path, RTSP subject, cookie value
  std::string sExtra;    // RTSP transport
  std::string sBody;
  int iCode = 0;         // RTSP reply code
  long long llLength = 0;
  // The headers as the accessors gave them ("<null>" for null).
  std::string sHost, sAuthorization, sCookies, sBoundary;
  bool bDataRequest = false;
  bool bRange = false;
  uint64_t ullFirst = 0, ullCount = 0;
  std::string sRequestURL;
  int iCSeq = 0;
};

class CStubWebFront : public IWebStreamingFront {
 public:
  void HandleHttpGetQuery(CMessagingConnnectionContext* pContext, const char* szPath,
                          bool bSendBody) override {
    SFrontCall& call = Record(pContext, bSendBody ? "GET" : "HEAD", szPath);
    const std::string sPath = call.sSubject;
    if (sPath == "/") {
      pContext->SendDefaultHttpContent(bSendBody);
    } else if (sPath == "/websocket") {
      if (!pContext->AnswerWebSocketRequest()) pContext->SendHTTPError(400, "Bad Request");
    } else if (sPath == "/websocket_auth") {
      if (!pContext->AnswerWebSocketRequest(true)) pContext->SendHTTPError(403, "Forbidden");
    } else if (sPath == "/redirect") {
      pContext->WriteHTMLRedirectCode(3, "/next?a=1&b=<2>", bSendBody);
    } else if (sPath == "/error") {
      pContext->SendHTMLTextError("<script>x</script>", bSendBody);
    } else {
      pContext->SendHTTPError(404, "Not Found");
    }
  }
  void HandleHttpPost(CMessagingConnnectionContext* pContext, const char* szPath,
                      const void* pBody, int iLength) override {
    SFrontCall& call = Record(pContext, "POST", szPath);
    if (pBody && iLength > 0) call.sBody.assign(static_cast<const char*>(pBody), static_cast<size_t>(iLength));
    call.llLength = iLength;
    pContext->SendHTTPContent("application/octet-stream", false, pBody, iLength, true);
  }
  bool AcceptLargePostContent(CMessagingConnnectionContext* pContext, const char* szPath,
                              long long llLength) override {
    Record(pContext, "LARGE", szPath).llLength = llLength;
    return m_bAcceptLarge;
  }
  bool HandleCookieMonitorIdentification(CMessagingConnnectionContext* pContext,
                                         const char* szCookieValue) override {
    m_vCalls.push_back(SFrontCall());
    m_vCalls.back().sKind = "COOKIE";
    m_vCalls.back().sSubject = szCookieValue ? szCookieValue : "";
    if (m_vCalls.back().sSubject != m_sGoodCookie) return false;
    m_channel.m_wsUser = m_wsUser;
    pContext->SetMonitorChannel(&m_channel);
    return true;
  }
  void HandleSocialNetwork1WebReply(CMessagingConnnectionContext* pContext, const void* pContent,
                                    int iLength, const SSocialNetwork1ConnectionParams*) override {
    SFrontCall& call = Record(pContext, "SOCIAL", "");
    if (pContent && iLength > 0)
      call.sBody.assign(static_cast<const char*>(pContent), static_cast<size_t>(iLength));
  }
  void HandleRTSPOptionsQuery(CMessagingConnnectionContext* pContext,
                              const char* szSubject) override {
    Record(pContext, "OPTIONS", szSubject);
    pContext->SendRTSPReply("Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n");
  }
  void HandleRTSPDescribeQuery(CMessagingConnnectionContext* pContext,
                               const char* szSubject) override {
    Record(pContext, "DESCRIBE", szSubject);
    const std::string sSdp = "v=0\r\n";
    pContext->SendRTSPContent("RTSP/1.0 200 OK", "application/sdp", sSdp.data(),
                              static_cast<int>(sSdp.size()));
  }
  void HandleRTSPSetupQuery(CMessagingConnnectionContext* pContext, const char* szSubject,
                            const char* szTransport) override {
    Record(pContext, "SETUP", szSubject).sExtra = szTransport ? szTransport : "<null>";
    pContext->SetRTSPSession(4711);
    pContext->SendRTSPReply("Transport: RTP/AVP;unicast\r\n");
  }
  void HandleRTSPPlayQuery(CMessagingConnnectionContext* pContext, const char* szSubject) override {
    Record(pContext, "PLAY", szSubject);
    pContext->SendRTSPReply("");
  }
  void HandleRTSPTearDownQuery(CMessagingConnnectionContext* pContext,
                               const char* szSubject) override {
    Record(pContext, "TEARDOWN", szSubject);
    pContext->SendRTSPReply("");
  }
  void HandleRTSPGetParameterQuery(CMessagingConnnectionContext* pContext,
                                   const char* szSubject) override {
    Record(pContext, "GET_PARAMETER", szSubject);
    pContext->SendRTSPReply("");
  }
  void HandleRTSPSetParameterQuery(CMessagingConnnectionContext* pContext,
                                   const char* szSubject) override {
    Record(pContext, "SET_PARAMETER", szSubject);
    pContext->SendRTSPReply("");
  }
  void HandleRTSPServerReply(CMessagingConnnectionContext* pContext, int iReplyCode,
                             const char* szTransport) override {
    SFrontCall& call = Record(pContext, "REPLY", "");
    call.iCode = iReplyCode;
    call.sExtra = szTransport ? szTransport : "<null>";
  }
  void HandleRTMPPacket(CMessagingConnnectionContext*, SRTMPPacket*) override {}

  // The calls of one kind.
  std::vector<SFrontCall> Calls(const std::string& sKind) const {
    std::vector<SFrontCall> v;
    for (const SFrontCall& call : m_vCalls)
      if (call.sKind == sKind) v.push_back(call);
    return v;
  }

  std::vector<SFrontCall> m_vCalls;
  bool m_bAcceptLarge = false;
  std::string m_sGoodCookie = "session=good";
  std::wstring m_wsUser = L"alice";
  CStubMonitorChannel m_channel;

 private:
  static std::string Text(const char* sz) { return sz ? sz : "<null>"; }
  SFrontCall& Record(CMessagingConnnectionContext* pContext, const char* szKind,
                     const char* szSubject) {
    SFrontCall call;
    call.sKind = szKind;
    call.sSubject = szSubject ? szSubject : "<null>";
    call.sHost = Text(pContext->GetHTTPQueryHost());
    call.sAuthorization = Text(pContext->GetHTTPAuthorization());
    call.sCookies = Text(pContext->GetCookies());
    call.sBoundary = Text(pContext->GetHttpContentBoundary());
    call.bDataRequest = pContext->IsHTTPDataRequest();
    call.bRange = pContext->GetHTTPRange(call.ullFirst, call.ullCount);
    call.sRequestURL = pContext->GetRequestURL();
    call.iCSeq = pContext->GetCSeq();
    m_vCalls.push_back(call);
    return m_vCalls.back();
  }
};

}  // namespace vrxtest
