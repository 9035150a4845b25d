// Feeds arbitrary bytes to the audio output as talk-back arrives: the input
// is cut into packets (a 2-byte little-endian length, then that many
// bytes), each handed in as an audio-out packet; the pre-decode ring's
// records are then decoded as the "AAC Decoder" thread does, on this
// thread, over the codec kit's AAC decoder, into a writer that only counts.
// A last piece shorter than its length goes into the ring as it is, as a
// corrupt record would. Nothing may read outside the ring or the buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/Sticky.h"
#include "media/AacDecoder.h"
#include "media/CodecEngine.h"
#include "media/CodecEngineHold.h"
#include "media/RevarazAudioOutStream.h"

namespace {

class CCountingWriter : public IStreamWriter {
 public:
  int Write(const void* pData, int iSize) override {
    if (!pData || iSize < 0) abort();
    m_llBytes += iSize;
    return iSize;
  }
  void SetEndOfStream() override {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  long long m_llBytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  static CCodecEngine* s_pEngine = new CCodecEngine;  // process lifetime
  CCountingWriter writer;
  CMutualExclusion mtxCodec;
  CRevarazAudioOutStream out;  // no thread: the records are decoded below
  CStickyPtr<CAACDecoder> pDecoder(new AutoDeleteThreadObjectImpl<CAACDecoder>);
  pDecoder->SetMutex(&mtxCodec);
  pDecoder->SetCodecEngine(s_pEngine);
  pDecoder->SetOutput(&writer);
  pDecoder->SetInputBuffer(out.GetRing());
  pDecoder->SetHWParams(16000, (uSize & 1) ? 2 : 1);
  CSafeStreamBuffer* pRing = out.GetRing();
  CCodecEngineHold hold(&mtxCodec);
  bool bGoing = true;
  size_t uPos = 0;
  while (uPos + 2 <= uSize && bGoing) {
    const size_t uLength = pData[uPos] | (static_cast<size_t>(pData[uPos + 1]) << 8);
    uPos += 2;
    SMediaPacket packet;
    packet.eChannelType = SCT_AUDIO_OUT;
    if (uLength > uSize - uPos) {
      pRing->Write(pData + uPos, static_cast<int>(uSize - uPos));
      uPos = uSize;
    } else {
      packet.pData = pData + uPos;
      packet.iDataLength = static_cast<int>(uLength);
      out.HandlePacket(packet);
      uPos += uLength;
    }
    int iBlock = 0;
    while (bGoing) {
      void* pBlock = pRing->PollBlockToRead(iBlock);
      if (!pBlock || iBlock <= 0) break;
      int iRecord = 0;
      bGoing = pDecoder->ProcessRecord(static_cast<const unsigned char*>(pBlock), iBlock, hold, &iRecord);
      if (bGoing && (iRecord <= 0 || iRecord > iBlock)) abort();
      pRing->CommitReadBlock(pBlock, bGoing ? iRecord : iBlock);
    }
  }
  hold.Release();
  return 0;
}
