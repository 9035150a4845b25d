// The codec kit's video decoder interface (VIDDEC2) for the H.264 decoder
// "h264dec". Each call takes Annex B bytes (3- or 4-byte start codes), uses
// them up to the end of the next whole picture and decodes that picture
// into the caller's output buffer as NV12 (luma, then interleaved Cb and
// Cr), naming the buffer by the input ID it came with. The decoder keeps a
// displayed buffer until the next call and then lists it as free, as a
// decoder holding its reference picture would. On this machine libavcodec's
// H.264 decoder does the work. Each handle is used by one thread at a time.
#pragma once

#include <cstdint>

#include "platform/AudioDecoderCodec.h"  // XDM_FATALERROR
#include "platform/CodecKit.h"
#include "platform/CodecXdm.h"

namespace plat {

constexpr int IVIDDEC2_MAX_IO_BUFFERS = 20;

struct IVIDDEC2_Params {
  int32_t size;
  int32_t maxHeight;
  int32_t maxWidth;
  int32_t maxFrameRate;  // frames per 1000 seconds
  int32_t maxBitRate;
  int32_t dataEndianness;
  int32_t forceChromaFormat;
};

// The H.264 decoder's creation parameters: the interface's, then its own
// fields (kept, not interpreted here).
struct SH264DecoderParams {
  IVIDDEC2_Params viddec;
  int32_t aiExtension1[2];
  uint8_t bExtensionFlag;
  int32_t aiExtension2[4];
};
static_assert(sizeof(SH264DecoderParams) == 56, "the decoder's parameters are 56 bytes");

struct IVIDDEC2_DynamicParams {
  int32_t size;
  int32_t decodeHeader;
  int32_t displayWidth;
  int32_t frameSkipMode;
  int32_t frameOrder;
  int32_t newFrameFlag;
  int32_t mbDataFlag;
};

struct SH264DecoderDynamicParams {
  IVIDDEC2_DynamicParams viddec;
  int32_t aiExtension[2];
  uint8_t bExtensionFlag;
};
static_assert(sizeof(SH264DecoderDynamicParams) == 40, "the decoder's dynamic parameters are 40 bytes");

struct IVIDDEC2_InArgs {
  int32_t size;
  int32_t numBytes;
  intptr_t inputID;  // names the output buffer given with this call; 0 none
};

struct IVIDDEC2_OutArgs {
  int32_t size;
  int32_t bytesConsumed;
  intptr_t outputID[IVIDDEC2_MAX_IO_BUFFERS];  // displayed buffers, ends at 0
  IVIDEO1_BufDesc decodedBufs;
  IVIDEO1_BufDesc displayBufs[IVIDDEC2_MAX_IO_BUFFERS];
  intptr_t freeBufID[IVIDDEC2_MAX_IO_BUFFERS];  // buffers given back, ends at 0
  int32_t outBufsInUseFlag;
};

struct IVIDDEC2_Status {
  int32_t size;
  int32_t extendedError;
  int32_t maxNumDisplayBufs;
  int32_t outputHeight;
  int32_t outputWidth;
  int32_t frameRate;  // frames per 1000 seconds
  int32_t bitRate;
  int32_t contentType;
  int32_t outputChromaFormat;
  XDM_AlgBufInfo bufInfo;
};

struct SVideoDecoder;
typedef SVideoDecoder* VIDDEC2_Handle;

// A decoder named szName ("h264dec") on an open engine for pictures up to
// the parameters' largest size (1 to 4096 each way); null otherwise.
VIDDEC2_Handle VIDDEC2_create(Engine_Handle hEngine, const char* szName, const IVIDDEC2_Params* pParams);
void VIDDEC2_delete(VIDDEC2_Handle hDecoder);
// XDM_GETSTATUS: the last picture's size (the creation's largest before the
// first) and frame rate, and the extended error of the last call; XDM_GETBUFINFO: one input buffer, two output
// buffers (luma and chroma of the largest picture); XDM_SETPARAMS accepts
// the dynamic parameters; XDM_RESET forgets the stream and every held
// buffer. XDM_EOK or XDM_EFAIL.
int32_t VIDDEC2_control(VIDDEC2_Handle hDecoder, XDM_CmdId eCmd, const IVIDDEC2_DynamicParams* pDynParams,
                        IVIDDEC2_Status* pStatus);
// Decodes from the first input buffer's numBytes: the bytes up to the start
// of the next access unit are used and the unit before it is decoded; a unit
// whose end is not in the input yet is kept and all bytes are used (more
// than 4 MiB of one unit fail the call, the stream starts over). A call
// always uses at least a start code. The output descriptor has
// the luma and chroma buffers of inputID's picture, or none (the picture is
// decoded and dropped). XDM_EOK with bytesConsumed, outputID and
// displayBufs of a shown picture, and freeBufID; XDM_EFAIL with the
// extended error (XDM_FATALERROR with XDM_UNSUPPORTEDINPUT for data that
// does not decode, with XDM_OUTBUFTOOSMALL for a picture larger than its
// buffers or than the creation's largest size: nothing written).
int32_t VIDDEC2_process(VIDDEC2_Handle hDecoder, XDM_BufDesc* pInBufs, XDM_BufDesc* pOutBufs,
                        const IVIDDEC2_InArgs* pInArgs, IVIDDEC2_OutArgs* pOutArgs);

}  // namespace plat
