// The board's H.264 encoder module over the codec kit's VIDENC1: a codec
// object with its buffer information and the dynamic parameters last set,
// setting of dynamic parameters on the open codec, input sizes by plane,
// and an encode call that takes a ready input descriptor and returns the
// encoded frame type. Texts go to the codec module trace
// (CodecModuleTrace.h). One object is used by one thread at a time.
#pragma once

#include <cstdint>

#include "platform/CodecKit.h"
#include "platform/VideoEncoderCodec.h"

struct SVenc1Object;
typedef SVenc1Object* Venc1_Handle;

// Creates the codec and sets the dynamic parameters on it; null for a
// missing argument, when the codec cannot be created or refuses the
// parameters or its buffer information (nothing is left behind then).
Venc1_Handle Venc1_create(plat::Engine_Handle hEngine, const char* szCodecName, plat::VIDENC1_Params* pParams,
                          plat::VIDENC1_DynamicParams* pDynParams);
// Copies the parameters into the object and sets them on the codec; the
// codec's status, 0 on success (-1 for a null argument).
int Venc1_setParameters(Venc1_Handle hVe, plat::VIDENC1_DynamicParams* pDynParams);
// Reads the numbers and minimum sizes of the input and output buffers; the
// codec's status, 0 on success.
int Venc1_updateBufferSizes(Venc1_Handle hVe);
// The minimum size of input plane iIndex; -1 outside 0 .. input planes - 1.
int32_t Venc1_getInBufSizeByIndex(Venc1_Handle hVe, int iIndex);
// Encodes the picture of the input descriptor into the output buffer: its
// number of bytes used becomes the bytes generated and *piFrameType the
// encoded frame type. 0 on success, -1 on failure (also for a null handle,
// a missing output buffer or one without memory).
int Venc1_process1(Venc1_Handle hVe, plat::Buffer_Handle hOutBuf, plat::IVIDEO1_BufDescIn* pInBufs,
                   int32_t* piFrameType);
// Deletes the codec and frees the object; null is ignored. 0.
int Venc1_delete(Venc1_Handle hVe);
