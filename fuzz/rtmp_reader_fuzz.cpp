// Feeds arbitrary bytes, as a player's RTMP chunk stream behind a whole
// handshake, to an accepted messaging connection context, cut into read
// events of sizes taken from the first input byte; a front reads the AMF0
// values of every command and data message and writes them back. The same
// bytes are also read as AMF0 values directly. Checks that the payload
// block stays within the message bound, that values read are written and
// read back to the same length, and that an ended conversation leaves its
// connection closed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/feed_connection.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/RtmpCodec.h"
#include "messaging/connection/WebFront.h"

namespace {

// Reads values, writes them, reads what was written: the same length.
void CheckValues(const unsigned char* pData, int iSize) {
  CRTMPValuesVector values;
  if (values.Read(pData, 0, iSize) < 0) return;
  std::vector<unsigned char> vOut(static_cast<size_t>(iSize) * 2 + 64);
  const int iWritten = values.Write(vOut.data(), 0, static_cast<int>(vOut.size()));
  if (iWritten < 0) return;  // e.g. an ECMA array read without its end
  CRTMPValuesVector again;
  if (again.Read(vOut.data(), 0, iWritten) != iWritten || again.size() != values.size())
    __builtin_trap();
  CRTMPValuesVector copy = values;
  values.Free();
  std::vector<unsigned char> vCopy(vOut.size());
  if (copy.Write(vCopy.data(), 0, static_cast<int>(vCopy.size())) != iWritten) __builtin_trap();
}

class CFuzzFront : public CIdleWebFront {
 public:
  void HandleRTMPPacket(CMessagingConnnectionContext* pContext, SRTMPPacket* pMessage) override {
    pContext->GetConversationMutex().AssertHeld();
    const uint32_t dwLength = pMessage->m_Params.m_dwMessageLength;
    if (dwLength > SRTMPPacket::MAX_MESSAGE_LENGTH) __builtin_trap();
    const int iType = pMessage->m_Params.m_byMessageTypeID;
    if ((iType == 18 || iType == 20) && dwLength > 0)
      CheckValues(pMessage->GetPayload(), static_cast<int>(dwLength));
    // Answer as a front does, so that the senders run too.
    if (iType == 20) pContext->InvokeBWDone(pMessage->m_Params.m_dwMessageStreamID);
  }
};

class CFuzzHub : public CPooledFuzzHub {
 public:
  CFuzzHub() : CPooledFuzzHub(4) {}
  IWebStreamingFront* GetWebFront() override { return &m_front; }
  // An RTMP conversation hands no records to the hub: HandleRecord traps.
  CFuzzFront m_front;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  if (uSize < (1u << 20)) CheckValues(pData, static_cast<int>(uSize));
  CFuzzHub hub;
  CFedConversation conversation(&hub, true, CF_UNKNOWN);
  CMessagingConnnectionContext& context = conversation.Context();
  // The first byte picks the size of each read event and of each read.
  const size_t uEvent = (pData[0] & 0x3F) + 1;
  conversation.Connection().m_iLimit = (pData[0] & 0x40) ? 7 : 0;
  // The version byte, C1 and C2.
  const std::string sHandshake = std::string(1, '\x03') + std::string(2 * 1536, '\x5A');
  conversation.Connection().Feed(reinterpret_cast<const uint8_t*>(sHandshake.data()),
                                 sHandshake.size());
  {
    CMutexProtection lock(context.GetConversationMutex());
    context.Conversation();
  }
  conversation.FeedEvents(pData + 1, uSize - 1, uEvent, false, [&](bool bGoesOn) {
    if (!bGoesOn && context.IsInUse()) __builtin_trap();
  });
  return 0;
}
