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
// report. Its pieces live in one file each:
//   MessagingConnectionContext.cpp  set-up, queries, reset and teardown
//   ConversationFormat.cpp          first-byte detection and secure layers
//   MessageReading.cpp              XML messages and binary chunks
//   ConnectionLogging.cpp           log messages, table row, state report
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
// around every read, write and disconnection event and by the one-second
// tick; all parsing of one conversation runs under it. Inside it, for short
// spans: the connection mutex (current connection, secure layers, reader),
// the packets-sender mutex, the resolution mutex and the datagram-window
// mutex; the two mutexes of each channel guard its output blocks. Counted
// members are replaced reference first, release second.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "core/Locks.h"
#include "core/MemBlock.h"
#include "core/MultipleLoggers.h"
#include "core/PeriodicSummary.h"
#include "core/PreciseTimer.h"
#include "core/RTMediaFeedbackReport.h"
#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"
#include "core/XmlDocument.h"
#include "messaging/connection/ConnectionFormat.h"
#include "messaging/connection/HubInterfaces.h"
#include "messaging/connection/SecureLayers.h"
#include "records/CaptureDeviceCommand.h"  // ETransportLayerProtocol
#include "records/MaintenanceMessage.h"    // EVRXApplicationType, EHWSWPlatformType
#include "records/MediaRecorderStatus.h"
#include "records/MonitorIdentification.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/HostAddressResolution.h"

class CBiPacketStream;
class CBufferedConnectionReader;
class CXMLLogMessage;

// The message packet being sent on a UDP packet session (the sending side
// fills it).
struct SMessagePacketEntry {
  int32_t m_iMessageNumber = 0;
  int32_t m_iCurrentSize = 0;    // bytes of the piece being sent
  int32_t m_iRemainingSize = 0;  // bytes still to send after it

  // "PacketEntry Number=%d CurSize=%d RemSize=%d\r\n"; returns what
  // SNPrintF returns.
  int ReportState(char* szBuffer, int iSize) const;
};

// The output slots of a UDP packet session.
struct SDatagramWindow {
  static constexpr int SLOTS = 20;
  bool m_bHeaderMarked = false;
  bool m_abSlotMarked[SLOTS] = {};
  // Header and slot marks cleared.
  void Clear();
};

// The reading (and message-building) state of one channel of a context:
// channel 0 serves the byte stream and outside messages, channel 1 the
// messages carried in packets.
struct SConnectionChannelContext {
  static constexpr int RECEIVED_RING = 10;

  // One kept received message.
  struct SReceivedMessage {
    uint32_t m_dwAckNumber = 0;  // the context's acknowledgement number at arrival
    std::string m_sText;         // secrets masked
  };

  SConnectionChannelContext() = default;
  SConnectionChannelContext(const SConnectionChannelContext&) = delete;
  SConnectionChannelContext& operator=(const SConnectionChannelContext&) = delete;

  // Positions, sizes, the message text, the current child, the ring and
  // its counters back to empty; the blocks keep their memory.
  void Reset();

  uint32_t m_uiReadPosition = 0;  // in the decompressed block
  uint32_t m_uiDataSize = 0;      // valid bytes of the decompressed block
  std::string m_sXMLMessage;      // the message being collected or handled
  CEasyXMLNode m_xnCurrentChild;  // valid while the hub handles that child
  CMemBlockPtr m_mbDecompressed;
  CMemBlockPtr m_mbRawBody;
  CMemBlockPtr m_mbCompression;   // output paths
  CMemBlockPtr m_mbPacketFrame;
  CMemBlockPtr m_mbCopy;
  CMutualExclusion m_mtxCompression;
  CMutualExclusion m_mtxPacketFrame;
  SReceivedMessage m_aReceived[RECEIVED_RING];
  int m_iReceivedIndex = 0;  // next ring entry to write
  int m_iReceivedCount = 0;  // messages received since the reset
};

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
  static constexpr int CHUNK_HEADER_SIZE = 8;
  static constexpr int SENT_RING = 10;
  // The first four bytes of every binary chunk.
  static const unsigned char s_vuchCompressedBinHeader[4];

  // m_evrxReadState values.
  enum EVRXReadState : int {
    RS_UNDEFINED = 0,
    RS_LOOK_FOR_HEADER = 1,       // the next message or chunk header
    RS_READ_HEADER = 2,           // the 8-byte chunk header
    RS_READ_BODY = 3,             // the chunk body
    RS_HANDLE_DECOMPRESSED = 4,   // the messages of a chunk
    RS_COLLECT_XML = 5,           // an XML message text
  };
  // How packets leave.
  enum ESendMode : int {
    SM_NONE = 0,
    SM_UDP = 1,          // UDP datagrams
    SM_TCP_UNKNOWN = 2,  // TCP before the transport is known
    SM_TCP = 3,
    SM_EXTERNAL = 4,     // push or outside channel
  };
  // TestReliableParsingConinuity results.
  enum EContinuity : int {
    RPC_GO_ON = 1,
    RPC_WAIT_FOR_INPUT = 2,
    RPC_ENDED = 3,
  };

  // Disconnection time and the keep-alive periods derived from it (seconds).
  struct SConnectionMaintenanceTimes {
    int32_t m_iDisconnectionTime = 0;
    int32_t m_iNearDisconnectionTime = 0;
    int32_t m_iKeepAliveTime = 0;
    int32_t m_iRequestTime = 0;
    // T, T x 0.75, T x 0.35 (accepted) or 0.3, T x 0.5 (accepted) or 0.6,
    // each truncated.
    void Set(int iSeconds, bool bAccepted);
  };

  CMessagingConnnectionContext();
  CMessagingConnnectionContext(const CMessagingConnnectionContext&) = delete;
  CMessagingConnnectionContext& operator=(const CMessagingConnnectionContext&) = delete;

  // ---- ILink, INetworkCommandContext, transport callbacks ----
  // Ends the conversation, once and only while in use: ends the
  // connection and the packets sender, tells the hub
  // (HandleConnectionTermination), then ReleaseResources. The caller holds
  // a reference.
  void Disconnect() override;
  // Bytes queued on the current connection; 0 without one.
  int GetCurrentWriteQueueLength() override;
  // Completion of data the context sent (the sending side handles it).
  bool HandleTransportDone(const void* pBlock, int iSize, int iResult) override;
  // The answer of a host-name lookup for the peer (the packet sessions use it).
  void HandleAddressResolved(const char* szAddress, const in_addr* pAddress) override;
  INetworkConnectionsProvider* GetNetworkProvider() override { return m_pProvider; }

  // ---- Set-up (each ends in ResetConversation) ----
  void SetTCPContextParameters(IMessagingProtocolManagement* pHub, IInternetConnection* pConnection,
                               bool bAccepted, const char* szRemoteName,
                               const char* szRemoteNumeric, int iRemotePort,
                               bool bWaitForContinuation, IXMLLogger* pLogger,
                               INetworkConnectionsProvider* pProvider, EConnectionFormat eFormat,
                               bool bSecure);
  void SetUDPContextParameters(IMessagingProtocolManagement* pHub, bool bAccepted,
                               const char* szRemoteName, const char* szRemoteNumeric,
                               int iRemotePort, IXMLLogger* pLogger,
                               INetworkConnectionsProvider* pProvider, EConnectionFormat eFormat);
  void SetFCMContextParameters(IMessagingProtocolManagement* pHub, IXMLLogger* pLogger,
                               const char* szID1, const char* szID2);
  void SetExternalMessagingContextParameters(IMessagingProtocolManagement* pHub,
                                             IXMLLogger* pLogger, IBinaryMessageWriter* pWriter);

  // ---- Addresses and peer description ----
  void SetProvider(INetworkConnectionsProvider* pProvider);
  void SetInterfaceName(const wchar_t* wszName);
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
  void SetDisconnectionTime(int iSeconds, bool bAccepted);
  void SetTitle(const wchar_t* wszTitle);
  void SetConnectionProbe(IConnectionProbe* pProbe);
  void SetReliableSendingBuffer(CSafeStreamBuffer* pBuffer);
  void SetMonitorChannel(IMonitorChannel* pChannel);
  void SetLocalMonitorIdentification(const CMonitorIdentification* pIdentification);
  void SetMediaRecordingStatus(const SMediaRecorderStatus& status);
  void SetAutomaticConnection(IHasPreferredConnectionContext* pOwner) { m_pAutomaticConnection = pOwner; }
  void SetGuestMonitorID(uint32_t dwID) { m_dwGuestMonitorID = dwID; }
  void SetRemoteDeviceBroadcastBarred(bool bBarred) { m_bRemoteDeviceBroadcastBarred = bBarred; }
  void SetLive(bool bLive) { m_bLive = bLive; }

  // ---- Queries ----
  // The current connection held by the scope; null when there is none.
  IInternetConnection* GetConnection(CStickyScope& scope);
  IPacketsSender* GetPacketsSender(CStickyScope& scope);
  IMonitorChannel* GetMonitorChannel(CStickyScope& scope);
  const CPeriodicSummary& GetSentSummary() const { return m_psSent; }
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
  void ResetConversation();
  // Once: marks the context closing; the one-second tick then ends it.
  void DisconnectGracefully();
  void ReleaseResources();
  // The peer was heard on the TCP path.
  void HandleTCPProgress();

  // ---- Format detection and conversation ----
  // One conversation step on readable input: detects the format when
  // needed and runs the format's reader. True while the conversation goes
  // on; false when it was refused, has no connection or has ended.
  bool Conversation();
  // Put a TLS session, or the own secure session, under the reader; false
  // (nothing changed) when no such layer can be made.
  bool SetStdSecureConnection();
  bool SetSecureConnection();
  // Resets both secure layers when present.
  void ResetSecureConnection();

  // ---- Reading XML messages and binary chunks ----
  bool ReadXML();
  bool ReadBinaryChunks();
  void ProcessDecompressedBuffer(SConnectionChannelContext* pChannel);
  bool HandleXML(SConnectionChannelContext* pChannel);
  int ReadAdditionalData(SConnectionChannelContext* pChannel, void* pBuffer, int iSize);
  bool HandleExternalXML(const void* pData, int iLength);
  bool HandleExternalCompressedMessage(const void* pData, int iLength);
  int TestReliableParsingConinuity();

  // ---- Logging and state report ----
  void LogStatusMessageWithMinimalConnectionParameters(const wchar_t* wszText);
  void LogReliableConnectionBeginning();
  void LogReliableConnectionEnding();
  void LogPacketSessionBeginning(const wchar_t* wszTitle);
  void LogPacketSessionEnding();
  void LogValidMessage(CEasyXMLNode& xnChild);
  void AppendMinimalConnectionParameters(CXMLLogMessage& message) const;
  void AppendMaximalConnectionParameters(CXMLLogMessage& message) const;
  // Keeps a sent message text (secrets masked) in the sent ring.
  void InternalLogSendMessage(const std::string& sText);
  // Writes the state report lines into the buffer; returns the characters
  // written (each line only when it fits whole).
  int ReportState(char* szBuffer, int iSize);

  // ---- Inspection ----
  CMutualExclusion& GetConversationMutex() { return m_mtxConversation; }
  SConnectionChannelContext* GetChannel(int iIndex) { return &m_aChannels[iIndex & 1]; }
  EConnectionFormat GetFormat() const { return m_cfConnectionFormat; }
  int GetReadState() const { return m_evrxReadState; }
  int GetSendMode() const { return m_iSendMode; }
  ETransportLayerProtocol GetTransportProtocol() const { return m_eTransportProtocol; }
  bool IsAccepted() const { return m_bAccepted; }
  bool IsInUse() const { return m_bInUse.load(std::memory_order_acquire); }
  bool IsLive() const { return m_bLive; }
  bool IsClosing() const { return m_bClosing.load(std::memory_order_acquire); }
  long long GetRoundTripEstimate() const { return m_llRoundTrip; }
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
  const SConnectionMaintenanceTimes& GetMaintenanceTimes() const { return m_MaintenanceTimes; }
  const SMediaRecorderStatus& GetMediaRecordingStatus() const { return m_MediaRecordingStatus; }
  const CMonitorIdentification* GetLocalMonitorIdentification() const { return m_pLocalMonitorIdentification; }
  IMessagingProtocolManagement* GetHub() const { return m_pHub; }
  IXMLLogger* GetLogger() const { return m_pLogger; }
  std::set<int>& GetDevicesToSend() { return m_setDevicesToSend; }
  std::set<int>& GetDevicesSent() { return m_setDevicesSent; }
  // A kept sent message (iIndex 0 is the oldest of those kept); false
  // outside the ring.
  bool GetSentMessage(int iIndex, uint32_t& dwNumber, std::string& sText) const;
  int GetSentMessagesCount() const { return m_iSentCount; }

 protected:
  ~CMessagingConnnectionContext() override;

 private:
  // ---- Detection ----
  enum EFirstByteResult { FBR_REFUSED, FBR_GO_ON };
  EFirstByteResult ApplyFirstByteRules(unsigned char byFirst, bool bSecureAllowed,
                                       bool bInsecureAllowed);
  // Runs the reader of the known format.
  bool RunFormatReader();
  // A refused or unreadable conversation: logged by the caller, closed here
  // so that its socket is not left readable.
  void EndRefusedConversation();
  // Logs a text alone, or with the minimal connection parameters, when the
  // logger accepts the severity.
  void LogText(IBaseLogger::Severity eSeverity, const wchar_t* wszText);
  void LogTextWithMinimalConnectionParameters(IBaseLogger::Severity eSeverity,
                                              const wchar_t* wszText);
  // A peer that broke a limit: logged (error) and disconnected.
  void EndConversationOnLimit(const wchar_t* wszText, long long llSize, long long llLimit);
  // ---- Chunk steps ----
  void HandleCompleteChunkBody(SConnectionChannelContext* pChannel);
  void HandleEmbeddedPacket(SConnectionChannelContext* pChannel);
  bool IsLoggerAccepting(IBaseLogger::Severity eSeverity) const;
  // Replaces the hub (reference first).
  void SetHub(IMessagingProtocolManagement* pHub);
  // A new reader over the connection that disconnects it when destroyed;
  // the caller holds the connection mutex.
  void ReplaceReader_Protected(IInternetConnection* pConnection);
  void ReleasePacketsSender();

  // Network and peer.
  INetworkConnectionsProvider* m_pProvider;
  IPacketsSender* m_pPacketsSender;                 // counted
  IInternetConnection* m_pCurrentConnection;        // the reader holds its reference
  ISecureInternetConnection* m_pSecureConnection;   // counted
  CBufferedConnectionReader* m_pPreviousReader;     // owned, kept for the own secure layer
  IStdSecureSession* m_pStdSecureSession;           // counted
  CPreciseTimer m_ptActiveTime;
  CPreciseTimer m_ptSecondTimer;
  CPreciseTimer m_ptThirdTimer;
  IXMLLogger* m_pLogger;
  CBufferedConnectionReader* m_pReader;             // owned
  IMessagingProtocolManagement* m_pHub;             // counted
  SDatagramWindow* m_pDatagramWindow;               // owned
  SMessagePacketEntry* m_pCurrentQueuedPacket;      // not owned
  IConnectionProbe* m_pConnectionProbe;             // counted
  ETransportLayerProtocol m_eTransportProtocol;
  std::set<std::pair<std::wstring, int>> m_setAppAddresses;
  SRTMediaFeedbackReport m_MediaFeedbackReport;
  std::set<int> m_setDevicesToSend;
  std::set<int> m_setDevicesSent;
  SMediaRecorderStatus m_MediaRecordingStatus;
  CMonitorIdentification* m_pLocalMonitorIdentification;  // owned copy
  CSafeStreamBuffer* m_pReliableSendingBuffer;      // counted
  IMonitorChannel* m_pMonitorChannel;               // counted
  CHostAddressResolution* m_pHostAddressResolution; // counted
  IScheduler* m_pSendingScheduler;
  IHasPreferredConnectionContext* m_pAutomaticConnection;
  IBinaryMessageWriter* m_pExternalWriter;
  // The loss-less packet stream over UDP, attached by the packet sessions;
  // null while none is attached.
  CBiPacketStream* m_pPacketStream;
  CMutualExclusion m_mtxConversation;
  CMutualExclusion m_mtxConnection;
  CMutualExclusion m_mtxPacketsSender;
  CMutualExclusion m_mtxResolution;
  CMutualExclusion m_mtxDatagramWindow;
  CPeriodicSummary m_psReceived;
  CPeriodicSummary m_psSent;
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
  long long m_llRoundTrip;  // microseconds
  uint32_t m_dwBufferingFlags;
  uint32_t m_dwLastSentMessageNumber;
  uint32_t m_dwAckNumber;
  int32_t m_iCurrentPieceSends;
  int32_t m_iCurrentTransportSource;
  int32_t m_iMissingResponseCount;
  uint32_t m_dwGuestMonitorID;
  int32_t m_iRemoteTCPPort;
  int32_t m_iLocalTCPPort;
  int32_t m_iLocalUDPPort;
  int32_t m_iRemoteUDPPort;
  bool m_bAccepted;
  std::atomic<bool> m_bInUse;
  bool m_bLive;
  std::atomic<bool> m_bClosing;
  bool m_bActive;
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
  SConnectionChannelContext m_aChannels[2];
  unsigned char m_abyChunkHeader[CHUNK_HEADER_SIZE];
  int32_t m_iChunkFillCount;  // header or body bytes read so far
  uint32_t m_uiMessageSize;   // body length of the chunk being read
  struct SSentMessage {
    uint32_t m_dwNumber = 0;
    std::string m_sText;  // secrets masked
  } m_aSentMessages[SENT_RING];
  int m_iSentIndex;
  int m_iSentCount;
  EConnectionFormat m_cfConnectionFormat;
  int32_t m_evrxReadState;
  int32_t m_iSendMode;
  SConnectionMaintenanceTimes m_MaintenanceTimes;
  // Keep-alive state of the TCP path.
  int32_t m_iTCPSilence;
  int32_t m_iTCPNearState;
  int32_t m_iClosingTicks;
};
