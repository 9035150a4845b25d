// Arbitrary bytes as RTP datagrams (each prefixed by a 16-bit length) for
// both depacketizers: every H.264 unit handed on has a start code and a
// header byte and stays within the assembly bound; every AAC frame is an
// ADTS frame whose header gives its length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "web/receivers/RTPDepacketizers.h"

namespace {

class CCheckingSink : public IMediaDataHandler {
 public:
  void HandleVideoStreamAttributes(int, EMediaCodec, int, int, int, int) override {}
  void HandleAudioStreamAttributes(int, EMediaCodec, int, int, int, int) override {}
  void HandleMediaData(int, EMediaCodec eCodec, const unsigned char* p, unsigned int uSize) override {
    if (eCodec == MEDIA_CODEC_H264) {
      if (uSize < 5 || p[0] || p[1] || p[2] || p[3] != 1) __builtin_trap();
      if (uSize > msr::kMaxAssembledUnit + 4) __builtin_trap();
    } else if (eCodec == MEDIA_CODEC_AAC) {
      if (uSize < 8 || p[0] != 0xFF || p[1] != 0xF1) __builtin_trap();
      const unsigned int L = ((p[3] & 3u) << 11) | (unsigned(p[4]) << 3) | (p[5] >> 5);
      if (L != uSize) __builtin_trap();
    } else {
      __builtin_trap();
    }
  }
  void HandleMediaAvailability(int, bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  CCheckingSink sink;
  CRTPReceiver target;
  target.m_pSink = &sink;
  CH264RTPStreamReceiver h264(target);
  CAACRTPReceiver aac(target);
  h264.SetSPS({0x67, 0x42});
  aac.SetConfig({0x12, 0x10});
  size_t i = 0;
  while (i + 2 <= uSize) {
    size_t uLength = (size_t(pData[i]) << 8 | pData[i + 1]) & 0x7FFF;
    const bool bAudio = pData[i] & 0x80;
    i += 2;
    if (uLength > uSize - i) uLength = uSize - i;
    std::vector<unsigned char> vDatagram(pData + i, pData + i + uLength);
    i += uLength;
    const unsigned char* p = vDatagram.data();
    int iLength = static_cast<int>(vDatagram.size());
    uint16_t uSequence = 0;
    if (!msr::ReadRTPHeader(nullptr, &p, &iLength, &uSequence)) continue;
    if (iLength < 0 || p < vDatagram.data() || p + iLength > vDatagram.data() + vDatagram.size())
      __builtin_trap();
    if (bAudio)
      aac.ProcessInputPacket(p, iLength);
    else
      h264.ProcessInputPacket(p, iLength, uSequence);
  }
  return 0;
}
