// RTMP players (see RTMPServing.h).
#include "web/streaming/RTMPServing.h"

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubWebAndChannels.h"
#include "web/streaming/GuestMonitorChannelsMap.h"
#include "web/streaming/RTSPServer.h"
#include "web/streaming/StreamUsers.h"

namespace {

// Answers an RTMP player's messages and drives the guest channel behind its connection.
// HandleRTMPPacket sorts by message type and passes commands to HandleRTMPInvoke, which decodes
// the AMF0 values and branches on the first one, the command's name. FCSubscribe and play reach
// their channel through FindOrAttachChannel, which attaches one if the context has none yet; pause
// and the closing commands look up an existing one. The media itself is switched on and off
// through the channels map. The conversation mutex must be held throughout.
constexpr uint8_t kRTMPAcknowledgement = 3;
constexpr uint8_t kRTMPUserControl = 4;
constexpr uint8_t kRTMPWindowAcknowledgement = 5;
constexpr uint8_t kRTMPCommand = 20;

// The fourth value as a string (a stream name); false when absent.
bool StreamNameArgument(const CRTMPValuesVector& values, std::string& sName) {
  // A play command carries name, transaction, a null command object and then the stream name,
  // hence index 3.
  if (values.size() < 4 || values[3].m_eType != SRTMPValue::RVT_STRING) return false;
  sName = values[3].m_sString;
  return true;
}

}  // namespace

void CRTMPServing::LogLabel(const wchar_t* wszLabel) {
  CXMLLogMessage::SendSevereText(m_pHub ? m_pHub->GetLogger().Get() : nullptr, IBaseLogger::Status, wszLabel);
}

// False tells the caller that the message was not handled: a type not listed here, or a command
// that could not be carried out.
bool CRTMPServing::HandleRTMPPacket(CMessagingConnnectionContext* pContext, SRTMPPacket& packet) {
  FUNC_STATE_ENTRY("MPM::HRTMPP");
  pContext->GetConversationMutex().AssertHeld();
  switch (packet.m_Params.m_byMessageTypeID) {
    // These report the player's progress and events and call for no reply.
    case kRTMPAcknowledgement:
    case kRTMPUserControl:
      return true;
    case kRTMPWindowAcknowledgement:
      (void)pContext->InvokeBWDone(packet.m_Params.m_dwMessageStreamID);
      return true;
    case kRTMPCommand:
      CXMLLogMessage::SendSevereText(m_pHub ? m_pHub->GetLogger().Get() : nullptr, IBaseLogger::Undefined,
                                     L"RTMP Invoke");
      return HandleRTMPInvoke(pContext, packet);
    default:
      return false;
  }
}

// The callers declare the scope before they take the pointer and keep it until they return; keep
// that order when adding a caller.
CGuestMonitorChannel* CRTMPServing::FindOrAttachChannel(CMessagingConnnectionContext* pContext,
                                                        const std::string& sName, CStickyScope& scope) {
  if (!m_pMap || !m_pAttach) return nullptr;
  // A context that already has a guest ID keeps its channel: the name is not looked at and its
  // "up" is not checked again. So a play after FCSubscribe goes on with the channel attached
  // there.
  if (pContext->GetGuestMonitorID() != 0)
    return m_pMap->FindChannel(static_cast<int>(pContext->GetGuestMonitorID()), scope);
  std::string sIdentifier, sQuery;
  streaming::SplitStreamNameQuery(sName, sIdentifier, sQuery);
  // A wrong "up" plays nothing, as an unknown stream.
  if (!IdentifyStreamQueryUser(m_pServices, pContext, sQuery)) return nullptr;
  CGuestMonitorChannel* pChannel = nullptr;
  // Both conditions count: the result must say attached and the channel must be there. Format and
  // name are set just on a channel attached here.
  if (m_pAttach->AttachGuestMonitor(pContext, sIdentifier, pChannel, scope) != CRTSPServer::GMA_ATTACHED ||
      !pChannel)
    return nullptr;
  pChannel->SetStreamFormat(CGuestMonitorChannel::MSF_RTMP);
  // The name without its query: the password goes into no status message.
  pChannel->SetStreamName(sIdentifier);
  return pChannel;
}

bool CRTMPServing::HandleRTMPInvoke(CMessagingConnnectionContext* pContext, SRTMPPacket& packet) {
  FUNC_STATE_ENTRY("MPM::HRTMPI");
  CRTMPValuesVector values;
  const int iLength = static_cast<int>(packet.m_Params.m_dwMessageLength);
  if (iLength > 0 && packet.GetPayload()) (void)values.Read(packet.GetPayload(), 0, iLength);
  // A value that failed to read is kept undefined; only whole values count.
  while (!values.empty() && values.back().m_eType == SRTMPValue::RVT_UNDEFINED) values.pop_back();
  // After the undefined tail is dropped, a payload that was empty or unreadable from the start has
  // no values left and ends here.
  if (values.empty() || values[0].m_eType != SRTMPValue::RVT_STRING) return false;
  const std::string& sCommand = values[0].m_sString;
  // The player matches a reply to its command by this number, so it is handed back in the replies
  // below. A missing or non-numeric one counts as 0.
  const double dTransaction =
      values.size() > 1 && values[1].m_eType == SRTMPValue::RVT_NUMBER ? values[1].m_dNumber : 0.0;
  const uint32_t dwStream = packet.m_Params.m_dwMessageStreamID;
  // The window, bandwidth and stream control messages go out before the success reply, so the
  // player has the connection's settings when it goes on.
  if (sCommand == "connect") {
    LogLabel(L"RTMP connect");
    (void)pContext->SendWindowAcknowledgementSize();
    (void)pContext->SendPeerBandwidth();
    (void)pContext->SendRTMPClearStream(0);
    (void)pContext->SendRTMPConnectionSuccess(dwStream);
    return true;
  }
  // The new stream's ID is the constant 1, which is also the ID that play passes to
  // SendRTMPClearStream; the two must stay equal.
  if (sCommand == "createStream") {
    LogLabel(L"RTMP create stream");
    (void)pContext->SendRTMPCreateStreamReply(dwStream, dTransaction, 1);
    return true;
  }
  if (sCommand == "FCSubscribe") {
    LogLabel(L"RTMP FC subscribe");
    std::string sName;
    if (!StreamNameArgument(values, sName)) return false;
    CStickyScope scope;
    if (!FindOrAttachChannel(pContext, sName, scope)) return false;
    std::string sIdentifier, sQuery;
    // Split again so that the reply carries the bare identifier and the password in the query is
    // not echoed.
    streaming::SplitStreamNameQuery(sName, sIdentifier, sQuery);
    (void)pContext->InvokeFCSubscribe(sIdentifier.c_str(), dwStream);
    return true;
  }
  if (sCommand == "play") {
    // The chunk size is announced before the name is checked, so it holds even when the play is
    // then declined. At 0x100000, messages of up to 1048576 bytes fit in one chunk without
    // continuation headers.
    LogLabel(L"RTMP play");
    (void)pContext->SendSetRTMPMaxChunkSize(kPlayChunkSize);
    std::string sName;
    if (!StreamNameArgument(values, sName)) return false;
    CStickyScope scope;
    CGuestMonitorChannel* pChannel = FindOrAttachChannel(pContext, sName, scope);
    // A channel also proves that m_pMap is set, since FindOrAttachChannel returns null without it;
    // the map is used below without a check.
    if (!pChannel) return false;
    CGuestFlvState& state = pChannel->GetFlvState();
    state.SetRTMPStreamID(dwStream);
    (void)pContext->SendRTMPClearStream(1);
    (void)pContext->InvokePlayResetStatus(pChannel->GetStreamName().c_str(), dwStream);
    // Resetting the state and both header flags must come before streaming starts, so that a
    // repeated play counts the audio and video headers as not yet sent.
    state.ResetForPlay();
    pChannel->SetHeaderSent(SCT_AUDIO, false);
    pChannel->SetHeaderSent(SCT_VIDEO, false);
    // The state is set before the map is told to start, as pause does when it resumes.
    pChannel->SetState(CGuestMonitorChannel::GMCS_PLAYING);
    (void)m_pMap->StartStopStreamingGuestMonitor(pContext, pChannel, true);
    return true;
  }
  if (sCommand == "pause") {
    LogLabel(L"RTMP pause");
    CStickyScope scope;
    CGuestMonitorChannel* pChannel =
        m_pMap ? m_pMap->FindChannel(static_cast<int>(pContext->GetGuestMonitorID()), scope) : nullptr;
    if (!pChannel) return false;
    // The channel's state decides, not the command's arguments: a playing channel is stopped and
    // goes back to GMCS_SET_UP, one in another state starts playing. Two pause commands in a row
    // therefore stop and resume.
    if (pChannel->GetState() == CGuestMonitorChannel::GMCS_PLAYING) {
      (void)m_pMap->StartStopStreamingGuestMonitor(pContext, pChannel, false);
      pChannel->SetState(CGuestMonitorChannel::GMCS_SET_UP);
    } else {
      pChannel->SetState(CGuestMonitorChannel::GMCS_PLAYING);
      (void)m_pMap->StartStopStreamingGuestMonitor(pContext, pChannel, true);
    }
    return true;
  }
  // Both commands do the same and differ just in their log label: the media stops and no reply is
  // sent here.
  if (sCommand == "deleteStream" || sCommand == "closeStream") {
    LogLabel(sCommand == "deleteStream" ? L"RTMP delete stream" : L"RTMP close stream");
    CStickyScope scope;
    CGuestMonitorChannel* pChannel =
        m_pMap ? m_pMap->FindChannel(static_cast<int>(pContext->GetGuestMonitorID()), scope) : nullptr;
    if (!pChannel) return false;
    (void)m_pMap->StartStopStreamingGuestMonitor(pContext, pChannel, false);
    return true;
  }
  if (sCommand == "getStreamLength") {
    LogLabel(L"RTMP get stream length");
    return true;
  }
  // An unknown command is logged and still answered, under its own transaction number, so that a
  // player waiting for a result is not left hanging. It counts as handled.
  CXMLLogMessage::SendIfWanted(m_pHub ? m_pHub->GetLogger().Get() : nullptr, IBaseLogger::Warning,
                               L"RTMP unknown command", [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"Command", sCommand);
                               });
  (void)pContext->SendRTMPEmptyReply(dwStream, dTransaction);
  return true;
}
