// Media frames as the capture hands them to the guest distribution: an
// Annex B video unit behind its 4-byte start code and an ADTS audio frame
// whose header gives its own length. Header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vrxtest {

// nSize bytes in all: the start code, the NAL header byte, then filler.
inline std::vector<uint8_t> AnnexBVideoFrame(size_t nSize, uint8_t byNALHeader, uint8_t byFill = 0x11) {
  std::vector<uint8_t> v(nSize, byFill);
  v[0] = 0;
  v[1] = 0;
  v[2] = 0;
  v[3] = 1;
  v[4] = byNALHeader;
  return v;
}

// A 7-byte header (9 with its CRC) and iPayload bytes of filler.
inline std::vector<uint8_t> AdtsAudioFrame(int iPayload, bool bCRC = false, uint8_t byFill = 0x22) {
  const int iHeader = bCRC ? 9 : 7;
  const int iLength = iHeader + iPayload;
  std::vector<uint8_t> v(static_cast<size_t>(iLength), byFill);
  v[0] = 0xFF;
  v[1] = bCRC ? 0xF0 : 0xF1;
  v[2] = 0x50;
  v[3] = static_cast<uint8_t>(0x80 | ((iLength >> 11) & 3));
  v[4] = static_cast<uint8_t>(iLength >> 3);
  v[5] = static_cast<uint8_t>(((iLength & 7) << 5) | 0x1F);
  v[6] = 0xFC;
  return v;
}

}  // namespace vrxtest
