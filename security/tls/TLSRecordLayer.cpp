// The record layer of CStdSecureSession: content cut into records, MACed,
// padded, encrypted and sent; incoming bytes joined into records, decrypted,
// checked in constant flow and handed on by type.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "security/tls/RecordCheck.h"
#include "security/tls/StdSecureSession.h"

namespace {

// The largest value the two length bytes of a record header can hold.
constexpr int MAX_RECORD_BODY = 65535;

}  // namespace

// ---- Output --------------------------------------------------------------------------------------

bool CStdSecureSession::EncodeAndSendContent_Unprotected(ETLSContentType eType, int iLength, const uint8_t* pData,
                                                         IDataTransportHandler* pHandler) {
  // Sends content of any length as a run of records, each with its own MAC and sequence number.
  // Zero length sends nothing and returns true. On false, earlier fragments may already have gone
  // out.
  FUNC_STATE_ENTRY("SSS::EASC");
  m_mtx.AssertHeld();
  if (!m_bPreMasterSecretKnown || iLength < 0) return false;
  int iOffset = 0;
  while (iOffset < iLength) {
    // With a limit of 16384, 40000 bytes go out as 16384, 16384 and 7232.
    const int iFragment = std::min(TLS_MAX_FRAGMENT, iLength - iOffset);
    const bool bLast = iOffset + iFragment == iLength;
    // Only the last record carries the handler, so the inner transport gets it at most once for
    // the whole content.
    if (!EncodeAndSendRecord_Unprotected(eType, iFragment, pData + iOffset, bLast ? pHandler : nullptr))
      return false;
    iOffset += iFragment;
  }
  return true;
}

// Lays out content, MAC, padding and padding length as plaintext, encrypts it behind a clear
// header and sends it in one call. The write sequence and the encoder's IV move on with each
// record sent; a short send puts both back.
bool CStdSecureSession::EncodeAndSendRecord_Unprotected(ETLSContentType eType, int iLength, const uint8_t* pData,
                                                        IDataTransportHandler* pHandler) {
  FUNC_STATE_ENTRY("SSS::EASR");
  m_mtx.AssertHeld();
  if (!m_bKeysSet || !m_pInner || iLength < 0) return false;
  const int iBlock = m_iBlockSize;
  int n = iLength + TLS_RECORD_OVERHEAD;
  // Fills the last block, adding at most iBlock - 1 bytes. With 16-byte blocks, 100 bytes of
  // content plus 21 of overhead make 121, so 7 bytes of padding bring the body to 128.
  const int iPadding = n % iBlock == 0 ? 0 : iBlock - n % iBlock;
  n += iPadding;
  if (n > MAX_RECORD_BODY) return false;
  // All buffers are sized before the sequence or the IV changes, so running out of memory here
  // leaves the cipher state as it was.
  if (!m_mbOutgoingPlaintext.ResizeIfNeeded(static_cast<unsigned int>(n)) ||
      !m_mbOutgoingRecord.ResizeIfNeeded(static_cast<unsigned int>(n + TLS_HEADER_SIZE)) ||
      !m_mbSavedIV.ResizeIfNeeded(static_cast<unsigned int>(m_iIVSize)))
    return false;

  uint8_t* pRecord = m_mbOutgoingRecord.m_pData;
  pRecord[0] = static_cast<uint8_t>(eType);
  pRecord[1] = 3;
  pRecord[2] = m_byMinorVersion;
  // The header carries the length of the encrypted body, high byte first and without the header's
  // own bytes.
  pRecord[3] = static_cast<uint8_t>(n >> 8);
  pRecord[4] = static_cast<uint8_t>(n);

  uint8_t* pPlain = m_mbOutgoingPlaintext.m_pData;
  if (iLength > 0) memcpy(pPlain, pData, static_cast<size_t>(iLength));
  // The client's MAC secret comes first in the key block, the server's second. This picks the own
  // one; decryption picks the other.
  const uint8_t* pMacSecret = m_mbKeyBlock.m_pData + (m_bServerRole ? tls::MAC_SIZE : 0);
  if (IsTLS_Unprotected()) {
    // HMAC-SHA1 keyed anew for each record.
    uint8_t abyHead[13];
    // The sequence number is MACed, high byte first, but not sent. The peer counts for itself, so
    // a lost, repeated or reordered record fails its check.
    for (int i = 0; i < 8; ++i) abyHead[i] = static_cast<uint8_t>(m_ullWriteSequence >> (8 * (7 - i)));
    abyHead[8] = static_cast<uint8_t>(eType);
    abyHead[9] = 3;
    abyHead[10] = m_byMinorVersion;
    // The MAC covers the length of the content alone, not the padded length n that stands in the
    // record header.
    abyHead[11] = static_cast<uint8_t>(iLength >> 8);
    abyHead[12] = static_cast<uint8_t>(iLength);
    m_hmacOut.SetKey(tls::MAC_SIZE, pMacSecret);
    m_hmacOut.Update(sizeof(abyHead), abyHead);
    m_hmacOut.Update(static_cast<size_t>(iLength), pPlain);
    m_hmacOut.Digest(tls::MAC_SIZE, pPlain + iLength);
  } else {
    tls::ComputeRecordMac(pPlain + iLength, tls::ERecordMac::SSL3, pMacSecret, m_ullWriteSequence,
                          static_cast<uint8_t>(eType), m_byMinorVersion, pPlain, iLength);
  }
  // Writes the padding and the length byte behind it in one go, all with the same value: a padding
  // of 7 gives eight bytes of 7.
  memset(pPlain + iLength + tls::MAC_SIZE, iPadding, static_cast<size_t>(iPadding + 1));

  // SSL 3.0 and TLS 1.0 chain the IV from one record to the next. It is saved before Encode so
  // that a failed send can restore it.
  memcpy(m_mbSavedIV.m_pData, m_upEncoder->GetIV(), static_cast<size_t>(m_iIVSize));
  if (!m_upEncoder->Encode(pPlain, pRecord + TLS_HEADER_SIZE, n)) return false;
  ++m_ullWriteSequence;

  const int iTotal = n + TLS_HEADER_SIZE;
  if (m_pInner->Send(pRecord, iTotal, pHandler) < iTotal) {
    // Logs one warning for a run of failures; the next successful send arms it again. The sequence
    // logged is already one above that of the failed record.
    if (m_bReportNextSendFailure && mu::IsLoggerAccepting(m_pLogger, IBaseLogger::Warning)) {
      CXMLLogMessage message(L"Failed to send encrypted record");
      message.AddParameter(L"Size", iTotal);
      message.AddParameter(L"Sequence", static_cast<long long>(m_ullWriteSequence));
      message.Send(m_pLogger, IBaseLogger::Warning);
      m_bReportNextSendFailure = false;
    }
    // A peer that never got the record still expects this sequence number and this IV, so both go
    // back for the next attempt.
    --m_ullWriteSequence;
    memcpy(m_upEncoder->GetIV(), m_mbSavedIV.m_pData, static_cast<size_t>(m_iIVSize));
    return false;
  }
  m_bReportNextSendFailure = true;
  return true;
}

// Sends a record without MAC or encryption and leaves the write sequence alone. It does not split
// content: more than TLS_MAX_FRAGMENT bytes are refused.
bool CStdSecureSession::SendPlainRecord_Unprotected(ETLSContentType eType, const uint8_t* pData, int iLength) {
  m_mtx.AssertHeld();
  if (!m_pInner || iLength < 0 || iLength > TLS_MAX_FRAGMENT) return false;
  std::string sRecord(static_cast<size_t>(TLS_HEADER_SIZE + iLength), '\0');
  uint8_t* pRecord = reinterpret_cast<uint8_t*>(&sRecord[0]);
  pRecord[0] = static_cast<uint8_t>(eType);
  pRecord[1] = 3;
  pRecord[2] = m_byMinorVersion;
  pRecord[3] = static_cast<uint8_t>(iLength >> 8);
  pRecord[4] = static_cast<uint8_t>(iLength);
  if (iLength > 0) memcpy(pRecord + TLS_HEADER_SIZE, pData, static_cast<size_t>(iLength));
  const int iTotal = TLS_HEADER_SIZE + iLength;
  return m_pInner->Send(pRecord, iTotal, nullptr) == iTotal;
}

// The flag decides whether a record goes out encrypted. The own change cipher spec still belongs
// to the old state, so it must be sent before the flag is set, and the Finished after it.
bool CStdSecureSession::SendHandshakeLayerRecord_Unprotected(ETLSContentType eType, const uint8_t* pData,
                                                             int iLength) {
  m_mtx.AssertHeld();
  if (m_bLocalCipherChanged) return EncodeAndSendContent_Unprotected(eType, iLength, pData, nullptr);
  return SendPlainRecord_Unprotected(eType, pData, iLength);
}

void CStdSecureSession::SendFatalAlert_Unprotected(ETLSDescriptionType eDescription) {
  m_mtx.AssertHeld();
  SendAlert_Unprotected(ETLSAlertLevelType::Fatal, eDescription);
}

// Sends the alert in the clear or encrypted, as the local cipher state demands. A fatal level also
// ends the session, whether or not the alert went out.
void CStdSecureSession::SendAlert_Unprotected(ETLSAlertLevelType eLevel, ETLSDescriptionType eDescription) {
  FUNC_STATE_ENTRY("SSS::SA");
  m_mtx.AssertHeld();
  const uint8_t abyAlert[2] = {static_cast<uint8_t>(eLevel), static_cast<uint8_t>(eDescription)};
  // Once the session failed, nothing more goes out: one fatal alert ends it.
  if (m_eSessionState != ESecureSessionState::Failed || m_bConnectionUsable) {
    // The results are dropped on purpose: no caller could act on an undelivered alert, and a fatal
    // one ends the session anyway.
    if (m_bLocalCipherChanged)
      (void)EncodeAndSendRecord_Unprotected(ETLSContentType::Alert, 2, abyAlert, nullptr);
    else
      (void)SendPlainRecord_Unprotected(ETLSContentType::Alert, abyAlert, 2);
    const bool bChanged = m_bLocalCipherChanged;
    CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning, L"Sent Alert", [&](CXMLLogMessage& msg) {
      msg.AddParameter(L"Level", static_cast<int>(abyAlert[0]));
      msg.AddParameter(L"Description", static_cast<int>(abyAlert[1]));
      msg.AddParameter(L"Local-cipher-changed", bChanged ? 1 : 0);
    });
  }
  // Must come after the send, because it disconnects the inner session.
  if (eLevel == ETLSAlertLevelType::Fatal) HandleFatalError_Unprotected();
}

// May run more than once: the old value of m_bConnectionUsable lets only the first call
// disconnect. The state is set before Disconnect, so code reached from there already finds the
// session failed.
void CStdSecureSession::HandleFatalError_Unprotected() {
  FUNC_STATE_ENTRY("SSS::HCFE");
  m_mtx.AssertHeld();
  const bool bWasUsable = m_bConnectionUsable;
  m_bConnectionUsable = false;
  m_eSessionState = ESecureSessionState::Failed;
  if (bWasUsable && m_pInner) m_pInner->Disconnect();
}

// ---- Input ---------------------------------------------------------------------------------------

int CStdSecureSession::Read_Unprotected() {
  // Alternates between reading a header and reading a body, and keeps its position in members, so
  // a record may arrive in pieces over many calls. Returns the raw bytes taken from the inner
  // reader, headers included, not the application bytes gained.
  FUNC_STATE_ENTRY("SSS::Read");
  int32_t iNumIterations = 0;
  FUNC_STATE_PARAM(iNumIterations);
  m_mtx.AssertHeld();
  if (!m_upInnerReader) return 0;
  int iTaken = 0;
  while (m_upInnerReader->GetAvailableReadQueueLength() > 0) {
    if (m_eReadState == ERecordReadState::Stopped) break;
    if (m_eReadState == ERecordReadState::Header) {
      // Asks only for the header bytes still missing: with 2 of 5 already there, it asks for 3.
      const int iRead = m_upInnerReader->Read(m_abyHeader + m_iRecordPartRead, TLS_HEADER_SIZE - m_iRecordPartRead,
                                              false);
      if (iRead <= 0) break;
      iTaken += iRead;
      m_iRecordPartRead += iRead;
      if (m_iRecordPartRead < TLS_HEADER_SIZE) {
        const int iSoFar = m_iRecordPartRead;
        CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Status, L"Secure static record partial read",
                                     [&](CXMLLogMessage& msg) { msg.AddParameter(L"Read-Size", iSoFar); });
        continue;
      }
      m_byRecordType = m_abyHeader[0];
      m_byRecordMajor = m_abyHeader[1];
      m_byRecordMinor = m_abyHeader[2];
      // High byte first: 0x01 0x20 means 288. Two bytes cannot exceed 65535, which bounds the
      // buffer a peer can make this side allocate for a record.
      m_iRecordLength = (m_abyHeader[3] << 8) | m_abyHeader[4];
      // The same counter now starts again for the body.
      m_iRecordPartRead = 0;
      if (m_iRecordLength > 0 && !m_mbRecordBody.ResizeIfNeeded(static_cast<unsigned int>(m_iRecordLength))) {
        m_eReadState = ERecordReadState::Stopped;
        m_eSessionState = ESecureSessionState::Failed;
        break;
      }
      m_eReadState = ERecordReadState::Body;
      // An empty record is complete at once.
      if (m_iRecordLength > 0) continue;
    } else {
      // Never asks for more than the rest of this record, so the next record's header stays in the
      // queue.
      const int iRead = m_upInnerReader->Read(m_mbRecordBody.m_pData + m_iRecordPartRead,
                                              m_iRecordLength - m_iRecordPartRead, false);
      if (iRead <= 0) break;
      iTaken += iRead;
      m_iRecordPartRead += iRead;
      if (m_iRecordPartRead < m_iRecordLength) continue;
    }
    if (!CompleteRecord_Unprotected()) break;
  }
  return iTaken;
}

// Decrypts the record once the peer has changed its cipher, passes it on by type and sets the
// reader back to expect a header. On any failure the state becomes Stopped, and Read_Unprotected
// takes no further records.
bool CStdSecureSession::CompleteRecord_Unprotected() {
  m_mtx.AssertHeld();
  // Points at the raw body for now; a successful decryption moves it to the decrypted buffer and
  // shortens m_iRecordLength to the content.
  m_pRecordContent = m_mbRecordBody.m_pData;
  m_iRecordPartRead = 0;
  if (m_bPeerCipherChanged && !DecryptCompleteTLSRecord_Unprotected()) {
    m_eSessionState = ESecureSessionState::Failed;
    CXMLLogMessage::SendSevereText(m_pLogger, IBaseLogger::Error, L"Failed to decrypt TLS record");
    m_eReadState = ERecordReadState::Stopped;
    return false;
  }
  if (!HandleCompleteTLSRecord_Unprotected()) {
    m_eReadState = ERecordReadState::Stopped;
    m_eSessionState = ESecureSessionState::Failed;
    return false;
  }
  m_eReadState = ERecordReadState::Header;
  // The next record reuses the buffers, so the content pointer is good only while this record is
  // being handled.
  m_pRecordContent = nullptr;
  return true;
}

// Returns true only when padding and MAC both hold, with m_pRecordContent and m_iRecordLength then
// describing the bare content.
bool CStdSecureSession::DecryptCompleteTLSRecord_Unprotected() {
  FUNC_STATE_ENTRY("SSS::DCTLSR");
  m_mtx.AssertHeld();
  const int n = m_iRecordLength;
  const int iBlockSize = m_iBlockSize;
  // A block cipher yields whole blocks only, so an empty or uneven body cannot be a proper record.
  // 120 bytes with 16-byte blocks leave 8 over and are refused.
  if (!m_bKeysSet || n <= 0 || n % iBlockSize != 0) {
    CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Error, L"Invalid encryption data length",
                                 [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Data-Length", n);
                                   msg.AddParameter(L"Cipher-Block-Size", iBlockSize);
                                 });
    SendFatalAlert_Unprotected(ETLSDescriptionType::DecryptionFailed);
    return false;
  }
  if (!m_mbDecryptedRecord.ResizeIfNeeded(static_cast<unsigned int>(n)) ||
      !m_upDecoder->Encode(m_mbRecordBody.m_pData, m_mbDecryptedRecord.m_pData, n))
    return false;
  const uint8_t* pBody = m_mbDecryptedRecord.m_pData;
  // The peer's MAC secret: the client's at offset 0 when this side is the server, otherwise the
  // server's behind it.
  const uint8_t* pMacSecret = m_mbKeyBlock.m_pData + (m_bServerRole ? 0 : tls::MAC_SIZE);
  // Padding and MAC are judged in one call with one verdict. The MAC input takes the session's
  // minor version, not the one the record header claims.
  const tls::SRecordVerdict verdict =
      tls::CheckDecryptedRecord(pBody, n, IsTLS_Unprotected() ? tls::ERecordMac::TLS : tls::ERecordMac::SSL3,
                                pMacSecret, m_ullReadSequence, m_byRecordType, m_byMinorVersion);
  if (verdict.IsValid()) {
    // Counts only records that passed, in step with the peer's write sequence.
    ++m_ullReadSequence;
    m_pRecordContent = pBody;
    m_iRecordLength = verdict.iContentLength;
    return true;
  }
  // One alert for both faults, sent before anything tells them apart. In
  // the handshake this is the peer's Finished under keys from a pre-master
  // secret the server never learnt (a faulty key exchange goes on with a
  // random one): answered as a Finished that does not verify, so that no
  // answer tells a bad ciphertext from a wrong Finished.
  const bool bAwaitingFinished = m_handshakeState.bKeyExchanged && !m_handshakeState.bFinishedReceived;
  SendFatalAlert_Unprotected(bAwaitingFinished ? ETLSDescriptionType::DecryptError
                                               : ETLSDescriptionType::BadRecordMac);
  // From here on the padding is looked at again just to choose the log text. Its branches depend
  // on the decrypted bytes, so it must stay behind the alert.
  const int iPadding = pBody[n - 1];
  // For a 128-byte body the padding may be at most 107. For a 16-byte body the limit is -5, so
  // every value fails. The limit also keeps the loop below inside the buffer.
  bool bPaddingRight = iPadding <= n - TLS_RECORD_OVERHEAD;
  // SSL 3.0 does not fix the value of the padding bytes, so only TLS compares them all with the
  // length byte.
  if (bPaddingRight && IsTLS_Unprotected())
    for (int i = 0; i <= iPadding; ++i) bPaddingRight = bPaddingRight && pBody[n - 1 - i] == iPadding;
  if (!bPaddingRight) {
    CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Error, L"Invalid encryption padding length",
                                 [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Padding-length", iPadding);
                                   msg.AddParameter(L"Data-Length", n);
                                   msg.AddParameter(L"Remaining-Length", n - TLS_RECORD_OVERHEAD);
                                 });
  } else {
    const long long llSequence = static_cast<long long>(m_ullReadSequence);
    CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Error, L"Invalid record hash value",
                                 [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Seq-Num", llSequence);
                                 });
  }
  return false;
}

// Passes the content on by record type; false makes CompleteRecord_Unprotected stop the reading
// and mark the session failed.
bool CStdSecureSession::HandleCompleteTLSRecord_Unprotected() {
  FUNC_STATE_ENTRY("SSS::HCTLSR");
  m_mtx.AssertHeld();
  const uint8_t* pContent = m_pRecordContent;
  const int iLength = m_iRecordLength;
  switch (static_cast<ETLSContentType>(m_byRecordType)) {
    case ETLSContentType::ChangeCipherSpec:
      return m_rHandshake.HandleChangeCipherSpec(*this, pContent, iLength);
    case ETLSContentType::Alert:
      return m_rHandshake.HandleAlert(*this, pContent, iLength);
    case ETLSContentType::Handshake:
      return m_rHandshake.HandleHandshakeMessages(*this, pContent, iLength);
    case ETLSContentType::ApplicationData:
      // Before the peer's cipher change the data would be neither encrypted nor MACed, so it is
      // refused.
      if (!m_bPeerCipherChanged) {
        SendFatalAlert_Unprotected(ETLSDescriptionType::UnexpectedMessage);
        return false;
      }
      HandleApplicationRecord_Unprotected();
      // HandleApplicationRecord_Unprotected returns nothing; a failed allocation shows only in the
      // session state.
      return m_eSessionState != ESecureSessionState::Failed;
  }
  // Reached only by types the switch does not list, since each case returns.
  const int iType = m_byRecordType;
  CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning, L"Unknown TLS content type",
                               [&](CXMLLogMessage& msg) { msg.AddParameter(L"Type", iType); });
  SendFatalAlert_Unprotected(ETLSDescriptionType::UnexpectedMessage);
  return false;
}

// Appends the content to the bytes waiting for the application. The unread bytes are the
// m_iApplicationAvailable bytes from m_iApplicationReadPosition on. With position 300, 50 unread
// and a 200-byte record, the 50 move to the front, the record lands at offset 50 and 250 are
// available.
void CStdSecureSession::HandleApplicationRecord_Unprotected() {
  FUNC_STATE_ENTRY("SSS::HAppRec");
  m_mtx.AssertHeld();
  // An empty application record is legal and has already been counted in the read sequence; there
  // is nothing to store.
  if (m_iRecordLength <= 0) return;
  // Unread bytes move to the front first: a reader that never drains the
  // block completely must not make it grow without end.
  if (m_iApplicationReadPosition > 0) {
    if (m_iApplicationAvailable > 0)
      memmove(m_mbApplicationInput.m_pData, m_mbApplicationInput.m_pData + m_iApplicationReadPosition,
              static_cast<size_t>(m_iApplicationAvailable));
    m_iApplicationReadPosition = 0;
  }
  const int iEnd = m_iApplicationAvailable;
  // The unread bytes must survive this call, so it relies on ResizeIfNeeded keeping the contents
  // when the block grows.
  if (!m_mbApplicationInput.ResizeIfNeeded(static_cast<unsigned int>(iEnd + m_iRecordLength))) {
    m_eSessionState = ESecureSessionState::Failed;
    return;
  }
  // Copied because m_pRecordContent points into a buffer that the next record overwrites.
  memcpy(m_mbApplicationInput.m_pData + iEnd, m_pRecordContent, static_cast<size_t>(m_iRecordLength));
  m_iApplicationAvailable += m_iRecordLength;
}
