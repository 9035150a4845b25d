// The codec kit's audio encoder interface (AUDENC1) for the AAC encoder
// "aacenc": created on an engine with its parameters, asked for its buffer
// needs, and given one block of interleaved 16-bit PCM per call, which it
// turns into one AAC frame with its ADTS header. On this machine the work is
// done by the VisualOn AAC encoder. Each handle is used by one thread at a
// time; handles of different threads are independent.
#pragma once

#include <cstdint>

#include "platform/CodecKit.h"
#include "platform/CodecXdm.h"

namespace plat {

// Channel modes of the audio interfaces.
enum IAUDIO_ChannelMode {
  IAUDIO_1_0 = 0,   // mono
  IAUDIO_2_0 = 1,   // stereo
  IAUDIO_11_0 = 2,  // dual mono
  IAUDIO_3_0 = 3,
  IAUDIO_2_1 = 4,
  IAUDIO_3_1 = 5,
  IAUDIO_2_2 = 6,
  IAUDIO_3_2 = 7,
  IAUDIO_2_3 = 8,
  IAUDIO_3_3 = 9,
  IAUDIO_3_4 = 10,
};
enum { IAUDIO_INTERLEAVED = 1 };
enum { XDM_LE_16 = 2 };  // data endianness: 16-bit little-endian

struct IAUDENC1_Params {
  int32_t size;
  int32_t sampleRate;
  int32_t bitRate;
  int32_t channelMode;
  int32_t dataEndianness;
  int32_t encMode;  // 0 constant bit rate
  int32_t inputFormat;
  int32_t inputBitsPerSample;
  int32_t maxBitRate;
  int32_t dualMonoMode;
  int32_t crcFlag;
  int32_t ancFlag;
  int32_t lfeFlag;
};

// The AAC encoder's parameters: the interface's, then fifteen words of its
// own, the first being the channel count.
struct SAacEncoderParams {
  IAUDENC1_Params audenc;
  int32_t aExtension[15];
};
static_assert(sizeof(SAacEncoderParams) == 112, "the encoder's parameters are 112 bytes");

struct IAUDENC1_Status {
  int32_t size;
  int32_t extendedError;
  XDM_AlgBufInfo bufInfo;
};

struct IAUDENC1_InArgs {
  int32_t size;
  int32_t numInSamples;  // per channel
};

struct IAUDENC1_OutArgs {
  int32_t size;
  int32_t extendedError;
  int32_t bytesGenerated;
  int32_t numInSamples;
  int32_t numZeroesPadded;
};

struct SAudioEncoder;
typedef SAudioEncoder* AUDENC1_Handle;

// Samples per channel in one AAC frame.
constexpr int kAacFrameSamples = 1024;

// An encoder named szName ("aacenc") on an open engine; null for another
// name, a closed engine, or parameters it cannot encode (1 or 2 channels of
// 16-bit interleaved PCM, a sample rate and bit rate AAC allows). The
// channel count is the extension's first word when the parameters carry
// it, else the channel mode's.
AUDENC1_Handle AUDENC1_create(Engine_Handle hEngine, const char* szName, const IAUDENC1_Params* pParams);
void AUDENC1_delete(AUDENC1_Handle hEncoder);
// XDM_GETBUFINFO fills the status's buffer needs (one input buffer of one
// frame of PCM, one output buffer of one ADTS frame); XDM_GETSTATUS and
// XDM_SETPARAMS succeed without change. XDM_EOK or XDM_EFAIL.
int32_t AUDENC1_control(AUDENC1_Handle hEncoder, XDM_CmdId eCmd, const void* pDynParams, IAUDENC1_Status* pStatus);
// Encodes inArgs->numInSamples samples per channel (at most one frame;
// fewer are padded with silence) from the first input buffer into the
// first output buffer. XDM_EOK with bytesGenerated, or XDM_EFAIL with the
// extended error (XDM_UNSUPPORTEDINPUT for input that does not fit the
// buffer or the frame, XDM_OUTBUFTOOSMALL when the frame does not fit the
// output buffer); nothing is written then.
int32_t AUDENC1_process(AUDENC1_Handle hEncoder, XDM_BufDesc* pInBufs, XDM_BufDesc* pOutBufs,
                        const IAUDENC1_InArgs* pInArgs, IAUDENC1_OutArgs* pOutArgs);

}  // namespace plat
