// CFCMXMPPClient: this unit's connection, as an application server, to the
// push service's XMPP connection server, for one application. It runs the
// stream over a TLS session in the client role (SASL PLAIN, then resource
// binding), sends data messages to mobile devices by registration token,
// acknowledges their upstream messages and reports upstream data and
// undeliverable devices to its IFCMAppCallback.
//
// Locks: m_mtxRead serialises the connection's events (reading, state
// changes made by the input); m_mtxSend guards every write, the queue, the
// state and the counters. The callback is called with m_mtxRead held only;
// m_mtxSend is never held while calling out of the client.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/Sticky.h"
#include "messaging/connection/SecureLayers.h"
#include "messaging/hub/HubServices.h"
#include "messaging/hub/XMPPTagReader.h"
#include "transport/ConnectionInterfaces.h"

class CBufferedConnectionReader;
class CEasyXMLNode;

// Where the client connects and the names it uses there.
struct SFCMServiceEndpoint {
  std::string sHost = "fcm-xmpp.googleapis.com";
  int iPort = 5235;
  std::string sDomain = "fcm.googleapis.com";        // the "to" of the stream opening
  std::string sSenderDomain = "fcm.googleapis.com";  // after "@" in the SASL user name
};

class CFCMXMPPClient final : public IConnectionProtocolManagement {
 public:
  enum EProtocolState : int {
    PS_INVALID = 0,
    PS_CONNECTING = 1,
    PS_CONNECTED = 2,
    PS_AUTHENTICATING = 3,
    PS_AUTH_FAILURE = 4,
    PS_AUTHENTICATED = 5,
    PS_BIND = 6,
    PS_READY = 7,
    PS_DRAINING = 8,
    PS_CLOSING = 9,
    PS_DISCONNECTED = 10,
  };
  static const char* const s_vszProtocolStateStrings[11];
  static constexpr int kMaxQueuedMessages = 20;
  static constexpr unsigned int kReaderSize = 131072;
  static constexpr size_t kMaxInputText = 1048576;

  CFCMXMPPClient();
  ~CFCMXMPPClient();
  CFCMXMPPClient(const CFCMXMPPClient&) = delete;
  CFCMXMPPClient& operator=(const CFCMXMPPClient&) = delete;

  // Set before Connect.
  void SetParameters(const std::string& sAppName, long long llSenderID,
                     const std::string& sServerKey);
  void SetEndpoint(const SFCMServiceEndpoint& endpoint);
  void SetLogger(IXMLLogger* pLogger);
  void SetCallback(IFCMAppCallback* pCallback) { m_pCallback = pCallback; }
  void SetSecureLayersFactory(ISecureLayersFactory* pFactory) { m_pSecureFactory = pFactory; }
  const std::string& GetAppName() const { return m_sAppName; }

  // Starts the connection; false when it could not be started.
  bool Connect(INetworkConnectionsProvider* pProvider);
  // State 9, then Disconnect.
  void Close();
  // Sends the stream end and closes the TLS session.
  void Disconnect();

  // Sends at once when ready, else queues (at most 20); false when refused.
  bool EnqueueDataMessage(const char* szToken, const void* pData, int iLength);
  void GetStatistics(SFCMClientStatisticEntry* pRow);
  EProtocolState GetState();

  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override;

 private:
  struct SOutputMessageQueueEntry {
    std::string sToken;
    std::string sData;
  };

  // Writers (m_mtxSend held).
  bool Write_Unprotected(const std::string& sText) REQUIRES(m_mtxSend);
  bool SendStreamIntention_Unprotected() REQUIRES(m_mtxSend);
  bool SendStreamEnd_Unprotected() REQUIRES(m_mtxSend);
  void SendAuthenticationReply_Unprotected() REQUIRES(m_mtxSend);
  bool SendBindRequest_Unprotected() REQUIRES(m_mtxSend);
  bool SendDataMessage_Unprotected(const std::string& sToken, const void* pData, int iLength)
      REQUIRES(m_mtxSend);
  bool AckDataMessage_Unprotected(const std::string& sToken, const std::string& sMessageID)
      REQUIRES(m_mtxSend);
  int EmptyOutputMessageQueue_Unprotected() REQUIRES(m_mtxSend);
  bool SendGcm_Unprotected(const std::string& sJSON) REQUIRES(m_mtxSend);

  // Reader (m_mtxRead held).
  void Read() REQUIRES(m_mtxRead);
  void HandleConnected() REQUIRES(m_mtxRead);
  void HandleDisconnected() REQUIRES(m_mtxRead);
  void HandleInputXML(const std::string& sText) REQUIRES(m_mtxRead);
  void HandleMessage(CEasyXMLNode& xnMessage) REQUIRES(m_mtxRead);
  void LogText(const wchar_t* wszWhat, const std::string& sText);
  void LogReaderError() REQUIRES(m_mtxRead);

  CMutualExclusion m_mtxRead;
  CMutualExclusion m_mtxSend ACQUIRED_AFTER(m_mtxRead);

  EProtocolState m_eState GUARDED_BY(m_mtxSend) = PS_INVALID;
  CStickyPtr<IStdSecureSession> m_pSession GUARDED_BY(m_mtxSend);
  std::unique_ptr<CBufferedConnectionReader> m_pReader GUARDED_BY(m_mtxRead);
  CXMPPTagReader m_TagReader GUARDED_BY(m_mtxRead);
  std::string m_sPending GUARDED_BY(m_mtxRead);  // read and not yet tokenized
  bool m_bReading GUARDED_BY(m_mtxRead) = false;
  std::deque<SOutputMessageQueueEntry> m_Queue GUARDED_BY(m_mtxSend);

  CStickyPtr<IXMLLogger> m_pLogger;  // set before Connect
  IFCMAppCallback* m_pCallback = nullptr;
  ISecureLayersFactory* m_pSecureFactory = nullptr;
  std::string m_sAppName;
  std::string m_sServerKey;  // never logged
  long long m_llSenderID = 0;
  SFCMServiceEndpoint m_Endpoint;
  std::string m_sMessageIDPrefix;

  int m_iSent GUARDED_BY(m_mtxSend) = 0;
  int m_iAcks GUARDED_BY(m_mtxSend) = 0;
  int m_iNacks GUARDED_BY(m_mtxSend) = 0;
  int m_iReceipts GUARDED_BY(m_mtxSend) = 0;
  int m_iUpstream GUARDED_BY(m_mtxSend) = 0;
  int m_iLost GUARDED_BY(m_mtxSend) = 0;
  int m_iControls GUARDED_BY(m_mtxSend) = 0;
};
