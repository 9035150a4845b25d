// Feeds arbitrary bytes to the H.264 decoding of incoming streams, first to
// the codec kit's decoder alone, then through the decoder of a Transcode
// channel (its buffer store, size checks and resets) into a frames
// processor that only checks what it is handed. Each is given all the bytes
// left, again and again, as a decoder context does; with the input's first
// byte odd the codec gets no output buffers. Nothing may be written outside
// the buffers; what the decoder reports must lie inside what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Locks.h"
#include "media/CodecEngine.h"
#include "media/VideoDecode.h"
#include "platform/CodecKit.h"
#include "platform/VideoDecoderCodec.h"

namespace {

class CCheckingProcessor : public IVideoFramesProcessor {
 public:
  void ProcessFrame(SCapturedVideoFrameEntry* pFrame) override {
    plat::BufferGfx_Dimensions dim{};
    if (!pFrame || !pFrame->hBuffer || plat::BufferGfx_getDimensions(pFrame->hBuffer, &dim) != 0) abort();
    if (dim.width < 1 || dim.height < 1 || dim.lineLength < dim.width ||
        static_cast<int64_t>(dim.lineLength) * dim.height > CVideoDecoder::kLumaBytes)
      abort();
    // Reads the picture's last bytes: they must lie in the buffer.
    volatile uint8_t u = pFrame->pLumaData[static_cast<size_t>(dim.lineLength) * static_cast<size_t>(dim.height) - 1];
    (void)u;
  }
  int GetParamsGeneration() const override { return 0; }
};

void CodecAlone(const uint8_t* pData, size_t uSize) {
  using namespace plat;
  static Engine_Handle s_hEngine = Engine_open("encode", nullptr, nullptr);  // process lifetime
  SH264DecoderParams params = {};
  params.viddec = {sizeof params, 288, 352, 30000, 10485760, 1, XDM_YUV_420SP};
  VIDDEC2_Handle hDecoder = VIDDEC2_create(s_hEngine, "h264dec", &params.viddec);
  if (!hDecoder) abort();
  const int32_t kLuma = 352 * 288, kChroma = 352 * 144;
  std::vector<uint8_t> vBuffers[2] = {std::vector<uint8_t>(kLuma + kChroma), std::vector<uint8_t>(kLuma + kChroma)};
  const bool bNoOutput = uSize > 0 && (pData[0] & 1);
  std::vector<uint8_t> vInput(pData, pData + uSize);
  size_t uPos = 0;
  for (int iCall = 0; uPos < vInput.size() && iCall < 64; ++iCall) {
    const int iSlot = iCall & 1;
    int8_t* apOut[2] = {reinterpret_cast<int8_t*>(vBuffers[iSlot].data()),
                        reinterpret_cast<int8_t*>(vBuffers[iSlot].data()) + kLuma};
    int32_t aiOutSizes[2] = {kLuma, kChroma};
    XDM_BufDesc outDesc = {apOut, bNoOutput ? 0 : 2, aiOutSizes};
    int8_t* pIn = reinterpret_cast<int8_t*>(vInput.data() + uPos);
    int32_t iLeft = static_cast<int32_t>(vInput.size() - uPos);
    XDM_BufDesc inDesc = {&pIn, 1, &iLeft};
    IVIDDEC2_InArgs inArgs = {sizeof(IVIDDEC2_InArgs), iLeft, bNoOutput ? 0 : iSlot + 1};
    IVIDDEC2_OutArgs outArgs;
    outArgs.size = sizeof outArgs;
    const int32_t iResult = VIDDEC2_process(hDecoder, &inDesc, &outDesc, &inArgs, &outArgs);
    if (outArgs.bytesConsumed < 0 || outArgs.bytesConsumed > iLeft) abort();
    if (outArgs.outputID[0] != 0) {
      const IVIDEO1_BufDesc& shown = outArgs.displayBufs[0];
      if (shown.frameWidth > 352 || shown.frameHeight > 288 || shown.bufDesc[0].bufSize > kLuma ||
          shown.bufDesc[1].bufSize > kChroma)
        abort();
    }
    IVIDDEC2_Status status = {};
    status.size = sizeof status;
    VIDDEC2_control(hDecoder, XDM_GETSTATUS, nullptr, &status);
    if (iResult != XDM_EOK) {
      VIDDEC2_control(hDecoder, XDM_RESET, nullptr, &status);
      break;
    }
    if (outArgs.bytesConsumed == 0) break;
    uPos += static_cast<size_t>(outArgs.bytesConsumed);
  }
  VIDDEC2_delete(hDecoder);
}

void ThroughTheChannelDecoder(const uint8_t* pData, size_t uSize) {
  static CCodecEngine* s_pEngine = new CCodecEngine;  // process lifetime
  CCheckingProcessor processor;
  CMutualExclusion mtxProcessor;
  CVideoDecoder decoder;
  decoder.SetCodecEngine(s_pEngine);
  decoder.SetFramesProcessor(&processor, &mtxProcessor);
  decoder.SetChannel(0);
  size_t uPos = 0;
  for (int iCall = 0; uPos < uSize && iCall < 64; ++iCall) {
    const int iLeft = static_cast<int>(uSize - uPos);
    int iConsumed = 0;
    decoder.HandleH264Data(pData + uPos, iLeft, &iConsumed);
    if (iConsumed <= 0 || iConsumed >= iLeft) break;
    uPos += static_cast<size_t>(iConsumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  CodecAlone(pData, uSize);
  ThroughTheChannelDecoder(pData, uSize);
  return 0;
}
