// A UDP listener disconnected while a polling thread is handing a datagram
// to its parser: Disconnect returns only once that call has returned, so
// the parser's owner may free the parser right after it; called from inside
// the parser, Disconnect returns at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/test_tools.h"
#include "transport/UdpDatagrams.h"
#include "support/transport/datagram_test_support.h"

namespace {

class CHoldingParser : public IPacketParser {
 public:
  explicit CHoldingParser(bool bDisconnectInside) : m_bDisconnectInside(bDisconnectInside) {}
  void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider*, const char*, int,
                     const void*, int, IReturnablePacket* pPacket) override {
    m_bEntered.store(true);
    CDatagramsListener* pListener = dynamic_cast<CDatagramsListener*>(pReceiver);
    if (m_bDisconnectInside)
      pReceiver->Disconnect();
    else
      // Held until the other thread's Disconnect has closed the socket.
      vrxtest::WaitUntil([&] { return pListener && !pListener->IsListening(); });
    m_bLeft.store(true);
    if (pPacket) pPacket->ReturnPacket();
  }
  IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }

  const bool m_bDisconnectInside;
  std::atomic<bool> m_bEntered{false};
  std::atomic<bool> m_bLeft{false};
};

TEST(DatagramsListenerDisconnect, WaitsForTheParserCallOfAnotherThreadButNotForItsOwn) {
  for (bool bInside : {false, true}) {
    SCOPED_TRACE(bInside ? "from inside the parser" : "from another thread");
    CSocketTrafficListener mux;
    CHoldingParser parser(bInside);
    auto* pListener = new AutoDeleteThreadObjectImpl<CDatagramsListener>(nullptr, &parser);
    CStickyScope hold(static_cast<IPacketsReceiver*>(pListener));
    ASSERT_TRUE(pListener->StartListener(nullptr, "127.0.0.1", 0, false, false));
    ASSERT_TRUE(mux.AddHandler(pListener));
    std::atomic<bool> bStop{false};
    std::thread poller([&] {
      while (!bStop.load()) mux.Wait(5);
    });
    vrxtest::CRawUdp peer;
    ASSERT_TRUE(peer.SendTo(pListener->GetPortNumber(), "answer"));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return parser.m_bEntered.load(); }));

    if (bInside) {
      EXPECT_TRUE(vrxtest::WaitUntil([&] { return parser.m_bLeft.load(); }));
    } else {
      bool bLeftWhenReturned = false;
      std::thread closer([&] {
        pListener->Disconnect();
        bLeftWhenReturned = parser.m_bLeft.load();
      });
      closer.join();
      EXPECT_TRUE(bLeftWhenReturned);
    }
    EXPECT_FALSE(pListener->IsListening());
    bStop.store(true);
    poller.join();
  }
}

}  // namespace
