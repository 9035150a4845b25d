// The handshake under threads: eight pairs of sessions shake hands at once
// while the server credentials are replaced, and an owner keeps sending on
// its own thread while the handshake that its first Send started ends on
// the reading thread.
#include <atomic>
#include <thread>
#include <vector>

#include "handshake_rig.h"

namespace vrxtest {
namespace {

class TLSHandshakeThreads : public CHandshakeTest {};

TEST_F(TLSHandshakeThreads, EightHandshakesWhileTheCredentialsAreReplaced) {
  std::atomic<bool> bDone{false};
  std::thread replacer([&] {
    // The same identity, new copies each time: every snapshot stays whole.
    while (!bDone.load()) UseIdentity(CTestPki::Get().Unit());
  });
  std::vector<std::thread> vThreads;
  std::atomic<int> iEstablished{0};
  for (int i = 0; i < 8; ++i)
    vThreads.emplace_back([&, i] {
      CHandshakePair pair;
      const std::string sData = Pattern(300, static_cast<unsigned>(i + 1));
      pair.Send(sData);
      pair.Pump();
      if (pair.server.ReceiveAll() == sData && pair.client.State() == ESecureSessionState::Established)
        ++iEstablished;
    });
  for (std::thread& t : vThreads) t.join();
  bDone.store(true);
  replacer.join();
  EXPECT_EQ(iEstablished.load(), 8);
}

TEST_F(TLSHandshakeThreads, SendingThreadWhileTheHandshakeEnds) {
  CHandshakePair pair;
  std::string sExpected;
  for (int i = 0; i < 200; ++i) sExpected += Pattern(97, static_cast<unsigned>(i + 1));
  std::atomic<bool> bSent{false};
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) {
      const std::string s = Pattern(97, static_cast<unsigned>(i + 1));
      // Held until the handshake ends, sent as records after: never lost.
      EXPECT_EQ(pair.Send(s), 97);
    }
    bSent.store(true);
  });
  std::string sReceived;
  EXPECT_TRUE(WaitUntil([&] {
    pair.Pump();
    sReceived += pair.server.ReceiveAll();
    return bSent.load() && sReceived.size() >= sExpected.size();
  }));
  sender.join();
  pair.Pump();
  sReceived += pair.server.ReceiveAll();
  EXPECT_EQ(sReceived, sExpected);
}

}  // namespace
}  // namespace vrxtest
