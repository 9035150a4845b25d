// CMessagingConnnectionContext (three n's, the system's own spelling): one
// conversation of the unit with one peer. The messaging hub makes one for
// every TCP connection accepted on the messaging port, every connection the
// unit opens to a server, every UDP packet session, every push-messaging
// peer and every outside message channel.
//
// The context owns the peer's connection objects and its read-ahead
// reader, remembers who the peer is and how it is addressed, learns the
// format of an accepted stream from its first byte (Conversation), reads
// XML messages and binary chunks and hands their records and packets to the
// hub, and describes itself for logs, the connections table and the state
// report. The class is the public face; the state of each concern lives in
// an object of its own:
//   concern                          state (header)              code
//   set-up, peer, connection, reset  this class                  MessagingConnectionContext.cpp
//   first byte and secure layers     this class                  ConversationFormat.cpp
//   XML messages and binary chunks   CContextChunkReading        MessageReading.cpp
//                                    (ContextChunkReading.h)
//   sending messages and packets     CContextSendState           MessageSending.cpp
//                                    (ContextSendState.h)
//   message queue, datagram window,  CContextMessageQueue        MessagePackets.cpp
//   acknowledgements, resend         (ContextMessageQueue.h)
//   keep-alive, timeouts, the tick   CContextKeepAlive           ConnectionMaintenance.cpp
//                                    (ContextKeepAlive.h)
//   packets sender, name resolution, CContextPacketSessions      PacketSessions.cpp
//   client start                     (ContextPacketSessions.h)
//   log lines, table row, report     this class                  ConnectionLogging.cpp
//   RTMP handshake, messages and     CContextRtmp                RtmpServer.cpp
//   the server's answers             (ContextRtmp.h)
//   HTTP and RTSP requests and       CContextHttp                HttpReading.cpp,
//   replies, WebSocket frames        (ContextHttp.h)             HttpReplies.cpp, WebSocket.cpp
//
// Every length taken from the peer is checked before it is used: an XML
// message may not exceed MAX_XML_MESSAGE_LENGTH, a chunk body
// MAX_CHUNK_BODY_LENGTH and an inflated chunk MAX_DECOMPRESSED_LENGTH; a
// peer that goes beyond them is disconnected with a log line. The chunk
// body block grows with the bytes that actually arrive, never ahead of them.
// The texts kept of the last messages have their secrets masked.
//
// Life: created as AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>
// with a count of 0, set up by exactly one of the four Set...Parameters
// operations, conversed with, then Disconnect (once) and the last Release.
//
// Locks: the conversation mutex (GetConversationMutex) is taken by the hub
// around the set-up and every read, write and disconnection event and by
// the one-second tick; all parsing of one conversation, the reader, the
// chunk reading and the keep-alive state run under it. Those members are
// declared guarded by it and the reading and tick methods as requiring it,
// so the clang build refuses an access or a call without it; the private
// ones are named _Unprotected and those of the reading and the tick assert
// it (not those the set-up reaches: a context not yet shared may be set up
// by its maker alone). Inside it, for short spans: the
// connection mutex (current connection, secure layers, reader, packet
// stream), and the mutex of each state object (message queue, send state,
// packets sender, resolution; see their headers for what each guards); the
// output mutexes of each channel guard its output blocks. Counted members
// are held through CStickyPtr (reference first, release second).
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "core/Locks.h"
#include "core/Json.h"
#include "core/MemBlock.h"
#include "core/MultipleLoggers.h"
#include "core/PeriodicSummary.h"
#include "core/PreciseTimer.h"
#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"
#include "core/XmlDocument.h"
#include "messaging/connection/ConnectionFormat.h"
#include "messaging/connection/ContextChunkReading.h"
#include "messaging/connection/ContextHttp.h"
#include "messaging/connection/ContextKeepAlive.h"
#include "messaging/connection/ContextMessageQueue.h"
#include "messaging/connection/ContextPacketSessions.h"
#include "messaging/connection/ContextRtmp.h"
#include "messaging/connection/ContextSendState.h"
#include "messaging/connection/HubInterfaces.h"
#include "messaging/connection/SecureLayers.h"
#include "messaging/connection/packets/RTMediaFeedbackReport.h"
#include "records/MaintenanceMessage.h"    // EVRXApplicationType, EHWSWPlatformType
#include "records/MediaRecorderStatus.h"
#include "records/MonitorIdentification.h"
#include "records/SharedEnumerations.h"  // ETransportLayerProtocol
#include "transport/ConnectionInterfaces.h"
#include "transport/HostAddressResolution.h"
#include "transport/stream/BiPacketStream.h"

class CBufferedConnectionReader;
class CXMLLogMessage;

// One row of the connections table.
struct SConnectionEntry {
  std::wstring m_wsApplicationName;
  std::wstring m_wsVersion;
  std::wstring m_wsTitle;
  std::string m_sAddress;
  int m_iPort = 0;
  std::wstring m_wsType;
  std::wstring m_wsSecurity;
  int32_t m_iReceivedBytes = 0;  // last period
  int32_t m_iSentBytes = 0;
  int32_t m_iReceivedItems = 0;
  int32_t m_iSentItems = 0;
  long long m_llDuration = 0;  // microseconds of the conversation
};

class CMessagingConnnectionContext : public ILink,
                                     public INetworkCommandContext,
                                     public IDataTransportHandler,
                                     public IAddressResolutionHandler,
                                     public virtual ILockableSticky {
 public:
  static constexpr unsigned int READER_BUFFER_SIZE = 131072;
  static constexpr int MAX_XML_MESSAGE_LENGTH = 1048576;
  static constexpr uint32_t MAX_CHUNK_BODY_LENGTH = 4194304;
  static constexpr uint32_t MAX_DECOMPRESSED_LENGTH = 16777216;
  static constexpr int CHUNK_HEADER_SIZE = CContextChunkReading::CHUNK_HEADER_SIZE;
  static constexpr int SENT_RING = CContextSendState::SENT_RING;
  // The first four bytes of every binary chunk.
  static const unsigned char s_vuchCompressedBinHeader[4];

  // Where the byte-stream reader stands (ContextChunkReading.h).
  using EVRXReadState = CContextChunkReading::EVRXReadState;
  static constexpr EVRXReadState RS_UNDEFINED = CContextChunkReading::RS_UNDEFINED;
  static constexpr EVRXReadState RS_LOOK_FOR_HEADER = CContextChunkReading::RS_LOOK_FOR_HEADER;
  static constexpr EVRXReadState RS_READ_HEADER = CContextChunkReading::RS_READ_HEADER;
  static constexpr EVRXReadState RS_READ_BODY = CContextChunkReading::RS_READ_BODY;
  static constexpr EVRXReadState RS_HANDLE_DECOMPRESSED =
      CContextChunkReading::RS_HANDLE_DECOMPRESSED;
  static constexpr EVRXReadState RS_COLLECT_XML = CContextChunkReading::RS_COLLECT_XML;
  // How packets leave.
  enum ESendMode : int {
    SM_NONE = 0,
    SM_UDP = 1,          // UDP datagrams
    SM_TCP_UNKNOWN = 2,  // TCP before the transport is known
    SM_TCP = 3,
    SM_EXTERNAL = 4,     // push or outside channel
  };
  using EContinuity = CContextChunkReading::EContinuity;
  static constexpr EContinuity RPC_GO_ON = CContextChunkReading::RPC_GO_ON;
  static constexpr EContinuity RPC_WAIT_FOR_INPUT = CContextChunkReading::RPC_WAIT_FOR_INPUT;
  static constexpr EContinuity RPC_ENDED = CContextChunkReading::RPC_ENDED;

  // Disconnection time and the keep-alive periods (ContextKeepAlive.h).
  using SConnectionMaintenanceTimes = ::SConnectionMaintenanceTimes;

  CMessagingConnnectionContext();
  CMessagingConnnectionContext(const CMessagingConnnectionContext&) = delete;
  CMessagingConnnectionContext& operator=(const CMessagingConnnectionContext&) = delete;

  // ---- ILink, INetworkCommandContext, transport callbacks ----
  // Ends the conversation, once and only while in use: a plain UDP packet
  // session (no packet stream) sends its peer one end-of-session packet
  // (type 18, flags 2); then the connection and the packets sender end, a
  // connection probe told of the connection hears of its end, the hub is
  // told (HandleConnectionTermination), and ReleaseResources. A
  // second call does nothing. The caller holds a reference.
  void Disconnect() override REQUIRES(m_mtxConversation);
  // Forgets the packet stream and the current connection, disconnects the
  // connection and destroys its reader (nothing without a connection).
  void DisconnectReliableConnection() REQUIRES(m_mtxConversation);
  // Takes the packets sender out, disconnects and releases it.
  void DisconnectPacketsSender();
  // Bytes queued on the current connection; 0 without one.
  int GetCurrentWriteQueueLength() override;
  // Completion of data the context sent (the sending side handles it).
  bool HandleTransportDone(const void* pBlock, int iSize, int iResult) override;
  // The answer of a host-name lookup for the peer, on the resolver's thread:
  // kept (resolution mutex) and taken under the conversation mutex by a job
  // on the sending scheduler (or by the next tick, whichever comes first).
  void HandleAddressResolved(const char* szAddress, const in_addr* pAddress) override;
  INetworkConnectionsProvider* GetNetworkProvider() override { return m_pProvider; }

  // ---- Set-up (each ends in ResetConversation; under the conversation mutex, like every
  // other event of the conversation) ----
  void SetTCPContextParameters(IMessagingProtocolManagement* pHub, IInternetConnection* pConnection,
                               bool bAccepted, const char* szRemoteName,
                               const char* szRemoteNumeric, int iRemotePort,
                               bool bWaitForContinuation, IXMLLogger* pLogger,
                               INetworkConnectionsProvider* pProvider, EConnectionFormat eFormat,
                               bool bSecure) REQUIRES(m_mtxConversation);
  void SetUDPContextParameters(IMessagingProtocolManagement* pHub, bool bAccepted,
                               const char* szRemoteName, const char* szRemoteNumeric,
                               int iRemotePort, IXMLLogger* pLogger,
                               INetworkConnectionsProvider* pProvider, EConnectionFormat eFormat)
      REQUIRES(m_mtxConversation);
  void SetFCMContextParameters(IMessagingProtocolManagement* pHub, IXMLLogger* pLogger,
                               const char* szID1, const char* szID2) REQUIRES(m_mtxConversation);
  void SetExternalMessagingContextParameters(IMessagingProtocolManagement* pHub,
                                             IXMLLogger* pLogger, IBinaryMessageWriter* pWriter)
      REQUIRES(m_mtxConversation);

  // ---- Addresses and peer description ----
  void SetProvider(INetworkConnectionsProvider* pProvider);
  void SetInterfaceName(const wchar_t* wszName);
  // The link's kind when the owner knows it (set up before the context is shared).
  void SetInterfaceType(ENetworkInterfaceType eType) { m_eInterfaceType = eType; }
  void SetLocalAddress(const char* szAddress);
  void SetLocalTCPContextParameters(const char* szAddress, int iPort);
  void SetLocalUDPContextParameters(const char* szAddress, int iPort);
  void SetRemoteAddress(const char* szAddress);
  bool SetUDPTarget(const char* szAddress, int iPort, bool bOnlyIfSameAsReliable);
  void SetSimilarReliableAndPacketAddresses();
  void MergeRemoteAppAddress(const wchar_t* wszAddress, int iPort);
  void SetRemoteSoftwareParams(EVRXApplicationType eApplicationType, EHWSWPlatformType ePlatform,
                               int iVersionNumber, bool bCanUpgradeSoftware,
                               bool bUsesLocalAddresses, bool bSplitMessagePackets);
  // The peer's application name and version text (from its maintenance message).
  void SetRemoteApplicationName(const std::wstring& wsName, const std::wstring& wsVersion);
  void SetTransportProtocol(ETransportLayerProtocol eProtocol);
  void SetDisconnectionTime(int iSeconds, bool bAccepted) REQUIRES(m_mtxConversation);
  void SetTitle(const wchar_t* wszTitle);
  void SetConnectionProbe(IConnectionProbe* pProbe);
  void SetReliableSendingBuffer(CSafeStreamBuffer* pBuffer);
  void SetMonitorChannel(IMonitorChannel* pChannel);
  void SetLocalMonitorIdentification(const CMonitorIdentification* pIdentification);
  void SetMediaRecordingStatus(const SMediaRecorderStatus& status);
  // The owner changes while senders on other threads ask it (null: none).
  void SetAutomaticConnection(IHasPreferredConnectionContext* pOwner) {
    m_pAutomaticConnection.store(pOwner, std::memory_order_release);
  }
  void SetGuestMonitorID(uint32_t dwID) { m_dwGuestMonitorID = dwID; }
  void SetRemoteDeviceBroadcastBarred(bool bBarred) { m_bRemoteDeviceBroadcastBarred = bBarred; }
  void SetLive(bool bLive) { m_bLive = bLive; }

  // ---- Queries ----
  // The current connection held by the scope; null when there is none.
  IInternetConnection* GetConnection(CStickyScope& scope);
  IPacketsSender* GetPacketsSender(CStickyScope& scope);
  IMonitorChannel* GetMonitorChannel(CStickyScope& scope);
  // A copy: senders count into it on any thread.
  CPeriodicSummary GetSentSummary();
  const CPeriodicSummary& GetReceivedSummary() const { return m_psReceived; }
  long long GetActiveConnectionRawTime() { return m_ptThirdTimer.GetRawTime(); }
  CEasyXMLNode GetMessageChildNode(SConnectionChannelContext* pChannel);
  const std::string& GetXMLMessageText(SConnectionChannelContext* pChannel);
  int GetReliableOutputQueueAvailableLength();
  bool GetAnyRemoteAddress(std::string& sAddress) const;
  void GetConnectionSecurity(std::wstring& wsText);
  void GetConnectionFormat(std::wstring& wsText) const;
  void FillConnectionEntry(SConnectionEntry& entry);
  bool IsVRXMessagingFormat() const;
  bool IsFCMContext(const char* szID1, const char* szID2) const;
  bool IsExternalMessagingContext(IBinaryMessageWriter* pWriter) const;
  bool IsIncludePacketPayloadRequired() const { return (m_dwBufferingFlags & 0x10) == 0; }
  bool IsLocalIPAddress(const char* szAddress) const;
  bool IsRemoteDeviceBroadcastAllowed();
  bool HasRemoteIdentification();
  EDeviceAccessLevel GetDeviceAccessLevel(int iDeviceID);
  bool IsDeviceAccessSufficient(int iDeviceID, EDeviceAccessLevel eLevel);
  CMessagingConnnectionContext* GetPreferredConnectionContext(CStickyScope& scope);
  bool VerifyContext(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                     const char* szLocalAddress, const char* szRemoteAddress, int iTCPPort,
                     int iUDPPort);
  bool IsOwnConnection(IConnection* pConnection);
  void HandleDeviceDisconnection(int iDeviceID);
  void HandleSummaryPeriodComplete();
  void SumTCPReadSize(int iBytes);

  // ---- Life ----
  // Starts the conversation again on the same set-up (see the .cpp).
  void ResetConversation() REQUIRES(m_mtxConversation);
  // Once: marks the context closing; the one-second tick then ends it.
  void DisconnectGracefully() REQUIRES(m_mtxConversation);
  void ReleaseResources() REQUIRES(m_mtxConversation);
  // The peer was heard on the TCP path.
  void HandleTCPProgress() REQUIRES(m_mtxConversation);

  // ---- Format detection and conversation ----
  // One conversation step on readable input: detects the format when
  // needed and runs the format's reader. True while the conversation goes
  // on; false when it was refused, has no connection or has ended.
  bool Conversation() REQUIRES(m_mtxConversation);
  // Put a TLS session, or the own secure session, under the reader; false
  // (nothing changed) when no such layer can be made.
  bool SetStdSecureConnection() REQUIRES(m_mtxConversation);
  bool SetSecureConnection() REQUIRES(m_mtxConversation);
  // Resets both secure layers when present.
  void ResetSecureConnection();

  // ---- Reading XML messages and binary chunks ----
  bool ReadXML() REQUIRES(m_mtxConversation);
  bool ReadBinaryChunks() REQUIRES(m_mtxConversation);
  void ProcessDecompressedBuffer(SConnectionChannelContext* pChannel) REQUIRES(m_mtxConversation);
  bool HandleXML(SConnectionChannelContext* pChannel) REQUIRES(m_mtxConversation);
  int ReadAdditionalData(SConnectionChannelContext* pChannel, void* pBuffer, int iSize)
      REQUIRES(m_mtxConversation);
  bool HandleExternalXML(const void* pData, int iLength) REQUIRES(m_mtxConversation);
  bool HandleExternalCompressedMessage(const void* pData, int iLength) REQUIRES(m_mtxConversation);
  EContinuity TestReliableParsingConinuity() REQUIRES(m_mtxConversation);

  // ---- Logging and state report ----
  void LogStatusMessageWithMinimalConnectionParameters(const wchar_t* wszText);
  void LogReliableConnectionBeginning();
  void LogReliableConnectionEnding();
  // True from an ending until the next beginning: a close seen meanwhile
  // ends an attempt that never opened, not a conversation.
  bool IsReliableEndingLogged() const { return m_bReliableEndingLogged; }
  void LogPacketSessionBeginning(const wchar_t* wszTitle);
  void LogPacketSessionEnding();
  void LogValidMessage(CEasyXMLNode& xnChild);
  void AppendMinimalConnectionParameters(CXMLLogMessage& message) const;
  void AppendMaximalConnectionParameters(CXMLLogMessage& message) const;
  // Keeps a sent message text (secrets masked) in the sent ring.
  void InternalLogSendMessage(const std::string& sText);
  // Writes the state report lines into the buffer; returns the characters
  // written (each line only when it fits whole). Waits for no lock: what a
  // lock held elsewhere guards is left out (the conversation's: "Active=?").
  // A lock the calling thread holds (a report asked from this conversation's
  // own request) is read under that hold, never taken again.
  int ReportState(char* szBuffer, int iSize);

  // ---- Inspection ----
  CMutualExclusion& GetConversationMutex() RETURN_CAPABILITY(m_mtxConversation) {
    return m_mtxConversation;
  }
  // A loss-less packet stream is attached (connection mutex, taken here).
  bool HasPacketStream() const EXCLUDES(m_mtxConnection);
  SConnectionChannelContext* GetChannel(int iIndex) REQUIRES(m_mtxConversation) {
    return &m_Reading.m_aChannels[iIndex & 1];
  }
  EConnectionFormat GetFormat() const { return m_cfConnectionFormat; }
  EVRXReadState GetReadState() const REQUIRES(m_mtxConversation) { return m_Reading.m_eReadState; }
  ESendMode GetSendMode() const { return m_eSendMode; }
  ETransportLayerProtocol GetTransportProtocol() const { return m_eTransportProtocol; }
  bool IsAccepted() const { return m_bAccepted; }
  // The peer's software version (four bytes, most significant first).
  bool IsInUse() const { return m_bInUse.load(std::memory_order_acquire); }
  bool IsLive() const { return m_bLive; }
  bool IsClosing() const { return m_bClosing.load(std::memory_order_acquire); }
  long long GetRoundTripEstimate() EXCLUDES(m_Queue.m_mtxMessageQueue);
  int GetRemoteTCPPort() const { return m_iRemoteTCPPort; }
  int GetRemoteUDPPort() const { return m_iRemoteUDPPort; }
  int GetLocalTCPPort() const { return m_iLocalTCPPort; }
  int GetLocalUDPPort() const { return m_iLocalUDPPort; }
  const std::string& GetLocalAddress() const { return m_sLocalAddress; }
  const std::string& GetRemoteTCPName() const { return m_sRemoteTCPName; }
  const std::string& GetRemoteTCPNumeric() const { return m_sRemoteTCPNumeric; }
  const std::string& GetRemoteUDPName() const { return m_sRemoteUDPName; }
  const std::string& GetRemoteUDPNumeric() const { return m_sRemoteUDPNumeric; }
  const std::wstring& GetInterfaceName() const { return m_wsInterfaceName; }
  const std::wstring& GetTitle() const { return m_wsTitle; }
  ENetworkInterfaceType GetInterfaceType() const { return m_eInterfaceType; }
  uint32_t GetBufferingFlags() const { return m_dwBufferingFlags; }
  const std::set<std::pair<std::wstring, int>>& GetApplicationAddresses() const { return m_setAppAddresses; }
  const SConnectionMaintenanceTimes& GetMaintenanceTimes() const REQUIRES(m_mtxConversation) {
    return m_KeepAlive.m_MaintenanceTimes;
  }
  const SMediaRecorderStatus& GetMediaRecordingStatus() const { return m_MediaRecordingStatus; }
  const CMonitorIdentification* GetLocalMonitorIdentification() const { return m_pLocalMonitorIdentification; }
  IMessagingProtocolManagement* GetHub() const { return m_pHub.Get(); }
  IXMLLogger* GetLogger() const { return m_pLogger; }
  // Copies: other contexts' threads queue devices at any time.
  std::set<int> GetDevicesToSend();
  std::set<int> GetDevicesSent();
  // The device counts as introduced to the peer (taken off the queue).
  void MarkDeviceSent(int iDeviceID);
  // A kept sent message (iIndex 0 is the oldest of those kept); false
  // outside the ring.
  [[nodiscard]] bool GetSentMessage(int iIndex, uint32_t& dwNumber, std::string& sText) const;
  int GetSentMessagesCount() const { return m_Send.m_iSentCount; }

 protected:
  ~CMessagingConnnectionContext() override;

 private:
  // ---- Detection ----
  enum EFirstByteResult { FBR_REFUSED, FBR_GO_ON };
  EFirstByteResult ApplyFirstByteRules_Unprotected(unsigned char byFirst, bool bSecureAllowed,
                                                   bool bInsecureAllowed)
      REQUIRES(m_mtxConversation);
  // Runs the reader of the known format.
  bool RunFormatReader_Unprotected() REQUIRES(m_mtxConversation);
  // A refused or unreadable conversation: logged by the caller, closed here
  // so that its socket is not left readable.
  void EndRefusedConversation_Unprotected() REQUIRES(m_mtxConversation);
  // Logs a text alone, or with the minimal connection parameters, when the
  // logger accepts the severity.
  void LogText(IBaseLogger::Severity eSeverity, const wchar_t* wszText);
  void LogTextWithMinimalConnectionParameters(IBaseLogger::Severity eSeverity,
                                              const wchar_t* wszText);
  // A peer that broke a limit: logged (error) and disconnected.
  void EndConversationOnLimit_Unprotected(const wchar_t* wszText, long long llSize,
                                          long long llLimit) REQUIRES(m_mtxConversation);
  // ---- Chunk steps ----
  void HandleCompleteChunkBody_Unprotected(SConnectionChannelContext* pChannel)
      REQUIRES(m_mtxConversation);
  void HandleEmbeddedPacket_Unprotected(SConnectionChannelContext* pChannel)
      REQUIRES(m_mtxConversation);
  // Replaces the hub (reference first).
  void SetHub(IMessagingProtocolManagement* pHub);
  // A new reader over the connection that disconnects it when destroyed;
  // the caller holds the connection mutex.
  void ReplaceReader_Unprotected(IInternetConnection* pConnection)
      REQUIRES(m_mtxConversation, m_mtxConnection);
  // The end-of-session packet of a plain UDP packet session, built here
  // (not from the pool) with the next message number; false when there is
  // no sender or it did not go whole.
  bool SendEndOfSessionPacket();

  // The state of each concern, in its own object and header.
  CContextMessageQueue m_Queue;       // message queue, datagram window, transport source
  CContextChunkReading m_Reading GUARDED_BY(m_mtxConversation);  // channels, the chunk being read
  CContextSendState m_Send;           // send times, sent summary, devices, sent ring
  CContextKeepAlive m_KeepAlive GUARDED_BY(m_mtxConversation);  // keep-alive and timeouts
  CContextPacketSessions m_Sessions;  // packets sender and name resolution

  // Network and peer.
  INetworkConnectionsProvider* m_pProvider;
  // The reader holds its reference.
  IInternetConnection* m_pCurrentConnection GUARDED_BY(m_mtxConnection);
  CStickyPtr<ISecureInternetConnection> m_pSecureConnection GUARDED_BY(m_mtxConnection);
  // Owned, kept for the own secure layer.
  CBufferedConnectionReader* m_pPreviousReader GUARDED_BY(m_mtxConnection);
  CStickyPtr<IStdSecureSession> m_pStdSecureSession GUARDED_BY(m_mtxConnection);
  CPreciseTimer m_ptActiveTime;
  CPreciseTimer m_ptSecondTimer;
  CPreciseTimer m_ptThirdTimer;
  IXMLLogger* m_pLogger;
  // Owned; replaced under both mutexes, read by the conversation.
  CBufferedConnectionReader* m_pReader GUARDED_BY(m_mtxConversation);
  CStickyPtr<IMessagingProtocolManagement> m_pHub;
  CStickyPtr<IConnectionProbe> m_pConnectionProbe;
  ETransportLayerProtocol m_eTransportProtocol;
  std::set<std::pair<std::wstring, int>> m_setAppAddresses;
  SRTMediaFeedbackReport m_MediaFeedbackReport;
  SMediaRecorderStatus m_MediaRecordingStatus;
  CMonitorIdentification* m_pLocalMonitorIdentification;  // owned copy
  // Set by the hub's thread, read by the conversation and by state reports,
  // dropped on reset: every use takes a counted copy under the mutex.
  mutable CMutualExclusion m_mtxMonitorChannel;
  CStickyPtr<IMonitorChannel> m_pMonitorChannel GUARDED_BY(m_mtxMonitorChannel);
  IScheduler* m_pSendingScheduler;
  std::atomic<IHasPreferredConnectionContext*> m_pAutomaticConnection{nullptr};
  IBinaryMessageWriter* m_pExternalWriter;
  // The loss-less packet stream over UDP, attached by the packet sessions
  // for the rest of the session's life; null while none is attached.
  CStickyPtr<CBiPacketStream> m_pPacketStream GUARDED_BY(m_mtxConnection);
  CMutualExclusion m_mtxConversation;
  // Guards the current connection, the secure layers, the previous reader
  // and the packet stream; the reader is replaced under it (and read by
  // the conversation under the conversation mutex).
  mutable CMutualExclusion m_mtxConnection;
  CPeriodicSummary m_psReceived;
  std::wstring m_wsPeerApplicationName;
  std::wstring m_wsPeerVersion;
  std::wstring m_wsInterfaceName;
  std::wstring m_wsTitle;
  std::string m_sLocalAddress;
  std::string m_sRemoteTCPName;
  std::string m_sRemoteTCPNumeric;
  std::string m_sRemoteUDPName;
  std::string m_sRemoteUDPNumeric;
  std::string m_sPushID1;
  std::string m_sPushID2;
  uint32_t m_dwBufferingFlags;
  uint32_t m_dwGuestMonitorID;
  int32_t m_iRemoteTCPPort;
  int32_t m_iLocalTCPPort;
  int32_t m_iLocalUDPPort;
  int32_t m_iRemoteUDPPort;
  bool m_bAccepted;
  std::atomic<bool> m_bInUse;
  bool m_bLive;
  std::atomic<bool> m_bClosing;
  // Read by the set without the conversation mutex.
  std::atomic<bool> m_bPeerReady{false};
  // Noted by the hub from the peer's maintenance and monitor messages.
  std::atomic<bool> m_bReadyReceived{false};
  std::atomic<bool> m_bPeerHasRecordableStorage{false};
  std::atomic<bool> m_bPeerHasDownloadsFolder{false};
  std::atomic<bool> m_bMonitorIntroduced{false};
  std::atomic<bool> m_bPeerParametersHandled{false};
  std::atomic<bool> m_bUsedForFileTransfer{false};
  std::atomic<int32_t> m_iRemoteMonitorID{0};
  std::atomic<int32_t> m_iInterfacePriority{-1};
  std::atomic<bool> m_bConnectionParametersReady{false};
  std::atomic<bool> m_bFeaturesRequested{false};
  std::atomic<bool> m_bNodeConnectionAnnounced{false};
  std::atomic<bool> m_bMediaMessagesEnabled{true};
  std::atomic<bool> m_bStreamingToGuestMonitor{false};
  bool m_bWaitForContinuation;
  bool m_bRemoteDeviceBroadcastBarred;
  bool m_bPeerCanUpgradeSoftware;
  bool m_bPeerUsesLocalAddresses;
  bool m_bPeerSplitsMessagePackets;
  bool m_bReliableEndingLogged;
  bool m_bPacketEndingLogged;
  EVRXApplicationType m_ePeerApplicationType;
  EHWSWPlatformType m_ePeerPlatform;
  ENetworkInterfaceType m_eInterfaceType;
  int32_t m_iPeerVersionNumber;
  // Read by senders on any thread; a new stream session resets it.
  std::atomic<EConnectionFormat> m_cfConnectionFormat;
  ESendMode m_eSendMode;

  // ---- Keep-alive, timeouts and the one-second tick (ConnectionMaintenance.cpp) ----
 public:
  // Near states of a path and the ping exchange (ContextKeepAlive.h).
  using ENearState = CContextKeepAlive::ENearState;
  static constexpr ENearState NS_NORMAL = CContextKeepAlive::NS_NORMAL;
  static constexpr ENearState NS_NEAR = CContextKeepAlive::NS_NEAR;
  static constexpr ENearState NS_TIMED_OUT = CContextKeepAlive::NS_TIMED_OUT;
  using EPingState = CContextKeepAlive::EPingState;
  static constexpr EPingState PS_NONE = CContextKeepAlive::PS_NONE;
  static constexpr EPingState PS_SENT = CContextKeepAlive::PS_SENT;
  static constexpr EPingState PS_PEER_PINGS = CContextKeepAlive::PS_PEER_PINGS;
  // OneSecondPassed results.
  enum ETickResult : int { TR_KEEP = 0, TR_ENDED = 1, TR_ABANDONED = 2 };

  // One tick, under the conversation mutex (taken here): counts silence,
  // times the paths out, reconnects a client, reads a polled connection,
  // ends a closing context and sends the format's keep-alive traffic: keep
  // the context, or the tick ended or abandoned it.
  ETickResult OneSecondPassed() EXCLUDES(m_mtxConversation);
  // The keep-alive of formats 1 and 2; false when a keep-alive send failed.
  bool PollConnectionMaintenanceMessages() REQUIRES(m_mtxConversation);
  // A ping (25), maintenance (9) or maintenance request (11) packet, or the
  // connection token while datagrams have not gone both ways yet.
  bool SendMaintenancePacket() REQUIRES(m_mtxConversation);
  // A ping packet with the next ping token (alive traffic).
  bool Ping() REQUIRES(m_mtxConversation);
  // A connection token test (10) carrying the peer's token.
  bool SendConnectionTokenPacket() REQUIRES(m_mtxConversation);
  // The peer sent a maintenance request (11).
  bool HandleMaintenanceRequestPacket() REQUIRES(m_mtxConversation);
  // The peer pinged (25): true when the hub should answer with a pong (26)
  // carrying the same token.
  bool SetContextPingTokenReceived(uint32_t dwToken) REQUIRES(m_mtxConversation);
  // The peer answered a ping (26).
  bool SetContextPongTokenReceived(uint32_t dwToken) REQUIRES(m_mtxConversation);
  // The peer was heard on the UDP path.
  void HandleUDPProgress() REQUIRES(m_mtxConversation);
  // Tells the connection probe of a change; false when the state already was
  // the given one.
  bool ReportConnectionState(bool bConnected) REQUIRES(m_mtxConversation);
  // The peer announced its disconnection time (capped at 3600 s); only a
  // longer time than the present one is taken.
  void SetPeerDisconnectionTime(int iSeconds) REQUIRES(m_mtxConversation);

  // Set by the hub from the peer's maintenance messages and by the owner.
  void SetRemoteConnectionToken(uint32_t dwToken) REQUIRES(m_mtxConversation) {
    m_KeepAlive.m_dwRemoteConnectionToken = dwToken;
  }
  uint32_t GetRemoteConnectionToken() const REQUIRES(m_mtxConversation) {
    return m_KeepAlive.m_dwRemoteConnectionToken;
  }
  // The set reads these two without the conversation mutex.
  void SetPeerReady(bool bReady) { m_bPeerReady.store(bReady, std::memory_order_relaxed); }
  bool IsPeerReady() const { return m_bPeerReady.load(std::memory_order_relaxed); }
  // True only for the first "Ready" of the conversation.
  bool MarkReadyReceived() { return !m_bReadyReceived.exchange(true); }
  void SetPeerStorageFlags(bool bRecordable, bool bDownloads) {
    m_bPeerHasRecordableStorage.store(bRecordable);
    m_bPeerHasDownloadsFolder.store(bDownloads);
  }
  bool PeerHasRecordableStorage() const { return m_bPeerHasRecordableStorage.load(); }
  bool PeerHasDownloadsFolder() const { return m_bPeerHasDownloadsFolder.load(); }
  // True only the first time: the monitor of this context is introduced.
  bool MarkMonitorIntroduced() { return !m_bMonitorIntroduced.exchange(true); }
  // True only the first time: the peer's connection parameters are handled.
  bool MarkPeerParametersHandled() { return !m_bPeerParametersHandled.exchange(true); }
  void SetUsedForFileTransfer() { m_bUsedForFileTransfer.store(true); }
  bool IsUsedForFileTransfer() const { return m_bUsedForFileTransfer.load(); }
  // The ID under which the peer accepted this unit's monitor.
  void SetRemoteMonitorID(int iID) { m_iRemoteMonitorID.store(iID); }
  int GetRemoteMonitorID() const { return m_iRemoteMonitorID.load(); }
  void SetInterfacePriority(int iPriority) {
    m_iInterfacePriority.store(iPriority, std::memory_order_relaxed);
  }
  int GetInterfacePriority() const { return m_iInterfacePriority.load(std::memory_order_relaxed); }

  // What the peer told of itself, and the hub's progress with it (the hub
  // reads and sets these on the threads that serve the context).
  EVRXApplicationType GetPeerApplicationType() const { return m_ePeerApplicationType; }
  EHWSWPlatformType GetPeerPlatform() const { return m_ePeerPlatform; }
  int GetPeerVersionNumber() const { return m_iPeerVersionNumber; }
  bool CanPeerUpgradeSoftware() const { return m_bPeerCanUpgradeSoftware; }
  bool DoesPeerUseLocalAddresses() const { return m_bPeerUsesLocalAddresses; }
  const std::wstring& GetPeerApplicationName() const { return m_wsPeerApplicationName; }
  const std::wstring& GetPeerVersionText() const { return m_wsPeerVersion; }
  // The context streams to its guest monitor channel (a stream pushed out).
  void SetStreamingToGuestMonitor(bool bStreaming) { m_bStreamingToGuestMonitor.store(bStreaming); }
  bool IsStreamingToGuestMonitor() const { return m_bStreamingToGuestMonitor.load(); }
  // The connection runs over TLS or the own secure session.
  bool IsSecureConnection() const EXCLUDES(m_mtxConnection);
  uint32_t GetGuestMonitorID() const { return m_dwGuestMonitorID; }
  void SetConnectionParametersReady(bool bReady) { m_bConnectionParametersReady.store(bReady); }
  bool AreConnectionParametersReady() const { return m_bConnectionParametersReady.load(); }
  void SetFeaturesRequested(bool bRequested) { m_bFeaturesRequested.store(bRequested); }
  bool AreFeaturesRequested() const { return m_bFeaturesRequested.load(); }
  void SetNodeConnectionAnnounced(bool bAnnounced) { m_bNodeConnectionAnnounced.store(bAnnounced); }
  bool IsNodeConnectionAnnounced() const { return m_bNodeConnectionAnnounced.load(); }

  // Inspection.
  bool IsActive() const REQUIRES(m_mtxConversation) { return m_KeepAlive.m_bActive; }
  int GetTCPSilence() const REQUIRES(m_mtxConversation) { return m_KeepAlive.m_iTCPSilence; }
  int GetUDPSilence() const REQUIRES(m_mtxConversation) { return m_KeepAlive.m_iUDPSilence; }
  // The paths' near states are atomics inside the keep-alive state: any
  // thread reads them without the conversation's mutex.
  ENearState GetTCPNearState() const NO_THREAD_SAFETY_ANALYSIS {
    return m_KeepAlive.m_eTCPNearState.load();
  }
  ENearState GetUDPNearState() const NO_THREAD_SAFETY_ANALYSIS {
    return m_KeepAlive.m_eUDPNearState.load();
  }
  int GetClosingTicks() const REQUIRES(m_mtxConversation) { return m_KeepAlive.m_iClosingTicks; }
  EPingState GetPingState() const REQUIRES(m_mtxConversation) { return m_KeepAlive.m_ePingState; }
  uint32_t GetLastPingTokenSent() const REQUIRES(m_mtxConversation) {
    return m_KeepAlive.m_dwLastPingTokenSent;
  }
  uint32_t GetLastPingTokenReceived() const REQUIRES(m_mtxConversation) {
    return m_KeepAlive.m_dwLastPingTokenReceived;
  }
  int GetConnectAttempts() const REQUIRES(m_mtxConversation) {
    return m_KeepAlive.m_iConnectAttempts;
  }
  int GetDatagramsReceived() const REQUIRES(m_mtxConversation) {
    return m_KeepAlive.m_iDatagramsReceived;
  }

  // The pause the tick makes for a connection read by the tick itself
  // (wait for continuation); tests replace it. Returns the previous one.
  typedef void (*PFNTickSleep)(int iMilliseconds);
  static PFNTickSleep SetTickSleepFunction(PFNTickSleep pfnSleep);

 private:
  // Takes the monitor channel out, told it has no context any more.
  void DropMonitorChannel();
  // Back to the state of a new conversation (called by ResetConversation).
  void ResetKeepAliveState_Unprotected() REQUIRES(m_mtxConversation);
  // ReportConnectionState (false) and, when that changed the state, the
  // hub's HandleConnectionTermination.
  void ReportDisconnectionToHub_Unprotected() REQUIRES(m_mtxConversation);
  // The tick's steps.
  ETickResult TickReadPolledConnection_Unprotected() REQUIRES(m_mtxConversation);
  ETickResult TickClosedConnection_Unprotected(IInternetConnection* pConnection, bool& bGoOn)
      REQUIRES(m_mtxConversation);
  ETickResult TickUDPChecks_Unprotected(IInternetConnection* pConnection, bool& bGoOn)
      REQUIRES(m_mtxConversation);
  ETickResult TickTCPChecks_Unprotected(IInternetConnection* pConnection)
      REQUIRES(m_mtxConversation);
  void CheckUDPNearState_Unprotected() REQUIRES(m_mtxConversation);
  // A maintenance or ping packet of that type with the next ping token,
  // scheduled as alive traffic.
  bool SendPingTokenPacket_Unprotected(SBinaryPacketFields::EBinaryPacketType eType)
      REQUIRES(m_mtxConversation);
  void LogWithMaximalParameters(IBaseLogger::Severity eSeverity, const wchar_t* wszText);

  // ---- Connections set membership (ConnectionsSet.cpp) ----
 public:
  // Given by the set when the context joins it; never reused during a run.
  // Both are read by the set's lookups without the conversation mutex.
  void SetConnectionIndex(int iIndex) { m_iConnectionIndex.store(iIndex, std::memory_order_relaxed); }
  int GetConnectionIndex() const { return m_iConnectionIndex.load(std::memory_order_relaxed); }
  // The token this unit gave the peer for its datagrams (set by the hub).
  void SetLocalConnectionToken(uint32_t dwToken) {
    m_dwLocalConnectionToken.store(dwToken, std::memory_order_relaxed);
  }
  uint32_t GetLocalConnectionToken() const {
    return m_dwLocalConnectionToken.load(std::memory_order_relaxed);
  }
  // Per-context timers of the set; the context keeps none.
  void StartTimers() {}
  void StopTimers() {}
  // The peer's datagrams carried this unit's token: true (and counted)
  // only the first time.
  bool ConfirmToken() {
    if (m_bTokenConfirmed.exchange(true, std::memory_order_acq_rel)) return false;
    m_iTokenConfirmations.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool IsTokenConfirmed() const { return m_bTokenConfirmed.load(std::memory_order_acquire); }
  int GetTokenConfirmations() const { return m_iTokenConfirmations.load(std::memory_order_relaxed); }
  // The index of the peer's network address a datagram session was opened
  // to (0 for every other context).
  void SetNetworkAddressIndex(int iIndex) { m_iNetworkAddressIndex.store(iIndex, std::memory_order_relaxed); }
  int GetNetworkAddressIndex() const { return m_iNetworkAddressIndex.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> m_iConnectionIndex{0};
  std::atomic<uint32_t> m_dwLocalConnectionToken{0};
  std::atomic<bool> m_bTokenConfirmed{false};
  std::atomic<int32_t> m_iTokenConfirmations{0};
  std::atomic<int32_t> m_iNetworkAddressIndex{0};

  // ---- Packet sessions and client start (PacketSessions.cpp): what the
  // tick and the set use ----
 public:
  // Makes sure a UDP packet session has its packets sender (asked of the
  // hub) aimed at the peer; bTargetSet tells whether the target address is
  // known. False without a sender.
  bool InitPacketsSender(bool& bTargetSet);
  // A datagram from that source: true (counted, and progress when no
  // message waits for an acknowledgement and the peer does not ping) when it
  // belongs to this context.
  bool HandlePacketArrival(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                           const char* szLocalAddress, const char* szRemoteAddress, int iUDPPort,
                           int iSize);
  // Schedules the opening of a client conversation on the sending scheduler
  // (at most one such job is pending).
  bool ScheduleStartClientConversation();
  void TimeToStartClientConversation(IScheduler* pScheduler, void* pContext, int iParam,
                                     bool& bReschedule);
  // The job "take resolved address": the kept answer, as the tick takes it.
  void TimeToTakeResolvedAddress(IScheduler* pScheduler, void* pContext, int iParam,
                                 bool& bReschedule);
  // Sends the opening messages of the format; false when nothing went.
  bool StartClientConversation() REQUIRES(m_mtxConversation);
  bool SendConnectionMessage();
  bool IsConnectionMessageSent() const { return m_Sessions.m_bConnectionMessageSent; }

  // The loss-less packet stream of a UDP packet session, held by the scope:
  // the attached one, or with bCreate a new one (set up with the hub as its
  // packet supply, the packets sender, the addresses, the logger and the
  // hub's stream window) that becomes the current connection under a new
  // reader. Whenever a stream is returned the datagram window is gone (its
  // queued messages dropped; messages then go as chunks on the stream).
  // Null without a stream when bCreate is false, and without a packets
  // sender or hub.
  CBiPacketStream* SetPacketStream(CStickyScope& scope, bool bCreate) REQUIRES(m_mtxConversation);
  bool SetPacketStream() REQUIRES(m_mtxConversation);
  // A packet stream with a TLS session over it (server side for an accepted
  // context) as the current connection, in place of any earlier TLS
  // session; false when no stream or no TLS session can be had.
  bool SetSecurePacketStream() REQUIRES(m_mtxConversation);
  // A stream packet (types 44-49, 53, 54, 62) of this context, from the hub.
  // bReturnPacket is true on entry; it becomes false when the stream keeps
  // the packet. Only a client-start packet creates a stream; any other
  // packet without one is dropped and leaves the datagram window alone. A
  // new stream session restarts the conversation (an accepted context
  // detects its format again, a client opens it again); an ended or reset
  // session reconnects a client and ends an accepted context.
  void HandleConnectionPacket(SBinaryPacketFields* pPacket, bool& bReturnPacket)
      REQUIRES(m_mtxConversation);
  // The attached stream held by the scope; null without one.
  CBiPacketStream* GetPacketStream(CStickyScope& scope) EXCLUDES(m_mtxConnection);
  // The context's own resolver, made on first use with the context's
  // provider, local address and interface name; the scope holds it.
  CHostAddressResolution* GetHostAddressResolution(CStickyScope& scope);
  // A peer known by name: asks the resolver for the TCP (or UDP) name
  // unless its numeric address is known, and takes an answer that is at hand
  // (or that arrived since the last call). True when the numeric address is
  // known afterwards. Conversation mutex held.
  bool ResolveRemoteName(bool bUDP) REQUIRES(m_mtxConversation);

 private:
  // An answer for the peer's name: the numeric TCP and UDP addresses that
  // are still empty take it (as far as the transport protocol uses them),
  // the connect attempts restart, and "Target address resolved" is logged.
  // Conversation mutex held.
  void TakeResolvedAddress_Unprotected(const std::string& sAddress) REQUIRES(m_mtxConversation);
  // Asks the resolver for the name; true and the dotted address when the
  // answer is at hand (the context hears of a later one).
  bool AskResolver(const std::string& sName, int iPort, bool bUDP, std::string& sAddress);
  // A new session of the stream: the conversation starts again (see
  // HandleConnectionPacket).
  void StartStreamSession_Unprotected() REQUIRES(m_mtxConversation);
  // The stream's session ended or was reset.
  void EndStreamSession_Unprotected(CBiPacketStream* pStream, bool bReconnect)
      REQUIRES(m_mtxConversation);
  // The stream itself becomes the current connection again under a new
  // reader when a TLS session sat on it; the TLS session is handed out to be
  // released after the lock.
  void ReturnToPlainStream_Unprotected(CStickyPtr<IStdSecureSession>& pOldSession)
      REQUIRES(m_mtxConversation, m_mtxConnection);

  // The job "start vrx client conversation" (holds a reference while pending).
  CScheduledTaskMethod<CMessagingConnnectionContext> m_stStartClientConversation{
      this, &CMessagingConnnectionContext::TimeToStartClientConversation,
      &CMessagingConnnectionContext::SimpleTaskAbort};
  // The job "take resolved address" (holds a reference while pending).
  CScheduledTaskMethod<CMessagingConnnectionContext> m_stTakeResolvedAddress{
      this, &CMessagingConnnectionContext::TimeToTakeResolvedAddress,
      &CMessagingConnnectionContext::SimpleTaskAbort};

  // ---- Message sending (MessageSending.cpp) ----
  // Transport-done contract: a send given a handler that returns true (or a
  // positive count) tells that handler HandleTransportDone exactly once: at
  // once when the handler is held back or the channel completes at once,
  // otherwise when the transport has finished (the TCP queue also on close,
  // with -787). A refused send tells it once with one of the results below
  // where the operation says so, and never when it says "not told".
 public:
  enum ESendResult : int {
    SR_OK = 0,
    SR_NO_PACKET_FORMAT = -784,     // the format cannot carry a binary packet
    SR_NOT_OPEN = -785,             // the connection is not open
    SR_CANNOT_SCHEDULE = -786,      // the send job cannot be scheduled (or was dropped)
    SR_QUEUE_TOO_SHORT = -789,      // less room in the write queue than the packet needs
    SR_NO_OUTPUT_BLOCK = -790,      // the output block cannot be allocated
    SR_STREAM_SEND_FAILED = -793,   // the stream send failed
    SR_NO_CONNECTION = -798,        // no connection, or no packets sender
    SR_CHANNEL_SEND_FAILED = -800,  // a WebSocket, push or outside send failed
  };
  // WebSocket frame kinds (the RFC 6455 opcodes).
  enum EWebSocketMsgType : int { WSMT_TEXT = 1, WSMT_BINARY = 2 };

  // Has the hub wrap the record into one message and sends it in the
  // conversation's encoding; keeps the text in the sent ring and logs the
  // send. False when the hub cannot make the message or the send fails.
  bool SendMessage(IXMLAble& record, unsigned int uFlags);
  // One message text in the conversation's encoding. Formats 1, 2, 10, 11
  // and 12; any other sends nothing (false, handler not told).
  bool SendXMLTextMessage(const char* szText, int iLength, IDataTransportHandler* pHandler,
                          unsigned int uFlags);
  // Each text in order (kept in the sent ring, no handler); stops at the
  // first failure. True for an empty list.
  bool SendXMLTextMessages(const CStringsVector& vTexts, unsigned int uFlags);
  // Format 2: compressed message packets on a UDP session without a packet
  // stream, otherwise a compressed binary chunk.
  bool SendBinaryFormatXMLMessage(const char* szText, int iLength, IDataTransportHandler* pHandler,
                                  unsigned int uFlags);
  // The text compressed (plain when compression fails) as a binary chunk
  // (format 2), a push body (11) or an outside body (12).
  bool SendBinaryStreamFormatXMLMessage(const char* szText, int iLength,
                                        IDataTransportHandler* pHandler);
  void LogSendMessage(IXMLAble& record, bool bSent);

  // Raw bytes on the current connection; false without one (not told).
  bool SendMessage(const void* pData, int iLength, IDataTransportHandler* pHandler);
  // Raw bytes on the given connection. Without a handler on a provider that
  // does not keep caller data, a copy goes instead (false while an earlier
  // copy is still on its way). False (not told) when the connection takes
  // nothing.
  bool SendMessage(IInternetConnection* pConnection, const void* pData, int iLength,
                   IDataTransportHandler* pHandler);
  // Queues behind the reliable sending buffer while it holds data (the
  // handler told at once), otherwise SendMessage.
  bool SendWithSendingBuffer(const void* pData, int iLength, IDataTransportHandler* pHandler);

  // A binary packet by the path the send mode allows: the stream path with
  // a packet stream or send mode 3 or 4, else the datagram path. True when
  // the whole packet went. The handler is told once on every path.
  bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler,
                             bool bAliveTraffic);
  bool SendPacketForget(SBinaryPacketFields* pPacket, bool bAliveTraffic);
  // The datagram path; returns the bytes sent. piResult (optional) receives
  // the result a handler would be told.
  int SendPacketDirectly(const void* pData, int iLength, IDataTransportHandler* pHandler,
                         ITrailingBuffersProvider* pTrailing, bool bAliveTraffic,
                         int* piResult = nullptr);
  // The stream, WebSocket, push and outside path: the packet (and its
  // trailing buffers) as the body of one binary chunk. Returns iLength when
  // sent, else 0.
  // A format whose chunks carry no packet (XML, HTTP, ...) is refused after
  // the connection's checks, before anything is built or copied.
  // pKnownConnection (referenced by
  // the caller) is the current connection found already; null looks it up.
  // iKnownRoom is its write room as the caller measured it just before
  // (negative: unbounded), or ROOM_NOT_MEASURED; room enough for the chunk
  // is not measured again.
  static constexpr int ROOM_NOT_MEASURED = -0x7fffffff - 1;
  int SendBinaryPacketAsMessage(const void* pData, int iLength, IDataTransportHandler* pHandler,
                                ITrailingBuffersProvider* pTrailing, int* piResult = nullptr,
                                IInternetConnection* pKnownConnection = nullptr,
                                int iKnownRoom = ROOM_NOT_MEASURED);
  // The packet and its trailing buffers (llBody bytes together) framed as
  // one chunk in mbFrame, then sent in eFormat; the rest of
  // SendBinaryPacketAsMessage.
  int SendPacketChunk(CMemBlockPtr& mbFrame, EConnectionFormat eFormat, const void* pData, int iLength,
                      long long llBody, IDataTransportHandler* pHandler,
                      ITrailingBuffersProvider* pTrailing, int* piResult,
                      IInternetConnection* pConnection);
  // One unmasked WebSocket frame, header and payload in one send (a
  // provider that copies caller data takes one block at a time). 1 when it
  // went, else 0.
  int SendMessageToWebSocket(EWebSocketMsgType eKind, const void* pData, int iLength);

  // Device information for a monitor peer (results in ContextSendState.h).
  // Any thread may queue, with or without this conversation's mutex: the
  // devices owed have their own lock.
  EQueueDeviceResult QueueDeviceToSend(int iDeviceID);
  // 1 one device's messages went, 2 a send failed, 3 nothing was sent.
  // Takes each device off the queue under the devices' lock, then builds
  // and sends it with no lock of this context held.
  EPendingDevicesResult SendPendingDevicesInformation();
  // The connection has room to write again.
  void ContinueWriteReliableBuffer();
  // The peer's application addresses into the message's address list.
  void FillMessageWithNetworkAppAddresses(SMaintenanceMessage& message);
  void SetUploadAgent(IFileUploadAgent* pAgent);
  void SetAcceptsDeviceMedia(bool bAccepts) { m_Send.m_bAcceptsDeviceMedia.store(bAccepts); }
  // Device and monitor messages to the peer; on for a new context, switched
  // by the peer's "Enable Media Messages". Read by senders on any thread.
  void SetMediaMessagesEnabled(bool bEnabled) { m_bMediaMessagesEnabled.store(bEnabled); }
  bool IsMediaMessagesEnabled() const { return m_bMediaMessagesEnabled.load(); }

  // Output state for media senders.
  int GetAvailableReliableWriteQueueLength();
  // (max - available) / max of the stream connection's queue; -1.0 when
  // unknown.
  double GetQueueSaturation();
  double GetAverageQueueSaturation();
  // Microseconds the oldest unsent byte has waited; 0 without a connection.
  long long GetOutputQueueDelayTime();
  long long GetShortestOutputQueueDelayTime();
  long long GetLastRoundTripTime();
  // Room for datagrams: neither path near its timeout, no device information
  // owed, room in the write queue or the datagram window. Any thread may ask
  // without this conversation's mutex (near states and whether devices are
  // owed are atomics).
  bool IsAvailableForFreeDatagrams();
  bool IsAvailableForDeviceDatagrams();
  // A media fragment for a monitor peer: IsAvailableForDeviceDatagrams and
  // then SendPacketWithHandler, the room measured on the connection the
  // fragment then goes on, in one hold of the connection mutex. On
  // DDS_NOT_AVAILABLE nothing was sent and the handler was not told.
  [[nodiscard]] EDeviceDatagramSend SendDeviceDatagram(SBinaryPacketFields* pPacket,
                                                       IDataTransportHandler* pHandler);

  // Inspection.
  ETransportSource GetTransportSource() EXCLUDES(m_Queue.m_mtxMessageQueue);
  int GetDatagramsSent() const { return m_Send.m_iDatagramsSent.load(std::memory_order_relaxed); }
  int GetQueuedMessageBytes() EXCLUDES(m_Queue.m_mtxMessageQueue);
  int GetDevicesSentCount() const { return m_Send.m_iDevicesSentCount.load(); }
  int GetSecondsSinceStreamSend() const { return m_Send.m_iSecondsSinceStreamSend.load(); }
  int GetSecondsSinceAliveDatagram() const { return m_Send.m_iSecondsSinceAliveDatagram.load(); }
  bool IsWriteReady() const { return m_Send.m_bWriteReady.load(); }

 private:
  // The message-sending state of a new conversation (called by ResetConversation).
  void ResetMessageSending_Unprotected() REQUIRES(m_mtxConversation);
  // Tells the handler, when given, of a refused send and stores the result.
  static int RefuseSend(IDataTransportHandler* pHandler, const void* pData, int iResult,
                        int* piResult);
  void CountSent(int iBytes);
  // The admission of IsAvailableForFreeDatagrams. When it admits on the
  // current connection and a scope is given, that connection is referenced
  // in the scope and stored in *ppConnection, and its write room as measured
  // in *piRoom when given (all left alone otherwise).
  bool AdmitFreeDatagram(CStickyScope* pConnectionScope, IInternetConnection** ppConnection,
                         int* piRoom) EXCLUDES(m_mtxConnection);
  // Packets go on the stream path: send mode 3 or 4, or a packet stream.
  bool IsStreamPath() const EXCLUDES(m_mtxConnection);
  // SendPacketWithHandler; on the stream path over pConnection (the current
  // connection, referenced by the caller, with the room iKnownRoom measured
  // on it) or the current connection when null.
  bool SendPacketOnPath(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler,
                        bool bAliveTraffic, IInternetConnection* pConnection, int iKnownRoom);

  // ---- Message packets, acknowledgements and resend (MessagePackets.cpp) ----
 public:
  // Wire flags of a compressed message piece (type 18).
  enum EMessagePacketFlags : uint32_t {
    MPF_SESSION_START = 0x01,
    MPF_END_SESSION = 0x02,
    MPF_MESSAGE_PIECE = 0x04,
    MPF_ACKNOWLEDGE = 0x08,
    MPF_RESET = 0x10,
    MPF_MORE_PIECES = 0x20,
  };
  // The round-trip estimate never goes below this (microseconds), so that
  // a near-zero measurement cannot make the resend counter spin.
  static constexpr long long MIN_ROUND_TRIP = 10000;
  // The largest piece one datagram can carry (65507 bytes of UDP payload
  // less the 19-byte packet header).
  static constexpr int MAX_PIECE_SIZE = 65488;

  // One XML message as compressed message packets: queued (sent piece by
  // piece, each until acknowledged) with flags, else once as type 13.
  bool SendBinaryPacketsFormatXMLMessage(const char* szText, int iLength,
                                         IDataTransportHandler* pHandler, unsigned int uFlags);
  // A type-18 or type-13 packet of this session (the hub holds the
  // conversation mutex).
  bool HandleCompressedMessagePacket(SBinaryPacketFields& packet) REQUIRES(m_mtxConversation);
  // Has the current piece (re)sent from the sending scheduler.
  bool SendCurrentPacketInQueue() EXCLUDES(m_Queue.m_mtxMessageQueue);
  // The same with the message-queue mutex held by the caller.
  bool SendCurrentPacketInQueue_Unprotected() REQUIRES(m_Queue.m_mtxMessageQueue);
  // Builds and sends the current piece (mutex held; given up around the
  // send, since the transport-done may run at once on this thread).
  bool SendCurrentPacket_Unprotected() REQUIRES(m_Queue.m_mtxMessageQueue);
  bool ScheduleSendAck();
  bool SendAcknowledgePacket() EXCLUDES(m_Queue.m_mtxMessageQueue);
  // Sends a ready pool packet from the sending scheduler; on refusal the
  // packet is told -786 and goes back to its pool.
  bool ScheduleSendPacket(SBinaryPacketFields* pPacket, bool bAliveTraffic);
  // Removes every pending job of the context's tasks (their aborts run).
  void RemovePendingTasks();
  // A message packet waits for its acknowledgement.
  bool IsMessagePacketQueued() EXCLUDES(m_Queue.m_mtxMessageQueue);
  // The current message packet is being sent (mutex held; false without one).
  bool IsCurrentMessagePacketInTransport_Unprotected() REQUIRES(m_Queue.m_mtxMessageQueue);

  // Scheduled jobs; each ends by releasing the reference its job held.
  void TimeToSendCurrentPacket(IScheduler* pScheduler, void* pContext, int iParam,
                               bool& bReschedule);
  void AbortSendingCurrentPacket(IScheduler* pScheduler, void* pContext, int iParam);
  void TimeToSendBinaryPacket(IScheduler* pScheduler, void* pContext, int iParam,
                              bool& bReschedule);
  void AbortSendingBinaryPacket(IScheduler* pScheduler, void* pContext, int iParam);
  void TimeToSendAckPacket(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void AbortSendingAckPacket(IScheduler* pScheduler, void* pContext, int iParam);
  void TimeToCountMissingResponse(IScheduler* pScheduler, void* pContext, int iParam,
                                  bool& bReschedule);
  void SimpleTaskAbort(IScheduler* pScheduler, void* pContext, int iParam);

  // Inspection (each under the message-queue mutex).
  struct SMessageQueueCounters {
    int iSlotsInUse = 0;
    int iPeakSlotsInUse = 0;
    int iAllocationFailures = 0;
    int iNextSlot = 0;
    int iQueuedMessages = 0;
  };
  [[nodiscard]] bool GetMessageQueueCounters(SMessageQueueCounters& counters) EXCLUDES(m_Queue.m_mtxMessageQueue);
  uint32_t GetAcknowledgementNumber() EXCLUDES(m_Queue.m_mtxMessageQueue);
  bool IsAcknowledgementPending() EXCLUDES(m_Queue.m_mtxMessageQueue);
  uint32_t GetLastSentMessageNumber() EXCLUDES(m_Queue.m_mtxMessageQueue);
  int GetMissingResponseCount() EXCLUDES(m_Queue.m_mtxMessageQueue);

 private:
  // The transport-done of the message packet being sent (mutex held).
  void HandleMessagePacketTransportDone_Unprotected(int iSize, int iResult)
      REQUIRES(m_Queue.m_mtxMessageQueue);
  // After that transport-done: sends the next piece when the queue moved on
  // meanwhile (mutex held, transport source 0).
  void ContinueMessageQueue_Unprotected() REQUIRES(m_Queue.m_mtxMessageQueue);
  // Gives the slot of an entry back (mutex held).
  void FreeSlot_Unprotected(SMessagePacketEntry* pEntry) REQUIRES(m_Queue.m_mtxMessageQueue);
  // Keeps one "resend packet message counter" job pending (mutex held).
  void EnsureMissingResponseCounter_Unprotected() REQUIRES(m_Queue.m_mtxMessageQueue);
  // Microseconds of the sending scheduler's clock.
  long long GetSendClockMicroseconds();
  // A scheduled packet that will not be sent: told -786 and given back.
  static void ReturnUnsentPacket(SBinaryPacketFields* pPacket);

  CScheduledTaskMethod<CMessagingConnnectionContext> m_stSendCurrentPacket{
      this, &CMessagingConnnectionContext::TimeToSendCurrentPacket,
      &CMessagingConnnectionContext::AbortSendingCurrentPacket};
  CScheduledTaskMethod<CMessagingConnnectionContext> m_stSendBinaryPacket{
      this, &CMessagingConnnectionContext::TimeToSendBinaryPacket,
      &CMessagingConnnectionContext::AbortSendingBinaryPacket};
  CScheduledTaskMethod<CMessagingConnnectionContext> m_stSendAck{
      this, &CMessagingConnnectionContext::TimeToSendAckPacket,
      &CMessagingConnnectionContext::AbortSendingAckPacket};
  CScheduledTaskMethod<CMessagingConnnectionContext> m_stCountMissingResponse{
      this, &CMessagingConnnectionContext::TimeToCountMissingResponse,
      &CMessagingConnnectionContext::SimpleTaskAbort};

  // ---- RTMP handshake, messages and the server's answers (RtmpServer.cpp) ----
  // Every message goes out with a 12-byte chunk header through the raw
  // SendMessage; the senders return true when all of it was sent.
 public:
  using ERTMPState = CContextRtmp::ERTMPState;
  static constexpr uint32_t RTMP_DEFAULT_CHUNK_SIZE = CRTMPChunkStreams::DEFAULT_CHUNK_SIZE;

  // Sets up the server side on a player's first byte: S1 made, the version
  // byte taken from the reader and sent back as S0, the chunk streams
  // zeroed, waiting for C1. False when a handshake block cannot be made or
  // S0 cannot be sent.
  bool InitRTMPServer() REQUIRES(m_mtxConversation);
  // Starts the client side on a connection the unit made: C0 and C1 sent,
  // waiting for S0 and S1. Once S2 is read the web front's
  // HandleRTMPClientConnect opens the conversation. False when C1 cannot be
  // made or sent.
  bool InitRTMPClient() REQUIRES(m_mtxConversation);
  // Reads what input is available: the handshake, then messages, each handed
  // to the web front. False on a read failure, a failed handshake send, a
  // message that cannot be read or an invalid state; the caller then ends
  // the conversation.
  bool ReadRTMP() REQUIRES(m_mtxConversation);

  // The payload of a message whose header (and iFirstChunkBytes payload
  // bytes) the caller has sent: the rest of the first chunk, then chunks of
  // the output chunk size behind one-byte format-3 headers (each followed by
  // the extended timestamp when llExtendedTimestamp is not negative).
  bool SendRTMPPayloadChunks(const void* pPayload, int iLength, uint32_t dwChunkStreamID,
                             int iFirstChunkBytes, int64_t llExtendedTimestamp = -1);
  // An AMF0 command message (type 20) on chunk stream 3, timestamp 0.
  bool SendRTMPInvoke(const void* pBody, int iLength, uint32_t dwMessageStreamID);
  // Control messages on chunk stream 2.
  bool SendWindowAcknowledgementSize();
  bool SendPeerBandwidth();
  // Afterwards the output chunk size is dwSize (1 to 16777215; false otherwise).
  bool SendSetRTMPMaxChunkSize(uint32_t dwSize);
  bool SendRTMPClearStream(uint32_t dwStreamID);
  bool SendRTMPControlReady(uint32_t dwStreamID);
  // Commands; nothing is sent (false) when the body does not fit its buffer.
  bool SendRTMPEmptyReply(uint32_t dwMessageStreamID, double dTransactionID);
  bool SendRTMPCreateStreamReply(uint32_t dwMessageStreamID, double dTransactionID,
                                 uint32_t dwNewStreamID);
  bool SendRTMPConnectionSuccess(uint32_t dwMessageStreamID);
  bool InvokeBWDone(uint32_t dwMessageStreamID);
  bool InvokeRTMPStatus(const char* szDetails, uint32_t dwMessageStreamID, const char* szCode,
                        const char* szDescription);
  bool InvokePlayResetStatus(const char* szDetails, uint32_t dwMessageStreamID);
  bool InvokePlayStartStatus(const char* szStreamName, uint64_t ullTimecodeOffset,
                             uint32_t dwMessageStreamID);
  bool InvokeFCSubscribe(const char* szDescription, uint32_t dwMessageStreamID);
  bool InvokeRTMPPublish(const char* szStreamName, const char* szPublishingType,
                         uint32_t dwMessageStreamID);
  // The client's "connect" (transaction 1) and "createStream".
  bool InvokeRTMPConnect(const char* szApplication, const char* szTcUrl);
  bool InvokeRTMPCreateStream(double dTransactionID);
  // Data messages (type 18) on chunk stream 4.
  bool NotifySampleAccess(uint32_t dwMessageStreamID);
  bool InvokeRTMPDataStart(uint32_t dwMessageStreamID);

  // Inspection.
  uint32_t GetRTMPOutputChunkSize() const {
    return m_dwRTMPOutputChunkSize.load(std::memory_order_relaxed);
  }
  bool IsRTMPHandshakeDone() const { return m_bRTMPHandshakeDone.load(std::memory_order_acquire); }
  ERTMPState GetRTMPState() const REQUIRES(m_mtxConversation) { return m_Rtmp.m_eState; }
  uint32_t GetRTMPInputChunkSize() const REQUIRES(m_mtxConversation) {
    return m_Rtmp.m_Streams.GetInputChunkSize();
  }

 private:
  // One whole message: the 12-byte header, then the payload in chunks.
  bool SendRTMPMessage(uint32_t dwChunkStreamID, uint8_t byType, uint32_t dwMessageStreamID,
                       const void* pPayload, int iLength);
  // A command made of the values, encoded into a buffer of iBufferSize bytes.
  bool SendRTMPCommand(const CRTMPValuesVector& values, int iBufferSize,
                       uint32_t dwMessageStreamID);
  // A data message made of the values (small ones only).
  bool SendRTMPData(const CRTMPValuesVector& values, uint32_t dwMessageStreamID);
  // A message read whole: protocol control taken here, then the web front.
  bool HandleRTMPMessage_Unprotected() REQUIRES(m_mtxConversation);
  // Skips what is there of the peer's last handshake block (C2 or S2),
  // counted into the bytes gathered: the bytes skipped, 0 for none yet, -1
  // on a read failure.
  int SkipRTMPHandshakeBlock_Unprotected() REQUIRES(m_mtxConversation);

  CContextRtmp m_Rtmp GUARDED_BY(m_mtxConversation);
  std::atomic<uint32_t> m_dwRTMPOutputChunkSize{RTMP_DEFAULT_CHUNK_SIZE};
  std::atomic<bool> m_bRTMPHandshakeDone{false};

  // ---- HTTP and RTSP requests and replies, WebSocket (HttpReading.cpp, HttpReplies.cpp,
  // WebSocket.cpp; state in ContextHttp.h) ----
 public:
  // Reads what input there is for the current request or reply (a request
  // may arrive over any number of calls) and hands each complete one to the
  // web front. A header line over MAX_HEADER_LINE bytes gets 431, a
  // Content-Length that is not plain decimal, overflows or repeats with
  // another value gets 400; either ends the conversation gracefully (a reply
  // to the unit's own request is only closed). True while the conversation
  // goes on.
  bool ReadHTTP() REQUIRES(m_mtxConversation);
  // While a delayed answer to the current request is owed, no further
  // request is read: what arrives waits in the reader (a client filling
  // the reader's buffer meanwhile is disconnected). The owner of the
  // answer sends it, then resumes, which serves the requests that wait on
  // the calling thread. Resume takes the conversation mutex; false when
  // the conversation is over.
  void HoldHttpRequests(bool bHold) REQUIRES(m_mtxConversation) { m_Http.m_bRequestsHeld = bHold; }
  bool AreHttpRequestsHeld() REQUIRES(m_mtxConversation) { return m_Http.m_bRequestsHeld; }
  bool ResumeHttpRequests() EXCLUDES(m_mtxConversation);
  // The request being handled (valid during the front's call): the Host,
  // Authorization and Cookie texts and the multipart boundary; "" when
  // absent, null without a request.
  const char* GetHTTPQueryHost() REQUIRES(m_mtxConversation);
  const char* GetHTTPAuthorization() REQUIRES(m_mtxConversation);
  const char* GetCookies() REQUIRES(m_mtxConversation);
  const char* GetHttpContentBoundary() REQUIRES(m_mtxConversation);
  const char* GetHTTPOrigin() REQUIRES(m_mtxConversation);
  const char* GetHTTPSecFetchSite() REQUIRES(m_mtxConversation);
  // False for a HEAD request or without a request.
  bool IsHTTPDataRequest() REQUIRES(m_mtxConversation);
  // The request's "bytes=first-last" range: the first byte and the count
  // (0 for "first-"); false without a range, for last below first, several
  // ranges, "-n" (it needs the size) and a number that does not fit 64 bits.
  bool GetHTTPRange(uint64_t& ullFirst, uint64_t& ullCount) REQUIRES(m_mtxConversation);
  // The request's Range header as sent ("" without one), for answers that
  // resolve it against the resource's size (ResolveHTTPRange).
  std::string GetHTTPRangeText() REQUIRES(m_mtxConversation);
  static bool ParseHTTPRange(const std::string& sRange, uint64_t& ullFirst, uint64_t& ullCount);
  // A Range header against a resource of ullFileSize bytes.
  enum EHTTPRangeAnswer : int {
    HRA_WHOLE = 1,          // no usable range: 200 with the whole resource
    HRA_PARTIAL = 2,        // 206 with [ullFirst, ullFirst + ullCount)
    HRA_UNSATISFIABLE = 3,  // 416, "Content-Range: bytes */size"
  };
  // "first-last", "first-" and "-n" (the last n bytes); the answer and the
  // bytes to send (the whole resource for HRA_WHOLE).
  static EHTTPRangeAnswer ResolveHTTPRange(const std::string& sRange, uint64_t ullFileSize,
                                           uint64_t& ullFirst, uint64_t& ullCount);
  // The subject of an RTSP request line whose prefix (ending just after
  // "rtsp://") is uPrefix bytes: from the first "/" after the host up to the
  // next blank (without "/": the rest of the line), and the request URL
  // from "rtsp://" to the end of the subject.
  static void GetRTSPQuerySubject(const std::string& sLine, size_t uPrefix, std::string& sSubject,
                                  std::string& sURL);
  // Percent of the content being received, when that request is the one
  // asked for (the context's index, or its "context_id" URL parameter).
  bool GetHTTPDownloadProgress(int iContextID, int& iPercent) REQUIRES(m_mtxConversation);
  // The slot of a web extension's private data on this connection (see
  // CWebExtensionsDataMap::GetDataPtr).
  void** GetWebExtensionDataPtr(IWebServerExtension* pExtension, bool bCreate)
      REQUIRES(m_mtxConversation);
  std::string GetRequestURL() REQUIRES(m_mtxConversation) { return m_Http.m_sRequestURL; }
  int GetCSeq() REQUIRES(m_mtxConversation) { return m_Http.m_iCSeq; }
  void SetCSeq(int iCSeq) REQUIRES(m_mtxConversation) { m_Http.m_iCSeq = iCSeq; }
  int GetRTSPSession() REQUIRES(m_mtxConversation) { return m_Http.m_iRTSPSession; }
  // The Session and WWW-Authenticate values of the RTSP reply being handled.
  std::string GetRTSPReplySession() REQUIRES(m_mtxConversation) { return m_Http.m_sReplySession; }
  std::vector<std::string> GetRTSPReplyChallenges() REQUIRES(m_mtxConversation) {
    return m_Http.m_vReplyChallenges;
  }
  void SetRTSPSession(int iSession) REQUIRES(m_mtxConversation) {
    m_Http.m_iRTSPSession = iSession;
  }
  void SetSocialNetwork1Params(const SSocialNetwork1ConnectionParams& params)
      REQUIRES(m_mtxConversation) {
    m_Http.m_SocialNetwork1 = params;
  }

  // Replies (each is one send of SendMessage; false when nothing went).
  // A reason or content type holding a control character is refused.
  bool SendHTTPError(int iCode, const char* szReason);
  bool SendHTTPContentHeader(const char* szContentType, bool bCacheable, uint64_t ullLength);
  // The header for iLength bytes and, with bSendBody, the body in the same
  // send (a provider that copies caller data takes one block at a time).
  bool SendHTTPContent(const char* szContentType, bool bCacheable, const void* pBody, int iLength,
                       bool bSendBody);
  // The built-in pages; their inserted texts are HTML-escaped.
  bool SendDefaultHttpContent(bool bSendBody);
  bool WriteHTMLRedirectCode(int iDelaySeconds, const char* szURL, bool bSendBody);
  bool SendHTMLTextError(const char* szMessage, bool bSendBody);
  // RTSP replies echo the request's CSeq; the unit's own requests carry the
  // next number.
  bool SendRTSPError(int iCode, const char* szReason);
  bool SendRTSPReply(const char* szExtraHeaders) REQUIRES(m_mtxConversation);
  bool SendRTSPContent(const char* szFirstLine, const char* szContentType, const void* pBody,
                       int iLength) REQUIRES(m_mtxConversation);
  // The unit's own requests that open or probe an outgoing connection.
  bool SendRTSPOptionsRequest() REQUIRES(m_mtxConversation);
  bool SentHTTPHeadersRequest() REQUIRES(m_mtxConversation);
  bool SendSocialNetworkStateCheckRequest() REQUIRES(m_mtxConversation);
  // The software version the default page shows.
  static const char* const s_szSoftwareVersion;

  // Upgrades the GET being handled to a WebSocket with sub-protocol "vrx";
  // with bSameOriginOnly an Origin header, when present, must name the
  // request's Host. False (nothing sent) for a request that does not
  // qualify, or when the answer could not be sent.
  bool AnswerWebSocketRequest(bool bSameOriginOnly = false) REQUIRES(m_mtxConversation);
  void SetWebSocketFormat() REQUIRES(m_mtxConversation);
  // Reads all available frames; a frame above MAX_WEBSOCKET_PAYLOAD ends
  // the conversation. True while it goes on.
  bool ReadWebSocket() REQUIRES(m_mtxConversation);
  // One JSON message of the page; false when it is not JSON or a cookie
  // identification was refused.
  bool HandleWebSocketMessage(const void* pPayload, int iLength) REQUIRES(m_mtxConversation);
  // The value's compact text as a text frame; false on other formats.
  bool SendMessage(const CJSONObjectPtr& value);
  bool SendWebSocketAliveMessage();
  bool AreDeviceIDsEnqueued() REQUIRES(m_mtxConversation) { return m_Http.m_bDeviceIDsEnqueued; }

 private:
  enum EHeaderLineResult { HLR_COMPLETE, HLR_INCOMPLETE, HLR_TOO_LONG };
  // Appends input up to and including the next line feed to sLine.
  EHeaderLineResult ReadHeaderLine_Unprotected(std::string& sLine, int& iBytes)
      REQUIRES(m_mtxConversation);
  void HandleStartLine_Unprotected(SHttpReadContext& request, const std::string& sLine)
      REQUIRES(m_mtxConversation);
  // False for a header the request cannot be read past.
  bool HandleHeaderLine_Unprotected(SHttpReadContext& request, const std::string& sLine)
      REQUIRES(m_mtxConversation);
  // True once the content is read or skipped whole.
  bool ReadHttpContent_Unprotected(SHttpReadContext& request) REQUIRES(m_mtxConversation);
  // A chunked reply body into the content block, at most MAX_CHUNKED_REPLY
  // bytes; iBytes: line bytes read and not yet counted.
  static constexpr int MAX_CHUNKED_REPLY = 64 * 1024;
  enum EChunkedResult : int { CR_COMPLETE = 0, CR_INCOMPLETE = 1, CR_REFUSED = 2 };
  EChunkedResult ReadChunkedReply_Unprotected(SHttpReadContext& request, int& iBytes) REQUIRES(m_mtxConversation);
  void DispatchHttpRequest_Unprotected(SHttpReadContext& request) REQUIRES(m_mtxConversation);
  // Answers a request that cannot be read on (nothing for a reply) and
  // ends the conversation gracefully.
  void RefuseHttpRequest_Unprotected(int iCode, const char* szReason, const wchar_t* wszLog)
      REQUIRES(m_mtxConversation);
  // Throws away what is readable (a closing conversation reads no more).
  void DropInput_Unprotected() REQUIRES(m_mtxConversation);
  // ReadHTTP while a delayed answer is owed: takes the socket's bytes into
  // the reader; a full reader ends the conversation (false).
  bool HoldHttpInput_Unprotected() REQUIRES(m_mtxConversation);
  bool SendText(const std::string& sText);
  bool SendHtmlPage(const std::string& sPage, bool bCacheable, bool bSendBody);

  CContextHttp m_Http GUARDED_BY(m_mtxConversation);
};
