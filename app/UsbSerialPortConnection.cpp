// The modem's USB serial port as a connection.
#include "app/UsbSerialPortConnection.h"

#include <poll.h>

#include "core/SafeStreamBuffer.h"

namespace {

// Passes a modem's byte stream to one CLinuxSerialPort, which makes the system calls for opening,
// reading and writing. Open stores the path and creates the port object; both survive Disconnect,
// so Reconnect can open the same path again. Send and Receive check only that the object exists
// and leave a closed descriptor to the port, while the queries test the descriptor through IsOpen.
constexpr int kWaitMilliseconds = 10;

}  // namespace

bool CUSBSerialPortConnection::Open(const char* szDevicePath) {
  m_sDevicePath = szDevicePath ? szDevicePath : "";
  if (!m_pPort) m_pPort = std::make_unique<CLinuxSerialPort>();
  m_bOpened = !m_sDevicePath.empty() && m_pPort->Open(m_sDevicePath.c_str(), kBaudRate) == 1;
  return m_bOpened;
}

void CUSBSerialPortConnection::Disconnect() {
  if (m_pPort) m_pPort->Close();
  m_bOpened = false;
}

int CUSBSerialPortConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  if (!m_pPort) return -1;
  const bool bSent = m_pPort->Send(pData, iLength) > 0;
  if (pHandler) pHandler->HandleTransportDone(pData, iLength, bSent ? 0 : -1);
  return bSent ? iLength : 0;
}

int CUSBSerialPortConnection::Receive(void* pBuffer, int iSize) {
  if (!m_pPort) return -1;
  return m_pPort->Receive(pBuffer, iSize, kWaitMilliseconds);
}

IConnection::EConnectionStatus CUSBSerialPortConnection::GetConnectionStatus() {
  if (!IsOpen()) return ConnectionDisconnected;
  // poll reports POLLERR, POLLHUP and POLLNVAL without being asked, so only POLLPRI is requested;
  // the zero timeout makes this a check that does not wait.
  struct pollfd pfd = {m_pPort->GetDescriptor(), POLLPRI, 0};
  const int iReady = poll(&pfd, 1, 0);
  if (iReady > 0 && (pfd.revents & (POLLPRI | POLLERR | POLLHUP | POLLNVAL))) return ConnectionDisconnected;
  return ConnectionConnected;
}

IConnection::EReconnectResult CUSBSerialPortConnection::Reconnect() {
  if (m_sDevicePath.empty()) return ReconnectNotPossible;
  // Open assigns to m_sDevicePath, so it is given a copy and not a pointer into the string it
  // overwrites.
  const std::string sPath = m_sDevicePath;
  return Open(sPath.c_str()) ? ReconnectStarted : ReconnectFailed;
}

IConnection::EReadQueueStatus CUSBSerialPortConnection::GetReadQueueStatus() {
  if (!IsOpen()) return ReadQueueEnded;
  // CanRead also gives 0 for a hang-up with no input left, which therefore shows here as an empty
  // queue, not an ended one.
  return m_pPort->CanRead(kWaitMilliseconds) == 1 ? ReadQueueHasInput : ReadQueueEmpty;
}

int CUSBSerialPortConnection::GetAvailableReadQueueLength() {
  if (!IsOpen() || m_pPort->CanRead(kWaitMilliseconds) != 1) return 0;
  return m_pPort->GetAvailableReadQueueLength();
}

int CUSBSerialPortConnection::GetAvailableWriteQueueLength() {
  if (!IsOpen()) return 0;
  return m_pPort->CanWrite(kWaitMilliseconds) == 1 ? -1 : 0;
}
