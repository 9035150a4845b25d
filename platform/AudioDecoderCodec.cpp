// AUDDEC1 over libavcodec's AAC decoder.
#include "platform/AudioDecoderCodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace plat {

// Decodes one ADTS frame per process call into 16-bit interleaved mono or stereo. The handle owns
// the libavcodec context and one packet and one frame that are reused from call to call; create
// builds them and delete frees them. A successful process call also records the stream's
// properties, which control reports until the next frame or a reset. The context can be replaced
// by a reset while the packet and the frame stay.
struct SAudioDecoder {
  AVCodecContext* pContext = nullptr;
  AVPacket* pPacket = nullptr;
  AVFrame* pFrame = nullptr;
  // 0 until a frame has been decoded; XDM_GETSTATUS derives validFlag from it.
  int32_t iSampleRate = 0;
  int32_t iChannelMode = IAUDIO_1_0;
  int32_t iNumSamples = 0;
  int32_t iBitRate = 0;
};

namespace {

// The largest ADTS frame (13-bit length) and the largest decoded frame
// (2048 samples with spectral band replication) in 16-bit stereo.
constexpr int32_t kMaxAdtsFrame = 8191;
constexpr int32_t kMaxOutputBytes = 2048 * 2 * 2;
constexpr int kAdtsHeader = 7;

// On failure a context may already be allocated; it stays in the decoder for CloseContext to free.
bool OpenContext(SAudioDecoder& decoder) {
  const AVCodec* pCodec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!pCodec) return false;
  decoder.pContext = avcodec_alloc_context3(pCodec);
  if (!decoder.pContext) return false;
  // Frame threading in libavcodec would delay output, while AUDDEC1_process expects a packet's
  // frame right after sending it.
  decoder.pContext->thread_count = 1;
  return avcodec_open2(decoder.pContext, pCodec, nullptr) == 0;
}

void CloseContext(SAudioDecoder& decoder) {
  // avcodec_free_context also sets the pointer to null, so closing twice does no harm.
  if (decoder.pContext) avcodec_free_context(&decoder.pContext);
}

int32_t ChannelModeOf(int iChannels) {
  switch (iChannels) {
    case 1: return IAUDIO_1_0;
    case 2: return IAUDIO_2_0;
    case 3: return IAUDIO_3_0;
    case 4: return IAUDIO_3_1;
    case 5: return IAUDIO_3_2;
    case 6: return IAUDIO_3_3;
    default: return IAUDIO_3_4;
  }
}

// One sample of a decoded channel as 16 bits.
int16_t SampleAt(const AVFrame* pFrame, int iChannel, int iIndex) {
  float f = 0;
  switch (pFrame->format) {
    case AV_SAMPLE_FMT_FLTP: f = reinterpret_cast<const float*>(pFrame->extended_data[iChannel])[iIndex]; break;
    case AV_SAMPLE_FMT_FLT:
      // Interleaved formats keep all channels in plane 0: in stereo, sample 10 of channel 1 is at
      // 10 * 2 + 1 = 21. Planar formats have one plane per channel.
      f = reinterpret_cast<const float*>(pFrame->extended_data[0])[iIndex * pFrame->ch_layout.nb_channels + iChannel];
      break;
    case AV_SAMPLE_FMT_S16P: return reinterpret_cast<const int16_t*>(pFrame->extended_data[iChannel])[iIndex];
    case AV_SAMPLE_FMT_S16:
      return reinterpret_cast<const int16_t*>(pFrame->extended_data[0])[iIndex * pFrame->ch_layout.nb_channels + iChannel];
    default: return 0;
  }
  const float fScaled = std::nearbyint(f * 32768.0f);
  // Limited before the cast, since converting an out-of-range float is undefined. 0.5 gives 16384,
  // and 1.0 would give 32768 and is held at 32767.
  return static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, fScaled)));
}

}  // namespace

int AudioChannelModeChannels(int32_t iChannelMode) {
  static const int kChannels[] = {1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7};
  // The mode is the index into the table, so the entries must stay in the order of the mode
  // values. An unknown mode gives 0 channels.
  if (iChannelMode < 0 || iChannelMode > IAUDIO_3_4) return 0;
  return kChannels[iChannelMode];
}

AUDDEC1_Handle AUDDEC1_create(Engine_Handle hEngine, const char* szName, const IAUDDEC1_Params* pParams) {
  if (!Engine_hasCodec(hEngine, szName, "IAUDDEC1", pParams) || std::strcmp(szName, "aacdec") != 0) return nullptr;
  if (pParams->outputPCMWidth != 16 || pParams->pcmFormat != IAUDIO_INTERLEAVED) return nullptr;
  SAudioDecoder* pDecoder = new (std::nothrow) SAudioDecoder;
  if (!pDecoder) return nullptr;
  pDecoder->pPacket = av_packet_alloc();
  pDecoder->pFrame = av_frame_alloc();
  // Any of the three may have failed; AUDDEC1_delete copes with members that are still null.
  if (!pDecoder->pPacket || !pDecoder->pFrame || !OpenContext(*pDecoder)) {
    AUDDEC1_delete(pDecoder);
    return nullptr;
  }
  return pDecoder;
}

void AUDDEC1_delete(AUDDEC1_Handle hDecoder) {
  if (!hDecoder) return;
  CloseContext(*hDecoder);
  av_packet_free(&hDecoder->pPacket);
  av_frame_free(&hDecoder->pFrame);
  delete hDecoder;
}

int32_t AUDDEC1_control(AUDDEC1_Handle hDecoder, XDM_CmdId eCmd, const IAUDDEC1_DynamicParams* /*pDynParams*/,
                        IAUDDEC1_Status* pStatus) {
  if (!hDecoder || !pStatus) return XDM_EFAIL;
  pStatus->extendedError = 0;
  switch (eCmd) {
    case XDM_GETBUFINFO:
      std::memset(&pStatus->bufInfo, 0, sizeof pStatus->bufInfo);
      pStatus->bufInfo.minNumInBufs = 1;
      pStatus->bufInfo.minNumOutBufs = 1;
      pStatus->bufInfo.minInBufSize[0] = kMaxAdtsFrame;
      pStatus->bufInfo.minOutBufSize[0] = kMaxOutputBytes;
      return XDM_EOK;
    case XDM_GETSTATUS:
      pStatus->validFlag = hDecoder->iSampleRate > 0;
      pStatus->sampleRate = hDecoder->iSampleRate;
      pStatus->channelMode = hDecoder->iChannelMode;
      pStatus->numSamples = hDecoder->iNumSamples;
      pStatus->bitRate = hDecoder->iBitRate;
      pStatus->pcmFormat = IAUDIO_INTERLEAVED;
      pStatus->outputBitsPerSample = 16;
      return XDM_EOK;
    case XDM_RESET:
      // A new context drops what the decoder remembers of earlier frames. With the sample rate at
      // 0, the status is not valid until the next decoded frame.
      CloseContext(*hDecoder);
      hDecoder->iSampleRate = hDecoder->iNumSamples = 0;
      return OpenContext(*hDecoder) ? XDM_EOK : XDM_EFAIL;
    case XDM_SETPARAMS:
    case XDM_SETDEFAULT:
    case XDM_FLUSH:
      return XDM_EOK;
  }
  return XDM_EFAIL;
}

int32_t AUDDEC1_process(AUDDEC1_Handle hDecoder, XDM_BufDesc* pInBufs, XDM_BufDesc* pOutBufs,
                        const IAUDDEC1_InArgs* pInArgs, IAUDDEC1_OutArgs* pOutArgs) {
  // The caller advances by bytesConsumed: the frame length once a frame is decoded, all the input
  // when it ends too early, and 0 when the header is refused or decoding fails, so finding the
  // next frame is then up to the caller.
  if (!hDecoder || !pInBufs || !pOutBufs || !pInArgs || !pOutArgs) return XDM_EFAIL;
  pOutArgs->bytesConsumed = 0;
  pOutArgs->extendedError = 0;
  if (!hDecoder->pContext || pInBufs->numBufs < 1 || !pInBufs->bufs || !pInBufs->bufs[0] || pOutBufs->numBufs < 1 ||
      !pOutBufs->bufs || !pOutBufs->bufs[0] || !pOutBufs->bufSizes || pInArgs->numBytes < 0) {
    pOutArgs->extendedError = XDM_FATALERROR | XDM_UNSUPPORTEDINPUT;
    return XDM_EFAIL;
  }
  // Any mode other than mono gives stereo, whatever the stream holds.
  const int iOutChannels = pInArgs->desiredChannelMode == IAUDIO_1_0 ? 1 : 2;
  const uint8_t* pData = reinterpret_cast<const uint8_t*>(pInBufs->bufs[0]);
  const int32_t iBytes = pInArgs->numBytes;
  if (iBytes < kAdtsHeader) {
    // Not even a header: the rest of a frame that cannot be decoded.
    pOutArgs->bytesConsumed = iBytes;
    pOutArgs->extendedError = XDM_INSUFFICIENTDATA;
    return XDM_EFAIL;
  }
  // Twelve sync bits and two zero layer bits must match. The mask leaves out the MPEG version bit
  // and the checksum bit, so 0xF1 and 0xF9 both pass as the second byte.
  if (pData[0] != 0xFF || (pData[1] & 0xF6) != 0xF0) {
    pOutArgs->extendedError = XDM_FATALERROR | XDM_UNSUPPORTEDINPUT;
    return XDM_EFAIL;
  }
  // The 13-bit length spans three bytes and includes the header. Bytes 0x80, 0x2E, 0x7F give 0 +
  // 368 + 3 = 371.
  const int32_t iFrameLength = ((pData[3] & 0x03) << 11) | (pData[4] << 3) | (pData[5] >> 5);
  if (iFrameLength < kAdtsHeader) {
    pOutArgs->extendedError = XDM_FATALERROR | XDM_UNSUPPORTEDINPUT;
    return XDM_EFAIL;
  }
  // No part of a cut frame is kept for the next call, so a frame must arrive whole.
  if (iFrameLength > iBytes) {
    pOutArgs->bytesConsumed = iBytes;
    pOutArgs->extendedError = XDM_INSUFFICIENTDATA;
    return XDM_EFAIL;
  }

  // The packet borrows the caller's buffer. As it is not reference-counted, libavcodec copies what
  // it needs, and the pointer is cleared after the send so that it does not outlive the call.
  hDecoder->pPacket->data = const_cast<uint8_t*>(pData);
  hDecoder->pPacket->size = iFrameLength;
  int iResult = avcodec_send_packet(hDecoder->pContext, hDecoder->pPacket);
  hDecoder->pPacket->data = nullptr;
  hDecoder->pPacket->size = 0;
  if (iResult >= 0) iResult = avcodec_receive_frame(hDecoder->pContext, hDecoder->pFrame);
  if (iResult < 0) {
    pOutArgs->extendedError = XDM_FATALERROR | XDM_UNSUPPORTEDINPUT;
    return XDM_EFAIL;
  }
  AVFrame* pFrame = hDecoder->pFrame;
  const int iInChannels = pFrame->ch_layout.nb_channels;
  const int iSamples = pFrame->nb_samples;
  const int64_t llOutBytes = static_cast<int64_t>(iSamples) * iOutChannels * 2;
  // Set before the size check: a frame too big for the output is lost, but the caller still moves
  // past it. 1024 samples in stereo need 4096 bytes.
  pOutArgs->bytesConsumed = iFrameLength;
  if (iInChannels < 1 || llOutBytes > pOutBufs->bufSizes[0]) {
    av_frame_unref(pFrame);
    pOutArgs->extendedError = XDM_FATALERROR | XDM_OUTBUFTOOSMALL;
    return XDM_EFAIL;
  }
  int16_t* pOut = reinterpret_cast<int16_t*>(pOutBufs->bufs[0]);
  for (int i = 0; i < iSamples; ++i) {
    if (iOutChannels == 1) {
      // Mixed down: the mean of the first two channels.
      const int iLeft = SampleAt(pFrame, 0, i);
      const int iRight = iInChannels > 1 ? SampleAt(pFrame, 1, i) : iLeft;
      // The sum is made in int, where two full-scale samples (65534) still fit. Halves are cut
      // toward zero: -3 and 0 give -1.
      pOut[i] = static_cast<int16_t>((iLeft + iRight) / 2);
    } else {
      pOut[2 * i] = SampleAt(pFrame, 0, i);
      // A mono stream is doubled onto both sides; channels after the second are dropped.
      pOut[2 * i + 1] = SampleAt(pFrame, iInChannels > 1 ? 1 : 0, i);
    }
  }
  // Reached on success alone, so a failed call leaves the last good frame's values. The channel
  // mode describes the stream, not the output: six channels are reported as such though two are
  // written.
  hDecoder->iSampleRate = pFrame->sample_rate;
  hDecoder->iChannelMode = ChannelModeOf(iInChannels);
  hDecoder->iNumSamples = iSamples;
  hDecoder->iBitRate = static_cast<int32_t>(hDecoder->pContext->bit_rate);
  av_frame_unref(pFrame);
  return XDM_EOK;
}

}  // namespace plat
