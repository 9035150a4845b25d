// The record header's byte layout.
#include "control/binctl/BinaryControlRecord.h"

#include "core/Numbers.h"

namespace binctl {

// Converts the header field by field at offsets 0, 4 and 8; command 60 goes out as 3C 00 00 00.
void EncodeHeader(const SUSBCB& header, unsigned char* pBytes) {
  mu::IntToFourBytesLE(header.ulCommand, pBytes);
  mu::IntToFourBytesLE(header.ulParameter, pBytes + 4);
  mu::IntToFourBytesLE(header.ulDataLength, pBytes + 8);
}

// Needs 12 readable bytes; the announced length is returned unchecked.
SUSBCB DecodeHeader(const unsigned char* pBytes) {
  SUSBCB header;
  header.ulCommand = mu::FourBytesToIntLE(pBytes);
  header.ulParameter = mu::FourBytesToIntLE(pBytes + 4);
  header.ulDataLength = mu::FourBytesToIntLE(pBytes + 8);
  return header;
}

}  // namespace binctl
