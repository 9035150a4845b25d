// The loss-less stream over real UDP sockets on 127.0.0.1, through a seeded
// relay that drops, duplicates, reorders and delays datagrams: a client
// stream writes 20 MB to a server stream on a writer thread while the
// server writes 1 MB back on another, one thread serves the sockets and one
// runs the scheduler. Both buffers arrive byte for byte (their SHA-256s
// match), and afterwards no job holds a stream and every pool packet is
// back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/transport/stream_udp_support.h"
#include "support/transport/udp_relay.h"
#include "transport/SocketTrafficListener.h"

namespace {

using vrxstream::CStreamUdpEnd;

struct SFaultCase {
  int iLossPerMille;
  uint32_t uSeed;
};

class BiPacketStreamUdp : public ::testing::TestWithParam<SFaultCase> {};

TEST_P(BiPacketStreamUdp, BuffersCrossALossyRelayByteForByte) {
  const SFaultCase c = GetParam();
  constexpr size_t kUpload = 20u << 20;
  constexpr size_t kDownload = 1u << 20;
  const std::string sUpload = vrxstream::RandomBytes(kUpload, c.uSeed);
  const std::string sDownload = vrxstream::RandomBytes(kDownload, c.uSeed + 1);

  CSocketTrafficListener listener;
  CSocketConnectionsProvider provider;
  provider.SetSocketTrafficListener(&listener);
  CStaticStickyImpl<CScheduler> scheduler;
  CStreamUdpEnd client(&scheduler, 512, 2048);
  CStreamUdpEnd server(&scheduler, 512, 2048);
  vrxtest::CUdpRelay relay(c.uSeed, vrxstream::RelayFaults(c.iLossPerMille, c.iLossPerMille / 2, 500));
  ASSERT_TRUE(vrxstream::JoinThroughRelay(provider, relay, client, server));

  std::atomic<bool> bGiveUp{false};
  relay.Start();
  vrxstream::CServiceThreads threads(listener, {&scheduler});
  // A generous give-up, so that a stuck transfer fails instead of hanging.
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !threads.Stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bGiveUp = true;
  });

  ASSERT_TRUE(client.Stream()->Connect("127.0.0.1", false, relay.Port(0), nullptr));
  bool bUploaded = false;
  bool bDownloaded = false;
  std::thread uploader([&] {
    while (client.Stream()->GetConnectionStatus() != IConnection::ConnectionConnected && !bGiveUp)
      client.WaitForProgress();
    bUploaded = client.WriteAll(sUpload, bGiveUp);
  });
  std::thread downloader([&] {
    while (server.Stream()->GetConnectionStatus() != IConnection::ConnectionConnected && !bGiveUp)
      server.WaitForProgress();
    bDownloaded = server.WriteAll(sDownload, bGiveUp);
  });
  const bool bUpRead = server.WaitForBytes(kUpload, bGiveUp);
  const bool bDownRead = client.WaitForBytes(kDownload, bGiveUp);
  uploader.join();
  downloader.join();

  EXPECT_TRUE(bUploaded && bDownloaded) << "the writers gave up";
  EXPECT_TRUE(bUpRead) << server.BytesRead() << " of " << kUpload << " bytes arrived";
  EXPECT_TRUE(bDownRead) << client.BytesRead() << " of " << kDownload << " bytes arrived";
  EXPECT_EQ(server.BytesRead(), kUpload);
  EXPECT_EQ(client.BytesRead(), kDownload);
  EXPECT_TRUE(server.ReadDigest() == vrxstream::Sha256(sUpload)) << "the upload differs";
  EXPECT_TRUE(client.ReadDigest() == vrxstream::Sha256(sDownload)) << "the download differs";
  if (c.iLossPerMille > 0) {
    EXPECT_GT(relay.m_llDropped.load(), 0);
    EXPECT_GT(relay.m_llDuplicated.load(), 0);
    EXPECT_GT(relay.m_llHeldBack.load(), 0);
  }

  // Every data packet the peer sent in the connected session lay within
  // the window it was told of.
  EXPECT_EQ(server.m_llRefusedData.load(), 0);
  EXPECT_EQ(client.m_llRefusedData.load(), 0);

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

INSTANTIATE_TEST_SUITE_P(Loss, BiPacketStreamUdp,
                         ::testing::Values(SFaultCase{0, 11}, SFaultCase{10, 12}, SFaultCase{50, 13}),
                         [](const ::testing::TestParamInfo<SFaultCase>& info) {
                           return "PerMille" + std::to_string(info.param.iLossPerMille);
                         });

}  // namespace
