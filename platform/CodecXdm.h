// What the encoder interfaces of the codec kit have in common: control
// commands, status codes, frame types, chroma formats and buffer
// descriptors, as the media code passes them to VIDENC1 and IMGENC1
// (VideoEncoderCodec.h, ImageEncoderCodec.h).
#pragma once

#include <cstdint>

namespace plat {

// Control commands.
enum XDM_CmdId {
  XDM_GETSTATUS = 0,
  XDM_SETPARAMS = 1,
  XDM_RESET = 2,
  XDM_SETDEFAULT = 3,
  XDM_FLUSH = 4,
  XDM_GETBUFINFO = 5,
};

// Results of create, control and process calls.
enum { XDM_EOK = 0, XDM_EFAIL = -1, XDM_EUNSUPPORTED = -3 };

// Bits of an extended error: the call's input was not acceptable, or the
// output buffer was too small for the result.
enum : uint32_t {
  XDM_UNSUPPORTEDINPUT = 1u << 14,
  XDM_INSUFFICIENTDATA = 1u << 11,
  XDM_OUTBUFTOOSMALL = 1u << 12,
};

// Chroma formats.
enum XDM_ChromaFormat {
  XDM_CHROMA_NA = -1,
  XDM_YUV_420P = 1,   // planar: luma, Cb, Cr
  XDM_YUV_420SP = 9,  // luma, then interleaved Cb and Cr
};

// What an encode call does.
enum { XDM_ENCODE_AU = 0, XDM_GENERATE_HEADER = 1 };

// Encoding presets and rate control presets.
enum { XDM_DEFAULT = 0, XDM_HIGH_QUALITY = 1, XDM_HIGH_SPEED = 2, XDM_USER_DEFINED = 3 };
enum { IVIDEO_LOW_DELAY = 1, IVIDEO_STORAGE = 2, IVIDEO_TWOPASS = 3, IVIDEO_NONE = 4 };

// Content types.
enum { IVIDEO_PROGRESSIVE = 0, IVIDEO_INTERLACED = 1 };

// Frame types an encoder reports (and force frame values).
enum IVIDEO_FrameType {
  IVIDEO_NA_FRAME = -1,
  IVIDEO_I_FRAME = 0,
  IVIDEO_P_FRAME = 1,
  IVIDEO_B_FRAME = 2,
  IVIDEO_IDR_FRAME = 3,
  IVIDEO_II_FRAME = 4,
  IVIDEO_IP_FRAME = 5,
  IVIDEO_IB_FRAME = 6,
  IVIDEO_PI_FRAME = 7,
  IVIDEO_PP_FRAME = 8,
  IVIDEO_PB_FRAME = 9,
  IVIDEO_BI_FRAME = 10,
  IVIDEO_BP_FRAME = 11,
  IVIDEO_BB_FRAME = 12,
  IVIDEO_MBAFF_I_FRAME = 13,
  IVIDEO_MBAFF_P_FRAME = 14,
  IVIDEO_MBAFF_B_FRAME = 15,
  IVIDEO_MBAFF_IDR_FRAME = 16,
};

constexpr int XDM_MAX_IO_BUFFERS = 16;

// A list of buffers with their sizes in bytes (the encoded output).
struct XDM_BufDesc {
  int8_t** bufs;
  int32_t numBufs;
  int32_t* bufSizes;
};

struct XDM_SingleBufDesc {
  int8_t* buf;
  int32_t bufSize;
};

// The buffers an encoder needs at least, from XDM_GETBUFINFO.
struct XDM_AlgBufInfo {
  int32_t minNumInBufs;
  int32_t minNumOutBufs;
  int32_t minInBufSize[XDM_MAX_IO_BUFFERS];
  int32_t minOutBufSize[XDM_MAX_IO_BUFFERS];
};

// One input picture: its planes, size and pitch (bytes from one line to the
// next in every plane).
struct IVIDEO1_BufDescIn {
  int32_t numBufs;
  int32_t frameWidth;
  int32_t frameHeight;
  int32_t framePitch;
  XDM_SingleBufDesc bufDesc[3];
};

// A reconstructed picture an encoder reports back.
struct IVIDEO1_BufDesc {
  int32_t numBufs;
  int32_t frameWidth;
  int32_t frameHeight;
  int32_t framePitch[3];
  XDM_SingleBufDesc bufDesc[3];
  int32_t extendedError;
  int32_t frameType;
  int32_t topFieldFirstFlag;
  int32_t repeatFirstFieldFlag;
  int32_t frameStatus;
  int32_t repeatFrame;
  int32_t contentType;
  int32_t chromaFormat;
};

}  // namespace plat
