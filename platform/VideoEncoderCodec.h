// The video encoder interface VIDENC1 of the codec kit and its H.264 codec
// "h264enc". On this machine libx264 does the work: zero latency (one
// picture in, its access unit out), one slice per picture, Annex B with
// 4-byte start codes, no SEI and no access unit delimiters, SPS and PPS
// before every IDR picture. Periodic pictures of the intra frame interval
// are I pictures; IDR pictures come first and when forced. Bit rate, frame
// rate and picture size change on the open codec (a new frame rate or size
// starts again with an IDR picture). An access unit that does not fit the
// output buffer fails the call and nothing is written.
//
// One codec instance is used by one thread at a time (the media code holds
// its codec-engine lock around every call).
#pragma once

#include <cstdint>

#include "platform/CodecKit.h"
#include "platform/CodecXdm.h"

namespace plat {

struct VIDENC1_Params {
  int32_t size;
  int32_t encodingPreset;     // XDM_DEFAULT, XDM_HIGH_QUALITY, XDM_HIGH_SPEED
  int32_t rateControlPreset;  // IVIDEO_LOW_DELAY, IVIDEO_STORAGE
  int32_t maxHeight;
  int32_t maxWidth;
  int32_t maxFrameRate;  // frames per 1000 seconds
  int32_t maxBitRate;    // bits per second
  int32_t dataEndianness;
  int32_t maxInterFrameInterval;
  int32_t inputChromaFormat;  // XDM_YUV_420SP or XDM_YUV_420P
  int32_t inputContentType;   // IVIDEO_PROGRESSIVE or IVIDEO_INTERLACED
  int32_t reconChromaFormat;
};

struct VIDENC1_DynamicParams {
  int32_t size;
  int32_t inputHeight;
  int32_t inputWidth;
  int32_t refFrameRate;     // frames per 1000 seconds
  int32_t targetFrameRate;  // frames per 1000 seconds
  int32_t targetBitRate;    // bits per second
  int32_t intraFrameInterval;
  int32_t generateHeader;  // XDM_ENCODE_AU or XDM_GENERATE_HEADER
  int32_t captureWidth;    // 0: the input width
  int32_t forceFrame;      // IVIDEO_NA_FRAME, or IVIDEO_IDR_FRAME / IVIDEO_I_FRAME for the next picture
  int32_t interFrameInterval;
  int32_t mbDataFlag;
};

struct VIDENC1_InArgs {
  int32_t size;
  int32_t inputID;
  int32_t topFieldFirstFlag;
};

struct VIDENC1_OutArgs {
  int32_t size;
  int32_t extendedError;
  int32_t bytesGenerated;
  int32_t encodedFrameType;  // IVIDEO_FrameType
  int32_t inputFrameSkip;
  int32_t outputID;
  XDM_SingleBufDesc encodedBuf;
  IVIDEO1_BufDesc reconBufs;
};

struct VIDENC1_Status {
  int32_t size;
  int32_t extendedError;
  XDM_SingleBufDesc data;
  VIDENC1_DynamicParams encDynamicParams;
  XDM_AlgBufInfo bufInfo;
};

struct SVideoEncoderCodec;
typedef SVideoEncoderCodec* VIDENC1_Handle;

// A codec of that name ("h264enc") in an open engine; null when the engine
// is not open, has no such video encoder, or the parameters are unusable
// (sizes below 16 or odd, frame or bit rate below 1, an unknown chroma
// format); the engine's last error tells why.
VIDENC1_Handle VIDENC1_create(Engine_Handle hEngine, const char* szName, const VIDENC1_Params* pParams);
// XDM_SETPARAMS takes the dynamic parameters (a size beyond the maximums,
// odd sizes, or rates below 1 fail and change nothing); XDM_GETBUFINFO and
// XDM_GETSTATUS fill the status. XDM_EOK or XDM_EFAIL (extended error in
// the status when given).
int32_t VIDENC1_control(VIDENC1_Handle hCodec, int32_t iCmd, VIDENC1_DynamicParams* pDynParams,
                        VIDENC1_Status* pStatus);
// Encodes one picture into the first output buffer. XDM_EOK with bytes
// generated and the frame type in the out arguments; XDM_EFAIL when the
// input planes are missing or smaller than the picture needs, or the access
// unit does not fit the output buffer (XDM_OUTBUFTOOSMALL; nothing written,
// and the next picture is an IDR picture so the stream stays decodable).
int32_t VIDENC1_process(VIDENC1_Handle hCodec, IVIDEO1_BufDescIn* pInBufs, XDM_BufDesc* pOutBufs,
                        VIDENC1_InArgs* pInArgs, VIDENC1_OutArgs* pOutArgs);
// Frees the codec; null is ignored.
void VIDENC1_delete(VIDENC1_Handle hCodec);

// How many video encoder codecs are alive (tests check none is left).
int CountVideoEncoderCodecs();

}  // namespace plat
