// What the AT manager's tests give it in place of a modem: a port whose
// reads hand out scripted blocks ("" gives nothing that time, then what its
// source of more makes, or nothing, once they are used up) and that keeps
// every write, and the manager whose
// waits move a hand clock (when it has one) or, without one, count the long
// waits instead of spending them; and their making and release.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/MultipleLoggers.h"
#include "links/modems/ModemConnectionManagement.h"
#include "records/ConnectionParameters.h"
#include "support/core/hand_clock.h"
#include "transport/ConnectionInterfaces.h"

namespace vrxtest {

class CScriptedPort : public IConnection {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  void Disconnect() override { m_bConnected = false; }
  int GetCurrentWriteQueueLength() override { return 0; }
  int Send(const void* pData, int iLength, IDataTransportHandler*) override {
    m_sSent.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    m_vSent.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return m_iWriteLimit >= 0 ? std::min(iLength, m_iWriteLimit) : iLength;
  }
  int Receive(void* pBuffer, int iSize) override {
    if (m_dqBlocks.empty() && m_fnMore) m_dqBlocks.push_back(m_fnMore());
    if (m_dqBlocks.empty()) return 0;
    const std::string s = m_dqBlocks.front();
    m_dqBlocks.pop_front();
    const int n = std::min(iSize, static_cast<int>(s.size()));
    std::copy(s.data(), s.data() + n, static_cast<char*>(pBuffer));
    return n;
  }
  EConnectionStatus GetConnectionStatus() override { return m_bConnected ? ConnectionConnected : ConnectionDisconnected; }
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override { return ReadQueueEmpty; }
  int GetAvailableReadQueueLength() override { return 0; }
  int GetAvailableWriteQueueLength() override { return 4096; }
  int GetMaxWriteQueueLength() override { return 4096; }
  long long GetOutputQueueDelayTime() override { return 0; }

  std::deque<std::string> m_dqBlocks;
  std::function<std::string()> m_fnMore;  // the next block once those run out (null: none)
  std::string m_sSent;                // every write, in one text
  std::vector<std::string> m_vSent;   // each write
  int m_iWriteLimit = -1;             // the most bytes a write takes (-1: all)
  bool m_bConnected = true;
};

class CWaitCountingManager : public CModemConnectionManagement {
 public:
  explicit CWaitCountingManager(CHandClock* pClock) : CModemConnectionManagement(pClock), m_pHandClock(pClock) {}
  int m_iLongWaits = 0;

 protected:
  void WaitOnTermination(int iMilliseconds) override {
    if (m_pHandClock) {
      m_pHandClock->Advance(iMilliseconds * 1000LL);
    } else if (iMilliseconds >= 1000) {
      ++m_iLongWaits;
    } else {
      CModemConnectionManagement::WaitOnTermination(iMilliseconds);
    }
  }

 private:
  CHandClock* const m_pHandClock;
};

// A counted manager of type T (one reference for the caller) on the
// device, with its parameters and logger.
template <class T>
T* MakeManager(CHandClock* pClock, CCaptureDeviceBehaviorBase* pDevice, SApplicationConnectionParams* pParams,
               IXMLLogger* pLogger) {
  T* pManager = new AutoDeleteThreadObjectImpl<T>(pClock);
  pManager->AddRef();
  pManager->SetCaptureDevice(pDevice);
  pManager->SetConnectionParams(pParams);
  pManager->SetXMLLogger(pLogger);
  return pManager;
}

// Lets go of a manager made by MakeManager (null: nothing) and clears it.
template <class T>
void DropManager(T*& pManager) {
  if (!pManager) return;
  pManager->ReleaseResources();
  pManager->Release();
  pManager = nullptr;
}

}  // namespace vrxtest
