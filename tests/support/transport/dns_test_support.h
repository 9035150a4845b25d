// Test helpers for name queries: building DNS and NetBIOS answers byte by
// byte (so that tests can also build broken ones), reading the identifier
// and question of a query, a handler that records what it is told, and a
// UDP socket on any loopback address to play a name server with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/HostAddressResolution.h"

namespace vrxtest {

inline std::string Be16(unsigned int u) {
  return std::string{static_cast<char>((u >> 8) & 0xFF), static_cast<char>(u & 0xFF)};
}
inline std::string Be32(unsigned int u) { return Be16(u >> 16) + Be16(u & 0xFFFF); }

// The name as DNS labels with the final zero byte (no checks: tests build
// broken names with it too).
inline std::string DnsName(const std::string& sName) {
  std::string s;
  size_t uStart = 0;
  while (uStart <= sName.size()) {
    size_t uEnd = sName.find('.', uStart);
    if (uEnd == std::string::npos) uEnd = sName.size();
    s += static_cast<char>(uEnd - uStart);
    s += sName.substr(uStart, uEnd - uStart);
    uStart = uEnd + 1;
  }
  return s + std::string(1, '\0');
}

// A compression pointer to the offset.
inline std::string DnsPointer(unsigned int uOffset) { return Be16(0xC000 | uOffset); }

// Header: identifier, flags (0x8180: response, recursion desired and
// available, RCODE 0), question and answer counts.
inline std::string DnsHeader(unsigned int uId, unsigned int uFlags, unsigned int uQuestions,
                             unsigned int uAnswers) {
  return Be16(uId) + Be16(uFlags) + Be16(uQuestions) + Be16(uAnswers) + Be16(0) + Be16(0);
}

inline std::string DnsQuestion(const std::string& sName, unsigned int uType = 1,
                               unsigned int uClass = 1) {
  return DnsName(sName) + Be16(uType) + Be16(uClass);
}

// One resource record: the owner name as given on the wire, then type,
// class, a time to live of 60 and the data.
inline std::string DnsRecord(const std::string& sWireName, unsigned int uType,
                             unsigned int uClass, const std::string& sData) {
  return sWireName + Be16(uType) + Be16(uClass) + Be32(60) +
         Be16(static_cast<unsigned int>(sData.size())) + sData;
}

// The four bytes of a dotted address.
inline std::string AddressBytes(const char* szAddress) {
  in_addr address;
  inet_pton(AF_INET, szAddress, &address);
  return std::string(reinterpret_cast<const char*>(&address.s_addr), 4);
}

// A good answer: the question repeated and one A record (name compressed).
inline std::string DnsAnswer(unsigned int uId, const std::string& sName,
                             const char* szAddress) {
  return DnsHeader(uId, 0x8180, 1, 1) + DnsQuestion(sName) +
         DnsRecord(DnsPointer(12), 1, 1, AddressBytes(szAddress));
}

// The 34 bytes of a first-level encoded NetBIOS name (length byte, 32
// letters, no scope) for the host name.
inline std::string NetBiosWireName(const std::string& sName) {
  unsigned char abName[mu::NetBiosNameLength];
  mu::MakeNetBiosName(sName.c_str(), abName);
  std::string s(1, '\x20');
  for (unsigned char c : abName) {
    s += static_cast<char>('A' + (c >> 4));
    s += static_cast<char>('A' + (c & 0x0F));
  }
  return s + std::string(1, '\0');
}

// A positive NetBIOS name query response: one NB record with one address.
inline std::string NetBiosAnswer(unsigned int uId, const std::string& sName,
                                 const char* szAddress) {
  return DnsHeader(uId, 0x8500, 0, 1) +
         DnsRecord(NetBiosWireName(sName), 0x20, 1, Be16(0) + AddressBytes(szAddress));
}

// The identifier and the question (name bytes after the header, up to and
// including the type and class) of a query datagram.
inline unsigned int QueryId(const std::string& sQuery) {
  if (sQuery.size() < 2) return 0;
  return (static_cast<unsigned char>(sQuery[0]) << 8) | static_cast<unsigned char>(sQuery[1]);
}
inline std::string QueryQuestion(const std::string& sQuery) {
  size_t uEnd = 12;
  while (uEnd < sQuery.size() && sQuery[uEnd] != '\0')
    uEnd += 1 + static_cast<unsigned char>(sQuery[uEnd]);
  return uEnd + 5 <= sQuery.size() ? sQuery.substr(12, uEnd + 5 - 12) : std::string();
}

// Records every HandleAddressResolved call.
class CRecordingResolutionHandler : public IAddressResolutionHandler {
 public:
  // Lives in the test's scope: the resolver's references change nothing.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  void HandleAddressResolved(const char* szAddress, const in_addr* pAddress) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    char szValue[INET_ADDRSTRLEN] = "";
    if (pAddress) inet_ntop(AF_INET, pAddress, szValue, sizeof szValue);
    m_vCalls.push_back(std::string(szAddress ? szAddress : "(null)") + "=" + szValue);
  }
  // Each call as "<text>=<dotted value>".
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls.size();
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
};

// A UDP socket bound to a loopback address (port 0: the system's choice).
class CLoopbackUdp {
 public:
  explicit CLoopbackUdp(const char* szAddress, int iPort = 0) {
    m_iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    inet_pton(AF_INET, szAddress, &address.sin_addr);
    if (m_iSocket < 0 ||
        bind(m_iSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return;
    socklen_t iLength = sizeof address;
    getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&address), &iLength);
    m_iPort = ntohs(address.sin_port);
  }
  ~CLoopbackUdp() {
    if (m_iSocket >= 0) close(m_iSocket);
  }
  CLoopbackUdp(const CLoopbackUdp&) = delete;
  CLoopbackUdp& operator=(const CLoopbackUdp&) = delete;

  bool IsBound() const { return m_iPort > 0; }
  int Port() const { return m_iPort; }
  bool SendTo(const char* szAddress, int iPort, const std::string& sData) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    inet_pton(AF_INET, szAddress, &address.sin_addr);
    return sendto(m_iSocket, sData.data(), sData.size(), 0,
                  reinterpret_cast<sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(sData.size());
  }
  // One datagram within the time-out, with the sender's port.
  bool Receive(std::string& sData, int& rFromPort, int iTimeoutMs = 5000) {
    pollfd fd = {m_iSocket, POLLIN, 0};
    if (poll(&fd, 1, iTimeoutMs) <= 0) return false;
    char ac[4096];
    sockaddr_in from{};
    socklen_t iLength = sizeof from;
    ssize_t iRead =
        recvfrom(m_iSocket, ac, sizeof ac, 0, reinterpret_cast<sockaddr*>(&from), &iLength);
    if (iRead < 0) return false;
    sData.assign(ac, static_cast<size_t>(iRead));
    rFromPort = ntohs(from.sin_port);
    return true;
  }

 private:
  int m_iSocket = -1;
  int m_iPort = 0;
};

inline std::string Dotted(const in_addr& rAddress) {
  char sz[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &rAddress, sz, sizeof sz);
  return sz;
}

}  // namespace vrxtest
