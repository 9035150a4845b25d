// Pushes of the unit's channels to outside servers: a media output stream
// of the rules becomes a guest channel whose connection the unit opens to
// the server. RTMP publishes: after the client handshake, Set Chunk Size,
// "connect" (app, tcUrl), "createStream", then "publish" (name, "live") on
// the stream the server gave; "NetStream.Publish.Start" starts the streams
// and the media go on that stream as for a player, metadata as
// "@setDataFrame". An error status ends the connection, which reconnects
// and starts the dialogue over.
//
// Threads and locks: StartStreamingToServer and the push's Disconnect run
// on the behaviour's threads; the connect and message handlers on the
// connection's reading thread inside its conversation mutex. m_mtx guards
// the pushes' records and is a leaf; a conversation mutex is taken (by
// Disconnect) only with it released.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/TransportInterfaces.h"
#include "messaging/connection/ConnectionFormat.h"
#include "messaging/connection/RtmpCodec.h"
#include "records/SharedEnumerations.h"
#include "web/streaming/GuestMonitorChannel.h"
#include "web/streaming/RTSPPushDialogue.h"

class CGuestMonitorChannelsMap;
class CRTPPortPair;
class CRTSPServer;
class IScheduler;
class CMessagingConnnectionContext;
class IGuestClientConnections;
struct SPushesLink;

// A push address: scheme "://" [user "@"] host [":" port] "/" path.
struct SPushAddress {
  CGuestMonitorChannel::EMediaStreamFormat m_eChannelFormat = CGuestMonitorChannel::MSF_UNDEFINED;
  EConnectionFormat m_eConnectionFormat = CF_UNKNOWN;
  std::string m_sHost;
  int m_iPort = 0;
  bool m_bHasUser = false;
  std::string m_sUser;        // the address's user part
  std::string m_sStreamName;  // rtmp: the second segment; rtsp: the address without the user
  std::string m_sApplication; // rtmp: the first segment
  std::string m_sTcUrl;       // rtmp: scheme, host, port and application
};

namespace streaming {
// False (nothing filled that counts) for a text under 8 characters, an
// unknown scheme, no host end, or a port that is not above 0 or has no "/"
// after it. An rtmp path without a second segment is accepted with an
// empty stream name (the caller logs it).
bool ParsePushAddress(const std::string& sAddress, SPushAddress& address);
}  // namespace streaming

// What the RTSP form needs beyond the RTMP one: the RTSP server's reading
// of a SETUP answer's Transport, the scheduler whose job sends the
// ANNOUNCE once the description is made, and the web front's Digest.
struct SRTSPPushServices {
  CRTSPServer* m_pRTSP = nullptr;
  std::function<IScheduler*()> m_fnScheduler;
  CRTSPPushDialogue::FnDigest m_fnDigest;
};

class CStreamPushes {
 public:
  enum ERTMPPushStage : int {
    RPS_IDLE = 0,
    RPS_CONNECT_SENT = 1,
    RPS_CREATE_STREAM_SENT = 2,
    RPS_PUBLISH_SENT = 3,
    RPS_PUBLISHING = 4,
  };
  // The distribution writes each message as one chunk, as for players.
  static constexpr uint32_t kPushChunkSize = 0x100000;

  // pClients: the hub (kept, not counted); pMap: the guest channels (kept);
  // fnLogger: the hub's logger at the time of the call. Without rtsp's
  // server and scheduler, rtsp addresses are refused.
  CStreamPushes(IGuestClientConnections* pClients, CGuestMonitorChannelsMap* pMap,
                std::function<CStickyPtr<IXMLLogger>()> fnLogger, SRTSPPushServices rtsp = SRTSPPushServices());
  ~CStreamPushes();
  CStreamPushes(const CStreamPushes&) = delete;
  CStreamPushes& operator=(const CStreamPushes&) = delete;

  // The push, with one reference for the caller, whose Disconnect ends the
  // connection and the channel; null for an address that cannot be pushed
  // to, a full map, no UDP port pairs for rtsp over UDP, or a connection
  // that could not be made.
  // An http address opens a connection that sends "HEAD /" and no media.
  IDisconnectable* StartStreamingToServer(INetworkConnectionsProvider* pProvider, const std::string& sAddress,
                                          int iDeviceID, int iVideoChannel, int iAudioChannel,
                                          const std::wstring& wsUserName, const std::wstring& wsPassword,
                                          ETransportLayerProtocol eProtocol) EXCLUDES(m_mtx);

  // The handshake with the server is done: the dialogue starts (again).
  // False when the context belongs to no push.
  bool HandleRTMPClientConnect(CMessagingConnnectionContext* pContext) EXCLUDES(m_mtx);
  // A message the server sent on a push connection; false when it ends
  // the push until the connection is made again.
  bool HandleRTMPServerMessage(CMessagingConnnectionContext* pContext, const SRTMPPacket& packet) EXCLUDES(m_mtx);

  // The RTSP conversation is connected: the dialogue starts (again) and
  // the device is asked for the streams; the ANNOUNCE goes once the
  // description is made. False when the context belongs to no push.
  bool HandleRTSPClientConnect(CMessagingConnnectionContext* pContext) EXCLUDES(m_mtx);
  // A reply of the server on a push connection; true when a next request
  // was sent or recording began.
  bool HandleRTSPServerReply(CMessagingConnnectionContext* pContext, int iCode, const char* szTransport)
      EXCLUDES(m_mtx);
  // The ANNOUNCE job's step: true when it is done (sent, or the push or
  // its connection gone).
  bool SendAnnounce(int iChannelID) EXCLUDES(m_mtx);
  CRTSPPushDialogue::EStage GetRTSPStage(int iChannelID) EXCLUDES(m_mtx);

  // Ends the push of the channel: its connection and the channel.
  void EndPush(int iChannelID) EXCLUDES(m_mtx);
  int GetPushesCount() EXCLUDES(m_mtx);
  ERTMPPushStage GetStage(int iChannelID) EXCLUDES(m_mtx);

 private:
  struct SPush {
    CStickyPtr<IDisconnectable> m_pHeld;               // the context's reference
    CMessagingConnnectionContext* m_pContext = nullptr; // valid while held
    std::string m_sApplication;
    std::string m_sTcUrl;
    std::string m_sStreamName;
    ERTMPPushStage m_eStage = RPS_IDLE;
    // The RTSP form: its dialogue, what it starts from, and the
    // description, kept for the next connection.
    std::unique_ptr<CRTSPPushDialogue> m_pDialogue;
    CRTSPPushDialogue::SSetup m_RTSPSetup;
    std::string m_sSDP;
    // Over UDP: the tracks' port pairs, closed when the push ends.
    std::unique_ptr<CRTPPortPair> m_pAudioPorts;
    std::unique_ptr<CRTPPortPair> m_pVideoPorts;
  };
  // The channel the context pushes, found by its guest ID or, after its
  // termination cleared that, by the context itself; 0 when none.
  int FindPush_Unprotected(CMessagingConnnectionContext* pContext) REQUIRES(m_mtx);
  void Log(IBaseLogger::Severity eSeverity, const wchar_t* wszText);
  // The push's (new) connection takes the channel: set up, not playing,
  // with an empty send ring.
  void BindChannel(CMessagingConnnectionContext* pContext, CGuestMonitorChannel* pChannel, int iID);
  bool StartPublishing(CMessagingConnnectionContext* pContext, int iChannelID, uint32_t dwStream);

  IGuestClientConnections* const m_pClients;
  CGuestMonitorChannelsMap* const m_pMap;
  const std::function<CStickyPtr<IXMLLogger>()> m_fnLogger;
  const SRTSPPushServices m_RTSP;
  CMutualExclusion m_mtx;
  std::map<int, SPush> m_mapPushes GUARDED_BY(m_mtx);
  // Shared with the pushes handed out; cleared when this object goes.
  const std::shared_ptr<SPushesLink> m_pLink;
};
