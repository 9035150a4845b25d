// The H.264 encoder of an encoder entry.
#include "media/VideoEncoder.h"

#include <cstdarg>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextLogger.h"

namespace {

// Translates one encoder entry's settings into codec parameters and pushes frames through the
// codec. Open fills the two stored parameter structures and settles whether the present codec can
// stay; Encode then takes the pending-change flag, matches the capture width to the real buffer
// and passes on to EncodeProcess1, which describes the two picture planes and runs the codec.
// Creating a codec reads whatever the stored structures hold at that moment, both in Open and when
// a failed encode is retried, so they must be up to date first. Encode does nothing useful until
// an Open has succeeded.
constexpr int32_t kMaxFrameRate = 30;

void PrintBuffer(const char* szWhat, plat::Buffer_Handle hBuf) {
  plat::BufferGfx_Dimensions dim = {0, 0, 0, 0, 0};
  plat::BufferGfx_getDimensions(hBuf, &dim);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s buffer %p: user %p size %d used %d type %d %dx%d line %d", szWhat,
      static_cast<void*>(hBuf), static_cast<void*>(plat::Buffer_getUserPtr(hBuf)), plat::Buffer_getSize(hBuf),
      plat::Buffer_getNumBytesUsed(hBuf), static_cast<int>(plat::Buffer_getType(hBuf)), dim.width, dim.height,
      dim.lineLength);
}

// Limits from above only: 60 with a limit of 30 gives 30, while zero and negative values pass
// through unchanged.
int32_t Cap(int32_t iValue, int32_t iLimit) { return iValue > iLimit ? iLimit : iValue; }

}  // namespace

CVideoEncoder::CVideoEncoder(plat::Engine_Handle hEngine, CMutualExclusion* pCodecEngineLock)
    : m_hEngine(hEngine), m_pCodecEngineLock(pCodecEngineLock) {
  // The module's defaults until the first Open.
  std::memset(&m_StaticParams, 0, sizeof(m_StaticParams));
  // The codec interface reads the size field to tell which layout of the structure it was handed,
  // so it must be set after the memset.
  m_StaticParams.size = sizeof(m_StaticParams);
  m_StaticParams.encodingPreset = plat::XDM_DEFAULT;
  m_StaticParams.rateControlPreset = plat::IVIDEO_LOW_DELAY;
  m_StaticParams.maxHeight = 720;
  m_StaticParams.maxWidth = 1280;
  // Frame rates go to the codec in thousandths of a frame per second: 30000 is 30 fps. Bit rates
  // are plain bits per second.
  m_StaticParams.maxFrameRate = 30000;
  m_StaticParams.maxBitRate = 6000000;
  m_StaticParams.dataEndianness = 1;
  m_StaticParams.maxInterFrameInterval = 0;
  m_StaticParams.inputChromaFormat = plat::XDM_YUV_420P;
  m_StaticParams.inputContentType = plat::IVIDEO_PROGRESSIVE;
  m_StaticParams.reconChromaFormat = plat::XDM_CHROMA_NA;
  std::memset(&m_DynamicParams, 0, sizeof(m_DynamicParams));
  m_DynamicParams.size = sizeof(m_DynamicParams);
  m_DynamicParams.inputHeight = 720;
  m_DynamicParams.inputWidth = 1280;
  m_DynamicParams.refFrameRate = 30000;
  m_DynamicParams.targetFrameRate = 30000;
  m_DynamicParams.targetBitRate = 6000000;
  m_DynamicParams.intraFrameInterval = 30;
  m_DynamicParams.generateHeader = plat::XDM_ENCODE_AU;
  m_DynamicParams.captureWidth = 0;
  m_DynamicParams.forceFrame = plat::IVIDEO_NA_FRAME;
  m_DynamicParams.interFrameInterval = 1;
  m_DynamicParams.mbDataFlag = 0;
}

CVideoEncoder::~CVideoEncoder() { Close(); }

// For frames coded as two fields, one intra field is enough: both IP and PI count as key frames.
bool CVideoEncoder::IsKeyFrameType(int32_t iFrameType) {
  switch (iFrameType) {
    case plat::IVIDEO_I_FRAME:
    case plat::IVIDEO_IDR_FRAME:
    case plat::IVIDEO_II_FRAME:
    case plat::IVIDEO_IP_FRAME:
    case plat::IVIDEO_IB_FRAME:
    case plat::IVIDEO_PI_FRAME:
    case plat::IVIDEO_BI_FRAME:
    case plat::IVIDEO_MBAFF_I_FRAME:
    case plat::IVIDEO_MBAFF_IDR_FRAME:
      return true;
    default:
      return false;
  }
}

// Leaves the handle null on failure, and the plane sizes then keep their earlier values. Those
// sizes are the byte counts EncodeProcess1 offers the codec when a frame brings no plane pointers
// of its own.
bool CVideoEncoder::CreateCodec() {
  m_hCodec = Venc1_create(m_hEngine, "h264enc", &m_StaticParams, &m_DynamicParams);
  if (!m_hCodec) return false;
  m_iPlane0InputSize = Venc1_getInBufSizeByIndex(m_hCodec, 0);
  m_iPlane1InputSize = Venc1_getInBufSizeByIndex(m_hCodec, 1);
  return true;
}

bool CVideoEncoder::Open(const SVideoEncoderParams& params) {
  FUNC_STATE_ENTRY("VidEnc::Init");
  int32_t iWidth = params.m_iWidth;
  int32_t iHeight = params.m_iHeight;
  int32_t iMaxFRAPI = params.m_iCaptureMaxFrameRate;
  int32_t iFRAPI = params.m_iFrameRate;
  int32_t iBitrate = params.m_iBitrate;
  FUNC_STATE_PARAM(iWidth);
  FUNC_STATE_PARAM(iHeight);
  FUNC_STATE_PARAM(iMaxFRAPI);
  FUNC_STATE_PARAM(iFRAPI);
  FUNC_STATE_PARAM(iBitrate);

  m_bParametersChanged = true;
  // Both comparisons must run before m_CurrentParams is overwritten below; afterwards the new
  // settings would be compared with themselves and a change would go unnoticed.
  const bool bStaticSimilar = params.AreEncoderStaticParamsSimilar(m_CurrentParams);
  const bool bDynamicSimilar = params.AreEncoderDynamicParamsSimilar(m_CurrentParams);
  m_CurrentParams = params;

  // Only the values given to the codec are capped: a setting of 60 becomes 30 here and 30000 in
  // the parameters, while m_CurrentParams keeps 60.
  const int32_t iFrameRate = Cap(params.m_iFrameRate, kMaxFrameRate);
  const int32_t iCaptureMaxFrameRate = Cap(params.m_iCaptureMaxFrameRate, kMaxFrameRate);
  m_iFramesSinceForcedIDR = 0;
  // A provisional value: the next encode replaces it with the line length of the actual input
  // buffer, if that reports one.
  m_iCaptureLineLength = params.m_iWidth;

  m_StaticParams.encodingPreset = plat::XDM_HIGH_QUALITY;
  m_StaticParams.rateControlPreset = params.m_bFeedsLocal ? plat::IVIDEO_STORAGE : plat::IVIDEO_LOW_DELAY;
  m_StaticParams.maxHeight = params.m_iCaptureMaxHeight;
  m_StaticParams.maxWidth = params.m_iCaptureMaxWidth;
  m_StaticParams.maxFrameRate = iCaptureMaxFrameRate * 1000;
  m_StaticParams.maxBitRate = params.m_iMaxBitrate;
  m_StaticParams.inputChromaFormat = plat::XDM_YUV_420SP;
  m_StaticParams.reconChromaFormat = plat::XDM_YUV_420SP;
  m_StaticParams.inputContentType = params.m_bInterlaced ? plat::IVIDEO_INTERLACED : plat::IVIDEO_PROGRESSIVE;

  m_DynamicParams.inputHeight = params.m_iHeight;
  m_DynamicParams.inputWidth = params.m_iWidth;
  m_DynamicParams.refFrameRate = iFrameRate * 1000;
  m_DynamicParams.targetFrameRate = iFrameRate * 1000;
  m_DynamicParams.targetBitRate = params.m_iBitrate;
  // Interlaced input steps two lines at a time to stay within one field, so a width of 720 gives
  // 1440. Zero leaves the codec to use the picture width.
  m_DynamicParams.captureWidth = params.m_bInterlaced ? 2 * params.m_iWidth : 0;

  const char* szName = params.m_szName ? params.m_szName : "";
  if (params.m_bLowResolution) {
    m_StaticParams.encodingPreset = plat::XDM_HIGH_SPEED;
    if (!bStaticSimilar)
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video channel %d %s is using H264 encoder in low resolution (high speed) mode",
          params.m_iChannelIndex, szName);
  } else if (!bStaticSimilar) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video channel %d:%s is using H264 encoder in normal (high quality) mode",
        params.m_iChannelIndex, szName);
  }

  // Static parameters are only read when a codec is created, so a change in them means dropping
  // the present one; the creation step at the end then makes its successor.
  if (!bStaticSimilar) {
    Close();
  } else if (m_hCodec) {
    if (!bDynamicSimilar) {
      const int iResult = Venc1_setParameters(m_hCodec, &m_DynamicParams);
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video encoder set parameters [%d:%s] %dx%d %dkbps/%dfps result=%d",
          params.m_iChannelIndex, szName, params.m_iWidth, params.m_iHeight, params.m_iBitrate / 1000, iFrameRate,
          iResult);
      // An open codec that refuses the new values is dropped too, and the creation step below
      // tries the same values on a fresh one.
      if (iResult != 0) Close();
    } else {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Restarting video stream encoder %d:%s with similar parameters.",
          params.m_iChannelIndex, szName);
    }
    // The handle is tested again because the refusal just above may have cleared it.
    if (m_hCodec) {
      Venc1_updateBufferSizes(m_hCodec);
      m_iPlane0InputSize = Venc1_getInBufSizeByIndex(m_hCodec, 0);
      m_iPlane1InputSize = Venc1_getInBufSizeByIndex(m_hCodec, 1);
    }
  }
  // Reached without a codec on a first open, after a static change, after refused dynamic
  // parameters, or after an earlier failure. In the last case the settings may compare as similar,
  // yet creation is still attempted because the handle is null.
  if (!m_hCodec && !CreateCodec()) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "Error in %s: Failed to create video encoder. Width=%d Height=%d Bitrate=%d FRate=%d",
                    __PRETTY_FUNCTION__, params.m_iWidth, params.m_iHeight, params.m_iBitrate, iFrameRate);
    return false;
  }
  return true;
}

bool CVideoEncoder::Encode(plat::Buffer_Handle hInBuf, const SCapturedVideoFrameEntry* pFrameEntry,
                           SVideoWriterData* pItem) {
  FUNC_STATE_ENTRY("VidEnc::Enc");
  const char* szStage = "start";
  FUNC_STATE_PARAM(szStage);
  if (!m_hCodec) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video encoder not initialized!");
    return false;
  }
  // These checks come before the change flag is taken, so a call rejected here leaves a pending
  // refresh for the next one.
  if (!hInBuf || !pItem || !pItem->m_hOutBuf) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: missing input or output buffer",
                    __PRETTY_FUNCTION__);
    return false;
  }
  // Taken now, so a refresh asked for during the encode is kept.
  const bool bChanged = m_bParametersChanged.exchange(false);
  if (bChanged) {
    plat::BufferGfx_Dimensions dim = {0, 0, 0, 0, 0};
    plat::BufferGfx_getDimensions(hInBuf, &dim);
    if (dim.lineLength > 0) m_iCaptureLineLength = dim.lineLength;
    // Lines in the buffer may be longer than the picture is wide. With a width of 720 and lines of
    // 736, the capture width becomes 736 for progressive and 1472 for interlaced input; without it
    // each row would be read from a drifting position.
    if (m_iCaptureLineLength != m_CurrentParams.m_iWidth) {
      m_DynamicParams.captureWidth = m_CurrentParams.m_bInterlaced ? 2 * m_iCaptureLineLength : m_iCaptureLineLength;
      const int iResult = Venc1_setParameters(m_hCodec, &m_DynamicParams);
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Setting video encoder capture width to %d result=%d", m_DynamicParams.captureWidth,
          iResult);
    }
  }
  szStage = "process direct encoding";
  m_iLastResult = EncodeProcess1(hInBuf, pFrameEntry, pItem, bChanged);
  // Only negative results count as failure; zero and positive ones are accepted.
  if (m_iLastResult < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to encode video buffer ret=%d",
                    __PRETTY_FUNCTION__, m_iLastResult);
    PrintBuffer("Input", hInBuf);
    PrintBuffer("Output", pItem->m_hOutBuf);
    // Puts the request back, so the next frame tries again to force the IDR picture and re-reads
    // the line length.
    if (bChanged) m_bParametersChanged = true;
    return false;
  }
  return true;
}

int32_t CVideoEncoder::EncodeProcess1(plat::Buffer_Handle hInBuf, const SCapturedVideoFrameEntry* pFrameEntry,
                                      SVideoWriterData* pItem, bool bChanged) {
  FUNC_STATE_ENTRY("VidEnc::EncProc1");
  // Held to the end of the function, so deleting and recreating the codec for a retry also happens
  // under it.
  CMutexProtection lock(m_pCodecEngineLock ? *m_pCodecEngineLock : m_mtxOwnCodecLock);
  // A failure leaves the item empty: no bytes of an earlier unit are sent.
  plat::Buffer_setNumBytesUsed(pItem->m_hOutBuf, 0);
  pItem->m_bKeyFrame = false;

  ++m_iFramesSinceForcedIDR;
  bool bForced = false;
  // The count returns to zero after each forced frame. Frame 1 after an open is forced by
  // bChanged, then the count reaches 30 on frame 31, and again on frame 61.
  if ((m_CurrentParams.m_bPeriodicIDR && m_iFramesSinceForcedIDR == PERIODIC_IDR_INTERVAL) || bChanged) {
    m_DynamicParams.generateHeader = plat::XDM_ENCODE_AU;
    // The request travels as a dynamic parameter and stays in force until it is cleared after the
    // encode.
    m_DynamicParams.forceFrame = plat::IVIDEO_IDR_FRAME;
    Venc1_setParameters(m_hCodec, &m_DynamicParams);
    bForced = true;
  }

  const int32_t iHeight = m_CurrentParams.m_iHeight;
  const int32_t iLineLength = m_iCaptureLineLength;
  plat::IVIDEO1_BufDescIn inBufs;
  std::memset(&inBufs, 0, sizeof(inBufs));
  inBufs.numBufs = 2;
  inBufs.frameWidth = m_CurrentParams.m_iWidth;
  inBufs.frameHeight = iHeight;
  inBufs.framePitch = iLineLength;
  int8_t* pUser = plat::Buffer_getUserPtr(hInBuf);
  const int32_t iBufSize = plat::Buffer_getSize(hInBuf);
  int8_t* const pEnd = pUser ? pUser + iBufSize : nullptr;
  // A picture of field 1 alone starts one line in; a woven frame holds both
  // fields from its first line whichever field completed it (one line in
  // would shift the picture up and read a row of chroma as its last).
  if (pFrameEntry && pFrameEntry->bOddField && !pFrameEntry->bWovenFields && pUser) pUser += iLineLength;
  // The codec is never told of more memory than the buffer holds.
  auto Clamp = [pEnd](int8_t* pPlane, int32_t iSize) -> int32_t {
    // A null plane, a start at or past the buffer's end, or a negative size all yield 0 bytes.
    if (!pPlane || !pEnd || pPlane >= pEnd || iSize < 0) return 0;
    const int64_t llLeft = pEnd - pPlane;
    return iSize > llLeft ? static_cast<int32_t>(llLeft) : iSize;
  };
  // Luma and chroma are chosen separately, and planes supplied by the frame entry do not go
  // through Clamp. They must hold line length times height bytes, and half that for chroma: 720 by
  // 480 means 345600 and 172800.
  if (pFrameEntry && pFrameEntry->pLumaData) {
    inBufs.bufDesc[0].buf = reinterpret_cast<int8_t*>(pFrameEntry->pLumaData);
    inBufs.bufDesc[0].bufSize = iLineLength * iHeight;
  } else {
    inBufs.bufDesc[0].buf = pUser;
    inBufs.bufDesc[0].bufSize = Clamp(pUser, m_iPlane0InputSize);
  }
  if (pFrameEntry && pFrameEntry->pChromaData) {
    inBufs.bufDesc[1].buf = reinterpret_cast<int8_t*>(pFrameEntry->pChromaData);
    inBufs.bufDesc[1].bufSize = iLineLength * iHeight / 2;
  } else {
    // In 4:2:0 luma fills two thirds of the buffer, so 518400 bytes put chroma at 345600. This
    // relies on the buffer size being exactly one and a half times the luma plane; padding would
    // move the computed start. A field's one-line offset carries over, as pUser already includes
    // it. The 64-bit product avoids overflow.
    int8_t* pChroma = pUser ? pUser + static_cast<int64_t>(iBufSize) * 2 / 3 : nullptr;
    inBufs.bufDesc[1].buf = pChroma;
    // With a one-line field offset of 720 in that buffer, chroma starts at 346320 and only 172080
    // bytes remain, so a requested 172800 is cut to 172080.
    inBufs.bufDesc[1].bufSize = Clamp(pChroma, m_iPlane1InputSize);
  }

  int32_t iFrameType = plat::IVIDEO_NA_FRAME;
  int32_t iResult = Venc1_process1(m_hCodec, pItem->m_hOutBuf, &inBufs, &iFrameType);
  if (iResult < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Trying to reopen encoder.");
    // One retry on a new codec built from the stored parameters, which still carry any forced IDR
    // request. If creation fails, the first negative result is returned and the handle stays null,
    // so later encodes are refused until Open succeeds.
    Close();
    if (CreateCodec()) iResult = Venc1_process1(m_hCodec, pItem->m_hOutBuf, &inBufs, &iFrameType);
  }
  // Cleared only after the retry, so a recreated codec also sees the request. Left set, it would
  // turn each following frame into an IDR picture. The stored value is reset even without a codec,
  // so the next one created does not inherit it.
  if (bForced) {
    m_DynamicParams.forceFrame = plat::IVIDEO_NA_FRAME;
    if (m_hCodec) Venc1_setParameters(m_hCodec, &m_DynamicParams);
    m_iFramesSinceForcedIDR = 0;
  }
  if (iResult >= 0) pItem->m_bKeyFrame = IsKeyFrameType(iFrameType);
  else plat::Buffer_setNumBytesUsed(pItem->m_hOutBuf, 0);
  return iResult;
}

// May be called repeatedly. Clearing the handle matters as much as the delete, since a null handle
// is what makes Open create a codec and Encode refuse a frame.
void CVideoEncoder::Close() {
  if (m_hCodec) Venc1_delete(m_hCodec);
  m_hCodec = nullptr;
}
