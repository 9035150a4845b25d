// The input-picture rules of the encoder codecs, written once.
#include "platform/EncoderPicture.h"

#include <cstring>

namespace plat {

namespace {

// Does the size arithmetic for 4:2:0 input pictures and keeps nothing between calls. The pitch is
// worked out first; the same pitch then gives the smallest buffers to ask for and the check of the
// planes handed in. Even sizes matter throughout, because chroma is taken at exactly half the luma
// size.
constexpr int32_t kMinEncodedDimension = 16;

// Bytes a plane of iRows rows of iRowBytes each, iPitch apart, spans.
int64_t PicturePlaneSpan(int32_t iPitch, int32_t iRows, int32_t iRowBytes) {
  // The last row counts only to its width: pitch 1920, 1080 rows and 1280 bytes a row give 1920 *
  // 1079 + 1280 = 2072960. Widening before the multiplication keeps the product from overflowing.
  return static_cast<int64_t>(iPitch) * (iRows - 1) + iRowBytes;
}

bool IsPicturePlaneUsable(const XDM_SingleBufDesc& plane, int64_t llSpan) {
  return plane.buf != nullptr && plane.bufSize >= llSpan;
}

}  // namespace

bool IsEncodablePictureSize(int32_t iWidth, int32_t iHeight, int32_t iMaxDimension) {
  return iWidth >= kMinEncodedDimension && iHeight >= kMinEncodedDimension && iWidth <= iMaxDimension &&
         iHeight <= iMaxDimension && iWidth % 2 == 0 && iHeight % 2 == 0;
}

int32_t InputPicturePitch(int32_t iCaptureWidth, int32_t iInputWidth) {
  return iCaptureWidth > iInputWidth ? iCaptureWidth : iInputWidth;
}

void FillPictureBufInfo(int32_t iPitch, int32_t iWidth, int32_t iHeight, bool bPlanar, XDM_AlgBufInfo* pInfo) {
  std::memset(pInfo, 0, sizeof(*pInfo));
  pInfo->minInBufSize[0] = iPitch * iHeight;
  if (bPlanar) {
    pInfo->minNumInBufs = 3;
    pInfo->minInBufSize[1] = iPitch / 2 * (iHeight / 2);
    pInfo->minInBufSize[2] = pInfo->minInBufSize[1];
  } else {
    pInfo->minNumInBufs = 2;
    // Interleaved chroma has half the rows at the full pitch: 640 x 480 gives 153600 bytes, as
    // much as two planar chroma planes of 76800.
    pInfo->minInBufSize[1] = iPitch * iHeight / 2;
  }
  pInfo->minNumOutBufs = 1;
  pInfo->minOutBufSize[0] = iWidth * iHeight;
}

bool ArePicturePlanesUsable(const XDM_SingleBufDesc* pPlanes, int32_t iCount, int32_t iPitch, int32_t iWidth,
                            int32_t iHeight, bool bPlanar) {
  // The count is tested first, so a list that is too short is never indexed.
  if (iCount < (bPlanar ? 3 : 2) || !IsPicturePlaneUsable(pPlanes[0], PicturePlaneSpan(iPitch, iHeight, iWidth)))
    return false;
  if (!bPlanar) return IsPicturePlaneUsable(pPlanes[1], PicturePlaneSpan(iPitch, iHeight / 2, iWidth));
  const int64_t llChroma = PicturePlaneSpan(iPitch / 2, iHeight / 2, iWidth / 2);
  return IsPicturePlaneUsable(pPlanes[1], llChroma) && IsPicturePlaneUsable(pPlanes[2], llChroma);
}

}  // namespace plat
