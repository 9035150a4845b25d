// The byte stream of the tests: an IInternetConnection whose input the test
// feeds, whose sends it records (and may refuse, or hold back from their
// transport-done handlers until it completes them), and whose status,
// queues, connect and reconnect answers and "peer last heard" time it sets.
//
// Settings are public members the test may change between steps; the input,
// the records and the peer time are behind one lock, so a context may use
// the connection on one thread while the test looks on from another.
// Transport-done handlers are called with that lock released.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Sticky.h"
#include "transport/ConnectionInterfaces.h"

namespace vrxtest {

class CFakeConnection : public IInternetConnection {
 public:
  // One send whose handler has not been told yet.
  struct SHeld {
    IDataTransportHandler* pHandler;
    const void* pData;
    int iLength;
  };
  // One Connect call.
  struct SConnect {
    std::string sHost;
    bool bResolveNames;
    int iPort;
    IConnectionProtocolManagement* pManager;
  };
  // A clock for the "peer last heard" time, raw nanoseconds.
  using PFNNanoseconds = long long (*)();

  explicit CFakeConnection(std::string sLocalAddress = "127.0.0.1", int iLocalPort = 12654)
      : m_sLocalAddress(std::move(sLocalAddress)), m_iLocalPort(iLocalPort) {}

  // ---- Settings ----------------------------------------------------------------------------------

  std::atomic<EConnectionStatus> m_eStatus{ConnectionConnected};
  // GetAvailableWriteQueueLength; a longer send takes nothing.
  std::atomic<int> m_iAvailable{100000};
  std::atomic<int> m_iMax{262144};  // GetMaxWriteQueueLength
  std::atomic<int> m_iQueued{0};    // GetCurrentWriteQueueLength
  std::atomic<long long> m_llDelayNanoseconds{0};  // GetOutputQueueDelayTime
  // Handlers of accepted sends wait for CompleteHeld instead of being told
  // at once.
  std::atomic<bool> m_bHold{false};
  // A receive takes from one Feed at a time (by default fed bytes run
  // together as one stream).
  std::atomic<bool> m_bKeepArrivalsApart{false};
  // The largest read reported at once (0: no limit).
  std::atomic<int> m_iReadLimit{0};
  // A connection that misreports: a non-zero m_iReceiveOverride is what
  // every Receive returns, a non-zero m_iReadQueueLengthOverride what
  // GetAvailableReadQueueLength returns, and m_iReadQueueStatusOverride
  // (when >= 0) what GetReadQueueStatus returns.
  std::atomic<int> m_iReceiveOverride{0};
  std::atomic<int> m_iReadQueueLengthOverride{0};
  std::atomic<int> m_iReadQueueStatusOverride{-1};
  std::atomic<EReconnectResult> m_eReconnectResult{ReconnectNotPossible};
  // What Connect returns, and the status it leaves when it succeeds.
  std::atomic<bool> m_bConnectResult{false};
  std::atomic<EConnectionStatus> m_eStatusAfterConnect{ConnectionConnecting};

  // Sends by call number (from 1) that take nothing.
  void FailSends(std::set<int> setCalls) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_setFailingSends = std::move(setCalls);
  }
  // Keeps the "peer last heard" time on that clock (and hears the peer
  // now); without a clock the time never passes.
  void SetPeerClock(PFNNanoseconds pfnNow) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_pfnNow = pfnNow;
    m_llPeerHeard = pfnNow ? pfnNow() : 0;
  }

  // ---- Input -------------------------------------------------------------------------------------

  void Feed(const std::string& sBytes) {
    if (sBytes.empty()) return;
    std::lock_guard<std::mutex> lock(m_mtx);
    if (!m_bKeepArrivalsApart && !m_dqArrivals.empty())
      m_dqArrivals.back() += sBytes;
    else
      m_dqArrivals.push_back(sBytes);
  }
  // No more input will come (as after the peer's orderly close).
  void End() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bEnded = true;
  }
  int PendingBytes() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    int iBytes = 0;
    for (const std::string& s : m_dqArrivals) iBytes += static_cast<int>(s.size());
    return iBytes;
  }
  // The peer was heard now.
  void HearPeer() {
    std::lock_guard<std::mutex> lock(m_mtx);
    HearPeer_Unprotected();
  }

  // ---- What happened -----------------------------------------------------------------------------

  bool IsOpen() const { return m_eStatus == ConnectionConnected; }
  // Every accepted send, in order.
  std::vector<std::string> Sends() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vSends;
  }
  // The accepted sends as one stream.
  std::string Sent() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::string s;
    for (const std::string& send : m_vSends) s += send;
    return s;
  }
  void ClearSent() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vSends.clear();
  }
  // Tells every held handler (the result given) and forgets them; returns
  // how many there were.
  int CompleteHeld(int iResult = 0) {
    std::vector<SHeld> vHeld;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      vHeld.swap(m_vHeld);
    }
    for (const SHeld& held : vHeld) held.pHandler->HandleTransportDone(held.pData, held.iLength, iResult);
    return static_cast<int>(vHeld.size());
  }
  std::vector<SConnect> Connects() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vConnects;
  }

  std::atomic<int> m_iSendCalls{0};
  std::atomic<int> m_iReceives{0};
  std::atomic<int> m_iLargestReceive{0};  // the largest size a receive that found input was given
  std::atomic<int> m_iDisconnects{0};
  std::atomic<int> m_iReconnects{0};

  // ---- IConnection -------------------------------------------------------------------------------

  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override {
    const int iCall = ++m_iSendCalls;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      if (m_setFailingSends.count(iCall) || m_eStatus != ConnectionConnected || iLength > m_iAvailable)
        return 0;
      m_vSends.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
      if (pHandler && m_bHold) {
        m_vHeld.push_back({pHandler, pData, iLength});
        pHandler = nullptr;
      }
    }
    if (pHandler) pHandler->HandleTransportDone(pData, iLength, 0);
    return iLength;
  }
  int Receive(void* pBuffer, int iSize) override {
    ++m_iReceives;
    if (const int iOverride = m_iReceiveOverride) return iOverride;
    std::lock_guard<std::mutex> lock(m_mtx);
    const int iReadable = Readable_Unprotected();
    if (iReadable <= 0 || iSize <= 0) return 0;
    if (iSize > m_iLargestReceive) m_iLargestReceive = iSize;
    const int iCount = std::min(iSize, iReadable);
    std::string& sFirst = m_dqArrivals.front();
    memcpy(pBuffer, sFirst.data(), static_cast<size_t>(iCount));
    sFirst.erase(0, static_cast<size_t>(iCount));
    if (sFirst.empty()) m_dqArrivals.pop_front();
    HearPeer_Unprotected();
    return iCount;
  }
  EConnectionStatus GetConnectionStatus() override { return m_eStatus; }
  EReconnectResult Reconnect() override {
    ++m_iReconnects;
    return m_eReconnectResult;
  }
  EReadQueueStatus GetReadQueueStatus() override {
    if (const int iOverride = m_iReadQueueStatusOverride; iOverride >= 0)
      return static_cast<EReadQueueStatus>(iOverride);
    std::lock_guard<std::mutex> lock(m_mtx);
    if (Readable_Unprotected() > 0) return ReadQueueHasInput;
    return (m_bEnded || m_eStatus != ConnectionConnected) ? ReadQueueEnded : ReadQueueEmpty;
  }
  int GetAvailableReadQueueLength() override {
    if (const int iOverride = m_iReadQueueLengthOverride) return iOverride;
    std::lock_guard<std::mutex> lock(m_mtx);
    return Readable_Unprotected();
  }
  int GetAvailableWriteQueueLength() override { return m_iAvailable; }
  int GetMaxWriteQueueLength() override { return m_iMax; }
  long long GetOutputQueueDelayTime() override { return m_llDelayNanoseconds; }
  int GetCurrentWriteQueueLength() override { return m_iQueued; }
  void Disconnect() override {
    ++m_iDisconnects;
    m_eStatus = ConnectionDisconnected;
    std::lock_guard<std::mutex> lock(m_mtx);
    m_dqArrivals.clear();
  }

  // ---- IInternetConnection -----------------------------------------------------------------------

  std::string GetLocalAddress() const override { return m_sLocalAddress; }
  int GetLocalPort() const override { return m_iLocalPort; }
  void SetLocalAddress(const char*) override {}
  void SetInterfaceName(const wchar_t*) override {}
  bool Connect(const char* szHost, bool bResolveNames, int iPort,
               IConnectionProtocolManagement* pManager) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vConnects.push_back({szHost ? szHost : "", bResolveNames, iPort, pManager});
    if (!m_bConnectResult) return false;
    m_eStatus = m_eStatusAfterConnect.load();
    if (m_eStatus == ConnectionConnected) HearPeer_Unprotected();
    return true;
  }
  bool HasTimePassedSincePeerNotification(long long llMicroseconds) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_pfnNow && m_pfnNow() - m_llPeerHeard >= llMicroseconds * 1000;
  }

 private:
  // Bytes one receive may take now: nothing while not connected.
  int Readable_Unprotected() const {
    if (m_eStatus != ConnectionConnected || m_dqArrivals.empty()) return 0;
    const int iSize = static_cast<int>(m_dqArrivals.front().size());
    const int iLimit = m_iReadLimit;
    return iLimit > 0 ? std::min(iSize, iLimit) : iSize;
  }
  void HearPeer_Unprotected() {
    if (m_pfnNow) m_llPeerHeard = m_pfnNow();
  }

  const std::string m_sLocalAddress;
  const int m_iLocalPort;
  mutable std::mutex m_mtx;
  std::deque<std::string> m_dqArrivals;
  bool m_bEnded = false;
  std::set<int> m_setFailingSends;
  std::vector<std::string> m_vSends;
  std::vector<SHeld> m_vHeld;
  std::vector<SConnect> m_vConnects;
  PFNNanoseconds m_pfnNow = nullptr;
  long long m_llPeerHeard = 0;
};

// A counted fake (count 0; the holder takes the first reference).
inline CFakeConnection* NewFakeConnection(std::string sLocalAddress = "127.0.0.1", int iLocalPort = 12654) {
  return new AutoDeleteThreadObjectImpl<CFakeConnection>(std::move(sLocalAddress), iLocalPort);
}

// A fake on the test's stack: it counts its references for the test to
// read and is never destroyed through them.
class CStackFakeConnection : public CFakeConnection {
 public:
  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }
  std::atomic<int> m_iRefs{0};
};

}  // namespace vrxtest
