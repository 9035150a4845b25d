// Two writer threads share one loss-less stream through a lossy relay while
// the socket thread takes the acknowledgements (and sends the packets they
// admit) and the scheduler's thread runs the resend job. Each write is one
// whole record, taken all or not at all, so the reader sees every record of
// each writer once, whole, and in that writer's order.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/transport/stream_udp_support.h"
#include "support/transport/udp_relay.h"
#include "transport/SocketTrafficListener.h"

namespace {

using vrxstream::CStreamUdpEnd;

constexpr size_t kRecord = 1000;
constexpr uint32_t kRecordsPerWriter = 2500;

// Writer w's record n: its number, then bytes that depend on both.
std::string Record(uint8_t byWriter, uint32_t uSerial) {
  std::string s(kRecord, '\0');
  s[0] = static_cast<char>(byWriter);
  for (int i = 0; i < 4; ++i) s[1 + i] = static_cast<char>(uSerial >> (8 * i));
  for (size_t i = 5; i < kRecord; ++i) s[i] = static_cast<char>(byWriter * 31 + uSerial * 7 + i);
  return s;
}

TEST(BiPacketStreamWriters, TwoWritersKeepTheirRecordsWholeAndInOrder) {
  CSocketTrafficListener listener;
  CSocketConnectionsProvider provider;
  provider.SetSocketTrafficListener(&listener);
  CStaticStickyImpl<CScheduler> scheduler;
  CStreamUdpEnd client(&scheduler, 512, 2048);
  CStreamUdpEnd server(&scheduler, 512, 2048);
  server.KeepBytes();
  vrxtest::CUdpRelay relay(21, vrxstream::RelayFaults(30, 10, 500));
  ASSERT_TRUE(vrxstream::JoinThroughRelay(provider, relay, client, server));

  std::atomic<bool> bGiveUp{false};
  relay.Start();
  vrxstream::CServiceThreads threads(listener, {&scheduler});
  // A generous give-up, so that a stuck transfer fails instead of hanging.
  std::thread watchdog([&] {
    for (int i = 0; i < 2400 && !threads.Stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bGiveUp = true;
  });

  ASSERT_TRUE(client.Stream()->Connect("127.0.0.1", false, relay.Port(0), nullptr));
  std::atomic<uint32_t> auWritten[2] = {{0}, {0}};
  auto write = [&](uint8_t byWriter) {
    CBiPacketStream* pStream = client.Stream();
    while (pStream->GetConnectionStatus() != IConnection::ConnectionConnected && !bGiveUp) client.WaitForProgress();
    for (uint32_t n = 0; n < kRecordsPerWriter && !bGiveUp;) {
      const std::string s = Record(byWriter, n);
      if (pStream->Send(s.data(), static_cast<int>(s.size()), nullptr) == static_cast<int>(s.size())) {
        auWritten[byWriter] = ++n;
      } else {
        client.WaitForProgress();
      }
    }
  };
  std::thread first(write, 0);
  std::thread second(write, 1);
  const size_t uTotal = 2 * kRecordsPerWriter * kRecord;
  const bool bRead = server.WaitForBytes(uTotal, bGiveUp);
  first.join();
  second.join();
  EXPECT_TRUE(bRead) << server.BytesRead() << " of " << uTotal << " bytes arrived; written "
                     << auWritten[0].load() << " and " << auWritten[1].load() << " records";
  EXPECT_GT(relay.m_llDropped.load(), 0);

  const std::string sKept = server.KeptBytes();
  ASSERT_EQ(sKept.size(), uTotal);
  uint32_t auNext[2] = {0, 0};
  bool bBothInterleaved = false;
  uint8_t byLast = 0;
  for (size_t uAt = 0; uAt < sKept.size(); uAt += kRecord) {
    const auto byWriter = static_cast<uint8_t>(sKept[uAt]);
    ASSERT_LT(byWriter, 2) << "a record torn at " << uAt;
    if (uAt > 0 && byWriter != byLast) bBothInterleaved = true;
    byLast = byWriter;
    ASSERT_EQ(sKept.compare(uAt, kRecord, Record(byWriter, auNext[byWriter])), 0)
        << "writer " << int(byWriter) << " record " << auNext[byWriter] << " at " << uAt;
    ++auNext[byWriter];
  }
  EXPECT_EQ(auNext[0], kRecordsPerWriter);
  EXPECT_EQ(auNext[1], kRecordsPerWriter);
  EXPECT_TRUE(bBothInterleaved) << "the writers never shared the stream";
  EXPECT_EQ(server.m_llRefusedData.load(), 0);

  vrxstream::WindDown(client, server, threads, relay, scheduler);
  watchdog.join();
  EXPECT_EQ(vrxstream::OtherReferences(client.Stream()), 0);
  EXPECT_EQ(vrxstream::OtherReferences(server.Stream()), 0);
  client.Close();
  server.Close();
  scheduler.AbortAll();
  EXPECT_EQ(client.m_supply.PacketsOut(), 0);
  EXPECT_EQ(server.m_supply.PacketsOut(), 0);
}

}  // namespace
