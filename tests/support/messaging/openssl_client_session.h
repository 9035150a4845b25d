// A TLS session in the client role over OpenSSL, for tests that talk to
// real servers: the handshake runs through memory BIOs over the inner
// connection it is given, the server's chain is checked against a CA file
// and its certificate against the host given to Connect. The session is
// verified only when both checks passed. By default a failed check ends
// the handshake; a permissive session finishes it anyway (and stays
// unverified) so that a test can show what its user does with such a peer.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "core/Sticky.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/SecureLayers.h"

namespace vrxtest {

// Runs a TLS client over two memory buffers, so OpenSSL never touches a socket. Events of the
// inner connection reach HandleInner, which feeds the received bytes to OpenSSL and collects the
// decrypted text for Receive. Send goes the other way: it encrypts, and Flush_Locked hands the
// result to the inner connection. SetInternalConnection must come before Connect, and the
// handshake starts when the inner connection reports that it is open. One mutex guards the TLS
// state and the buffers, and the user's manager is called after it is released.
class COpenSSLClientSession : public IStdSecureSession {
 public:
  COpenSSLClientSession(std::string sCAFile, bool bFinishUnverified)
      : m_sCAFile(std::move(sCAFile)), m_bFinishUnverified(bFinishUnverified) {
    m_inner.m_pSession = this;
  }
  ~COpenSSLClientSession() override {
    if (m_pInner) {
      m_pInner->Disconnect();
      m_pInner->Release();
    }
    delete m_pInnerReader;
    if (m_pSSL) SSL_free(m_pSSL);  // frees both BIOs
    if (m_pContext) SSL_CTX_free(m_pContext);
  }

  // ---- IStdSecureSession ----
  void SetLogger(IXMLLogger*) override {}
  void SetInternalConnection(IInternetConnection* pConnection,
                             CBufferedConnectionReader* pReader) override {
    // AddRef comes before Release so that passing the same connection again cannot drop its last
    // reference. The connection is shared by count, while the reader is owned and deleted here.
    if (pConnection) pConnection->AddRef();
    if (m_pInner) m_pInner->Release();
    m_pInner = pConnection;
    delete m_pInnerReader;
    m_pInnerReader = pReader;
  }
  IInternetConnection* GetInternalConnection() override { return m_pInner; }
  void SetServerRole(bool bServer) override { m_bServerRole = bServer; }
  void SetHandshakeDump(bool) override {}
  void Reset() override {}
  void GetConnectionTypeDescription(std::string& sText) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    sText = m_pSSL && m_bHandshakeDone
                ? std::string(SSL_get_version(m_pSSL)) + " " + SSL_get_cipher_name(m_pSSL)
                : std::string();
  }
  bool IsPeerVerified() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_bVerified;
  }

  // ---- IInternetConnection ----
  bool Connect(const char* szHost, bool bResolveNames, int iPort,
               IConnectionProtocolManagement* pManager) override {
    if (m_bServerRole || !m_pInner || !szHost) return false;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      // m_pSSL stays set after a close, so a closed session cannot connect again.
      if (m_pSSL) return false;  // one handshake per session
      m_sHost = szHost;
      m_iPort = iPort;
      m_pManager = pManager;
      m_pContext = SSL_CTX_new(TLS_client_method());
      // No system roots are added, so the CA file alone decides which chains pass.
      if (!m_pContext || SSL_CTX_load_verify_locations(m_pContext, m_sCAFile.c_str(), nullptr) != 1)
        return false;
      SSL_CTX_set_min_proto_version(m_pContext, TLS1_2_VERSION);
      // Without a callback OpenSSL ends the handshake at the first failed check. The callback
      // returns 1 to carry on, while the error stays recorded for Handshake_Locked.
      SSL_CTX_set_verify(m_pContext, SSL_VERIFY_PEER,
                         m_bFinishUnverified ? &ContinueAfterFailedCheck : nullptr);
      m_pSSL = SSL_new(m_pContext);
      if (!m_pSSL) return false;
      BIO* pIn = BIO_new(BIO_s_mem());
      BIO* pOut = BIO_new(BIO_s_mem());
      // The SSL object owns both BIOs from here on. An empty memory BIO reports "try again" rather
      // than end of file, which is why a handshake short of input yields SSL_ERROR_WANT_READ.
      SSL_set_bio(m_pSSL, pIn, pOut);
      SSL_set_tlsext_host_name(m_pSSL, m_sHost.c_str());
      // Makes the host name part of the certificate check, so a mismatch shows up in
      // SSL_get_verify_result like a bad chain does. Length 0 means the name is null-terminated.
      if (X509_VERIFY_PARAM_set1_host(SSL_get0_param(m_pSSL), m_sHost.c_str(), 0) != 1) return false;
      SSL_set_connect_state(m_pSSL);
    }
    // Called without the lock, because an event raised from inside this call would take it in
    // HandleInner. The result speaks for the inner connection only; the handshake is still to
    // come.
    return m_pInner->Connect(szHost, bResolveNames, iPort, &m_inner);
  }
  int Send(const void* pData, int iLength, IDataTransportHandler*) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (!m_bHandshakeDone || m_bClosed || iLength <= 0) return 0;
    // Success takes all iLength bytes, since the memory BIO grows as needed. Ciphertext the inner
    // connection does not accept yet waits in m_sOut.
    const int iWritten = SSL_write(m_pSSL, pData, iLength);
    Flush_Locked();
    return iWritten > 0 ? iWritten : 0;
  }
  int Receive(void* pBuffer, int iSize) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    // A negative size counts as 0. With 10 bytes waiting and iSize 4, the caller gets 4 and 6
    // stay. Closing does not discard the text, so it can still be read afterwards.
    const size_t uCount = std::min(m_sPlain.size(), static_cast<size_t>(std::max(iSize, 0)));
    m_sPlain.copy(static_cast<char*>(pBuffer), uCount);
    m_sPlain.erase(0, uCount);
    return static_cast<int>(uCount);
  }
  EConnectionStatus GetConnectionStatus() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (m_bClosed) return ConnectionDisconnected;
    return m_bHandshakeDone ? ConnectionConnected : ConnectionConnecting;
  }
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    // Tested before m_bClosed, so that a reader drains the remaining text before it sees the end
    // of the queue.
    if (!m_sPlain.empty()) return ReadQueueHasInput;
    if (m_bClosed) return ReadQueueEnded;
    return m_bHandshakeDone ? ReadQueueEmpty : ReadQueueNotReadable;
  }
  int GetAvailableReadQueueLength() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return static_cast<int>(m_sPlain.size());
  }
  int GetAvailableWriteQueueLength() override { return 1 << 20; }
  int GetMaxWriteQueueLength() override { return 1 << 20; }
  long long GetOutputQueueDelayTime() override { return 0; }
  int GetCurrentWriteQueueLength() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    // Counts encrypted bytes, so the figure is larger than the plain text that was sent.
    return static_cast<int>(m_sOut.size());
  }
  void Disconnect() override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      if (m_bClosed) return;
      // Set before the inner connection is closed, so HandleInner drops the events that follow and
      // the user gets no ExtentClosed for its own Disconnect.
      m_bClosed = true;
      if (m_pSSL && m_bHandshakeDone) {
        // Only writes the close alert into the memory BIO; the flush after it offers the alert to
        // the inner connection before that is disconnected.
        SSL_shutdown(m_pSSL);
        Flush_Locked();
      }
    }
    if (m_pInner) m_pInner->Disconnect();
  }
  std::string GetLocalAddress() const override {
    return m_pInner ? m_pInner->GetLocalAddress() : std::string();
  }
  int GetLocalPort() const override { return m_pInner ? m_pInner->GetLocalPort() : 0; }
  void SetLocalAddress(const char* szAddress) override {
    if (m_pInner) m_pInner->SetLocalAddress(szAddress);
  }
  void SetInterfaceName(const wchar_t* wszName) override {
    if (m_pInner) m_pInner->SetInterfaceName(wszName);
  }
  bool HasTimePassedSincePeerNotification(long long llMicroseconds) override {
    return m_pInner && m_pInner->HasTimePassedSincePeerNotification(llMicroseconds);
  }

  // Why the handshake or the checks failed (empty when they did not).
  std::string Failure() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sFailure;
  }
  bool HandshakeDone() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_bHandshakeDone;
  }

 private:
  // The inner connection's events come here.
  struct SInnerManager : IConnectionProtocolManagement {
    // Passes on the extent alone, because Tell reports to the user with the session's own host,
    // port and connection pointer.
    void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                  IInternetConnection*, EConversationExtent eExtent,
                                  INetworkConnectionsProvider*) override {
      m_pSession->HandleInner(eExtent);
    }
    COpenSSLClientSession* m_pSession = nullptr;
  };

  // The check goes on after a failure; SSL_get_verify_result keeps it.
  static int ContinueAfterFailedCheck(int, X509_STORE_CTX*) { return 1; }

  // What the user must be told once the lock is released.
  enum class ETell { Nothing, Opened, Input, Closed };

  void HandleInner(IConnectionProtocolManagement::EConversationExtent eExtent) {
    // Kept alive while the event is handled: the user may let go of it.
    CStickyScope self(this);
    ETell eTell = ETell::Nothing;
    // Kept apart from eTell because one event can both finish the handshake and bring text. Opened
    // is then told first, Input second.
    bool bInput = false;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      // Close_Locked sets this flag, so ExtentClosed is told at most once.
      if (m_bClosed) return;
      switch (eExtent) {
        case IConnectionProtocolManagement::ExtentOpened:
          eTell = Handshake_Locked();
          break;
        case IConnectionProtocolManagement::ExtentInput:
          if (!TakeInner_Locked()) {
            eTell = Close_Locked("connection ended");
          } else if (!m_bHandshakeDone) {
            eTell = Handshake_Locked();
            // Application data may arrive together with the last handshake bytes. It is already
            // out of the inner connection, so no further event need come for it.
            if (eTell == ETell::Opened) bInput = ReadPlain_Locked();
          } else {
            bInput = ReadPlain_Locked();
            // Text that came before the peer's end is still announced, as Input is told ahead of
            // Closed below.
            if (m_bPeerEnded) eTell = Close_Locked("");
          }
          break;
        case IConnectionProtocolManagement::ExtentOutput:
          Flush_Locked();
          break;
        case IConnectionProtocolManagement::ExtentClosed:
          eTell = Close_Locked(m_bHandshakeDone ? "" : "closed during the handshake");
          break;
        default:
          break;
      }
    }
    // The user hears of it without the session's lock: it calls back in.
    if (eTell == ETell::Opened) Tell(IConnectionProtocolManagement::ExtentOpened);
    if (bInput) Tell(IConnectionProtocolManagement::ExtentInput);
    if (eTell == ETell::Closed) {
      // An event raised by this call finds m_bClosed set and is ignored.
      if (m_pInner) m_pInner->Disconnect();
      Tell(IConnectionProtocolManagement::ExtentClosed);
    }
  }

  void Tell(IConnectionProtocolManagement::EConversationExtent eExtent) {
    // Without a manager the handshake still runs, but nobody is told.
    if (m_pManager)
      m_pManager->ManageConnectionProtocol(false, m_sHost.c_str(), "127.0.0.1", m_iPort,
                                           "127.0.0.1", 0, this, eExtent, nullptr);
  }

  ETell Handshake_Locked() {
    const int iResult = SSL_do_handshake(m_pSSL);
    // Flushed before the result is looked at, so that handshake messages and failure alerts both
    // go out.
    Flush_Locked();
    if (iResult == 1) {
      m_bHandshakeDone = true;
      const long lCheck = SSL_get_verify_result(m_pSSL);
      X509* pPeer = SSL_get1_peer_certificate(m_pSSL);
      // The certificate is tested too, because OpenSSL also reports X509_V_OK when the peer
      // presented none.
      m_bVerified = lCheck == X509_V_OK && pPeer != nullptr;
      if (pPeer) X509_free(pPeer);
      // Reached by a permissive session: with an expired certificate, Failure() gives the reason
      // although the user is told Opened.
      if (!m_bVerified) m_sFailure = X509_verify_cert_error_string(lCheck);
      return ETell::Opened;
    }
    const int iError = SSL_get_error(m_pSSL, iResult);
    // The handshake needs more bytes; the next ExtentInput calls this method again.
    if (iError == SSL_ERROR_WANT_READ || iError == SSL_ERROR_WANT_WRITE) return ETell::Nothing;
    const long lCheck = SSL_get_verify_result(m_pSSL);
    return Close_Locked(lCheck != X509_V_OK ? X509_verify_cert_error_string(lCheck)
                                            : "handshake failed");
  }

  ETell Close_Locked(const std::string& sFailure) {
    // The first reason stays. A certificate error noted by a permissive session survives a later
    // close with an empty text.
    if (m_sFailure.empty()) m_sFailure = sFailure;
    m_bClosed = true;
    return ETell::Closed;
  }

  // What the inner connection has into the session's input; false when it ended.
  bool TakeInner_Locked() {
    char vBuffer[16384];
    for (;;) {
      const int iRead = m_pInnerReader ? m_pInnerReader->Read(vBuffer, sizeof(vBuffer), false)
                                       : m_pInner->Receive(vBuffer, sizeof(vBuffer));
      if (iRead <= 0) break;
      // A memory BIO grows to take the whole block, so no rest has to be kept.
      BIO_write(SSL_get_rbio(m_pSSL), vBuffer, iRead);
    }
    return m_pInner->GetReadQueueStatus() != ReadQueueEnded;
  }

  // Decrypts what arrived; true when there is plain text to read.
  bool ReadPlain_Locked() {
    char vBuffer[16384];
    for (;;) {
      // One call returns at most one record, up to 16384 bytes. If 40000 bytes arrive as records
      // of 16384, 16384 and 7232, three reads succeed and the fourth asks for more input.
      const int iRead = SSL_read(m_pSSL, vBuffer, sizeof(vBuffer));
      if (iRead > 0) {
        m_sPlain.append(vBuffer, static_cast<size_t>(iRead));
        continue;
      }
      const int iError = SSL_get_error(m_pSSL, iRead);
      // Covers the peer's close alert and real errors alike; both end the session.
      if (iError != SSL_ERROR_WANT_READ && iError != SSL_ERROR_WANT_WRITE) m_bPeerEnded = true;
      break;
    }
    // Reading can produce output as well, such as an alert or a key update reply.
    Flush_Locked();
    // Also true when the text is left over from an earlier event.
    return !m_sPlain.empty();
  }

  // Hands the session's output to the inner connection.
  void Flush_Locked() {
    char vBuffer[16384];
    BIO* pOut = SSL_get_wbio(m_pSSL);
    for (;;) {
      const int iRead = BIO_read(pOut, vBuffer, sizeof(vBuffer));
      if (iRead <= 0) break;
      m_sOut.append(vBuffer, static_cast<size_t>(iRead));
    }
    if (m_sOut.empty() || !m_pInner) return;
    // Runs with m_mtx held, so the inner connection must not report events from within Send.
    const int iSent = m_pInner->Send(m_sOut.data(), static_cast<int>(m_sOut.size()), nullptr);
    // If 5000 bytes wait and 3000 are taken, the other 2000 stay in front for the next flush. TLS
    // records must arrive complete and in order.
    if (iSent > 0) m_sOut.erase(0, static_cast<size_t>(iSent));
  }

  // Not recursive: methods ending in _Locked expect the caller to hold it and must not call the
  // public methods that lock.
  std::mutex m_mtx;
  const std::string m_sCAFile;
  const bool m_bFinishUnverified;
  bool m_bServerRole = false;
  SInnerManager m_inner;
  IInternetConnection* m_pInner = nullptr;
  CBufferedConnectionReader* m_pInnerReader = nullptr;
  // A plain pointer without a reference, so the manager must outlive the session's events.
  IConnectionProtocolManagement* m_pManager = nullptr;
  std::string m_sHost;
  int m_iPort = 0;
  SSL_CTX* m_pContext = nullptr;
  SSL* m_pSSL = nullptr;
  bool m_bHandshakeDone = false;
  bool m_bVerified = false;
  bool m_bClosed = false;
  bool m_bPeerEnded = false;
  std::string m_sPlain;    // decrypted, not yet read
  std::string m_sOut;      // encrypted, not yet taken by the inner connection
  std::string m_sFailure;
};

// Makes the sessions above for a hub or a client; keeps the last one made.
class COpenSSLSessionFactory : public ISecureLayersFactory {
 public:
  explicit COpenSSLSessionFactory(std::string sCAFile, bool bFinishUnverified = false)
      : m_sCAFile(std::move(sCAFile)), m_bFinishUnverified(bFinishUnverified) {}
  IStdSecureSession* CreateStdSecureSession() override {
    auto* pSession =
        new AutoDeleteThreadObjectImpl<COpenSSLClientSession>(m_sCAFile, m_bFinishUnverified);
    m_pLast.Reset(pSession);
    return pSession;
  }
  ISecureInternetConnection* CreateSecureInternetConnection() override { return nullptr; }
  // Gives the concrete type, so a test can ask Failure() and HandshakeDone().
  COpenSSLClientSession* Last() { return m_pLast.Get(); }

 private:
  const std::string m_sCAFile;
  const bool m_bFinishUnverified;
  CStickyPtr<COpenSSLClientSession> m_pLast;
};

}  // namespace vrxtest
