// The built-in pages' view of the hub and the web front (see WebPagesHub.h).
#include "app/WebPagesHub.h"

#include "messaging/connection/ConnectionsSet.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/CaptureDeviceHandlers.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "messaging/hub/MonitorChannel.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MonitorIdentification.h"
#include "web/http/WebServices.h"

// Answers the built-in pages by forwarding their calls to the hub and, for login challenges and
// session cookies, to the web services. Both pointers are loaded afresh through Hub() and Web()
// and nothing is cached between calls. The hub is used without a null check, so Attach must have
// run before a page calls in; the web services, their front and their cookie map may be absent,
// and those methods then fall back or report failure.
IHubStorage* CHubWebPagesServices::GetStorage() { return Hub(); }

// Device ID 0 stands for "no local device".
int CHubWebPagesServices::GetFirstLocalDeviceID() {
  IHasCaptureDeviceInformation* pDevice = Hub()->GetCaptureDeviceHandlers().GetFirstDevice();
  return pDevice ? pDevice->GetDeviceID() : 0;
}

std::wstring CHubWebPagesServices::GetProductName() { return Hub()->GetProductName(); }

std::wstring CHubWebPagesServices::GetProductInitials() { return Hub()->GetProductInitials(); }

bool CHubWebPagesServices::IdentifyMonitor(CMessagingConnnectionContext* pContext, const std::wstring& wsUser,
                                           const std::wstring& wsPassword) {
  CMonitorIdentification identification;
  identification.m_wsUserName = wsUser;
  identification.m_wsPassword = wsPassword;
  // Only a result of exactly 1 counts as identified; it is kept in bDone so that the
  // identification can be reset before returning.
  const bool bDone = Hub()->HandleMonitorIdentification(pContext, identification, false) == 1;
  identification.Reset();
  return bDone;
}

void CHubWebPagesServices::ReleaseMonitor(CMessagingConnnectionContext* pContext) {
  Hub()->HandleMonitorsConnectionTermination(pContext);
}

// The caller's record is put back to its defaults first, so nothing of an earlier user stays in
// it. With no channel, or one that is not a CMonitorChannel, it stays that way and m_bHasChannel
// is false. The name, password and URL parameters are filled only when the channel yields an
// identification, so a user may have a channel and still no name.
void CHubWebPagesServices::GetMonitorUser(CMessagingConnnectionContext* pContext, SPageUser& user) {
  user = SPageUser();
  // Declared before pChannel and handed to the lookup, it lives until the method returns, past the
  // last use of the pointer.
  CStickyScope scope;
  auto* pChannel = dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(scope));
  if (!pChannel) return;
  user.m_bHasChannel = true;
  user.m_bLoggedOut = pChannel->IsLoggedOut();
  (void)pChannel->GetUsersLoggedInText(user.m_sUsersText);
  CMonitorIdentification identification;
  if (pChannel->GetSignificantMonitorIdentification(identification)) {
    (void)identification.GetDefaultURLParams(user.m_sURLParams, true);
    user.m_wsUserName = identification.m_wsUserName;
    user.m_wsPassword = identification.m_wsPassword;
    identification.Reset();
  }
}

void CHubWebPagesServices::AddDevicesSummary(SDevicesSummaryMessage& summary,
                                             CMessagingConnnectionContext* pContext) {
  // Both sources add to the same summary under the same access permission tables; the channels map
  // may be missing, and the handlers' devices are then the whole result.
  Hub()->GetCaptureDeviceHandlers().AddDevicesSummary(summary, pContext, Hub()->GetAccessPermissionTables());
  if (CCaptureDeviceChannelsMap* pChannels = Hub()->GetCaptureDeviceChannels())
    pChannels->AddDevicesSummary(summary, pContext, Hub()->GetAccessPermissionTables());
}

std::wstring CHubWebPagesServices::GetLogoutPassword() { return Hub()->GetLogoutMarkerWord(); }

bool CHubWebPagesServices::ScheduleChallenge(CMessagingConnnectionContext* pContext) {
  CWebFront* pFront = Web() ? Web()->GetFront() : nullptr;
  // Without a web front a plain 401 is sent on the context instead; in both cases the result is
  // that of the call made.
  return pFront ? pFront->ScheduleRequestUserAuthenticationFromHttpClient(pContext)
                : pContext->SendHTTPError(401, "Unauthorized");
}

bool CHubWebPagesServices::CreateCookie(std::string& sCookie, const std::wstring& wsUser) {
  CUserSessionCookiesMap* pCookies = Web() ? Web()->GetCookies() : nullptr;
  // Without a cookie map the result is false and sCookie is left as the caller passed it.
  return pCookies && pCookies->CreateCookie(sCookie, wsUser);
}

void CHubWebPagesServices::ExpireCookie(const std::string& sCookie) {
  if (CUserSessionCookiesMap* pCookies = Web() ? Web()->GetCookies() : nullptr) pCookies->ExpireCookie(sCookie);
}

int CHubWebPagesServices::GetHTTPDownloadProgress(int iContextID) {
  int iPercent = -1;
  CConnectionsSet* pSet = Hub()->GetConnectionsSet();
  // A missing connections set and a context without a known download both give -1, which keeps
  // them apart from a download at 0 percent.
  if (!pSet || !pSet->GetHTTPDownloadProgress(iContextID, iPercent)) return -1;
  return iPercent;
}

int CHubWebPagesServices::DumpBinaryPacketsPoolHTML(char* szBuffer, int iSize) {
  return Hub()->ReportPacketsPoolHTML(szBuffer, iSize);
}

int CHubWebPagesServices::GetRecordingIndex(int iDeviceID, int iVideoChannel, int iAudioChannel, bool bServer) {
  // This unit's recorders hold the server's recordings and the local
  // device's own.
  if (bServer || Hub()->IsLocalDevice(iDeviceID)) {
    CStickyPtr<IMediaRecordersCollection> pRecorders = Hub()->GetRecordersCollection();
    if (!pRecorders) return -1;
    int iID = -1;
    unsigned int uReasons = 0;
    // A video channel takes precedence: video 2 with audio 1 asks for the recording of video
    // channel 2 and ignores the audio index, while video -1 with audio 1 asks for audio channel 1.
    const bool bVideo = iVideoChannel >= 0;
    if (!pRecorders->GetChannelRecordingStatus(iDeviceID, bVideo ? SCT_VIDEO : SCT_AUDIO,
                                               bVideo ? iVideoChannel : iAudioChannel, iID, uReasons))
      return -1;
    return iID;
  }
  CCaptureDeviceStatus status;
  if (!Hub()->GetDeviceStatus(iDeviceID, status)) return -1;
  // For other devices the reported status is searched, and both indexes must match: video 2 with
  // audio 1 does not find a recording listed as video 2 with audio -1. The first match wins.
  for (const auto& entry : status.m_RecorderStatus.m_vRecordings)
    if (entry.m_iVideoChannelIndex == iVideoChannel && entry.m_iAudioChannelIndex == iAudioChannel)
      return entry.m_iIdentifier;
  return -1;
}

bool CHubWebPagesServices::SendCommandToDevice(SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext,
                                               bool bSend) {
  return Hub()->SendCommandToDevice(command, pContext, bSend);
}
