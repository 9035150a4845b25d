// A userspace UDP relay on 127.0.0.1 for the tests: two sockets, each
// passing what reaches it to its own target after a delay, dropping,
// duplicating and holding back (reordering) datagrams by a seeded
// generator, and inverting the last byte of some. It runs on a thread of its own
// until it goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vrxtest {

struct SRelayFaults {
  int iLossPerMille = 0;       // dropped
  int iDuplicatePerMille = 0;  // passed twice
  int iReorderPerMille = 0;    // held back by an extra delay, so later ones overtake it
  int iDelayMicroseconds = 0;  // every datagram's delay
  int iExtraDelayMicroseconds = 3000;  // the most a held-back one waits more
  // Passed with the last byte inverted: a file block's payload, which its
  // CRC covers (the headers have no check of their own).
  int iFlipPerMille = 0;
};

class CUdpRelay {
 public:
  CUdpRelay(uint32_t uSeed, const SRelayFaults& faults)
      : m_rng(uSeed),
        m_faults(faults),
        m_iLoss(faults.iLossPerMille),
        m_iDuplicate(faults.iDuplicatePerMille),
        m_iReorder(faults.iReorderPerMille),
        m_iFlip(faults.iFlipPerMille) {
    for (int d = 0; d < 2; ++d) {
      m_aSockets[d] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address = Loopback(0);
      if (m_aSockets[d] < 0 ||
          bind(m_aSockets[d], reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        continue;
      socklen_t uLength = sizeof(address);
      getsockname(m_aSockets[d], reinterpret_cast<sockaddr*>(&address), &uLength);
      m_aPorts[d] = ntohs(address.sin_port);
      fcntl(m_aSockets[d], F_SETFL, O_NONBLOCK);
      int iBuffer = 4 << 20;
      setsockopt(m_aSockets[d], SOL_SOCKET, SO_RCVBUF, &iBuffer, sizeof(iBuffer));
      setsockopt(m_aSockets[d], SOL_SOCKET, SO_SNDBUF, &iBuffer, sizeof(iBuffer));
    }
  }
  ~CUdpRelay() {
    Stop();
    for (int iSocket : m_aSockets)
      if (iSocket >= 0) close(iSocket);
  }
  CUdpRelay(const CUdpRelay&) = delete;
  CUdpRelay& operator=(const CUdpRelay&) = delete;

  bool IsValid() const { return m_aPorts[0] > 0 && m_aPorts[1] > 0; }
  // Datagrams sent to Port(d) go to target d.
  int Port(int d) const { return m_aPorts[d]; }
  void SetTarget(int d, int iPort) { m_aTargets[d] = iPort; }
  // Makes socket d a two-way path for a peer that answers whoever sent to
  // it: what reaches socket d from its target goes back (through the same
  // faults) to the last other sender. Set before Start.
  void AnswerSenders(int d) { m_abAnswer[d] = true; }
  // New drop, duplicate and reorder rates (per mille) from the next datagram
  // on, for a test that lets a session come up before the path gets bad.
  void SetFaults(int iLossPerMille, int iDuplicatePerMille, int iReorderPerMille, int iFlipPerMille = 0) {
    m_iLoss = iLossPerMille;
    m_iDuplicate = iDuplicatePerMille;
    m_iReorder = iReorderPerMille;
    m_iFlip = iFlipPerMille;
  }
  // Every datagram dropped so far, in order.
  std::vector<std::string> Dropped() const {
    std::lock_guard<std::mutex> lock(m_mtxDropped);
    return m_vDropped;
  }

  void Start() { m_thread = std::thread([this] { Run(); }); }
  // Starts socket 0 as a two-way path to a peer on iPort that answers its
  // senders; false when the relay has no sockets.
  bool StartAnsweringPath(int iPort) {
    if (!IsValid()) return false;
    SetTarget(0, iPort);
    AnswerSenders(0);
    Start();
    return true;
  }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }

  std::atomic<long long> m_llPassed{0};
  std::atomic<long long> m_llDropped{0};
  std::atomic<long long> m_llDuplicated{0};
  std::atomic<long long> m_llHeldBack{0};
  std::atomic<long long> m_llFlipped{0};

 private:
  using Clock = std::chrono::steady_clock;
  struct SQueued {
    Clock::time_point tDue;
    long long llOrder;
    int iDirection;
    int iTo;
    std::string sDatagram;
    bool operator>(const SQueued& other) const {
      return tDue != other.tDue ? tDue > other.tDue : llOrder > other.llOrder;
    }
  };

  static sockaddr_in Loopback(int iPort) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    return address;
  }

  void Run() {
    std::vector<char> vBuffer(70000);
    while (!m_bStop) {
      long long llWait = 5000000;  // nanoseconds
      if (!m_queue.empty()) {
        const long long llDue = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    m_queue.top().tDue - Clock::now())
                                    .count();
        if (llDue < llWait) llWait = llDue < 0 ? 0 : llDue;
      }
      const timespec tsWait = {static_cast<time_t>(llWait / 1000000000),
                               static_cast<long>(llWait % 1000000000)};
      pollfd aPoll[2] = {{m_aSockets[0], POLLIN, 0}, {m_aSockets[1], POLLIN, 0}};
      ppoll(aPoll, 2, &tsWait, nullptr);
      for (int d = 0; d < 2; ++d) {
        for (;;) {
          sockaddr_in from = {};
          socklen_t uFrom = sizeof(from);
          const ssize_t n = recvfrom(m_aSockets[d], vBuffer.data(), vBuffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &uFrom);
          if (n < 0) break;
          int iTo = m_aTargets[d];
          if (m_abAnswer[d]) {
            const int iFrom = ntohs(from.sin_port);
            if (iFrom == m_aTargets[d]) {
              if (m_aSenders[d] == 0) continue;
              iTo = m_aSenders[d];
            } else {
              m_aSenders[d] = iFrom;
            }
          }
          Take(d, iTo, std::string(vBuffer.data(), static_cast<size_t>(n)));
        }
      }
      const auto tNow = Clock::now();
      while (!m_queue.empty() && m_queue.top().tDue <= tNow) {
        const SQueued& top = m_queue.top();
        sockaddr_in address = Loopback(top.iTo);
        sendto(m_aSockets[top.iDirection], top.sDatagram.data(), top.sDatagram.size(), 0,
               reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ++m_llPassed;
        m_queue.pop();
      }
    }
  }

  void Take(int d, int iTo, std::string sDatagram) {
    const int iRoll = static_cast<int>(m_rng() % 1000);
    const int iLoss = m_iLoss.load();
    if (iRoll < iLoss) {
      ++m_llDropped;
      std::lock_guard<std::mutex> lock(m_mtxDropped);
      m_vDropped.push_back(sDatagram);
      return;
    }
    // Rolled only when flipping is on, so the other faults' draws stay as seeded.
    const int iFlip = m_iFlip.load();
    if (iFlip > 0 && !sDatagram.empty() && static_cast<int>(m_rng() % 1000) < iFlip) {
      ++m_llFlipped;
      sDatagram.back() = static_cast<char>(~sDatagram.back());
    }
    auto tDue = Clock::now() + std::chrono::microseconds(m_faults.iDelayMicroseconds);
    if (iRoll < iLoss + m_iReorder.load()) {
      ++m_llHeldBack;
      tDue += std::chrono::microseconds(1 + m_rng() % static_cast<uint32_t>(
                                                m_faults.iExtraDelayMicroseconds + 1));
    }
    m_queue.push({tDue, m_llOrder++, d, iTo, sDatagram});
    if (static_cast<int>(m_rng() % 1000) < m_iDuplicate.load()) {
      ++m_llDuplicated;
      m_queue.push({tDue + std::chrono::microseconds(m_rng() % 500), m_llOrder++, d, iTo, sDatagram});
    }
  }

  std::mt19937 m_rng;
  const SRelayFaults m_faults;  // the delays; the rates below may change
  std::atomic<int> m_iLoss;
  std::atomic<int> m_iDuplicate;
  std::atomic<int> m_iReorder;
  std::atomic<int> m_iFlip;
  int m_aSockets[2] = {-1, -1};
  int m_aPorts[2] = {0, 0};
  int m_aTargets[2] = {0, 0};
  bool m_abAnswer[2] = {false, false};
  int m_aSenders[2] = {0, 0};  // the last other sender of each answering socket
  mutable std::mutex m_mtxDropped;
  std::vector<std::string> m_vDropped;
  std::priority_queue<SQueued, std::vector<SQueued>, std::greater<SQueued>> m_queue;
  long long m_llOrder = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

}  // namespace vrxtest
