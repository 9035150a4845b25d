// The codec kit's audio decoder interface (AUDDEC1) for the AAC decoder
// "aacdec": each call decodes the first ADTS frame of its input into
// interleaved 16-bit PCM of the channel count the caller asks for (mono is
// spread to both sides, stereo mixed down to one), and says how many input
// bytes it used. On this machine libavcodec's AAC decoder does the work.
// Each handle is used by one thread at a time.
#pragma once

#include <cstdint>

#include "platform/AudioEncoderCodec.h"  // IAUDIO_ChannelMode and the PCM constants
#include "platform/CodecKit.h"
#include "platform/CodecXdm.h"

namespace plat {

// The fatal bit of an extended error: the codec cannot go on with this
// stream and should be created again.
constexpr uint32_t XDM_FATALERROR = 1u << 15;

struct IAUDDEC1_Params {
  int32_t size;
  int32_t outputPCMWidth;
  int32_t pcmFormat;
  int32_t dataEndianness;
};

struct IAUDDEC1_DynamicParams {
  int32_t size;
  int32_t downSampleSbrFlag;
};

struct IAUDDEC1_Status {
  int32_t size;
  int32_t extendedError;
  XDM_AlgBufInfo bufInfo;
  int32_t validFlag;
  int32_t lfeFlag;
  int32_t bitRate;
  int32_t sampleRate;
  int32_t channelMode;  // IAUDIO_ChannelMode of the stream
  int32_t pcmFormat;
  int32_t numSamples;   // per channel, of the last frame
  int32_t outputBitsPerSample;
  int32_t dualMonoMode;
  int32_t upsamplingFlag;
};

struct IAUDDEC1_InArgs {
  int32_t size;
  int32_t numBytes;
  int32_t desiredChannelMode;  // IAUDIO_1_0 or IAUDIO_2_0: the output's channels
  int32_t lfeFlag;
};

struct IAUDDEC1_OutArgs {
  int32_t size;
  int32_t extendedError;
  int32_t bytesConsumed;
};

struct SAudioDecoder;
typedef SAudioDecoder* AUDDEC1_Handle;

// A decoder named szName ("aacdec") on an open engine; null for another
// name, a closed engine or parameters other than 16-bit interleaved output.
AUDDEC1_Handle AUDDEC1_create(Engine_Handle hEngine, const char* szName, const IAUDDEC1_Params* pParams);
void AUDDEC1_delete(AUDDEC1_Handle hDecoder);
// XDM_SETPARAMS takes the dynamic parameters; XDM_GETBUFINFO fills the buffer
// needs (an input buffer of the largest frame, an output buffer of the
// largest decoded frame in stereo); XDM_GETSTATUS the stream's figures;
// XDM_RESET forgets the stream. XDM_EOK or XDM_EFAIL.
int32_t AUDDEC1_control(AUDDEC1_Handle hDecoder, XDM_CmdId eCmd, const IAUDDEC1_DynamicParams* pDynParams,
                        IAUDDEC1_Status* pStatus);
// Decodes the ADTS frame at the start of the first input buffer's numBytes
// into the first output buffer. XDM_EOK with bytesConsumed = the frame's
// length and the status's figures updated; XDM_EFAIL with the extended error:
// XDM_INSUFFICIENTDATA (not fatal, every byte consumed) for a frame cut
// short; with XDM_FATALERROR for bytes that are no ADTS frame or do not
// decode (nothing consumed), and for PCM that does not fit the output
// buffer (the frame consumed, nothing written).
int32_t AUDDEC1_process(AUDDEC1_Handle hDecoder, XDM_BufDesc* pInBufs, XDM_BufDesc* pOutBufs,
                        const IAUDDEC1_InArgs* pInArgs, IAUDDEC1_OutArgs* pOutArgs);
// The channel count of an IAUDIO_ChannelMode (0 for an unknown mode).
int AudioChannelModeChannels(int32_t iChannelMode);

}  // namespace plat
