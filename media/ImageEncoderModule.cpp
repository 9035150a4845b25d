// The image encoder module.
#include "media/ImageEncoderModule.h"

#include <cstring>
#include <new>

#include "media/CodecModuleTrace.h"

// Ties an open IMGENC1 codec to a copy of its dynamic parameters and to the buffer sizes it
// reported. Creation opens the codec, applies the parameters and then asks for the sizes; encoding
// uses the input sizes to cut one contiguous graphics buffer into planes. Changing the parameters
// asks for the sizes again, because the planes follow the picture size. The handle owns both the
// codec and the copy, and one delete call frees them.
struct SIenc1Object {
  plat::IMGENC1_Handle hEncode = nullptr;
  plat::IMGENC1_DynamicParams* pDynParams = nullptr;
  int32_t iNumInBufs = 0;
  int32_t aiMinInBufSize[plat::XDM_MAX_IO_BUFFERS] = {};
  int32_t iNumOutBufs = 0;
  int32_t aiMinOutBufSize[plat::XDM_MAX_IO_BUFFERS] = {};
};

namespace {

// Turns an x position into bytes within the first plane. The two interleaved 4:2:2 formats take 2
// bytes per pixel, every other value counts as 1, so x = 16 is 32 bytes in UYVY and 16 in a planar
// picture.
int BytesPerPixel(plat::ColorSpace_Type eColorSpace) {
  switch (eColorSpace) {
    case plat::ColorSpace_UYVY:
    case plat::ColorSpace_YUYV:
      return 2;
    default:
      return 1;
  }
}

// The size field tells the codec which structure it was handed. A fresh status is taken before
// each control call that uses one, so nothing reported by an earlier call can be mistaken for a
// new result.
plat::IMGENC1_Status NewStatus() {
  plat::IMGENC1_Status status;
  std::memset(&status, 0, sizeof(status));
  status.size = sizeof(status);
  return status;
}

}  // namespace

Ienc1_Handle Ienc1_create(plat::Engine_Handle hEngine, const char* szCodecName, plat::IMGENC1_Params* pParams,
                          plat::IMGENC1_DynamicParams* pDynParams) {
  if (!hEngine || !szCodecName || !pParams || !pDynParams) {
    CodecModuleTrace("[Ienc1] Cannot pass null for engine, codec name, params or dynamic params\n");
    return nullptr;
  }
  SIenc1Object* pIe = new (std::nothrow) SIenc1Object;
  if (!pIe) {
    CodecModuleTrace("[Ienc1] Failed to allocate space for Ienc1 Object\n");
    return nullptr;
  }
  pIe->hEncode = plat::IMGENC1_create(hEngine, szCodecName, pParams);
  if (!pIe->hEncode) {
    CodecModuleTrace("[Ienc1] Can't open imaging encode algorithm\n");
    delete pIe;
    return nullptr;
  }
  plat::IMGENC1_Status status = NewStatus();
  int32_t iStatus = plat::IMGENC1_control(pIe->hEncode, plat::XDM_SETPARAMS, pDynParams, &status);
  if (iStatus != plat::XDM_EOK) {
    CodecModuleTrace("[Ienc1] XDM_SETPARAMS failed, status=%d\n", iStatus);
    // From here on the codec is open, so failures go through Ienc1_delete. It copes with the
    // half-built object: pDynParams is still null, and deleting null does nothing.
    Ienc1_delete(pIe);
    return nullptr;
  }
  status = NewStatus();
  // Asked after XDM_SETPARAMS, so that the sizes describe the picture dimensions just set.
  iStatus = plat::IMGENC1_control(pIe->hEncode, plat::XDM_GETBUFINFO, pDynParams, &status);
  // Refers into status, which must therefore stay untouched until the copy loop at the end has
  // run.
  const plat::XDM_AlgBufInfo& info = status.bufInfo;
  // The counts become loop limits over arrays of XDM_MAX_IO_BUFFERS entries, so a count beyond
  // that fails the creation even if the codec returned XDM_EOK. At least one input buffer is
  // required; zero output buffers are accepted.
  if (iStatus != plat::XDM_EOK || info.minNumInBufs < 1 || info.minNumInBufs > plat::XDM_MAX_IO_BUFFERS ||
      info.minNumOutBufs < 0 || info.minNumOutBufs > plat::XDM_MAX_IO_BUFFERS) {
    CodecModuleTrace("[Ienc1] XDM_GETBUFINFO failed, status=%d\n", iStatus);
    Ienc1_delete(pIe);
    return nullptr;
  }
  CodecModuleTrace("[Ienc1] Buffer size %u obtained from XDM_GETBUFINFO control call\n",
                   static_cast<unsigned>(info.minInBufSize[0]));
  pIe->pDynParams = new (std::nothrow) plat::IMGENC1_DynamicParams(*pDynParams);
  if (!pIe->pDynParams) {
    CodecModuleTrace("[Ienc1] Failed to allocate space to record dynamic params\n");
    Ienc1_delete(pIe);
    return nullptr;
  }
  pIe->iNumInBufs = info.minNumInBufs;
  pIe->iNumOutBufs = info.minNumOutBufs;
  for (int i = 0; i < plat::XDM_MAX_IO_BUFFERS; ++i) {
    pIe->aiMinInBufSize[i] = i < info.minNumInBufs ? info.minInBufSize[i] : 0;
    pIe->aiMinOutBufSize[i] = i < info.minNumOutBufs ? info.minOutBufSize[i] : 0;
  }
  return pIe;
}

int Ienc1_setDynamicParams(Ienc1_Handle hIe, plat::IMGENC1_DynamicParams* pDynParams) {
  if (!hIe || !pDynParams) return -1;
  plat::IMGENC1_Status status = NewStatus();
  const int32_t iStatus = plat::IMGENC1_control(hIe->hEncode, plat::XDM_SETPARAMS, pDynParams, &status);
  if (iStatus != plat::XDM_EOK) return iStatus;
  // Replaced only once the codec has accepted the new values, so a refused change leaves the
  // earlier copy in place.
  if (hIe->pDynParams) *hIe->pDynParams = *pDynParams;
  // The planes of the new size.
  status = NewStatus();
  if (plat::IMGENC1_control(hIe->hEncode, plat::XDM_GETBUFINFO, pDynParams, &status) == plat::XDM_EOK &&
      status.bufInfo.minNumInBufs >= 1 && status.bufInfo.minNumInBufs <= plat::XDM_MAX_IO_BUFFERS) {
    hIe->iNumInBufs = status.bufInfo.minNumInBufs;
    for (int i = 0; i < plat::XDM_MAX_IO_BUFFERS; ++i)
      hIe->aiMinInBufSize[i] = i < hIe->iNumInBufs ? status.bufInfo.minInBufSize[i] : 0;
  }
  return iStatus;
}

int Ienc1_process(Ienc1_Handle hIe, plat::Buffer_Handle hInBuf, plat::Buffer_Handle hOutBuf) {
  if (!hIe || !hInBuf || !hOutBuf) return -1;
  int8_t* pIn = plat::Buffer_getUserPtr(hInBuf);
  int8_t* pOut = plat::Buffer_getUserPtr(hOutBuf);
  const int32_t iInSize = plat::Buffer_getSize(hInBuf);
  const int32_t iOutSize = plat::Buffer_getSize(hOutBuf);
  if (!pIn || !pOut || iInSize < 1 || iOutSize < 1 || plat::Buffer_getNumBytesUsed(hInBuf) < 1 ||
      plat::Buffer_getType(hInBuf) != plat::Buffer_Type_GRAPHICS)
    return -1;
  plat::BufferGfx_Dimensions dim = {0, 0, 0, 0, 0};
  plat::BufferGfx_getDimensions(hInBuf, &dim);
  // Whole lines down plus pixels across: y = 2, x = 16 and a line length of 640 give byte 1296 at
  // one byte per pixel. The 64-bit products cannot overflow before the range check.
  const int64_t llOffset = static_cast<int64_t>(dim.y) * dim.lineLength +
                           static_cast<int64_t>(dim.x) * BytesPerPixel(plat::BufferGfx_getColorSpace(hInBuf));
  if (llOffset < 0 || llOffset >= iInSize) return -1;

  plat::XDM1_BufDesc inBufs;
  std::memset(&inBufs, 0, sizeof(inBufs));
  inBufs.numBufs = hIe->iNumInBufs;
  // The planes are taken to lie back to back, each starting where the minimum size of the one
  // before ends. From offset 0, sizes of 307200 and 153600 put the second plane at 307200, and the
  // input must hold at least 460800 bytes.
  int64_t llAt = llOffset;
  for (int i = 0; i < hIe->iNumInBufs; ++i) {
    // Every plane must lie inside the input buffer.
    if (hIe->aiMinInBufSize[i] < 0 || llAt + hIe->aiMinInBufSize[i] > iInSize) return -1;
    inBufs.descs[i].buf = pIn + llAt;
    inBufs.descs[i].bufSize = hIe->aiMinInBufSize[i];
    llAt += hIe->aiMinInBufSize[i];
  }
  plat::XDM1_BufDesc outBufs;
  std::memset(&outBufs, 0, sizeof(outBufs));
  outBufs.numBufs = 1;
  outBufs.descs[0].buf = pOut;
  outBufs.descs[0].bufSize = iOutSize;

  plat::IMGENC1_InArgs inArgs;
  inArgs.size = sizeof(inArgs);
  plat::IMGENC1_OutArgs outArgs;
  std::memset(&outArgs, 0, sizeof(outArgs));
  outArgs.size = sizeof(outArgs);
  const int32_t iResult = plat::IMGENC1_process(hIe->hEncode, &inBufs, &outBufs, &inArgs, &outArgs);
  if (iResult != plat::XDM_EOK) {
    CodecModuleTrace("[Ienc1] IMGENC1_process() failed with error (%d ext: 0x%x)\n", iResult,
                     static_cast<unsigned>(outArgs.extendedError));
    // The output buffer's number of bytes used is not touched here; CJpeg::Encode sets it to 0
    // itself.
    return -1;
  }
  plat::Buffer_setNumBytesUsed(hOutBuf, outArgs.bytesGenerated);
  return 0;
}

int Ienc1_delete(Ienc1_Handle hIe) {
  if (!hIe) return 0;
  // Null when IMGENC1_create was never successful for this object.
  if (hIe->hEncode) plat::IMGENC1_delete(hIe->hEncode);
  delete hIe->pDynParams;
  delete hIe;
  return 0;
}
