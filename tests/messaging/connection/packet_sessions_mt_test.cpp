// The answer for a named peer arrives on the resolver's thread while the
// sending scheduler runs on another and the tick on a third; the session
// then ends while answers may still come. The answer is taken once, the
// session opens once, and nothing keeps the context afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/messaging/packet_session_parts.h"

namespace {

TEST(PacketSessionsMtTest, LateAnswerOnTheResolversThreadOpensTheSessionOnce) {
  vrxsend::SPacketSessionParts session;
  vrxsend::CSendingHub& hub = session.hub;
  vrxtest::CFakePacketsSender* pSender = session.pSender;
  CMessagingConnnectionContext* pContext = session.NewContext(false, "nowhere.invalid", "");
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->SetDisconnectionTime(60, false);
  }
  bool bTargetSet = false;
  ASSERT_TRUE(pContext->InitPacketsSender(bTargetSet));
  ASSERT_EQ(pContext->GetRemoteUDPNumeric(), "");

  std::atomic<bool> bStop{false};
  std::thread scheduler([&] {
    while (!bStop.load()) {
      if (hub.m_scheduler.Poll() != IScheduler::PollTookEntries) std::this_thread::yield();
    }
  });
  std::thread ticker([&] {
    for (int i = 0; i < 20; ++i) pContext->OneSecondPassed();
  });
  std::thread resolver([&] {
    in_addr address;
    inet_pton(AF_INET, "10.9.8.7", &address);
    for (int i = 0; i < 50; ++i) pContext->HandleAddressResolved("10.9.8.7", &address);
  });
  resolver.join();
  ticker.join();
  // Until the answer is in and the opening went.
  while (pSender->Datagrams().empty()) std::this_thread::yield();
  std::thread ender([&] {
    in_addr address;
    inet_pton(AF_INET, "10.9.8.7", &address);
    pContext->HandleAddressResolved("10.9.8.7", &address);
  });
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->Disconnect();
  }
  ender.join();
  bStop.store(true);
  scheduler.join();
  while (hub.m_scheduler.Poll() == IScheduler::PollTookEntries) {
  }

  EXPECT_EQ(pContext->GetRemoteUDPNumeric(), "10.9.8.7");
  EXPECT_EQ(pSender->Target(), "10.9.8.7");
  EXPECT_EQ(session.logger.Count("Target address resolved"), 1);
  // One opening message: a slow run may see its piece resent (same number).
  std::set<uint32_t> setOpenings;
  for (const std::string& sDatagram : pSender->Datagrams()) {
    const vrxsend::SSentPacket sent = vrxsend::ReadSentPacket(sDatagram);
    if (sent.iType == SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE &&
        (sent.dwFlags & CMessagingConnnectionContext::MPF_SESSION_START))
      setOpenings.insert(sent.dwNumber);
  }
  EXPECT_EQ(setOpenings.size(), 1u);
  // A slow run may leave one of the session's jobs scheduled for later;
  // once the scheduler's jobs are gone, nothing else may hold the context.
  hub.m_scheduler.AbortAll();
  EXPECT_EQ(pContext->AddRef(), 2);
  pContext->Release();
  pContext->Release();
}

}  // namespace
