// What the HTTP and WebSocket fuzz targets share: a hub with a web front
// that answers as the real one does (default page, upgrades, POST echo,
// RTSP replies, cookie logins) and reads every header the request exposes,
// and the run of one input as a conversation cut into read events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/feed_connection.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/WebFront.h"

// Each GET, POST and RTSP request handler first reads the request through Touch and then answers
// on the same connection, so parsing and reply building run in one call. The object is also the
// monitor channel it hands out at a cookie login, so one instance serves both roles.
class CWebFuzzFront : public IWebStreamingFront, public IMonitorChannel {
 public:
  // The count is a constant because the front is a plain member of CWebFuzzHub. Its lifetime is
  // the hub's, so a Release must not delete it.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  // IMonitorChannel: the user a good cookie logs in.
  void SetConnectionContext(CMessagingConnnectionContext*) override {}
  int GetRemoteMonitorID() override { return 0; }
  int GetRemoteIdentificationsCount() override { return 0; }
  bool GetAnyUserName(std::wstring& wsName) override {
    wsName = L"fuzz";
    return true;
  }

  void HandleHttpGetQuery(CMessagingConnnectionContext* pContext, const char* szPath,
                          bool bSendBody) override {
    Touch(pContext, szPath);
    pContext->GetConversationMutex().AssertHeld();
    // The comparison is exact. "/websocket" is 10 characters long, so index 10 is its terminator,
    // while in "/websocket_auth" it is the underscore; that one character decides the flag passed
    // on.
    if (strcmp(szPath, "/websocket") == 0 || strcmp(szPath, "/websocket_auth") == 0)
      pContext->AnswerWebSocketRequest(szPath[10] == '_');
    else
      pContext->SendDefaultHttpContent(bSendBody);
  }
  void HandleHttpPost(CMessagingConnnectionContext* pContext, const char* szPath,
                      const void* pBody, int iLength) override {
    Touch(pContext, szPath);
    // The pointer and the length must agree: null exactly when the length is 0.
    if ((pBody == nullptr) != (iLength == 0)) __builtin_trap();
    // Summing into a volatile forces a real read of each body byte, so a length larger than the
    // buffer shows up under a memory checker.
    volatile unsigned uSum = 0;
    for (int i = 0; i < iLength; ++i) uSum += static_cast<const unsigned char*>(pBody)[i];
    (void)uSum;
    pContext->SendHTTPContent("text/plain", false, pBody, iLength, true);
  }
  bool AcceptLargePostContent(CMessagingConnnectionContext*, const char*,
                              long long llLength) override {
    // The limit is inclusive: 65536 is accepted, 65537 refused.
    return llLength <= 65536;
  }
  bool HandleCookieMonitorIdentification(CMessagingConnnectionContext* pContext,
                                         const char* szCookieValue) override {
    // The parity of the length decides, so fuzzed input reaches both outcomes: "a" logs in, "ab"
    // and the empty value are refused.
    if (strlen(szCookieValue) % 2 == 0) return false;
    // The context now refers to this front; RunWebConversation clears the channel before it lets
    // the context go.
    pContext->SetMonitorChannel(this);
    return true;
  }
  void HandleSocialNetwork1WebReply(CMessagingConnnectionContext*, const void*, int,
                                    const SSocialNetwork1ConnectionParams*) override {}
  void HandleRTSPOptionsQuery(CMessagingConnnectionContext* p, const char* sz) override { Rtsp(p, sz); }
  void HandleRTSPDescribeQuery(CMessagingConnnectionContext* p, const char* sz) override {
    Touch(p, sz);
    p->GetConversationMutex().AssertHeld();
    // The 5 counts the body "v=0" with its carriage return and line feed.
    p->SendRTSPContent("RTSP/1.0 200 OK", "application/sdp", "v=0\r\n", 5);
  }
  void HandleRTSPSetupQuery(CMessagingConnnectionContext* p, const char* sz,
                            const char* szTransport) override {
    (void)strlen(szTransport);
    p->GetConversationMutex().AssertHeld();
    p->SetRTSPSession(7);
    Rtsp(p, sz);
  }
  void HandleRTSPPlayQuery(CMessagingConnnectionContext* p, const char* sz) override { Rtsp(p, sz); }
  void HandleRTSPTearDownQuery(CMessagingConnnectionContext* p, const char* sz) override { Rtsp(p, sz); }
  void HandleRTSPGetParameterQuery(CMessagingConnnectionContext* p, const char* sz) override {
    Rtsp(p, sz);
  }
  void HandleRTSPSetParameterQuery(CMessagingConnnectionContext* p, const char* sz) override {
    Rtsp(p, sz);
  }
  bool SendSocialNetwork1WebRequest(CMessagingConnnectionContext*,
                                    const SSocialNetwork1ConnectionParams*) override {
    return false;
  }
  bool HandleRTSPClientConnect(CMessagingConnnectionContext*) override { return false; }
  bool HandleRTMPClientConnect(CMessagingConnnectionContext*) override { return false; }
  void HandleRTSPServerReply(CMessagingConnnectionContext*, int, const char* szTransport) override {
    (void)strlen(szTransport);
  }
  void HandleRTMPPacket(CMessagingConnnectionContext*, SRTMPPacket*) override {}

 private:
  // Reads what the request exposes, as a front would.
  static void Touch(CMessagingConnnectionContext* pContext, const char* szPath) {
    // Handlers must be entered with the conversation mutex held; the check comes before the
    // request's fields are read.
    pContext->GetConversationMutex().AssertHeld();
    size_t uSum = strlen(szPath);
    // A null here means the request has no such value and is skipped. For the others strlen runs
    // to the terminator, so a text left unterminated is read past its end.
    for (const char* sz : {pContext->GetHTTPQueryHost(), pContext->GetHTTPAuthorization(),
                           pContext->GetCookies(), pContext->GetHttpContentBoundary()})
      if (sz) uSum += strlen(sz);
    uint64_t ullFirst = 0, ullCount = 0;
    pContext->GetHTTPRange(ullFirst, ullCount);
    int iPercent = 0;
    // The percentage is checked only when the call reports one; 0 and 100 both pass.
    if (pContext->GetHTTPDownloadProgress(1, iPercent) && (iPercent < 0 || iPercent > 100))
      __builtin_trap();
    uSum += pContext->GetRequestURL().size() + (pContext->IsHTTPDataRequest() ? 1 : 0);
    // The volatile copy gives the sum a use, so the compiler cannot drop the reads above.
    volatile size_t uKeep = uSum;
    (void)uKeep;
  }
  static void Rtsp(CMessagingConnnectionContext* pContext, const char* szSubject) {
    Touch(pContext, szSubject);
    pContext->GetConversationMutex().AssertHeld();
    pContext->SendRTSPReply("Public: OPTIONS\r\n");
  }
};

// Supplies the web front and refuses or returns null for the rest: no scheduler, no secure layers,
// no binary packets.
class CWebFuzzHub : public IMessagingProtocolManagement {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  bool IsSecureConnectionAllowed() override { return true; }
  bool IsInsecureConnectionAllowed() override { return true; }
  bool IsRemoteDeviceBroadcastToServersAllowed() override { return false; }
  bool IsShuttingDown() override { return false; }
  IScheduler* GetSendingScheduler() override { return nullptr; }
  bool GetTLSHandshakeDump() override { return false; }
  ISecureLayersFactory* GetSecureLayersFactory() override { return nullptr; }
  IWebStreamingFront* GetWebFront() override { return &m_front; }
  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType) override {
    return nullptr;
  }
  void ReturnPacket(SBinaryPacketFields*) override {}
  void ProcessContextPacket(CMessagingConnnectionContext*, SBinaryPacketFields*, bool&) override {}
// A web conversation must never deliver one of these messaging records, so reaching any of the
// handlers generated here stops the run.
#define VRX_FUZZ_NO_RECORD(Name) \
  void Name(CMessagingConnnectionContext*, SConnectionChannelContext*) override { __builtin_trap(); }
  VRX_FUZZ_NO_RECORD(HandleCaptureDeviceConfigMessage)
  VRX_FUZZ_NO_RECORD(HandleCaptureDeviceStatusMessage)
  VRX_FUZZ_NO_RECORD(HandleCaptureDeviceRulesMessage)
  VRX_FUZZ_NO_RECORD(HandleCaptureDeviceEvent)
  VRX_FUZZ_NO_RECORD(HandleMonitorIdentificationMessage)
  VRX_FUZZ_NO_RECORD(HandleCaptureDeviceCommandMessage)
  VRX_FUZZ_NO_RECORD(HandleMonitorMessage)
  VRX_FUZZ_NO_RECORD(HandleMaintenanceMessage)
  VRX_FUZZ_NO_RECORD(HandleCaptureDeviceStatusExtensionMessage)
#undef VRX_FUZZ_NO_RECORD
  bool HandleConnectionTermination(CMessagingConnnectionContext*) override { return true; }
  // Together with the refusal below, no device is accessible, even after a cookie login.
  EDeviceAccessLevel GetDeviceAccessLevel(CMessagingConnnectionContext*, int) override {
    return DAL_UNDEFINED;
  }
  bool IsDeviceAccessSufficient(CMessagingConnnectionContext*, int, EDeviceAccessLevel) override {
    return false;
  }
  CWebFuzzFront m_front;
};

// Runs the bytes as a conversation of the format (accepted or the unit's
// own), cut into read events of uEvent bytes, with a tick after each event
// when bTick. Checks that an ended conversation leaves its connection
// closed and that the input block stays within the readers' bounds.
inline void RunWebConversation(const uint8_t* pData, size_t uSize, EConnectionFormat eFormat,
                               bool bAccepted, size_t uEvent, bool bTick,
                               const std::string& sPrefix) {
  // Declared first, and on the stack, so the hub and its front outlast both releases at the end.
  CWebFuzzHub hub;
  CFeedConnection* pConnection = new AutoDeleteThreadObjectImpl<CFeedConnection>();
  // This reference keeps the connection alive after the conversation ends, so that its status can
  // still be read below.
  pConnection->AddRef();
  CMessagingConnnectionContext* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  pContext->AddRef();
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->SetTCPContextParameters(&hub, pConnection, bAccepted, "fuzz", "127.0.0.1", 1, false,
                                      nullptr, nullptr, eFormat, false);
    pContext->SetDisconnectionTime(3, bAccepted);
  }
  // Conversation is not called until the first piece has been fed too, so the first read event
  // holds the prefix and that piece together.
  pConnection->Feed(reinterpret_cast<const uint8_t*>(sPrefix.data()), sPrefix.size());
  // The bound includes uSize, so an empty input still gets one round, which processes the prefix.
  // With uSize 8 and uEvent 4 the pieces are 4, 4 and 0 bytes; with uSize 10 they are 4, 4 and 2.
  // uEvent must not be 0, or the position would never advance.
  for (size_t uPosition = 0; uPosition <= uSize; uPosition += uEvent) {
    const size_t uCount = std::min(uEvent, uSize - uPosition);
    pConnection->Feed(pData + uPosition, uCount);
    {
      CMutexProtection lock(pContext->GetConversationMutex());
      pContext->Conversation();
      if (pContext->GetChannel(0)->m_mbDecompressed.m_uiLength > CContextHttp::MAX_WEBSOCKET_PAYLOAD)
        __builtin_trap();
    }
    // The lock's scope has closed, so the tick starts without the mutex held here.
    if (bTick) pContext->OneSecondPassed();
    if (!pContext->IsInUse()) {
      if (pConnection->GetConnectionStatus() != IConnection::ConnectionDisconnected) __builtin_trap();
      break;
    }
  }
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    // Drops the pointer to the front that a cookie login may have stored; Disconnect then ends a
    // conversation still open when the input ran out.
    pContext->SetMonitorChannel(nullptr);
    pContext->Disconnect();
  }
  // Released only after the lock's scope, because the mutex belongs to the context and must not go
  // away while held.
  pContext->Release();
  pConnection->Release();
}
