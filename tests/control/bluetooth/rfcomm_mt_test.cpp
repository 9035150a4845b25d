// RFCOMM connections under threads: conversation threads sending on a
// connection while the multiplexer's thread flushes its output buffer and
// closes it (the peer went away), or the owner disconnects it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/bluetooth/rfcomm_rig.h"

namespace {

const unsigned char kRFCommThreadsPeer[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};

// Sends from four threads until a Send fails (a full output buffer only
// refuses); the bytes each thread got out.
void SendUntilClosed(IInternetConnection* pConnection, std::vector<long long>& vSent, const std::function<void()>& fnWhileSending) {
  std::atomic<int> iStarted{0};
  std::vector<std::thread> vThreads;
  vSent.assign(4, 0);
  for (int t = 0; t < 4; ++t)
    vThreads.emplace_back([&, t] {
      const std::string sBlock(1024, static_cast<char>('a' + t));
      ++iStarted;
      for (;;) {
        const int n = pConnection->Send(sBlock.data(), static_cast<int>(sBlock.size()), nullptr);
        if (n < 0) break;
        // 0: the output buffer is full; the multiplexer's thread drains it.
        if (n == 0) std::this_thread::yield();
        vSent[static_cast<size_t>(t)] += n;
      }
    });
  while (iStarted.load() < 4) std::this_thread::yield();
  fnWhileSending();
  for (std::thread& th : vThreads) th.join();
}

TEST(RFCommThreads, SendersMeetTheMultiplexerClosingTheConnection) {
  vrxtest::CRFCommRig rig(false);
  ASSERT_TRUE(rig.m_pServer);
  const int a = vrxtest::ConnectRFComm(1, kRFCommThreadsPeer);
  ASSERT_TRUE(rig.m_Manager.WaitFor(IConnectionProtocolManagement::ExtentOpened, 1));
  IInternetConnection* pConnection = rig.m_Manager.Reports()[0].pConnection;
  std::vector<long long> vSent;
  SendUntilClosed(pConnection, vSent, [&] {
    // Whole blocks arrive in order: a reader sees no torn block.
    const std::string s = vrxtest::ReadRFCommBytes(a, 64 * 1024);
    ASSERT_EQ(64u * 1024, s.size());
    for (size_t i = 0; i < s.size(); i += 1024) EXPECT_EQ(std::string(1024, s[i]), s.substr(i, 1024));
    close(a);  // the multiplexer sees the hang-up and closes
  });
  EXPECT_TRUE(rig.m_Manager.WaitFor(IConnectionProtocolManagement::ExtentClosed, 1));
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return pConnection->GetConnectionStatus() == IConnection::ConnectionDisconnected; }));
  EXPECT_EQ(-1, pConnection->Send("x", 1, nullptr));
}

TEST(RFCommThreads, SendersMeetTheOwnerDisconnecting) {
  vrxtest::CRFCommRig rig(false);
  ASSERT_TRUE(rig.m_pServer);
  const int a = vrxtest::ConnectRFComm(1, kRFCommThreadsPeer);
  ASSERT_TRUE(rig.m_Manager.WaitFor(IConnectionProtocolManagement::ExtentOpened, 1));
  IInternetConnection* pConnection = rig.m_Manager.Reports()[0].pConnection;
  std::atomic<bool> bStop{false};
  std::thread reader([&] {
    char ab[8192];
    while (!bStop.load() && recv(a, ab, sizeof(ab), 0) > 0) {
    }
  });
  std::vector<long long> vSent;
  SendUntilClosed(pConnection, vSent, [&] { pConnection->Disconnect(); });
  EXPECT_EQ(IConnection::ConnectionDisconnected, pConnection->GetConnectionStatus());
  bStop.store(true);
  shutdown(a, SHUT_RDWR);
  reader.join();
  close(a);
}

}  // namespace
