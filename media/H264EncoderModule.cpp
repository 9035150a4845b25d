// The H.264 encoder module.
#include "media/H264EncoderModule.h"

#include <cstring>
#include <new>

#include "media/CodecModuleTrace.h"

// Wraps one VIDENC1 codec instance together with the buffer needs it reported and the dynamic
// parameters last passed to it. Creation opens the codec, sets the parameters and then queries the
// buffer sizes, and a failure at any step undoes the earlier ones. After that the caller can look
// up input plane sizes, encode picture by picture and change parameters in between. Deleting the
// object ends the codec with it.
struct SVenc1Object {
  plat::VIDENC1_Handle hEncode = nullptr;
  plat::IVIDEO1_BufDesc reconBufs;
  int32_t iNumInBufs = 0;
  int32_t aiMinInBufSize[plat::XDM_MAX_IO_BUFFERS] = {};
  int32_t iNumOutBufs = 0;
  int32_t aiMinOutBufSize[plat::XDM_MAX_IO_BUFFERS] = {};
  plat::VIDENC1_DynamicParams dynParams;
};

Venc1_Handle Venc1_create(plat::Engine_Handle hEngine, const char* szCodecName, plat::VIDENC1_Params* pParams,
                          plat::VIDENC1_DynamicParams* pDynParams) {
  if (!hEngine || !szCodecName || !pParams || !pDynParams) {
    CodecModuleTrace("[Venc1] Cannot pass null for engine, codec name, params or dynamic params\n");
    return nullptr;
  }
  SVenc1Object* pVe = new (std::nothrow) SVenc1Object;
  if (!pVe) {
    CodecModuleTrace("[Venc1] Failed to allocate space for Venc1 Object\n");
    return nullptr;
  }
  std::memset(&pVe->reconBufs, 0, sizeof(pVe->reconBufs));
  pVe->hEncode = plat::VIDENC1_create(hEngine, szCodecName, pParams);
  if (!pVe->hEncode) {
    const int iError = plat::Engine_getLastError(hEngine);
    CodecModuleTrace("[Venc1] Failed to open video encode algorithm: %s (0x%x)\n", szCodecName,
                     static_cast<unsigned>(iError));
    // No codec exists yet, so only the object is freed; the later failures go through
    // Venc1_delete, which releases both.
    delete pVe;
    return nullptr;
  }
  plat::VIDENC1_Status status;
  std::memset(&status, 0, sizeof(status));
  // Codec kit structures carry their own size, which the codec reads to know which layout it was
  // given, so it is set after the clearing and before the call.
  status.size = sizeof(status);
  const int32_t iStatus = plat::VIDENC1_control(pVe->hEncode, plat::XDM_SETPARAMS, pDynParams, &status);
  if (iStatus != plat::XDM_EOK) {
    CodecModuleTrace("[Venc1] XDM_SETPARAMS failed, status=%ld, extErr=0x%lX\n", static_cast<long>(iStatus),
                     static_cast<unsigned long>(static_cast<uint32_t>(status.extendedError)));
    Venc1_delete(pVe);
    return nullptr;
  }
  // Must come before the buffer query, which passes this stored copy to the codec.
  pVe->dynParams = *pDynParams;
  if (Venc1_updateBufferSizes(pVe) != plat::XDM_EOK) {
    Venc1_delete(pVe);
    return nullptr;
  }
  return pVe;
}

int Venc1_setParameters(Venc1_Handle hVe, plat::VIDENC1_DynamicParams* pDynParams) {
  if (!hVe || !pDynParams) return -1;
  // The codec is given the object's own copy, so a later buffer query works with the same values
  // and the caller's structure need not outlive this call.
  hVe->dynParams = *pDynParams;
  plat::VIDENC1_Status status;
  std::memset(&status, 0, sizeof(status));
  status.size = sizeof(status);
  const int32_t iStatus = plat::VIDENC1_control(hVe->hEncode, plat::XDM_SETPARAMS, &hVe->dynParams, &status);
  if (iStatus != plat::XDM_EOK)
    CodecModuleTrace("[Venc1] XDM_SETPARAMS failed, status=%ld, extErr=0x%lX\n", static_cast<long>(iStatus),
                     static_cast<unsigned long>(static_cast<uint32_t>(status.extendedError)));
  return iStatus;
}

int Venc1_updateBufferSizes(Venc1_Handle hVe) {
  if (!hVe) return -1;
  plat::VIDENC1_Status status;
  std::memset(&status, 0, sizeof(status));
  status.size = sizeof(status);
  const int32_t iStatus = plat::VIDENC1_control(hVe->hEncode, plat::XDM_GETBUFINFO, &hVe->dynParams, &status);
  if (iStatus != plat::XDM_EOK) {
    CodecModuleTrace("[Venc1] XDM_GETBUFINFO control failed\n");
    return iStatus;
  }
  const plat::XDM_AlgBufInfo& info = status.bufInfo;
  // The counts come from the codec and index fixed arrays below, so they are checked first; on a
  // bad count the sizes read earlier stay as they were.
  if (info.minNumInBufs < 0 || info.minNumInBufs > plat::XDM_MAX_IO_BUFFERS || info.minNumOutBufs < 0 ||
      info.minNumOutBufs > plat::XDM_MAX_IO_BUFFERS) {
    CodecModuleTrace("[Venc1] XDM_GETBUFINFO control failed\n");
    return plat::XDM_EFAIL;
  }
  hVe->iNumInBufs = info.minNumInBufs;
  hVe->iNumOutBufs = info.minNumOutBufs;
  // Runs over all entries, not just the reported ones, so entries beyond the new count become 0
  // instead of keeping sizes from an earlier query.
  for (int i = 0; i < plat::XDM_MAX_IO_BUFFERS; ++i) {
    hVe->aiMinInBufSize[i] = i < info.minNumInBufs ? info.minInBufSize[i] : 0;
    hVe->aiMinOutBufSize[i] = i < info.minNumOutBufs ? info.minOutBufSize[i] : 0;
  }
  return plat::XDM_EOK;
}

int32_t Venc1_getInBufSizeByIndex(Venc1_Handle hVe, int iIndex) {
  if (!hVe || iIndex < 0 || iIndex >= hVe->iNumInBufs) return -1;
  return hVe->aiMinInBufSize[iIndex];
}

int Venc1_process1(Venc1_Handle hVe, plat::Buffer_Handle hOutBuf, plat::IVIDEO1_BufDescIn* pInBufs,
                   int32_t* piFrameType) {
  if (!hVe || !hOutBuf || !plat::Buffer_getUserPtr(hOutBuf) || plat::Buffer_getSize(hOutBuf) < 1 || !pInBufs)
    return -1;
  // One output buffer is described by one-element arrays on the stack, which are valid only during
  // this call.
  int8_t* apOut[1] = {plat::Buffer_getUserPtr(hOutBuf)};
  int32_t aiOutSizes[1] = {plat::Buffer_getSize(hOutBuf)};
  plat::XDM_BufDesc outBufs;
  outBufs.bufs = apOut;
  outBufs.numBufs = 1;
  outBufs.bufSizes = aiOutSizes;

  plat::VIDENC1_InArgs inArgs;
  inArgs.size = sizeof(inArgs);
  inArgs.inputID = 1;
  inArgs.topFieldFirstFlag = 1;
  plat::VIDENC1_OutArgs outArgs;
  std::memset(&outArgs, 0, sizeof(outArgs));
  outArgs.size = sizeof(outArgs);

  const int32_t iResult = plat::VIDENC1_process(hVe->hEncode, pInBufs, &outBufs, &inArgs, &outArgs);
  CodecModuleTrace("[Venc1] VIDENC1_process() ret %d outID %d generated %d bytes\n", iResult, outArgs.outputID,
                   outArgs.bytesGenerated);
  // Whatever the codec's own code, the caller sees -1; the frame type and the buffer's bytes used
  // are then left untouched.
  if (iResult != plat::XDM_EOK) {
    CodecModuleTrace("[Venc1] VIDENC1_process() failed with error (%d ext: 0x%x)\n", iResult,
                     static_cast<unsigned>(outArgs.extendedError));
    return -1;
  }
  hVe->reconBufs = outArgs.reconBufs;
  if (piFrameType) *piFrameType = outArgs.encodedFrameType;
  plat::Buffer_setNumBytesUsed(hOutBuf, outArgs.bytesGenerated);
  return 0;
}

int Venc1_delete(Venc1_Handle hVe) {
  if (!hVe) return 0;
  // The codec goes first, because its handle is kept in the object freed next.
  if (hVe->hEncode) plat::VIDENC1_delete(hVe->hEncode);
  delete hVe;
  return 0;
}
