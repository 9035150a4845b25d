// The secure connection wrapper under threads: a broadcast thread sends
// while the reading thread runs the handshake and decodes the peer's data,
// the transport's thread reports held packets done, and later the hub's
// thread resets the wrapper meanwhile. Every datum sent once established
// arrives at the peer whole and in order, and nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/connection/BufferedConnectionReader.h"
#include "security/securesession/SecureInternetConnection.h"
#include "support/security/secure_session_peer.h"
#include "support/transport/fake_connection.h"

namespace vrxtest {
namespace {

struct SThreadedRig {
  CFakeConnection* pInner = NewFakeConnection();
  std::unique_ptr<CBufferedConnectionReader> upReader;
  CSecureInternetConnection* pWrapper = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
  SRecordedSession peer;  // the server; used by the reading thread only
  size_t uiSendsTaken = 0;
  std::string sReceived;  // what the wrapper decoded, reading thread only

  SThreadedRig() {
    pInner->AddRef();
    pInner->m_iAvailable = 1 << 22;
    pInner->m_bHold = true;  // the transport thread reports the packets done
    upReader.reset(new CBufferedConnectionReader(pInner, 131072));
    pWrapper->AddRef();
    pWrapper->SetWrappedConnection(pInner, upReader.get());
  }
  ~SThreadedRig() {
    pInner->CompleteHeld();
    pWrapper->Release();
    upReader.reset();
    pInner->CompleteHeld();
    pInner->Release();
  }
  // One round of the reading thread: the wrapper's packets to the peer, the
  // peer's to the wrapper, and what the wrapper decoded.
  void ReadRound() {
    const std::vector<std::string> vSends = pInner->Sends();
    for (; uiSendsTaken < vSends.size(); ++uiSendsTaken) peer.Receive(vSends[uiSendsTaken]);
    for (const std::string& s : peer.handler.TakePackets()) pInner->Feed(s);
    while (pWrapper->GetReadQueueStatus() == IConnection::ReadQueueHasInput) {
      char aBuffer[512];
      const int n = pWrapper->Receive(aBuffer, sizeof(aBuffer));
      if (n <= 0) break;
      sReceived.append(aBuffer, static_cast<size_t>(n));
    }
  }
};

TEST(SecureConnectionThreads, SendsDuringTheHandshakeAndDecodingWithTransportDoneAndResets) {
  SThreadedRig rig;
  // Sends go on until 100 went after the wrapper was established.
  std::atomic<bool> bStop{false};
  std::atomic<bool> bBroadcastDone{false};
  std::atomic<int> iLast{-1};
  std::thread transport([&] {
    while (!bStop) rig.pInner->CompleteHeld();
  });
  std::thread broadcast([&] {
    int iAfter = 0;
    for (int i = 0; i < 1000000 && iAfter < 100; ++i) {
      const bool bEstablished = rig.pWrapper->GetSessionState() == ESecureContentType::Data;
      const std::string s = "b" + std::to_string(i) + ";";
      EXPECT_EQ(rig.pWrapper->Send(s.data(), static_cast<int>(s.size()), nullptr), static_cast<int>(s.size()));
      iLast = i;
      if (bEstablished) ++iAfter;
      std::this_thread::yield();
    }
    bBroadcastDone = true;
  });
  // The reading thread: the handshake, the peer's answers, decoding.
  std::string sBack;
  for (int i = 0; i < 200; ++i) sBack += "p" + std::to_string(i) + ";";
  bool bAnswered = false;
  for (int iRound = 0; iRound < 200000; ++iRound) {
    rig.ReadRound();
    if (!bAnswered && rig.peer.pSession->GetState() == ESecureContentType::Data) {
      for (int i = 0; i < 200; ++i) rig.peer.Send("p" + std::to_string(i) + ";");
      bAnswered = true;
    }
    if (bAnswered && rig.sReceived.size() >= sBack.size() && bBroadcastDone) break;
    std::this_thread::yield();
  }
  broadcast.join();
  rig.ReadRound();
  EXPECT_EQ(rig.sReceived, sBack);
  // Sends before the handshake ended were stored (a full store is dropped
  // for the next), the rest went as data: whole, in order, up to the last.
  std::string sPeer;
  for (const std::string& s : rig.peer.handler.m_vDecrypted) sPeer += s;
  std::vector<int> vNumbers;
  for (size_t at = 0; at < sPeer.size();) {
    const size_t end = sPeer.find(';', at);
    ASSERT_NE(end, std::string::npos) << sPeer;
    ASSERT_EQ(sPeer[at], 'b') << sPeer;
    vNumbers.push_back(std::stoi(sPeer.substr(at + 1, end - at - 1)));
    at = end + 1;
  }
  ASSERT_FALSE(vNumbers.empty());
  for (size_t i = 1; i < vNumbers.size(); ++i) EXPECT_LT(vNumbers[i - 1], vNumbers[i]);
  EXPECT_EQ(vNumbers.back(), iLast.load());
  // Once established nothing is lost: the numbers end in an unbroken run
  // longer than the store.
  size_t uiRun = 1;
  while (uiRun < vNumbers.size() && vNumbers[vNumbers.size() - uiRun - 1] == vNumbers.back() - static_cast<int>(uiRun))
    ++uiRun;
  EXPECT_GE(uiRun, 100u);
  EXPECT_TRUE(rig.peer.handler.m_vErrors.empty());

  // The hub resets while sends and reads go on.
  std::thread hub([&] {
    for (int i = 0; i < 50; ++i) {
      rig.pWrapper->Reset();
      std::this_thread::yield();
    }
  });
  std::thread more([&] {
    for (int i = 0; i < 200; ++i) (void)rig.pWrapper->Send("late", 4, nullptr);
  });
  for (int i = 0; i < 2000; ++i) rig.ReadRound();
  hub.join();
  more.join();
  bStop = true;
  transport.join();
}

}  // namespace
}  // namespace vrxtest
