// A modem's USB serial port (see USBSerialPortConnection.h).
#include "links/modems/USBSerialPortConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>


// Drives a serial port through one non-blocking descriptor, where -1 means closed. Open sets the
// line and remembers the path, which Reconnect uses to open the port again even after Disconnect.
// Send and Receive wait with poll, because the descriptor itself does not block.
CUSBSerialPortConnection::~CUSBSerialPortConnection() { Disconnect(); }

bool CUSBSerialPortConnection::Open(const char* szDevicePath) {
  Disconnect();
  if (!szDevicePath) return false;
  const int iFD = ::open(szDevicePath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (iFD < 0) return false;
  termios tio{};
  // A path that is no terminal fails this call and is still used, without line settings.
  if (tcgetattr(iFD, &tio) == 0) {
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    (void)tcsetattr(iFD, TCSANOW, &tio);
  }
  m_iFD = iFD;
  m_sPath = szDevicePath;
  return true;
}

void CUSBSerialPortConnection::Disconnect() {
  if (m_iFD >= 0) ::close(m_iFD);
  m_iFD = -1;
}

IConnection::EReconnectResult CUSBSerialPortConnection::Reconnect() {
  if (m_sPath.empty()) return ReconnectNotPossible;
  // Copied so that Open is not handed the buffer of the member it assigns.
  const std::string sPath = m_sPath;
  return Open(sPath.c_str()) ? ReconnectStarted : ReconnectFailed;
}

int CUSBSerialPortConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  int iDone = 0;
  const char* p = static_cast<const char*>(pData);
  while (m_iFD >= 0 && iDone < iLength) {
    const ssize_t n = ::write(m_iFD, p + iDone, static_cast<size_t>(iLength - iDone));
    if (n > 0) {
      iDone += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd pfd{m_iFD, POLLOUT, 0};
      // Waits up to 1000 ms for room; after that the write ends short.
      if (::poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLOUT)) continue;
    }
    break;
  }
  // The handler is told on a closed port too: 0 bytes of a non-empty buffer is a short write.
  TellTransportDone(pHandler, pData, iDone, iDone == iLength ? ETransportDone::Success : ETransportDone::FileShortWrite);
  return iDone;
}

int CUSBSerialPortConnection::Receive(void* pBuffer, int iSize) {
  if (m_iFD < 0 || iSize <= 0) return 0;
  pollfd pfd{m_iFD, POLLIN, 0};
  const int iReady = ::poll(&pfd, 1, kReadWaitMs);
  if (iReady <= 0) return 0;
  // A hang-up without data reads as 0, not as an error.
  if (!(pfd.revents & POLLIN)) return (pfd.revents & (POLLERR | POLLNVAL)) ? -1 : 0;
  const ssize_t n = ::read(m_iFD, pBuffer, static_cast<size_t>(iSize));
  if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  return static_cast<int>(n);
}

IConnection::EReadQueueStatus CUSBSerialPortConnection::GetReadQueueStatus() {
  if (m_iFD < 0) return ReadQueueEnded;
  return GetAvailableReadQueueLength() > 0 ? ReadQueueHasInput : ReadQueueEmpty;
}

int CUSBSerialPortConnection::GetAvailableReadQueueLength() {
  int iBytes = 0;
  if (m_iFD < 0 || ::ioctl(m_iFD, FIONREAD, &iBytes) != 0) return 0;
  return iBytes;
}
