// The JPEG image encoder codec over TurboJPEG. TurboJPEG compresses into
// memory of its own; the JPEG is copied into the output buffer only when it
// fits.
#include "platform/ImageEncoderCodec.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include <turbojpeg.h>

#include "platform/EncoderPicture.h"

namespace plat {

namespace {

// Compresses 4:2:0 pictures to JPEG through a handle that the caller creates, configures, uses and
// deletes. IMGENC1_create fixes the maximum size and sets usable defaults, so IMGENC1_process may
// run without a prior XDM_SETPARAMS. IMGENC1_control replaces the dynamic parameters only after
// checking them, and IMGENC1_process relies on that check for size and quality. Semi-planar chroma
// is first split into planes kept in the codec, then both input formats take the same path through
// TurboJPEG. This atomic count is shared by all codecs, which may be created and deleted on
// different threads.
std::atomic<int> g_iCodecs{0};

// Upper limit for each side, applied to the maximums at creation and again to each size set later.
constexpr int32_t kMaxDimension = 8192;

bool IsUsableSize(int32_t iWidth, int32_t iHeight) { return IsEncodablePictureSize(iWidth, iHeight, kMaxDimension); }

}  // namespace

// State of one codec: params keeps the creation maximums that later sizes are checked against,
// while dyn describes the next picture. The two vectors keep their memory between calls, so
// pictures of an unchanged size need no new allocation.
struct SImageEncoderCodec {
  IMGENC1_Params params;
  IMGENC1_DynamicParams dyn;
  tjhandle hTurbo = nullptr;
  std::vector<uint8_t> vecCb;  // planes taken apart from semi-planar input
  std::vector<uint8_t> vecCr;
};

namespace {

int32_t Pitch(const IMGENC1_DynamicParams& dyn) { return InputPicturePitch(dyn.captureWidth, dyn.inputWidth); }

// Gatekeeper for dyn: both the picture size and the creation maximums must hold, and a negative
// captureWidth is refused because the pitch is derived from it.
bool IsUsableDynamic(const IMGENC1_Params& params, const IMGENC1_DynamicParams& dyn) {
  return IsUsableSize(dyn.inputWidth, dyn.inputHeight) && dyn.inputWidth <= params.maxWidth &&
         dyn.inputHeight <= params.maxHeight && dyn.qValue >= 1 && dyn.qValue <= 100 && dyn.captureWidth >= 0 &&
         (dyn.inputChromaFormat == XDM_YUV_420P || dyn.inputChromaFormat == XDM_YUV_420SP);
}

void FillBufInfo(const SImageEncoderCodec* pCodec, XDM_AlgBufInfo* pInfo) {
  FillPictureBufInfo(Pitch(pCodec->dyn), pCodec->dyn.inputWidth, pCodec->dyn.inputHeight,
                     pCodec->dyn.inputChromaFormat != XDM_YUV_420SP, pInfo);
}

// Returns XDM_EFAIL in every case; the reason travels in extendedError. IMGENC1_process also calls
// it when pOutArgs itself is null, hence the test.
int32_t Fail(IMGENC1_OutArgs* pOutArgs, uint32_t uError) {
  if (pOutArgs) {
    pOutArgs->extendedError = static_cast<int32_t>(uError);
    pOutArgs->bytesGenerated = 0;
  }
  return XDM_EFAIL;
}

}  // namespace

IMGENC1_Handle IMGENC1_create(Engine_Handle hEngine, const char* szName, const IMGENC1_Params* pParams) {
  if (!Engine_hasCodec(hEngine, szName, "IIMGENC1", pParams)) return nullptr;
  if (!IsUsableSize(pParams->maxWidth, pParams->maxHeight)) {
    Engine_setLastError(hEngine, Engine_ECODECCREATE);
    return nullptr;
  }
  SImageEncoderCodec* pCodec = new (std::nothrow) SImageEncoderCodec;
  if (!pCodec) {
    Engine_setLastError(hEngine, Engine_ENOMEM);
    return nullptr;
  }
  pCodec->hTurbo = tjInitCompress();
  if (!pCodec->hTurbo) {
    // The codec is not yet counted here, so g_iCodecs needs no correction.
    delete pCodec;
    Engine_setLastError(hEngine, Engine_ECODECCREATE);
    return nullptr;
  }
  pCodec->params = *pParams;
  // Zeroing leaves captureWidth at 0, so the pitch follows the input width until the caller sets
  // another.
  std::memset(&pCodec->dyn, 0, sizeof(pCodec->dyn));
  pCodec->dyn.size = sizeof(IMGENC1_DynamicParams);
  pCodec->dyn.inputChromaFormat = XDM_YUV_420P;
  pCodec->dyn.inputWidth = pParams->maxWidth;
  pCodec->dyn.inputHeight = pParams->maxHeight;
  pCodec->dyn.qValue = 75;
  ++g_iCodecs;
  Engine_setLastError(hEngine, Engine_EOK);
  return pCodec;
}

int32_t IMGENC1_control(IMGENC1_Handle hCodec, int32_t iCmd, IMGENC1_DynamicParams* pDynParams,
                        IMGENC1_Status* pStatus) {
  if (!hCodec) return XDM_EFAIL;
  // Cleared up front, so a status left from an earlier failure does not survive a successful
  // command.
  if (pStatus) pStatus->extendedError = 0;
  switch (iCmd) {
    case XDM_SETPARAMS:
      if (!pDynParams || !IsUsableDynamic(hCodec->params, *pDynParams)) {
        if (pStatus) pStatus->extendedError = static_cast<int32_t>(XDM_UNSUPPORTEDINPUT);
        return XDM_EFAIL;
      }
      hCodec->dyn = *pDynParams;
      // The stored size is that of this structure, whatever the caller had filled in.
      hCodec->dyn.size = sizeof(IMGENC1_DynamicParams);
      return XDM_EOK;
    case XDM_GETBUFINFO:
    case XDM_GETSTATUS:
      if (!pStatus) return XDM_EFAIL;
      pStatus->size = sizeof(IMGENC1_Status);
      pStatus->data.buf = nullptr;
      pStatus->data.bufSize = 0;
      pStatus->totalAU = 1;
      FillBufInfo(hCodec, &pStatus->bufInfo);
      return XDM_EOK;
    case XDM_RESET:
    // Nothing to do: each picture is compressed on its own, and no coding state is carried to the
    // next.
    case XDM_FLUSH:
      return XDM_EOK;
    default:
      if (pStatus) pStatus->extendedError = static_cast<int32_t>(XDM_UNSUPPORTEDINPUT);
      return XDM_EUNSUPPORTED;
  }
}

int32_t IMGENC1_process(IMGENC1_Handle hCodec, XDM1_BufDesc* pInBufs, XDM1_BufDesc* pOutBufs,
                        IMGENC1_InArgs* pInArgs, IMGENC1_OutArgs* pOutArgs) {
  if (!hCodec || !pInBufs || !pOutBufs || !pInArgs || !pOutArgs) return Fail(pOutArgs, XDM_UNSUPPORTEDINPUT);
  if (pOutBufs->numBufs < 1 || !pOutBufs->descs[0].buf || pOutBufs->descs[0].bufSize < 1)
    return Fail(pOutArgs, XDM_UNSUPPORTEDINPUT);
  const IMGENC1_DynamicParams& dyn = hCodec->dyn;
  const int32_t iWidth = dyn.inputWidth;
  const int32_t iHeight = dyn.inputHeight;
  const int32_t iPitch = Pitch(dyn);
  const uint8_t* apPlanes[3] = {nullptr, nullptr, nullptr};
  // Strides for planar input, where a chroma row takes half a luma row: a pitch of 704 gives 704,
  // 352 and 352.
  int aiStrides[3] = {iPitch, iPitch / 2, iPitch / 2};
  if (dyn.inputChromaFormat == XDM_YUV_420SP) {
    // Must come before the split loop, which reads the chroma plane without further bounds checks.
    if (!ArePicturePlanesUsable(pInBufs->descs, pInBufs->numBufs, iPitch, iWidth, iHeight, false))
      return Fail(pOutArgs, XDM_INSUFFICIENTDATA);
    const size_t uChroma = static_cast<size_t>(iWidth / 2) * static_cast<size_t>(iHeight / 2);
    hCodec->vecCb.resize(uChroma);
    hCodec->vecCr.resize(uChroma);
    const uint8_t* pUV = reinterpret_cast<const uint8_t*>(pInBufs->descs[1].buf);
    for (int32_t y = 0; y < iHeight / 2; ++y) {
      // An interleaved row holds iWidth / 2 pairs, as wide as a luma row, so rows lie a full
      // iPitch apart. At width 640, x = 2 and y = 1 reads bytes iPitch + 4 (Cb) and iPitch + 5
      // (Cr) and stores them at index 322.
      const uint8_t* pRow = pUV + static_cast<ptrdiff_t>(y) * iPitch;
      for (int32_t x = 0; x < iWidth / 2; ++x) {
        hCodec->vecCb[static_cast<size_t>(y * (iWidth / 2) + x)] = pRow[2 * x];
        hCodec->vecCr[static_cast<size_t>(y * (iWidth / 2) + x)] = pRow[2 * x + 1];
      }
    }
    apPlanes[0] = reinterpret_cast<const uint8_t*>(pInBufs->descs[0].buf);
    apPlanes[1] = hCodec->vecCb.data();
    apPlanes[2] = hCodec->vecCr.data();
    // The split planes are packed without padding, so the stride is half the width and not half
    // the pitch: at width 640 and pitch 704 it is 320, not 352.
    aiStrides[1] = iWidth / 2;
    aiStrides[2] = iWidth / 2;
  } else {
    if (!ArePicturePlanesUsable(pInBufs->descs, pInBufs->numBufs, iPitch, iWidth, iHeight, true))
      return Fail(pOutArgs, XDM_INSUFFICIENTDATA);
    for (int i = 0; i < 3; ++i) apPlanes[i] = reinterpret_cast<const uint8_t*>(pInBufs->descs[i].buf);
  }

  // A null pointer makes TurboJPEG allocate the buffer itself, so each path below must release it
  // with tjFree.
  unsigned char* pJpeg = nullptr;
  unsigned long ulJpegSize = 0;
  const int iResult = tjCompressFromYUVPlanes(hCodec->hTurbo, apPlanes, iWidth, aiStrides, iHeight, TJSAMP_420,
                                              &pJpeg, &ulJpegSize, dyn.qValue, 0);
  if (iResult != 0 || !pJpeg) {
    if (pJpeg) tjFree(pJpeg);
    return Fail(pOutArgs, XDM_UNSUPPORTEDINPUT);
  }
  // bufSize was checked to be at least 1 above, so the cast cannot turn a negative size into a
  // huge one.
  if (ulJpegSize > static_cast<unsigned long>(pOutBufs->descs[0].bufSize)) {
    tjFree(pJpeg);
    return Fail(pOutArgs, XDM_OUTBUFTOOSMALL);
  }
  std::memcpy(pOutBufs->descs[0].buf, pJpeg, ulJpegSize);
  tjFree(pJpeg);
  pOutArgs->size = sizeof(IMGENC1_OutArgs);
  pOutArgs->extendedError = 0;
  pOutArgs->bytesGenerated = static_cast<int32_t>(ulJpegSize);
  pOutArgs->currentAU = 1;
  return XDM_EOK;
}

void IMGENC1_delete(IMGENC1_Handle hCodec) {
  if (!hCodec) return;
  if (hCodec->hTurbo) tjDestroy(hCodec->hTurbo);
  delete hCodec;
  // Matches the increment in IMGENC1_create; a null handle has returned before this and is not
  // counted.
  --g_iCodecs;
}

int CountImageEncoderCodecs() { return g_iCodecs.load(); }

}  // namespace plat
