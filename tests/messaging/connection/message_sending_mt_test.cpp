// Several threads send on one conversation at once, as media distribution,
// web handlers and the scheduler's jobs do: XML messages and binary packets
// over a real TCP connection on 127.0.0.1 in the binary format. Every chunk
// reaches the peer whole (never interleaved with another), and every send
// hears its transport-done exactly once.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <thread>

#include "support/messaging/sending_test_support.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "support/transport/socket_test_support.h"

namespace {

struct SOpened : IConnectionProtocolManagement {
  void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                IInternetConnection*, EConversationExtent eExtent,
                                INetworkConnectionsProvider*) override {
    if (eExtent == ExtentOpened) iOpened.fetch_add(1);
  }
  std::atomic<int> iOpened{0};
};

TEST(MessageSendingThreadsTest, ConcurrentSendersShareOneConnection) {
  CSocketConnectionsProvider provider;
  CSocketTrafficListener listener;
  provider.SetSocketTrafficListener(&listener);
  vrxsend::CSendingHub hub;
  vrxtest::CRecordingXMLLogger logger(IBaseLogger::Warning);
  SOpened manager;
  int iPort = 0;
  const int iListen = vrxtest::ListenRaw(iPort);
  ASSERT_GE(iListen, 0);
  IInternetConnection* pConnection = provider.CreateConnectionObject();
  CMessagingConnnectionContext* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  pContext->AddRef();
  pContext->SetTCPContextParameters(&hub, pConnection, false, "127.0.0.1", "127.0.0.1", iPort,
                                    false, &logger, &provider, CF_VRX_BIN, false);
  pContext->SetTransportProtocol(TLP_TCP);
  ASSERT_TRUE(pConnection->Connect("127.0.0.1", false, iPort, &manager));
  ASSERT_TRUE(vrxtest::PumpUntil(listener, [&] { return manager.iOpened.load() == 1; }));
  const int iPeer = accept(iListen, nullptr, nullptr);
  ASSERT_GE(iPeer, 0);

  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  std::vector<std::unique_ptr<vrxtest::CRecordingTransportHandler>> vHandlers;
  for (int i = 0; i < kThreads * kPerThread; ++i) vHandlers.emplace_back(new vrxtest::CRecordingTransportHandler());
  std::atomic<int> iAccepted{0};
  std::atomic<bool> bSendersDone{false};

  // The peer reads everything into one string.
  std::string sReceived;
  std::atomic<bool> bPeerStop{false};
  std::thread peer([&] {
    char aBuffer[65536];
    for (;;) {
      pollfd fd = {iPeer, POLLIN, 0};
      // After the stop, what is still on its way is read until all is quiet.
      if (poll(&fd, 1, bPeerStop.load() ? 100 : 10) <= 0) {
        if (bPeerStop.load()) break;
        continue;
      }
      const ssize_t n = recv(iPeer, aBuffer, sizeof(aBuffer), 0);
      if (n <= 0) break;
      sReceived.append(aBuffer, static_cast<size_t>(n));
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int iIndex = t * kPerThread + i;
        vrxtest::CRecordingTransportHandler* pHandler = vHandlers[static_cast<size_t>(iIndex)].get();
        bool bSent;
        if (i % 2 == 0) {
          const std::string sText = vrxtest::Message(
              "<vrx:MonitorMessage vrx:Index=\"" + std::to_string(iIndex) + "\" vrx:Fill=\"" +
              vrxsend::NoiseText(200, static_cast<uint32_t>(iIndex)) + "\"/>");
          bSent = pContext->SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()),
                                               pHandler, 0);
        } else {
          SBinaryPacketFields packet;
          packet.AllocateMinutesAlivePacket(static_cast<unsigned int>(iIndex), 7);
          packet.m_bNeedsTransportCompletion = (i % 4 == 1);
          bSent = pContext->SendPacketWithHandler(&packet, pHandler, false);
          // A packet whose completion is awaited must live until it is told.
          if (bSent && packet.m_bNeedsTransportCompletion)
            vrxtest::WaitUntil([&] { return pHandler->Count() > 0; }, 20);
        }
        if (bSent) iAccepted.fetch_add(1);
      }
    });
  }
  std::thread pump([&] {
    while (!bSendersDone.load()) listener.Wait(1);
  });
  for (auto& t : senders) t.join();
  const bool bAllTold = vrxtest::WaitUntil(
      [&] {
        for (auto& p : vHandlers)
          if (p->Count() == 0) return false;
        // Held-back sends were told at once: their bytes may still wait.
        return pContext->GetCurrentWriteQueueLength() == 0;
      },
      30);
  bSendersDone = true;
  pump.join();
  ASSERT_TRUE(bAllTold);
  EXPECT_EQ(iAccepted.load(), kThreads * kPerThread);
  for (auto& p : vHandlers) {
    ASSERT_EQ(p->Count(), 1);
    EXPECT_EQ(p->Done()[0].iError, 0);
  }
  bPeerStop = true;
  peer.join();

  // Every chunk whole, one after the other.
  const std::string sDecoded = vrxtest::RunPython(R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
pos, texts, packets = 0, 0, 0
while pos < len(data):
    assert data[pos:pos + 4] == b'\x01\x2a\x53\xe8', 'bad token at %d' % pos
    (length,) = struct.unpack('<I', data[pos + 4:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    assert len(body) == length
    pos += 8 + length
    if body[:3] == b'VRX':
        packets += 1
    else:
        assert b'vrx:MonitorMessage' in zlib.decompress(body)
        texts += 1
print(texts, packets)
)", sReceived);
  EXPECT_EQ(sDecoded, std::to_string(kThreads * kPerThread / 2) + " " +
                          std::to_string(kThreads * kPerThread / 2) + "\n");
  pContext->Disconnect();
  pContext->Release();
  close(iPeer);
  close(iListen);
}

}  // namespace
