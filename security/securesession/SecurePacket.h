// SecurePacket: a view onto one packet of the own secure session in memory,
// and the packet format's numbers. Header fields are big-endian:
//   0 magic 0xCEED, 2 version 1, 3 total length (16 + payload + 1),
//   7 checksum of a data packet, 9 flags of a data packet, 11 reserved,
//   14 content type, 16 payload, then one pad byte 0.
#pragma once

#include <cstdint>

// What a packet carries; the session's state is the type it expects next.
enum class ESecureContentType : uint32_t {
  ConnectionRequest = 1,    // client, no payload
  ConnectionConfirmed = 2,  // server, no payload
  KeyRequest = 3,           // server: "modulus exponent" and a zero byte
  KeyConfirmation = 4,      // client: RSA ciphertext of "length seed modulus", a zero byte
  Data = 129,               // both: bytes XORed with the keystream
};

namespace securepacket {
constexpr uint32_t kMagic = 0xCEED;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kOffsetMagic = 0;
constexpr uint32_t kOffsetVersion = 2;
constexpr uint32_t kOffsetLength = 3;
constexpr uint32_t kOffsetChecksum = 7;
constexpr uint32_t kOffsetFlags = 9;
constexpr uint32_t kOffsetType = 14;
constexpr uint32_t kHeaderSize = 16;
// Header and pad: the smallest packet.
constexpr uint32_t kMinimumPacket = 17;
// The header bytes a receiver needs to know a packet's length.
constexpr uint32_t kLengthPrefix = 8;
// The send buffer, the largest packet built.
constexpr uint32_t kBufferSize = 131072;
// The largest packet a session accepts (a payload of 131072).
constexpr uint32_t kMaximumReceived = 131089;
// Flag bit: the first payload byte is encoded at keystream position 0.
constexpr uint32_t kFlagKeystreamStart = 0x0001;
}  // namespace securepacket

class SecurePacket {
 public:
  explicit SecurePacket(unsigned char* pucPacket = nullptr) : m_pucPacket(pucPacket) {}

  // Zeroes the header and pad; magic, version 1, length 17.
  void ResetPacket();
  // A big-endian value of iWidth bytes (1 to 4) at the offset.
  void SetValue(uint32_t uiOffset, uint32_t uiWidth, uint32_t uiValue);
  uint32_t GetValue(uint32_t uiOffset, uint32_t uiWidth) const;
  // Copies n bytes to the payload and sets the length to n + 17 (the pad
  // byte is written too).
  void SetPayload(const void* pData, uint32_t uiLength);

  unsigned char* m_pucPacket;
};

// A big-endian value of iWidth bytes read from raw bytes.
uint32_t ReadSecurePacketValue(const unsigned char* pucBytes, uint32_t uiWidth);
