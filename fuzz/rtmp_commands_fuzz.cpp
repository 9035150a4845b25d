// Arbitrary command sequences as an RTMP player's messages, read by a
// messaging connection context behind a whole handshake and handed by the
// real web front to the RTMP serving over a real hub with its guest
// channels: command names from the serving's own table (or any other),
// transaction ids, stream names with and without "?up=", and argument
// lists of any AMF0 shape must keep every bound. Each record of the input
// is one message: a type byte (its low bit picks a command message or a
// control message of the type in the next bits), a name index, the
// message stream id, a 16-bit length, then that many bytes of AMF0
// arguments.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/real_web_front.h"
#include "fuzz/rtmp_fuzz_messages.h"

namespace {

const char* const kCommandNames[] = {"connect", "createStream", "FCSubscribe", "play", "pause", "deleteStream",
                                     "closeStream", "getStreamLength", "publish", "_result"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  static SRealWebFront* s_pDispatch = new SRealWebFront();
  if (!s_pDispatch->pFront || !s_pDispatch->services.GetGuestChannels()) __builtin_trap();
  std::vector<uint8_t> vStream(1, 0x03);
  vStream.insert(vStream.end(), 2 * 1536, 0x5A);  // C1 and C2
  size_t uPosition = 1;
  while (uPosition + 5 <= uSize) {
    const uint8_t byKind = pData[uPosition];
    const uint8_t byName = pData[uPosition + 1];
    const uint32_t dwStream = pData[uPosition + 2] & 3;
    const size_t uLength = std::min<size_t>((pData[uPosition + 3] << 8) | pData[uPosition + 4], uSize - uPosition - 5);
    const uint8_t* pArgs = pData + uPosition + 5;
    uPosition += 5 + uLength;
    std::vector<uint8_t> vBody;
    if (byKind & 1) {
      // A command: a known name (or the bytes' own), a transaction, then
      // the arguments as they come; a stream name with a user now and then.
      const size_t uNames = sizeof(kCommandNames) / sizeof(kCommandNames[0]);
      AppendAMFString(vBody, byName < uNames * 20 ? kCommandNames[byName % uNames] : "x");
      vBody.push_back(0);
      vBody.insert(vBody.end(), 8, static_cast<uint8_t>(byName));
      if (byKind & 2) {
        vBody.push_back(5);
        AppendAMFString(vBody, (byKind & 4) ? "device_1_camera_1_mic_1?up=user,pass" : "device_1_mic_1");
      }
      vBody.insert(vBody.end(), pArgs, pArgs + uLength);
      AppendMessage(vStream, 20, dwStream, vBody);
    } else {
      vBody.assign(pArgs, pArgs + uLength);
      AppendMessage(vStream, static_cast<uint8_t>((byKind >> 1) % 24), dwStream, vBody);
    }
  }
  CRealFrontHub hub(s_pDispatch->pFront);
  {
    CFedConversation conversation(&hub, true, CF_UNKNOWN);
    conversation.FeedEvents(vStream.data(), vStream.size(), 1 + pData[0] % 251, false, [](bool) {});
    CMutexProtection lock(conversation.Context().GetConversationMutex());
    conversation.Context().SetMonitorChannel(nullptr);
  }
  (void)s_pDispatch->pHub->GetScheduler()->AbortAll();
  if (IScheduler* pSending = s_pDispatch->pHub->GetSendingScheduler()) (void)pSending->AbortAll();
  return 0;
}
