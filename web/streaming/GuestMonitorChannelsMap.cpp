// The guest monitor channels map and its hub operations (see
// GuestMonitorChannelsMap.h).
#include "web/streaming/GuestMonitorChannelsMap.h"

#include <string>
#include <vector>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubWebAndChannels.h"
#include "web/streaming/GuestMediaDistribution.h"

// Keeps guest media sessions in a map by ID and ties them to the hub, which supplies device status
// and takes the start and stop commands. AddGuestMonitorChannel sets a session's state and rates
// before AddChannel makes it findable; StartStopStreamingGuestMonitor asks the device for its
// tracks, and DistributeMedia hands packets to the distribution object created here. A lookup
// gives its caller a counted reference, so a channel removed meanwhile stays alive while in use.
// The map's lock covers only its own fields; calls that take a channel's state lock are made
// outside it.
CGuestMonitorChannelsMap::CGuestMonitorChannelsMap(IHubWebAndChannels* pHub)
    : m_pHub(pHub), m_pDistribution(new CGuestMediaDistribution(this)) {}

CGuestMonitorChannelsMap::~CGuestMonitorChannelsMap() { ReleaseAllChannels(); }

void CGuestMonitorChannelsMap::SetMaxChannels(int iMax) {
  CMutexProtection lock(m_mtx);
  // Zero or a negative limit restores the default of 128. A limit below the current count removes
  // nothing; it only makes AddChannel refuse until enough channels have gone.
  m_iMaxChannels = iMax > 0 ? iMax : kDefaultMaxChannels;
}

int CGuestMonitorChannelsMap::GetMaxChannels() {
  CMutexProtection lock(m_mtx);
  return m_iMaxChannels;
}

int CGuestMonitorChannelsMap::AddChannel(CGuestMonitorChannel* pChannel) {
  if (!pChannel) return 0;
  int iID = 0;
  {
    CMutexProtection lock(m_mtx);
    if (static_cast<int>(m_mapChannels.size()) >= m_iMaxChannels) return 0;
    // Counting up before use makes the first ID 1, which leaves 0 free to mean "not added".
    iID = ++m_iLastID;
    m_mapChannels[iID].Reset(pChannel);
  }
  // Set after the block because SetChannelID takes the channel's own lock, and m_mtx must stay a
  // leaf.
  pChannel->SetChannelID(iID);
  return iID;
}

CGuestMonitorChannel* CGuestMonitorChannelsMap::FindChannel(int iID, CStickyScope& scope) {
  CMutexProtection lock(m_mtx);
  auto it = m_mapChannels.find(iID);
  CGuestMonitorChannel* pChannel = it == m_mapChannels.end() ? nullptr : it->second.Get();
  // The scope takes its reference while the map is still locked; otherwise another thread could
  // remove the entry and free the channel before the caller held it. On a miss the scope is
  // assigned null.
  scope.Assign(pChannel);
  return pChannel;
}

bool CGuestMonitorChannelsMap::RemoveChannelByID(int iID) {
  CStickyPtr<CGuestMonitorChannel> pGone;  // released after the lock
  // Declared after pGone, so it is destroyed first: the mutex is free again by the time a last
  // reference runs the channel's destructor.
  CMutexProtection lock(m_mtx);
  auto it = m_mapChannels.find(iID);
  if (it == m_mapChannels.end()) return false;
  pGone = std::move(it->second);
  m_mapChannels.erase(it);
  return true;
}

int CGuestMonitorChannelsMap::GetChannelsCount() {
  CMutexProtection lock(m_mtx);
  return static_cast<int>(m_mapChannels.size());
}

int CGuestMonitorChannelsMap::GetUDPPort() {
  CMutexProtection lock(m_mtx);
  const int iPort = m_iNextPort;
  // Steps of two leave the odd port after each returned one unassigned. The range gives 284 ports
  // before the first comes round again.
  m_iNextPort += 2;
  if (m_iNextPort > kLastUDPPort) m_iNextPort = kFirstUDPPort;
  return iPort;
}

// ---- Hub operations ----

int CGuestMonitorChannelsMap::AddGuestMonitorChannel(CGuestMonitorChannel* pChannel) {
  FUNC_STATE_ENTRY("MPM::AGMC");
  if (!pChannel) return 0;
  // Set before the channel enters the map, so whoever finds it there sees it as set up.
  pChannel->SetState(CGuestMonitorChannel::GMCS_SET_UP);
  CCaptureDeviceStatus status;
  const int iDeviceID = pChannel->GetDeviceID();
  CStickyPtr<IXMLLogger> pLogger = m_pHub ? m_pHub->GetLogger() : CStickyPtr<IXMLLogger>();
  // Without a hub or a device status the channel is still registered, only without rates; the
  // result is then AddChannel's, as on the normal path.
  if (!m_pHub || !m_pHub->GetDeviceStatus(iDeviceID, status)) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                                 L"No device status when adding guest monitor channel",
                                 [&](CXMLLogMessage& message) { message.AddParameter(L"Device ID", iDeviceID); });
    return AddChannel(pChannel);
  }
  const int iVideo = pChannel->GetVideoChannel();
  if (iVideo >= 0) {
    const int iRate = status.GetVideoFrameRate(iVideo, MSD_BROADCAST);
    if (iRate < 1)
      CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                                   L"Invalid video frame rate when adding guest monitor channel",
                                   [&](CXMLLogMessage& message) {
                                     message.AddParameter(L"Device ID", iDeviceID);
                                     message.AddParameter(L"Frame rate", iRate);
                                   });
    // A rate below 1 has only been logged above; the setter ignores it, so the channel keeps the
    // rate it had.
    pChannel->SetVideoFrameRate(iRate);
  }
  const int iAudio = pChannel->GetAudioChannel();
  if (iAudio >= 0) {
    const int iRate = status.GetAudioChannelSampleRate(iAudio);
    if (iRate < 1)
      CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                                   L"Invalid audio sample rate when adding guest monitor channel",
                                   [&](CXMLLogMessage& message) {
                                     message.AddParameter(L"Device ID", iDeviceID);
                                     message.AddParameter(L"Sample rate", iRate);
                                   });
    pChannel->SetAudioSampleRate(iRate);
  }
  return AddChannel(pChannel);
}

bool CGuestMonitorChannelsMap::StartStopStreamingGuestMonitor(CMessagingConnnectionContext* pContext,
                                                              CGuestMonitorChannel* pChannel, bool bStart) {
  FUNC_STATE_ENTRY("MPM::SSSGM");
  if (!m_pHub || !pContext || !pChannel) return false;
  SCaptureDeviceCommand command;
  command.m_eType = bStart ? SCaptureDeviceCommand::CMD_START_STREAMING : SCaptureDeviceCommand::CMD_STOP_STREAMING;
  command.m_iDeviceID = pChannel->GetDeviceID();
  command.m_wsMonitorsChain = std::to_wstring(pContext->GetGuestMonitorID());
  // The count moves only when the context's streaming flag changes, so a repeated start adds
  // nothing: the first gives +1, a second 0. The commands below are sent again either way.
  // ReleaseConnectionContext later takes the same unit back if the connection was still streaming.
  if (bStart != pContext->IsStreamingToGuestMonitor()) {
    pContext->SetStreamingToGuestMonitor(bStart);
    (void)pChannel->AddStreamingCount(bStart ? 1 : -1);
  }
  bool bSent = false;
  const int iVideo = pChannel->GetVideoChannel();
  if (iVideo >= 0) {
    command.m_eMediaType = SCT_VIDEO;
    command.m_iIndex = iVideo;
    // The call stands left of the "||" so that it is made whatever bSent holds; in the audio step
    // below, the other order would skip the command once video had succeeded. One sent command is
    // enough for a true result.
    bSent = m_pHub->SendCommandToDevice(command, pContext, true) || bSent;
  }
  const int iAudio = pChannel->GetAudioChannel();
  if (iAudio >= 0) {
    command.m_eMediaType = SCT_AUDIO;
    command.m_iIndex = iAudio;
    bSent = m_pHub->SendCommandToDevice(command, pContext, true) || bSent;
  }
  return bSent;
}

// Stops a single track named by the source. Unlike the channel version, it passes no context and
// fills in no guest ID, and it touches no streaming count.
void CGuestMonitorChannelsMap::StopStreaming(const SStreamSource& source) {
  if (!m_pHub) return;
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_STOP_STREAMING;
  command.m_iDeviceID = source.m_iDeviceID;
  command.m_eMediaType = source.m_eChannelType;
  command.m_iIndex = source.m_iChannelIndex;
  (void)m_pHub->SendCommandToDevice(command);
}

// ---- IGuestMonitorChannels ----

bool CGuestMonitorChannelsMap::FlushSendingBuffer(uint32_t dwChannelID) {
  CStickyScope scope;
  CGuestMonitorChannel* pChannel = FindChannel(static_cast<int>(dwChannelID), scope);
  if (!pChannel) return false;
  (void)pChannel->FlushSendingBuffer();
  // True says that the channel exists, not that any bytes moved; the flush result is dropped.
  return true;
}

void CGuestMonitorChannelsMap::ReleaseAllChannels() {
  std::map<int, CStickyPtr<CGuestMonitorChannel>> mapGone;
  CMutexProtection lock(m_mtx);
  // Swapping empties the map under the lock, while the references are dropped when mapGone is
  // destroyed, after the lock declared below it has been released.
  mapGone.swap(m_mapChannels);
}

int CGuestMonitorChannelsMap::ReportState(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  std::vector<CStickyPtr<CGuestMonitorChannel>> vChannels;
  {
    CMutexProtection lock(m_mtx);
    // Copies the references so that the channels can be asked without m_mtx held, since each takes
    // its own state lock; a channel removed in the meantime is still valid here.
    for (auto& entry : m_mapChannels) vChannels.push_back(entry.second);
  }
  int iLength = 0;
  for (auto& pChannel : vChannels) {
    const int iRecord = pChannel->ReportState(szBuffer + iLength, iSize - iLength);
    // A record that does not fit ends the report, and the terminator below cuts off whatever it
    // left. With 100 bytes and records of 60 and 50 characters, the second gets 40 bytes and
    // returns -1, so the result is 60 with the zero at index 60.
    if (iRecord < 0) break;
    iLength += iRecord;
  }
  if (iLength < iSize) szBuffer[iLength] = '\0';
  return iLength;
}

void CGuestMonitorChannelsMap::RemoveChannel(uint32_t dwChannelID) {
  (void)RemoveChannelByID(static_cast<int>(dwChannelID));
}

bool CGuestMonitorChannelsMap::ReleaseConnectionContext(uint32_t dwChannelID, CMessagingConnnectionContext* pContext,
                                                        bool bStreaming, int& iAttachedLeft, int& iStreamingLeft) {
  CStickyScope scope;
  CGuestMonitorChannel* pChannel = FindChannel(static_cast<int>(dwChannelID), scope);
  if (!pChannel) return false;
  iAttachedLeft = pChannel->AddUseCount(-1);
  // A delta of 0 only reads the count, so iStreamingLeft is filled for a connection that was not
  // streaming too. When the channel is not found, neither output is written.
  iStreamingLeft = pChannel->AddStreamingCount(bStreaming ? -1 : 0);
  // Without its connection the channel plays no more: media written now
  // would go out ahead of the next connection's handshake.
  if (pChannel->ReleaseConnectionContext(pContext)) pChannel->SetState(CGuestMonitorChannel::GMCS_SET_UP);
  return true;
}

void CGuestMonitorChannelsMap::DistributeMedia(const SMediaPacket& media, IMediaStream* pStream,
                                               const CStreamTargetsVector& vTargets) {
  m_pDistribution->DistributeGuestDeviceMedia(media, pStream, vTargets);
}
