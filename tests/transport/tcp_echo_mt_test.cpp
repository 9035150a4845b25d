// An echo server on the multiplexer with several polling threads serves 500
// concurrent loopback TCP clients and, at the same time, a UDP sender whose
// datagrams a listener of the same multiplexer sends back from its own
// port: every byte comes back exactly, every connection is opened and
// closed once, every datagram is echoed once. The clients are plain
// sockets driven by this test's own poll loop.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "support/core/scoped_test_logger.h"
#include "support/transport/datagram_test_support.h"
#include "support/transport/socket_test_support.h"

namespace {

constexpr int kClients = 500;
constexpr int kPollingThreads = 4;
constexpr int kDatagrams = 2000;
// Datagrams on their way at once (loopback drops what a full socket buffer
// cannot take).
constexpr int kDatagramWindow = 32;

// Echoes whatever arrives; what the send queue refuses waits for extent 3.
class CEchoManager : public IConnectionProtocolManagement {
 public:
  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override {
    switch (eExtent) {
      case ExtentOpened: {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (!m_mapPending.emplace(pConnection, std::string()).second) ++m_iErrors;
        if (!bAccepted) ++m_iErrors;
        ++m_iOpened;
        break;
      }
      case ExtentInput:
      case ExtentOutput:
        Echo(pConnection);
        break;
      case ExtentClosed: {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (m_mapPending.erase(pConnection) != 1) ++m_iErrors;
        ++m_iClosed;
        break;
      }
      default:
        ++m_iErrors;
    }
  }

  int Opened() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iOpened;
  }
  int Closed() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iClosed;
  }
  int Errors() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iErrors;
  }

 private:
  // One connection is served by one thread at a time; the map is shared.
  void Echo(IInternetConnection* pConnection) {
    std::string* pPending;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      auto it = m_mapPending.find(pConnection);
      if (it == m_mapPending.end()) {
        ++m_iErrors;
        return;
      }
      pPending = &it->second;
    }
    if (!pPending->empty()) {
      int iSent = pConnection->Send(pPending->data(), static_cast<int>(pPending->size()), nullptr);
      if (iSent == 0) return;
      pPending->clear();
    }
    char aBuffer[16384];
    for (;;) {
      int iRead = pConnection->Receive(aBuffer, sizeof(aBuffer));
      if (iRead <= 0) break;
      if (pConnection->Send(aBuffer, iRead, nullptr) == 0) {
        pPending->assign(aBuffer, static_cast<size_t>(iRead));
        break;
      }
    }
    // A Receive that met the end closed the connection without an extent 4.
    if (pConnection->GetConnectionStatus() == IConnection::ConnectionDisconnected) {
      std::lock_guard<std::mutex> lock(m_mtx);
      if (m_mapPending.erase(pConnection) == 1) ++m_iClosed;
    }
  }

  std::mutex m_mtx;
  std::map<IInternetConnection*, std::string> m_mapPending;
  int m_iOpened = 0;
  int m_iClosed = 0;
  int m_iErrors = 0;
};

// Sends every datagram back to where it came from, through a sender made
// from the receiving listener (so the answer leaves from the listener's
// port). Datagrams are read into packets it lends, so that several polling
// threads process them at once.
class CUdpEchoParser : public IPacketParser {
 public:
  CUdpEchoParser() {
    for (SPacket& r : m_aPackets) r.pOwner = this;
  }
  ~CUdpEchoParser() {
    if (m_pSender) m_pSender->Release();
  }
  void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                     const char* szRemoteAddress, int iRemotePort, const void* pData, int iLength,
                     IReturnablePacket* pPacket) override {
    {
      // A sender has no lock of its own: its user serialises it.
      std::lock_guard<std::mutex> lock(m_mtxSender);
      if (!m_pSender) {
        m_pSender = pReceiver->CreatePacketsSender();
        m_pSender->AddRef();
      }
      if (!m_pSender->SetTarget(szRemoteAddress, false, false, iRemotePort) ||
          m_pSender->Send(pData, iLength, nullptr, nullptr) != iLength)
        ++m_iErrors;
      ++m_iEchoed;
    }
    if (pPacket) pPacket->ReturnPacket();
  }
  IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override {
    std::lock_guard<std::mutex> lock(m_mtxPackets);
    for (SPacket& r : m_aPackets) {
      if (r.bLent) continue;
      r.bLent = true;
      *ppBuffer = r.abData;
      if (*piSize > static_cast<int>(sizeof r.abData)) *piSize = static_cast<int>(sizeof r.abData);
      return &r;
    }
    return nullptr;
  }
  int Echoed() {
    std::lock_guard<std::mutex> lock(m_mtxSender);
    return m_iEchoed;
  }
  int Errors() {
    std::lock_guard<std::mutex> lock(m_mtxSender);
    return m_iErrors;
  }
  int Lent() {
    std::lock_guard<std::mutex> lock(m_mtxPackets);
    int iLent = 0;
    for (SPacket& r : m_aPackets) iLent += r.bLent ? 1 : 0;
    return iLent;
  }

 private:
  struct SPacket : public IReturnablePacket {
    void ReturnPacket() override {
      std::lock_guard<std::mutex> lock(pOwner->m_mtxPackets);
      bLent = false;
    }
    CUdpEchoParser* pOwner = nullptr;
    bool bLent = false;
    unsigned char abData[2048];
  };

  std::mutex m_mtxPackets;
  SPacket m_aPackets[8];
  std::mutex m_mtxSender;
  IPacketsSender* m_pSender = nullptr;
  int m_iEchoed = 0;
  int m_iErrors = 0;
};

// The UDP side of the test: numbered datagrams of random length, never more
// than the window on their way, each checked byte for byte on its return.
struct SUdpClient {
  int iNext = 0;
  int iDone = 0;
  int iBad = 0;
  std::map<int, std::string> mapOnTheWay;
};

struct SClient {
  int iSocket = -1;
  std::string sOut;
  size_t uSent = 0;
  std::string sIn;
  int iRound = 0;
};

void RaiseDescriptorLimit(rlim_t uWanted) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= uWanted) return;
  limit.rlim_cur = std::min(uWanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(TcpEchoThreads, FiveHundredClientsAndAUdpSenderGetEveryByteBack) {
  RaiseDescriptorLimit(4 * kClients + 64);
  vrxtest::CScopedTestLogger logger(IBaseLogger::Warning);
  CSocketConnectionsProvider provider;
  CSocketTrafficListener listener;
  provider.SetSocketTrafficListener(&listener);
  CEchoManager manager;
  int iPort = 0;
  IConnectionsListener* pServer = provider.AcceptConnections("127.0.0.1", &iPort, &manager);
  ASSERT_NE(pServer, nullptr);
  CStickyScope keepServer(pServer);
  CUdpEchoParser udpParser;
  int iUdpPort = 0;
  IPacketsReceiver* pUdp = provider.AcceptPackets(nullptr, "127.0.0.1", &iUdpPort, false, &udpParser);
  ASSERT_NE(pUdp, nullptr);
  CStickyScope keepUdp(pUdp);
  vrxtest::CRawUdp udpClient;
  ASSERT_GT(udpClient.Port(), 0);
  fcntl(udpClient.Socket(), F_SETFL, fcntl(udpClient.Socket(), F_GETFL) | O_NONBLOCK);
  SUdpClient udp;

  std::atomic<bool> bStop{false};
  std::vector<std::thread> vPollers;
  for (int t = 0; t < kPollingThreads; ++t)
    vPollers.emplace_back([&] {
      while (!bStop.load()) listener.Wait(20);
    });

  // Connect in batches no larger than the listen backlog.
  std::vector<SClient> vClients(kClients);
  for (int iFirst = 0; iFirst < kClients; iFirst += 50) {
    for (int i = iFirst; i < iFirst + 50; ++i) {
      vClients[static_cast<size_t>(i)].iSocket = vrxtest::ConnectRaw(iPort);
      ASSERT_GE(vClients[static_cast<size_t>(i)].iSocket, 0) << i;
    }
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return manager.Opened() >= iFirst + 50; }, 20));
  }
  EXPECT_EQ(manager.Opened(), kClients);

  // Every client sends two messages of random length, one after the other,
  // each only after the previous one came back whole.
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> length(1, 24000);
  auto NewMessage = [&](SClient& c) {
    c.sOut.resize(static_cast<size_t>(length(random)));
    for (char& ch : c.sOut) ch = static_cast<char>(random());
    c.uSent = 0;
    c.sIn.clear();
  };
  for (SClient& c : vClients) {
    fcntl(c.iSocket, F_SETFL, fcntl(c.iSocket, F_GETFL) | O_NONBLOCK);
    NewMessage(c);
  }
  int iDone = 0;
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<pollfd> vFds(kClients + 1);
  pollfd& udpFd = vFds[kClients];
  while ((iDone < kClients || udp.iDone < kDatagrams) &&
         std::chrono::steady_clock::now() < tDeadline) {
    for (size_t i = 0; i < vClients.size(); ++i) {
      SClient& c = vClients[i];
      vFds[i].fd = c.iRound < 2 ? c.iSocket : -1;
      vFds[i].events = static_cast<short>(POLLIN | (c.uSent < c.sOut.size() ? POLLOUT : 0));
      vFds[i].revents = 0;
    }
    bool bMoreToSend = udp.iNext < kDatagrams && udp.mapOnTheWay.size() < kDatagramWindow;
    udpFd.fd = udpClient.Socket();
    udpFd.events = static_cast<short>(POLLIN | (bMoreToSend ? POLLOUT : 0));
    udpFd.revents = 0;
    if (poll(vFds.data(), vFds.size(), 100) <= 0) continue;
    if (udpFd.revents & POLLOUT) {
      std::string sDatagram(static_cast<size_t>(4 + length(random) % 1400), '\0');
      memcpy(&sDatagram[0], &udp.iNext, 4);
      for (size_t i = 4; i < sDatagram.size(); ++i) sDatagram[i] = static_cast<char>(random());
      if (udpClient.SendTo(iUdpPort, sDatagram)) udp.mapOnTheWay.emplace(udp.iNext++, sDatagram);
    }
    if (udpFd.revents & POLLIN) {
      char aBuffer[2048];
      ssize_t iRead;
      while ((iRead = recv(udpClient.Socket(), aBuffer, sizeof aBuffer, 0)) > 0) {
        int iNumber = -1;
        if (iRead >= 4) memcpy(&iNumber, aBuffer, 4);
        auto it = udp.mapOnTheWay.find(iNumber);
        if (it == udp.mapOnTheWay.end() ||
            it->second != std::string(aBuffer, static_cast<size_t>(iRead))) {
          ++udp.iBad;
          continue;
        }
        udp.mapOnTheWay.erase(it);
        ++udp.iDone;
      }
    }
    for (size_t i = 0; i < vClients.size(); ++i) {
      SClient& c = vClients[i];
      if (vFds[i].revents & POLLOUT) {
        ssize_t iSent = send(c.iSocket, c.sOut.data() + c.uSent, c.sOut.size() - c.uSent, MSG_NOSIGNAL);
        if (iSent > 0) c.uSent += static_cast<size_t>(iSent);
      }
      if (vFds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char aBuffer[32768];
        ssize_t iRead = recv(c.iSocket, aBuffer, sizeof(aBuffer), 0);
        ASSERT_GT(iRead, 0) << "client " << i << " lost its connection";
        c.sIn.append(aBuffer, static_cast<size_t>(iRead));
        ASSERT_LE(c.sIn.size(), c.sOut.size()) << "client " << i;
        if (c.sIn.size() == c.sOut.size()) {
          ASSERT_TRUE(c.sIn == c.sOut) << "client " << i << " got other bytes back";
          if (++c.iRound == 2)
            ++iDone;
          else
            NewMessage(c);
        }
      }
    }
  }
  EXPECT_EQ(iDone, kClients);
  EXPECT_EQ(udp.iDone, kDatagrams) << udp.mapOnTheWay.size() << " datagrams never came back";
  EXPECT_EQ(udp.iBad, 0) << "datagrams came back changed or twice";
  EXPECT_EQ(udpParser.Echoed(), kDatagrams);
  EXPECT_EQ(udpParser.Errors(), 0);

  for (SClient& c : vClients) close(c.iSocket);
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return manager.Closed() == kClients; }, 20));
  bStop.store(true);
  for (auto& t : vPollers) t.join();
  EXPECT_EQ(manager.Errors(), 0);
  EXPECT_EQ(logger.CountAtLeast(IBaseLogger::Error), 0);
  EXPECT_EQ(udpParser.Lent(), 0);
  // Only the servers are left.
  EXPECT_EQ(listener.GetMap().GetHandlersCount(), 2);
  pServer->Disconnect();
  pUdp->Disconnect();
}

TEST(TcpEchoThreads, OneProviderForEveryThread) {
  std::vector<CSocketConnectionsProvider*> vSeen(8, nullptr);
  std::vector<std::thread> vThreads;
  for (size_t i = 0; i < vSeen.size(); ++i)
    vThreads.emplace_back([&vSeen, i] { vSeen[i] = GetSocketNetworkConnectionsProvider(); });
  for (auto& t : vThreads) t.join();
  for (CSocketConnectionsProvider* p : vSeen) EXPECT_EQ(p, vSeen[0]);
  EXPECT_NE(vSeen[0], nullptr);
}

}  // namespace
