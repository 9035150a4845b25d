// AUDENC1 over the VisualOn AAC encoder, with ADTS headers.
#include "platform/AudioEncoderCodec.h"

#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

#include <cstring>
#include <new>
#include <vector>

namespace plat {

// Wraps the VisualOn encoder behind a handle that turns one block of 16-bit PCM into one AAC frame
// with an ADTS header per process call. Create checks the parameters, opens the library's encoder
// with memory callbacks kept in the handle, and works out the buffer sizes that control later
// reports. Process checks the block, pads a short one in the handle's own buffer, encodes into a
// local array and copies the result out. The codec handle, the padding buffer and the encoder's
// state are shared between calls, so calls on one handle must not overlap.
struct SAudioEncoder {
  VO_AUDIO_CODECAPI api;
  VO_MEM_OPERATOR memOperator;
  VO_CODEC_INIT_USERDATA userData;
  VO_HANDLE hCodec = nullptr;
  int iChannels = 0;
  int32_t iInputBytes = 0;   // one frame of 16-bit PCM
  int32_t iOutputBytes = 0;  // the largest ADTS frame
  std::vector<uint8_t> vFrame;  // a short block padded to a frame
};

namespace {

// Only an exact match counts: 44100 passes, 44000 does not, and nothing is rounded to the nearest
// rate.
bool IsAacRate(int32_t iRate) {
  static const int32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
  for (int32_t r : kRates)
    if (r == iRate) return true;
  return false;
}

}  // namespace

AUDENC1_Handle AUDENC1_create(Engine_Handle hEngine, const char* szName, const IAUDENC1_Params* pParams) {
  if (!Engine_hasCodec(hEngine, szName, "IAUDENC1", pParams) || std::strcmp(szName, "aacenc") != 0) return nullptr;
  int iChannels = pParams->channelMode == IAUDIO_1_0 ? 1 : pParams->channelMode == IAUDIO_2_0 ? 2 : 0;
  // The size field tells which struct the caller really passed. At 112 bytes or more the extension
  // is there and its first word replaces the count taken from channelMode, even when that mode was
  // valid; a smaller size must not be read past the base struct.
  if (pParams->size >= static_cast<int32_t>(sizeof(SAacEncoderParams)))
    iChannels = reinterpret_cast<const SAacEncoderParams*>(pParams)->aExtension[0];
  if (iChannels < 1 || iChannels > 2 || pParams->inputBitsPerSample != 16 ||
      pParams->inputFormat != IAUDIO_INTERLEAVED || !IsAacRate(pParams->sampleRate) || pParams->bitRate <= 0)
    return nullptr;

  SAudioEncoder* pEncoder = new (std::nothrow) SAudioEncoder;
  if (!pEncoder) return nullptr;
  if (voGetAACEncAPI(&pEncoder->api) != VO_ERR_NONE) {
    delete pEncoder;
    return nullptr;
  }
  pEncoder->memOperator.Alloc = cmnMemAlloc;
  pEncoder->memOperator.Copy = cmnMemCopy;
  pEncoder->memOperator.Free = cmnMemFree;
  pEncoder->memOperator.Set = cmnMemSet;
  pEncoder->memOperator.Check = cmnMemCheck;
  pEncoder->userData.memflag = VO_IMF_USERMEMOPERATOR;
  // The library is given a pointer into this handle, so the operator table has to live as long as
  // the codec and the struct must not be moved or copied once Init has run.
  pEncoder->userData.memData = &pEncoder->memOperator;
  if (pEncoder->api.Init(&pEncoder->hCodec, VO_AUDIO_CodingAAC, &pEncoder->userData) != VO_ERR_NONE) {
    delete pEncoder;
    return nullptr;
  }
  AACENC_PARAM params;
  params.sampleRate = pParams->sampleRate;
  params.bitRate = pParams->bitRate;
  params.nChannels = static_cast<short>(iChannels);
  params.adtsUsed = 1;
  if (pEncoder->api.SetParam(pEncoder->hCodec, VO_PID_AAC_ENCPARAM, &params) != VO_ERR_NONE) {
    // From here the codec is open, so the cleanup has to go through AUDENC1_delete, which calls
    // Uninit before freeing the memory operators. The earlier failures have no codec to close and
    // free the struct alone.
    AUDENC1_delete(pEncoder);
    return nullptr;
  }
  pEncoder->iChannels = iChannels;
  // Two bytes per sample: 1024 * 2 * 2 = 4096 bytes for stereo, 2048 for mono. The output bound
  // below comes to 1600 and 832.
  pEncoder->iInputBytes = kAacFrameSamples * iChannels * 2;
  // 6144 bits per channel at most, plus the header.
  pEncoder->iOutputBytes = 768 * iChannels + 64;
  pEncoder->vFrame.resize(static_cast<size_t>(pEncoder->iInputBytes));
  return pEncoder;
}

void AUDENC1_delete(AUDENC1_Handle hEncoder) {
  if (!hEncoder) return;
  if (hEncoder->hCodec) hEncoder->api.Uninit(hEncoder->hCodec);
  delete hEncoder;
}

int32_t AUDENC1_control(AUDENC1_Handle hEncoder, XDM_CmdId eCmd, const void* /*pDynParams*/, IAUDENC1_Status* pStatus) {
  // A status is needed even for commands that report nothing, because extendedError is cleared
  // before the command is looked at.
  if (!hEncoder || !pStatus) return XDM_EFAIL;
  pStatus->extendedError = 0;
  switch (eCmd) {
    case XDM_GETBUFINFO:
      std::memset(&pStatus->bufInfo, 0, sizeof pStatus->bufInfo);
      pStatus->bufInfo.minNumInBufs = 1;
      pStatus->bufInfo.minNumOutBufs = 1;
      pStatus->bufInfo.minInBufSize[0] = hEncoder->iInputBytes;
      pStatus->bufInfo.minOutBufSize[0] = hEncoder->iOutputBytes;
      return XDM_EOK;
    // These commands are accepted but do not reach the encoder; apart from the cleared
    // extendedError the status stays as the caller left it.
    case XDM_GETSTATUS:
    case XDM_SETPARAMS:
    case XDM_SETDEFAULT:
    case XDM_RESET:
    case XDM_FLUSH:
      return XDM_EOK;
  }
  return XDM_EFAIL;
}

int32_t AUDENC1_process(AUDENC1_Handle hEncoder, XDM_BufDesc* pInBufs, XDM_BufDesc* pOutBufs,
                        const IAUDENC1_InArgs* pInArgs, IAUDENC1_OutArgs* pOutArgs) {
  if (!hEncoder || !pInBufs || !pOutBufs || !pInArgs || !pOutArgs) return XDM_EFAIL;
  pOutArgs->bytesGenerated = 0;
  pOutArgs->numInSamples = 0;
  pOutArgs->numZeroesPadded = 0;
  pOutArgs->extendedError = 0;
  if (pInBufs->numBufs < 1 || !pInBufs->bufs || !pInBufs->bufs[0] || !pInBufs->bufSizes || pOutBufs->numBufs < 1 ||
      !pOutBufs->bufs || !pOutBufs->bufs[0] || !pOutBufs->bufSizes) {
    pOutArgs->extendedError = XDM_UNSUPPORTEDINPUT;
    return XDM_EFAIL;
  }
  const int32_t iSamples = pInArgs->numInSamples;
  // Computed in 64 bits so that a huge sample count cannot wrap round and slip under the buffer
  // size in the check below.
  const int64_t llBytes = static_cast<int64_t>(iSamples) * hEncoder->iChannels * 2;
  if (iSamples < 1 || iSamples > kAacFrameSamples || llBytes > pInBufs->bufSizes[0]) {
    pOutArgs->extendedError = XDM_UNSUPPORTEDINPUT;
    return XDM_EFAIL;
  }
  uint8_t* pPcm = reinterpret_cast<uint8_t*>(pInBufs->bufs[0]);
  if (iSamples < kAacFrameSamples) {
    // The buffer still holds the last short block, so it is cleared before the copy. For 600
    // stereo samples 2400 of the 4096 bytes are filled, the rest stays silent and numZeroesPadded
    // becomes 424.
    std::memset(hEncoder->vFrame.data(), 0, hEncoder->vFrame.size());
    std::memcpy(hEncoder->vFrame.data(), pPcm, static_cast<size_t>(llBytes));
    pPcm = hEncoder->vFrame.data();
    pOutArgs->numZeroesPadded = kAacFrameSamples - iSamples;
  }
  VO_CODECBUFFER input = {};
  input.Buffer = pPcm;
  input.Length = static_cast<VO_U32>(hEncoder->iInputBytes);
  if (hEncoder->api.SetInputData(hEncoder->hCodec, &input) != VO_ERR_NONE) {
    pOutArgs->extendedError = XDM_UNSUPPORTEDINPUT;
    return XDM_EFAIL;
  }
  // The encoder writes into its own frame first, so that a frame that does
  // not fit the caller's buffer leaves that buffer untouched.
  uint8_t aFrame[768 * 2 + 64];
  VO_CODECBUFFER output = {};
  output.Buffer = aFrame;
  output.Length = sizeof aFrame;
  VO_AUDIO_OUTPUTINFO info = {};
  const VO_U32 uResult = hEncoder->api.GetOutputData(hEncoder->hCodec, &output, &info);
  if (uResult != VO_ERR_NONE) {
    pOutArgs->extendedError = XDM_UNSUPPORTEDINPUT;
    return XDM_EFAIL;
  }
  // The length is known only after encoding, so this check cannot come before GetOutputData.
  if (static_cast<int64_t>(output.Length) > pOutBufs->bufSizes[0]) {
    pOutArgs->extendedError = XDM_OUTBUFTOOSMALL;
    return XDM_EFAIL;
  }
  std::memcpy(pOutBufs->bufs[0], aFrame, output.Length);
  pOutArgs->bytesGenerated = static_cast<int32_t>(output.Length);
  pOutArgs->numInSamples = iSamples;
  return XDM_EOK;
}

}  // namespace plat
