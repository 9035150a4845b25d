// CSecureInternetConnection: packet assembly from the inner reader, the
// decoded stream, and the session's way out through the inner connection.
#include "security/securesession/SecureInternetConnection.h"

#include <cstring>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"

using namespace securepacket;

// Puts an encrypting session between its callers and an inner connection. Incoming bytes gather in
// m_mbPacket until a packet is whole, the session decodes it and hands the data back through
// WriteDecryptedBuffer, and Receive gives it out from m_mbDecoded. Outgoing data goes through Send
// to the session, which calls WriteEncryptedBuffer to reach the inner connection. m_mtx guards all
// this state, and the session's callbacks expect it to be held already. A reported error sets
// m_bFailed, which stops fetching and sending until a reset.
CSecureInternetConnection::CSecureInternetConnection() {
  CMutexProtection lock(m_mtx);
  m_mbDecoded.Create(kBufferSize);
  m_mbPacket.Create(kBufferSize);
  m_pSession = new AutoDeleteThreadObjectImpl<SecureSession>();
  m_pSession->AddRef();
  m_pSession->m_pHandler = this;
}

CSecureInternetConnection::~CSecureInternetConnection() {
  SecureSession* pSession;
  {
    CMutexProtection lock(m_mtx);
    // The pointer is kept in a local so that the reference can be given back after the lock is
    // released, when the member is already null.
    pSession = m_pSession;
    m_pSession = nullptr;
    // A packet still with the transport may release the session later.
    pSession->m_pHandler = nullptr;
    pSession->m_pLogger = nullptr;
  }
  pSession->Release();
}

void CSecureInternetConnection::SetWrappedConnection(IInternetConnection* pConnection,
                                                     CBufferedConnectionReader* pReader) {
  CMutexProtection lock(m_mtx);
  // Neither pointer is owned: both must stay valid until they are replaced or this object is gone.
  // A session in progress and a partly fetched packet are left as they are; Reset clears those.
  m_pInner = pConnection;
  m_pInnerReader = pReader;
}

void CSecureInternetConnection::SetLogger(IXMLLogger* pLogger) {
  CMutexProtection lock(m_mtx);
  m_pLogger = pLogger;
  // The session holds its own copy of the pointer, so both must change together.
  m_pSession->m_pLogger = pLogger;
}

void CSecureInternetConnection::Reset() {
  CMutexProtection lock(m_mtx);
  Reset_Unprotected();
}

void CSecureInternetConnection::Reset_Unprotected() {
  FUNC_STATE_ENTRY("SIC::Reset");
  m_pSession->Reset();
  m_bFailed = false;
  m_iDecodedLength = 0;
  m_iReadPosition = 0;
  // A half-fetched packet is given up here. With nothing fetched, the next fetch starts again at a
  // length prefix.
  m_iFetched = 0;
  m_dwWanted = 0;
  m_iLastWriteResult = 0;
}

IInternetConnection* CSecureInternetConnection::Inner() const {
  CMutexProtection lock(m_mtx);
  // The pointer is copied under the lock but used by callers after it is released, so a slow
  // Connect or Disconnect does not block the other methods. The inner connection must outlive such
  // a call.
  return m_pInner;
}

bool CSecureInternetConnection::IsFailed() const {
  CMutexProtection lock(m_mtx);
  return m_bFailed;
}

ESecureContentType CSecureInternetConnection::GetSessionState() const {
  CMutexProtection lock(m_mtx);
  return m_pSession->GetState();
}

// ---- Packets in ----

bool CSecureInternetConnection::FetchEncodedPacket_Unprotected() {
  FUNC_STATE_ENTRY("SIC::Fetch");
  if (m_bFailed || !m_pInnerReader) return false;
  if (m_iFetched == 0) m_dwWanted = kLengthPrefix;
  // Runs in two stages: first the prefix, then the whole length it states, which includes the
  // prefix. If 60 bytes of a 100-byte packet have arrived, m_iFetched stays at 60 and the next
  // call asks for the other 40.
  while (static_cast<uint32_t>(m_iFetched) < m_dwWanted) {
    if (m_pInnerReader->GetReadQueueStatus() != IConnection::ReadQueueHasInput) return false;
    // Asks only for the bytes still missing, so the start of the next packet stays in the inner
    // reader.
    const int iRead =
        m_pInnerReader->Read(m_mbPacket.m_pData + m_iFetched, static_cast<int>(m_dwWanted) - m_iFetched, false);
    if (iRead > 0) m_iFetched += iRead;
    if (static_cast<uint32_t>(m_iFetched) < m_dwWanted) return false;
    if (m_dwWanted == kLengthPrefix) {
      m_dwWanted = ReadSecurePacketValue(m_mbPacket.m_pData + kOffsetLength, 4);
      // The stated length must be checked before the loop reads on, because m_mbPacket holds only
      // kBufferSize bytes. The report sets m_bFailed, so the bad packet is not tried again.
      if (m_dwWanted > kBufferSize) {
        SecureSessionReportError(L"Fetch buffer overflow");
        return false;
      }
      // Shorter than header and pad: its first 8 bytes would count as the
      // whole packet, with a length its header does not state.
      if (m_dwWanted < kMinimumPacket) {
        SecureSessionReportError(L"Fetch buffer underflow");
        return false;
      }
    }
  }
  return true;
}

void CSecureInternetConnection::ProcessNextSecurePacket_Unprotected() {
  FUNC_STATE_ENTRY("SIC::Process");
  // WriteDecryptedBuffer overwrites m_mbDecoded from its start, so the next packet must wait until
  // the last one has been read out.
  if (DecodedWaiting_Unprotected() > 0) return;
  if (!FetchEncodedPacket_Unprotected()) return;
  const int iLength = m_iFetched;
  // Cleared before the session runs, so the next fetch begins a new packet whatever the session
  // makes of this one.
  m_iFetched = 0;
  m_pSession->ReceiveSecurePacket(m_mbPacket.m_pData, iLength);
}

int CSecureInternetConnection::Receive(void* pBuffer, int iSize) {
  FUNC_STATE_ENTRY("SIC::Receive");
  CMutexProtection lock(m_mtx);
  if (DecodedWaiting_Unprotected() <= 0) {
    m_iDecodedLength = 0;
    m_iReadPosition = 0;
    ProcessNextSecurePacket_Unprotected();
  }
  // Counted again because a packet may yield no data. With 10 bytes waiting and a size of 4,
  // successive calls return 4, 4 and 2.
  const int iWaiting = DecodedWaiting_Unprotected();
  const int iCount = iSize < iWaiting ? iSize : iWaiting;
  if (iCount <= 0) return 0;
  memcpy(pBuffer, m_mbDecoded.m_pData + m_iReadPosition, static_cast<size_t>(iCount));
  m_iReadPosition += iCount;
  if (m_iReadPosition >= m_iDecodedLength) {
    m_iDecodedLength = 0;
    m_iReadPosition = 0;
  }
  return iCount;
}

IConnection::EReadQueueStatus CSecureInternetConnection::GetReadQueueStatus() {
  CMutexProtection lock(m_mtx);
  if (m_bFailed) return ReadQueueEnded;
  // Asking for the status also takes in a packet, so polling moves the session forward even when
  // no data comes out. The failure flag is tested again afterwards because that packet may have
  // set it.
  ProcessNextSecurePacket_Unprotected();
  if (m_bFailed) return ReadQueueEnded;
  if (DecodedWaiting_Unprotected() > 0) return ReadQueueHasInput;
  if (!m_pInnerReader) return ReadQueueEnded;
  const EReadQueueStatus eInner = m_pInnerReader->GetReadQueueStatus();
  // Bytes are waiting, but no whole packet yet.
  return eInner == ReadQueueHasInput ? ReadQueueEmpty : eInner;
}

int CSecureInternetConnection::GetAvailableReadQueueLength() {
  CMutexProtection lock(m_mtx);
  if (m_bFailed) return 0;
  if (DecodedWaiting_Unprotected() > 0) return DecodedWaiting_Unprotected();
  // With no bytes in the inner reader there is no packet to complete.
  if (!m_pInnerReader || m_pInnerReader->GetAvailableReadQueueLength() == 0) return 0;
  ProcessNextSecurePacket_Unprotected();
  return m_bFailed ? 0 : DecodedWaiting_Unprotected();
}

// ---- Data out ----

int CSecureInternetConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  FUNC_STATE_ENTRY("SIC::Send");
  int iResult;
  {
    CMutexProtection lock(m_mtx);
    if (m_bFailed) return -1;
    // The session reports through this field, by way of WriteEncryptedBuffer. It stays 0 if
    // nothing is written during the call, and that still counts as success.
    m_iLastWriteResult = 0;
    // The caller's handler is not passed on. It is told below, once the lock is released, so it
    // may call back into this object.
    m_pSession->SendSecurePacket(pData, iLength, nullptr);
    // Data the session refused (too long) is not sent: no success for it.
    iResult = (m_bFailed || m_iLastWriteResult < 0) ? -1 : iLength;
  }
  // The session has encoded or copied the block.
  TellTransportDone(pHandler, pData, iLength, ETransportDone::Success);
  return iResult;
}

void CSecureInternetConnection::WriteEncryptedBuffer(const void* pData, int iLength, IDataTransportHandler* pHandler,
                                                     bool /*bHandshake*/) {
  m_mtx.AssertHeld();
  const int iSent = m_pInner ? m_pInner->Send(pData, iLength, pHandler) : 0;
  // A connection tells the handler only of what it accepted: the session's
  // reference for a refused packet is given back here.
  if (iSent <= 0) TellTransportDone(pHandler, pData, iLength, ETransportDone::TcpBlockDropped);
  // A partly accepted packet counts as a failure, so Send returns -1 for it.
  m_iLastWriteResult = iSent == iLength ? iSent : -1;
}

void CSecureInternetConnection::WriteDecryptedBuffer(const void* pData, int iLength) {
  m_mtx.AssertHeld();
  // A negative length becomes 0 and a long one is cut to kBufferSize, which keeps the copy inside
  // m_mbDecoded.
  const int iCopy = iLength < 0 ? 0 : (iLength > static_cast<int>(kBufferSize) ? static_cast<int>(kBufferSize) : iLength);
  if (iCopy) memcpy(m_mbDecoded.m_pData, pData, static_cast<size_t>(iCopy));
  m_iDecodedLength = iCopy;
  m_iReadPosition = 0;
}

void CSecureInternetConnection::SecureSessionReportMessage(const std::wstring& wsText) {
  m_mtx.AssertHeld();
  CXMLLogMessage::SendSevereText(m_pLogger, IBaseLogger::Status, wsText.c_str());
}

void CSecureInternetConnection::SecureSessionReportError(const std::wstring& wsText) {
  m_mtx.AssertHeld();
  // From here on Send returns -1 and the read status is ended; Reset_Unprotected clears the flag.
  m_bFailed = true;
  CXMLLogMessage::SendSevereText(m_pLogger, IBaseLogger::Error, wsText.c_str());
}

// ---- Passed to the inner connection ----

void CSecureInternetConnection::Disconnect() {
  Reset();
  if (IInternetConnection* pInner = Inner()) pInner->Disconnect();
}

IConnection::EReconnectResult CSecureInternetConnection::Reconnect() {
  // The session and any half-read packet belong to the old stream, so they are cleared before the
  // inner connection starts a new one.
  Reset();
  IInternetConnection* pInner = Inner();
  return pInner ? pInner->Reconnect() : ReconnectNotPossible;
}

bool CSecureInternetConnection::Connect(const char* szHost, bool bResolveNames, int iPort,
                                        IConnectionProtocolManagement* pManager) {
  Reset();
  IInternetConnection* pInner = Inner();
  return pInner && pInner->Connect(szHost, bResolveNames, iPort, pManager);
}

int CSecureInternetConnection::GetCurrentWriteQueueLength() {
  CMutexProtection lock(m_mtx);
  return m_pInner ? m_pInner->GetCurrentWriteQueueLength() : 0;
}

IConnection::EConnectionStatus CSecureInternetConnection::GetConnectionStatus() {
  CMutexProtection lock(m_mtx);
  return m_pInner ? m_pInner->GetConnectionStatus() : ConnectionDisconnected;
}

int CSecureInternetConnection::GetAvailableWriteQueueLength() {
  CMutexProtection lock(m_mtx);
  // No room is reported while the session still holds stored packets, even if the inner queue has
  // space.
  if (m_bFailed || m_pSession->GetStoredPacketCount() > 0 || !m_pInner) return 0;
  return m_pInner->GetAvailableWriteQueueLength();
}

int CSecureInternetConnection::GetMaxWriteQueueLength() {
  CMutexProtection lock(m_mtx);
  return m_pInner ? m_pInner->GetMaxWriteQueueLength() : 0;
}

long long CSecureInternetConnection::GetOutputQueueDelayTime() {
  CMutexProtection lock(m_mtx);
  return m_pInner ? m_pInner->GetOutputQueueDelayTime() : 0;
}

std::string CSecureInternetConnection::GetLocalAddress() const {
  // Without an inner connection, the calls passed on this way return an empty, zero or false
  // result, or do nothing.
  IInternetConnection* pInner = Inner();
  return pInner ? pInner->GetLocalAddress() : std::string();
}

int CSecureInternetConnection::GetLocalPort() const {
  IInternetConnection* pInner = Inner();
  return pInner ? pInner->GetLocalPort() : 0;
}

void CSecureInternetConnection::SetLocalAddress(const char* szAddress) {
  if (IInternetConnection* pInner = Inner()) pInner->SetLocalAddress(szAddress);
}

void CSecureInternetConnection::SetInterfaceName(const wchar_t* wszName) {
  if (IInternetConnection* pInner = Inner()) pInner->SetInterfaceName(wszName);
}

bool CSecureInternetConnection::HasTimePassedSincePeerNotification(long long llMicroseconds) {
  IInternetConnection* pInner = Inner();
  return pInner && pInner->HasTimePassedSincePeerNotification(llMicroseconds);
}
