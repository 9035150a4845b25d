// Test helpers for the network time client (header only, so that the
// multi-threaded tests can use them too): a provider whose datagram
// receivers the test feeds by hand and whose senders keep what they send,
// probes that record what the earth time tells them, and SNTP replies
// built byte by byte.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/Sticky.h"
#include "transport/EarthTime.h"
#include "support/test_tools.h"
#include "support/transport/fake_packets_sender.h"
#include "support/transport/fake_provider.h"

namespace vrxtest {

// A receiver that never reads a socket: the test hands its datagrams to the
// parser. Its senders are fake senders that keep their datagrams.
class CHandFedReceiver : public IPacketsReceiver {
 public:
  CHandFedReceiver(const wchar_t* wszInterfaceName, const char* szListenAddress,
                   IPacketParser* pParser, int iPort)
      : m_wsInterfaceName(wszInterfaceName ? wszInterfaceName : L""),
        m_sListenAddress(szListenAddress ? szListenAddress : ""),
        m_pParser(pParser),
        m_iPort(iPort) {}

  void Disconnect() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iDisconnects;
  }
  IPacketsSender* CreatePacketsSender() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (m_bFailSender) return nullptr;
    CFakePacketsSender* pSender = NewFakePacketsSender(m_iPort);
    m_vSenders.emplace_back(pSender);
    return pSender;
  }
  int GetPortNumber() override { return m_iPort; }
  std::string GetListenAddress() override { return m_sListenAddress; }
  std::wstring GetInterfaceName() override { return m_wsInterfaceName; }

  // Hands one datagram to the parser, as the multiplexer would.
  void Deliver(INetworkConnectionsProvider* pProvider, const char* szFrom, int iFromPort,
               const std::string& sData, IReturnablePacket* pPacket = nullptr) {
    m_pParser->ProcessPacket(this, pProvider, szFrom, iFromPort, sData.data(),
                             static_cast<int>(sData.size()), pPacket);
  }
  // The datagrams of every sender made so far, in order.
  std::vector<std::string> Sent() {
    std::vector<std::string> v;
    for (CFakePacketsSender* p : Senders()) {
      std::vector<std::string> vOne = p->Datagrams();
      v.insert(v.end(), vOne.begin(), vOne.end());
    }
    return v;
  }
  CFakePacketsSender* LastSender() {
    std::vector<CFakePacketsSender*> v = Senders();
    return v.empty() ? nullptr : v.back();
  }
  int Disconnects() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iDisconnects;
  }
  void SetFailSender(bool bFail) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bFailSender = bFail;
  }

 private:
  std::vector<CFakePacketsSender*> Senders() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<CFakePacketsSender*> v;
    for (const CStickyPtr<CFakePacketsSender>& p : m_vSenders) v.push_back(p.Get());
    return v;
  }

  const std::wstring m_wsInterfaceName;
  const std::string m_sListenAddress;
  IPacketParser* const m_pParser;
  const int m_iPort;
  std::mutex m_mtx;
  std::vector<CStickyPtr<CFakePacketsSender>> m_vSenders;
  int m_iDisconnects = 0;
  bool m_bFailSender = false;
};

// The fake provider that makes hand-fed receivers (ports from 40000 up) and
// keeps a reference to each.
class CHandFedProvider : public CFakeProvider {
 public:
  IPacketsReceiver* AcceptPackets(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                  int* piPort, bool bMulticast, IPacketParser* pParser) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vAccepts.push_back(Narrow(wszInterfaceName ? wszInterfaceName : L"") + "|" +
                         (szLocalAddress ? szLocalAddress : "") + "|" +
                         std::to_string(piPort ? *piPort : -1) +
                         (bMulticast ? "|multicast" : "|unicast"));
    if (m_bFailAccept) return nullptr;
    const int iPort = 40000 + static_cast<int>(m_vReceivers.size());
    CHandFedReceiver* pReceiver = new AutoDeleteThreadObjectImpl<CHandFedReceiver>(
        wszInterfaceName, szLocalAddress, pParser, iPort);
    m_vReceivers.emplace_back(pReceiver);
    if (piPort) *piPort = iPort;
    return pReceiver;
  }

  // What each AcceptPackets call asked for: "name|address|port|unicast".
  std::vector<std::string> Accepts() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vAccepts;
  }
  std::vector<CHandFedReceiver*> Receivers() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<CHandFedReceiver*> v;
    for (const CStickyPtr<CHandFedReceiver>& p : m_vReceivers) v.push_back(p.Get());
    return v;
  }
  // The receiver made for that listen address last (null when none).
  CHandFedReceiver* ReceiverOf(const std::string& sAddress) {
    CHandFedReceiver* pFound = nullptr;
    for (CHandFedReceiver* p : Receivers())
      if (p->GetListenAddress() == sAddress) pFound = p;
    return pFound;
  }
  void SetFailAccept(bool bFail) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bFailAccept = bFail;
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vAccepts;
  std::vector<CStickyPtr<CHandFedReceiver>> m_vReceivers;
  bool m_bFailAccept = false;
};

// Records every global time and synchronisation pair it is told.
class CRecordingTimeProbes : public IGlobalTimeProbe, public ITimestampSyncProbe {
 public:
  struct SSync {
    uint64_t ullNTPTime;
    long long llTimestamp;
  };
  void HandleGlobalTime(uint32_t uUnixSeconds) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vGlobalTimes.push_back(uUnixSeconds);
  }
  void HandleTimestampSync(uint64_t ullNTPTime, long long llTimestamp) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vSyncs.push_back({ullNTPTime, llTimestamp});
  }
  std::vector<uint32_t> GlobalTimes() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vGlobalTimes;
  }
  std::vector<SSync> Syncs() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vSyncs;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vGlobalTimes.size();
  }

 private:
  std::mutex m_mtx;
  std::vector<uint32_t> m_vGlobalTimes;
  std::vector<SSync> m_vSyncs;
};

// ---- SNTP bytes ---------------------------------------------------------------------------

inline void PutNtpTime(std::string& s, size_t uAt, uint64_t ullValue) {
  for (int i = 0; i < 8; ++i) s[uAt + static_cast<size_t>(i)] = static_cast<char>(ullValue >> (56 - 8 * i));
}
inline uint64_t GetNtpTime(const std::string& s, size_t uAt) {
  uint64_t ull = 0;
  for (int i = 0; i < 8; ++i) ull = (ull << 8) | static_cast<unsigned char>(s[uAt + static_cast<size_t>(i)]);
  return ull;
}
// An NTP timestamp of seconds since 1970 and a fraction (1/2^32 s).
inline uint64_t NtpTimeOfUnix(uint64_t ullUnixSeconds, uint32_t uFraction = 0) {
  return ((ullUnixSeconds + 2208988800ull) << 32) | uFraction;
}

// A server's reply to the request: first byte 0x24 (leap 0, version 4,
// mode 4), stratum 2, the request's transmit timestamp as originate, and
// the receive and transmit timestamps given.
inline std::string SntpReplyTo(const std::string& sRequest, uint64_t ullReceive, uint64_t ullTransmit) {
  std::string s(48, '\0');
  s[0] = 0x24;
  s[1] = 2;
  if (sRequest.size() >= 48) s.replace(24, 8, sRequest, 40, 8);
  PutNtpTime(s, 32, ullReceive);
  PutNtpTime(s, 40, ullTransmit);
  return s;
}

}  // namespace vrxtest
