// CSecureInternetConnection: the own secure packet session made to look like
// an ordinary connection. What its user sends goes to its SecureSession and
// leaves, as packets, through the inner connection; what arrives through
// the inner reader is cut into whole packets, handed to the session, and
// the decoded data is read back out like a plain byte stream, one decoded
// packet at a time.
//
// Lock: m_mtx guards all of the wrapper's state and serialises the session
// (which has no lock): Send, Reset, the packet assembly and the reads all
// take it, so a Reset from the hub's thread never meets a half-assembled
// packet. The inner connection's Send and the inner reader are called with
// it held; they call nothing back into the wrapper (the session's
// transport-done callbacks only release references). Connect, Reconnect and
// Disconnect reach the inner connection after the lock is released, since a
// connection may tell its manager from inside them; the caller's transport
// handler in Send is told after the lock is released as well.
//
// Ownership: the inner connection and reader are the connection context's
// and outlive the wrapper (not counted). The session is counted: the
// wrapper holds one reference, every packet still with the transport one
// more.
#pragma once

#include <string>

#include "core/Locks.h"
#include "core/MemBlock.h"
#include "core/MultipleLoggers.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/SecureLayers.h"
#include "security/securesession/SecureSession.h"

class CSecureInternetConnection : public ISecureInternetConnection, public ISecureSessionHandler {
 public:
  CSecureInternetConnection();
  ~CSecureInternetConnection() override;
  CSecureInternetConnection(const CSecureInternetConnection&) = delete;
  CSecureInternetConnection& operator=(const CSecureInternetConnection&) = delete;

  // ---- ISecureInternetConnection ----
  void SetWrappedConnection(IInternetConnection* pConnection, CBufferedConnectionReader* pReader) override
      EXCLUDES(m_mtx);
  void SetLogger(IXMLLogger* pLogger) override EXCLUDES(m_mtx);
  // A fresh session, empty buffers, not failed: ready for a new handshake.
  void Reset() override EXCLUDES(m_mtx);

  // ---- IConnection / IInternetConnection ----
  void Disconnect() override EXCLUDES(m_mtx);
  int GetCurrentWriteQueueLength() override EXCLUDES(m_mtx);
  // -1 when failed (or when this send failed the wrapper, or the inner
  // connection took less than a packet), else the length.
  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override EXCLUDES(m_mtx);
  int Receive(void* pBuffer, int iSize) override EXCLUDES(m_mtx);
  EConnectionStatus GetConnectionStatus() override EXCLUDES(m_mtx);
  EReconnectResult Reconnect() override EXCLUDES(m_mtx);
  EReadQueueStatus GetReadQueueStatus() override EXCLUDES(m_mtx);
  int GetAvailableReadQueueLength() override EXCLUDES(m_mtx);
  int GetAvailableWriteQueueLength() override EXCLUDES(m_mtx);
  int GetMaxWriteQueueLength() override EXCLUDES(m_mtx);
  long long GetOutputQueueDelayTime() override EXCLUDES(m_mtx);
  std::string GetLocalAddress() const override EXCLUDES(m_mtx);
  int GetLocalPort() const override EXCLUDES(m_mtx);
  void SetLocalAddress(const char* szAddress) override EXCLUDES(m_mtx);
  void SetInterfaceName(const wchar_t* wszName) override EXCLUDES(m_mtx);
  bool Connect(const char* szHost, bool bResolveNames, int iPort, IConnectionProtocolManagement* pManager) override
      EXCLUDES(m_mtx);
  bool HasTimePassedSincePeerNotification(long long llMicroseconds) override EXCLUDES(m_mtx);

  // ---- ISecureSessionHandler (called by the session, m_mtx held) ----
  void WriteEncryptedBuffer(const void* pData, int iLength, IDataTransportHandler* pHandler,
                            bool bHandshake) override;
  void WriteDecryptedBuffer(const void* pData, int iLength) override;
  void SecureSessionReportMessage(const std::wstring& wsText) override;
  void SecureSessionReportError(const std::wstring& wsText) override;

  bool IsFailed() const EXCLUDES(m_mtx);
  // The session's state (the content type it expects next).
  ESecureContentType GetSessionState() const EXCLUDES(m_mtx);

 private:
  // True when a whole packet is in the packet buffer.
  bool FetchEncodedPacket_Unprotected() REQUIRES(m_mtx);
  // A whole packet to the session, unless decoded bytes are still unread.
  void ProcessNextSecurePacket_Unprotected() REQUIRES(m_mtx);
  void Reset_Unprotected() REQUIRES(m_mtx);
  int DecodedWaiting_Unprotected() const REQUIRES(m_mtx) { return m_iDecodedLength - m_iReadPosition; }
  IInternetConnection* Inner() const EXCLUDES(m_mtx);

  mutable CMutualExclusion m_mtx;
  CBufferedConnectionReader* m_pInnerReader GUARDED_BY(m_mtx) = nullptr;
  CMemBlockPtr m_mbDecoded GUARDED_BY(m_mtx);
  CMemBlockPtr m_mbPacket GUARDED_BY(m_mtx);
  int m_iDecodedLength GUARDED_BY(m_mtx) = 0;
  int m_iReadPosition GUARDED_BY(m_mtx) = 0;
  int m_iFetched GUARDED_BY(m_mtx) = 0;
  uint32_t m_dwWanted GUARDED_BY(m_mtx) = securepacket::kLengthPrefix;
  int m_iLastWriteResult GUARDED_BY(m_mtx) = 0;
  IInternetConnection* m_pInner GUARDED_BY(m_mtx) = nullptr;
  SecureSession* m_pSession GUARDED_BY(m_mtx) = nullptr;  // counted
  bool m_bFailed GUARDED_BY(m_mtx) = false;
  IXMLLogger* m_pLogger GUARDED_BY(m_mtx) = nullptr;
};
