// SecureSession: handshake, keystream, data packets and the stored packets
// of a session whose handshake is under way.
#include "security/securesession/SecureSession.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/XmlLogMessage.h"
#include "security/rsa/BNUtil.h"
#include "security/securesession/PeerTextScreening.h"

using namespace securepacket;

namespace {

// Runs both ends of a handshake that agrees on an XOR keystream, then encodes and decodes data
// packets with it. The first send makes a session the client, a received connection request makes
// it the server, and m_eState names the packet type it accepts next. Outgoing packets are built in
// one shared buffer, so each must be flushed before the next is made. Payloads sent during the
// handshake are stored, and go out once the peer confirms. Results and errors reach the owner
// through m_pHandler.
std::atomic<int> g_iLiveSecureSessions{0};

uint32_t StateNumber(ESecureContentType eType) { return static_cast<uint32_t>(eType); }

// x mod 1000 from the lowest three decimal digits, then mod 256.
unsigned char KeystreamByte(const BigInt& biX) {
  // With the lowest digits 5, 6 and 7 read as 567, the result is 567 mod 256 = 55. Numbers of
  // fewer than three digits use what they have.
  unsigned int uiValue = 0;
  const uint32_t uiDigits = biX.Length() < 3 ? biX.Length() : 3;
  for (uint32_t i = uiDigits; i > 0; --i) uiValue = uiValue * 10 + static_cast<unsigned int>(biX.GetDigit(i - 1));
  return static_cast<unsigned char>(uiValue % 256);
}

}  // namespace

SecureSession::SecureSession()
    : m_dwCreationTime(static_cast<uint32_t>(mu::GetTimestamp())),
      m_mbPacket(kBufferSize),
      m_mbDecoded(kBufferSize),
      m_mbKeystream(kKeystreamBlock) {
  // The packet view and the keystream pointer refer straight into these blocks, so the blocks must
  // not be reallocated while the session lives.
  m_Packet.m_pucPacket = m_mbPacket.m_pData;
  m_pucKeystream = m_mbKeystream.m_pData;
  ++g_iLiveSecureSessions;
}

SecureSession::~SecureSession() { --g_iLiveSecureSessions; }

int SecureSession::GetLiveCount() { return g_iLiveSecureSessions.load(); }

void SecureSession::ReportMessage(const std::wstring& wsText) {
  if (m_pHandler) m_pHandler->SecureSessionReportMessage(wsText);
}

void SecureSession::ReportError(const std::wstring& wsText) {
  if (m_pHandler) m_pHandler->SecureSessionReportError(wsText);
}

// Takes the payload up to its first zero byte, or to the packet's end if there is none. iLength
// must be at least 17, which ReceiveSecurePacket checks before any handler runs; a smaller value
// could make uiRoom wrap around.
std::string SecureSession::PayloadText(const unsigned char* pucPacket, int iLength) {
  const char* pPayload = reinterpret_cast<const char*>(pucPacket + kHeaderSize);
  const size_t uiRoom = static_cast<size_t>(iLength) - kHeaderSize;
  const void* pZero = memchr(pPayload, 0, uiRoom);
  return std::string(pPayload, pZero ? static_cast<size_t>(static_cast<const char*>(pZero) - pPayload) : uiRoom);
}

// Buffers are numbered from 1 until the provider returns false. Lengths of zero or less are
// skipped here just as in the loops that copy or encode them, so this total matches the bytes they
// write.
int SecureSession::TrailingLength(ITrailingBuffersProvider* pProvider) const {
  int iTotal = 0;
  if (!pProvider) return 0;
  void* pData = nullptr;
  int iLength = 0;
  for (int i = 1; pProvider->GetTrailingBuffer(i, &pData, &iLength); ++i) iTotal += iLength > 0 ? iLength : 0;
  return iTotal;
}

// Goes back to the state from which a session can become either client or server. A keystream
// length of 0 makes sending and receiving data refuse until a new key is set, and a packet length
// of 0 leaves FlushEncryptedBuffer nothing to send.
void SecureSession::Reset() {
  FUNC_STATE_ENTRY("SS::Reset");
  m_eState = ESecureContentType::ConnectionRequest;
  m_byDataPacketCounter = 0;
  m_dwPacketLength = 0;
  m_dwDecodedLength = 0;
  m_iKeystreamLength = 0;
  m_iSendPosition = 0;
  m_iReceivePosition = 0;
  ClearStoredPackets();
}

// Gives back the reference FlushEncryptedBuffer took for this packet. It may be the last one, so
// no member is touched after Release.
bool SecureSession::HandleTransportDone(const void*, int, int) {
  Release();
  return true;
}

// ---- Building and handing over packets ----

void SecureSession::MakeContentPacket(ESecureContentType eType) {
  m_Packet.ResetPacket();
  m_Packet.SetValue(kOffsetType, 2, StateNumber(eType));
  m_dwPacketLength = kMinimumPacket;
}

void SecureSession::MakeKeyRequestPacket() {
  const std::string sText =
      m_KeyPair.m_PublicKey.m_biModulus.ToString() + " " + m_KeyPair.m_PublicKey.m_biExponent.ToString();
  MakeContentPacket(ESecureContentType::KeyRequest);
  // The text and its terminating zero.
  m_Packet.SetPayload(sText.c_str(), static_cast<uint32_t>(sText.size() + 1));
  m_dwPacketLength = m_Packet.GetValue(kOffsetLength, 4);
}

// Encrypts the three keystream numbers with the server's public key, in the order length, seed,
// modulus. The size is checked before the shared buffer is touched, so on false the previous
// packet is still intact there.
bool SecureSession::MakeKeyConfirmPacket(const vrxrsa::RSAKey& rPeerKey) {
  const std::string sPlain = std::to_string(m_iKeystreamLength) + " " + m_biSeed.ToString() + " " +
                             m_biKeystreamModulus.ToString();
  const std::string sCipher = vrxrsa::RSA::Encrypt(sPlain, rPeerKey);
  if (sCipher.size() + 1 + kMinimumPacket > kBufferSize) return false;
  MakeContentPacket(ESecureContentType::KeyConfirmation);
  m_Packet.SetPayload(sCipher.c_str(), static_cast<uint32_t>(sCipher.size() + 1));
  m_dwPacketLength = m_Packet.GetValue(kOffsetLength, 4);
  return true;
}

// The session passes itself as the transport handler, so the reference is taken before the call:
// the transport may report completion while still inside it. The packet stays in the buffer
// afterwards, which is what lets SendSecurePacket send it again.
void SecureSession::FlushEncryptedBuffer(bool bHandshake) {
  if (!m_pHandler || m_dwPacketLength == 0) return;
  AddRef();  // given back in HandleTransportDone
  m_pHandler->WriteEncryptedBuffer(m_mbPacket.m_pData, static_cast<int>(m_dwPacketLength), this, bHandshake);
}

void SecureSession::FlushDecryptedBuffer() {
  if (m_pHandler) m_pHandler->WriteDecryptedBuffer(m_mbDecoded.m_pData, static_cast<int>(m_dwDecodedLength));
}

// ---- Keystream ----

void SecureSession::GenerateXKeyCoeff() {
  // Derives the client's keystream numbers from the creation time. The seed falls in 4096 to 6143
  // and the modulus in 131072 to 135167, so the seed is below the modulus. For t = 5 the seed is
  // 6138 and the modulus 131077. Only the numbers are set here; the keystream bytes are made in
  // OnConnectionConfirmed.
  const uint32_t t = m_dwCreationTime;
  m_biSeed = BigInt(static_cast<unsigned long>((~t & 0x7FFU) | 0x1000U));
  m_biKeystreamModulus = BigInt(static_cast<unsigned long>((t & 0xFFFU) | 0x20000U));
  m_iKeystreamLength = kKeystreamBlock;
}

// Both ends run this with the same three numbers and so get the same bytes. Each step squares x
// modulo the modulus and keeps one byte: seed 6138 with modulus 131077 gives 37675044 mod 131077 =
// 55945, whose last digits 945 give the byte 177. iLength must not exceed kKeystreamBlock, the
// size of the buffer written.
void SecureSession::SetXKey(int iLength, const BigInt& biSeed, const BigInt& biModulus) {
  FUNC_STATE_ENTRY("SS::SetXKey");
  m_iKeystreamLength = iLength;
  BigInt x = biSeed;
  for (int i = 0; i < iLength; ++i) {
    x = bnutil::SquareMod(x, biModulus);
    m_pucKeystream[i] = KeystreamByte(x);
  }
}

void SecureSession::SetXKey(const std::string& sKey) {
  // A longer key is cut to kKeystreamBlock bytes and a shorter one makes a shorter keystream. An
  // empty key leaves length 0, which the data paths refuse.
  const size_t uiLength = sKey.size() < static_cast<size_t>(kKeystreamBlock) ? sKey.size() : kKeystreamBlock;
  if (uiLength) memcpy(m_pucKeystream, sKey.data(), uiLength);
  m_iKeystreamLength = static_cast<int>(uiLength);
}

std::string SecureSession::GetXKeyString() const {
  std::string sText;
  char szNumber[8];
  for (int i = 0; i < m_iKeystreamLength; ++i) {
    snprintf(szNumber, sizeof(szNumber), "%d ", m_pucKeystream[i]);
    sText += szNumber;
  }
  return sText;
}

// ---- Data packets ----

void SecureSession::EncodeBuffer(const void* pData, int iLength, ITrailingBuffersProvider* pProvider) {
  // Needs a keystream length above 0 and a payload that fits the packet buffer; SendSecurePacket
  // checks both for direct sends.
  FUNC_STATE_ENTRY("SS::Encode");
  m_Packet.ResetPacket();
  m_Packet.SetValue(kOffsetType, 2, StateNumber(ESecureContentType::Data));
  // Tells the receiver to go back to position 0 as well, so both ends line up again even if an
  // earlier packet was lost.
  if (m_iSendPosition == 0) m_Packet.SetValue(kOffsetFlags, 2, kFlagKeystreamStart);
  CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Undefined, L"Encoding secure message",
                               [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"key-pos", m_iSendPosition);
                                 message.AddParameter(L"length", iLength);
                               });
  unsigned char* pOut = m_mbPacket.m_pData + kHeaderSize;
  uint32_t uiSum = 0;
  uint32_t uiPayload = 0;
  // Main and trailing buffers pass through the same counters, so they form one payload with one
  // running keystream position. The sum is taken over the plain bytes, which lets the receiver
  // check its decoded result.
  auto encode = [&](const unsigned char* pIn, int iCount) {
    for (int i = 0; i < iCount; ++i) {
      pOut[uiPayload++] = static_cast<unsigned char>(pIn[i] ^ m_pucKeystream[m_iSendPosition]);
      uiSum += pIn[i];
      if (++m_iSendPosition >= m_iKeystreamLength) m_iSendPosition = 0;
    }
  };
  encode(static_cast<const unsigned char*>(pData), iLength);
  void* pTrailing = nullptr;
  int iTrailing = 0;
  for (int i = 1; pProvider && pProvider->GetTrailingBuffer(i, &pTrailing, &iTrailing); ++i)
    if (iTrailing > 0) encode(static_cast<const unsigned char*>(pTrailing), iTrailing);
  m_Packet.SetValue(kOffsetChecksum, 2, uiSum & 0xFFFF);
  m_Packet.SetValue(kOffsetLength, 4, uiPayload + kMinimumPacket);
  // ResetPacket cleared the pad only at offset 16, which a payload overwrites, so the pad is
  // written again behind the last byte.
  pOut[uiPayload] = 0;
  // Tested before the counter goes up: after packets 0, 8, 16 and so on the position returns to 0,
  // so packets 1, 9 and 17 start the keystream afresh and carry the flag. Packet 0 carries it too,
  // as the position is 0 after a Reset.
  if (m_byDataPacketCounter % 8 == 0) m_iSendPosition = 0;
  ++m_byDataPacketCounter;
  m_dwPacketLength = uiPayload + kMinimumPacket;
}

void SecureSession::DecodeBuffer(const unsigned char* pucPacket, int iLength) {
  FUNC_STATE_ENTRY("SS::Decode");
  const SecurePacket packet(const_cast<unsigned char*>(pucPacket));
  // Must come before the loop, since the flag applies to this packet's own first byte.
  if (packet.GetValue(kOffsetFlags, 2) & kFlagKeystreamStart) m_iReceivePosition = 0;
  // Comes from the received length, not the header field. The largest accepted packet, 131089
  // bytes, gives 131072, exactly the size of the decoded buffer.
  const int iPayload = iLength - static_cast<int>(kMinimumPacket);
  CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Undefined, L"Decoding secure message",
                               [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"key-pos", m_iReceivePosition);
                                 message.AddParameter(L"decode-len", iPayload);
                               });
  const unsigned char* pIn = pucPacket + kHeaderSize;
  unsigned char* pOut = m_mbDecoded.m_pData;
  uint32_t uiSum = 0;
  for (int i = 0; i < iPayload; ++i) {
    pOut[i] = static_cast<unsigned char>(pIn[i] ^ m_pucKeystream[m_iReceivePosition]);
    uiSum += pOut[i];
    if (++m_iReceivePosition >= m_iKeystreamLength) m_iReceivePosition = 0;
  }
  m_dwDecodedLength = 0;
  const uint32_t uiChecksum = packet.GetValue(kOffsetChecksum, 2);
  // A stored checksum of 0 counts as none given; plain bytes that sum to 65536 also store 0. On a
  // mismatch the decoded length stays 0, but the receive position has already moved past the
  // payload, so the next packet still lines up.
  if (uiChecksum != 0 && uiChecksum != (uiSum & 0xFFFF)) {
    ReportMessage(L"Checksum failed - droping packet");
    return;
  }
  m_dwDecodedLength = static_cast<uint32_t>(iPayload);
}

// ---- Stored packets ----

bool SecureSession::StorePacket(const void* pData, int iLength, ITrailingBuffersProvider* pProvider) {
  // A full store is emptied as a whole and filling starts again at slot 0, so the payloads held
  // until then are not sent.
  if (m_iStoredCount == kStoredPacketsMax) ClearStoredPackets();
  const int iTotal = iLength + TrailingLength(pProvider);
  if (iTotal <= 0) return false;
  if (m_iStoredCount != 0) {
    const int iLast = m_iStoredCount - 1;
    // A payload with the same total length and the same main bytes as the last stored one is taken
    // as the caller repeating itself, and is not queued twice.
    if (m_aiStoredLengths[iLast] == iTotal && (iLength == 0 || memcmp(m_ambStoredPackets[iLast].m_pData, pData, static_cast<size_t>(iLength)) == 0))
      return false;
  }
  CMemBlockPtr& mbBlock = m_ambStoredPackets[m_iStoredCount];
  unsigned char* pBlock = mbBlock.ResizeIfNeeded(static_cast<unsigned int>(iTotal));
  if (!pBlock) return false;
  if (iLength > 0) memcpy(pBlock, pData, static_cast<size_t>(iLength));
  // Trailing buffers are joined behind the main data, so the stored block can later be encoded
  // without a provider.
  int iOffset = iLength;
  void* pTrailing = nullptr;
  int iTrailing = 0;
  for (int i = 1; pProvider && pProvider->GetTrailingBuffer(i, &pTrailing, &iTrailing); ++i) {
    if (iTrailing <= 0) continue;
    memcpy(pBlock + iOffset, pTrailing, static_cast<size_t>(iTrailing));
    iOffset += iTrailing;
  }
  m_aiStoredLengths[m_iStoredCount++] = iTotal;
  return true;
}

void SecureSession::ClearStoredPackets() {
  // The blocks stay allocated for the next handshake.
  m_iStoredCount = 0;
}

// ---- The owner's calls ----

void SecureSession::SendSecurePacket(const void* pData, int iLength, ITrailingBuffersProvider* pProvider) {
  FUNC_STATE_ENTRY("SS::Send");
  // The sum is widened to 64 bits so that a large iLength cannot wrap past the limit. Main and
  // trailing data together may be 131055 bytes; one more is refused, as 17 go to header and pad.
  if (iLength < 0 || static_cast<long long>(iLength) + TrailingLength(pProvider) + kMinimumPacket > kBufferSize) {
    ReportError(L"SendSecurePacket - buffer overflow");
    return;
  }
  if (m_eState == ESecureContentType::Data) {
    if (m_iKeystreamLength <= 0) {
      // A refused key confirmation left the session without a keystream.
      ReportError(L"SendSecurePacket - no keystream");
      return;
    }
    EncodeBuffer(pData, iLength, pProvider);
    FlushEncryptedBuffer(false);
    return;
  }
  // An empty store marks the first send of a handshake. The connection request goes out and the
  // session becomes a client waiting for KeyRequest; the payload itself is stored below.
  if (m_iStoredCount == 0) {
    MakeContentPacket(ESecureContentType::ConnectionRequest);
    m_eState = ESecureContentType::KeyRequest;
    FlushEncryptedBuffer(true);
    ReportMessage(L"Secure session connection request was sent");
  }
  if (!StorePacket(pData, iLength, pProvider)) {
    // The shared buffer still holds the last handshake packet built, so a repeated payload sends
    // that one again.
    FlushEncryptedBuffer(true);
    ReportMessage(L"Resending last secure request packet");
  }
}

void SecureSession::ReceiveSecurePacket(const unsigned char* pucPacket, int iLength) {
  FUNC_STATE_ENTRY("SS::Receive");
  FUNC_STATE_PARAM(iLength);
  if (!pucPacket || iLength < static_cast<int>(kMinimumPacket)) {
    // No complete header and pad: nothing in it can be read.
    ReportError(L"ReceiveSecurePacket - buffer underflow");
    return;
  }
  // Keeps the payload within the decoded buffer, which DecodeBuffer fills without a check of its
  // own.
  if (static_cast<uint32_t>(iLength) > kMaximumReceived) {
    ReportError(L"ReceiveSecurePacket - buffer overflow");
    return;
  }
  const SecurePacket packet(const_cast<unsigned char*>(pucPacket));
  if (packet.GetValue(kOffsetVersion, 1) != kVersion) {
    ReportMessage(L"Unsupported packet version - droping packet");
    return;
  }
  const uint32_t uiType = packet.GetValue(kOffsetType, 2);
  // A packet of any other type is dropped and the state stays as it was. A second KeyRequest that
  // arrives while ConnectionConfirmed is awaited, for example, has no effect.
  if (uiType != StateNumber(m_eState)) {
    wchar_t wszText[256];
    swprintf(wszText, sizeof(wszText) / sizeof(wszText[0]), L"Unexpected content packet. Expected:%d Received:%d",
             static_cast<int>(StateNumber(m_eState)), static_cast<int>(uiType));
    ReportMessage(wszText);
    return;
  }
  // The type equals the state by now, so choosing by state also chooses by packet type.
  switch (m_eState) {
    case ESecureContentType::ConnectionRequest:
      OnConnectionRequest();
      break;
    case ESecureContentType::KeyRequest:
      OnKeyRequest(pucPacket, iLength);
      break;
    case ESecureContentType::KeyConfirmation:
      OnKeyConfirmation(pucPacket, iLength);
      break;
    case ESecureContentType::ConnectionConfirmed:
      OnConnectionConfirmed();
      break;
    case ESecureContentType::Data:
      OnData(pucPacket, iLength);
      break;
  }
}

void SecureSession::OnConnectionRequest() {
  ReportMessage(L"Secure session connection request was recieved");
  m_eState = ESecureContentType::KeyConfirmation;
  // The process-wide pair, made on the first request (seconds at most).
  const vrxrsa::RSA_Singletone& keys = vrxrsa::RSA_Singletone::GetInstance();
  // The session keeps its own copy of the pair, because OnKeyConfirmation needs the private key
  // that matches the public one sent here.
  m_KeyPair.m_PrivateKey = keys.GetPrivateKey();
  m_KeyPair.m_PublicKey = keys.GetPublicKey();
  MakeKeyRequestPacket();
  FlushEncryptedBuffer(true);
}

void SecureSession::OnKeyRequest(const unsigned char* pucPacket, int iLength) {
  std::string sModulus, sExponent;
  // The key text is screened before the state changes, so after a refusal the session still waits
  // for a KeyRequest and can take another.
  if (!securesession::ScreenKeyRequestText(PayloadText(pucPacket, iLength), sModulus, sExponent)) {
    ReportError(L"Key request refused - malformed public key");
    return;
  }
  m_eState = ESecureContentType::ConnectionConfirmed;
  vrxrsa::RSAKey serverKey;
  serverKey.m_biModulus = BigInt(sModulus);
  serverKey.m_biExponent = BigInt(sExponent);
  GenerateXKeyCoeff();
  if (!MakeKeyConfirmPacket(serverKey)) {
    ReportError(L"SendSecurePacket - buffer overflow");
    return;
  }
  FlushEncryptedBuffer(true);
}

void SecureSession::OnKeyConfirmation(const unsigned char* pucPacket, int iLength) {
  const std::string sCipher = PayloadText(pucPacket, iLength);
  // This also comes before the state change: a refused ciphertext leaves the session waiting for a
  // KeyConfirmation.
  if (!securesession::ScreenCipherText(sCipher, m_KeyPair.m_PrivateKey.m_biModulus)) {
    ReportError(L"Key confirmation refused - malformed ciphertext");
    return;
  }
  m_eState = ESecureContentType::Data;
  int iKeyLength = 0;
  std::string sSeed, sModulus;
  const securesession::EKeyParametersCheck eCheck = securesession::ScreenKeyParameters(
      vrxrsa::RSA::Decrypt(sCipher, m_KeyPair.m_PrivateKey), iKeyLength, sSeed, sModulus);
  // From here on a refusal leaves the state at Data with no keystream set, so later sends and
  // received data packets end in a "no keystream" error until Reset.
  if (eCheck == securesession::EKeyParametersCheck::LengthRefused) {
    ReportError(L"Confirmation key overflow");
    return;
  }
  if (eCheck != securesession::EKeyParametersCheck::Accepted) {
    ReportError(L"Key confirmation refused - malformed keystream parameters");
    return;
  }
  m_biSeed = BigInt(sSeed);
  m_biKeystreamModulus = BigInt(sModulus);
  // The keystream is ready before the confirmation leaves, since the client may send data as soon
  // as it receives that packet.
  SetXKey(iKeyLength, m_biSeed, m_biKeystreamModulus);
  MakeContentPacket(ESecureContentType::ConnectionConfirmed);
  FlushEncryptedBuffer(true);
  ReportMessage(L"Secure session encryption confirmed");
}

void SecureSession::OnConnectionConfirmed() {
  ReportMessage(L"Secure session connection confirmed");
  m_eState = ESecureContentType::Data;
  // Turns the numbers chosen in OnKeyRequest into keystream bytes. This has to happen before the
  // stored payloads are encoded below.
  SetXKey(m_iKeystreamLength, m_biSeed, m_biKeystreamModulus);
  // Payloads leave in the order they were stored. Each is flushed before the next is encoded,
  // because both use the same packet buffer.
  for (int i = 0; i < m_iStoredCount; ++i) {
    EncodeBuffer(m_ambStoredPackets[i].m_pData, m_aiStoredLengths[i], nullptr);
    FlushEncryptedBuffer(true);
  }
  ClearStoredPackets();
}

void SecureSession::OnData(const unsigned char* pucPacket, int iLength) {
  if (m_iKeystreamLength <= 0) {
    ReportError(L"ReceiveSecurePacket - no keystream");
    return;
  }
  DecodeBuffer(pucPacket, iLength);
  // Runs after a checksum failure as well; the handler is then called with length 0.
  FlushDecryptedBuffer();
}
