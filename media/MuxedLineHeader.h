// The layout of a multiplexed frame of the multi-input decoder: "UYVY" lines
// of 736 pixels, 626 lines per input, each line opening with a header in the
// four chroma bytes 0, 2, 4 and 6 (H0, H2, H4, H6); picture samples start at
// byte 8. The header bits come from the hardware and are trusted for nothing
// but choosing what to copy.
#pragma once

#include <cstdint>

namespace mux {

constexpr int LINE_BYTES = 1472;  // 736 "UYVY" pixels
constexpr int LINE_PIXELS = 736;
constexpr int LINES_PER_CHANNEL = 626;
constexpr int SAMPLES_OFFSET = 8;     // U of the first pixel pair
constexpr int END_MARKER_MIN_LINE = 1000;  // end markers count only past this line

struct SLineHeader {
  uint8_t h0 = 0, h2 = 0, h4 = 0, h6 = 0;

  static SLineHeader Read(const uint8_t* pLine) { return SLineHeader{pLine[0], pLine[2], pLine[4], pLine[6]}; }

  int Channel() const { return h0 & 0x03; }
  bool IsLastLine() const { return (h0 & 0x20) != 0; }
  bool IsFirstLine() const { return (h0 & 0x40) != 0; }
  // 9 bits: H2 bits 0-1 are bits 7-8, H4 bits 0-6 bits 0-6.
  int LineNumber() const { return ((h2 & 0x03) << 7) | (h4 & 0x7F); }
  bool IsBlanking() const { return (h6 & 0x20) != 0; }
  int Field() const { return (h6 & 0x40) != 0 ? 1 : 0; }
  bool IsDummy() const { return h0 == 1 && h2 == 1 && h4 == 1 && h6 == 1; }
  bool IsEndMarker() const { return h0 == 0x80 && h2 == 0x80 && h4 == 0x80 && h6 == 0x80; }
};

// Writes a header (the stand-in and the tests draw frames with it).
inline void WriteLineHeader(uint8_t* pLine, int iChannel, int iLineNumber, int iField, bool bFirst, bool bLast,
                            bool bBlanking) {
  pLine[0] = static_cast<uint8_t>((iChannel & 0x03) | (bLast ? 0x20 : 0) | (bFirst ? 0x40 : 0));
  pLine[2] = static_cast<uint8_t>((iLineNumber >> 7) & 0x03);
  pLine[4] = static_cast<uint8_t>(iLineNumber & 0x7F);
  pLine[6] = static_cast<uint8_t>((bBlanking ? 0x20 : 0) | (iField != 0 ? 0x40 : 0));
}

}  // namespace mux
