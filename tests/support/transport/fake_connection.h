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

  explicit CFakeConnection(std::string sLocalAddress = "127.0.0.1", int iLocalPort = 12654);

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
  void FailSends(std::set<int> setCalls);
  // Keeps the "peer last heard" time on that clock (and hears the peer
  // now); without a clock the time never passes.
  void SetPeerClock(PFNNanoseconds pfnNow);

  // ---- Input -------------------------------------------------------------------------------------

  void Feed(const std::string& sBytes);
  // No more input will come (as after the peer's orderly close).
  void End();
  int PendingBytes() const;
  // The peer was heard now.
  void HearPeer();

  // ---- What happened -----------------------------------------------------------------------------

  bool IsOpen() const;
  // Every accepted send, in order.
  std::vector<std::string> Sends() const;
  // The accepted sends as one stream.
  std::string Sent() const;
  void ClearSent();
  // Tells every held handler (the result given) and forgets them; returns
  // how many there were.
  int CompleteHeld(int iResult = 0);
  std::vector<SConnect> Connects() const;

  std::atomic<int> m_iSendCalls{0};
  // Calls of GetAvailableWriteQueueLength.
  std::atomic<int> m_iRoomQueries{0};
  std::atomic<int> m_iReceives{0};
  std::atomic<int> m_iLargestReceive{0};  // the largest size a receive that found input was given
  std::atomic<int> m_iDisconnects{0};
  std::atomic<int> m_iReconnects{0};

  // ---- IConnection -------------------------------------------------------------------------------

  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
  int Receive(void* pBuffer, int iSize) override;
  EConnectionStatus GetConnectionStatus() override;
  EReconnectResult Reconnect() override;
  EReadQueueStatus GetReadQueueStatus() override;
  int GetAvailableReadQueueLength() override;
  int GetAvailableWriteQueueLength() override;
  int GetMaxWriteQueueLength() override;
  long long GetOutputQueueDelayTime() override;
  int GetCurrentWriteQueueLength() override;
  void Disconnect() override;

  // ---- IInternetConnection -----------------------------------------------------------------------

  std::string GetLocalAddress() const override;
  int GetLocalPort() const override;
  void SetLocalAddress(const char*) override;
  void SetInterfaceName(const wchar_t*) override;
  bool Connect(const char* szHost, bool bResolveNames, int iPort,
               IConnectionProtocolManagement* pManager) override;
  bool HasTimePassedSincePeerNotification(long long llMicroseconds) override;
  bool HoldInput(bool bHold) override {
    m_bInputHeld.store(bHold);
    return true;
  }
  // The last HoldInput.
  std::atomic<bool> m_bInputHeld{false};

 private:
  // Bytes one receive may take now: nothing while not connected.
  int Readable_Unprotected() const;
  void HearPeer_Unprotected();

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
CFakeConnection* NewFakeConnection(std::string sLocalAddress = "127.0.0.1", int iLocalPort = 12654);

// A fake on the test's stack: it counts its references for the test to
// read and is never destroyed through them.
class CStackFakeConnection : public CFakeConnection {
 public:
  int AddRef() override;
  int Release() override;
  std::atomic<int> m_iRefs{0};
};

}  // namespace vrxtest
