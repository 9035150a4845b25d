// HTTP-FLV streams (see HttpFlvStreams.h).
#include "web/streaming/HttpFlvStreams.h"

#include <cstring>

#include "core/FunctionState.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubWebAndChannels.h"
#include "web/streaming/GuestMonitorChannelsMap.h"
#include "web/streaming/RTSPServer.h"
#include "web/streaming/StreamUsers.h"

// Serves streams over HTTP: the path selects a player page or an FLV stream, and the stream case
// turns the connection into a guest session. HandleHTTPStreamRequests parses the path, drops any
// earlier session of the connection, identifies the user, attaches a channel, and sends the HTTP
// and FLV headers before it lets media flow. That order matters, because a player needs the
// headers ahead of the first media. ParseStreamPath compares exact lower-case text, so the path
// must already be lowered.
CHttpFlvStreams::EStreamPath CHttpFlvStreams::ParseStreamPath(const std::string& sLowerPath,
                                                              std::string& sIdentifier) {
  sIdentifier.clear();
  if (sLowerPath.compare(0, 8, "/stream/") != 0) return SP_DECLINED;
  // More than 13 characters means something follows "rtmp/". The identifier ends at the next slash
  // or dot, or at the end of the path: "/stream/rtmp/cam1.html" and "/stream/rtmp/cam1" both give
  // "cam1".
  if (sLowerPath.size() > 13 && sLowerPath.compare(8, 5, "rtmp/") == 0) {
    const size_t uEnd = sLowerPath.find_first_of("/.", 13);
    sIdentifier = sLowerPath.substr(13, uEnd == std::string::npos ? std::string::npos : uEnd - 13);
    return SP_RTMP_PAGE;
  }
  const size_t uEnd = sLowerPath.find_first_of("/.", 8);
  if (uEnd == std::string::npos || uEnd == 8) return SP_DECLINED;
  sIdentifier = sLowerPath.substr(8, uEnd - 8);
  // Takes everything from the separator on, so the match must be complete: "/stream/cam1.flv"
  // gives ".flv" and is accepted, while "/stream/cam1.flv/x" gives ".flv/x" and is declined with
  // the identifier cleared.
  const std::string sExtension = sLowerPath.substr(uEnd);
  if (sExtension == ".html") return SP_PAGE;
  if (sExtension == ".flv") return SP_FLV;
  sIdentifier.clear();
  return SP_DECLINED;
}

void CHttpFlvStreams::WriteFLVFileHeader(unsigned char* pOut, bool bVideo, bool bAudio) {
  // Nine bytes of FLV header, then the four zero bytes of the first previous-tag size; pOut needs
  // room for all 13.
  static const unsigned char kHeader[13] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9, 0, 0, 0, 0};
  memcpy(pOut, kHeader, sizeof(kHeader));
  // Video sets bit 0 and audio bit 2, so a stream with both carries 5.
  pOut[4] = static_cast<unsigned char>((bVideo ? 1 : 0) | (bAudio ? 4 : 0));
}

bool CHttpFlvStreams::HandleHTTPStreamRequests(CMessagingConnnectionContext* pContext, const std::string& sLowerPath,
                                               const std::string& sQuery, bool bSendBody) {
  FUNC_STATE_ENTRY("MPM::HHTTPSR");
  // The caller must hold the conversation mutex throughout.
  pContext->GetConversationMutex().AssertHeld();
  std::string sIdentifier;
  switch (ParseStreamPath(sLowerPath, sIdentifier)) {
    case SP_RTMP_PAGE:
      return m_pServices && m_pServices->SendStreamPage(pContext, sIdentifier, true, bSendBody);
    case SP_PAGE:
      return m_pServices && m_pServices->SendStreamPage(pContext, sIdentifier, false, bSendBody);
    case SP_FLV:
      break;
    default:
      return false;
  }
  if (!m_pMap || !m_pAttach || !m_pHub) return false;
  // One stream per connection: a request after another (a HEAD, then the
  // GET) replaces the channel of the one before, and identifies afresh.
  if (pContext->GetGuestMonitorID() != 0) m_pHub->HandleMonitorsConnectionTermination(pContext);
  if (!IdentifyStreamQueryUser(m_pServices, pContext, sQuery)) return false;
  CStickyScope scope;
  CGuestMonitorChannel* pChannel = nullptr;
  // pChannel may be used only after GMA_ATTACHED, and the scope keeps it alive to the end of the
  // request. Refused access asks the client for credentials, and a lack of room is answered with
  // 503.
  switch (m_pAttach->AttachGuestMonitor(pContext, sIdentifier, pChannel, scope)) {
    case CRTSPServer::GMA_ATTACHED:
      break;
    case CRTSPServer::GMA_ACCESS_REFUSED:
      return m_pServices && m_pServices->ScheduleRequestUserAuthenticationFromHttpClient(pContext);
    case CRTSPServer::GMA_NO_ROOM:
      (void)pContext->SendHTTPError(503, "Service Unavailable");
      return true;
    default:
      return false;
  }
  // This format also forces TCP as the channel's transport.
  pChannel->SetStreamFormat(CGuestMonitorChannel::MSF_HTTP_FLV);
  CCaptureDeviceStatus status;
  const int iVideo = pChannel->GetVideoChannel();
  const int iAudio = pChannel->GetAudioChannel();
  // An index must lie below the device's channel count: with two channels, index 2 is rejected. A
  // missing track has a negative index and passes.
  if (!m_pHub->GetDeviceStatus(pChannel->GetDeviceID(), status) ||
      static_cast<int>(status.m_vVideoChannels.size()) <= iVideo ||
      static_cast<int>(status.m_vAudioChannels.size()) <= iAudio)
    return false;
  const char* szHeader = bSendBody ? kStreamHeaderGet : kStreamHeaderHead;
  // A failed send still returns true, because the request has been taken here.
  if (!pContext->SendWithSendingBuffer(szHeader, static_cast<int>(strlen(szHeader)), nullptr)) return true;
  // A HEAD starts nothing; its channel goes with the next request or the
  // connection.
  if (!bSendBody) return true;
  unsigned char abyHeader[13];
  WriteFLVFileHeader(abyHeader, iVideo >= 0, iAudio >= 0);
  if (!pContext->SendWithSendingBuffer(abyHeader, sizeof(abyHeader), nullptr)) return true;
  // Playing is set only once both headers are queued, so that media cannot get ahead of them. The
  // device is asked last, and its result is dropped because the response has already begun.
  pChannel->SetState(CGuestMonitorChannel::GMCS_PLAYING);
  (void)m_pMap->StartStopStreamingGuestMonitor(pContext, pChannel, true);
  return true;
}
