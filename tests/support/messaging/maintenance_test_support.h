// Test stand-ins for the one-second tick and the connections set: one
// injected clock that drives every timer of the process and the hub's
// sending scheduler (CInjectedClock), the fake byte stream set up for the
// tick (NewTickConnection), and a hub with a real scheduler on the injected
// clock that wraps records into message texts and hands out datagram senders
// that keep what they are asked to send (CTickHub).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "core/Scheduler.h"
#include "support/messaging/connection_test_support.h"
#include "support/test_tools.h"
#include "support/transport/fake_connection.h"
#include "support/transport/fake_packets_sender.h"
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

// The fake connection as the tick tests use it: its own local address,
// reconnects that start, and the peer's last word timed on the injected clock.
inline CFakeConnection* NewTickConnection() {
  CFakeConnection* pConnection = NewFakeConnection("127.0.0.9", 51000);
  pConnection->m_iMax = 262104;
  pConnection->m_eReconnectResult = IConnection::ReconnectStarted;
  pConnection->SetPeerClock(&CInjectedClock::Now);
  return pConnection;
}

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
    CFakePacketsSender* p = NewFakePacketsSender(40404);
    m_vSenders.push_back(p);
    p->AddRef();  // kept for inspection
    return p;
  }
  bool PrepareMessage(IXMLAble& record, std::string& sText, CMemBlockPtr&, const void** ppData,
                      int* piLength) override {
    if (!PrepareText(record, sText)) return false;
    *ppData = sText.data();
    *piLength = static_cast<int>(sText.size());
    return true;
  }
  // Runs the sending scheduler's due jobs.
  void RunJobs() {
    for (int i = 0; i < 100 && m_scheduler.CountPresentPendingTasks() > 0; ++i) m_scheduler.Poll();
  }
  void ReleaseSenders() {
    for (auto* p : m_vSenders) p->Release();
    m_vSenders.clear();
  }
  CFakePacketsSender* LastSender() { return m_vSenders.empty() ? nullptr : m_vSenders.back(); }

  CInjectedClock m_clock;
  CStaticStickyImpl<CScheduler> m_scheduler;
  IConnectionProtocolManagement* m_pManager = nullptr;
  bool m_bSenders = true;
  std::vector<CFakePacketsSender*> m_vSenders;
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
    std::string sOut;
    vTexts.push_back(InflateZlib(sStream.data() + iPos + 8, uiLength, &sOut) ? sOut
                                                                              : sStream.substr(iPos + 8, uiLength));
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
