// The tests' UDP relay as a two-way path for a peer that answers whoever
// sent to it (a hub's datagram listener does): the answer goes back to
// the sender through the same faults, and every dropped datagram is in the
// relay's log, so a test can tell which ones never arrived.
#include <gtest/gtest.h>

#include <poll.h>

#include <set>
#include <string>

#include "support/transport/socket_test_support.h"
#include "support/transport/udp_relay.h"

namespace {

// A bound nonblocking datagram socket on 127.0.0.1, closed when it goes.
struct SPeer {
  SPeer() { iSocket = vrxtest::BindLoopback(SOCK_DGRAM, iPort); }
  ~SPeer() {
    if (iSocket >= 0) close(iSocket);
  }
  void SendTo(int iTo, const std::string& s) const {
    const sockaddr_in address = vrxtest::LoopbackAddress(iTo);
    (void)sendto(iSocket, s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                 sizeof(address));
  }
  // The next datagram and its sender's port, within the wait; false when none came.
  bool Receive(std::string& s, int& iFrom, int iWaitMs) const {
    pollfd poll_fd = {iSocket, POLLIN, 0};
    if (poll(&poll_fd, 1, iWaitMs) <= 0) return false;
    char aBuffer[2048];
    sockaddr_in from = {};
    socklen_t uFrom = sizeof(from);
    const ssize_t n = recvfrom(iSocket, aBuffer, sizeof(aBuffer), 0, reinterpret_cast<sockaddr*>(&from), &uFrom);
    if (n < 0) return false;
    s.assign(aBuffer, static_cast<size_t>(n));
    iFrom = ntohs(from.sin_port);
    return true;
  }
  int iSocket = -1;
  int iPort = 0;
};

// Whether each name is in one of the two sets.
bool Covered(const std::set<std::string>& names, const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const std::string& s : names)
    if (!a.count(s) && !b.count(s)) return false;
  return true;
}

std::set<std::string> DroppedSet(const vrxtest::CUdpRelay& relay) {
  std::set<std::string> dropped;
  for (const std::string& s : relay.Dropped()) dropped.insert(s);
  return dropped;
}

TEST(UdpRelay, AnAnsweringPeerReachesTheSenderBackAndEveryDropIsLogged) {
  struct {
    int iLossPerMille;
    uint32_t uSeed;
  } const kRows[] = {{0, 3}, {200, 7}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.iLossPerMille);
    SPeer client, server;
    ASSERT_GE(client.iSocket, 0);
    ASSERT_GE(server.iSocket, 0);
    vrxtest::SRelayFaults faults;
    faults.iLossPerMille = row.iLossPerMille;
    faults.iDuplicatePerMille = 50;
    faults.iReorderPerMille = 50;
    vrxtest::CUdpRelay relay(row.uSeed, faults);
    ASSERT_TRUE(relay.IsValid());
    relay.SetTarget(0, server.iPort);
    relay.AnswerSenders(0);
    relay.Start();
    std::set<std::string> sent;
    for (int i = 0; i < 200; ++i) {
      sent.insert("d" + std::to_string(i));
      client.SendTo(relay.Port(0), "d" + std::to_string(i));
    }
    // The server answers each copy it gets with "re:" and its text, to
    // whoever sent it, until every datagram sent arrived or was dropped.
    std::set<std::string> got;
    std::string s;
    int iFrom = 0;
    while (!Covered(sent, got, DroppedSet(relay)) && server.Receive(s, iFrom, 30000)) {
      got.insert(s);
      server.SendTo(iFrom, "re:" + s);
    }
    std::set<std::string> expected;
    for (const std::string& sGot : got) expected.insert("re:" + sGot);
    // The answers come back from the relay's socket, never straight from the server.
    std::set<std::string> answers;
    while (!Covered(expected, answers, DroppedSet(relay)) && client.Receive(s, iFrom, 30000)) {
      EXPECT_EQ(iFrom, relay.Port(0));
      answers.insert(s);
    }
    relay.Stop();
    const std::set<std::string> dropped = DroppedSet(relay);
    EXPECT_EQ(static_cast<long long>(relay.Dropped().size()), relay.m_llDropped.load());
    // Each datagram sent either arrived or is in the log; an answer (sent
    // once per copy the server got) came back or is in the log.
    for (const std::string& sSent : sent) {
      const bool bArrived = got.count(sSent) != 0;
      EXPECT_NE(bArrived, dropped.count(sSent) != 0) << sSent;
      if (bArrived) {
        EXPECT_TRUE(answers.count("re:" + sSent) != 0 || dropped.count("re:" + sSent) != 0) << sSent;
      }
    }
    if (row.iLossPerMille == 0) {
      EXPECT_EQ(got, sent);
      EXPECT_EQ(answers.size(), sent.size());
    } else {
      EXPECT_LT(got.size(), sent.size());
      EXPECT_GT(got.size(), sent.size() / 2);
    }
  }
}

}  // namespace
