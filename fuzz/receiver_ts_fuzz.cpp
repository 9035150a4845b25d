// Arbitrary bytes as transport stream data for the demultiplexer, once as
// one run and once cut in two with a clear between (as HLS segments come):
// every frame handed on is non-empty, within the PES bound, and of a codec
// a stream type names.
#include <cstddef>
#include <cstdint>

#include "web/receivers/MPEGTSParser.h"

namespace {

class CCheckingSink : public IMediaDataHandler {
 public:
  void HandleVideoStreamAttributes(int, EMediaCodec eCodec, int, int, int, int) override {
    if (eCodec != MEDIA_CODEC_H264) __builtin_trap();
  }
  void HandleAudioStreamAttributes(int, EMediaCodec eCodec, int, int, int, int) override {
    if (eCodec != MEDIA_CODEC_AAC) __builtin_trap();
  }
  void HandleMediaData(int iIndex, EMediaCodec eCodec, const unsigned char* p, unsigned int uSize) override {
    if (iIndex != 7 || !p || uSize == 0 || uSize > msr::kMaxPESPayload) __builtin_trap();
    if (eCodec != MEDIA_CODEC_H264 && eCodec != MEDIA_CODEC_AAC && eCodec != MEDIA_CODEC_UNDEFINED)
      __builtin_trap();
  }
  void HandleMediaAvailability(int, bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  CCheckingSink sink;
  {
    CMPEGTS_Parser parser(nullptr, &sink, 7);
    (void)parser.ParseData(pData, uSize, false);
    parser.FlushFrames();
  }
  {
    CMPEGTS_Parser parser(nullptr, &sink, 7);
    const size_t uHalf = (uSize / 2 / 188) * 188;
    (void)parser.ParseData(pData, uHalf, true);
    (void)parser.ParseData(pData + uHalf, uSize - uHalf, true);
  }
  return 0;
}
