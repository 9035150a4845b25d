// Feeds arbitrary bytes, as a peer's binary chunk stream, to an accepted
// messaging connection context, cut into read events of sizes taken from
// the first input byte. Record handlers read binary data behind their
// messages; packets are taken from and given back to a pool. Checks that no
// packet is lost, that the blocks stay within the bounds the reader sets,
// and that a refused or ended conversation leaves its connection closed.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/feed_connection.h"
#include "messaging/connection/BufferedConnectionReader.h"

namespace {

class CFuzzHub : public CPooledFuzzHub {
 public:
  CFuzzHub() : CPooledFuzzHub(4) {}

 private:
  void HandleRecord(CMessagingConnnectionContext* pContext,
                    SConnectionChannelContext* pChannel) override {
    // As a record with attached data would: its length from the record.
    int iLength = 0;
    pContext->GetMessageChildNode(pChannel).GetAttributeValue(L"vrx:DataSize", iLength);
    iLength = std::max(0, std::min(iLength, 4096));
    unsigned char abyData[4096];
    // The conversation calls the hub with its mutex held.
    pContext->GetConversationMutex().AssertHeld();
    const int iRead = pContext->ReadAdditionalData(pChannel, abyData, iLength);
    if (iRead < 0 || iRead > iLength) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  CFuzzHub hub;
  {
    CFedConversation conversation(&hub, true, CF_UNKNOWN);
    CMessagingConnnectionContext& context = conversation.Context();
    // The first byte picks the size of each read event and of each read.
    const size_t uEvent = (pData[0] & 0x3F) + 1;
    conversation.Connection().m_iLimit = (pData[0] & 0x40) ? 7 : 0;
    const uint8_t byChunkStart = 0x01;
    conversation.Connection().Feed(&byChunkStart, 1);
    conversation.FeedEvents(pData + 1, uSize - 1, uEvent, false, [&](bool bGoesOn) {
      if (!bGoesOn && context.IsInUse()) __builtin_trap();
      if (!context.IsInUse()) return;
      context.GetConversationMutex().AssertHeld();
      SConnectionChannelContext* pChannel = context.GetChannel(0);
      if (pChannel->m_mbRawBody.m_uiLength > CMessagingConnnectionContext::MAX_CHUNK_BODY_LENGTH ||
          pChannel->m_mbDecompressed.m_uiLength >
              CMessagingConnnectionContext::MAX_DECOMPRESSED_LENGTH)
        __builtin_trap();
    });
  }
  if (!hub.AllReturned()) __builtin_trap();
  return 0;
}
