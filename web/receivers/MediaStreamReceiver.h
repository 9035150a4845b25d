// CMediaStreamReceiver: the receiver of one media input stream. It splits
// the configured address, picks its kind from the scheme, runs one thread
// for that kind and hands whole frames, tagged with the input stream's
// index, to the board's IMediaDataHandler. The kinds: RTSP (RTP over UDP,
// RTSPReceiverThread.cpp; the Zovur camera is an RTSP source switched on
// over its control channel first, ZovurCameraControl.*), HLS
// (HLSReceiverThread.cpp) and the action camera (transport streams in UDP,
// ActionCameraThread.cpp).
//
// Threads and locks:
// - Start, Stop and Terminate run on the behaviour's thread and take no
//   lock: the flags are atomic, the two manual-reset events carry the
//   wake-ups.
// - The receiver thread owns the RTSP client, the session and the
//   authorization; it is joined by the destructor (it may be inside a
//   request of up to 10 s).
// - Datagrams arrive on the thread that serves the UDP listeners.
//   m_mtxMedia guards what they share with the set-up: the codecs, the
//   depacketizers and the addresses RTP may come from. It is a leaf, held
//   around the sink's HandleMediaData so that a set-up never changes a
//   depacketizer under a packet; the set-up announces attributes and
//   availability with it released.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/FileInterfaces.h"
#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "device/behaviour/MediaStreamServices.h"
#include "messaging/connection/ConnectionFormat.h"
#include "transport/ConnectionInterfaces.h"
#include "web/http/HttpAuthorization.h"
#include "web/receivers/MPEGTSParser.h"
#include "web/receivers/RTPDepacketizers.h"

class CHttpClient;
struct SMediaSessionDescription;

// The methods an OPTIONS reply's Public header names.
struct SRTSPOptions {
  bool m_bDescribe = false;
  bool m_bSetup = false;
  bool m_bTeardown = false;
  bool m_bPlay = false;
  bool m_bGetParameter = false;
  void Clear() { *this = SRTSPOptions(); }
  void ParseOptionsPublicResult(const std::string& sValue);
};

// The parts of a stream address; the user name and password only when the
// address holds them.
struct SStreamAddress {
  EConnectionFormat m_eFormat = CF_UNKNOWN;
  std::string m_sHost;
  int m_iPort = 0;
  std::string m_sPath;
  bool m_bHasUserName = false;
  std::string m_sUserName;
  bool m_bHasPassword = false;
  std::string m_sPassword;
  // The address without its user part: what requests, Digest and logs use.
  std::string m_sPublicAddress;
};

namespace msr {
// Splits sAddress; false when it has no "://", no host or a scheme naming
// no connection format. The port is 0 when the address gives none.
[[nodiscard]] bool SplitStreamAddress(const std::string& sAddress, SStreamAddress& out);
// The URL with any "user:password@" after its "://" removed.
std::string WithoutUserPart(const std::string& sURL);
// The encoding name's codec (whole names, any case).
EMediaCodec GetRTPCodecFromName(const std::string& sName);
// An HLS media playlist: its segment entries in order and the tags used.
struct SPlaylist {
  long long m_llMediaSequence = -1;  // -1: none given
  int m_iTargetDuration = 0;
  std::vector<std::string> m_vEntries;
};
// One line from *ppCursor (a CR before the LF dropped); its length, -1 at the end.
int ReadPlaylistLine(const char** ppCursor, const char* pEnd, std::string& sLine);
// False unless the first line is "#EXTM3U".
[[nodiscard]] bool ParsePlaylist(const char* pText, size_t uLength, SPlaylist& playlist);
// The request path of a playlist entry: relative ones under sBasePath, "/"
// ones as they stand, full URLs only on the playlist's host and port.
[[nodiscard]] bool SegmentRequestPath(const SStreamAddress& address, const std::string& sBasePath,
                                      const std::string& sEntry, std::string& sPath);
// The Session value cut before ";", ",", blank or tab.
std::string SessionFromHeader(const std::string& sValue);
// The "source=" address of a Transport value, empty without one.
std::string SourceFromTransport(const std::string& sValue);
// False for a challenge holding control characters: its values go back
// to the server inside a request line of ours.
bool IsUsableChallenge(const std::string& sValue);
// The IPv4 addresses a host name or dotted address stands for (none when
// it cannot be resolved).
std::vector<std::string> ResolveHostAddresses(const std::string& sHost);
}  // namespace msr

class CMediaStreamReceiver final : public IMediaStreamReceiver, public IPacketParser {
 public:
  explicit CMediaStreamReceiver(const SMediaStreamReceiverParams& params);
  // Terminates and joins the thread, then frees the depacketizers.
  ~CMediaStreamReceiver() override;
  CMediaStreamReceiver(const CMediaStreamReceiver&) = delete;
  CMediaStreamReceiver& operator=(const CMediaStreamReceiver&) = delete;

  // ---- IMediaStreamReceiver ----
  void Start(unsigned int uBits) override;
  void Stop(unsigned int uBits) override;
  void Terminate() override;
  unsigned int GetRequestedComponents() const override { return m_uWantedMedia; }

  // ---- IPacketParser: every datagram of the RTP listeners ----
  void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                     const char* szRemoteAddress, int iRemotePort, const void* pData, int iLength,
                     IReturnablePacket* pPacket) override;
  IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override { return nullptr; }

  bool IsStreaming() const { return m_bStreaming.load(); }
  unsigned int GetStreamFlags() const { return m_uiStreamFlags.load(); }
  int GetVideoPacketsCount() const { return m_iVideoPacketsCount.load(); }
  int GetAudioPacketsCount() const { return m_iAudioPacketsCount.load(); }
  int GetDroppedSenderCount() const { return m_iDroppedSenders.load(); }
  // The thread was started (the address named a kind this unit has).
  bool IsThreadStarted() const { return m_bThreadStarted.load(); }

 private:
  void NotifyAvailability(bool bAvailable);
  // Splits the address and starts the kind's thread; false when the
  // address has no usable scheme.
  bool SplitStreamAddressToComponents();
  void ProcessRTPPacket(IPacketsReceiver* pListener, const char* szRemoteAddress,
                        const unsigned char* pData, int iLength) EXCLUDES(m_mtxMedia);
  // Transport stream data into the demultiplexer of pSlot, made on first
  // use; stops when streaming stops. The caller owns the slot's lock.
  void ParseMPEGTS(const unsigned char* pData, int iLength, bool bClear,
                   std::unique_ptr<CMPEGTS_Parser>& pSlot);
  static bool IsTransportStreamPayload(int iLength) {
    return iLength > 0 && iLength % msr::kTSPacketSize == 0;
  }
  // Waits on the stop event; true when it was signalled (stop or end).
  bool WaitForStop(unsigned long ulMilliseconds);
  bool IsStreamingWanted() const { return m_bStreaming.load() && !m_bTerminating.load(); }

  // The kind's thread (once per receiver), the port defaulted first.
  void StartKindThread(const char* szName, void (CMediaStreamReceiver::*pfnMain)(), int iDefaultPort);
  // HLS kind (HLSReceiverThread.cpp).
  void HLSThreadMain();
  // Action camera kind (ActionCameraThread.cpp): transport stream datagrams
  // behind a 12-byte RTP header, from the camera's address only.
  void GPHero4ThreadMain();
  void ProcessMPEGTSOverRTPPacket(const char* szRemoteAddress, const unsigned char* pData, int iLength)
      EXCLUDES(m_mtxMedia);
  // True when the datagram's sender may feed the stream; counts and logs
  // (once) those that may not. The caller holds m_mtxMedia.
  bool IsAllowedSender_Unprotected(const char* szRemoteAddress, const char* szWhat) REQUIRES(m_mtxMedia);
  // The enable hooks run before each RTSP connection attempt: true to go
  // on and connect. The Zovur camera's switches its RTSP output on.
  bool DoNothing() { return true; }
  bool EnableZovurRTSPStream();

  // RTSP kind (RTSPReceiverThread.cpp).
  void RTSPThreadMain();
  // One streaming period on a connected or connectable client; returns
  // when streaming stops or the connection is lost.
  void RunRTSPPeriod(CHttpClient& client);
  long long Options(CHttpClient& client, SRTSPOptions& options);
  bool Describe(CHttpClient& client, SMediaSessionDescription& description, std::string& sBase);
  bool Setup(CHttpClient& client, const std::string& sURL, int iPort, bool bVideo);
  bool Play(CHttpClient& client, const std::string& sBase);
  bool Teardown(CHttpClient& client, const std::string& sBase);
  long long GetParameter(CHttpClient& client);
  // The common request procedure: at most two attempts, a 401 answered
  // once, a 454 once with the reply's session.
  long long SendRequest(CHttpClient& client, const char* szMethod, const std::string& sURL,
                        const std::string& sExtraLines, bool bTakeSessionOn454,
                        IFileWriter* pBody);
  bool HandleAuthorizationRequest(CHttpClient& client);
  void ExtractSessionFromRTSPClient(CHttpClient& client);
  // Sets the media path up for a description (depacketizers, codecs).
  void LoadMediaParameters(const SMediaSessionDescription& description) EXCLUDES(m_mtxMedia);
  // The addresses RTP may come from: the server's and any "source=".
  void SetAllowedSenders(const std::vector<std::string>& vAddresses) EXCLUDES(m_mtxMedia);
  void AddAllowedSender(const std::string& sAddress) EXCLUDES(m_mtxMedia);

  // What the behaviour gave.
  const std::string m_sStreamAddress;
  std::string m_sUserName;
  std::string m_sPassword;
  const unsigned int m_uWantedMedia;
  IMediaDataHandler* const m_pSink;
  INetworkConnectionsProvider* const m_pProvider;
  ITextLogger* const m_pLogger;
  const int m_iIndex;

  // Split at the first start.
  SStreamAddress m_Address;
  // Set with the address, before the thread starts.
  bool (CMediaStreamReceiver::*m_pfnEnableHook)() = &CMediaStreamReceiver::DoNothing;

  std::atomic<bool> m_bStreaming{false};
  std::atomic<bool> m_bThreadStarted{false};
  std::atomic<bool> m_bTerminating{false};
  std::atomic<unsigned int> m_uiStreamFlags{0};
  CWinEvent m_evStart;
  CWinEvent m_evStop;
  std::thread m_Thread;

  // The RTSP thread's own.
  std::string m_sSession;
  int m_iCSeq = 0;
  bool m_bChallengeReceived = false;
  SHttpAuthorization m_Authorization;

  // Written by the RTSP thread before the listeners exist, read by datagrams.
  std::atomic<int> m_iVideoRTPPort{0};
  std::atomic<int> m_iAudioRTPPort{0};
  std::atomic<int> m_iVideoPacketsCount{0};
  std::atomic<int> m_iAudioPacketsCount{0};
  std::atomic<int> m_iDroppedSenders{0};
  std::atomic<int> m_iTransportDatagrams{0};  // the action camera's

  CMutualExclusion m_mtxMedia;
  EMediaCodec m_eVideoCodec GUARDED_BY(m_mtxMedia) = MEDIA_CODEC_UNDEFINED;
  EMediaCodec m_eAudioCodec GUARDED_BY(m_mtxMedia) = MEDIA_CODEC_UNDEFINED;
  std::unique_ptr<CH264RTPStreamReceiver> m_pH264 GUARDED_BY(m_mtxMedia);
  std::unique_ptr<CAACRTPReceiver> m_pAAC GUARDED_BY(m_mtxMedia);
  std::vector<std::string> m_vAllowedSenders GUARDED_BY(m_mtxMedia);
  // Transport streams in RTP without a known encoding name.
  std::unique_ptr<CMPEGTS_Parser> m_pMPEGTS GUARDED_BY(m_mtxMedia);
};
