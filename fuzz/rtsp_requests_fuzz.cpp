// Arbitrary bytes as the RTSP requests of a player, read by a messaging
// connection context and handed by the real web front to the RTSP server
// over a real hub: request lines, CSeq, Transport values and stream paths
// of every method must keep their bounds whether a session exists or not.
// The first byte cuts the input into read events.
#include <algorithm>

#include "fuzz/feed_connection.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "web/http/WebServices.h"

namespace {

struct SRTSPDispatch {
  SRTSPDispatch() : services(nullptr, nullptr) {
    pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    pHub->AddRef();
    pHub->SetServicesFactory(&services);
    pHub->InitializeResources();
    pFront = services.CreateFront(pHub);
  }
  CWebServices services;
  CMessagingProtocolManagement* pHub = nullptr;  // kept for the whole run
  CWebFront* pFront = nullptr;
};

class CRTSPDispatchHub : public CFuzzHubBase {
 public:
  explicit CRTSPDispatchHub(IWebStreamingFront* pFront) : m_pFront(pFront) {}
  IWebStreamingFront* GetWebFront() override { return m_pFront; }

 private:
  IWebStreamingFront* const m_pFront;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  static SRTSPDispatch* s_pDispatch = new SRTSPDispatch();
  if (!s_pDispatch->pFront || !s_pDispatch->services.GetGuestChannels()) __builtin_trap();
  CRTSPDispatchHub hub(s_pDispatch->pFront);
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
