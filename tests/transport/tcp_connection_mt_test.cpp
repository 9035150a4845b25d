// One TCP connection used by several threads at once: senders on their own
// threads, polling threads draining the queue, and a disconnection in the
// middle. Every accepted block must reach its handler exactly once, arrive
// whole and intact at the peer, and the bytes reported as sent must be
// the bytes the peer got.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "transport/SocketConnectionsProvider.h"
#include "transport/TcpConnection.h"
#include "support/transport/socket_test_support.h"

namespace {

constexpr int kSenders = 4;
constexpr int kBlocksPerSender = 300;

// A block on the wire: 4-byte length, sender, sequence, then bytes that
// depend on all three.
std::vector<unsigned char> MakeBlock(int iSender, int iSequence, int iLength) {
  std::vector<unsigned char> v(static_cast<size_t>(iLength));
  memcpy(v.data(), &iLength, 4);
  v[4] = static_cast<unsigned char>(iSender);
  memcpy(v.data() + 5, &iSequence, 4);
  for (int i = 9; i < iLength; ++i) v[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + iSender * 13 + iSequence);
  return v;
}

struct SSent {
  std::vector<std::vector<unsigned char>> vBlocks;
  std::vector<bool> vAccepted;
};

// Parses the peer's stream; the last block may be cut. Returns the number
// of whole blocks, or -1 when a block is damaged.
int CheckStream(const std::string& sStream, size_t& uWholeBytes) {
  size_t uAt = 0;
  int iBlocks = 0;
  std::vector<int> vNextSequence(kSenders, -1);
  while (sStream.size() - uAt >= 9) {
    int iLength, iSequence;
    memcpy(&iLength, sStream.data() + uAt, 4);
    int iSender = static_cast<unsigned char>(sStream[uAt + 4]);
    memcpy(&iSequence, sStream.data() + uAt + 5, 4);
    if (iSender >= kSenders || iLength < 9 || iLength > 100000) return -1;
    if (sStream.size() - uAt < static_cast<size_t>(iLength)) break;
    std::vector<unsigned char> vExpected = MakeBlock(iSender, iSequence, iLength);
    if (memcmp(vExpected.data(), sStream.data() + uAt, vExpected.size()) != 0) return -1;
    // Each sender's blocks keep their order.
    if (iSequence <= vNextSequence[static_cast<size_t>(iSender)]) return -1;
    vNextSequence[static_cast<size_t>(iSender)] = iSequence;
    uAt += static_cast<size_t>(iLength);
    ++iBlocks;
  }
  uWholeBytes = uAt;
  return iBlocks;
}

// A client connection of a provider with its own traffic listener, and a
// raw listening socket on loopback for it to connect to.
struct SClientRig {
  SClientRig() {
    provider.SetSocketTrafficListener(&listener);
    iListen = vrxtest::ListenRaw(iPort);
  }
  ~SClientRig() {
    if (iListen >= 0) close(iListen);
  }
  CSocketConnectionsProvider provider;
  CSocketTrafficListener listener;
  vrxtest::CRecordingManager manager;
  int iPort = 0;
  int iListen = -1;
  CReliableConnection* pConnection = new AutoDeleteThreadObjectImpl<CReliableConnection>(&provider);
  CStickyScope keep{static_cast<IInternetConnection*>(pConnection)};
};

class TcpConnectionThreads : public ::testing::TestWithParam<bool> {};

TEST_P(TcpConnectionThreads, EveryAcceptedBlockIsDoneOnceAndArrivesWhole) {
  const bool bDisconnectMidway = GetParam();
  SClientRig rig;
  ASSERT_GE(rig.iListen, 0);
  CSocketTrafficListener& listener = rig.listener;
  vrxtest::CRecordingManager& manager = rig.manager;
  CReliableConnection* const pConnection = rig.pConnection;
  ASSERT_TRUE(pConnection->Connect("127.0.0.1", false, rig.iPort, &manager));
  int iPeer = accept4(rig.iListen, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(iPeer, 0);

  std::atomic<bool> bStop{false};
  std::vector<std::thread> vPollers;
  for (int t = 0; t < 2; ++t)
    vPollers.emplace_back([&] {
      while (!bStop.load()) listener.Wait(5);
    });
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return manager.Count(IConnectionProtocolManagement::ExtentOpened) == 1; }));

  // The peer reads everything until the end.
  std::string sStream;
  std::thread reader([&] {
    char aBuffer[65536];
    for (;;) {
      pollfd fd = {iPeer, POLLIN, 0};
      if (poll(&fd, 1, 10000) <= 0) break;
      ssize_t iRead = recv(iPeer, aBuffer, sizeof(aBuffer), 0);
      if (iRead <= 0) break;
      sStream.append(aBuffer, static_cast<size_t>(iRead));
    }
  });

  vrxtest::CRecordingTransportHandler handler;
  std::vector<SSent> vSent(kSenders);
  std::atomic<int> iAcceptedTotal{0};
  std::vector<std::thread> vSenders;
  for (int s = 0; s < kSenders; ++s)
    vSenders.emplace_back([&, s] {
      SSent& sent = vSent[static_cast<size_t>(s)];
      for (int i = 0; i < kBlocksPerSender; ++i)
        sent.vBlocks.push_back(MakeBlock(s, i, 9 + (i * 997 + s * 331) % 20000));
      sent.vAccepted.assign(sent.vBlocks.size(), false);
      for (size_t i = 0; i < sent.vBlocks.size(); ++i) {
        const std::vector<unsigned char>& vBlock = sent.vBlocks[i];
        // Retries while the queue is full; gives up once the connection is
        // gone, or after a time no drain takes even on a loaded machine (a
        // count of tries gave up in the sanitizer build while the pollers
        // were held up, and the count below failed with nothing wrong).
        const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
          int iSent = pConnection->Send(vBlock.data(), static_cast<int>(vBlock.size()), &handler);
          if (iSent == static_cast<int>(vBlock.size())) {
            sent.vAccepted[i] = true;
            iAcceptedTotal.fetch_add(1);
            break;
          }
          ASSERT_EQ(iSent, 0);
          if (pConnection->GetConnectionStatus() != IConnection::ConnectionConnected) break;
          if (std::chrono::steady_clock::now() > tGiveUp) break;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    });
  if (bDisconnectMidway) {
    vrxtest::WaitUntil([&] { return iAcceptedTotal.load() > kSenders * kBlocksPerSender / 3; });
    pConnection->Disconnect();
  }
  for (auto& t : vSenders) t.join();
  if (!bDisconnectMidway) {
    // Everything leaves, then the connection closes.
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return handler.Count() == iAcceptedTotal.load(); }, 20));
    pConnection->Disconnect();
  }
  reader.join();
  bStop.store(true);
  for (auto& t : vPollers) t.join();
  close(iPeer);

  // Completions per block.
  struct SDone {
    int iCalls = 0;
    int iBytes = 0;
    int iError = 0;
  };
  std::map<const void*, SDone> mapDone;
  for (const vrxtest::STransportDone& done : handler.Done()) {
    SDone& block = mapDone[done.pData];
    ++block.iCalls;
    block.iBytes = done.iBytes;
    block.iError = done.iError;
  }
  long long llReported = 0;
  int iAccepted = 0;
  for (const SSent& sent : vSent) {
    for (size_t i = 0; i < sent.vBlocks.size(); ++i) {
      auto it = mapDone.find(sent.vBlocks[i].data());
      if (!sent.vAccepted[i]) {
        EXPECT_TRUE(it == mapDone.end()) << "a refused block was reported";
        continue;
      }
      ++iAccepted;
      ASSERT_TRUE(it != mapDone.end()) << "an accepted block was never reported";
      EXPECT_EQ(it->second.iCalls, 1);
      int iLength = static_cast<int>(sent.vBlocks[i].size());
      if (it->second.iError == 0) {
        EXPECT_EQ(it->second.iBytes, iLength);
      } else {
        EXPECT_EQ(it->second.iError, TDE_TcpBlockDropped);
        EXPECT_GE(it->second.iBytes, 0);
        EXPECT_LT(it->second.iBytes, iLength);
      }
      llReported += it->second.iBytes;
    }
  }
  EXPECT_EQ(static_cast<int>(mapDone.size()), iAccepted);
  if (!bDisconnectMidway) {
    EXPECT_EQ(iAccepted, kSenders * kBlocksPerSender);
  }
  size_t uWhole = 0;
  int iWholeBlocks = CheckStream(sStream, uWhole);
  EXPECT_GE(iWholeBlocks, 0) << "a block arrived damaged or out of order";
  // The peer got exactly the bytes reported as sent (a cut block only at the end).
  EXPECT_EQ(static_cast<long long>(sStream.size()), llReported);
  EXPECT_LE(sStream.size() - uWhole, 20009u);
}

// The local address is filled in by the thread that sees the connect
// complete and cleared by Disconnect, while other threads read it.
TEST(TcpConnectionLocalAddress, ReadersGetWholeTextsWhileConnectsFillItIn) {
  SClientRig rig;
  ASSERT_GE(rig.iListen, 0);
  CSocketTrafficListener& listener = rig.listener;
  CReliableConnection* const pConnection = rig.pConnection;

  std::atomic<bool> bStop{false};
  std::thread poller([&] {
    while (!bStop.load()) listener.Wait(5);
  });
  std::thread reader([&] {
    while (!bStop.load()) {
      const std::string sAddress = pConnection->GetLocalAddress();
      EXPECT_TRUE(sAddress.empty() || sAddress == "127.0.0.1") << sAddress;
    }
  });
  constexpr int kRounds = 100;
  for (int i = 1; i <= kRounds; ++i) {
    ASSERT_TRUE(pConnection->Connect("127.0.0.1", false, rig.iPort, &rig.manager));
    int iPeer = accept4(rig.iListen, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(iPeer, 0);
    ASSERT_TRUE(vrxtest::WaitUntil(
        [&] { return rig.manager.Count(IConnectionProtocolManagement::ExtentOpened) == i; }));
    pConnection->Disconnect();
    close(iPeer);
  }
  bStop.store(true);
  poller.join();
  reader.join();
  EXPECT_EQ(pConnection->GetLocalAddress(), "");
}

INSTANTIATE_TEST_SUITE_P(Closing, TcpConnectionThreads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "DisconnectedMidway" : "DrainedToTheEnd";
                         });

}  // namespace
