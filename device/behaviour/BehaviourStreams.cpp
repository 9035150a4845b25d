// Media input and output streams: the receivers of the rules' input streams
// (made on demand, asked to end, deleted), the unit's channels that the
// input streams feed, a stream destination change handed to the board, and
// the connections of the output streams to outside servers.
#include "device/behaviour/CaptureDeviceBehaviorBase.h"

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "device/behaviour/MediaOutputStreamConnections.h"

namespace {

// The receiver asks its source for a part only when the unit takes that
// part from it as it comes or to transcode it.
bool IsReceived(EStreamProcessingAction eAction) {
  return eAction == SPA_FORWARD_AS_IS || eAction == SPA_TRANSCODE;
}

// An input stream's action for the unit's channel of that index.
void ApplyInputAction(CCaptureDeviceStatus::SMediaChannelStatus& channel, bool bStreamEnabled,
                      EStreamProcessingAction eAction) {
  channel.m_bEnabled = bStreamEnabled && eAction != SPA_DISABLE;
  channel.m_bVariable = bStreamEnabled && (eAction == SPA_TRANSCODE || eAction == SPA_NATIVE);
}

bool IsChannelEnabled(const std::vector<CCaptureDeviceStatus::SVideoChannelStatus>& vVideo,
                      int iChannel) {
  return iChannel < static_cast<int>(vVideo.size()) &&
         vVideo[static_cast<size_t>(iChannel)].m_bEnabled;
}

bool IsChannelEnabled(const std::vector<CCaptureDeviceStatus::SAudioChannelStatus>& vAudio,
                      int iChannel) {
  return iChannel < static_cast<int>(vAudio.size()) &&
         vAudio[static_cast<size_t>(iChannel)].m_bEnabled;
}

}  // namespace

void CCaptureDeviceBehaviorBase::SetMediaServices(IDeviceMediaServices* pServices) {
  CMutexProtection lock(m_mtxState);
  m_pMediaServices = pServices;
}

IDeviceMediaServices* CCaptureDeviceBehaviorBase::GetMediaServices() {
  CMutexProtection lock(m_mtxState);
  return m_pMediaServices;
}

// ---- Stream destinations ----------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::HandleStreamDestinationModified(
    ESourceChannelType eType, int iChannel, EMediaStreamDestination eDestination, bool bActive) {
  if (eType != SCT_VIDEO || iChannel < 0) return;
  {
    CMutexProtection lock(m_mtxState);
    const CCaptureDeviceStatus& status = m_Records.m_Status;
    // Only a channel with an encoder per destination has one to change.
    if (iChannel >= static_cast<int>(status.m_vVideoChannels.size()) ||
        m_Records.m_Config.m_iNumEncodersPerVideoChannel < 2 ||
        status.IsSingleVideoChannelEncoder(iChannel))
      return;
  }
  HandleVideoChannelDestinationChange(iChannel, eDestination, bActive);
}

// ---- Input stream receivers -------------------------------------------------------------------

IMediaStreamReceiver* CCaptureDeviceBehaviorBase::InitMediaStreamReceiver(int iIndex) {
  FUNC_STATE_ENTRY("CDBB::IMSR");
  SMediaStreamReceiverParams params;
  IDeviceMediaServices* pServices = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    if (iIndex < 0 || iIndex >= static_cast<int>(m_vMediaStreamReceivers.size())) {
      lock.Unlock();
      Warn("Invalid media stream receiver index: %d", iIndex);
      return nullptr;
    }
    if (m_vMediaStreamReceivers[static_cast<size_t>(iIndex)])
      return m_vMediaStreamReceivers[static_cast<size_t>(iIndex)].get();
    const CCaptureDeviceRules& rules = m_Records.m_Rules;
    bool bEnable = false;
    std::wstring wsName, wsAddress, wsUserName, wsPassword;
    if (!rules.GetMediaInputStream(iIndex, bEnable, wsName, wsAddress, wsUserName, wsPassword) ||
        !bEnable)
      return nullptr;
    if (IsReceived(rules.GetVideoInputStreamProcessingAction(iIndex)))
      params.m_uRequestedComponents |= MSC_VIDEO;
    if (IsReceived(rules.GetAudioInputStreamProcessingAction(iIndex)))
      params.m_uRequestedComponents |= MSC_AUDIO;
    params.m_sAddress = mu::WideStringToNarrow(wsAddress);
    params.m_sUserName = mu::WideStringToNarrow(wsUserName);
    params.m_sPassword = mu::WideStringToNarrow(wsPassword);
    params.m_pDataHandler = m_pMediaDataHandler;
    params.m_pProvider = m_pNetworkProvider;
    params.m_iIndex = iIndex;
    pServices = m_pMediaServices;
  }
  if (!pServices) return nullptr;
  params.m_pLogger = mu::g_ptlTextLogger;
  // Made with the lock released: the services start the receiver's threads.
  CMediaStreamReceiverPtr pMade(pServices->CreateMediaStreamReceiver(params));
  if (!pMade) return nullptr;
  CMediaStreamReceiverPtr pSurplus;
  IMediaStreamReceiver* pResult = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    if (iIndex < static_cast<int>(m_vMediaStreamReceivers.size())) {
      CMediaStreamReceiverPtr& pSlot = m_vMediaStreamReceivers[static_cast<size_t>(iIndex)];
      // Another thread filled the slot meanwhile: its receiver stays.
      if (pSlot) {
        pSurplus = std::move(pMade);
      } else {
        pSlot = std::move(pMade);
      }
      pResult = pSlot.get();
    } else {
      pSurplus = std::move(pMade);  // a preparation dropped the slot
    }
  }
  if (pSurplus) {
    pSurplus->Terminate();
    pSurplus.reset();
  }
  return pResult;
}

bool CCaptureDeviceBehaviorBase::GetMediaInputStreamRequestedComponents(int iIndex, bool& bVideo,
                                                                        bool& bAudio) const {
  bVideo = false;
  bAudio = false;
  CMediaStreamReceiverPtr pReceiver;
  {
    CMutexProtection lock(m_mtxState);
    if (iIndex < 0 || iIndex >= static_cast<int>(m_vMediaStreamReceivers.size())) return false;
    pReceiver = m_vMediaStreamReceivers[static_cast<size_t>(iIndex)];
  }
  if (!pReceiver) return false;
  const unsigned int uComponents = pReceiver->GetRequestedComponents();
  bVideo = (uComponents & MSC_VIDEO) != 0;
  bAudio = (uComponents & MSC_AUDIO) != 0;
  return true;
}

void CCaptureDeviceBehaviorBase::EnableMediaInputStreamChannels() {
  CMutexProtection lock(m_mtxState);
  const CCaptureDeviceRules& rules = m_Records.m_Rules;
  CCaptureDeviceStatus& status = m_Records.m_Status;
  for (size_t u = 0; u < status.m_vVideoChannels.size(); ++u) {
    const int i = static_cast<int>(u);
    ApplyInputAction(status.m_vVideoChannels[u], rules.IsMediaInputStreamEnabled(i),
                     rules.GetVideoInputStreamProcessingAction(i));
  }
  for (size_t u = 0; u < status.m_vAudioChannels.size(); ++u) {
    const int i = static_cast<int>(u);
    ApplyInputAction(status.m_vAudioChannels[u], rules.IsMediaInputStreamEnabled(i),
                     rules.GetAudioInputStreamProcessingAction(i));
  }
}

void CCaptureDeviceBehaviorBase::EnableNativeMediaStreamsControl() {
  CMutexProtection lock(m_mtxState);
  CCaptureDeviceStatus& status = m_Records.m_Status;
  for (auto& channel : status.m_vVideoChannels) channel.m_bVariable = true;
  for (auto& channel : status.m_vAudioChannels) channel.m_bVariable = true;
}

void CCaptureDeviceBehaviorBase::TerminateMediaStreamReceivers() {
  std::vector<CMediaStreamReceiverPtr> vReceivers;
  {
    CMutexProtection lock(m_mtxState);
    vReceivers = m_vMediaStreamReceivers;
  }
  // Only a signal: the slots keep their receivers.
  for (const CMediaStreamReceiverPtr& pReceiver : vReceivers)
    if (pReceiver) pReceiver->Terminate();
}

void CCaptureDeviceBehaviorBase::DeleteMediaStreamReceivers() {
  std::vector<CMediaStreamReceiverPtr> vReceivers;
  {
    CMutexProtection lock(m_mtxState);
    vReceivers.reserve(m_vMediaStreamReceivers.size());
    for (CMediaStreamReceiverPtr& pSlot : m_vMediaStreamReceivers) vReceivers.push_back(std::move(pSlot));
  }
  // Deleted with the lock released: a receiver waits for its threads.
  vReceivers.clear();
}

void CCaptureDeviceBehaviorBase::ReleaseMediaStreamReceivers(
    std::vector<CMediaStreamReceiverPtr>& vDropped) {
  for (const CMediaStreamReceiverPtr& pReceiver : vDropped)
    if (pReceiver) pReceiver->Terminate();
  vDropped.clear();
}

// ---- Output streams ---------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::ConnectMediaOutputStreams(INetworkConnectionsProvider* pProvider) {
  int iCount = 0;
  {
    CMutexProtection lock(m_mtxState);
    iCount = m_Records.m_Rules.GetNumMediaOutputStreams();
  }
  for (int iRow = 0; iRow < iCount; ++iRow) (void)ConnectMediaOutputStream(pProvider, iRow);
}

bool CCaptureDeviceBehaviorBase::ConnectMediaOutputStream(INetworkConnectionsProvider* pProvider,
                                                          int iRow) {
  FUNC_STATE_ENTRY("CDBB::CMOS");
  bool bEnable = false;
  std::wstring wsName, wsAddress, wsUserName, wsPassword;
  int iVideo = -1;
  int iAudio = -1;
  ETransportLayerProtocol eProtocol = TLP_ANY;
  bool bSkip = false;
  IDeviceMediaServices* pServices = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    if (!m_Records.m_Rules.GetMediaOutputStreamParams(iRow, bEnable, wsName, wsAddress, wsUserName,
                                                      wsPassword, iVideo, iAudio, eProtocol))
      return false;
    const CCaptureDeviceStatus& status = m_Records.m_Status;
    bSkip = (iVideo < 0 && iAudio < 0) ||
            (iVideo >= 0 && !IsChannelEnabled(status.m_vVideoChannels, iVideo)) ||
            (iAudio >= 0 && !IsChannelEnabled(status.m_vAudioChannels, iAudio));
    pServices = m_pMediaServices;
  }
  CMediaOutputStreamConnections& connections = *m_pOutputStreamConnections;
  (void)connections.DisconnectStream(iRow, false);
  // Every stream of the rules has its row, a skipped one an empty row, so
  // the rows stay in step with the rules' list and every started
  // connection has a row that holds it.
  (void)connections.EnsureRow(iRow);
  if (bSkip) return false;
  CStickyPtr<IDisconnectable> pConnection;
  if (bEnable && pServices) {
    IDisconnectable* pStarted = pServices->StartStreamingToServer(
        pProvider, mu::WideStringToNarrow(wsAddress), GetDeviceID(), iVideo, iAudio, wsUserName,
        wsPassword, eProtocol);
    // The services handed over one reference; the pointer keeps its own.
    pConnection.Reset(pStarted);
    if (pStarted) pStarted->Release();
  }
  if (connections.SetConnection(iRow, pConnection.Get())) return true;
  // No row took it (the rules changed meanwhile): nobody may keep it running.
  if (pConnection) pConnection->Disconnect();
  return false;
}
