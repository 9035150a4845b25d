// The board's image encoder module over the codec kit's IMGENC1: a codec
// object with a copy of its dynamic parameters and its buffer information,
// one added operation that changes the dynamic parameters of the open
// codec, and an encode call between two kit buffers. Texts go to the codec
// module trace (CodecModuleTrace.h). One object is used by one thread at a
// time.
#pragma once

#include <cstdint>

#include "platform/CodecKit.h"
#include "platform/ImageEncoderCodec.h"

struct SIenc1Object;
typedef SIenc1Object* Ienc1_Handle;

// Creates the codec, sets the dynamic parameters and reads the buffer
// information; null (nothing left behind) on any failure.
Ienc1_Handle Ienc1_create(plat::Engine_Handle hEngine, const char* szCodecName, plat::IMGENC1_Params* pParams,
                          plat::IMGENC1_DynamicParams* pDynParams);
// XDM_SETPARAMS on the open codec; the codec's status (0 on success).
int Ienc1_setDynamicParams(Ienc1_Handle hIe, plat::IMGENC1_DynamicParams* pDynParams);
// Encodes the picture of the graphics input buffer (from its first pixel,
// x and y of its dimensions) into the output buffer, whose number of bytes
// used becomes the JPEG's length. 0 on success; -1 when a precondition
// fails (handle, buffers with memory, an input holding bytes, a graphics
// input whose first pixel and planes lie inside it) or the codec fails.
int Ienc1_process(Ienc1_Handle hIe, plat::Buffer_Handle hInBuf, plat::Buffer_Handle hOutBuf);
// Deletes the codec and frees the object; null is ignored. 0.
int Ienc1_delete(Ienc1_Handle hIe);
