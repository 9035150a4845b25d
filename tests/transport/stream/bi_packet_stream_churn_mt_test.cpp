// Sessions that restart under traffic: a client stream reconnects again and
// again while a writer thread keeps writing to it, the socket thread hands
// both streams their packets (the server starts over at each new session)
// and the scheduler thread runs their jobs. Whatever each session carried,
// afterwards no job holds a stream and every pool packet is back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/transport/stream_udp_support.h"
#include "support/transport/udp_relay.h"
#include "transport/SocketTrafficListener.h"

namespace {

using vrxstream::CStreamUdpEnd;

TEST(BiPacketStreamChurn, ReconnectsUnderTrafficLeaveNothingBehind) {
  CSocketTrafficListener listener;
  CSocketConnectionsProvider provider;
  provider.SetSocketTrafficListener(&listener);
  CStaticStickyImpl<CScheduler> scheduler;
  CStreamUdpEnd client(&scheduler, 64, 400);
  CStreamUdpEnd server(&scheduler, 64, 400);
  vrxtest::CUdpRelay relay(7, vrxstream::RelayFaults(20, 20, 200));
  ASSERT_TRUE(vrxstream::JoinThroughRelay(provider, relay, client, server));

  relay.Start();
  vrxstream::CServiceThreads threads(listener, {&scheduler});
  std::atomic<bool> bWriting{true};
  std::atomic<long long> llTaken{0};
  const std::string sChunk(5000, 'c');
  std::thread writer([&] {
    while (bWriting) {
      const int iSent = client.Stream()->Send(sChunk.data(), static_cast<int>(sChunk.size()), nullptr);
      if (iSent > 0)
        llTaken += iSent;
      else
        client.WaitForProgress();
    }
  });
  std::thread answers([&] {
    while (bWriting) {
      if (server.Stream()->Send("back", 4, nullptr) <= 0) server.WaitForProgress();
    }
  });
  ASSERT_TRUE(client.Stream()->Connect("127.0.0.1", false, relay.Port(0), nullptr));
  for (int i = 0; i < 40; ++i) {
    client.WaitForProgress();
    if (i % 3 == 2) client.Stream()->Clear(IConnection::ConnectionConnecting);
    EXPECT_EQ(client.Stream()->Reconnect(), IConnection::ReconnectStarted);
  }
  client.WaitForProgress();
  bWriting = false;
  writer.join();
  answers.join();
  EXPECT_GT(llTaken.load(), 0) << "some sessions carried data";

  vrxstream::WindDown(client, server, threads, relay, scheduler);
  EXPECT_EQ(vrxstream::OtherReferences(client.Stream()), 0);
  EXPECT_EQ(vrxstream::OtherReferences(server.Stream()), 0);
  EXPECT_EQ(client.Stream()->GetOutputMapSize(), 0);
  EXPECT_EQ(server.Stream()->GetInputMapSize(), 0);
  client.Close();
  server.Close();
  scheduler.AbortAll();
  EXPECT_EQ(client.m_supply.PacketsOut(), 0);
  EXPECT_EQ(server.m_supply.PacketsOut(), 0);
}

}  // namespace
