// SecurePacket: header fields of the own secure session's packets.
#include "security/securesession/SecurePacket.h"

#include <cstring>

using namespace securepacket;

// Header fields are read and written byte by byte, highest byte first, so the layout does not
// depend on the machine's byte order; ResetPacket goes before SetPayload, which fills in no header
// field but the length.
uint32_t ReadSecurePacketValue(const unsigned char* pucBytes, uint32_t uiWidth) {
  uint32_t uiValue = 0;
  for (uint32_t i = 0; i < uiWidth; ++i) uiValue = (uiValue << 8) | pucBytes[i];
  return uiValue;
}

void SecurePacket::ResetPacket() {
  memset(m_pucPacket, 0, kMinimumPacket);
  SetValue(kOffsetMagic, 2, kMagic);
  SetValue(kOffsetVersion, 1, kVersion);
  SetValue(kOffsetLength, 4, kMinimumPacket);
}

// Fills from the last byte backwards: 17 in four bytes becomes 00 00 00 11 hex, and bits above the
// width are dropped.
void SecurePacket::SetValue(uint32_t uiOffset, uint32_t uiWidth, uint32_t uiValue) {
  for (uint32_t i = uiWidth; i > 0; --i) {
    m_pucPacket[uiOffset + i - 1] = static_cast<unsigned char>(uiValue & 0xFF);
    uiValue >>= 8;
  }
}

uint32_t SecurePacket::GetValue(uint32_t uiOffset, uint32_t uiWidth) const {
  return ReadSecurePacketValue(m_pucPacket + uiOffset, uiWidth);
}

// The memory behind the view must hold uiLength + 17 bytes; nothing is checked here.
void SecurePacket::SetPayload(const void* pData, uint32_t uiLength) {
  if (uiLength) memcpy(m_pucPacket + kHeaderSize, pData, uiLength);
  m_pucPacket[kHeaderSize + uiLength] = 0;
  SetValue(kOffsetLength, 4, uiLength + kMinimumPacket);
}
