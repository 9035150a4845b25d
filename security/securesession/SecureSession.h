// SecureSession: the own secure packet session. It turns a byte stream into
// packets (SecurePacket.h), agrees on a 1024-byte XOR keystream through a
// four-packet handshake (connection request 1, key request 3 with the
// server's RSA public key, key confirmation 4 with the encrypted keystream
// parameters, connection confirmed 2) and then carries data packets (129)
// guarded by a 16-bit sum of their plain bytes. It is the server when its
// first event is a received connection request, the client when its owner
// sends before anything was received.
//
// Lock: none of its own. The owner (CSecureInternetConnection) calls
// SendSecurePacket, ReceiveSecurePacket and Reset under its mutex, so they
// never overlap; HandleTransportDone may come on the transport's thread and
// only releases a reference (the count has its own lock).
//
// Ownership: every packet handed to the handler carries one reference on
// the session, given back through HandleTransportDone. The packet buffer is
// reused for the next packet, so the transport copies the bytes before
// WriteEncryptedBuffer returns.
#pragma once

#include <cstdint>
#include <string>

#include "core/MemBlock.h"
#include "core/MultipleLoggers.h"
#include "core/PacketBufferInterfaces.h"
#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"
#include "security/bigint/BigInt.h"
#include "security/rsa/RSA.h"
#include "security/securesession/SecurePacket.h"

// The session's way back to its owner.
class ISecureSessionHandler {
 public:
  // A finished packet to send; pHandler is the session, to be told when the
  // transport is done. bHandshake: a handshake packet or a stored packet's
  // replay.
  virtual void WriteEncryptedBuffer(const void* pData, int iLength, IDataTransportHandler* pHandler,
                                    bool bHandshake) = 0;
  // The plain payload of a received data packet.
  virtual void WriteDecryptedBuffer(const void* pData, int iLength) = 0;
  virtual void SecureSessionReportMessage(const std::wstring& wsText) = 0;
  // A failure: the owner ends the secure conversation until it resets.
  virtual void SecureSessionReportError(const std::wstring& wsText) = 0;

 protected:
  ~ISecureSessionHandler() = default;
};

class SecureSession : public virtual ISticky, public IDataTransportHandler {
 public:
  static constexpr int kStoredPacketsMax = 10;
  static constexpr int kKeystreamBlock = 1024;

  SecureSession();
  ~SecureSession() override;
  SecureSession(const SecureSession&) = delete;
  SecureSession& operator=(const SecureSession&) = delete;

  // Data (and the provider's trailing buffers) as one data packet once
  // established; before, starts the handshake when needed and stores it.
  void SendSecurePacket(const void* pData, int iLength, ITrailingBuffersProvider* pProvider);
  // One whole received packet of iLength bytes.
  void ReceiveSecurePacket(const unsigned char* pucPacket, int iLength);
  // Back to state 1; seed, modulus, key pair and creation time stay.
  void Reset();
  // Releases the reference of a handed-over packet.
  bool HandleTransportDone(const void* pBlock, int iSize, int iStatus) override;

  // Unused by the unit: the text's bytes (at most 1024) as the keystream,
  // and the keystream as "%d " numbers.
  void SetXKey(const std::string& sKey);
  std::string GetXKeyString() const;

  // Sessions alive in the process (a packet still with the transport keeps
  // its session alive).
  static int GetLiveCount();

  ESecureContentType GetState() const { return m_eState; }
  int GetStoredPacketCount() const { return m_iStoredCount; }
  int GetKeystreamLength() const { return m_iKeystreamLength; }
  const unsigned char* GetKeystream() const { return m_pucKeystream; }
  int GetSendPosition() const { return m_iSendPosition; }
  int GetReceivePosition() const { return m_iReceivePosition; }
  const BigInt& GetSeed() const { return m_biSeed; }
  const BigInt& GetKeystreamModulus() const { return m_biKeystreamModulus; }
  // Tests set the creation time the client's coefficients come from.
  void SetCreationTime(uint32_t dwTime) { m_dwCreationTime = dwTime; }

  // Set directly by the owner; neither is counted.
  ISecureSessionHandler* m_pHandler = nullptr;
  IXMLLogger* m_pLogger = nullptr;

  // The handshake's steps.
  void MakeContentPacket(ESecureContentType eType);
  void MakeKeyRequestPacket();
  // False (nothing built) when the text does not fit a packet.
  [[nodiscard]] bool MakeKeyConfirmPacket(const vrxrsa::RSAKey& rPeerKey);
  void GenerateXKeyCoeff();
  void SetXKey(int iLength, const BigInt& biSeed, const BigInt& biModulus);
  void EncodeBuffer(const void* pData, int iLength, ITrailingBuffersProvider* pProvider);
  void DecodeBuffer(const unsigned char* pucPacket, int iLength);
  void FlushEncryptedBuffer(bool bHandshake);
  void FlushDecryptedBuffer();
  // False when nothing was stored (a repeat, an empty payload, no memory).
  bool StorePacket(const void* pData, int iLength, ITrailingBuffersProvider* pProvider);
  void ClearStoredPackets();

 private:
  void ReportMessage(const std::wstring& wsText);
  void ReportError(const std::wstring& wsText);
  // The payload's text up to its first zero byte.
  static std::string PayloadText(const unsigned char* pucPacket, int iLength);
  void OnConnectionRequest();
  void OnKeyRequest(const unsigned char* pucPacket, int iLength);
  void OnKeyConfirmation(const unsigned char* pucPacket, int iLength);
  void OnConnectionConfirmed();
  void OnData(const unsigned char* pucPacket, int iLength);
  int TrailingLength(ITrailingBuffersProvider* pProvider) const;

  uint32_t m_dwCreationTime;
  BigInt m_biSeed;
  BigInt m_biKeystreamModulus;
  unsigned char* m_pucKeystream = nullptr;
  int m_iKeystreamLength = 0;
  int m_iSendPosition = 0;
  int m_iReceivePosition = 0;
  vrxrsa::RSAKeyPair m_KeyPair;
  ESecureContentType m_eState = ESecureContentType::ConnectionRequest;
  uint8_t m_byDataPacketCounter = 0;
  CMemBlockPtr m_mbPacket;
  CMemBlockPtr m_mbDecoded;
  SecurePacket m_Packet;
  uint32_t m_dwPacketLength = 0;
  uint32_t m_dwDecodedLength = 0;
  CMemBlockPtr m_mbKeystream;
  CMemBlockPtr m_ambStoredPackets[kStoredPacketsMax];
  int m_aiStoredLengths[kStoredPacketsMax] = {};
  int m_iStoredCount = 0;
};
