// The ECG front-end's frames: the status test, the 24-bit field
// conventions, and the reader's glitch filter (a 16-frame ring: one frame
// with a failing status, or a spread of 60000 or more among the last 16
// values, repeats the last accepted value; an accepted value is the one
// read 8 frames earlier). No locks: the reader thread alone uses the filter.
#pragma once

#include <cstdint>

namespace ecg {

constexpr int kFrameBytes = 9;

// The status word (bytes 0..2) passes: both top bits of byte 0 set, the
// low five bits of byte 1 and all of byte 2 clear.
bool Check24StatusBits(const uint8_t* pbStatus);
// b0 + 256 b1 + 65536 b2, sign-extended from bit 23 (b0 the least significant).
int32_t BuildInt32From24IntBytes(uint8_t b0, uint8_t b1, uint8_t b2);
// The signed 16-bit b1 + 256 b2 (b0 dropped).
int16_t BuildInt16From24IntBytes(uint8_t b0, uint8_t b1, uint8_t b2);
// Byte i of the value from the least significant.
uint8_t BreakInt32To24IntBytes(int32_t iValue, int i);
// The 16-bit value in the upper two bytes of a 24-bit field: 0 for i = 0.
uint8_t BreakInt16To24IntBytes(int16_t sValue, int i);
// The second channel of a frame (bytes 6..8, most significant first).
int32_t FrameSample(const uint8_t* pbFrame);

class CEcgGlitchFilter {
 public:
  struct SOutput {
    int32_t iValue = 0;
    bool bNew = false;       // a ring value, not the last one repeated
    bool bStatusOk = false;  // the frame's own status
  };
  // Takes one frame and gives the sample to queue.
  SOutput Take(const uint8_t* pbFrame);

 private:
  int32_t m_aiRing[16] = {};
  bool m_abValid[16] = {};
  int m_iIndex = 0;
  int32_t m_iLast = 0;
};

}  // namespace ecg
