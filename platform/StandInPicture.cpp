// The stand-in camera's picture and its last frame (see StandInPicture.h).
#include "platform/StandInPicture.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>

namespace plat {

namespace {

// Draws the moving test picture and keeps a copy of the last frame for another reader.
// DrawPatternFrame checks format, size and buffer, has DrawPatternRow compute each row as one luma
// and two chroma values per pixel, then packs the row as NV12, UYVY or YUYV. The colour helpers
// turn scaled red, green and blue into YCbCr and clip to a byte. CStandInLastFrame is separate
// from the drawing: Publish and Get copy the frame under its lock, so a reader holds its own
// bytes.
uint8_t PictureClip8(int iValue) { return static_cast<uint8_t>(std::min(255, std::max(0, iValue))); }

// Full-range BT.601, 16.16 fixed point.
void RgbToYuv(int r, int g, int b, uint8_t& y, uint8_t& u, uint8_t& v) {
  // The luma weights add up to 65536 and each chroma row adds up to 0, so a grey pixel keeps its
  // value and gets chroma 128. Adding 32768 rounds to nearest. Clipping is needed: pure blue 255
  // gives u = 128 + 128 = 256.
  y = PictureClip8((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
  u = PictureClip8(128 + ((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16));
  v = PictureClip8(128 + ((32768 * r - 27439 * g - 5329 * b + 32768) >> 16));
}

// The product is taken in 64 bits because base, gain and balance multiplied together can pass 32
// bits; the result is cut to 0..255.
int Scale(int iBase, int64_t llFactor, int64_t llUnity) {
  const int64_t llValue = static_cast<int64_t>(iBase) * llFactor / llUnity;
  return static_cast<int>(std::min<int64_t>(255, std::max<int64_t>(0, llValue)));
}

}  // namespace

void DrawPatternRow(int iWidth, int iHeight, int iRow, uint32_t uFrame, int iInput,
                    const SStandInLight& sLight, uint8_t* pY, uint8_t* pU, uint8_t* pV) {
  const int iBandRows = iHeight / 18;
  if (iRow < iBandRows) {
    for (int x = 0; x < iWidth; ++x) {
      // At width 640, column 14 gives 616 / 640 = 0 and column 15 gives 660 / 640 = 1, so block 1
      // starts at column 15.
      const int iBlock = static_cast<int>(static_cast<int64_t>(x) * STAND_IN_CODE_BLOCKS / iWidth);
      uint8_t uLuma = 128;
      if (iBlock < 32) {
        uLuma = ((uFrame >> iBlock) & 1U) ? 235 : 16;
      } else if (iBlock < 36) {
        uLuma = ((static_cast<unsigned>(iInput) >> (iBlock - 32)) & 1U) ? 235 : 16;
      }
      pY[x] = uLuma;
      pU[x] = 128;
      pV[x] = 128;
    }
    return;
  }
  // A negative gain counts as 0 and gives black.
  const int64_t llGain = std::max(0, sLight.iGain);
  for (int x = 0; x < iWidth; ++x) {
    // A period of 64 pixels keeps every statistics window's sums the same
    // from frame to frame while the picture moves.
    const int iBase = 32 + 3 * static_cast<int>((static_cast<uint64_t>(x) + static_cast<uint64_t>(iRow) +
                                                 8ULL * uFrame) % 64ULL);
    const int iGreen = Scale(iBase, llGain, STAND_IN_UNITY_GAIN);
    const int r = Scale(iBase * 5 / 4, llGain * std::max(0, sLight.iRedBalance),
                        static_cast<int64_t>(STAND_IN_UNITY_GAIN) * STAND_IN_UNITY_BALANCE);
    const int b = Scale(iBase * 4 / 5, llGain * std::max(0, sLight.iBlueBalance),
                        static_cast<int64_t>(STAND_IN_UNITY_GAIN) * STAND_IN_UNITY_BALANCE);
    RgbToYuv(r, iGreen, b, pY[x], pU[x], pV[x]);
  }
}

// Returns 0 for a size that is not positive as well, which DrawPatternFrame uses as its test. 640
// x 480 takes 460800 bytes in NV12 and 614400 in UYVY.
size_t StandInFrameSize(uint32_t uPixelFormat, int iWidth, int iHeight) {
  if (iWidth <= 0 || iHeight <= 0) return 0;
  const size_t uPixels = static_cast<size_t>(iWidth) * static_cast<size_t>(iHeight);
  switch (uPixelFormat) {
    case V4L2_PIX_FMT_NV12:
      return uPixels * 3 / 2;
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YUYV:
      return uPixels * 2;
    default:
      return 0;
  }
}

bool DrawPatternFrame(uint32_t uPixelFormat, int iWidth, int iHeight, uint32_t uFrame, int iInput,
                      const SStandInLight& sLight, uint8_t* pFrame, size_t uSize) {
  const size_t uNeeded = StandInFrameSize(uPixelFormat, iWidth, iHeight);
  // Two neighbouring pixels share one chroma pair, so an odd width cannot be packed; NV12 shares
  // it between two rows as well and needs an even height.
  if (uNeeded == 0 || uNeeded > uSize || (iWidth & 1) != 0) return false;
  if (uPixelFormat == V4L2_PIX_FMT_NV12 && (iHeight & 1) != 0) return false;
  std::vector<uint8_t> vecY(static_cast<size_t>(iWidth)), vecU(vecY.size()), vecV(vecY.size());
  const size_t uW = static_cast<size_t>(iWidth);
  for (int y = 0; y < iHeight; ++y) {
    DrawPatternRow(iWidth, iHeight, y, uFrame, iInput, sLight, vecY.data(), vecU.data(), vecV.data());
    if (uPixelFormat == V4L2_PIX_FMT_NV12) {
      memcpy(pFrame + uW * static_cast<size_t>(y), vecY.data(), uW);
      if ((y & 1) == 0) {
        // One chroma pair per 2 x 2 block, taken from its top-left pixel.
        uint8_t* pChroma = pFrame + uW * static_cast<size_t>(iHeight) + uW * static_cast<size_t>(y / 2);
        for (size_t x = 0; x < uW; x += 2) {
          pChroma[x] = vecU[x];
          pChroma[x + 1] = vecV[x];
        }
      }
    } else {
      const bool bUyvy = uPixelFormat == V4L2_PIX_FMT_UYVY;
      uint8_t* pLine = pFrame + 2 * uW * static_cast<size_t>(y);
      for (size_t x = 0; x < uW; x += 2) {
        uint8_t* p = pLine + 2 * x;
        if (bUyvy) {
          p[0] = vecU[x];
          p[1] = vecY[x];
          p[2] = vecV[x];
          p[3] = vecY[x + 1];
        } else {
          p[0] = vecY[x];
          p[1] = vecU[x];
          p[2] = vecY[x + 1];
          p[3] = vecV[x];
        }
      }
    }
  }
  return true;
}

void CStandInLastFrame::Publish(uint32_t uPixelFormat, int iWidth, int iHeight, const uint8_t* pBytes,
                                size_t uSize) {
  CMutexProtection lock(m_mtx);
  m_sFrame.uPixelFormat = uPixelFormat;
  m_sFrame.iWidth = iWidth;
  m_sFrame.iHeight = iHeight;
  m_sFrame.vecBytes.assign(pBytes, pBytes + uSize);
  // The counter lives outside the frame record.
  m_sFrame.ullSequence = ++m_ullPublished;
}

CStandInLastFrame::SFrame CStandInLastFrame::Get() const {
  CMutexProtection lock(m_mtx);
  return m_sFrame;
}

CStandInLastFrame& GetStandInLastFrame() {
  static CStandInLastFrame s_LastFrame;
  return s_LastFrame;
}

}  // namespace plat
