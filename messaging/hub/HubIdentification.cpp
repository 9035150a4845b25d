// Monitor identification and access levels: who is logged in on a
// connection, and what a connection (or this unit itself) may see and do
// for a device. A connection this unit opened is trusted; an accepted one
// holds what its users are given, and an unidentified one no more than the
// tables give unlisted users.

#include <time.h>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/DeviceFeatureLevels.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "messaging/hub/MonitorChannel.h"
#include "records/MonitorMessage.h"

namespace {

// The monitor channel of the context, held by the scope; null when none.
CMonitorChannel* GetContextMonitorChannel(CMessagingConnnectionContext& context,
                                          CStickyScope& scope) {
  // A channel of another type gives null just as a missing one does, so callers handle both as a
  // connection without a monitor.
  return dynamic_cast<CMonitorChannel*>(context.GetMonitorChannel(scope));
}

// Whether the browser's request wants a body (false for HEAD). Asked on
// the conversation's own thread, which holds its mutex; any other caller
// takes it (never while holding another conversation's).
bool IsDataRequest(CMessagingConnnectionContext& context) {
  if (context.GetConversationMutex().IsLockedByCurrentThread()) {
    context.GetConversationMutex().AssertHeld();
    return context.IsHTTPDataRequest();
  }
  CMutexProtection lock(context.GetConversationMutex());
  return context.IsHTTPDataRequest();
}

}  // namespace

// ---- Identification ---------------------------------------------------------------------------

void CMessagingProtocolManagement::HandleMonitorIdentificationMessage(
    CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) {
  if (!pContext) return;
  CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
  CMonitorIdentification identification;
  // Without a valid node the identification keeps its default values and still goes through the
  // normal check, so on an accepted connection an empty request is judged like any other login.
  if (xnNode.IsValid()) (void)identification.FromXML(xnNode);
  (void)HandleMonitorIdentification(pContext, identification, true);
}

void CMessagingProtocolManagement::SetLogoutMarkerWord(const std::wstring& wsWord) {
  CMutexProtection lock(m_mtxSettings);
  m_wsLogoutMarkerWord = wsWord;
}

std::wstring CMessagingProtocolManagement::GetLogoutMarkerWord() {
  // The word is returned as a copy made under the lock, so the caller can compare it after the
  // lock is released.
  CMutexProtection lock(m_mtxSettings);
  return m_wsLogoutMarkerWord;
}

// Checks the credentials where needed, then adds the user to the connection. The result does not
// mean "logged in": a logout gives 1, and so does a refused browser login once its error page has
// been sent. A caller that must know who is identified has to ask the monitor channel.
int CMessagingProtocolManagement::HandleMonitorIdentification(
    CMessagingConnnectionContext* pContext, const CMonitorIdentification& identification,
    bool bReply) {
  FUNC_STATE_ENTRY("MPM::HMI");
  if (!pContext || !m_pAccessTables) return 0;
  // Only accepted connections have their credentials checked. On a connection this unit opened,
  // the identification goes straight to being added.
  if (pContext->IsAccepted()) {
    // The web pages' logout links send this pair as their credentials.
    const std::wstring wsMarker = GetLogoutMarkerWord();
    // An empty marker word switches this logout off. Without that test, the user name "logout"
    // with an empty password would match an unset marker.
    if (identification.m_wsUserName == L"logout" && !wsMarker.empty() &&
        identification.m_wsPassword == wsMarker) {
      CStickyScope scope;
      CMonitorChannel* pChannel = GetContextMonitorChannel(*pContext, scope);
      // With no monitor channel nobody has identified on this connection, so there is nothing to
      // log out.
      if (!pChannel) return 0;
      // A browser repeats the logout credentials once more after the
      // logout; that repetition only clears the mark.
      if (pChannel->IsLoggedOut()) {
        pChannel->ClearLoggedOut();
        return 0;
      }
      pChannel->Logout();
      return 1;
    }
    // An address that guessed too often is refused without a check.
    const std::string& sAddress = pContext->GetRemoteTCPNumeric();
    // The answer is kept because it is needed twice: it skips the AcceptUser call, and it keeps a
    // refusal caused by the block from being noted as one more failure.
    const bool bBlocked = IsIdentificationBlocked(sAddress);
    if (bBlocked ||
        !m_pAccessTables->AcceptUser(identification.m_wsUserName, identification.m_wsPassword)) {
      if (!bBlocked) NoteFailedIdentification(sAddress);
      CStickyPtr<IXMLLogger> pLogger = GetLogger();
      // The level is tested first so that the message is built only when the logger wants it. The
      // user name is passed to it, the password is not.
      if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) {
        CXMLLogMessage message(L"User Rejection (internal permissions)");
        message.AddParameter(L"User Name", identification.m_wsUserName);
        pContext->AppendMinimalConnectionParameters(message);
        message.Send(pLogger.Get(), IBaseLogger::Warning);
      }
      // The HTML answer is only for peers that do not speak the VRX messaging format; those that
      // do get no text here and the result is 0.
      if (bReply && !pContext->IsVRXMessagingFormat())
        return pContext->SendHTMLTextError("Invalid user name or password", IsDataRequest(*pContext))
                   ? 1
                   : 0;
      return 0;
    }
  }
  // The user is added before the redirect is written, so the identification is already in place
  // when the browser follows it. If writing the redirect then fails, the result is 0 but the user
  // stays added.
  AddMonitoringUserFromConnection(pContext, identification);
  if (bReply && !pContext->IsVRXMessagingFormat())
    return pContext->WriteHTMLRedirectCode(0, "user_menu", IsDataRequest(*pContext)) ? 1 : 0;
  return 1;
}

namespace {
long long MonotonicMicroseconds(ISchedulerClock* pClock) {
  // An injected clock takes precedence over the system's. Both the block test and the noting of
  // failures read time through this function, so their values can be compared.
  if (pClock) return pClock->GetMonotonicMicroseconds();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened before the multiplication so that a 32-bit time_t cannot overflow; the
  // nanoseconds are cut down to whole microseconds. For example, 2 s and 5000999 ns give 2000000 +
  // 5000 = 2005000.
  return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}
}  // namespace

bool CMessagingProtocolManagement::IsIdentificationBlocked(const std::string& sAddress) {
  return m_FailedIdentifications.IsBlocked(sAddress, MonotonicMicroseconds(m_pSchedulerClock));
}

void CMessagingProtocolManagement::NoteFailedIdentification(const std::string& sAddress) {
  // One reading serves both the failure and the sweep below, so the two steps agree on the time.
  const long long llNow = MonotonicMicroseconds(m_pSchedulerClock);
  if (m_FailedIdentifications.NoteFailure(sAddress, llNow))
    CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning,
                                 L"Too many failed identifications: address refused for a while",
                                 [&](CXMLLogMessage& message) {
                                   std::wstring wsAddress;
                                   mu::ConvertString(sAddress.data(), static_cast<int>(sAddress.size()),
                                                     wsAddress);
                                   message.AddParameter(L"Address", wsAddress);
                                 });
  m_FailedIdentifications.Sweep(llNow);
}

// Puts the user on the connection's existing monitor channel, or creates, registers and attaches a
// channel when there is none. A second identification on the same connection therefore adds to the
// first channel and is not given a new monitor ID.
void CMessagingProtocolManagement::AddMonitoringUserFromConnection(
    CMessagingConnnectionContext* pContext, const CMonitorIdentification& identification) {
  FUNC_STATE_ENTRY("MPM::AMUFC");
  if (!pContext) return;
  CStickyScope scope;
  CMonitorChannel* pChannel = GetContextMonitorChannel(*pContext, scope);
  pContext->SetTitle(identification.m_wsUserName.c_str());
  if (pChannel) {
    pChannel->AddIdentification(identification);
    return;
  }
  if (!m_pMonitorChannels) return;
  CStickyPtr<CMonitorChannel> pNew(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
  // The context and the user are set before the channel is registered, so whoever finds it through
  // the registered channels sees it complete.
  pNew->SetConnectionContext(pContext);
  pNew->AddIdentification(identification);
  // Registration yields the ID that the peer is told in the message below, so it has to come
  // before the send.
  const uint32_t dwID = m_pMonitorChannels->AcceptNewMonitorChannel(pNew.Get());
  SMonitorMessage message;
  message.m_iType = SMonitorMessage::MMT_SET_MONITOR_ID;
  message.m_iMonitorID = static_cast<int>(dwID);
  (void)pContext->SendMessage(message, 4);
  // From here on GetContextMonitorChannel finds the channel, and the access checks use its users
  // instead of the level for unlisted ones. The send result is ignored, so the channel is attached
  // even when the ID message could not be sent.
  pContext->SetMonitorChannel(pNew.Get());
  // A monitor's connection is where its devices' media goes; nothing else
  // marks it as taking device media.
  pContext->SetAcceptsDeviceMedia(true);
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Status)) {
    CXMLLogMessage log(L"Remote monitor accepted locally");
    log.AddParameter(L"Remote ID", static_cast<int>(dwID));
    pContext->AppendMinimalConnectionParameters(log);
    log.Send(pLogger.Get(), IBaseLogger::Status);
  }
}

// ---- Access levels of a connection ------------------------------------------------------------

EDeviceAccessLevel CMessagingProtocolManagement::GetDefaultAccessLevel(
    CMessagingConnnectionContext* pContext) {
  // A null context gets the full level, so a caller acting for a connection must pass that
  // connection's context.
  if (!pContext || !pContext->IsAccepted()) return DAL_ADMINISTRATIVE;
  // Without tables an accepted connection gets nothing, rather than falling back to some default.
  if (!m_pAccessTables) return DAL_FORBIDDEN;
  CStickyScope scope;
  if (CMonitorChannel* pChannel = GetContextMonitorChannel(*pContext, scope))
    return pChannel->GetDefaultAccessLevel(*m_pAccessTables);
  return m_pAccessTables->GetUnlistedUserAccessLevel();
}

EDeviceAccessLevel CMessagingProtocolManagement::GetDeviceAccessLevel(
    CMessagingConnnectionContext* pContext, int iDeviceID) {
  if (!pContext || !pContext->IsAccepted()) return DAL_ADMINISTRATIVE;
  if (!m_pAccessTables) return DAL_FORBIDDEN;
  CStickyScope scope;
  // An identified connection is judged by its channel's users against the tables; without a
  // channel the level for unlisted users on this device applies.
  if (CMonitorChannel* pChannel = GetContextMonitorChannel(*pContext, scope))
    return pChannel->GetDeviceAccessLevel(iDeviceID, *m_pAccessTables);
  return m_pAccessTables->GetUnlistedUserDeviceAccessLevel(iDeviceID);
}

bool CMessagingProtocolManagement::IsDeviceAccessSufficient(CMessagingConnnectionContext* pContext,
                                                            int iDeviceID,
                                                            EDeviceAccessLevel eLevel) {
  if (!pContext || !pContext->IsAccepted()) return true;
  // Even with nothing held, the answer comes from the common comparison, so what DAL_FORBIDDEN
  // satisfies is decided in one place.
  if (!m_pAccessTables) return CAccessPermissionTables::IsAccessPermitted(DAL_FORBIDDEN, eLevel);
  CStickyScope scope;
  if (CMonitorChannel* pChannel = GetContextMonitorChannel(*pContext, scope))
    return pChannel->IsDeviceAccessLevelSufficient(iDeviceID, *m_pAccessTables, eLevel);
  // Unidentified: what the tables give unlisted users, as the level itself.
  return CAccessPermissionTables::IsAccessPermitted(
      m_pAccessTables->GetUnlistedUserDeviceAccessLevel(iDeviceID), eLevel);
}

// ---- This unit's own level --------------------------------------------------------------------

EDeviceAccessLevel CMessagingProtocolManagement::GetDeviceAccessLevel(int iDeviceID) {
  // This overload has no connection: it tells what this unit itself holds. Its own devices are
  // fully open to it; for others the level recorded in the device's channel counts, and an unknown
  // device is forbidden.
  if (IsLocalDevice(iDeviceID)) return DAL_ADMINISTRATIVE;
  if (!m_pCaptureDeviceChannels) return DAL_FORBIDDEN;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  return pChannel ? pChannel->GetAccessLevel() : DAL_FORBIDDEN;
}

bool CMessagingProtocolManagement::IsDeviceAccessLevelSufficient(int iDeviceID,
                                                                 EDeviceAccessLevel eLevel) {
  return CAccessPermissionTables::IsAccessPermitted(GetDeviceAccessLevel(iDeviceID), eLevel);
}

// ---- Features and commands --------------------------------------------------------------------

bool CMessagingProtocolManagement::VerifyFeatureContextPermissions(
    int iDeviceID, EDeviceFeature eFeature, CMessagingConnnectionContext* pContext) {
  if (!pContext) return true;
  const EDeviceAccessLevel eRequired = GetRequiredAccessLevelForDeviceFeature(eFeature);
  // Device ID 0 means that no particular device is concerned. A feature asked for with ID 0 is
  // measured against the connection's default level, one asked for with ID 7 against its level for
  // device 7.
  const EDeviceAccessLevel eHeld = iDeviceID != 0 ? GetDeviceAccessLevel(pContext, iDeviceID)
                                                  : GetDefaultAccessLevel(pContext);
  return CAccessPermissionTables::IsAccessPermitted(eHeld, eRequired);
}

bool CMessagingProtocolManagement::ApplyCommandContextPermissions(
    SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::ACCP");
  if (!pContext) return true;
  // A server's role counts only from a server this unit connected to: an
  // accepted peer could claim it for itself.
  if (!pContext->IsAccepted() && command.IsServerIndexed()) return true;
  const EDeviceAccessLevel eRequired = command.GetRequiredAccessLevelForCommand();
  const EDeviceAccessLevel eHeld = GetDeviceAccessLevel(pContext, command.m_iDeviceID);
  if (!CAccessPermissionTables::IsAccessPermitted(eHeld, eRequired)) {
    CStickyPtr<IXMLLogger> pLogger = GetLogger();
    if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) {
      CXMLLogMessage message(L"Command Rejection (internal permissions)");
      message.AddParameter(L"Command", command.GetCommandName());
      pContext->AppendMinimalConnectionParameters(message);
      message.Send(pLogger.Get(), IBaseLogger::Warning);
    }
    return false;
  }
  // Past this point only channel attribute commands from a holder below the administrative level
  // remain; everything else passes unchanged.
  if (command.m_eType != SCaptureDeviceCommand::CMD_SET_CHANNEL_ATTRIBUTES ||
      CAccessPermissionTables::IsAccessPermitted(eHeld, DAL_ADMINISTRATIVE))
    return true;
  // Naming and enabling a channel are administrative: the rest of the
  // attributes go through with the channel's current name and state.
  CCaptureDeviceStatus status;
  if (!GetDeviceStatus(command.m_iDeviceID, status)) return true;
  const int iChannel = command.m_iIndex;
  std::wstring wsName;
  // Channels are looked up by media type, so the same index can mean a video, an audio or an audio
  // output channel.
  switch (command.m_eMediaType) {
    case SCT_VIDEO:
      if (!status.GetVideoChannelName(iChannel, wsName)) return true;
      // The requested values are overwritten in the caller's command. If video channel 2 is named
      // "Gate" and enabled, a request to call it "Door" and disable it goes on with "Gate" and
      // enabled, its other attributes as sent.
      command.m_wsName = wsName;
      command.m_bEnable = status.IsVideoChannelEnabled(iChannel);
      break;
    case SCT_AUDIO:
      if (!status.GetAudioChannelName(iChannel, wsName)) return true;
      command.m_wsName = wsName;
      command.m_bEnable = status.IsAudioChannelEnabled(iChannel);
      break;
    case SCT_AUDIO_OUT:
      if (!status.GetAudioOutChannelName(iChannel, wsName)) return true;
      command.m_wsName = wsName;
      command.m_bEnable = status.IsAudioOutChannelEnabled(iChannel);
      break;
    default:
      break;
  }
  return true;
}

bool CMessagingProtocolManagement::TestDeviceCommandPermission(const SCaptureDeviceCommand& command) {
  // Commands in the server or local role are not measured against a device, so they pass before
  // any channel lookup.
  if (command.m_eMachineRole == MR_SERVER || command.m_eMachineRole == MR_LOCAL) return true;
  if (IsLocalDevice(command.m_iDeviceID)) return true;
  if (!m_pCaptureDeviceChannels) return false;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(command.m_iDeviceID, scope);
  if (!pChannel) return false;
  // A channel that carries a feature list is decided by that list alone; the access level counts
  // only when there is none.
  if (pChannel->HasAllowedFeatures())
    return pChannel->IsDeviceFeatureAllowed(command.GetRequiredFeature());
  return CAccessPermissionTables::IsAccessPermitted(pChannel->GetAccessLevel(),
                                                    command.GetRequiredAccessLevelForCommand());
}

// ---- The connections of a device --------------------------------------------------------------

CCaptureDeviceChannel* CMessagingProtocolManagement::VerifyContextForDevice(
    int iDeviceID, CMessagingConnnectionContext* pContext, CStickyScope& scope) {
  if (!pContext || IsLocalDevice(iDeviceID) || !m_pCaptureDeviceChannels) return nullptr;
  // The lookup uses a scope of its own, and the caller's scope is assigned only after the context
  // has matched. On a null result the caller's scope is left as it was; on success it holds the
  // returned channel.
  CStickyScope found;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, found);
  if (!pChannel || !pChannel->IsDeviceContext(pContext)) return nullptr;
  scope.Assign(pChannel);
  return pChannel;
}

bool CMessagingProtocolManagement::VerifyContextForDevice(int iDeviceID,
                                                          CMessagingConnnectionContext* pContext) {
  // The channel is released on return, so this overload gives only the answer and no pointer to
  // work with.
  CStickyScope scope;
  return VerifyContextForDevice(iDeviceID, pContext, scope) != nullptr;
}
