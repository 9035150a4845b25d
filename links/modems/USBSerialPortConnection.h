// CUSBSerialPortConnection: a modem's USB serial port (a tty, raw, 115200
// baud) as the connection the managers talk through. A read waits up to
// 10 ms for data; a write goes out whole or is reported short. Without the
// board, the port paths under the unit's root are links to pseudo-terminals.
//
// One user at a time (the modem's thread); no lock.
#pragma once

#include <string>

#include "links/modems/ModemInterfaces.h"

class CUSBSerialPortConnection : public IUSBSerialPortConnection {
 public:
  // The wait of one Receive for its first byte.
  static constexpr int kReadWaitMs = 10;
  // Made as AutoDeleteThreadObjectImpl<CUSBSerialPortConnection>.
  CUSBSerialPortConnection() = default;
  CUSBSerialPortConnection(const CUSBSerialPortConnection&) = delete;
  CUSBSerialPortConnection& operator=(const CUSBSerialPortConnection&) = delete;

  bool Open(const char* szDevicePath) override;
  void Disconnect() override;
  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
  // The bytes read within 10 ms; 0 when none came or the port is closed, -1
  // on a read error.
  int Receive(void* pBuffer, int iSize) override;
  EConnectionStatus GetConnectionStatus() override {
    return m_iFD >= 0 ? ConnectionConnected : ConnectionDisconnected;
  }
  EReconnectResult Reconnect() override;
  EReadQueueStatus GetReadQueueStatus() override;
  int GetAvailableReadQueueLength() override;
  int GetAvailableWriteQueueLength() override { return m_iFD >= 0 ? 4096 : 0; }
  int GetMaxWriteQueueLength() override { return 4096; }
  long long GetOutputQueueDelayTime() override { return 0; }
  int GetCurrentWriteQueueLength() override { return 0; }

 protected:
  ~CUSBSerialPortConnection() override;

 private:
  int m_iFD = -1;
  std::string m_sPath;
};
