// What the two encoder codecs (H.264 and JPEG) share about an input picture
// of 4:2:0 samples: the sizes they take, the pitch its rows lie at, the
// buffers they ask for and the check of the planes a caller hands in.
#pragma once

#include <cstdint>

#include "platform/CodecXdm.h"

namespace plat {

// Even, at least 16 and at most iMaxDimension samples each way.
bool IsEncodablePictureSize(int32_t iWidth, int32_t iHeight, int32_t iMaxDimension);

// The bytes from one input row to the next: the capture width when the
// picture sits in a wider capture.
int32_t InputPicturePitch(int32_t iCaptureWidth, int32_t iInputWidth);

// The smallest input buffers of a picture at that pitch (three planes, or
// luma and interleaved chroma) and the one output buffer, a byte a pixel.
void FillPictureBufInfo(int32_t iPitch, int32_t iWidth, int32_t iHeight, bool bPlanar, XDM_AlgBufInfo* pInfo);

// True when the first buffers of pPlanes (iCount of them) hold a picture of
// iWidth x iHeight at iPitch: three planes with chroma at half the pitch, or
// two with the chroma rows at the luma's pitch. The rows past the last
// one's width need not be there.
bool ArePicturePlanesUsable(const XDM_SingleBufDesc* pPlanes, int32_t iCount, int32_t iPitch, int32_t iWidth,
                            int32_t iHeight, bool bPlanar);

}  // namespace plat
