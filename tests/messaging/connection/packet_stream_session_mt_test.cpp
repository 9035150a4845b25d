// A packet session that turns into a stream while other threads use it: a
// writer sends messages (through the datagram window, then as chunks on the
// stream), a scheduler thread runs the sending jobs, and the receiving
// thread hands the peer's client start and data as the hub does; the
// session then ends from yet another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/messaging/packet_session_parts.h"
#include "support/messaging/udp_session_support.h"
#include "support/transport/stream_test_support.h"

namespace {

TEST(PacketStreamSessionMtTest, SessionTurnsIntoAStreamWhileAWriterAndTheSchedulerRun) {
  for (int iProviderFlags : {0, 0x02}) {
    SCOPED_TRACE(iProviderFlags);
    vrxsend::SPacketSessionParts session(iProviderFlags);
    vrxsend::CSendingHub& hub = session.hub;
    vrxtest::CFakePacketsSender* pSender = session.pSender;
    CMessagingConnnectionContext* pContext = session.NewContext(true, "10.1.2.3", "10.1.2.3");
    {
      CMutexProtection lock(pContext->GetConversationMutex());
      bool bTarget = false;
      ASSERT_TRUE(pContext->InitPacketsSender(bTarget));
    }

    std::atomic<bool> bStop{false};
    std::atomic<int> iWritten{0};
    constexpr int kMessages = 120;
    constexpr int kPeerChunks = 6;
    std::thread scheduler([&] {
      while (!bStop.load()) {
        if (hub.m_scheduler.Poll() != IScheduler::PollTookEntries) std::this_thread::yield();
      }
    });
    std::thread writer([&] {
      for (int i = 0; i < kMessages; ++i) {
        const std::string sText = vrxsend::TestEvent(i, 0);
        pContext->SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()), nullptr, 4);
        iWritten.fetch_add(1);
      }
    });
    std::thread receiver([&] {
      auto Hand = [&](const vrxstream::SPeerPacket& spec) {
        SBinaryPacketFields* pPacket = nullptr;
        // The pool is shared with the writer's pieces: wait for a packet.
        while (!(pPacket = hub.ReceiveDatagram(vrxstream::MakeDatagram(spec))))
          std::this_thread::yield();
        bool bReturnPacket = true;
        {
          CMutexProtection lock(pContext->GetConversationMutex());
          pContext->HandleConnectionPacket(pPacket, bReturnPacket);
        }
        if (bReturnPacket) hub.ReturnPacket(pPacket);
      };
      while (iWritten.load() < kMessages / 4) std::this_thread::yield();
      vrxstream::SPeerPacket start;
      start.eType = SBinaryPacketFields::BPT_STREAM_CLIENT_START;
      start.bySession = 7;
      start.uWindow = 8;
      start.uFrameSize = 1100;
      Hand(start);
      for (int i = 0; i < kPeerChunks; ++i) {
        vrxstream::SPeerPacket data;
        data.bySession = 7;
        data.uSerial = static_cast<uint32_t>(i);
        data.sPayload = vrxtest::Chunk(vrxsend::Compress(vrxsend::TestEvent(1000 + i, 0)));
        Hand(data);
      }
    });
    writer.join();
    receiver.join();
    // The end comes from a thread of its own, with the scheduler still running.
    std::thread([&] {
      CMutexProtection lock(pContext->GetConversationMutex());
      pContext->Disconnect();
    }).join();
    bStop.store(true);
    scheduler.join();
    while (hub.m_scheduler.Poll() == IScheduler::PollTookEntries) {
    }
    pSender->CompleteHeld();

    EXPECT_EQ(hub.m_vRecords.size(), static_cast<size_t>(kPeerChunks));
    EXPECT_FALSE(pContext->HasPacketStream());
    EXPECT_EQ(hub.m_iTerminations, 1);
    // Nothing of the context waits any more: ours is the last reference.
    EXPECT_EQ(pContext->AddRef(), 2);
    pContext->Release();
    pContext->Release();
    hub.m_scheduler.AbortAll();
    EXPECT_EQ(hub.m_pool.GetNumAvailablePackets(), hub.m_pool.GetNumPackets());
  }
}

}  // namespace
