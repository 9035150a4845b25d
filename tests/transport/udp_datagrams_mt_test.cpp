// UDP listeners under several polling threads: every datagram is read
// into a lent packet and reaches the parser exactly once, byte for byte,
// while other threads send; a listener closed during the traffic gives
// every lent packet back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport/UdpDatagrams.h"
#include "support/transport/datagram_test_support.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CRecordingParser;

std::string Payload(int iSender, int iIndex) {
  // Index and sender first, then bytes that depend on both; 1 to 1200 bytes.
  size_t uLength = 8 + static_cast<size_t>((iIndex * 7919 + iSender * 104729) % 1193);
  std::string s(uLength, '\0');
  for (size_t i = 0; i < uLength; ++i)
    s[i] = static_cast<char>((i * 31 + static_cast<size_t>(iIndex) * 17 + iSender) & 0xFF);
  memcpy(&s[0], &iIndex, 4);
  memcpy(&s[4], &iSender, 4);
  return s;
}

class CPollingThreads {
 public:
  CPollingThreads(ISocketTrafficListener& rMux, int iCount) {
    for (int i = 0; i < iCount; ++i)
      m_vThreads.emplace_back([this, &rMux] {
        while (!m_bStop.load()) rMux.Wait(5);
      });
  }
  ~CPollingThreads() { Stop(); }
  void Stop() {
    m_bStop = true;
    for (std::thread& t : m_vThreads)
      if (t.joinable()) t.join();
  }

 private:
  std::atomic<bool> m_bStop{false};
  std::vector<std::thread> m_vThreads;
};

// Sends iCount datagrams, never more than iWindow ahead of what the parser
// has received in total (loopback drops what a full socket buffer cannot
// take).
void SendAll(IPacketsSender* pSender, int iSender, int iCount, CRecordingParser& rParser,
             std::atomic<int>& rSent, int iWindow) {
  for (int i = 0; i < iCount; ++i) {
    vrxtest::WaitUntil([&] { return rSent.load() - rParser.Count() < iWindow; }, 20);
    std::string s = Payload(iSender, i);
    ++rSent;
    EXPECT_EQ(static_cast<int>(s.size()),
              pSender->Send(s.data(), static_cast<int>(s.size()), nullptr, nullptr));
  }
}

TEST(DatagramsListenerThreads, SeveralPollingThreadsDeliverEveryDatagramOnceByteExact) {
  constexpr int kPerSender = 600;
  CSocketTrafficListener mux;
  CRecordingParser parser(true, 64);
  auto* pListener = new AutoDeleteThreadObjectImpl<CDatagramsListener>(nullptr, &parser);
  CStickyScope holdListener(static_cast<IPacketsReceiver*>(pListener));
  ASSERT_TRUE(pListener->StartListener(nullptr, "127.0.0.1", 0, true, false));
  ASSERT_TRUE(mux.AddHandler(pListener));

  auto* pOwn = new AutoDeleteThreadObjectImpl<CDatagramSender>(nullptr);
  CStickyScope holdOwn(static_cast<IPacketsSender*>(pOwn));
  pOwn->SetTarget("127.0.0.1", false, false, pListener->GetPortNumber());
  IPacketsSender* pShared = pListener->CreatePacketsSender();
  CStickyScope holdShared(pShared);
  pShared->SetTarget("127.0.0.1", false, false, pListener->GetPortNumber());

  std::atomic<int> sent{0};
  {
    CPollingThreads pollers(mux, 4);
    std::thread a([&] { SendAll(pOwn, 1, kPerSender, parser, sent, 48); });
    std::thread b([&] { SendAll(pShared, 2, kPerSender, parser, sent, 48); });
    a.join();
    b.join();
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return parser.Count() == 2 * kPerSender; }, 20));
  }

  std::vector<std::string> vExpected, vGot;
  for (int i = 0; i < kPerSender; ++i) {
    vExpected.push_back(Payload(1, i));
    vExpected.push_back(Payload(2, i));
  }
  int iFromListenerPort = 0;
  for (const vrxtest::SDatagram& d : parser.Datagrams()) {
    vGot.push_back(d.sData);
    EXPECT_TRUE(d.bInPacket);
    if (d.iPort == pListener->GetPortNumber()) ++iFromListenerPort;
  }
  std::sort(vExpected.begin(), vExpected.end());
  std::sort(vGot.begin(), vGot.end());
  EXPECT_TRUE(vExpected == vGot) << "received " << vGot.size() << " of " << vExpected.size();
  EXPECT_EQ(kPerSender, iFromListenerPort);  // the shared sender's port is the listener's
  EXPECT_EQ(0, parser.Outstanding());
  EXPECT_EQ(0, parser.DoubleReturns());
  EXPECT_EQ(0, pListener->GetAttributesPool().GetUsed());
  EXPECT_TRUE(mux.RemoveHandler(pListener));
}

TEST(DatagramsListenerThreads, CloseDuringTrafficGivesEveryLentPacketBack) {
  CSocketTrafficListener mux;
  CRecordingParser parser(true, 64);
  auto* pListener = new AutoDeleteThreadObjectImpl<CDatagramsListener>(nullptr, &parser);
  CStickyScope holdListener(static_cast<IPacketsReceiver*>(pListener));
  ASSERT_TRUE(pListener->StartListener(nullptr, "127.0.0.1", 0, true, false));
  int iPort = pListener->GetPortNumber();
  ASSERT_TRUE(mux.AddHandler(pListener));

  std::atomic<bool> bStopSending{false};
  {
    CPollingThreads pollers(mux, 3);
    std::thread sender([&] {
      auto* pSender = new AutoDeleteThreadObjectImpl<CDatagramSender>(nullptr);
      CStickyScope hold(static_cast<IPacketsSender*>(pSender));
      pSender->SetTarget("127.0.0.1", false, false, iPort);
      for (int i = 0; !bStopSending.load(); ++i) {
        std::string s = Payload(3, i);
        pSender->Send(s.data(), static_cast<int>(s.size()), nullptr, nullptr);
        if (i % 32 == 0) std::this_thread::yield();
      }
    });
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return parser.Count() >= 50; }));
    // Unregister, then close while other threads may still be reading.
    mux.RemoveHandler(pListener);
    pListener->Disconnect();
    bStopSending = true;
    sender.join();
  }
  EXPECT_FALSE(pListener->IsListening());
  EXPECT_EQ(0, parser.Outstanding());
  EXPECT_EQ(0, parser.DoubleReturns());
  EXPECT_EQ(0, pListener->GetAttributesPool().GetUsed());
}

// A connection disconnects its sender while its packet stream sends on
// another thread: every send either goes whole to the target or fails,
// none reaches the socket another sender opened after the close (the
// descriptor's number comes back), and ThreadSanitizer sees no race.
TEST(DatagramSenderThreads, ADisconnectWhileAnotherThreadSendsKeepsEachSendOnItsOwnSocket) {
  CSocketTrafficListener mux;
  CRecordingParser parser(true, 64);
  auto* pListener = new AutoDeleteThreadObjectImpl<CDatagramsListener>(nullptr, &parser);
  CStickyScope holdListener(static_cast<IPacketsReceiver*>(pListener));
  ASSERT_TRUE(pListener->StartListener(nullptr, "127.0.0.1", 0, true, false));
  ASSERT_TRUE(mux.AddHandler(pListener));
  auto* pSender = new AutoDeleteThreadObjectImpl<CDatagramSender>(nullptr);
  CStickyScope hold(static_cast<IPacketsSender*>(pSender));
  pSender->SetTarget("127.0.0.1", false, false, pListener->GetPortNumber());

  std::atomic<bool> bStop{false};
  std::atomic<int> iWhole{0};
  {
    CPollingThreads pollers(mux, 2);
    std::thread sending([&] {
      const std::string s = Payload(4, 0);
      while (!bStop.load()) {
        const int iSent = pSender->Send(s.data(), static_cast<int>(s.size()), nullptr, nullptr);
        EXPECT_TRUE(iSent == static_cast<int>(s.size()) || iSent <= 0) << iSent;
        if (iSent > 0) ++iWhole;
      }
    });
    // Disconnects go on until hundreds of sends have gone between them (the
    // sending thread may start late on a loaded machine).
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; iWhole.load() < 300 && std::chrono::steady_clock::now() < tEnd; ++i) {
      pSender->Disconnect();  // the next send opens a socket of its own again
      if (i % 64 == 0) std::this_thread::yield();
    }
    bStop = true;
    sending.join();
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return parser.Count() > 0; }, 20));
  }
  EXPECT_GT(iWhole.load(), 0);
  for (const vrxtest::SDatagram& d : parser.Datagrams()) EXPECT_EQ(d.sData, Payload(4, 0));
  EXPECT_TRUE(mux.RemoveHandler(pListener));
}

}  // namespace
