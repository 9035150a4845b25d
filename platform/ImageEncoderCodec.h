// The image encoder interface IMGENC1 of the codec kit and its JPEG codec
// "jpegenc". On this machine TurboJPEG does the work: baseline JPEG, 4:2:0,
// at the quality of the dynamic parameters, from planar or semi-planar
// 4:2:0 input. A JPEG that does not fit the output buffer fails the call and
// nothing is written.
//
// One codec instance is used by one thread at a time.
#pragma once

#include <cstdint>

#include "platform/CodecKit.h"
#include "platform/CodecXdm.h"

namespace plat {

struct IMGENC1_Params {
  int32_t size;
  int32_t maxHeight;
  int32_t maxWidth;
  int32_t maxScans;
  int32_t dataEndianness;
  int32_t forceChromaFormat;  // XDM_YUV_420P
};

struct IMGENC1_DynamicParams {
  int32_t size;
  int32_t numAU;
  int32_t inputChromaFormat;  // XDM_YUV_420P or XDM_YUV_420SP
  int32_t inputHeight;
  int32_t inputWidth;
  int32_t captureWidth;  // 0: the input width
  int32_t generateHeader;
  int32_t qValue;  // quality 1..100
};

struct IMGENC1_InArgs {
  int32_t size;
};

struct IMGENC1_OutArgs {
  int32_t size;
  int32_t extendedError;
  int32_t bytesGenerated;
  int32_t currentAU;
};

struct IMGENC1_Status {
  int32_t size;
  int32_t extendedError;
  XDM_SingleBufDesc data;
  int32_t totalAU;
  XDM_AlgBufInfo bufInfo;
};

// The input picture: its planes with their sizes.
struct XDM1_BufDesc {
  int32_t numBufs;
  XDM_SingleBufDesc descs[XDM_MAX_IO_BUFFERS];
};

struct SImageEncoderCodec;
typedef SImageEncoderCodec* IMGENC1_Handle;

// A codec of that name ("jpegenc") in an open engine; null when the engine
// is not open, has no such image encoder, or the maximums are below 16 or
// odd; the engine's last error tells why.
IMGENC1_Handle IMGENC1_create(Engine_Handle hEngine, const char* szName, const IMGENC1_Params* pParams);
// XDM_SETPARAMS takes the dynamic parameters (a size beyond the maximums,
// an odd size, a quality outside 1..100 or an unknown chroma format fail
// and change nothing); XDM_GETBUFINFO and XDM_GETSTATUS fill the status.
int32_t IMGENC1_control(IMGENC1_Handle hCodec, int32_t iCmd, IMGENC1_DynamicParams* pDynParams,
                        IMGENC1_Status* pStatus);
// Encodes the picture into the first output buffer. XDM_EOK with bytes
// generated; XDM_EFAIL when the planes are missing or smaller than the
// picture needs, or the JPEG does not fit (XDM_OUTBUFTOOSMALL; nothing
// written).
int32_t IMGENC1_process(IMGENC1_Handle hCodec, XDM1_BufDesc* pInBufs, XDM1_BufDesc* pOutBufs,
                        IMGENC1_InArgs* pInArgs, IMGENC1_OutArgs* pOutArgs);
// Frees the codec; null is ignored.
void IMGENC1_delete(IMGENC1_Handle hCodec);

// How many image encoder codecs are alive (tests check none is left).
int CountImageEncoderCodecs();

}  // namespace plat
