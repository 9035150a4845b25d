// A scripted TLS session for the push-messaging client: what the client
// writes is kept, what the test feeds is what the client reads, and the
// test decides whether the server counted as verified. The provider hands
// out fake TCP connections for the session to wrap.
#pragma once

#include <string>

#include "core/Sticky.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/SecureLayers.h"
#include "support/transport/fake_connection.h"
#include "support/transport/fake_provider.h"

namespace vrxtest {

// Stands in for the encrypted layer with two in-memory strings, one for each direction, and does
// no encryption or network I/O. Connect stores the manager, Event reports a connection stage to
// it, and Feed queues bytes before raising the input event, which the client answers through
// Receive. Disconnect sets a closed flag that Send, the connection status and the read queue
// status all consult. The factory below creates these sessions and remembers the latest one, so a
// test can reach the session its client was given.
class CScriptedTLSSession : public IStdSecureSession {
 public:
  ~CScriptedTLSSession() override {
    delete m_pInnerReader;
    if (m_pInner) m_pInner->Release();
  }
  void SetLogger(IXMLLogger*) override {}
  // Takes ownership of the reader, which is deleted on replacement or destruction, but holds only
  // a counted reference on the connection.
  void SetInternalConnection(IInternetConnection* pConnection,
                             CBufferedConnectionReader* pReader) override {
    // The new reference is taken before the old one is dropped, so setting the same connection
    // again cannot free it in between.
    if (pConnection) pConnection->AddRef();
    if (m_pInner) m_pInner->Release();
    m_pInner = pConnection;
    delete m_pInnerReader;
    m_pInnerReader = pReader;
  }
  IInternetConnection* GetInternalConnection() override { return m_pInner; }
  void SetServerRole(bool bServer) override { m_bServer = bServer; }
  void SetHandshakeDump(bool) override {}
  void Reset() override {}
  void GetConnectionTypeDescription(std::string& sText) override { sText = "test"; }
  bool IsPeerVerified() override { return m_bVerified; }

  int Send(const void* pData, int iLength, IDataTransportHandler*) override {
    if (m_bClosed) return 0;
    m_sWritten.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return iLength;
  }
  // Hands out at most iSize bytes and keeps the rest for the next call: with 10 bytes queued and
  // iSize 4, it returns 4 and leaves 6. An empty queue gives 0.
  int Receive(void* pBuffer, int iSize) override {
    const size_t uCount = std::min(m_sInput.size(), static_cast<size_t>(iSize));
    m_sInput.copy(static_cast<char*>(pBuffer), uCount);
    m_sInput.erase(0, uCount);
    return static_cast<int>(uCount);
  }
  EConnectionStatus GetConnectionStatus() override {
    return m_bClosed ? ConnectionDisconnected : ConnectionConnected;
  }
  // Only counts the attempt and returns the preset result; m_bClosed stays as it was.
  EReconnectResult Reconnect() override {
    ++m_iReconnects;
    return m_eReconnect;
  }
  EReadQueueStatus GetReadQueueStatus() override {
    // Unread input takes precedence over the closed flag, so bytes fed before a Disconnect can
    // still be drained before the queue reports its end.
    return m_sInput.empty() ? (m_bClosed ? ReadQueueEnded : ReadQueueEmpty) : ReadQueueHasInput;
  }
  int GetAvailableReadQueueLength() override { return static_cast<int>(m_sInput.size()); }
  int GetAvailableWriteQueueLength() override { return 1 << 20; }
  int GetMaxWriteQueueLength() override { return 1 << 20; }
  long long GetOutputQueueDelayTime() override { return 0; }
  int GetCurrentWriteQueueLength() override { return 0; }
  void Disconnect() override { m_bClosed = true; }
  std::string GetLocalAddress() const override { return "127.0.0.1"; }
  int GetLocalPort() const override { return 0; }
  void SetLocalAddress(const char*) override {}
  void SetInterfaceName(const wchar_t*) override {}
  // Raises no event itself; the test reports progress through Event afterwards.
  bool Connect(const char* szHost, bool, int iPort, IConnectionProtocolManagement* pManager) override {
    m_sHost = szHost ? szHost : "";
    m_iPort = iPort;
    m_pManager = pManager;
    return m_bStarts;
  }
  bool HasTimePassedSincePeerNotification(long long) override { return false; }

  // The connection's events as the transport would report them.
  void Event(IConnectionProtocolManagement::EConversationExtent eExtent) {
    // Needs an earlier Connect, since m_pManager is null until then.
    m_pManager->ManageConnectionProtocol(false, m_sHost.c_str(), "127.0.0.1", m_iPort, "127.0.0.1",
                                         0, this, eExtent, nullptr);
  }
  void Feed(const std::string& sBytes) {
    m_sInput += sBytes;
    Event(IConnectionProtocolManagement::ExtentInput);
  }
  // What the client wrote since the last call.
  std::string TakeWritten() {
    std::string s;
    s.swap(m_sWritten);
    return s;
  }

  bool m_bVerified = true;
  bool m_bStarts = true;
  // Starts as true so that a client's SetServerRole(false) leaves a visible change.
  bool m_bServer = true;
  bool m_bClosed = false;
  int m_iReconnects = 0;
  EReconnectResult m_eReconnect = ReconnectStarted;
  std::string m_sHost;
  int m_iPort = 0;
  std::string m_sInput;
  std::string m_sWritten;
  IConnectionProtocolManagement* m_pManager = nullptr;

 private:
  IInternetConnection* m_pInner = nullptr;
  CBufferedConnectionReader* m_pInnerReader = nullptr;
};

class CScriptedSessionFactory : public ISecureLayersFactory {
 public:
  IStdSecureSession* CreateStdSecureSession() override {
    m_pLast = new AutoDeleteThreadObjectImpl<CScriptedTLSSession>();
    // Copied at creation, so changing the factory's flag later does not affect a session already
    // handed out.
    m_pLast->m_bVerified = m_bVerified;
    return m_pLast;
  }
  ISecureInternetConnection* CreateSecureInternetConnection() override { return nullptr; }
  bool m_bVerified = true;
  CScriptedTLSSession* m_pLast = nullptr;  // held by the client
};

// Hands out fake TCP connections.
class CFakeTcpProvider : public CFakeProvider {
 public:
  IInternetConnection* CreateConnectionObject() override { return NewFakeConnection(); }
};

}  // namespace vrxtest
