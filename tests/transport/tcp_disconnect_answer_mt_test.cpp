// A name's answer that reaches a connection while its owner disconnects it
// on another thread: once Disconnect has returned, the attempt is over, so
// no descriptor may be left open and the connection may not go on
// connecting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Sticky.h"
#include "transport/TcpConnection.h"
#include "support/transport/socket_test_support.h"

namespace {

constexpr int kRounds = 1000;

// Busy-waits iMicroseconds: the rounds sweep the offset of the two threads
// across the answer's way to its connect.
void Spin(int iMicroseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(iMicroseconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(TcpDisconnectRacingAnswer, DisconnectEndsTheAttemptWhateverTheOrder) {
  int iPort = 0;
  const int iServer = vrxtest::ListenRaw(iPort, 4096);
  ASSERT_GE(iServer, 0);
  fcntl(iServer, F_SETFL, fcntl(iServer, F_GETFL) | O_NONBLOCK);
  in_addr address;
  address.s_addr = htonl(INADDR_LOOPBACK);

  // Without a provider the name stays unanswered and the connection is
  // never polled: only the answer given below can open it.
  CReliableConnection* pConnection = new AutoDeleteThreadObjectImpl<CReliableConnection>(nullptr);
  pConnection->AddRef();
  // One answering thread for all rounds: round r starts when iGo becomes r.
  std::atomic<int> iGo{0};
  std::atomic<int> iDone{0};
  std::thread answer([&] {
    for (int iRound = 1; iRound <= kRounds; ++iRound) {
      while (iGo.load() < iRound) std::this_thread::yield();
      pConnection->HandleAddressResolved("127.0.0.1", &address);
      iDone.store(iRound);
    }
  });
  int iLeftOpen = 0;
  for (int iRound = 1; iRound <= kRounds; ++iRound) {
    EXPECT_TRUE(pConnection->Connect("unanswered.test", true, iPort, nullptr));
    EXPECT_EQ(IConnection::ConnectionConnecting, pConnection->GetConnectionStatus());
    iGo.store(iRound);
    Spin(iRound % 80);
    pConnection->Disconnect();
    while (iDone.load() < iRound) std::this_thread::yield();
    if (pConnection->GetSocket() >= 0 ||
        pConnection->GetConnectionStatus() != IConnection::ConnectionDisconnected)
      ++iLeftOpen;
    pConnection->Disconnect();

    // Drop what the server queued so its backlog never fills.
    for (;;) {
      int iAccepted = accept(iServer, nullptr, nullptr);
      if (iAccepted < 0) break;
      close(iAccepted);
    }
  }
  answer.join();
  pConnection->Release();
  close(iServer);
  EXPECT_EQ(0, iLeftOpen) << "rounds whose connection went on after Disconnect returned";
}

}  // namespace
