// FLV and RTMP framing (see FlvRtmpFraming.h).
#include "web/streaming/FlvRtmpFraming.h"

namespace {

// Writes the fixed-layout bytes that go around FLV and RTMP payloads into buffers the caller has
// sized. The FLV writers keep no state, while the chunk-time object remembers the last time
// written on each chunk stream, so its headers must be made in the order the messages go out.
// Numbers are big-endian, apart from the RTMP message stream ID.
void PutBigEndian24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

void PutBigEndian32Flv(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  PutBigEndian24(p + 1, v);
}

}  // namespace

namespace streaming {

void WriteFLVTagHeader(uint8_t* pOut, int iType, int iDataSize, uint32_t dwTimeMs) {
  pOut[0] = static_cast<uint8_t>(iType);
  PutBigEndian24(pOut + 1, static_cast<uint32_t>(iDataSize));
  // The time is split out of order: 0x01020304 gives 02 03 04 here and 01 in the byte after.
  PutBigEndian24(pOut + 4, dwTimeMs & 0xFFFFFF);
  pOut[7] = static_cast<uint8_t>(dwTimeMs >> 24);
  pOut[8] = pOut[9] = pOut[10] = 0;
}

void WriteFLVVideoTagHeader(uint8_t* pOut, bool bKeyFrame, uint32_t dwNALLength) {
  pOut[0] = bKeyFrame ? 0x17 : 0x27;
  pOut[1] = 0x01;
  pOut[2] = pOut[3] = pOut[4] = 0;
  PutBigEndian32Flv(pOut + 5, dwNALLength);
}

void WriteFLVAudioTagHeader(uint8_t* pOut) {
  pOut[0] = 0xAF;
  pOut[1] = 0x01;
}

void WriteFLVPreviousTagSize(uint8_t* pOut, int iDataSize) {
  PutBigEndian32Flv(pOut, static_cast<uint32_t>(iDataSize + kFLVTagHeaderSize));
}

// The time is remembered here, before the message is sent, so a message that then fails to go out
// needs the times reset. A chunk stream out of range changes neither pOut nor the times.
int CRTMPChunkTimes::WriteHeader(uint8_t* pOut, int iChunkStream, uint32_t dwTimeMs, int iLength, int iType,
                                 uint32_t dwStreamID, bool bFull) {
  if (iChunkStream < 2 || iChunkStream > 63) return 0;
  const bool bType0 = bFull || !m_abSeen[iChunkStream];
  // A clock that went back restarts the chunk stream with its full time.
  const bool bBack = !bType0 && dwTimeMs < m_adwLast[iChunkStream];
  const bool bAbsolute = bType0 || bBack;
  // After 1000, a message at 1040 carries 40; one at 900 would carry the full 900.
  const uint32_t dwValue = bAbsolute ? dwTimeMs : dwTimeMs - m_adwLast[iChunkStream];
  m_adwLast[iChunkStream] = dwTimeMs;
  m_abSeen[iChunkStream] = true;
  int i = 0;
  pOut[i++] = static_cast<uint8_t>((bAbsolute ? 0x00 : 0x40) | iChunkStream);
  PutBigEndian24(pOut + i, dwValue >= kRTMPExtendedTime ? kRTMPExtendedTime : dwValue);
  i += 3;
  PutBigEndian24(pOut + i, static_cast<uint32_t>(iLength));
  i += 3;
  pOut[i++] = static_cast<uint8_t>(iType);
  if (bAbsolute) {
    // The message stream ID is the one little-endian field of RTMP.
    pOut[i++] = static_cast<uint8_t>(dwStreamID);
    pOut[i++] = static_cast<uint8_t>(dwStreamID >> 8);
    pOut[i++] = static_cast<uint8_t>(dwStreamID >> 16);
    pOut[i++] = static_cast<uint8_t>(dwStreamID >> 24);
  }
  if (dwValue >= kRTMPExtendedTime) {
    PutBigEndian32Flv(pOut + i, dwValue);
    i += 4;
  }
  return i;
}

}  // namespace streaming
