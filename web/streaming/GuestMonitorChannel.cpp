// One guest monitor session (see GuestMonitorChannel.h).
#include "web/streaming/GuestMonitorChannel.h"

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"

// Holds the state of one guest viewing session together with its senders, its connection and the
// ring of bytes waiting to go out. The state fields are guarded by m_mtxState; getters copy values
// out or fill a caller's scope, so that objects can be used after the lock is gone, and replaced
// senders are disconnected outside it. A session gathers its source, format and addresses,
// receives its description once, gives it out once, and then has tracks set up and video allowed
// to start. FlushSendingBuffer moves bytes from the ring to the connection under m_mtxFlush, which
// is taken before m_mtxState where both are held.
CGuestMonitorChannel::CGuestMonitorChannel() : m_pSendRing(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>()) {
  (void)m_pSendRing->SetBufferSize(kRingSize);
}

CGuestMonitorChannel::~CGuestMonitorChannel() {
  // The senders are moved out under the lock and disconnected after it, so Disconnect never runs
  // while the state is locked.
  CStickyPtr<IPacketsSender> apSenders[3];
  {
    CMutexProtection lock(m_mtxState);
    apSenders[0] = std::move(m_pVideoSender);
    apSenders[1] = std::move(m_pAudioSender);
    apSenders[2] = std::move(m_pControlSender);
    m_pContext.Reset();
  }
  for (auto& pSender : apSenders)
    if (pSender) pSender->Disconnect();
}

// ---- What the session carries ----

void CGuestMonitorChannel::SetSource(int iDeviceID, int iVideoChannel, int iAudioChannel) {
  CMutexProtection lock(m_mtxState);
  m_iDeviceID = iDeviceID;
  // A negative channel number means that the source has no such track; HasTrack and
  // BuildSessionDescription both rely on this.
  m_iVideoChannel = iVideoChannel;
  m_iAudioChannel = iAudioChannel;
}

int CGuestMonitorChannel::GetDeviceID() {
  CMutexProtection lock(m_mtxState);
  return m_iDeviceID;
}

int CGuestMonitorChannel::GetVideoChannel() {
  CMutexProtection lock(m_mtxState);
  return m_iVideoChannel;
}

int CGuestMonitorChannel::GetAudioChannel() {
  CMutexProtection lock(m_mtxState);
  return m_iAudioChannel;
}

// Tells what the source offers, while IsTrackSetUp tells what has been set up for this session. A
// type that is neither video nor audio gives false.
bool CGuestMonitorChannel::HasTrack(ESourceChannelType eType) {
  CMutexProtection lock(m_mtxState);
  if (IsVideoType(eType)) return m_iVideoChannel >= 0;
  if (IsAudioType(eType)) return m_iAudioChannel >= 0;
  return false;
}

void CGuestMonitorChannel::SetChannelID(int iID) {
  CMutexProtection lock(m_mtxState);
  m_iChannelID = iID;
}

int CGuestMonitorChannel::GetChannelID() {
  CMutexProtection lock(m_mtxState);
  return m_iChannelID;
}

void CGuestMonitorChannel::SetMulticastAllowed(bool bAllowed) {
  CMutexProtection lock(m_mtxState);
  m_bMulticastAllowed = bAllowed;
}

bool CGuestMonitorChannel::IsMulticastAllowed() {
  CMutexProtection lock(m_mtxState);
  return m_bMulticastAllowed;
}

void CGuestMonitorChannel::SetStreamName(const std::string& sName) {
  CMutexProtection lock(m_mtxState);
  m_sStreamName = sName;
}

std::string CGuestMonitorChannel::GetStreamName() {
  CMutexProtection lock(m_mtxState);
  return m_sStreamName;
}

void CGuestMonitorChannel::SetLogger(IXMLLogger* pLogger) {
  CMutexProtection lock(m_mtxState);
  m_pLogger.Reset(pLogger);
}

// Returns a sticky pointer by value rather than a raw one, so SetLogger can replace the member
// meanwhile. In GetLogger().Get() the temporary lasts to the end of the full expression, so the
// raw pointer should go straight into a call and not be stored.
CStickyPtr<IXMLLogger> CGuestMonitorChannel::GetLogger() {
  CMutexProtection lock(m_mtxState);
  return m_pLogger;
}

// ---- Format, transport, rates ----

void CGuestMonitorChannel::SetStreamFormat(EMediaStreamFormat eFormat) {
  CMutexProtection lock(m_mtxState);
  m_eFormat = eFormat;
  // The range test depends on the order of the enum values from MSF_RTMP to MSF_HTTP_FLV. These
  // formats force TCP over an earlier choice, while RTSP falls back to UDP only if nothing was
  // chosen: TCP set beforehand stays TCP.
  if (eFormat >= MSF_RTMP && eFormat <= MSF_HTTP_FLV)
    m_eTransport = TLP_TCP;
  else if (eFormat == MSF_RTSP && m_eTransport == TLP_ANY)
    m_eTransport = TLP_UDP;
}

CGuestMonitorChannel::EMediaStreamFormat CGuestMonitorChannel::GetStreamFormat() {
  CMutexProtection lock(m_mtxState);
  return m_eFormat;
}

void CGuestMonitorChannel::SetTransportLayerProtocol(ETransportLayerProtocol eProtocol) {
  // TLP_ANY is ignored too, so a transport once chosen can be changed here but not made open
  // again.
  if (eProtocol != TLP_TCP && eProtocol != TLP_UDP) return;
  CMutexProtection lock(m_mtxState);
  m_eTransport = eProtocol;
}

ETransportLayerProtocol CGuestMonitorChannel::GetTransportLayerProtocol() {
  CMutexProtection lock(m_mtxState);
  return m_eTransport;
}

void CGuestMonitorChannel::SetVideoFrameRate(int iRate) {
  // Keeps the former rate and avoids a division by zero below.
  if (iRate <= 0) return;
  CMutexProtection lock(m_mtxState);
  m_iVideoFrameRate = iRate;
  // Whole milliseconds with the fraction dropped: 30 frames per second give 33.
  m_iVideoFrameDuration = 1000 / iRate;
  // The longest duration only grows. A rate of 10 followed by 25 gives durations of 100 and 40,
  // and the longest stays 100. Audio shares the same field.
  if (m_iVideoFrameDuration > m_iLongestFrameDuration) m_iLongestFrameDuration = m_iVideoFrameDuration;
}

void CGuestMonitorChannel::SetAudioSampleRate(int iRate) {
  if (iRate <= 0) return;
  CMutexProtection lock(m_mtxState);
  m_iAudioSampleRate = iRate;
  // An AAC frame has 1024 samples, so this is 1024 * 1000 / rate in milliseconds: 21 at 48000 Hz,
  // 23 at 44100 Hz.
  m_iAudioFrameDuration = 1024000 / iRate;
  if (m_iAudioFrameDuration > m_iLongestFrameDuration) m_iLongestFrameDuration = m_iAudioFrameDuration;
}

int CGuestMonitorChannel::GetVideoFrameRate() {
  CMutexProtection lock(m_mtxState);
  return m_iVideoFrameRate;
}

int CGuestMonitorChannel::GetVideoFrameDuration() {
  CMutexProtection lock(m_mtxState);
  return m_iVideoFrameDuration;
}

int CGuestMonitorChannel::GetAudioFrameDuration() {
  CMutexProtection lock(m_mtxState);
  return m_iAudioFrameDuration;
}

// The sample rate doubles as the audio RTP clock, which is why one audio frame is 1024 ticks.
int CGuestMonitorChannel::GetAudioRTPFrequency() {
  CMutexProtection lock(m_mtxState);
  return m_iAudioSampleRate;
}

int CGuestMonitorChannel::GetRTPFrequency(ESourceChannelType eType) {
  if (IsVideoType(eType)) return GetVideoRTPFrequency();
  if (IsAudioType(eType)) return GetAudioRTPFrequency();
  return 0;
}

// The 0 for other types is also a usable interleaved channel number, so it cannot serve as an
// error sign.
int CGuestMonitorChannel::GetInterleaveIndex(ESourceChannelType eType) {
  CMutexProtection lock(m_mtxState);
  if (IsVideoType(eType)) return m_iVideoInterleave;
  if (IsAudioType(eType)) return m_iAudioInterleave;
  return 0;
}

void CGuestMonitorChannel::SetInterleaveIndex(ESourceChannelType eType, int iIndex) {
  CMutexProtection lock(m_mtxState);
  if (IsVideoType(eType)) m_iVideoInterleave = iIndex;
  if (IsAudioType(eType)) m_iAudioInterleave = iIndex;
}

// ---- Session progress ----

void CGuestMonitorChannel::SetState(EState eState) {
  CMutexProtection lock(m_mtxState);
  m_eState = eState;
}

CGuestMonitorChannel::EState CGuestMonitorChannel::GetState() {
  CMutexProtection lock(m_mtxState);
  return m_eState;
}

// Tracks are set up one at a time, and setting one leaves the other's flag alone; other types
// change nothing.
void CGuestMonitorChannel::SetTrackSetUp(ESourceChannelType eType) {
  CMutexProtection lock(m_mtxState);
  if (IsVideoType(eType)) m_bVideoSetUp = true;
  if (IsAudioType(eType)) m_bAudioSetUp = true;
}

bool CGuestMonitorChannel::IsTrackSetUp(ESourceChannelType eType) {
  CMutexProtection lock(m_mtxState);
  if (IsVideoType(eType)) return m_bVideoSetUp;
  if (IsAudioType(eType)) return m_bAudioSetUp;
  return false;
}

bool CGuestMonitorChannel::IsHeaderSent(ESourceChannelType eType) {
  CMutexProtection lock(m_mtxState);
  if (IsVideoType(eType)) return m_bVideoHeaderSent;
  if (IsAudioType(eType)) return m_bAudioHeaderSent;
  return false;
}

void CGuestMonitorChannel::SetHeaderSent(ESourceChannelType eType, bool bSent) {
  CMutexProtection lock(m_mtxState);
  if (IsVideoType(eType)) m_bVideoHeaderSent = bSent;
  if (IsAudioType(eType)) m_bAudioHeaderSent = bSent;
}

// Here a type that is not video counts as audio, unlike in IsHeaderSent, which answers false for
// it.
bool CGuestMonitorChannel::IsHeaderAvailable(ESourceChannelType eType) {
  CMutexProtection lock(m_mtxState);
  return IsVideoType(eType) ? m_bVideoHeaderAvailable : m_bAudioHeaderAvailable;
}

void CGuestMonitorChannel::SetHeaderAvailable(ESourceChannelType eType, bool bAvailable) {
  CMutexProtection lock(m_mtxState);
  (IsVideoType(eType) ? m_bVideoHeaderAvailable : m_bAudioHeaderAvailable) = bAvailable;
}

void CGuestMonitorChannel::SetSessionDescription(const std::string& sSDP) {
  CMutexProtection lock(m_mtxState);
  // The first description wins. A later one is dropped, so the text cannot change between becoming
  // ready and being taken.
  if (m_bSessionDescriptionReady) return;
  m_sSessionDescription = sSDP;
  m_bSessionDescriptionReady = true;
}

// Hands out the description at most once. The check and the sent flag share one lock, so two
// callers cannot both receive it; on false sSDP is left as it was.
bool CGuestMonitorChannel::TakeSessionDescription(std::string& sSDP) {
  CMutexProtection lock(m_mtxState);
  if (!m_bSessionDescriptionReady || m_bSessionDescriptionSent) return false;
  sSDP = m_sSessionDescription;
  m_bSessionDescriptionSent = true;
  return true;
}

bool CGuestMonitorChannel::IsSessionDescriptionReady() {
  CMutexProtection lock(m_mtxState);
  return m_bSessionDescriptionReady;
}

bool CGuestMonitorChannel::IsSessionDescriptionSent() {
  CMutexProtection lock(m_mtxState);
  return m_bSessionDescriptionSent;
}

void CGuestMonitorChannel::SetSessionAddresses(const std::string& sLocal, const std::string& sRemote,
                                               const std::string& sURL) {
  // The three texts are stored under one lock and read the same way in GetSessionAddresses, so a
  // reader never gets a mix of two requests.
  CMutexProtection lock(m_mtxState);
  m_sLocalAddress = sLocal;
  m_sRemoteAddress = sRemote;
  m_sRequestURL = sURL;
}

void CGuestMonitorChannel::GetSessionAddresses(std::string& sLocal, std::string& sRemote, std::string& sURL) {
  CMutexProtection lock(m_mtxState);
  sLocal = m_sLocalAddress;
  sRemote = m_sRemoteAddress;
  sURL = m_sRequestURL;
}

// DistributeGuestDeviceMedia holds back video until this is set, and audio as well when the video
// track is set up.
void CGuestMonitorChannel::SetVideoMayStart(bool bMay) {
  CMutexProtection lock(m_mtxState);
  m_bVideoMayStart = bMay;
}

bool CGuestMonitorChannel::IsVideoMayStart() {
  CMutexProtection lock(m_mtxState);
  return m_bVideoMayStart;
}

void CGuestMonitorChannel::GetOrSetReferenceTimestamp(uint64_t ullTimestamp, uint64_t& ullReference) {
  CMutexProtection lock(m_mtxState);
  // A flag of its own is needed because 0 is a valid time. After calls with 5000000 and 5040000
  // both callers have received 5000000.
  if (!m_bReferenceTimestampSet) {
    m_ullReferenceTimestamp = ullTimestamp;
    m_bReferenceTimestampSet = true;
  }
  ullReference = m_ullReferenceTimestamp;
}

uint16_t CGuestMonitorChannel::TakeSequenceNumber(ESourceChannelType eType) {
  CMutexProtection lock(m_mtxState);
  // A type that is not video uses the audio counter.
  uint16_t& wCounter = IsVideoType(eType) ? m_wVideoSequence : m_wAudioSequence;
  // Returns the current number and then advances it; 65535 is followed by 0, the normal wrap of
  // RTP. Under the lock no two packets of a track get the same number.
  return wCounter++;
}

// The number the next packet will take. It is not reserved, so a concurrent TakeSequenceNumber can
// use it first.
uint16_t CGuestMonitorChannel::PeekSequenceNumber(ESourceChannelType eType) {
  CMutexProtection lock(m_mtxState);
  return IsVideoType(eType) ? m_wVideoSequence : m_wAudioSequence;
}

// ---- Counts ----

void CGuestMonitorChannel::SetLastMediaDataLength(int iLength) {
  CMutexProtection lock(m_mtxState);
  ++m_iMediaDataCount;
  // A negative length adds nothing; cast directly, -1 would become a huge unsigned value. The
  // packet still counts, and the last length keeps the raw value.
  m_ullTotalBytes += static_cast<uint64_t>(iLength > 0 ? iLength : 0);
  m_iLastDataLength = iLength;
  if (iLength > m_iLargestDataLength) m_iLargestDataLength = iLength;
}

int CGuestMonitorChannel::GetMediaDataCount() {
  CMutexProtection lock(m_mtxState);
  return m_iMediaDataCount;
}

uint64_t CGuestMonitorChannel::GetTotalBytes() {
  CMutexProtection lock(m_mtxState);
  return m_ullTotalBytes;
}

// Returns the new count from inside the lock, so a caller that lowers it with a negative delta can
// tell from the result alone whether it was the last user.
int CGuestMonitorChannel::AddUseCount(int iDelta) {
  CMutexProtection lock(m_mtxState);
  m_iUseCount += iDelta;
  return m_iUseCount;
}

int CGuestMonitorChannel::AddStreamingCount(int iDelta) {
  CMutexProtection lock(m_mtxState);
  m_iStreamingCount += iDelta;
  return m_iStreamingCount;
}

// ---- Senders ----

void CGuestMonitorChannel::ReplaceSender_Unprotected(CStickyPtr<IPacketsSender>& pSlot, IPacketsSender* pSender,
                                                     CStickyPtr<IPacketsSender>& pOld) {
  // The caller holds the lock and must disconnect pOld after releasing it.
  m_mtxState.AssertHeld();
  // Setting the same sender again leaves pOld empty; otherwise the caller would disconnect the
  // sender that is still in use.
  if (pSlot.Get() == pSender) return;
  CStickyPtr<IPacketsSender> pNew(pSender);
  pOld = std::move(pSlot);
  pSlot = std::move(pNew);
}

void CGuestMonitorChannel::SetTargetVideoPacketsSender(IPacketsSender* pSender) {
  // Outlives the locked block, so that the old sender is disconnected and let go without the lock.
  CStickyPtr<IPacketsSender> pOld;
  {
    CMutexProtection lock(m_mtxState);
    ReplaceSender_Unprotected(m_pVideoSender, pSender, pOld);
  }
  if (pOld) pOld->Disconnect();
}

void CGuestMonitorChannel::SetTargetAudioPacketsSender(IPacketsSender* pSender) {
  CStickyPtr<IPacketsSender> pOld;
  {
    CMutexProtection lock(m_mtxState);
    ReplaceSender_Unprotected(m_pAudioSender, pSender, pOld);
  }
  if (pOld) pOld->Disconnect();
}

void CGuestMonitorChannel::SetTargetControlPacketsSender(IPacketsSender* pSender) {
  CStickyPtr<IPacketsSender> pOld;
  {
    CMutexProtection lock(m_mtxState);
    ReplaceSender_Unprotected(m_pControlSender, pSender, pOld);
  }
  if (pOld) pOld->Disconnect();
}

void CGuestMonitorChannel::AimSender(ESourceChannelType eType, const std::string& sHost, int iPort,
                                     bool bBroadcast) {
  // Keeps the sender usable after GetPacketsSenderForChannel has released the lock, even if a
  // setter replaces it before SetTarget runs.
  CStickyScope scope;
  IPacketsSender* pSender = GetPacketsSenderForChannel(eType, scope);
  if (!pSender) return;
  std::string sTarget = sHost;
  // An empty host means that only the port changes: the sender's present remote address is used
  // again.
  if (sTarget.empty()) {
    const char* szCurrent = pSender->GetPreciseRemoteAddress();
    sTarget = szCurrent ? szCurrent : "";
  }
  (void)pSender->SetTarget(sTarget.c_str(), true, bBroadcast, iPort);
}

void CGuestMonitorChannel::SetTargetVideoPort(const std::string& sHost, int iPort, bool bBroadcast) {
  {
    // The lock must end before AimSender, which takes it again. The port is stored even when there
    // is no sender yet, so the session description can already state it.
    CMutexProtection lock(m_mtxState);
    m_iTargetVideoPort = iPort;
  }
  AimSender(SCT_VIDEO, sHost, iPort, bBroadcast);
}

void CGuestMonitorChannel::SetTargetAudioPort(const std::string& sHost, int iPort, bool bBroadcast) {
  {
    CMutexProtection lock(m_mtxState);
    m_iTargetAudioPort = iPort;
  }
  AimSender(SCT_AUDIO, sHost, iPort, bBroadcast);
}

int CGuestMonitorChannel::GetTargetPort(ESourceChannelType eType) {
  CMutexProtection lock(m_mtxState);
  if (IsVideoType(eType)) return m_iTargetVideoPort;
  if (IsAudioType(eType)) return m_iTargetAudioPort;
  return 0;
}

IPacketsSender* CGuestMonitorChannel::GetPacketsSenderForChannel(ESourceChannelType eType, CStickyScope& scope) {
  CMutexProtection lock(m_mtxState);
  IPacketsSender* pSender = IsVideoType(eType)   ? m_pVideoSender.Get()
                            : IsAudioType(eType) ? m_pAudioSender.Get()
                                                 : nullptr;
  // Assigned while the lock is held. Otherwise a setter could release the sender between reading
  // the pointer and securing it for the caller.
  scope.Assign(pSender);
  return pSender;
}

IPacketsSender* CGuestMonitorChannel::GetControlPacketsSender(CStickyScope& scope) {
  CMutexProtection lock(m_mtxState);
  scope.Assign(m_pControlSender.Get());
  return m_pControlSender.Get();
}

// ---- Connection ----

void CGuestMonitorChannel::SetConnectionContext(CMessagingConnnectionContext* pContext) {
  // Declared ahead of the lock on purpose: locals are destroyed in reverse order, so the old
  // context is let go only after the lock is released.
  CStickyPtr<CMessagingConnnectionContext> pOld;
  CMutexProtection lock(m_mtxState);
  pOld = std::move(m_pContext);
  m_pContext.Reset(pContext);
}

CMessagingConnnectionContext* CGuestMonitorChannel::GetConnectionContext(CStickyScope& scope) {
  CMutexProtection lock(m_mtxState);
  scope.Assign(m_pContext.Get());
  return m_pContext.Get();
}

bool CGuestMonitorChannel::ReleaseConnectionContext(CMessagingConnnectionContext* pContext) {
  CStickyPtr<CMessagingConnnectionContext> pOld;
  CMutexProtection lock(m_mtxState);
  // Only the context now attached can be released. A connection that closes late cannot detach the
  // newer one that replaced it, and a second call with the same context gives false.
  if (!pContext || m_pContext.Get() != pContext) return false;
  pOld = std::move(m_pContext);
  return true;
}

// ---- Send ring ----

bool CGuestMonitorChannel::NoteSendAllocationError() {
  CMutexProtection lock(m_mtxState);
  ++m_iSendingAllocationErrors;
  // The first two errors give false, and from the third on the answer is true until
  // ClearSendAllocationErrors starts the count over.
  return m_iSendingAllocationErrors > 2;
}

void CGuestMonitorChannel::ClearSendAllocationErrors() {
  CMutexProtection lock(m_mtxState);
  m_iSendingAllocationErrors = 0;
}

// Sends at most one block per call, and true means it was both sent and committed. A single call
// may therefore leave bytes in the ring.
bool CGuestMonitorChannel::FlushSendingBuffer() {
  FUNC_STATE_ENTRY("GMC::FSB");
  CStickyScope scope;
  CMessagingConnnectionContext* pContext = GetConnectionContext(scope);
  if (!pContext) return false;
  // Covers poll, send and commit as one step; two flushes at once could otherwise send the same
  // bytes twice. GetLogger below takes m_mtxState while this is held, so never take the two in the
  // opposite order.
  CMutexProtection flush(m_mtxFlush);
  const int iAvailable = pContext->GetReliableOutputQueueAvailableLength();
  if (iAvailable == 0) return false;
  int iBlock = 0;
  void* pBlock = m_pSendRing->PollBlockToRead(iBlock);
  if (!pBlock || iBlock <= 0) return false;
  // A negative available length is treated as no limit. With a block of 6000 bytes, 4000 available
  // sends 4000 and leaves 2000 in the ring, while -1 sends all 6000.
  const int iSend = iAvailable < 0 || iAvailable > iBlock ? iBlock : iAvailable;
  // The bytes leave the ring only after the connection has accepted them; when SendMessage fails
  // they stay for the next flush.
  if (pContext->SendMessage(pBlock, iSend, nullptr)) return m_pSendRing->CommitReadBlock(pBlock, iSend);
  CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning, L"Failed to flush guest monitor send buffer",
                               [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"read size", iBlock);
                                 message.AddParameter(L"available output size", iAvailable);
                                 message.AddParameter(L"send size", iSend);
                               });
  return false;
}

int CGuestMonitorChannel::ReportState(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return -1;
  // Held through the formatting, so that all values in the text belong to one moment.
  CMutexProtection lock(m_mtxState);
  const int iWritten = mu::SNPrintF(
      szBuffer, iSize,
      "GMC %p mid=%d uc=%d sc=%d stat=%d fmt=%d carrier=%d rtspstage=%d\r\n    devid=%d vidch=%d audch=%d "
      "sah=%d svh=%d aii=%d vii=%d msgctx=%p\r\n    lastdlen=%d maxdlen=%d\r\n",
      static_cast<void*>(this), m_iChannelID, m_iUseCount, m_iStreamingCount, static_cast<int>(m_eState),
      static_cast<int>(m_eFormat), static_cast<int>(m_eTransport), 0, m_iDeviceID, m_iVideoChannel,
      m_iAudioChannel, m_bAudioHeaderSent ? 1 : 0, m_bVideoHeaderSent ? 1 : 0, m_iAudioInterleave,
      m_iVideoInterleave, static_cast<void*>(m_pContext.Get()), m_iLastDataLength, m_iLargestDataLength);
  // A text that does not fit counts as a failure, so a caller never takes a cut report for a whole
  // one.
  return iWritten < 0 || iWritten >= iSize ? -1 : iWritten;
}
