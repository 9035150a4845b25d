// The GATT client under threads: hub-like senders queue messages while the
// client's confirmations arrive on the multiplexer's thread, and the client
// hangs up (or the owner disconnects) meanwhile. What arrives is whole
// messages, each sender's in its order, and every sender ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/bluetooth/AttRequest.h"
#include "control/bluetooth/l2cap_rig.h"
#include "control/bluetooth/rfcomm_rig.h"
#include "support/test_tools.h"

namespace {

constexpr int kSenders = 4;
constexpr int kMessage = 37;  // not a multiple of any chunk size

// Sender s's message n: its number and sequence, then filler.
std::string Message(int iSender, int iSequence) {
  std::string s(kMessage, static_cast<char>('a' + iSender));
  s[0] = static_cast<char>(iSender);
  s[1] = static_cast<char>(iSequence & 0xFF);
  s[2] = static_cast<char>((iSequence >> 8) & 0xFF);
  return s;
}

// The client: confirms each indication until it has iStop bytes, then
// hangs up (bHangUp) or stops confirming; what came.
std::string Client(int fd, size_t nStop, bool bHangUp) {
  std::string sGot;
  unsigned char ab[600];
  while (sGot.size() < nStop) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 20000) <= 0) break;
    const ssize_t n = recv(fd, ab, sizeof(ab), 0);
    if (n <= 0) break;
    if (ab[0] != 0x1D) continue;
    sGot.append(reinterpret_cast<char*>(ab + 3), static_cast<size_t>(n - 3));
    const unsigned char bConfirm = 0x1E;
    if (send(fd, &bConfirm, 1, MSG_NOSIGNAL) != 1) break;
  }
  if (bHangUp) shutdown(fd, SHUT_RDWR);
  return sGot;
}

void CheckWholeMessagesInOrder(const std::string& sGot) {
  std::vector<int> vNext(kSenders, 0);
  size_t i = 0;
  for (; i + kMessage <= sGot.size(); i += kMessage) {
    const int iSender = sGot[i];
    ASSERT_TRUE(iSender >= 0 && iSender < kSenders) << i;
    const int iSequence = static_cast<unsigned char>(sGot[i + 1]) | static_cast<unsigned char>(sGot[i + 2]) << 8;
    ASSERT_EQ(Message(iSender, iSequence), sGot.substr(i, kMessage)) << i;
    ASSERT_EQ(vNext[iSender], iSequence) << "sender " << iSender;
    vNext[iSender] = iSequence + 1;
  }
}

void RunSendersAgainst(bool bClientHangsUp) {
  // The store outlives the manager, which keeps the request to the end.
  vrxtest::CFixedAttStore store;
  vrxtest::CRFCommRecordingManager manager(false);
  store.m_pManager = &manager;
  vrxtest::CRFCommServedListener listener;
  int afd[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, afd));
  CStickyPtr<BT::CBTAttRequest> pRequest(
      new AutoDeleteThreadObjectImpl<BT::CBTAttRequest>(&store, afd[0], "11:22:33:44:55:66", listener.Get()));
  ASSERT_TRUE(listener.Get()->AddHandler(pRequest.Get()));
  pRequest->Accept();
  const unsigned char abMTU[3] = {0x02, 0x40, 0x00};  // MTU 64
  ASSERT_EQ(3, send(afd[1], abMTU, 3, MSG_NOSIGNAL));

  std::atomic<bool> bEnded{false};
  std::vector<std::thread> vSenders;
  for (int s = 0; s < kSenders; ++s)
    vSenders.emplace_back([&, s] {
      for (int n = 0; n < 60000 && !bEnded.load(); ++n) {
        const std::string sMessage = Message(s, n);
        int iSent;
        // A full ring refuses the message whole: this sender tries again.
        while ((iSent = pRequest->Send(sMessage.data(), kMessage, nullptr)) == 0 && !bEnded.load()) std::this_thread::yield();
        if (iSent < 0) return;
        ASSERT_TRUE(iSent == kMessage || bEnded.load());
      }
    });
  const std::string sGot = Client(afd[1], 40 * kMessage * kSenders, bClientHangsUp);
  if (bClientHangsUp) {
    // The multiplexer sees the hang-up, ends the conversation and closes.
    ASSERT_TRUE(manager.WaitFor(IConnectionProtocolManagement::ExtentClosed, 1));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return pRequest->GetConnectionStatus() == IConnection::ConnectionDisconnected; }));
  } else {
    pRequest->Disconnect();
    EXPECT_EQ(IConnection::ConnectionDisconnected, pRequest->GetConnectionStatus());
  }
  bEnded.store(true);
  for (std::thread& t : vSenders) t.join();
  CheckWholeMessagesInOrder(sGot);
  EXPECT_GE(sGot.size(), 40u * kMessage * kSenders);
  close(afd[1]);
}

TEST(AttThreads, SendersMeetConfirmationsAndTheClientHangingUp) { RunSendersAgainst(true); }

TEST(AttThreads, SendersMeetConfirmationsAndTheOwnerDisconnecting) { RunSendersAgainst(false); }

}  // namespace
