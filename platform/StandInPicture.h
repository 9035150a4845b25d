// The picture the capture stand-in draws, and the last frame it hands to the
// statistics stand-in.
//
// Pattern of a W x H picture of input I, frame N:
//  - Code band, rows [0, H / 18): 44 blocks across, block k spanning columns
//    [k * W / 44, (k + 1) * W / 44). Block k < 32 carries bit k of N, blocks
//    32..35 bits 0..3 of I: luma 235 for 1, 16 for 0, chroma 128. Blocks
//    36..43 are grey (luma 128). The band ignores gain and balances, so it
//    stays readable in any light; read it at the centre of each block
//    (column (2k + 1) * W / 88, row H / 36) with a threshold of 128.
//  - Scene below the band: a diagonal ramp that moves 8 pixels per frame,
//    base = 32 + 3 x ((x + y + 8 N) mod 64), warm-tinted (red 5/4, blue 4/5 of
//    green), scaled by gain / 1024 (all colours), red balance / 1024 and
//    blue balance / 1024, clipped to 255 and turned into full-range YCbCr.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Locks.h"

namespace plat {

constexpr int STAND_IN_UNITY_GAIN = 1024;
constexpr int STAND_IN_UNITY_BALANCE = 1024;
constexpr int STAND_IN_CODE_BLOCKS = 44;

struct SStandInLight {
  int iGain = STAND_IN_UNITY_GAIN;
  int iRedBalance = STAND_IN_UNITY_BALANCE;
  int iBlueBalance = STAND_IN_UNITY_BALANCE;
};

// One row of the picture as full-range luma and chroma per pixel.
void DrawPatternRow(int iWidth, int iHeight, int iRow, uint32_t uFrame, int iInput,
                    const SStandInLight& sLight, uint8_t* pY, uint8_t* pU, uint8_t* pV);

// Draws a whole picture in "NV12", "UYVY" or "YUYV" (V4L2 four-character
// codes) into pFrame of uSize bytes; false for another format or a buffer
// too small (nothing written then).
bool DrawPatternFrame(uint32_t uPixelFormat, int iWidth, int iHeight, uint32_t uFrame, int iInput,
                      const SStandInLight& sLight, uint8_t* pFrame, size_t uSize);

// Bytes of one frame in one of the formats above (0 for another).
size_t StandInFrameSize(uint32_t uPixelFormat, int iWidth, int iHeight);

// The last frame a stand-in camera produced; the statistics stand-in reads
// it. Any thread.
class CStandInLastFrame {
 public:
  struct SFrame {
    uint32_t uPixelFormat = 0;
    int iWidth = 0;
    int iHeight = 0;
    uint64_t ullSequence = 0;  // raised by each Publish; 0 before the first
    std::vector<uint8_t> vecBytes;
  };

  void Publish(uint32_t uPixelFormat, int iWidth, int iHeight, const uint8_t* pBytes, size_t uSize);
  // A copy of the last frame (sequence 0 when none was published).
  SFrame Get() const;

 private:
  mutable CMutualExclusion m_mtx;
  SFrame m_sFrame GUARDED_BY(m_mtx);
  uint64_t m_ullPublished GUARDED_BY(m_mtx) = 0;
};

// The process's own: the camera stand-in publishes here unless told
// otherwise, the statistics stand-in reads from here.
CStandInLastFrame& GetStandInLastFrame();

}  // namespace plat
