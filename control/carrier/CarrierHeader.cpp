// The carrier header's wire form (see CarrierHeader.h).
#include "control/carrier/CarrierHeader.h"

#include "core/Numbers.h"

namespace control {

// Converts the carrier header between three numbers and 12 bytes, at offsets 0, 4 and 8. A length
// of 300 (0x12C) travels as 2C 01 00 00; neither direction checks the values.
void EncodeCarrierHeader(const SUSBCB& header, unsigned char* pBytes) {
  mu::IntToFourBytesLE(header.m_uiCommand, pBytes);
  mu::IntToFourBytesLE(header.m_uiParameter, pBytes + 4);
  mu::IntToFourBytesLE(header.m_uiLength, pBytes + 8);
}

SUSBCB DecodeCarrierHeader(const unsigned char* pBytes) {
  SUSBCB header;
  header.m_uiCommand = mu::FourBytesToIntLE(pBytes);
  header.m_uiParameter = mu::FourBytesToIntLE(pBytes + 4);
  header.m_uiLength = mu::FourBytesToIntLE(pBytes + 8);
  return header;
}

}  // namespace control
