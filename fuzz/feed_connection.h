// The byte stream the conversation fuzz targets feed: an IInternetConnection
// that hands out what was fed, at most m_iLimit bytes per report, takes
// every send, and ends (disconnected, input dropped) on Disconnect.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "transport/ConnectionInterfaces.h"

// A byte stream that hands out what was fed, at most iLimit bytes per report.
class CFeedConnection : public IInternetConnection {
 public:
  void Feed(const uint8_t* p, size_t u) { m_sPending.append(reinterpret_cast<const char*>(p), u); }
  int Send(const void*, int iLength, IDataTransportHandler*) override { return iLength; }
  int Receive(void* pBuffer, int iSize) override {
    const int iCount = std::min(iSize, Readable());
    memcpy(pBuffer, m_sPending.data(), static_cast<size_t>(iCount));
    m_sPending.erase(0, static_cast<size_t>(iCount));
    return iCount;
  }
  EConnectionStatus GetConnectionStatus() override { return m_eStatus; }
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override {
    if (Readable() > 0) return ReadQueueHasInput;
    return m_eStatus == ConnectionConnected ? ReadQueueEmpty : ReadQueueEnded;
  }
  int GetAvailableReadQueueLength() override { return Readable(); }
  int GetAvailableWriteQueueLength() override { return 0; }
  int GetMaxWriteQueueLength() override { return 0; }
  long long GetOutputQueueDelayTime() override { return 0; }
  int GetCurrentWriteQueueLength() override { return 0; }
  void Disconnect() override {
    m_eStatus = ConnectionDisconnected;
    m_sPending.clear();
  }
  std::string GetLocalAddress() const override { return ""; }
  int GetLocalPort() const override { return 0; }
  void SetLocalAddress(const char*) override {}
  void SetInterfaceName(const wchar_t*) override {}
  bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
  bool HasTimePassedSincePeerNotification(long long) override { return false; }
  int m_iLimit = 0;

 private:
  int Readable() const {
    if (m_eStatus != ConnectionConnected) return 0;
    const int iSize = static_cast<int>(std::min<size_t>(m_sPending.size(), 1 << 30));
    return m_iLimit > 0 ? std::min(iSize, m_iLimit) : iSize;
  }
  std::string m_sPending;
  EConnectionStatus m_eStatus = ConnectionConnected;
};
