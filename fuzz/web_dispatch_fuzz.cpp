// Arbitrary bytes as the HTTP requests of a browser, read by a messaging
// connection context and dispatched by the real web front over a real hub
// (no users, so nobody is identified): every built-in path, the identity
// checks on fuzzed Authorization, Cookie and query texts, the body rules
// and the 404 path must keep their bounds. The first byte cuts the input
// into read events.
#include <algorithm>

#include "fuzz/real_web_front.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  static SRealWebFront* s_pDispatch = new SRealWebFront();
  if (!s_pDispatch->pFront) __builtin_trap();
  CRealFrontHub hub(s_pDispatch->pFront);
  {
    CFedConversation conversation(&hub, true, CF_HTTP);
    conversation.FeedEvents(pData + 1, uSize - 1, 1 + pData[0] % 97, false, [](bool) {});
    // The challenges it scheduled find their connection gone.
    CMutexProtection lock(conversation.Context().GetConversationMutex());
    conversation.Context().SetMonitorChannel(nullptr);
  }
  (void)s_pDispatch->pHub->GetScheduler()->AbortAll();
  return 0;
}
