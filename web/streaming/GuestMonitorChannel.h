// CGuestMonitorChannel: one media session with a guest that does not speak
// the messaging protocol (an RTSP player here; RTMP and HTTP-FLV players and
// pushes later): the device and channels it carries, its format and
// transport, where its RTP goes, how far the session went, and the send
// ring through which its output reaches the connection.
//
// Locks: m_mtxState guards every member below it; m_mtxFlush serialises
// the moves from the send ring into the connection. Both are leaves: the
// channel calls out (a sender, the context's SendMessage) with m_mtxState
// released, and takes m_mtxFlush only around the ring's read side. The
// connection's input handling (RTSP requests, the conversation mutex held)
// and the distribution (the broadcast thread) both write the state.
//
// Made as AutoDeleteThreadObjectImpl<CGuestMonitorChannel>; the map holds
// one reference per entry, callers hold theirs through CStickyScope.
#pragma once

#include <cstdint>
#include <string>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "records/SharedEnumerations.h"
#include "transport/ConnectionInterfaces.h"
#include "web/streaming/GuestFlvState.h"

class CMessagingConnnectionContext;

class CGuestMonitorChannel : public virtual ISticky {
 public:
  enum EMediaStreamFormat : int {
    MSF_UNDEFINED = 0,
    MSF_RTMP = 1,
    MSF_HTTP_FLV = 3,
    MSF_RTSP = 4,
  };
  enum EState : int {
    GMCS_NEW = 0,
    GMCS_SET_UP = 1,   // registered, not playing
    GMCS_PLAYING = 2,
  };
  static constexpr int kRingSize = 0x20000;

  CGuestMonitorChannel();
  ~CGuestMonitorChannel() override;
  CGuestMonitorChannel(const CGuestMonitorChannel&) = delete;
  CGuestMonitorChannel& operator=(const CGuestMonitorChannel&) = delete;

  // ---- What the session carries (set before the channel is registered) ----
  void SetSource(int iDeviceID, int iVideoChannel, int iAudioChannel) EXCLUDES(m_mtxState);
  int GetDeviceID() EXCLUDES(m_mtxState);
  int GetVideoChannel() EXCLUDES(m_mtxState);  // negative: no video
  int GetAudioChannel() EXCLUDES(m_mtxState);  // negative: no audio
  bool HasTrack(ESourceChannelType eType) EXCLUDES(m_mtxState);
  void SetChannelID(int iID) EXCLUDES(m_mtxState);
  int GetChannelID() EXCLUDES(m_mtxState);
  void SetMulticastAllowed(bool bAllowed) EXCLUDES(m_mtxState);
  bool IsMulticastAllowed() EXCLUDES(m_mtxState);
  void SetStreamName(const std::string& sName) EXCLUDES(m_mtxState);
  std::string GetStreamName() EXCLUDES(m_mtxState);
  void SetLogger(IXMLLogger* pLogger) EXCLUDES(m_mtxState);
  CStickyPtr<IXMLLogger> GetLogger() EXCLUDES(m_mtxState);

  // ---- Format, transport, rates ----
  // RTMP and HTTP-FLV force TCP; RTSP sets UDP only while none was chosen.
  void SetStreamFormat(EMediaStreamFormat eFormat) EXCLUDES(m_mtxState);
  EMediaStreamFormat GetStreamFormat() EXCLUDES(m_mtxState);
  // TCP or UDP; any other value is ignored.
  void SetTransportLayerProtocol(ETransportLayerProtocol eProtocol) EXCLUDES(m_mtxState);
  ETransportLayerProtocol GetTransportLayerProtocol() EXCLUDES(m_mtxState);
  // Rates of 0 or less are ignored.
  void SetVideoFrameRate(int iRate) EXCLUDES(m_mtxState);
  void SetAudioSampleRate(int iRate) EXCLUDES(m_mtxState);
  int GetVideoFrameRate() EXCLUDES(m_mtxState);
  int GetVideoFrameDuration() EXCLUDES(m_mtxState);  // milliseconds
  int GetAudioFrameDuration() EXCLUDES(m_mtxState);  // milliseconds
  int GetAudioRTPFrequency() EXCLUDES(m_mtxState);
  static int GetVideoRTPFrequency() { return 90000; }
  // 0 for a type other than (playback) video or audio.
  int GetRTPFrequency(ESourceChannelType eType) EXCLUDES(m_mtxState);
  int GetInterleaveIndex(ESourceChannelType eType) EXCLUDES(m_mtxState);
  void SetInterleaveIndex(ESourceChannelType eType, int iIndex) EXCLUDES(m_mtxState);

  // ---- Session progress ----
  void SetState(EState eState) EXCLUDES(m_mtxState);
  EState GetState() EXCLUDES(m_mtxState);
  // A track a SETUP named; only those get RTP.
  void SetTrackSetUp(ESourceChannelType eType) EXCLUDES(m_mtxState);
  bool IsTrackSetUp(ESourceChannelType eType) EXCLUDES(m_mtxState);
  bool IsHeaderSent(ESourceChannelType eType) EXCLUDES(m_mtxState);
  void SetHeaderSent(ESourceChannelType eType, bool bSent) EXCLUDES(m_mtxState);
  // The SDP answer for the DESCRIBE, once the distribution made it; the
  // text is handed out once.
  void SetSessionDescription(const std::string& sSDP) EXCLUDES(m_mtxState);
  bool TakeSessionDescription(std::string& sSDP) EXCLUDES(m_mtxState);
  bool IsSessionDescriptionReady() EXCLUDES(m_mtxState);
  bool IsSessionDescriptionSent() EXCLUDES(m_mtxState);
  // Where the session runs, kept at DESCRIBE for the SDP: this unit's and
  // the viewer's addresses and the request URL (no user part).
  void SetSessionAddresses(const std::string& sLocal, const std::string& sRemote, const std::string& sURL)
      EXCLUDES(m_mtxState);
  void GetSessionAddresses(std::string& sLocal, std::string& sRemote, std::string& sURL) EXCLUDES(m_mtxState);
  // Video goes out only from parameter sets on, so that a viewer starts at
  // a key frame.
  void SetVideoMayStart(bool bMay) EXCLUDES(m_mtxState);
  bool IsVideoMayStart() EXCLUDES(m_mtxState);
  // Whether the track's MP4 header was found at the last look; only its
  // changes are logged.
  bool IsHeaderAvailable(ESourceChannelType eType) EXCLUDES(m_mtxState);
  void SetHeaderAvailable(ESourceChannelType eType, bool bAvailable) EXCLUDES(m_mtxState);
  // The first packet played fixes the reference; ullReference gets it.
  void GetOrSetReferenceTimestamp(uint64_t ullTimestamp, uint64_t& ullReference) EXCLUDES(m_mtxState);

  // ---- RTP numbering: packets sent per track ----
  // The sequence number of the next packet of the track, then one more.
  uint16_t TakeSequenceNumber(ESourceChannelType eType) EXCLUDES(m_mtxState);
  uint16_t PeekSequenceNumber(ESourceChannelType eType) EXCLUDES(m_mtxState);

  // ---- Counts ----
  // Media data count + 1, total bytes + iLength, last and largest length.
  void SetLastMediaDataLength(int iLength) EXCLUDES(m_mtxState);
  int GetMediaDataCount() EXCLUDES(m_mtxState);
  uint64_t GetTotalBytes() EXCLUDES(m_mtxState);
  int AddUseCount(int iDelta) EXCLUDES(m_mtxState);
  int AddStreamingCount(int iDelta) EXCLUDES(m_mtxState);

  // ---- UDP senders (one reference each) ----
  // Replaces the sender: the new one referenced first, the old released
  // (and disconnected); the same sender again does nothing.
  void SetTargetVideoPacketsSender(IPacketsSender* pSender) EXCLUDES(m_mtxState);
  void SetTargetAudioPacketsSender(IPacketsSender* pSender) EXCLUDES(m_mtxState);
  void SetTargetControlPacketsSender(IPacketsSender* pSender) EXCLUDES(m_mtxState);
  // Aims the track's sender at host:port (an empty host keeps the sender's
  // current address); the port is kept.
  void SetTargetVideoPort(const std::string& sHost, int iPort, bool bBroadcast) EXCLUDES(m_mtxState);
  void SetTargetAudioPort(const std::string& sHost, int iPort, bool bBroadcast) EXCLUDES(m_mtxState);
  int GetTargetPort(ESourceChannelType eType) EXCLUDES(m_mtxState);
  // The track's sender (video for 1 and 3, audio for 2 and 4), held by the
  // scope; null when none.
  IPacketsSender* GetPacketsSenderForChannel(ESourceChannelType eType, CStickyScope& scope)
      EXCLUDES(m_mtxState);
  IPacketsSender* GetControlPacketsSender(CStickyScope& scope) EXCLUDES(m_mtxState);

  // ---- Connection ----
  void SetConnectionContext(CMessagingConnnectionContext* pContext) EXCLUDES(m_mtxState);
  CMessagingConnnectionContext* GetConnectionContext(CStickyScope& scope) EXCLUDES(m_mtxState);
  // Clears the context when it is the channel's; false otherwise.
  bool ReleaseConnectionContext(CMessagingConnnectionContext* pContext) EXCLUDES(m_mtxState);

  // ---- RTMP and HTTP-FLV session (locks itself) ----
  CGuestFlvState& GetFlvState() { return m_FlvState; }

  // ---- Send ring ----
  CSafeStreamBuffer* GetSendRing() { return m_pSendRing.Get(); }
  // A block of iSize bytes filled by fnFill and committed. A full ring
  // counts an allocation error; from the third in a row the ring is
  // emptied (queued output lost) and tried once more. False when nothing
  // was written.
  template <typename TFill>
  bool WriteSendBlock(int iSize, TFill&& fnFill) {
    void* pBlock = m_pSendRing->AllocateBlock(iSize);
    if (!pBlock && NoteSendAllocationError()) {
      m_pSendRing->Reset();
      pBlock = m_pSendRing->AllocateBlock(iSize);
    }
    if (!pBlock) return false;
    fnFill(static_cast<uint8_t*>(pBlock));
    if (!m_pSendRing->CommitWrittenBlock(pBlock, iSize)) return false;
    ClearSendAllocationErrors();
    return true;
  }
  // Moves one contiguous block of the ring into the connection, as much as
  // its reliable output queue takes; false when nothing moved.
  bool FlushSendingBuffer() EXCLUDES(m_mtxFlush, m_mtxState);

  // One diagnostics record; the characters written, or -1 when it did not
  // fit.
  int ReportState(char* szBuffer, int iSize) EXCLUDES(m_mtxState);

 private:
  // True when the errors in a row reached the point of emptying the ring.
  bool NoteSendAllocationError() EXCLUDES(m_mtxState);
  void ClearSendAllocationErrors() EXCLUDES(m_mtxState);
  static bool IsVideoType(ESourceChannelType eType) { return eType == SCT_VIDEO || eType == SCT_PLAYBACK_VIDEO; }
  static bool IsAudioType(ESourceChannelType eType) { return eType == SCT_AUDIO || eType == SCT_PLAYBACK_AUDIO; }
  void ReplaceSender_Unprotected(CStickyPtr<IPacketsSender>& pSlot, IPacketsSender* pSender,
                                 CStickyPtr<IPacketsSender>& pOld) REQUIRES(m_mtxState);
  void AimSender(ESourceChannelType eType, const std::string& sHost, int iPort, bool bBroadcast)
      EXCLUDES(m_mtxState);

  CMutualExclusion m_mtxFlush;
  CGuestFlvState m_FlvState;
  // Counted: the connection holds it as its reliable sending buffer and may
  // outlive the channel.
  const CStickyPtr<CSafeStreamBuffer> m_pSendRing;

  CMutualExclusion m_mtxState;
  int m_iDeviceID GUARDED_BY(m_mtxState) = 0;
  int m_iVideoChannel GUARDED_BY(m_mtxState) = -1;
  int m_iAudioChannel GUARDED_BY(m_mtxState) = -1;
  int m_iChannelID GUARDED_BY(m_mtxState) = 0;
  int m_iLastDataLength GUARDED_BY(m_mtxState) = 0;
  int m_iLargestDataLength GUARDED_BY(m_mtxState) = 0;
  int m_iMediaDataCount GUARDED_BY(m_mtxState) = 0;
  int m_iVideoFrameRate GUARDED_BY(m_mtxState) = 0;
  int m_iVideoFrameDuration GUARDED_BY(m_mtxState) = 0;
  int m_iAudioSampleRate GUARDED_BY(m_mtxState) = 0;
  int m_iAudioFrameDuration GUARDED_BY(m_mtxState) = 0;
  int m_iLongestFrameDuration GUARDED_BY(m_mtxState) = 0;
  int m_iVideoInterleave GUARDED_BY(m_mtxState) = 0;
  int m_iAudioInterleave GUARDED_BY(m_mtxState) = 0;
  int m_iSendingAllocationErrors GUARDED_BY(m_mtxState) = 0;
  int m_iTargetVideoPort GUARDED_BY(m_mtxState) = 0;
  int m_iTargetAudioPort GUARDED_BY(m_mtxState) = 0;
  int m_iUseCount GUARDED_BY(m_mtxState) = 0;
  int m_iStreamingCount GUARDED_BY(m_mtxState) = 0;
  uint16_t m_wVideoSequence GUARDED_BY(m_mtxState) = 0;
  uint16_t m_wAudioSequence GUARDED_BY(m_mtxState) = 0;
  uint64_t m_ullReferenceTimestamp GUARDED_BY(m_mtxState) = 0;
  uint64_t m_ullTotalBytes GUARDED_BY(m_mtxState) = 0;
  bool m_bVideoHeaderSent GUARDED_BY(m_mtxState) = false;
  bool m_bAudioHeaderSent GUARDED_BY(m_mtxState) = false;
  bool m_bVideoSetUp GUARDED_BY(m_mtxState) = false;
  bool m_bAudioSetUp GUARDED_BY(m_mtxState) = false;
  bool m_bSessionDescriptionReady GUARDED_BY(m_mtxState) = false;
  bool m_bSessionDescriptionSent GUARDED_BY(m_mtxState) = false;
  bool m_bReferenceTimestampSet GUARDED_BY(m_mtxState) = false;
  bool m_bMulticastAllowed GUARDED_BY(m_mtxState) = true;
  std::string m_sStreamName GUARDED_BY(m_mtxState);
  std::string m_sSessionDescription GUARDED_BY(m_mtxState);
  std::string m_sLocalAddress GUARDED_BY(m_mtxState);
  std::string m_sRemoteAddress GUARDED_BY(m_mtxState);
  std::string m_sRequestURL GUARDED_BY(m_mtxState);
  bool m_bVideoMayStart GUARDED_BY(m_mtxState) = false;
  bool m_bVideoHeaderAvailable GUARDED_BY(m_mtxState) = true;
  bool m_bAudioHeaderAvailable GUARDED_BY(m_mtxState) = true;
  CStickyPtr<CMessagingConnnectionContext> m_pContext GUARDED_BY(m_mtxState);
  CStickyPtr<IPacketsSender> m_pVideoSender GUARDED_BY(m_mtxState);
  CStickyPtr<IPacketsSender> m_pAudioSender GUARDED_BY(m_mtxState);
  CStickyPtr<IPacketsSender> m_pControlSender GUARDED_BY(m_mtxState);
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxState);
  EState m_eState GUARDED_BY(m_mtxState) = GMCS_NEW;
  EMediaStreamFormat m_eFormat GUARDED_BY(m_mtxState) = MSF_UNDEFINED;
  ETransportLayerProtocol m_eTransport GUARDED_BY(m_mtxState) = TLP_ANY;
};
