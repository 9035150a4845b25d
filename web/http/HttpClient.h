// CHttpClient: the unit's small HTTP and RTSP client. It opens one TCP
// connection through a network provider (on every interface at once when
// none is named, keeping the first in interface order that connected),
// sends a GET of its own or a request text the caller built, and reads the
// reply (CHttpReplyReader) into an IFileWriter. The calling thread blocks
// until the reply is complete, the connection ends, or the time-out passes.
//
// Results of Get and Request: the content length (0 or more) for a status
// 200..299; otherwise the negated status, with -444 no connection or none
// before any body byte, -524 no complete reply in time (a late reply is
// dropped: the connection is closed), -1 the request could not be sent.
//
// Threads and lock: the caller runs Connect, Get and Request; the
// connection's input thread runs ManageConnectionProtocol. m_mtx guards the
// reader and the connection pointer; the caller waits on the events without
// it. One request at a time.
#pragma once

#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "transport/ConnectionInterfaces.h"
#include "web/http/HttpReplyReader.h"

class ITextLogger;

class CHttpClient final : public IConnectionProtocolManagement {
 public:
  static constexpr unsigned long kConnectTimeoutMs = 60000;

  CHttpClient() = default;
  ~CHttpClient();
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  // Provider, interface name and local address (both may be null), host,
  // port. False when no connection came up (a refused connect fails at
  // once, without waiting for the time-out).
  [[nodiscard]] bool Connect(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterface,
                             const char* szLocalAddress, const char* szHost, int iPort);
  long long Get(const char* szPath, IFileWriter* pWriter, unsigned long ulTimeoutMs);
  long long Request(const char* pText, int iLength, IFileWriter* pWriter, unsigned long ulTimeoutMs);
  bool GetHeaderValue(const std::string& sName, std::string& sValue);
  std::string GetContentType();
  int GetStatus();
  bool IsConnected();
  void Disconnect();
  // Lines end at CR, LF or CR LF (an action camera's replies).
  void SetLineMode(bool bAnyEnd);
  void SetUserAgent(const std::string& sAgent) { m_sUserAgent = sAgent; }

  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override;

 private:
  long long Exchange(const char* pText, int iLength, IFileWriter* pWriter, unsigned long ulTimeoutMs,
                     long long llInitialLength);
  void Read(IInternetConnection* pConnection);
  // The connection ended: a reply read until the close is complete.
  void HandleClosed(IInternetConnection* pConnection);
  void ReleaseConnections();
  // Ends a connection of this client; its manager calls are over on return.
  void LetGo(IInternetConnection* pConnection);

  CMutualExclusion m_mtx;
  CStickyPtr<IInternetConnection> m_pConnection GUARDED_BY(m_mtx);
  std::vector<CStickyPtr<IInternetConnection>> m_vPending GUARDED_BY(m_mtx);  // connecting
  // Closed by the peer, kept until let go: the close's call may still be
  // under way on the connection's thread.
  std::vector<CStickyPtr<IInternetConnection>> m_vEnded GUARDED_BY(m_mtx);
  CHttpReplyReader m_Reader GUARDED_BY(m_mtx);
  bool m_bAwaiting GUARDED_BY(m_mtx) = false;  // a request is waiting for its reply
  int m_iConnectEvents GUARDED_BY(m_mtx) = 0;   // openings and failures while connecting
  CWinEvent m_evConnected;
  CWinEvent m_evReply;
  std::string m_sHost;
  int m_iPort = 0;
  std::string m_sUserAgent = "VRX";
};
