// Test stand-ins for the one-second tick and the connections set: one
// injected clock that drives every timer of the process and the hub's
// sending scheduler (CInjectedClock), a byte stream whose status, connects,
// reconnects and "peer last heard" time the test sets (CTickConnection), a
// datagram sender that keeps what it is asked to send
// (CRecordingPacketsSender), and a hub with a real scheduler on the injected
// clock that wraps records into message texts (CTickHub).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/PreciseTimer.h"
#include "core/Scheduler.h"
#include "support/messaging/connection_test_support.h"
#include "records/MaintenanceMessage.h"

namespace vrxtest {

// ---- The injected clock --------------------------------------------------------------------------

// Replaces the raw clock of every CPreciseTimer (and so the TCP connections'
// peer-activity times) while it exists; also the sending scheduler's clock.
class CInjectedClock : public ISchedulerClock {
 public:
  CInjectedClock() { m_pfnPrevious = CPreciseTimer::SetRawClockSource(&Read); }
  ~CInjectedClock() { CPreciseTimer::SetRawClockSource(m_pfnPrevious); }
  CInjectedClock(const CInjectedClock&) = delete;
  CInjectedClock& operator=(const CInjectedClock&) = delete;

  static long long Read() { return s_llNow.load(); }
  static long long Now() { return s_llNow.load(); }
  static void AdvanceMicroseconds(long long llMicroseconds) { s_llNow += llMicroseconds * 1000; }
  static void AdvanceSeconds(int iSeconds) { AdvanceMicroseconds(iSeconds * 1000000LL); }
  long long GetMonotonicMicroseconds() override { return s_llNow.load() / 1000; }

 private:
  static inline std::atomic<long long> s_llNow{1000000000000LL};
  CPreciseTimer::PFNRawClock m_pfnPrevious = nullptr;
};

// ---- A byte stream the test drives ----------------------------------------------------------------

class CTickConnection : public IInternetConnection {
 public:
  // Test controls.
  void SetStatus(EConnectionStatus eStatus) { m_eStatus = eStatus; }
  void Feed(const std::string& sBytes) { m_sPending += sBytes; }
  void SetReadQueueStatus(int iStatus) { m_iForcedReadStatus = iStatus; }
  void SetWriteQueueRoom(int iRoom) { m_iWriteRoom = iRoom; }
  // Connect results: what Connect returns and the status it leaves.
  void SetConnectResult(bool bResult, EConnectionStatus eAfter) {
    m_bConnectResult = bResult;
    m_eAfterConnect = eAfter;
  }
  // The peer was heard now (on the injected clock).
  void HearPeer() { m_llPeerHeard = CInjectedClock::Now(); }
  const std::string& Sent() const { return m_sSent; }
  void ClearSent() { m_sSent.clear(); }
  struct SConnect {
    std::string sHost;
    bool bResolveNames;
    int iPort;
    IConnectionProtocolManagement* pManager;
  };
  std::vector<SConnect> m_vConnects;
  int m_iReconnects = 0;
  int m_iDisconnects = 0;

  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override {
    if (m_eStatus != ConnectionConnected || iLength > m_iWriteRoom) return 0;
    m_sSent.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    if (pHandler) pHandler->HandleTransportDone(pData, iLength, 0);
    return iLength;
  }
  int Receive(void* pBuffer, int iSize) override {
    const int iCount = std::min<int>(iSize, static_cast<int>(m_sPending.size()));
    memcpy(pBuffer, m_sPending.data(), static_cast<size_t>(iCount));
    m_sPending.erase(0, static_cast<size_t>(iCount));
    if (iCount > 0) HearPeer();
    return iCount;
  }
  EConnectionStatus GetConnectionStatus() override { return m_eStatus; }
  EReconnectResult Reconnect() override {
    ++m_iReconnects;
    return ReconnectStarted;
  }
  EReadQueueStatus GetReadQueueStatus() override {
    if (m_iForcedReadStatus >= 0) return static_cast<EReadQueueStatus>(m_iForcedReadStatus);
    if (!m_sPending.empty()) return ReadQueueHasInput;
    return m_eStatus == ConnectionConnected ? ReadQueueEmpty : ReadQueueEnded;
  }
  int GetAvailableReadQueueLength() override { return static_cast<int>(m_sPending.size()); }
  int GetAvailableWriteQueueLength() override { return m_iWriteRoom; }
  int GetMaxWriteQueueLength() override { return 262104; }
  long long GetOutputQueueDelayTime() override { return 0; }
  int GetCurrentWriteQueueLength() override { return 0; }
  void Disconnect() override {
    ++m_iDisconnects;
    m_eStatus = ConnectionDisconnected;
  }
  std::string GetLocalAddress() const override { return "127.0.0.9"; }
  int GetLocalPort() const override { return 51000; }
  void SetLocalAddress(const char*) override {}
  void SetInterfaceName(const wchar_t*) override {}
  bool Connect(const char* szHost, bool bResolveNames, int iPort,
               IConnectionProtocolManagement* pManager) override {
    m_vConnects.push_back({szHost ? szHost : "", bResolveNames, iPort, pManager});
    if (m_bConnectResult) {
      m_eStatus = m_eAfterConnect;
      if (m_eStatus == ConnectionConnected) HearPeer();
    }
    return m_bConnectResult;
  }
  bool HasTimePassedSincePeerNotification(long long llMicroseconds) override {
    return CInjectedClock::Now() - m_llPeerHeard >= llMicroseconds * 1000;
  }

 private:
  EConnectionStatus m_eStatus = ConnectionConnected;
  std::string m_sPending;
  std::string m_sSent;
  int m_iForcedReadStatus = -1;
  int m_iWriteRoom = 100000;
  bool m_bConnectResult = false;
  EConnectionStatus m_eAfterConnect = ConnectionConnecting;
  long long m_llPeerHeard = CInjectedClock::Now();
};

inline CTickConnection* NewTickConnection() {
  return new AutoDeleteThreadObjectImpl<CTickConnection>();
}

// ---- A datagram sender that keeps its datagrams -----------------------------------------------------

class CRecordingPacketsSender : public IPacketsSender {
 public:
  bool SetTarget(const char* szHost, bool, bool, int iPort) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_sTarget = szHost ? szHost : "";
    m_iTargetPort = iPort;
    return !m_sTarget.empty();
  }
  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
           ITrailingBuffersProvider* pTrailing) override {
    std::string sDatagram(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    for (int i = 1; pTrailing; ++i) {
      void* pMore = nullptr;
      int iMore = 0;
      if (!pTrailing->GetTrailingBuffer(i, &pMore, &iMore)) break;
      sDatagram.append(static_cast<const char*>(pMore), static_cast<size_t>(iMore));
    }
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vDatagrams.push_back(sDatagram);
    }
    const int iSent = static_cast<int>(sDatagram.size());
    if (pHandler) pHandler->HandleTransportDone(pData, iSent, 0);
    return iSent;
  }
  const char* GetPreciseRemoteAddress() override { return m_sTarget.c_str(); }
  int GetLocalPortNumber() override { return 40404; }
  bool IsReadyToSend() override { return true; }
  void Disconnect() override { ++m_iDisconnects; }

  // The wire types of the datagrams sent so far.
  std::vector<int> Types() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<int> v;
    for (auto& s : m_vDatagrams) v.push_back(s.size() > 3 ? static_cast<unsigned char>(s[3]) : -1);
    return v;
  }
  std::vector<std::string> Datagrams() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vDatagrams;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vDatagrams.clear();
  }

  std::string m_sTarget;
  int m_iTargetPort = 0;
  std::atomic<int> m_iDisconnects{0};

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vDatagrams;
};

// ---- A hub with a scheduler on the injected clock -----------------------------------------------------

class CTickHub : public CTestHub {
 public:
  CTickHub() : m_scheduler(&m_clock) {}
  ~CTickHub() { m_scheduler.AbortAll(); }

  IScheduler* GetSendingScheduler() override { return &m_scheduler; }
  ISchedulerClock* GetSendingSchedulerClock() override { return &m_clock; }
  IConnectionProtocolManagement* GetConnectionProtocolManagement() override { return m_pManager; }
  IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider*, const wchar_t*,
                                      const char*) override {
    if (!m_bSenders) return nullptr;
    auto* p = new AutoDeleteThreadObjectImpl<CRecordingPacketsSender>();
    m_vSenders.push_back(p);
    p->AddRef();  // kept for inspection
    return p;
  }
  bool BuildNodeAttributesMessage(std::string& sText, CMessagingConnnectionContext*) override {
    SMaintenanceMessage message;
    message.m_eType = MNT_NODE_ATTRIBUTES;
    return PrepareText(message, sText);
  }
  bool BuildMixedConnectionMessages(CStringsVector& vTexts, CMessagingConnnectionContext* p) override {
    std::string sText;
    if (!BuildNodeAttributesMessage(sText, p)) return false;
    vTexts.push_back(sText);
    return true;
  }
  bool PrepareMessage(IXMLAble& record, std::string& sText, CMemBlockPtr&, const void** ppData,
                      int* piLength) override {
    if (!PrepareText(record, sText)) return false;
    *ppData = sText.data();
    *piLength = static_cast<int>(sText.size());
    return true;
  }
  // The record as one "vrx:Message" text.
  static bool PrepareText(IXMLAble& record, std::string& sText) {
    CEasyXML xml;
    CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
    if (!record.ToXML(xnRoot)) return false;
    return xml.GetXML(sText);
  }
  // Runs the sending scheduler's due jobs.
  void RunJobs() {
    for (int i = 0; i < 100 && m_scheduler.CountPresentPendingTasks() > 0; ++i) m_scheduler.Poll();
  }
  void ReleaseSenders() {
    for (auto* p : m_vSenders) p->Release();
    m_vSenders.clear();
  }
  CRecordingPacketsSender* LastSender() { return m_vSenders.empty() ? nullptr : m_vSenders.back(); }

  CInjectedClock m_clock;
  CStaticStickyImpl<CScheduler> m_scheduler;
  IConnectionProtocolManagement* m_pManager = nullptr;
  bool m_bSenders = true;
  std::vector<CRecordingPacketsSender*> m_vSenders;
};

// The texts inside every binary chunk of a byte stream, inflated.
inline std::vector<std::string> InflateChunks(const std::string& sStream) {
  std::vector<std::string> vTexts;
  size_t iPos = 0;
  while (iPos + 8 <= sStream.size()) {
    if (sStream.compare(iPos, 4, std::string("\x01\x2A\x53\xE8", 4)) != 0) break;
    uint32_t uiLength = 0;
    for (int i = 0; i < 4; ++i)
      uiLength |= static_cast<uint32_t>(static_cast<unsigned char>(sStream[iPos + 4 + i])) << (8 * i);
    if (iPos + 8 + uiLength > sStream.size()) break;
    std::string sOut(1 << 20, '\0');
    uLongf ulOut = sOut.size();
    if (uncompress(reinterpret_cast<Bytef*>(&sOut[0]), &ulOut,
                   reinterpret_cast<const Bytef*>(sStream.data() + iPos + 8), uiLength) == Z_OK) {
      sOut.resize(ulOut);
      vTexts.push_back(sOut);
    } else {
      vTexts.push_back(sStream.substr(iPos + 8, uiLength));
    }
    iPos += 8 + uiLength;
  }
  return vTexts;
}

// The "vrx:Type" of every maintenance message in the texts, in order.
inline std::vector<std::string> MaintenanceTypes(const std::vector<std::string>& vTexts) {
  std::vector<std::string> vTypes;
  for (const std::string& sText : vTexts) {
    size_t iPos = 0;
    while ((iPos = sText.find("<vrx:MaintenanceMessage", iPos)) != std::string::npos) {
      const size_t iType = sText.find("vrx:Type=\"", iPos);
      if (iType == std::string::npos) break;
      const size_t iEnd = sText.find('"', iType + 10);
      vTypes.push_back(sText.substr(iType + 10, iEnd - iType - 10));
      iPos = iEnd;
    }
  }
  return vTypes;
}

}  // namespace vrxtest
