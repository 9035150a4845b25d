// The datagram sender of the tests: an IPacketsSender that keeps every
// datagram it is asked to send (trailing buffers joined), records its target,
// and tells transport-done handlers at once, or only when the test completes
// the held sends (or its Disconnect ends them, told that nothing was sent);
// with m_bFail it sends nothing and says so.
//
// The datagrams, the target and the held sends are behind one lock, so a
// context may send on one thread while the test looks on from another.
// Handlers are called with that lock released.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Sticky.h"
#include "transport/ConnectionInterfaces.h"

namespace vrxtest {

class CFakePacketsSender : public IPacketsSender {
 public:
  explicit CFakePacketsSender(int iLocalPort = 12655) : m_iLocalPort(iLocalPort) {}

  // ---- Settings ----------------------------------------------------------------------------------

  std::atomic<bool> m_bFail{false};  // sends take nothing (TDE_UdpNothingSent)
  std::atomic<bool> m_bHold{false};  // handlers wait for CompleteHeld

  // ---- IPacketsSender ----------------------------------------------------------------------------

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
    const int iSent = static_cast<int>(sDatagram.size());
    if (m_bFail) {
      if (pHandler) pHandler->HandleTransportDone(pData, 0, TDE_UdpNothingSent);
      return 0;
    }
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vDatagrams.push_back(std::move(sDatagram));
      if (pHandler && m_bHold) {
        m_vHeld.push_back({pHandler, pData, iSent});
        pHandler = nullptr;
      }
    }
    if (pHandler) pHandler->HandleTransportDone(pData, iSent, 0);
    return iSent;
  }
  const char* GetPreciseRemoteAddress() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sTarget.c_str();
  }
  int GetLocalPortNumber() override { return m_iLocalPort; }
  bool IsReadyToSend() override { return true; }
  // Held sends never leave: their handlers hear so, as a real sender's would
  // when it closes.
  void Disconnect() override {
    ++m_iDisconnects;
    std::vector<SHeld> vHeld;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      vHeld.swap(m_vHeld);
    }
    for (auto& held : vHeld) held.pHandler->HandleTransportDone(held.pData, 0, TDE_UdpNothingSent);
  }

  // ---- What the test reads -----------------------------------------------------------------------

  // Tells every held handler (with success) and forgets them; returns how
  // many there were.
  int CompleteHeld() {
    std::vector<SHeld> vHeld;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      vHeld.swap(m_vHeld);
    }
    for (auto& held : vHeld) held.pHandler->HandleTransportDone(held.pData, held.iLength, 0);
    return static_cast<int>(vHeld.size());
  }
  std::vector<std::string> Datagrams() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vDatagrams;
  }
  // The datagrams so far, removed from the sender.
  std::vector<std::string> TakeDatagrams() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<std::string> v;
    v.swap(m_vDatagrams);
    return v;
  }
  // The wire types of the datagrams sent so far.
  std::vector<int> Types() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<int> v;
    for (auto& s : m_vDatagrams) v.push_back(s.size() > 3 ? static_cast<unsigned char>(s[3]) : -1);
    return v;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vDatagrams.clear();
  }
  std::string Target() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sTarget;
  }
  int TargetPort() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iTargetPort;
  }

  std::atomic<int> m_iDisconnects{0};

 private:
  struct SHeld {
    IDataTransportHandler* pHandler;
    const void* pData;
    int iLength;
  };

  const int m_iLocalPort;
  std::mutex m_mtx;
  std::string m_sTarget;
  int m_iTargetPort = 0;
  std::vector<std::string> m_vDatagrams;
  std::vector<SHeld> m_vHeld;
};

// Makes a counted sender (count 0; the holder takes references).
inline CFakePacketsSender* NewFakePacketsSender(int iLocalPort = 12655) {
  return new AutoDeleteThreadObjectImpl<CFakePacketsSender>(iLocalPort);
}

}  // namespace vrxtest
