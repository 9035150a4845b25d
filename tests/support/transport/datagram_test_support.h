// Test helpers for the UDP classes (header only, so that the multi-threaded
// tests can use them too): packets a parser lends, a parser that records
// every datagram, and plain loopback UDP sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "transport/ConnectionInterfaces.h"

namespace vrxtest {

// A packet buffer lent by CRecordingParser.
class CTestPacket : public IReturnablePacket {
 public:
  enum { Size = 4096 };
  void ReturnPacket() override;
  unsigned char m_abData[Size];
  class CRecordingParser* m_pOwner = nullptr;
  bool m_bLent = false;
};

// One ProcessPacket call.
struct SDatagram {
  IPacketsReceiver* pReceiver;
  INetworkConnectionsProvider* pProvider;
  std::string sAddress;
  int iPort;
  std::string sData;
  bool bInPacket;     // the data lay in the lent packet's buffer
  bool bWithPacket;   // a packet was passed
};

// Records every datagram and gives the packet back at once. With packets
// on, AllocatePacketBuffer lends one of its packets (offering iRoom bytes
// of it); with them off it lends none.
class CRecordingParser : public IPacketParser {
 public:
  explicit CRecordingParser(bool bLendPackets, int iPackets = 16, int iRoom = CTestPacket::Size)
      : m_bLendPackets(bLendPackets), m_iRoom(iRoom), m_vPackets(static_cast<size_t>(iPackets)) {
    for (CTestPacket& r : m_vPackets) r.m_pOwner = this;
  }
  ~CRecordingParser() = default;

  void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                     const char* szRemoteAddress, int iRemotePort, const void* pData, int iLength,
                     IReturnablePacket* pPacket) override {
    CTestPacket* pTest = static_cast<CTestPacket*>(pPacket);
    bool bInPacket = pTest && pData >= pTest->m_abData &&
                     static_cast<const unsigned char*>(pData) + iLength <= pTest->m_abData + m_iRoom;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vDatagrams.push_back({pReceiver, pProvider, szRemoteAddress, iRemotePort,
                              std::string(static_cast<const char*>(pData),
                                          static_cast<size_t>(iLength)),
                              bInPacket, pPacket != nullptr});
    }
    if (pPacket) pPacket->ReturnPacket();
  }

  IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override {
    if (!m_bLendPackets) return nullptr;
    std::lock_guard<std::mutex> lock(m_mtx);
    for (CTestPacket& r : m_vPackets) {
      if (r.m_bLent) continue;
      r.m_bLent = true;
      ++m_iLent;
      *ppBuffer = r.m_abData;
      if (*piSize > m_iRoom) *piSize = m_iRoom;
      return &r;
    }
    return nullptr;
  }

  void GiveBack(CTestPacket* pPacket) {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (!pPacket->m_bLent) ++m_iDoubleReturns;
    pPacket->m_bLent = false;
    ++m_iReturned;
  }

  std::vector<SDatagram> Datagrams() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vDatagrams;
  }
  int Count() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return static_cast<int>(m_vDatagrams.size());
  }
  int Lent() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iLent;
  }
  int Returned() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iReturned;
  }
  int DoubleReturns() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iDoubleReturns;
  }
  int Outstanding() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iLent - m_iReturned;
  }

 private:
  std::mutex m_mtx;
  const bool m_bLendPackets;
  const int m_iRoom;
  std::vector<CTestPacket> m_vPackets;
  std::vector<SDatagram> m_vDatagrams;
  int m_iLent = 0;
  int m_iReturned = 0;
  int m_iDoubleReturns = 0;
};

inline void CTestPacket::ReturnPacket() { m_pOwner->GiveBack(this); }

// A plain UDP socket bound to 127.0.0.1 (port chosen by the system).
class CRawUdp {
 public:
  CRawUdp() {
    m_iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Address(0);
    if (m_iSocket >= 0 &&
        bind(m_iSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      socklen_t iLength = sizeof address;
      getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&address), &iLength);
      m_iPort = ntohs(address.sin_port);
    }
  }
  ~CRawUdp() {
    if (m_iSocket >= 0) close(m_iSocket);
  }
  CRawUdp(const CRawUdp&) = delete;
  CRawUdp& operator=(const CRawUdp&) = delete;

  static sockaddr_in Address(int iPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  bool SendTo(int iPort, const std::string& sData) {
    sockaddr_in address = Address(iPort);
    return sendto(m_iSocket, sData.data(), sData.size(), 0, reinterpret_cast<sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(sData.size());
  }
  // One datagram within the time-out; false when none came. *piFromPort
  // gets the sender's port.
  bool Receive(std::string& sData, int* piFromPort = nullptr, int iTimeoutMs = 5000) {
    pollfd fd = {m_iSocket, POLLIN, 0};
    if (poll(&fd, 1, iTimeoutMs) <= 0) return false;
    char acBuffer[70000];
    sockaddr_in from{};
    socklen_t iLength = sizeof from;
    ssize_t iRead = recvfrom(m_iSocket, acBuffer, sizeof acBuffer, 0,
                             reinterpret_cast<sockaddr*>(&from), &iLength);
    if (iRead < 0) return false;
    sData.assign(acBuffer, static_cast<size_t>(iRead));
    if (piFromPort) *piFromPort = ntohs(from.sin_port);
    return true;
  }
  int Port() const { return m_iPort; }
  int Socket() const { return m_iSocket; }

 private:
  int m_iSocket = -1;
  int m_iPort = 0;
};

// Waits until the descriptor has input (true) or the time is up.
inline bool WaitReadable(int iSocket, int iTimeoutMs = 5000) {
  pollfd fd = {iSocket, POLLIN, 0};
  return poll(&fd, 1, iTimeoutMs) > 0;
}

}  // namespace vrxtest
