// CUSBSerialPortConnection: the byte-stream connection over a modem's USB
// serial device node at 115200 baud, which the modem command threads open
// their AT ports with. Its queries wait at most 10 ms. Created wrapped in
// AutoDeleteThreadObjectImpl (the count); used by the one modem thread that
// opened it, so it takes no lock of its own.
#pragma once

#include <memory>
#include <string>

#include "app/serialport/LinuxSerialPort.h"
#include "app/ModemManagers.h"

class CUSBSerialPortConnection : public IUSBSerialPortConnection {
 public:
  static constexpr int kBaudRate = 115200;

  // Stores the path, makes the port object on first use and opens it;
  // whether it opened.
  bool Open(const char* szDevicePath) override;

  // IDisconnectable: closes the port (the object stays).
  void Disconnect() override;
  // ILink
  int GetCurrentWriteQueueLength() override { return 0; }
  // IConnection. Send writes the bytes in one call (the handler, when
  // given, is told 0 or -1): the length, or 0 on failure; -1 before Open.
  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
  // Waits up to 10 ms and reads once: the count, 0 when nothing came, -1
  // on an error or hang-up and before Open.
  int Receive(void* pBuffer, int iSize) override;
  // Disconnected before Open, when closed, or while the port reports an
  // error or hang-up; connected otherwise.
  EConnectionStatus GetConnectionStatus() override;
  // Reopens the stored path: started (0) or failed (1); not possible (2)
  // when no path was ever given.
  EReconnectResult Reconnect() override;
  EReadQueueStatus GetReadQueueStatus() override;
  // The bytes the driver holds when input comes within 10 ms (-1 when the
  // query fails); 0 otherwise.
  int GetAvailableReadQueueLength() override;
  // -1 (no limit) when the port takes output within 10 ms; 0 otherwise.
  int GetAvailableWriteQueueLength() override;
  int GetMaxWriteQueueLength() override { return 0; }
  long long GetOutputQueueDelayTime() override { return 0; }

 private:
  bool IsOpen() const { return m_pPort && m_pPort->GetDescriptor() >= 0; }

  bool m_bOpened = false;
  std::unique_ptr<CLinuxSerialPort> m_pPort;
  std::string m_sDevicePath;
};
