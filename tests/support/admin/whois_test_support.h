// Whois servers of the test's own on loopback addresses (TCP port 43 of
// 127.x.y.z, a block chosen at random per process so that test programs
// running side by side do not meet), and the unit's socket provider with a
// thread that drives its multiplexer, so that the lookups run over real
// connections.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admin/AddressInformation.h"
#include "support/transport/serve_round.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "support/transport/fixed_interfaces.h"

namespace vrxtest {

// One whois server: answers each connection with its reply, then closes
// (or, with bNeverClose, keeps it open until the server stops). Counts the
// questions it got.
class CWhoisServer {
 public:
  CWhoisServer() = default;
  CWhoisServer(const CWhoisServer&) = delete;
  CWhoisServer& operator=(const CWhoisServer&) = delete;
  ~CWhoisServer() { Stop(); }

  // Listens on sAddress:43; false when the address cannot be had.
  bool Start(const std::string& sAddress, const std::string& sReply, bool bNeverClose = false) {
    m_sAddress = sAddress;
    m_sReply = sReply;
    m_bNeverClose = bNeverClose;
    m_iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iOn = 1;
    setsockopt(m_iSocket, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(43);
    if (m_iSocket < 0 || inet_pton(AF_INET, sAddress.c_str(), &address.sin_addr) != 1 ||
        bind(m_iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(m_iSocket, 16) != 0) {
      if (m_iSocket >= 0) close(m_iSocket);
      m_iSocket = -1;
      return false;
    }
    m_thread = std::thread([this] { Serve(); });
    return true;
  }
  void Stop() {
    m_bStop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_iSocket >= 0) close(m_iSocket);
    m_iSocket = -1;
  }
  int Questions() const { return m_iQuestions.load(); }
  // While held, a question is counted but not answered.
  void Hold(bool bHold) { m_bHold.store(bHold); }
  std::string LastQuestion() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sLastQuestion;
  }
  const std::string& Address() const { return m_sAddress; }

 private:
  void Serve() {
    std::vector<int> vOpen;
    while (!m_bStop.load()) {
      pollfd fd{m_iSocket, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      const int iClient = accept4(m_iSocket, nullptr, nullptr, SOCK_CLOEXEC);
      if (iClient < 0) continue;
      std::string sQuestion;
      char aBuffer[256];
      // The question ends with CR LF.
      while (sQuestion.find("\r\n") == std::string::npos && !m_bStop.load()) {
        pollfd in{iClient, POLLIN, 0};
        if (poll(&in, 1, 50) <= 0) continue;
        const ssize_t n = recv(iClient, aBuffer, sizeof(aBuffer), 0);
        if (n <= 0) break;
        sQuestion.append(aBuffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_sLastQuestion = sQuestion;
      }
      ++m_iQuestions;
      while (m_bHold.load() && !m_bStop.load()) usleep(2000);
      size_t nSent = 0;
      while (nSent < m_sReply.size() && !m_bStop.load()) {
        const ssize_t n = send(iClient, m_sReply.data() + nSent, m_sReply.size() - nSent, MSG_NOSIGNAL);
        if (n <= 0) break;
        nSent += static_cast<size_t>(n);
      }
      if (m_bNeverClose) {
        vOpen.push_back(iClient);
      } else {
        close(iClient);
      }
    }
    for (int i : vOpen) close(i);
  }

  std::string m_sAddress, m_sReply;
  bool m_bNeverClose = false;
  int m_iSocket = -1;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bHold{false};
  std::atomic<int> m_iQuestions{0};
  std::mutex m_mtx;
  std::string m_sLastQuestion;
  std::thread m_thread;
};

// The threads of this process named "lookup address".
inline int LookupThreads() {
  int iCount = 0;
  DIR* pDir = opendir("/proc/self/task");
  if (!pDir) return -1;
  while (dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] == '.') continue;
    FILE* pFile = fopen(("/proc/self/task/" + std::string(pEntry->d_name) + "/comm").c_str(), "r");
    if (!pFile) continue;
    char szName[32] = {0};
    if (fgets(szName, sizeof(szName), pFile) && std::string(szName) == "lookup address\n") ++iCount;
    fclose(pFile);
  }
  closedir(pDir);
  return iCount;
}

// A whois map over the provider, asking sFirst first.
inline CStickyPtr<CAddressInformationMap> NewWhoisMap(INetworkConnectionsProvider* pProvider,
                                                     const std::string& sFirst) {
  CStickyPtr<CAddressInformationMap> pMap(new AutoDeleteThreadObjectImpl<CAddressInformationMap>());
  pMap->SetConnectionsProvider(pProvider);
  pMap->SetFirstServer(sFirst);
  return pMap;
}

// A block of loopback addresses for one test program: 127.A.B.1 onwards.
inline std::string WhoisAddress(int iHost) {
  static const std::string sBlock = [] {
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> a(20, 250), b(1, 250);
    return "127." + std::to_string(a(generator)) + "." + std::to_string(b(generator)) + ".";
  }();
  return sBlock + std::to_string(iHost);
}

// The unit's socket provider, its multiplexer driven by a thread of its
// own, and the interface list the lookups see (null: the provider keeps
// none, so each query makes one connection).
class CWhoisNetwork final : public INetworkConnectionsProvider {
 public:
  explicit CWhoisNetwork(INetworkInterfaces* pInterfaces = nullptr) : m_pInterfaces(pInterfaces) {
    m_provider.SetSocketTrafficListener(&m_listener);
    m_thread = std::thread([this] {
      while (!m_bStop.load()) {
        (void)ServeRound(m_listener, 20);
      }
    });
  }
  ~CWhoisNetwork() {
    m_bStop.store(true);
    m_thread.join();
    m_provider.SetSocketTrafficListener(nullptr);
  }
  IInternetConnection* CreateConnectionObject() override { return m_provider.CreateConnectionObject(); }
  INetworkInterfaces* GetNetworkInterfaces() override { return m_pInterfaces; }

 private:
  CSocketTrafficListener m_listener;
  CSocketConnectionsProvider m_provider;
  INetworkInterfaces* m_pInterfaces;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

}  // namespace vrxtest
