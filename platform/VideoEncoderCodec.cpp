// The H.264 video encoder codec over libx264. The x264 encoder is opened on
// the first picture after a creation, a new size or a new frame rate; a new
// bit rate is applied to the running encoder.
#include "platform/VideoEncoderCodec.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include <x264.h>

#include "platform/EncoderPicture.h"

namespace plat {

namespace {

// Goes up only once VIDENC1_create can no longer fail and down only for a non-null handle in
// VIDENC1_delete, so failed creations never count. It is atomic because different handles may be
// created and deleted on different threads.
std::atomic<int> g_iVideoCodecs{0};

// The largest picture x264 is asked for (its own limit is higher).
constexpr int32_t kMaxVideoDimension = 4096;

bool IsUsableVideoSize(int32_t iWidth, int32_t iHeight) {
  return IsEncodablePictureSize(iWidth, iHeight, kMaxVideoDimension);
}

// XDM_GETBUFINFO and VIDENC1_process both fall back on this pitch, so the buffer sizes reported to
// the caller match what an encode without its own framePitch will check.
int32_t EffectivePitch(const VIDENC1_DynamicParams& dyn) {
  return InputPicturePitch(dyn.captureWidth, dyn.inputWidth);
}

}  // namespace

// params stays as it was at creation, while dyn is what the caller wants now. The iOpen fields
// hold what the running encoder was given, and XDM_SETPARAMS compares dyn with them to choose
// between a reopen, a rate change and nothing.
struct SVideoEncoderCodec {
  VIDENC1_Params params;
  VIDENC1_DynamicParams dyn;
  x264_t* pX264 = nullptr;
  // The x264 encoder must be opened again before the next picture.
  bool bReopen = true;
  // The next picture must be an IDR picture (after a picture was lost).
  bool bForceIdr = true;
  int32_t iFramesSinceIntra = 0;
  // Counts pictures, not time: the timebase set in OpenX264 is one frame long. It keeps rising
  // across a reopen.
  int64_t llPts = 0;
  // x264 was opened with these.
  int32_t iOpenWidth = 0;
  int32_t iOpenHeight = 0;
  int32_t iOpenFrameRate = 0;
  int32_t iOpenBitRate = 0;
  std::vector<uint8_t> vecUnit;  // the access unit being assembled
};

namespace {

const char* PresetName(int32_t iPreset) {
  return iPreset == XDM_HIGH_SPEED ? "ultrafast" : "superfast";
}

// VBV of the rate control preset, in kbit: low delay keeps half a second,
// storage two seconds.
int VbvBufferKbit(int32_t iRateControlPreset, int iKbps) {
  // Rounding up matters at the bottom of the range: 1 kbit/s gives (1 + 1) / 2 = 1, where plain
  // halving would give 0 and leave x264 without a VBV. At 2000 kbit/s the results are 1000 and,
  // for storage, 4000.
  return iRateControlPreset == IVIDEO_STORAGE ? iKbps * 2 : (iKbps + 1) / 2;
}

// Rounds down but never to 0: 1999 bit/s gives 1, and so does 999.
int Kbps(int32_t iBitRate) { return iBitRate / 1000 > 0 ? iBitRate / 1000 : 1; }

void CloseX264(SVideoEncoderCodec* pCodec) {
  if (pCodec->pX264) x264_encoder_close(pCodec->pX264);
  pCodec->pX264 = nullptr;
}

// The old encoder is closed first, so a failure leaves pX264 null and the next VIDENC1_process
// call tries to open again. Only success clears bReopen.
bool OpenX264(SVideoEncoderCodec* pCodec) {
  CloseX264(pCodec);
  const VIDENC1_Params& params = pCodec->params;
  const VIDENC1_DynamicParams& dyn = pCodec->dyn;
  x264_param_t p;
  // This fills the whole structure, so it has to come before the individual settings below, which
  // override parts of the preset and tuning.
  if (x264_param_default_preset(&p, PresetName(params.encodingPreset), "zerolatency") < 0) return false;
  p.i_log_level = X264_LOG_NONE;
  // One picture in, its access unit out, as one slice.
  p.i_threads = 1;
  // The zerolatency tuning turns sliced threads on, which would split a picture into several
  // slices.
  p.b_sliced_threads = 0;
  p.i_slice_count = 1;
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.i_width = dyn.inputWidth;
  p.i_height = dyn.inputHeight;
  // VIDENC1_create lets only two chroma formats through, so whatever is not planar 4:2:0 here is
  // the interleaved one.
  p.i_csp = params.inputChromaFormat == XDM_YUV_420P ? X264_CSP_I420 : X264_CSP_NV12;
  p.b_interlaced = params.inputContentType == IVIDEO_INTERLACED ? 1 : 0;
  p.b_tff = 1;
  p.b_vfr_input = 0;
  // The rate is in frames per 1000 seconds, so 29970 over 1000 is 29.97 frames per second. The
  // timebase is the inverse, 1000/29970 s, which makes a pts step of 1 exactly one frame.
  p.i_fps_num = static_cast<uint32_t>(dyn.targetFrameRate);
  p.i_fps_den = 1000;
  p.i_timebase_num = p.i_fps_den;
  p.i_timebase_den = p.i_fps_num;
  // Key pictures only where asked for: IDR when forced, I at the intra
  // frame interval.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_keyint_min = X264_KEYINT_MAX_INFINITE;  // an I picture stays an I picture
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = 0;
  const int iKbps = Kbps(dyn.targetBitRate);
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = iKbps;
  // The peak rate equals the average rate, so the VBV size alone sets how far a picture may
  // overshoot. VBV must be on from the start, because x264 does not let a running encoder switch
  // it on later, and ApplyBitRate changes these values.
  p.rc.i_vbv_max_bitrate = iKbps;
  p.rc.i_vbv_buffer_size = VbvBufferKbit(params.rateControlPreset, iKbps);
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.b_aud = 0;
  pCodec->pX264 = x264_encoder_open(&p);
  if (!pCodec->pX264) return false;
  pCodec->iOpenWidth = dyn.inputWidth;
  pCodec->iOpenHeight = dyn.inputHeight;
  pCodec->iOpenFrameRate = dyn.targetFrameRate;
  pCodec->iOpenBitRate = dyn.targetBitRate;
  pCodec->bReopen = false;
  pCodec->bForceIdr = true;
  pCodec->iFramesSinceIntra = 0;
  return true;
}

// Starts from the encoder's current parameters so that only the rate fields differ. The VBV size
// is worked out again because it is a span of time at the given rate. iOpenBitRate moves only on
// success; on failure the caller falls back to a reopen.
bool ApplyBitRate(SVideoEncoderCodec* pCodec) {
  x264_param_t p;
  x264_encoder_parameters(pCodec->pX264, &p);
  const int iKbps = Kbps(pCodec->dyn.targetBitRate);
  p.rc.i_bitrate = iKbps;
  p.rc.i_vbv_max_bitrate = iKbps;
  p.rc.i_vbv_buffer_size = VbvBufferKbit(pCodec->params.rateControlPreset, iKbps);
  if (x264_encoder_reconfig(pCodec->pX264, &p) < 0) return false;
  pCodec->iOpenBitRate = pCodec->dyn.targetBitRate;
  return true;
}

// Sizes are held to the maximums given at creation, the target rates only to at least 1.
bool IsUsableDynamic(const VIDENC1_Params& params, const VIDENC1_DynamicParams& dyn) {
  return IsUsableVideoSize(dyn.inputWidth, dyn.inputHeight) && dyn.inputWidth <= params.maxWidth &&
         dyn.inputHeight <= params.maxHeight && dyn.targetFrameRate >= 1 && dyn.targetBitRate >= 1 &&
         dyn.captureWidth >= 0;
}

void FillBufInfo(const SVideoEncoderCodec* pCodec, XDM_AlgBufInfo* pInfo) {
  FillPictureBufInfo(EffectivePitch(pCodec->dyn), pCodec->dyn.inputWidth, pCodec->dyn.inputHeight,
                     pCodec->params.inputChromaFormat == XDM_YUV_420P, pInfo);
}

// Appends the NAL units other than SEI and access unit delimiters, each
// behind a 4-byte start code.
void AppendUnits(const x264_nal_t* pNals, int iCount, std::vector<uint8_t>* pOut) {
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  for (int i = 0; i < iCount; ++i) {
    const x264_nal_t& nal = pNals[i];
    // Skipping payloads under 4 bytes also keeps the start code tests below from reading past the
    // unit.
    if (nal.i_type == NAL_SEI || nal.i_type == NAL_AUD || nal.i_payload < 4) continue;
    const uint8_t* pBody = nal.p_payload;
    int iBody = nal.i_payload;
    // x264 uses both 3- and 4-byte start codes, so either is stripped before the uniform one is
    // written: 00 00 01 65 becomes 00 00 00 01 65. The result can be longer than x264's own byte
    // count, which is why callers check the size of the vector.
    if (pBody[0] == 0 && pBody[1] == 0 && pBody[2] == 1) {
      pBody += 3;
      iBody -= 3;
    } else if (pBody[0] == 0 && pBody[1] == 0 && pBody[2] == 0 && pBody[3] == 1) {
      pBody += 4;
      iBody -= 4;
    }
    pOut->insert(pOut->end(), kStartCode, kStartCode + 4);
    pOut->insert(pOut->end(), pBody, pBody + iBody);
  }
}

int32_t FrameTypeOf(const x264_picture_t& pic) {
  if (pic.i_type == X264_TYPE_IDR) return IVIDEO_IDR_FRAME;
  if (pic.b_keyframe || pic.i_type == X264_TYPE_I) return IVIDEO_I_FRAME;
  if (pic.i_type == X264_TYPE_B || pic.i_type == X264_TYPE_BREF) return IVIDEO_B_FRAME;
  return IVIDEO_P_FRAME;
}

// Accepts null out arguments because VIDENC1_process calls it before it knows they are there.
// Fields other than these three keep the caller's values.
int32_t Fail(VIDENC1_OutArgs* pOutArgs, uint32_t uError) {
  if (pOutArgs) {
    pOutArgs->extendedError = static_cast<int32_t>(uError);
    pOutArgs->bytesGenerated = 0;
    pOutArgs->encodedFrameType = IVIDEO_NA_FRAME;
  }
  return XDM_EFAIL;
}

}  // namespace

// No x264 encoder is opened here; the first VIDENC1_process call does that, so settings made in
// between cost no extra open. The caller owns the handle and ends it with VIDENC1_delete.
VIDENC1_Handle VIDENC1_create(Engine_Handle hEngine, const char* szName, const VIDENC1_Params* pParams) {
  if (!Engine_hasCodec(hEngine, szName, "IVIDENC1", pParams)) return nullptr;
  const VIDENC1_Params& params = *pParams;
  const bool bChroma = params.inputChromaFormat == XDM_YUV_420SP || params.inputChromaFormat == XDM_YUV_420P;
  if (!IsUsableVideoSize(params.maxWidth, params.maxHeight) || params.maxFrameRate < 1 || params.maxBitRate < 1 ||
      !bChroma) {
    Engine_setLastError(hEngine, Engine_ECODECCREATE);
    return nullptr;
  }
  // The nothrow form turns a failed allocation into a null handle and an engine error instead of
  // an exception.
  SVideoEncoderCodec* pCodec = new (std::nothrow) SVideoEncoderCodec;
  if (!pCodec) {
    Engine_setLastError(hEngine, Engine_ENOMEM);
    return nullptr;
  }
  pCodec->params = params;
  // Until the first XDM_SETPARAMS: the largest picture at the maximum rates.
  std::memset(&pCodec->dyn, 0, sizeof(pCodec->dyn));
  pCodec->dyn.size = sizeof(VIDENC1_DynamicParams);
  pCodec->dyn.inputWidth = params.maxWidth;
  pCodec->dyn.inputHeight = params.maxHeight;
  pCodec->dyn.refFrameRate = params.maxFrameRate;
  pCodec->dyn.targetFrameRate = params.maxFrameRate;
  pCodec->dyn.targetBitRate = params.maxBitRate;
  pCodec->dyn.intraFrameInterval = 30;
  pCodec->dyn.forceFrame = IVIDEO_NA_FRAME;
  pCodec->dyn.interFrameInterval = 1;
  ++g_iVideoCodecs;
  Engine_setLastError(hEngine, Engine_EOK);
  return pCodec;
}

int32_t VIDENC1_control(VIDENC1_Handle hCodec, int32_t iCmd, VIDENC1_DynamicParams* pDynParams,
                        VIDENC1_Status* pStatus) {
  if (!hCodec) return XDM_EFAIL;
  if (pStatus) pStatus->extendedError = 0;
  switch (iCmd) {
    case XDM_SETPARAMS: {
      // Checked before anything is stored, so a refused set leaves the previous settings in force.
      if (!pDynParams || !IsUsableDynamic(hCodec->params, *pDynParams)) {
        if (pStatus) pStatus->extendedError = static_cast<int32_t>(XDM_UNSUPPORTEDINPUT);
        return XDM_EFAIL;
      }
      const VIDENC1_DynamicParams& dyn = *pDynParams;
      hCodec->dyn = dyn;
      hCodec->dyn.size = sizeof(VIDENC1_DynamicParams);
      // Without an encoder there is nothing to compare, as the first open reads dyn anyway.
      if (hCodec->pX264) {
        // A new size or frame rate only marks the encoder for reopening, so several changes
        // between two pictures cost one open. A bit rate changed in the same call is picked up by
        // that open; changed alone, it is applied at once and needs no IDR picture.
        if (dyn.inputWidth != hCodec->iOpenWidth || dyn.inputHeight != hCodec->iOpenHeight ||
            dyn.targetFrameRate != hCodec->iOpenFrameRate) {
          hCodec->bReopen = true;
        } else if (dyn.targetBitRate != hCodec->iOpenBitRate && !ApplyBitRate(hCodec)) {
          hCodec->bReopen = true;
        }
      }
      return XDM_EOK;
    }
    // Both commands answer from the stored settings, so they work before x264 is opened.
    case XDM_GETBUFINFO:
    case XDM_GETSTATUS:
      if (!pStatus) return XDM_EFAIL;
      pStatus->size = sizeof(VIDENC1_Status);
      pStatus->data.buf = nullptr;
      pStatus->data.bufSize = 0;
      pStatus->encDynamicParams = hCodec->dyn;
      FillBufInfo(hCodec, &pStatus->bufInfo);
      return XDM_EOK;
    case XDM_RESET:
    case XDM_FLUSH:
      // With no lookahead and no B pictures x264 holds nothing back, so there is no output to
      // drain and a fresh IDR start is enough.
      hCodec->bForceIdr = true;
      return XDM_EOK;
    default:
      if (pStatus) pStatus->extendedError = static_cast<int32_t>(XDM_UNSUPPORTEDINPUT);
      return XDM_EUNSUPPORTED;
  }
}

int32_t VIDENC1_process(VIDENC1_Handle hCodec, IVIDEO1_BufDescIn* pInBufs, XDM_BufDesc* pOutBufs,
                        VIDENC1_InArgs* pInArgs, VIDENC1_OutArgs* pOutArgs) {
  if (!hCodec || !pInBufs || !pOutBufs || !pInArgs || !pOutArgs) return Fail(pOutArgs, XDM_UNSUPPORTEDINPUT);
  if (pOutBufs->numBufs < 1 || !pOutBufs->bufs || !pOutBufs->bufSizes || !pOutBufs->bufs[0] ||
      pOutBufs->bufSizes[0] < 1)
    return Fail(pOutArgs, XDM_UNSUPPORTEDINPUT);
  int8_t* pOut = pOutBufs->bufs[0];
  const int32_t iOutSize = pOutBufs->bufSizes[0];

  SVideoEncoderCodec& codec = *hCodec;
  const VIDENC1_DynamicParams& dyn = codec.dyn;
  if (codec.bReopen || !codec.pX264) {
    if (!OpenX264(hCodec)) return Fail(pOutArgs, XDM_UNSUPPORTEDINPUT);
  }

  codec.vecUnit.clear();
  // Header mode codes no picture: the input planes are not looked at, and the pending IDR request,
  // intra count and pts stay as they are. It lasts until another XDM_SETPARAMS changes
  // generateHeader.
  if (dyn.generateHeader == XDM_GENERATE_HEADER) {
    x264_nal_t* pNals = nullptr;
    int iNals = 0;
    if (x264_encoder_headers(codec.pX264, &pNals, &iNals) < 0) return Fail(pOutArgs, XDM_UNSUPPORTEDINPUT);
    AppendUnits(pNals, iNals, &codec.vecUnit);
    if (codec.vecUnit.size() > static_cast<size_t>(iOutSize)) return Fail(pOutArgs, XDM_OUTBUFTOOSMALL);
    std::memcpy(pOut, codec.vecUnit.data(), codec.vecUnit.size());
    std::memset(pOutArgs, 0, sizeof(*pOutArgs));
    pOutArgs->size = sizeof(VIDENC1_OutArgs);
    pOutArgs->bytesGenerated = static_cast<int32_t>(codec.vecUnit.size());
    pOutArgs->encodedFrameType = IVIDEO_NA_FRAME;
    pOutArgs->outputID = pInArgs->inputID;
    return XDM_EOK;
  }

  // The planes must hold the whole picture at the given pitch.
  const int32_t iWidth = dyn.inputWidth;
  const int32_t iHeight = dyn.inputHeight;
  // A pitch given with the picture wins over the one from the dynamic parameters.
  const int32_t iPitch = pInBufs->framePitch > 0 ? pInBufs->framePitch : EffectivePitch(dyn);
  if (iPitch < iWidth) return Fail(pOutArgs, XDM_UNSUPPORTEDINPUT);
  x264_picture_t pic;
  x264_picture_init(&pic);
  if (codec.params.inputChromaFormat == XDM_YUV_420P) {
    // Each planar chroma row has half the luma pitch, 320 for 640. The interleaved format below
    // keeps the full pitch, since Cb and Cr share a row.
    const int32_t iChromaPitch = iPitch / 2;
    if (!ArePicturePlanesUsable(pInBufs->bufDesc, pInBufs->numBufs, iPitch, iWidth, iHeight, true))
      return Fail(pOutArgs, XDM_INSUFFICIENTDATA);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) pic.img.plane[i] = reinterpret_cast<uint8_t*>(pInBufs->bufDesc[i].buf);
    pic.img.i_stride[0] = iPitch;
    pic.img.i_stride[1] = iChromaPitch;
    pic.img.i_stride[2] = iChromaPitch;
  } else {
    if (!ArePicturePlanesUsable(pInBufs->bufDesc, pInBufs->numBufs, iPitch, iWidth, iHeight, false))
      return Fail(pOutArgs, XDM_INSUFFICIENTDATA);
    pic.img.i_csp = X264_CSP_NV12;
    pic.img.i_plane = 2;
    for (int i = 0; i < 2; ++i) {
      pic.img.plane[i] = reinterpret_cast<uint8_t*>(pInBufs->bufDesc[i].buf);
      pic.img.i_stride[i] = iPitch;
    }
  }

  if (codec.bForceIdr || dyn.forceFrame == IVIDEO_IDR_FRAME) {
    pic.i_type = X264_TYPE_IDR;
  } else if (dyn.forceFrame == IVIDEO_I_FRAME ||
             (dyn.intraFrameInterval > 0 && codec.iFramesSinceIntra + 1 >= dyn.intraFrameInterval)) {
    pic.i_type = X264_TYPE_I;
  }
  pic.i_pts = codec.llPts++;

  x264_nal_t* pNals = nullptr;
  int iNals = 0;
  x264_picture_t picOut;
  const int iBytes = x264_encoder_encode(codec.pX264, &pNals, &iNals, &pic, &picOut);
  // Every picture should give its access unit at once, so zero bytes count as a loss just like an
  // error.
  if (iBytes <= 0) {
    codec.bForceIdr = true;
    return Fail(pOutArgs, XDM_INSUFFICIENTDATA);
  }
  AppendUnits(pNals, iNals, &codec.vecUnit);
  if (codec.vecUnit.size() > static_cast<size_t>(iOutSize)) {
    // The picture is lost: the ones after it must not refer to it.
    codec.bForceIdr = true;
    return Fail(pOutArgs, XDM_OUTBUFTOOSMALL);
  }
  std::memcpy(pOut, codec.vecUnit.data(), codec.vecUnit.size());

  const int32_t iType = FrameTypeOf(picOut);
  // Cleared only after the unit has reached the caller, so a call that fails earlier leaves the
  // IDR request standing.
  codec.bForceIdr = false;
  codec.iFramesSinceIntra = (iType == IVIDEO_IDR_FRAME || iType == IVIDEO_I_FRAME) ? 0 : codec.iFramesSinceIntra + 1;

  std::memset(pOutArgs, 0, sizeof(*pOutArgs));
  pOutArgs->size = sizeof(VIDENC1_OutArgs);
  pOutArgs->bytesGenerated = static_cast<int32_t>(codec.vecUnit.size());
  pOutArgs->encodedFrameType = iType;
  pOutArgs->outputID = pInArgs->inputID;
  // Points into the caller's own output buffer; nothing is handed over that needs freeing.
  pOutArgs->encodedBuf.buf = pOut;
  pOutArgs->encodedBuf.bufSize = pOutArgs->bytesGenerated;
  pOutArgs->reconBufs.numBufs = 2;
  pOutArgs->reconBufs.frameWidth = iWidth;
  pOutArgs->reconBufs.frameHeight = iHeight;
  pOutArgs->reconBufs.frameType = iType;
  pOutArgs->reconBufs.chromaFormat = codec.params.inputChromaFormat;
  return XDM_EOK;
}

void VIDENC1_delete(VIDENC1_Handle hCodec) {
  if (!hCodec) return;
  // The structure has no destructor that closes x264, so this must come before the delete.
  CloseX264(hCodec);
  delete hCodec;
  --g_iVideoCodecs;
}

int CountVideoEncoderCodecs() { return g_iVideoCodecs.load(); }

}  // namespace plat
