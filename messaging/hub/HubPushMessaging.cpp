// The hub's push messaging: the "/fcm" request that connects or disconnects
// a mobile device, data messages from its connection to the push service,
// and what the push-messaging clients report back.
#include <string>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/ConnectionsSet.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// Refusals, connects and disconnects logged through LogFCM share this one severity, so changing it
// shows or hides the whole push trail together.
constexpr IBaseLogger::Severity kLogSeverity = IBaseLogger::Warning;

// The callback captures params by reference and the callers pass temporaries, so this relies on
// SendIfWanted running the callback before it returns. Deferring the callback would leave it
// reading dead strings.
void LogFCM(IXMLLogger* pLogger, const wchar_t* wszText,
            std::initializer_list<std::pair<const wchar_t*, std::string>> params) {
  CXMLLogMessage::SendIfWanted(pLogger, kLogSeverity, wszText, [&](CXMLLogMessage& message) {
    for (const auto& param : params) message.AddParameter(param.first, param.second);
  });
}

}  // namespace

// The raw pointer is meant to be used only while the caller's scope lives, so callers declare the
// scope first and keep it until their last use. The result is null when the hub has no push
// connections, and callers test for that.
IPushMessagingConnections* CMessagingProtocolManagement::GetPushMessagingConnections(
    CStickyScope& scope) {
  IPushMessagingConnections* pConnections = m_pPushConnections.Get();
  scope.Assign(pConnections);
  return pConnections;
}

// False means either that there are no push connections or that the queue call itself reported
// false; the caller can't tell the two apart.
bool CMessagingProtocolManagement::EnqueueFCMDataMessage(const char* szAppName,
                                                         const char* szToken, const void* pData,
                                                         int iLength) {
  CStickyScope scope;
  IPushMessagingConnections* pConnections = GetPushMessagingConnections(scope);
  return pConnections && pConnections->EnqueueDataMessage(szAppName, szToken, pData, iLength);
}

int CMessagingProtocolManagement::GetFCMClientStatistics(SFCMClientStatisticEntry* pRows,
                                                         int iMax) {
  CStickyScope scope;
  IPushMessagingConnections* pConnections = GetPushMessagingConnections(scope);
  return pConnections ? pConnections->GetStatistics(pRows, iMax) : 0;
}

// Every path answers through SendHTTPError, the successful ones with 200, so the returned bool is
// the result of sending the answer and doesn't tell whether the device was connected. The checks
// run in order: identification, then the three parameters, then the action.
bool CMessagingProtocolManagement::HandleFCMRequest(CMessagingConnnectionContext& context,
                                                    const CURLParamsMap& params) {
  FUNC_STATE_ENTRY("MPM::HFCMR");
  // Only a logged-in peer may make this unit talk to a device.
  if (!context.HasRemoteIdentification()) return context.SendHTTPError(403, "Forbidden");
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  std::string sAction, sAppName, sToken;
  params.GetParam("action", sAction);
  params.GetParam("appname", sAppName);
  params.GetParam("token", sToken);
  // GetParam's results are not looked at; an empty string is what counts as missing. A request
  // with action "connect" and a token but an empty appname gets 400 before any connection is
  // touched.
  if (sAction.empty() || sAppName.empty() || sToken.empty()) {
    LogFCM(pLogger.Get(), L"Invalid FCM request",
           {{L"Action", sAction}, {L"Application", sAppName}, {L"Token", sToken}});
    return context.SendHTTPError(400, "Bad Request");
  }
  CStickyScope scope;
  IPushMessagingConnections* pConnections = GetPushMessagingConnections(scope);
  if (sAction == "connect") {
    // The application's connection to the push service must stand before a context is added for
    // the device, so a failure here answers 400 and leaves no new context behind.
    if (!pConnections || !pConnections->Connect(context.GetNetworkProvider(), sAppName.c_str()))
      return context.SendHTTPError(400, "Bad Request");
    // Counted and added in one step: simultaneous requests never pass the cap.
    if (!m_pConnections->FindOrAddFCMConnectionContext(this, pLogger.Get(), sAppName.c_str(),
                                                       sToken.c_str(), kMaxFCMConnections))
      return context.SendHTTPError(503, "Service Unavailable");
    LogFCM(pLogger.Get(), L"Connecting to a device as an FCM client",
           {{L"App", sAppName}, {L"Token", sToken}});
    return context.SendHTTPError(200, "OK");
  }
  if (sAction == "disconnect") {
    // Holds the found context across the log entry and the Disconnect call below.
    CStickyScope found;
    CMessagingConnnectionContext* pContext =
        m_pConnections->GetFCMConnectionContext(sAppName.c_str(), sToken.c_str(), found);
    LogFCM(pLogger.Get(), L"Disconnecting from a device as an FCM client",
           {{L"App", sAppName}, {L"Token", sToken}, {L"Has-Context", pContext ? "Yes" : "No"}});
    // An unknown application and token pair is still answered with 200, so a repeated disconnect
    // gets the same answer as the first; only the "Has-Context" log value differs.
    if (pContext) m_pConnections->Disconnect(pContext);
    return context.SendHTTPError(200, "OK");
  }
  LogFCM(pLogger.Get(), L"Invalid FCM action request",
         {{L"Action", sAction}, {L"Application", sAppName}, {L"Token", sToken}});
  return context.SendHTTPError(400, "Bad Request");
}

// The application name and token together select the context. A message never creates one: without
// an earlier "connect" for the pair, it is logged and dropped.
void CMessagingProtocolManagement::FCM_MessageFromDevice(const char* szAppName,
                                                         const char* szToken, const void* pData,
                                                         int iLength) {
  CStickyScope found;
  CMessagingConnnectionContext* pContext =
      m_pConnections->GetFCMConnectionContext(szAppName, szToken, found);
  if (!pContext) {
    // The names may be null here, and building a std::string from a null pointer is undefined,
    // hence the empty replacements.
    LogFCM(GetLogger().Get(), L"FCM message from device but no context",
           {{L"App", szAppName ? szAppName : ""}, {L"Token", szToken ? szToken : ""}});
    return;
  }
  ProcessExternalBinaryMessage(pContext, pData, iLength);
}

// Ends the device's context through the same set call as the "disconnect" request, but with no
// HTTP peer to answer.
void CMessagingProtocolManagement::FCM_DeviceUnreachable(const char* szAppName,
                                                         const char* szToken) {
  CStickyScope found;
  CMessagingConnnectionContext* pContext =
      m_pConnections->GetFCMConnectionContext(szAppName, szToken, found);
  if (!pContext) {
    LogFCM(GetLogger().Get(), L"FCM Device unreachable but no context",
           {{L"App", szAppName ? szAppName : ""}, {L"Token", szToken ? szToken : ""}});
    return;
  }
  m_pConnections->Disconnect(pContext);
}
