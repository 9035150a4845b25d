// VIDDEC2 over libavcodec's H.264 parser and decoder.
#include "platform/VideoDecoderCodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace plat {

struct SVideoDecoder {
  const AVCodec* pCodec = nullptr;
  AVCodecContext* pContext = nullptr;
  // The start of an access unit whose end has not been seen yet, the bytes
  // of it already scanned for the next unit's start, and whether it holds a
  // picture's slice.
  std::vector<uint8_t> vPending;
  size_t uScanned = 0;
  bool bSeenSlice = false;
  AVPacket* pPacket = nullptr;
  AVFrame* pFrame = nullptr;
  int32_t iMaxWidth = 0;
  int32_t iMaxHeight = 0;
  int32_t iWidth = 0;
  int32_t iHeight = 0;
  int32_t iFrameRate = 30000;
  int32_t iExtendedError = 0;
  intptr_t iHeldID = 0;  // the buffer shown last, given back with the next call
};

namespace {

// The longest access unit kept while its end is awaited.
constexpr size_t kMaxPendingBytes = 4 * 1024 * 1024;

bool OpenStream(SVideoDecoder& d) {
  d.pContext = avcodec_alloc_context3(d.pCodec);
  if (!d.pContext) return false;
  // One picture out for each picture in: no frame threads, no reordering
  // delay beyond what the stream declares.
  d.pContext->thread_count = 1;
  d.pContext->flags |= AV_CODEC_FLAG_LOW_DELAY;
  return avcodec_open2(d.pContext, d.pCodec, nullptr) == 0;
}

void CloseStream(SVideoDecoder& d) {
  if (d.pContext) avcodec_free_context(&d.pContext);
  d.vPending.clear();
  d.uScanned = 0;
  d.bSeenSlice = false;
}

// The bytes of the pending unit followed by the call's input, read in place.
struct SJoined {
  const std::vector<uint8_t>& vHead;
  const uint8_t* pTail;
  size_t uTail;
  size_t Size() const { return vHead.size() + uTail; }
  uint8_t At(size_t u) const { return u < vHead.size() ? vHead[u] : pTail[u - vHead.size()]; }
};

// Where the next access unit starts (at its start code, a leading zero
// included), scanning from uFrom; npos when it is not in the bytes yet. A
// unit ends before a parameter set, delimiter or SEI, or before a slice that
// begins a picture (first_mb_in_slice 0), once it holds a slice.
size_t FindNextUnit(const SJoined& data, size_t uFrom, bool& bSeenSlice, size_t& uScanned) {
  const size_t uSize = data.Size();
  size_t u = uFrom;
  for (; u + 4 < uSize; ++u) {
    if (data.At(u) != 0 || data.At(u + 1) != 0 || data.At(u + 2) != 1) continue;
    const int iType = data.At(u + 3) & 0x1F;
    const bool bSlice = iType == 1 || iType == 5;
    const bool bStartsPicture = bSlice && (data.At(u + 4) & 0x80) != 0;
    const bool bStartsUnit = iType == 6 || iType == 7 || iType == 8 || iType == 9 || bStartsPicture;
    if (bSeenSlice && bStartsUnit) {
      const size_t uStart = u > 0 && data.At(u - 1) == 0 ? u - 1 : u;
      return uStart;
    }
    if (bSlice) bSeenSlice = true;
  }
  uScanned = u;
  return std::string::npos;
}

// Copies a decoded picture into NV12 planes of that pitch.
void CopyNv12(const AVFrame* pFrame, uint8_t* pLuma, uint8_t* pChroma, int iPitch) {
  const int iWidth = pFrame->width, iHeight = pFrame->height;
  for (int y = 0; y < iHeight; ++y)
    std::memcpy(pLuma + static_cast<size_t>(y) * iPitch, pFrame->data[0] + static_cast<ptrdiff_t>(y) * pFrame->linesize[0],
                static_cast<size_t>(iWidth));
  const int iChromaWidth = (iWidth + 1) / 2, iChromaHeight = (iHeight + 1) / 2;
  for (int y = 0; y < iChromaHeight; ++y) {
    const uint8_t* pU = pFrame->data[1] + static_cast<ptrdiff_t>(y) * pFrame->linesize[1];
    const uint8_t* pV = pFrame->data[2] + static_cast<ptrdiff_t>(y) * pFrame->linesize[2];
    uint8_t* pRow = pChroma + static_cast<size_t>(y) * iPitch;
    for (int x = 0; x < iChromaWidth; ++x) {
      pRow[2 * x] = pU[x];
      pRow[2 * x + 1] = pV[x];
    }
  }
}

bool IsPlanar420(int iFormat) { return iFormat == AV_PIX_FMT_YUV420P || iFormat == AV_PIX_FMT_YUVJ420P; }

}  // namespace

VIDDEC2_Handle VIDDEC2_create(Engine_Handle hEngine, const char* szName, const IVIDDEC2_Params* pParams) {
  if (!Engine_hasCodec(hEngine, szName, "IVIDDEC2", pParams) || std::strcmp(szName, "h264dec") != 0) return nullptr;
  if (pParams->maxWidth < 1 || pParams->maxWidth > 4096 || pParams->maxHeight < 1 || pParams->maxHeight > 4096)
    return nullptr;
  SVideoDecoder* pDecoder = new (std::nothrow) SVideoDecoder;
  if (!pDecoder) return nullptr;
  pDecoder->pCodec = avcodec_find_decoder(AV_CODEC_ID_H264);
  pDecoder->pPacket = av_packet_alloc();
  pDecoder->pFrame = av_frame_alloc();
  pDecoder->iMaxWidth = pParams->maxWidth;
  pDecoder->iMaxHeight = pParams->maxHeight;
  // Until a picture is decoded the status gives the largest size.
  pDecoder->iWidth = pParams->maxWidth;
  pDecoder->iHeight = pParams->maxHeight;
  if (!pDecoder->pCodec || !pDecoder->pPacket || !pDecoder->pFrame || !OpenStream(*pDecoder)) {
    VIDDEC2_delete(pDecoder);
    return nullptr;
  }
  return pDecoder;
}

void VIDDEC2_delete(VIDDEC2_Handle hDecoder) {
  if (!hDecoder) return;
  CloseStream(*hDecoder);
  av_packet_free(&hDecoder->pPacket);
  av_frame_free(&hDecoder->pFrame);
  delete hDecoder;
}

int32_t VIDDEC2_control(VIDDEC2_Handle hDecoder, XDM_CmdId eCmd, const IVIDDEC2_DynamicParams* /*pDynParams*/,
                        IVIDDEC2_Status* pStatus) {
  if (!hDecoder || !pStatus) return XDM_EFAIL;
  switch (eCmd) {
    case XDM_GETSTATUS:
      pStatus->extendedError = hDecoder->iExtendedError;
      pStatus->maxNumDisplayBufs = 1;
      pStatus->outputWidth = hDecoder->iWidth;
      pStatus->outputHeight = hDecoder->iHeight;
      pStatus->frameRate = hDecoder->iFrameRate;
      pStatus->bitRate = 0;
      pStatus->contentType = 0;
      pStatus->outputChromaFormat = XDM_YUV_420SP;
      return XDM_EOK;
    case XDM_GETBUFINFO:
      pStatus->extendedError = 0;
      std::memset(&pStatus->bufInfo, 0, sizeof pStatus->bufInfo);
      pStatus->bufInfo.minNumInBufs = 1;
      pStatus->bufInfo.minNumOutBufs = 2;
      pStatus->bufInfo.minInBufSize[0] = hDecoder->iMaxWidth * hDecoder->iMaxHeight;
      pStatus->bufInfo.minOutBufSize[0] = hDecoder->iMaxWidth * hDecoder->iMaxHeight;
      pStatus->bufInfo.minOutBufSize[1] = hDecoder->iMaxWidth * hDecoder->iMaxHeight / 2;
      return XDM_EOK;
    case XDM_RESET:
      CloseStream(*hDecoder);
      hDecoder->iHeldID = 0;
      hDecoder->iExtendedError = 0;
      pStatus->extendedError = 0;
      return OpenStream(*hDecoder) ? XDM_EOK : XDM_EFAIL;
    case XDM_SETPARAMS:
    case XDM_SETDEFAULT:
    case XDM_FLUSH:
      pStatus->extendedError = 0;
      return XDM_EOK;
  }
  return XDM_EFAIL;
}

int32_t VIDDEC2_process(VIDDEC2_Handle hDecoder, XDM_BufDesc* pInBufs, XDM_BufDesc* pOutBufs,
                        const IVIDDEC2_InArgs* pInArgs, IVIDDEC2_OutArgs* pOutArgs) {
  if (!hDecoder || !pInBufs || !pOutBufs || !pInArgs || !pOutArgs) return XDM_EFAIL;
  const int32_t iSize = pOutArgs->size;
  std::memset(pOutArgs, 0, sizeof *pOutArgs);
  pOutArgs->size = iSize;
  hDecoder->iExtendedError = 0;
  int iFree = 0;
  // The picture shown last call is the decoder's no longer.
  if (hDecoder->iHeldID) pOutArgs->freeBufID[iFree++] = hDecoder->iHeldID;
  hDecoder->iHeldID = 0;
  const bool bHasOutput = pOutBufs->numBufs >= 2 && pOutBufs->bufs && pOutBufs->bufs[0] && pOutBufs->bufs[1] &&
                          pOutBufs->bufSizes && pInArgs->inputID != 0;
  if (!hDecoder->pContext || pInBufs->numBufs < 1 || !pInBufs->bufs || !pInBufs->bufs[0] || pInArgs->numBytes < 0) {
    if (bHasOutput) pOutArgs->freeBufID[iFree++] = pInArgs->inputID;
    hDecoder->iExtendedError = XDM_FATALERROR | XDM_UNSUPPORTEDINPUT;
    return XDM_EFAIL;
  }
  // Bytes are used up to the start of the next access unit; a unit whose
  // end has not come yet is kept (all its bytes used) for the next call.
  const uint8_t* pIn = reinterpret_cast<const uint8_t*>(pInBufs->bufs[0]);
  const size_t uIn = static_cast<size_t>(pInArgs->numBytes);
  const SJoined data{hDecoder->vPending, pIn, uIn};
  const size_t uHead = hDecoder->vPending.size();
  // Every position before uScanned was looked at with its type byte and the
  // one after it at hand; looking again would take a slice that began the
  // kept unit for the start of the next.
  const size_t uFrom = hDecoder->uScanned;
  const size_t uNext = FindNextUnit(data, uFrom, hDecoder->bSeenSlice, hDecoder->uScanned);
  const uint8_t* pPicture = nullptr;
  int iPictureSize = 0;
  std::vector<uint8_t> vUnit;
  if (uNext == std::string::npos) {
    if (uHead + uIn > kMaxPendingBytes) {
      CloseStream(*hDecoder);
      OpenStream(*hDecoder);
      if (bHasOutput) pOutArgs->freeBufID[iFree++] = pInArgs->inputID;
      pOutArgs->bytesConsumed = pInArgs->numBytes;
      hDecoder->iExtendedError = XDM_FATALERROR | XDM_UNSUPPORTEDINPUT;
      return XDM_EFAIL;
    }
    hDecoder->vPending.insert(hDecoder->vPending.end(), pIn, pIn + uIn);
    pOutArgs->bytesConsumed = pInArgs->numBytes;
  } else if (uNext < uHead) {
    // The next unit's start code began in the kept bytes (split across the
    // calls, or its leading zero kept): the kept bytes before it are the
    // picture; the rest of them and all of this input start the next unit.
    vUnit.assign(hDecoder->vPending.begin(), hDecoder->vPending.begin() + static_cast<ptrdiff_t>(uNext));
    pPicture = vUnit.data();
    iPictureSize = static_cast<int>(vUnit.size());
    hDecoder->vPending.erase(hDecoder->vPending.begin(), hDecoder->vPending.begin() + static_cast<ptrdiff_t>(uNext));
    hDecoder->vPending.insert(hDecoder->vPending.end(), pIn, pIn + uIn);
    hDecoder->uScanned = 0;
    hDecoder->bSeenSlice = false;
    pOutArgs->bytesConsumed = pInArgs->numBytes;
  } else {
    size_t uUsed = uNext - uHead;  // of this call's input
    if (uHead == 0) {
      pPicture = pIn;
      iPictureSize = static_cast<int>(uNext);
    } else {
      vUnit.assign(hDecoder->vPending.begin(), hDecoder->vPending.end());
      vUnit.insert(vUnit.end(), pIn, pIn + uUsed);
      pPicture = vUnit.data();
      iPictureSize = static_cast<int>(vUnit.size());
    }
    hDecoder->vPending.clear();
    hDecoder->uScanned = 0;
    hDecoder->bSeenSlice = false;
    if (uUsed == 0) {
      // The kept unit ended right where this input begins: its start code
      // is kept as the next unit's start, so that the call uses bytes.
      uUsed = std::min<size_t>(uIn, uIn >= 4 && pIn[2] == 0 ? 4 : 3);
      hDecoder->vPending.assign(pIn, pIn + uUsed);
    }
    pOutArgs->bytesConsumed = static_cast<int32_t>(uUsed);
  }
  bool bShown = false;
  int32_t iResult = XDM_EOK;
  if (iPictureSize > 0) {
    hDecoder->pPacket->data = const_cast<uint8_t*>(pPicture);
    hDecoder->pPacket->size = iPictureSize;
    int iErr = avcodec_send_packet(hDecoder->pContext, hDecoder->pPacket);
    hDecoder->pPacket->data = nullptr;
    hDecoder->pPacket->size = 0;
    if (iErr < 0 && iErr != AVERROR(EAGAIN)) {
      hDecoder->iExtendedError = XDM_FATALERROR | XDM_UNSUPPORTEDINPUT;
      iResult = XDM_EFAIL;
    }
    while (iResult == XDM_EOK && avcodec_receive_frame(hDecoder->pContext, hDecoder->pFrame) == 0) {
      AVFrame* pFrame = hDecoder->pFrame;
      hDecoder->iWidth = pFrame->width;
      hDecoder->iHeight = pFrame->height;
      if (hDecoder->pContext->framerate.num > 0 && hDecoder->pContext->framerate.den > 0)
        hDecoder->iFrameRate =
            static_cast<int32_t>(1000LL * hDecoder->pContext->framerate.num / hDecoder->pContext->framerate.den);
      const int iPitch = (pFrame->width + 31) & ~31;
      const int64_t llLuma = static_cast<int64_t>(iPitch) * pFrame->height;
      const int64_t llChroma = static_cast<int64_t>(iPitch) * ((pFrame->height + 1) / 2);
      if (bHasOutput && !bShown) {
        if (!IsPlanar420(pFrame->format) || pFrame->width > hDecoder->iMaxWidth ||
            pFrame->height > hDecoder->iMaxHeight || llLuma > pOutBufs->bufSizes[0] ||
            llChroma > pOutBufs->bufSizes[1]) {
          hDecoder->iExtendedError = XDM_FATALERROR | XDM_OUTBUFTOOSMALL;
          iResult = XDM_EFAIL;
        } else {
          uint8_t* pLuma = reinterpret_cast<uint8_t*>(pOutBufs->bufs[0]);
          uint8_t* pChroma = reinterpret_cast<uint8_t*>(pOutBufs->bufs[1]);
          CopyNv12(pFrame, pLuma, pChroma, iPitch);
          IVIDEO1_BufDesc& shown = pOutArgs->displayBufs[0];
          shown.numBufs = 2;
          shown.frameWidth = pFrame->width;
          shown.frameHeight = pFrame->height;
          shown.framePitch[0] = shown.framePitch[1] = iPitch;
          shown.bufDesc[0].buf = pOutBufs->bufs[0];
          shown.bufDesc[0].bufSize = static_cast<int32_t>(llLuma);
          shown.bufDesc[1].buf = pOutBufs->bufs[1];
          shown.bufDesc[1].bufSize = static_cast<int32_t>(llChroma);
          shown.chromaFormat = XDM_YUV_420SP;
          shown.frameType = pFrame->key_frame ? IVIDEO_IDR_FRAME : IVIDEO_P_FRAME;
          pOutArgs->decodedBufs = shown;
          pOutArgs->outputID[0] = pInArgs->inputID;
          hDecoder->iHeldID = pInArgs->inputID;
          bShown = true;
        }
      }
      av_frame_unref(pFrame);
    }
  }
  if (bHasOutput && !bShown) pOutArgs->freeBufID[iFree++] = pInArgs->inputID;
  return iResult;
}

}  // namespace plat
