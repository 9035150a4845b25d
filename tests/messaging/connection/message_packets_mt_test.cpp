// Message packets with the threads they meet in the unit: a scheduler
// thread runs the sending jobs on the moving clock, a network thread serves
// the datagram listeners and the lossy relay, and one sender thread per
// session queues messages, retrying while the window is full. Every message
// arrives once, in order, and the sessions end with nothing held.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/messaging/udp_session_support.h"

namespace {

TEST(MessagePacketsThreadsTest, SendersSchedulerAndNetworkOnTheirOwnThreads) {
  vrxsend::SUdpSessionPair pair(77031);
  ASSERT_TRUE(pair.bReady);
  const int aiCount[2] = {60, 45};
  std::atomic<bool> bStop{false};
  std::atomic<int> aiQueued[2];
  aiQueued[0] = 0;
  aiQueued[1] = 0;
  // Records are read by the test only after the network thread ended.
  std::atomic<int> aiReceived[2];
  aiReceived[0] = 0;
  aiReceived[1] = 0;

  std::thread scheduler([&] {
    while (!bStop.load()) {
      pair.hub.m_clock.Advance(20000);
      pair.RunJobs();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread network([&] {
    while (!bStop.load()) {
      pair.listener.Wait(1);
      pair.relay.Pump();
      aiReceived[0] = pair.aParsers[0].m_iDatagrams.load();
      aiReceived[1] = pair.aParsers[1].m_iDatagrams.load();
    }
  });
  std::vector<std::thread> senders;
  for (int d = 0; d < 2; ++d) {
    senders.emplace_back([&, d] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (int i = 0; i < aiCount[d] && std::chrono::steady_clock::now() < deadline;) {
        const std::string sText = vrxsend::TestEvent(i, i % 4 == 0 ? 700 : 0);
        if (pair.apContexts[d]->SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()),
                                                   nullptr, 4)) {
          ++i;
          aiQueued[d] = i;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  const bool bDrained = vrxtest::WaitUntil(
      [&] {
        return !pair.apContexts[0]->IsMessagePacketQueued() &&
               !pair.apContexts[1]->IsMessagePacketQueued();
      },
      60);
  bStop = true;
  network.join();
  scheduler.join();
  ASSERT_TRUE(bDrained);
  ASSERT_EQ(aiQueued[0].load(), aiCount[0]);
  ASSERT_EQ(aiQueued[1].load(), aiCount[1]);
  for (int d = 0; d < 2; ++d) {
    const std::vector<int> vReceived = pair.Received(1 - d);
    ASSERT_EQ(vReceived.size(), static_cast<size_t>(aiCount[d])) << pair.logger.Dump();
    for (int i = 0; i < aiCount[d]; ++i) EXPECT_EQ(vReceived[static_cast<size_t>(i)], i);
  }
  EXPECT_GT(pair.relay.m_iDropped, 0);
  EXPECT_EQ(pair.logger.Count("Message Decompression Failure"), 0);
}

}  // namespace
