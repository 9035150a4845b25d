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
//   the unit's own starts   an RTSP client connect sends OPTIONS, a
//                           social-network request a GET of its channel, an
//                           RTMP client connect nothing; each answers
//                           m_bClientStartsAccepted
//   RTMP                    a player's messages answered as the unit's front
//                           does (connect, window acknowledgement size,
//                           createStream, FCSubscribe, play with the first
//                           media behind it, getStreamLength), each recorded
// A cookie message logs the user in when its cookie is m_sGoodCookie.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/RtmpCodec.h"
#include "messaging/connection/WebFront.h"
#include "records/ServerConnections.h"
#include "support/test_tools.h"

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

// One message the front was handed.
struct SRTMPSeen {
  int iType;
  uint32_t dwMessageStreamID;
  uint32_t dwChunkStreamID;
  std::string sPayload;
  std::string sCommand;  // the first value of a command message
};

class CStubWebFront : public IWebStreamingFront {
 public:
  // The size of the media message that follows the first-media sequence
  // (and answers the test's own "testMedia" command).
  static constexpr int MEDIA_LENGTH = 3000;
  static constexpr uint32_t MEDIA_CHUNK_STREAM = 6;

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
  bool SendSocialNetwork1WebRequest(CMessagingConnnectionContext* pContext,
                                    const SSocialNetwork1ConnectionParams* pParams) override {
    const std::string sChannel = pParams ? Narrow(pParams->m_wsChannelIdentifier) : "<null>";
    Record(pContext, "SOCIAL_REQUEST", sChannel.c_str());
    const std::string sRequest = "GET /start/" + sChannel + " HTTP/1.1\r\n\r\n";
    return pContext->SendMessage(sRequest.data(), static_cast<int>(sRequest.size()), nullptr) &&
           m_bClientStartsAccepted;
  }
  bool HandleRTSPClientConnect(CMessagingConnnectionContext* pContext) override {
    Record(pContext, "RTSP_CONNECT", "");
    return pContext->SendRTSPOptionsRequest() && m_bClientStartsAccepted;
  }
  bool HandleRTMPClientConnect(CMessagingConnnectionContext* pContext) override {
    Record(pContext, "RTMP_CONNECT", "");
    return m_bClientStartsAccepted;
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
  void HandleRTMPPacket(CMessagingConnnectionContext* pContext, SRTMPPacket* pMessage) override {
    SRTMPSeen seen;
    seen.iType = pMessage->m_Params.m_byMessageTypeID;
    seen.dwMessageStreamID = pMessage->m_Params.m_dwMessageStreamID;
    seen.dwChunkStreamID = pMessage->m_dwChunkStreamID;
    const int iLength = static_cast<int>(pMessage->m_Params.m_dwMessageLength);
    if (iLength > 0)
      seen.sPayload.assign(reinterpret_cast<const char*>(pMessage->GetPayload()),
                           static_cast<size_t>(iLength));
    CRTMPValuesVector values;
    if (seen.iType == 20 && iLength > 0) {
      values.Read(pMessage->GetPayload(), 0, iLength);
      if (!values.empty() && values[0].m_eType == SRTMPValue::RVT_STRING)
        seen.sCommand = values[0].m_sString;
    }
    m_vSeen.push_back(seen);
    const uint32_t dwStream = seen.dwMessageStreamID;
    if (seen.iType == 5) {
      Answer(pContext->InvokeBWDone(dwStream));
      return;
    }
    if (seen.iType != 20) return;
    const double dTransaction =
        values.size() > 1 && values[1].m_eType == SRTMPValue::RVT_NUMBER ? values[1].m_dNumber : 0;
    // The stream name is the first string after the command object.
    std::string sName;
    for (size_t i = 3; i < values.size() && sName.empty(); ++i)
      if (values[i].m_eType == SRTMPValue::RVT_STRING) sName = values[i].m_sString;
    if (seen.sCommand == "connect") {
      Answer(pContext->SendWindowAcknowledgementSize());
      Answer(pContext->SendPeerBandwidth());
      Answer(pContext->SendRTMPClearStream(0));
      Answer(pContext->SendRTMPConnectionSuccess(dwStream));
    } else if (seen.sCommand == "createStream") {
      Answer(pContext->SendRTMPCreateStreamReply(dwStream, dTransaction, 1));
    } else if (seen.sCommand == "FCSubscribe") {
      Answer(pContext->InvokeFCSubscribe(sName.c_str(), dwStream));
    } else if (seen.sCommand == "play") {
      Answer(pContext->SendSetRTMPMaxChunkSize(1048576));
      Answer(pContext->SendRTMPClearStream(1));
      Answer(pContext->InvokePlayResetStatus(sName.c_str(), dwStream));
      // The first media of the stream.
      Answer(pContext->InvokePlayStartStatus(sName.c_str(), 0, dwStream));
      Answer(pContext->NotifySampleAccess(dwStream));
      Answer(pContext->InvokeRTMPDataStart(dwStream));
      Answer(pContext->SendRTMPControlReady(1));
      Answer(SendMedia(pContext, dwStream));
      if (m_bStopAfterMedia) {
        // A later frame, so that a player sees the stream's time move on.
        Answer(SendMedia(pContext, dwStream, 40));
        Answer(pContext->InvokeRTMPStatus(sName.c_str(), dwStream, "NetStream.Play.Stop",
                                          "Stopped playing."));
      }
    } else if (seen.sCommand == "getStreamLength") {
      Answer(pContext->SendRTMPEmptyReply(dwStream, dTransaction));
    } else if (seen.sCommand == "testMedia") {
      Answer(SendMedia(pContext, dwStream));
    }
  }

  // A video message of MEDIA_LENGTH bytes (an FLV key frame tag body of
  // counting bytes): its header, then its payload through the chunker.
  static bool SendMedia(CMessagingConnnectionContext* pContext, uint32_t dwStream,
                        uint32_t dwTimestamp = 0) {
    std::string sMedia(MEDIA_LENGTH, '\0');
    sMedia[0] = 0x17;
    for (int i = 1; i < MEDIA_LENGTH; ++i) sMedia[static_cast<size_t>(i)] = static_cast<char>(i % 251);
    const SRTMPPacket header(MEDIA_CHUNK_STREAM, dwTimestamp, MEDIA_LENGTH, 9, dwStream);
    unsigned char abyHeader[SRTMPPacket::MAX_HEADER_BYTES];
    const int iHeader = header.WriteHeader(abyHeader);
    return iHeader > 0 && pContext->SendMessage(abyHeader, iHeader, nullptr) &&
           pContext->SendRTMPPayloadChunks(sMedia.data(), MEDIA_LENGTH, MEDIA_CHUNK_STREAM, 0);
  }

  std::vector<std::string> Commands() const {
    std::vector<std::string> v;
    for (const SRTMPSeen& seen : m_vSeen)
      if (seen.iType == 20) v.push_back(seen.sCommand);
    return v;
  }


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
  std::vector<SRTMPSeen> m_vSeen;
  int m_iFailedAnswers = 0;
  // After the first media, one more frame and the end of the stream.
  bool m_bStopAfterMedia = false;
  // What the unit's own client starts answer.
  bool m_bClientStartsAccepted = true;


 private:
  void Answer(bool bSent) {
    if (!bSent) ++m_iFailedAnswers;
  }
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
