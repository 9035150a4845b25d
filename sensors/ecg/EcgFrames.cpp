// Frame fields and the reader's glitch filter.
#include "sensors/ecg/EcgFrames.h"

#include <algorithm>

namespace ecg {

// Decodes the front-end's frames, packs and unpacks 24-bit fields, and filters glitches. Take
// checks a frame's status, extracts its sample and steps the ring by one slot, so it must see the
// frames once each and in order.
bool Check24StatusBits(const uint8_t* pb) { return (pb[0] & 0xC0) == 0xC0 && (pb[1] & 0x1F) == 0 && pb[2] == 0; }

int32_t BuildInt32From24IntBytes(uint8_t b0, uint8_t b1, uint8_t b2) {
  const uint32_t u = static_cast<uint32_t>(b0) | (static_cast<uint32_t>(b1) << 8) | (static_cast<uint32_t>(b2) << 16);
  // The left shift moves bit 23 into the sign bit and the right shift copies it down, so FF FF FF
  // gives -1.
  return static_cast<int32_t>(u << 8) >> 8;
}

int16_t BuildInt16From24IntBytes(uint8_t, uint8_t b1, uint8_t b2) {
  return static_cast<int16_t>(static_cast<uint16_t>(b1 | (b2 << 8)));
}

uint8_t BreakInt32To24IntBytes(int32_t iValue, int i) {
  if (i < 0 || i > 3) return 0;
  return static_cast<uint8_t>((iValue >> (8 * i)) & 0xFF);
}

uint8_t BreakInt16To24IntBytes(int16_t sValue, int i) {
  if (i <= 0 || i > 2) return 0;
  return static_cast<uint8_t>((sValue >> (8 * (i - 1))) & 0xFF);
}

int32_t FrameSample(const uint8_t* pbFrame) { return BuildInt32From24IntBytes(pbFrame[8], pbFrame[7], pbFrame[6]); }

CEcgGlitchFilter::SOutput CEcgGlitchFilter::Take(const uint8_t* pbFrame) {
  SOutput out;
  out.bStatusOk = Check24StatusBits(pbFrame);
  m_aiRing[m_iIndex] = FrameSample(pbFrame);
  m_abValid[m_iIndex] = out.bStatusOk;
  const bool bAllValid = std::all_of(m_abValid, m_abValid + 16, [](bool b) { return b; });
  const auto [pMin, pMax] = std::minmax_element(m_aiRing, m_aiRing + 16);
  // Slots start invalid, so the first 15 calls return 0. On the 16th, index 15 picks slot 7, and a
  // bad frame blocks new values until its slot is overwritten.
  if (bAllValid && static_cast<int64_t>(*pMax) - *pMin < 60000) {
    m_iLast = m_aiRing[(m_iIndex + 8) % 16];
    out.bNew = true;
  }
  out.iValue = m_iLast;
  m_iIndex = (m_iIndex + 1) % 16;
  return out;
}

}  // namespace ecg
