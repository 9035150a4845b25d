// Arbitrary bytes as the RTSP requests of a player, read by a messaging
// connection context and handed by the real web front to the RTSP server
// over a real hub: request lines, CSeq, Transport values and stream paths
// of every method must keep their bounds whether a session exists or not.
// The first byte cuts the input into read events.
#include <algorithm>

#include "fuzz/real_web_front.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  static SRealWebFront* s_pDispatch = new SRealWebFront();
  if (!s_pDispatch->pFront || !s_pDispatch->services.GetGuestChannels()) __builtin_trap();
  CRealFrontHub hub(s_pDispatch->pFront);
  {
    CFedConversation conversation(&hub, true, CF_RTSP);
    conversation.FeedEvents(pData + 1, uSize - 1, 1 + pData[0] % 97, false, [](bool) {});
    CMutexProtection lock(conversation.Context().GetConversationMutex());
    conversation.Context().SetMonitorChannel(nullptr);
  }
  (void)s_pDispatch->pHub->GetScheduler()->AbortAll();
  if (IScheduler* pSending = s_pDispatch->pHub->GetSendingScheduler()) (void)pSending->AbortAll();
  return 0;
}
