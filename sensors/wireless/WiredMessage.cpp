// The dongle's frame header (see WiredMessage.h).
#include "sensors/wireless/WiredMessage.h"

#include "core/Numbers.h"

// Converts the six-byte header field by field: type, code, length and checksum as single bytes,
// then the address low byte first, so 0x1234 travels as 34 12.
void SShortBinaryMessagingHeader_t::FromBytes(const uint8_t* pBytes) {
  m_ucType = pBytes[0];
  m_ucCode = pBytes[1];
  m_ucLength = pBytes[2];
  m_ucCRC = pBytes[3];
  m_usAddress = static_cast<uint16_t>(mu::TwoBytesToIntLE(pBytes + 4));
}

void SShortBinaryMessagingHeader_t::ToBytes(uint8_t* pBytes) const {
  pBytes[0] = m_ucType;
  pBytes[1] = m_ucCode;
  pBytes[2] = m_ucLength;
  pBytes[3] = m_ucCRC;
  mu::IntToTwoBytesLE(m_usAddress, pBytes + 4);
}
