// What an outside RTMP server answers a push: its handshake (S0 with the
// right version or another, S1, S2) and then arbitrary messages, read by
// the unit's own client context and handed to the pushes' publish
// dialogue over the real guest channels. Answer names from the dialogue's
// own ("_result", "_error", "onStatus", ...), transactions, the stream id
// createStream answers and status objects of any level and code must keep
// every bound, whatever order they come in. Input: an event size, a flags
// byte, then records of a kind byte, a name index, a transaction, a stream
// byte, a 16-bit length and that many bytes of AMF0 arguments.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/real_web_front.h"
#include "fuzz/rtmp_fuzz_messages.h"
#include "fuzz/web_fuzz_support.h"
#include "messaging/hub/GuestClientConnections.h"
#include "web/streaming/StreamPushes.h"

namespace {

const char* const kAnswerNames[] = {"_result", "_error", "onStatus", "onBWDone", "onFCPublish", "close"};
const char* const kLevels[] = {"status", "error", "warning"};
const char* const kCodes[] = {"NetStream.Publish.Start", "NetStream.Publish.BadName", "NetConnection.Connect.Success"};

void AppendAMFNumber(std::vector<uint8_t>& v, double d) {
  uint64_t u = 0;
  memcpy(&u, &d, sizeof(u));
  v.push_back(0);
  for (int i = 7; i >= 0; --i) v.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void AppendProperty(std::vector<uint8_t>& v, const std::string& sName, const std::string& sValue) {
  v.push_back(static_cast<uint8_t>(sName.size() >> 8));
  v.push_back(static_cast<uint8_t>(sName.size()));
  v.insert(v.end(), sName.begin(), sName.end());
  AppendAMFString(v, sValue);
}

// The hub's part: the push's connection is the fed conversation's context.
class CFedClients : public IGuestClientConnections {
 public:
  CMessagingConnnectionContext* m_pNext = nullptr;
  CStickyPtr<IDisconnectable> StartGuestClientContext(INetworkConnectionsProvider*, const char*, int,
                                                      EConnectionFormat, const CMonitorIdentification*,
                                                      uint32_t dwChannelID, CSafeStreamBuffer* pSendRing,
                                                      CMessagingConnnectionContext** ppContext) override {
    *ppContext = m_pNext;
    if (!m_pNext) return CStickyPtr<IDisconnectable>();
    CMutexProtection lock(m_pNext->GetConversationMutex());
    m_pNext->SetGuestMonitorID(dwChannelID);
    m_pNext->SetReliableSendingBuffer(pSendRing);
    return CStickyPtr<IDisconnectable>(m_pNext);
  }
};

// The front the fed context speaks to: its RTMP client calls go to the pushes.
class CPushFront : public CWebFuzzFront {
 public:
  explicit CPushFront(CStreamPushes* pPushes) : m_pPushes(pPushes) {}
  bool HandleRTMPClientConnect(CMessagingConnnectionContext* pContext) override {
    return m_pPushes->HandleRTMPClientConnect(pContext);
  }
  void HandleRTMPPacket(CMessagingConnnectionContext* pContext, SRTMPPacket* pMessage) override {
    if (pMessage) (void)m_pPushes->HandleRTMPServerMessage(pContext, *pMessage);
  }

 private:
  CStreamPushes* const m_pPushes;
};

// A provider the pushes only hand on.
class CNoProvider : public INetworkConnectionsProvider {
 public:
  INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 2) return 0;
  static SRealWebFront* s_pReal = new SRealWebFront();
  static CFedClients* s_pClients = new CFedClients();
  static CStreamPushes* s_pPushes = new CStreamPushes(s_pClients, s_pReal->services.GetGuestChannels(),
                                                      [] { return CStickyPtr<IXMLLogger>(); });
  static CPushFront* s_pFront = new CPushFront(s_pPushes);
  static CNoProvider s_provider;
  if (!s_pReal->services.GetGuestChannels()) __builtin_trap();

  // S0 (another version now and then), S1, S2.
  std::vector<uint8_t> vStream(1, (pData[1] & 1) ? 0x06 : 0x03);
  vStream.insert(vStream.end(), 2 * 1536, 0x5A);
  size_t uPosition = 2;
  while (uPosition + 6 <= uSize) {
    const uint8_t byKind = pData[uPosition];
    const uint8_t byName = pData[uPosition + 1];
    const uint8_t byTransaction = pData[uPosition + 2];
    const uint8_t byStream = pData[uPosition + 3];
    const size_t uLength = std::min<size_t>((pData[uPosition + 4] << 8) | pData[uPosition + 5], uSize - uPosition - 6);
    const uint8_t* pArgs = pData + uPosition + 6;
    uPosition += 6 + uLength;
    std::vector<uint8_t> vBody;
    if (byKind & 1) {
      const size_t uNames = sizeof(kAnswerNames) / sizeof(kAnswerNames[0]);
      AppendAMFString(vBody, kAnswerNames[byName % uNames]);
      AppendAMFNumber(vBody, byTransaction % 4);
      vBody.push_back(5);
      if (byKind & 2) {
        // createStream's answer: a stream id, sometimes out of range.
        AppendAMFNumber(vBody, (byKind & 4) ? -1.0 * byStream : byStream);
      } else if (byKind & 4) {
        vBody.push_back(3);
        AppendProperty(vBody, "level", kLevels[byStream % 3]);
        AppendProperty(vBody, "code", kCodes[(byStream / 3) % 3]);
        vBody.push_back(0);
        vBody.push_back(0);
        vBody.push_back(9);
      }
      vBody.insert(vBody.end(), pArgs, pArgs + uLength);
      AppendMessage(vStream, 20, byStream & 7, vBody);
    } else {
      vBody.assign(pArgs, pArgs + uLength);
      AppendMessage(vStream, static_cast<uint8_t>((byKind >> 1) % 24), byStream & 7, vBody);
    }
  }
  CRealFrontHub hub(s_pFront);
  {
    CFedConversation conversation(&hub, false, CF_RTMP);
    s_pClients->m_pNext = &conversation.Context();
    CStickyPtr<IDisconnectable> pPush;
    pPush.Reset(s_pPushes->StartStreamingToServer(&s_provider, "rtmp://127.0.0.1:1935/live/cam", 1, 0, 0, L"u",
                                                  L"p", TLP_TCP));
    s_pClients->m_pNext = nullptr;
    if (!pPush) __builtin_trap();
    pPush->Release();
    {
      CMutexProtection lock(conversation.Context().GetConversationMutex());
      if (!conversation.Context().StartClientConversation()) {
        // Nothing could be sent: the push ends here.
      }
    }
    conversation.FeedEvents(vStream.data(), vStream.size(), 1 + pData[0] % 251, false, [](bool) {});
    pPush->Disconnect();
    if (s_pPushes->GetPushesCount() != 0) __builtin_trap();
  }
  (void)s_pReal->pHub->GetScheduler()->AbortAll();
  if (IScheduler* pSending = s_pReal->pHub->GetSendingScheduler()) (void)pSending->AbortAll();
  return 0;
}
