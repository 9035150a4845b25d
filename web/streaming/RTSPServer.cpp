// The RTSP server side (see RTSPServer.h).
#include "web/streaming/RTSPServer.h"

#include <cstdlib>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/PreciseTimer.h"
#include "core/XmlLogMessage.h"
#include "distribution/MediaStream.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubWebAndChannels.h"
#include "web/streaming/GuestFraming.h"
#include "web/streaming/GuestMonitorChannelsMap.h"
#include "web/streaming/StreamIdentifier.h"

namespace {

// The text has the form address:port. AnswerDescribe compares it with the text taken at the
// DESCRIBE to tell whether a connection index still names the same connection.
std::string RTSPPeerOf(CMessagingConnnectionContext* pContext) {
  return pContext->GetRemoteTCPNumeric() + ":" + std::to_string(pContext->GetRemoteTCPPort());
}

// The value after szKey up to the next ";" (or the end); false when absent.
bool TransportParameter(const std::string& sEntry, const char* szKey, std::string& sValue) {
  size_t uPos = 0;
  const size_t uKey = strlen(szKey);
  while (uPos < sEntry.size()) {
    size_t uEnd = sEntry.find(';', uPos);
    if (uEnd == std::string::npos) uEnd = sEntry.size();
    // The key is compared only at the start of an entry, so "port=" does not match inside
    // "client_port=". For "RTP/AVP;unicast;client_port=5000-5001" the key "client_port=" gives
    // "5000-5001".
    if (sEntry.compare(uPos, uKey, szKey) == 0) {
      sValue = sEntry.substr(uPos + uKey, uEnd - uPos - uKey);
      return true;
    }
    uPos = uEnd + 1;
  }
  return false;
}

// The leading decimal of a port value; -1 without digits, 0 or above 65535
// for a number out of range (bounded before it can overflow).
long long LeadingPort(const std::string& sValue) {
  size_t i = 0;
  long long llValue = 0;
  while (i < sValue.size() && sValue[i] >= '0' && sValue[i] <= '9') {
    // Digits past the bound are still consumed but no longer added: "99999999999" stops at
    // 9999999, which callers refuse as out of range, and "5000-5001" ends at the dash with 5000.
    if (llValue <= 1000000) llValue = llValue * 10 + (sValue[i] - '0');
    ++i;
  }
  return i == 0 ? -1 : llValue;
}

bool IsMulticastIPv4(const std::string& sAddress) {
  const int iFirst = atoi(sAddress.c_str());
  return sAddress.find_first_not_of("0123456789.") == std::string::npos && iFirst >= 224 && iFirst <= 239;
}

// "RTSP/1.0 ..." text sent behind what the connection's send ring holds.
bool SendRTSPText(CMessagingConnnectionContext* pContext, const std::string& sText) {
  // With RTP interleaved on the same TCP connection, a reply written into the middle of a "$"
  // frame would break the player's parsing, so replies take their turn in the ring.
  return pContext->SendWithSendingBuffer(sText.data(), static_cast<int>(sText.size()), nullptr);
}

}  // namespace

// ---- The DESCRIBE answer job ----

struct CRTSPServer::SDescribeTask final : public IScheduledTask {
  SDescribeTask(CRTSPServer* pServer, int iIndex, std::string sPeer, int iChannelID, int iCSeq, long long llDeadline)
      : m_pServer(pServer), m_iIndex(iIndex), m_sPeer(std::move(sPeer)), m_iChannelID(iChannelID), m_iCSeq(iCSeq),
        m_llDeadline(llDeadline) {}
  // Each run is one poll. The job owns itself: once AnswerDescribe reports it done, it is not
  // rescheduled and deletes itself, so no member may be touched after that.
  void TimeArrived(IScheduler*, void*, int, bool& bReschedule) override {
    FUNC_STATE_ENTRY("RDT::TA");
    bReschedule = !m_pServer->AnswerDescribe(m_iIndex, m_sPeer, m_iChannelID, m_iCSeq, m_llDeadline);
    if (!bReschedule) delete this;
  }
  void Abort(IScheduler*, void*, int) override { delete this; }

  // Not owned: the server must outlive the scheduled job.
  CRTSPServer* const m_pServer;
  const int m_iIndex;  // by index: the job keeps no closed connection alive
  const std::string m_sPeer;
  const int m_iChannelID;
  const int m_iCSeq;  // the DESCRIBE's
  const long long m_llDeadline;
};

// The deadline is set and tested through this one function, so both values come from the same
// source. They count microseconds, as kDescribeTimeout does.
long long CRTSPServer::Now() {
  // The sending scheduler of a connections provider keeps the monotonic
  // time itself and offers no clock: the deadline is then measured on it.
  ISchedulerClock* pClock = m_pHub ? m_pHub->GetSendingSchedulerClock() : nullptr;
  return pClock ? pClock->GetMonotonicMicroseconds() : static_cast<long long>(mu::GetTimestamp());
}

// One poll for the description. False means neither a description nor the deadline has come yet,
// and makes the job run again. True ends it, whether or not something was sent.
bool CRTSPServer::AnswerDescribe(int iContextIndex, const std::string& sPeer, int iChannelID, int iCSeq,
                                 long long llDeadline) {
  CStickyScope contextScope;
  CMessagingConnnectionContext* pContext = m_pHub->GetContextByIndex(iContextIndex, contextScope);
  // The index may by now name another connection. A different peer therefore ends the job without
  // sending, since the viewer that asked is gone.
  if (!pContext || RTSPPeerOf(pContext) != sPeer) return true;
  bool bDone = false;
  {
    // The request handlers run with this mutex held, so the guest ID and the sequence number
    // cannot change under them or under this answer.
    CMutexProtection conversation(pContext->GetConversationMutex());
    // The answer carries the DESCRIBE's sequence number, whatever came since.
    const int iCurrentCSeq = pContext->GetCSeq();
    pContext->SetCSeq(iCSeq);
    CStickyScope scope;
    // A TEARDOWN clears the guest ID and a newer DESCRIBE replaces it. The job then belongs to an
    // ended session and must not answer for the current one.
    CGuestMonitorChannel* pChannel =
        static_cast<int>(pContext->GetGuestMonitorID()) == iChannelID ? m_pMap->FindChannel(iChannelID, scope) : nullptr;
    std::string sSDP;
    if (!pChannel) {
      bDone = true;
    } else if (pChannel->TakeSessionDescription(sSDP)) {
      (void)pContext->SendRTSPContent("RTSP/1.0 200 OK", "application/sdp", sSDP.data(),
                                      static_cast<int>(sSDP.size()));
      bDone = true;
    } else if (Now() >= llDeadline) {
      // No stream came: the player is told instead of left waiting.
      CXMLLogMessage::SendIfWanted(m_pHub->GetLogger().Get(), IBaseLogger::Warning,
                                   L"No session description for RTSP describe",
                                   [&](CXMLLogMessage& message) { message.AddParameter(L"Monitor ID", iChannelID); });
      (void)pContext->SendRTSPError(503, "Service Unavailable");
      // The session ends after the 503, so a SETUP that still follows finds no guest ID and is
      // answered 454.
      EndSession(pContext);
      bDone = true;
    }
    // If the DESCRIBE had CSeq 2 and an OPTIONS with 3 came meanwhile, the answer went out with 2
    // and the context returns to 3 here, before the mutex is released.
    pContext->SetCSeq(iCurrentCSeq);
  }
  return bDone;
}

// ---- Sessions ----

void CRTSPServer::EndSession(CMessagingConnnectionContext* pContext) {
  pContext->GetConversationMutex().AssertHeld();
  // Without a session there is nothing to end, so DESCRIBE can call this unconditionally.
  if (pContext->GetGuestMonitorID() == 0) return;
  // This gets only the context, whose guest ID names the channel, so the ID is cleared after the
  // call and not before.
  m_pHub->HandleMonitorsConnectionTermination(pContext);
  pContext->SetGuestMonitorID(0);
  pContext->SetRTSPSession(0);
}

// Identifier, access and device limits are checked before anything is created. On each result but
// GMA_ATTACHED, pChannel stays null and the context's guest ID is left as it was.
CRTSPServer::EAttachResult CRTSPServer::AttachGuestMonitor(CMessagingConnnectionContext* pContext,
                                                           const std::string& sIdentifier,
                                                           CGuestMonitorChannel*& pChannel, CStickyScope& scope) {
  FUNC_STATE_ENTRY("MPM::AGM");
  pChannel = nullptr;
  SStreamStringParameters params;
  // A device and at least one track must be named. Channels are zero-based here, so
  // "device_5_camera_0" gives video channel -1 and is refused unless a microphone is named as
  // well.
  if (!streaming::ParseStringStreamIdentifier(sIdentifier.data(), static_cast<int>(sIdentifier.size()), params) ||
      params.m_iDeviceID < 1 || (params.m_iVideoChannel < 0 && params.m_iAudioChannel < 0))
    return GMA_NO_STREAM;
  if (!m_pHub->IsDeviceAccessSufficient(pContext, params.m_iDeviceID, DAL_PASSIVE)) return GMA_ACCESS_REFUSED;
  CStickyScope deviceScope;
  IHasCaptureDeviceInformation* pDevice = m_pHub->FindDevice(params.m_iDeviceID, deviceScope);
  if (!pDevice) return GMA_NO_STREAM;
  const CCaptureDeviceConfiguration config = pDevice->CopyDeviceConfig();
  // With two video channels, indexes 0 and 1 pass. A track that was not asked for has a negative
  // index and passes too.
  if (params.m_iVideoChannel >= config.m_iNumVideoChannels || params.m_iAudioChannel >= config.m_iNumAudioChannels)
    return GMA_NO_STREAM;
  auto* pNew = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
  // The scope holds the reference from here on, so the early return below needs no cleanup of its
  // own.
  scope.Assign(pNew);
  pNew->SetSource(params.m_iDeviceID, params.m_iVideoChannel, params.m_iAudioChannel);
  pNew->SetMulticastAllowed(params.m_bMulticastAllowed);
  pNew->SetTransportLayerProtocol(params.m_eTransport);
  pNew->SetLogger(m_pHub->GetLogger().Get());
  pNew->SetStreamName(sIdentifier);
  // The channel becomes findable by its ID here, so its source, transport, logger and name are set
  // beforehand.
  const int iID = m_pMap->AddGuestMonitorChannel(pNew);
  if (iID <= 0) return GMA_NO_ROOM;
  pContext->SetGuestMonitorID(static_cast<uint32_t>(iID));
  // The connection now sends through the channel's ring, which puts RTSP replies and the channel's
  // data in one order.
  pContext->SetReliableSendingBuffer(pNew->GetSendRing());
  pNew->SetConnectionContext(pContext);
  (void)pNew->AddUseCount(1);
  pChannel = pNew;
  return GMA_ATTACHED;
}

// ---- Requests ----

void CRTSPServer::HandleRTSPOptionsQuery(CMessagingConnnectionContext* pContext, const char*) {
  FUNC_STATE_ENTRY("MPM::HRTSPOQ");
  pContext->GetConversationMutex().AssertHeld();
  m_pUsers->CountRTSPRequest(pContext);
  char szText[300];
  // The fixed text is under 100 characters, so it fits the buffer with the longest CSeq. The
  // request needs no session.
  mu::SNPrintF(szText, sizeof(szText),
               "RTSP/1.0 200 OK\r\nCSeq: %d\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER\r\n\r\n",
               pContext->GetCSeq());
  (void)SendRTSPText(pContext, szText);
}

// True means the answer is left to the scheduled job. False means the request ended here, with an
// error reply or with the delayed 401 challenge.
bool CRTSPServer::HandleRTSPDescribeQuery(CMessagingConnnectionContext* pContext, const char* szPath) {
  FUNC_STATE_ENTRY("MPM::HRTSPDQ");
  pContext->GetConversationMutex().AssertHeld();
  m_pUsers->CountRTSPRequest(pContext);
  // One session per connection: a new DESCRIBE ends the one before (and
  // with it the login, so the request identifies afresh).
  EndSession(pContext);
  // Whether the header identified a user is not decided here: the access check in
  // AttachGuestMonitor judges the connection as it then stands. The URL is also kept for the
  // session's addresses.
  const std::string sURL = pContext->GetRequestURL();
  (void)m_pUsers->CheckForUserAuthenticationHeader(pContext, "DESCRIBE", sURL);
  std::string sIdentifier;
  if (!streaming::StreamIdentifierFromPath(szPath ? szPath : "", sIdentifier)) {
    (void)pContext->SendRTSPError(404, "Not Found");
    return false;
  }
  CStickyScope scope;
  CGuestMonitorChannel* pChannel = nullptr;
  switch (AttachGuestMonitor(pContext, sIdentifier, pChannel, scope)) {
    case GMA_ATTACHED:
      break;
    case GMA_ACCESS_REFUSED:
      // The challenge is sent later by the scheduled request. The plain 401 goes out only when
      // that could not be scheduled, so the viewer is not answered twice.
      if (!m_pUsers->ScheduleRequestUserAuthenticationFromHttpClient(pContext))
        (void)pContext->SendRTSPError(401, "Unauthorized");
      return false;
    case GMA_NO_ROOM:
      (void)pContext->SendRTSPError(503, "Service Unavailable");
      return false;
    case GMA_NO_STREAM:
    default:
      (void)pContext->SendRTSPError(404, "Not Found");
      return false;
  }
  pChannel->SetStreamFormat(CGuestMonitorChannel::MSF_RTSP);
  // The channel's ID doubles as the session number, and SETUP puts the same number into its
  // Session header.
  pContext->SetRTSPSession(pChannel->GetChannelID());
  pChannel->SetSessionAddresses(pContext->GetLocalAddress(), pContext->GetRemoteTCPNumeric(), sURL);
  // One UDP sender per track, aimed at the viewer until SETUP names its port.
  for (ESourceChannelType eType : {SCT_AUDIO, SCT_VIDEO}) {
    if (!pChannel->HasTrack(eType)) continue;
    IPacketsSender* pSender = m_pHub->CreatePacketsSender(
        pContext->GetNetworkProvider(), pContext->GetInterfaceName().c_str(), pContext->GetLocalAddress().c_str());
    // Without a datagram listener on the connection's address, a socket of
    // the sender's own.
    if (!pSender && pContext->GetNetworkProvider()) pSender = pContext->GetNetworkProvider()->CreatePacketsSender();
    // A track without a sender does not fail the DESCRIBE, since the viewer may still ask for RTP
    // over the TCP connection.
    if (!pSender) continue;
    if (eType == SCT_AUDIO)
      pChannel->SetTargetAudioPacketsSender(pSender);
    else
      pChannel->SetTargetVideoPacketsSender(pSender);
    const int iPort = m_pMap->GetUDPPort();
    if (eType == SCT_AUDIO)
      pChannel->SetTargetAudioPort(pContext->GetRemoteTCPNumeric(), iPort, false);
    else
      pChannel->SetTargetVideoPort(pContext->GetRemoteTCPNumeric(), iPort, false);
  }
  CCaptureDeviceStatus status;
  // The casts to int matter: a missing track has index -1, and 0 > -1 holds for int, while an
  // unsigned comparison would turn -1 into a huge number and refuse each single-track stream.
  const bool bListed = m_pHub->GetDeviceStatus(pChannel->GetDeviceID(), status) &&
                       static_cast<int>(status.m_vVideoChannels.size()) > pChannel->GetVideoChannel() &&
                       static_cast<int>(status.m_vAudioChannels.size()) > pChannel->GetAudioChannel();
  IScheduler* pScheduler = m_pHub->GetSendingScheduler();
  if (!bListed || !pScheduler) {
    (void)pContext->SendRTSPError(503, "Service Unavailable");
    // The channel is already attached to the context, so a failure from here on must undo that.
    // Otherwise a later SETUP would find a session whose DESCRIBE was refused.
    EndSession(pContext);
    return false;
  }
  // The streams start before PLAY because the session description exists only once the
  // distribution has made it. PLAY later moves the state to GMCS_PLAYING.
  pChannel->SetState(CGuestMonitorChannel::GMCS_SET_UP);
  (void)m_pMap->StartStopStreamingGuestMonitor(pContext, pChannel, true);
  // Players wait for this answer before their next request.
  auto* pTask = new SDescribeTask(this, pContext->GetConnectionIndex(), RTSPPeerOf(pContext),
                                  pChannel->GetChannelID(), pContext->GetCSeq(), Now() + kDescribeTimeout);
  // A refused job is run neither by TimeArrived nor by Abort, so it is deleted here. Once
  // accepted, it belongs to the scheduler and deletes itself.
  if (!pScheduler->Schedule(kDescribePoll, "rtsp describe", pTask, nullptr, nullptr, nullptr, 0)) {
    delete pTask;
    (void)pContext->SendRTSPError(503, "Service Unavailable");
    EndSession(pContext);
    return false;
  }
  return true;
}

// Serves viewers' requests and also connections opened from this side, where the Transport is the
// server's answer. Each refusal returns before the channel is changed, so a failed SETUP leaves
// the earlier transport in place.
int CRTSPServer::ApplyRTSPTrackParams(CMessagingConnnectionContext* pContext, CGuestMonitorChannel* pChannel,
                                      int iTrackID, const std::string& sTransport, std::string& sReason,
                                      std::string& sEcho) {
  FUNC_STATE_ENTRY("MPM::ARTSPTP");
  // Only the first entry of a list of alternatives is applied.
  sEcho = sTransport.substr(0, sTransport.find(','));
  while (!sEcho.empty() && (sEcho.back() == ' ' || sEcho.back() == '\t')) sEcho.pop_back();
  const bool bMulticast = sEcho.find("multicast") != std::string::npos;
  CXMLLogMessage log(L"RTSP Channel Setup");
  log.AddParameter(L"track ID", iTrackID);
  log.AddParameter(L"Transport", sEcho);
  log.AddParameter(L"Multicast", bMulticast);
  CStickyPtr<IXMLLogger> pLogger = pChannel->GetLogger();
  // Each exit goes through here, so the log entry is sent once with the parameters gathered up to
  // that point, for refusals too.
  auto finish = [&](int iStatus, const char* szReason) {
    if (pLogger) log.Send(pLogger.Get(), IBaseLogger::Status);
    sReason = szReason;
    return iStatus;
  };
  if (bMulticast && !pChannel->IsMulticastAllowed()) return finish(461, "Unsupported Transport");
  // Each ID other than the audio one counts as video, so the caller must have checked the ID.
  // HandleRTSPSetupQuery does so.
  const ESourceChannelType eType = iTrackID == streaming::kAudioTrackID ? SCT_AUDIO : SCT_VIDEO;
  const bool bTCP = sEcho.size() > 10 && sEcho.compare(0, 11, "RTP/AVP/TCP") == 0;
  // RTP goes to the viewer itself, or to a multicast group the stream allows.
  std::string sDestination;
  std::string sPeer = pContext->GetRemoteTCPNumeric();
  // A push's own connection names its server by the address it reached.
  if (sPeer.empty() && !pContext->IsAccepted()) (void)pContext->GetAnyRemoteAddress(sPeer);
  if (!TransportParameter(sEcho, "destination=", sDestination) || sDestination != sPeer) {
    if (!(bMulticast && pChannel->IsMulticastAllowed() && IsMulticastIPv4(sDestination))) sDestination = sPeer;
  }
  std::string sPort;
  // RTP goes to the other end: on an accepted connection that is the client's port, on one opened
  // from here the server's. The plain "port=" is tried when neither is given.
  const bool bPort = TransportParameter(sEcho, pContext->IsAccepted() ? "client_port=" : "server_port=", sPort) ||
                     TransportParameter(sEcho, "port=", sPort);
  if (!bTCP && bPort) {
    const long long llPort = LeadingPort(sPort);
    // "5000-5001" gives 5000. The limit of 65534 leaves a valid number for the RTCP port one
    // above, and a value without digits gives -1 and is refused here too.
    if (llPort < 1 || llPort > 65534) return finish(461, "Unsupported Transport");
    log.AddParameter(L"UDP Port", static_cast<int>(llPort));
    if (eType == SCT_AUDIO)
      pChannel->SetTargetAudioPort(sDestination, static_cast<int>(llPort), bMulticast);
    else
      pChannel->SetTargetVideoPort(sDestination, static_cast<int>(llPort), bMulticast);
  }
  // A shorter entry, such as a bare "RTP/AVP" with 7 characters, leaves the carrier from the
  // stream identifier. "RTP/AVP;unicast" has 15 and selects UDP.
  if (sEcho.size() > 10) {
    if (bTCP) {
      // A channel number the "$" frame cannot carry changes nothing.
      std::string sInterleaved;
      const bool bInterleaved = TransportParameter(sEcho, "interleaved=", sInterleaved);
      // "0-1" gives 0, and a value without digits gives -1 and is refused. When the parameter is
      // absent, 0 only passes the range test and the channel keeps the index it had.
      const long long llIndex = bInterleaved ? LeadingPort(sInterleaved) : 0;
      if (llIndex < 0 || llIndex > 255) return finish(461, "Unsupported Transport");
      // The carrier is set on the channel without naming a track, unlike the port and the
      // interleave index.
      pChannel->SetTransportLayerProtocol(TLP_TCP);
      log.AddParameter(L"Carrier", L"TCP");
      if (bInterleaved) {
        pChannel->SetInterleaveIndex(eType, static_cast<int>(llIndex));
        log.AddParameter(L"Interleave index", static_cast<int>(llIndex));
      }
    } else {
      pChannel->SetTransportLayerProtocol(TLP_UDP);
    }
  }
  // Reached only on success. PLAY lists in RTP-Info just the tracks marked here.
  pChannel->SetTrackSetUp(eType);
  return finish(200, "OK");
}

CGuestMonitorChannel* CRTSPServer::StartSessionRequest(CMessagingConnnectionContext* pContext, CStickyScope& scope,
                                                       const wchar_t* wszMethod) {
  m_pUsers->CountRTSPRequest(pContext);
  const int iID = static_cast<int>(pContext->GetGuestMonitorID());
  CGuestMonitorChannel* pChannel = iID != 0 ? m_pMap->FindChannel(iID, scope) : nullptr;
  if (!pChannel) {
    // The two texts tell the cases apart: no ID means no DESCRIBE attached a session or it has
    // ended, an ID without a channel means the map no longer has it.
    const std::wstring wsText =
        std::wstring(iID == 0 ? L"No guest monitor ID for RTSP " : L"No guest monitor for RTSP ") + wszMethod;
    CXMLLogMessage::SendIfWanted(m_pHub->GetLogger().Get(), IBaseLogger::Warning, wsText.c_str(),
                                 [&](CXMLLogMessage&) {});
    (void)pContext->SendRTSPError(454, "Session Not Found");
  }
  return pChannel;
}

void CRTSPServer::HandleRTSPSetupQuery(CMessagingConnnectionContext* pContext, const char* szPath,
                                       const char* szTransport) {
  FUNC_STATE_ENTRY("MPM::HRTSPSQ");
  pContext->GetConversationMutex().AssertHeld();
  CStickyScope scope;
  CGuestMonitorChannel* pChannel = StartSessionRequest(pContext, scope, L"setup");
  if (!pChannel) return;
  const int iID = static_cast<int>(pContext->GetGuestMonitorID());
  const std::string sPath = szPath ? szPath : "";
  int iTrack = 0;
  const size_t uTrack = sPath.find("trackID=");
  if (uTrack != std::string::npos) {
    // The 8 is the length of "trackID=", so "trackID=2" gives 2. Text without a number gives 0,
    // which is no track and ends in the 404 below.
    iTrack = atoi(sPath.c_str() + uTrack + 8);
  } else if (sPath.find("audio") != std::string::npos) {
    iTrack = streaming::kAudioTrackID;
  } else if (sPath.find("video") != std::string::npos) {
    iTrack = streaming::kVideoTrackID;
  } else {
    CXMLLogMessage::SendIfWanted(m_pHub->GetLogger().Get(), IBaseLogger::Warning,
                                 L"RTSP cannot decide which track to setup", [&](CXMLLogMessage&) {});
    const bool bAudio = pChannel->HasTrack(SCT_AUDIO);
    const bool bVideo = pChannel->HasTrack(SCT_VIDEO);
    // The track is implied only when the stream has exactly one. With both, the number stays 0 and
    // the request is answered 404.
    if (bAudio != bVideo) iTrack = bAudio ? streaming::kAudioTrackID : streaming::kVideoTrackID;
  }
  // The track must also exist in this stream: trackID=1 on a stream with video only is refused.
  const bool bKnown = (iTrack == streaming::kAudioTrackID && pChannel->HasTrack(SCT_AUDIO)) ||
                      (iTrack == streaming::kVideoTrackID && pChannel->HasTrack(SCT_VIDEO));
  if (!bKnown) {
    (void)pContext->SendRTSPError(404, "Not Found");
    return;
  }
  std::string sReason, sEcho;
  const int iStatus = ApplyRTSPTrackParams(pContext, pChannel, iTrack, szTransport ? szTransport : "", sReason, sEcho);
  // The Session line goes out for a refusal as well, so the player can retry with another
  // transport in the same session. The Transport line is added only for 200.
  std::string sAnswer = "RTSP/1.0 " + std::to_string(iStatus) + " " + sReason + "\r\nCSeq: " +
                        std::to_string(pContext->GetCSeq()) + "\r\nSession: " + std::to_string(iID) +
                        ";timeout=60\r\n";
  if (iStatus == 200)
    sAnswer += "Transport: " + sEcho + ";server_port=" + std::to_string(kServerPortFirst) + "-" +
               std::to_string(kServerPortSecond) + "\r\n";
  sAnswer += "\r\n";
  (void)SendRTSPText(pContext, sAnswer);
}

bool CRTSPServer::AppendRTSPPlaybackTrackInformation(CGuestMonitorChannel* pChannel, ESourceChannelType eType,
                                                     std::string& sText) {
  const int iIndex = eType == SCT_VIDEO ? pChannel->GetVideoChannel() : eType == SCT_AUDIO ? pChannel->GetAudioChannel() : -1;
  if (iIndex < 0) return false;
  CStickyPtr<IStreamingMap> pStreams = m_pHub->GetStreamingMap();
  if (!pStreams) return false;
  SStreamSource source{pChannel->GetDeviceID(), eType, iIndex};
  CStickyScope scope;
  // The result is null when the map has no such stream or holds one of another kind. The caller's
  // text then stays unchanged, and its url entry is still complete without seq and rtptime.
  auto* pStream = dynamic_cast<CMediaStream*>(pStreams->GetMediaStream(source, scope));
  uint64_t ullTimestamp = 0;
  if (!pStream || !pStream->GetLastCompletePacketTimestamp(ullTimestamp)) return false;
  char szText[100];
  // The two numbers belong together: the sequence number of the track's next packet, and the time
  // of the last complete packet in the track's own RTP clock. At their longest they take 34
  // characters.
  mu::SNPrintF(szText, sizeof(szText), ";seq=%u;rtptime=%u", static_cast<unsigned>(pChannel->PeekSequenceNumber(eType)),
               static_cast<unsigned>(streaming::RTPTimestamp(ullTimestamp, pChannel->GetRTPFrequency(eType))));
  sText += szText;
  return true;
}

void CRTSPServer::HandleRTSPPlayQuery(CMessagingConnnectionContext* pContext, const char*) {
  FUNC_STATE_ENTRY("MPM::HRTSPPQ");
  pContext->GetConversationMutex().AssertHeld();
  CStickyScope scope;
  CGuestMonitorChannel* pChannel = StartSessionRequest(pContext, scope, L"play");
  if (!pChannel) return;
  const std::string sURL = pContext->GetRequestURL();
  std::string sInfo;
  const bool bVideo = pChannel->IsTrackSetUp(SCT_VIDEO);
  const bool bAudio = pChannel->IsTrackSetUp(SCT_AUDIO);
  // The base URL of the tracks: the request's without a track part.
  std::string sBase = sURL;
  const size_t uTrack = sBase.find("/trackID=");
  // A request for one track is cut back to the stream's URL, so that both entries can be built
  // from it: base/trackID=1 does not become base/trackID=1/trackID=2.
  if (uTrack != std::string::npos) sBase.resize(uTrack);
  // Without a track set up or without a URL the header is left out, and PLAY is still answered.
  if ((bVideo || bAudio) && !sBase.empty()) {
    sInfo = "RTP-Info: ";
    if (bVideo) {
      sInfo += "url=" + sBase + "/trackID=2";
      (void)AppendRTSPPlaybackTrackInformation(pChannel, SCT_VIDEO, sInfo);
    }
    if (bAudio) {
      if (bVideo) sInfo += ",";
      sInfo += "url=" + sBase + "/trackID=1";
      (void)AppendRTSPPlaybackTrackInformation(pChannel, SCT_AUDIO, sInfo);
    }
    sInfo += "\r\n";
  }
  // The state changes after RTP-Info is composed, because playing moves the sequence numbers on
  // and the header must name the first packet the player will get.
  pChannel->SetState(CGuestMonitorChannel::GMCS_PLAYING);
  (void)pContext->SendRTSPReply(sInfo.c_str());
}

void CRTSPServer::HandleRTSPTearDownQuery(CMessagingConnnectionContext* pContext, const char*) {
  FUNC_STATE_ENTRY("MPM::HRTSPTDQ");
  pContext->GetConversationMutex().AssertHeld();
  m_pUsers->CountRTSPRequest(pContext);
  const int iID = static_cast<int>(pContext->GetGuestMonitorID());
  CXMLLogMessage::SendIfWanted(m_pHub->GetLogger().Get(), IBaseLogger::Warning, L"Received RTSP Tear Down",
                               [&](CXMLLogMessage& message) { message.AddParameter(L"Monitor ID", iID); });
  CStickyScope scope;
  // The lookup is done here and not by StartSessionRequest, so a TEARDOWN without a session is
  // answered with success instead of 454. The scope keeps the channel alive while EndSession
  // removes it.
  CGuestMonitorChannel* pChannel = iID != 0 ? m_pMap->FindChannel(iID, scope) : nullptr;
  if (pChannel) {
    // Leaves the playing state before the session is taken down.
    pChannel->SetState(CGuestMonitorChannel::GMCS_SET_UP);
    EndSession(pContext);
  }
  (void)pContext->SendRTSPReply("");
}

// Answers with an empty body, session or not. Players commonly send this request to keep a session
// alive.
void CRTSPServer::HandleRTSPGetParameterQuery(CMessagingConnnectionContext* pContext, const char*) {
  pContext->GetConversationMutex().AssertHeld();
  m_pUsers->CountRTSPRequest(pContext);
  (void)pContext->SendRTSPContent("RTSP/1.0 200 OK", "text/parameters", nullptr, 0);
}

// The parameters are not read or stored: the request is just acknowledged.
void CRTSPServer::HandleRTSPSetParameterQuery(CMessagingConnnectionContext* pContext, const char*) {
  pContext->GetConversationMutex().AssertHeld();
  m_pUsers->CountRTSPRequest(pContext);
  (void)pContext->SendRTSPReply("");
}
