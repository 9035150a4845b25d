// The serial port over termios, waits through poll().
#include "app/serialport/LinuxSerialPort.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"

namespace {

// Drives one serial device through a non-blocking descriptor, with the waiting done by poll. Open
// drops any earlier port, opens the device and has SetBaudRate apply the line settings; Close
// returns the object to its unopened state. Receive, CanRead and CanWrite go through Wait, whose
// three-way result Receive passes on and the other two reduce to yes or no. The object has no
// lock, so its descriptor and rate rely on callers not using it from several threads at once.
struct SSpeed {
  int m_iBaudRate;
  speed_t m_Speed;
};

// termios speeds are codes, not the rates themselves (B9600 is not the number 9600), so a rate has
// to be looked up here and one that is not listed is refused.
const SSpeed s_aSpeeds[] = {
    {0, B0},           {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},         {1200, B1200},
    {1800, B1800},     {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},   {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000}, {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

// szFormat must take a string, an int and a string, in that order. The error number is a parameter
// so that errno is read at the call, before logging can change it.
void LogFailure(const char* szFormat, const char* szWhat, int iError) {
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, szFormat, szWhat, iError, strerror(iError));
}

}  // namespace

// Failure is -1 and not 0, because rate 0 is a valid entry whose code B0 is 0 on Linux.
long CLinuxSerialPort::SpeedOfBaudRate(int iBaudRate) {
  for (const SSpeed& s : s_aSpeeds)
    if (s.m_iBaudRate == iBaudRate) return static_cast<long>(s.m_Speed);
  return -1;
}

CLinuxSerialPort::~CLinuxSerialPort() { Close(); }

int CLinuxSerialPort::Open(const char* szPortName, int iBaudRate) {
  FUNC_STATE_ENTRY("LSP::Init");
  FUNC_STATE_PARAM(szPortName);
  Close();
  m_sPortName = szPortName ? szPortName : "";
  // O_NOCTTY keeps the device from becoming the process's controlling terminal, O_NONBLOCK keeps
  // open from waiting for a carrier, and O_CLOEXEC keeps the descriptor out of programs the
  // process starts.
  m_fd = open(m_sPortName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_fd < 0) {
    LogFailure("Failed to open serial port %s: (%d) %s", m_sPortName.c_str(), errno);
    m_sPortName.clear();
    return 0;
  }
  fcntl(m_fd, F_SETFL, O_NONBLOCK);
  (void)SetBaudRate(iBaudRate);
  return 1;
}

int CLinuxSerialPort::SetBaudRate(int iBaudRate) {
  FUNC_STATE_ENTRY("LSP::SBR");
  FUNC_STATE_PARAM(iBaudRate);
  // m_iBaudRate changes only after tcsetattr has succeeded, so a failed attempt is made again on
  // the next call and not skipped here.
  if (m_fd >= 0 && iBaudRate == m_iBaudRate) return 1;
  const long lSpeed = SpeedOfBaudRate(iBaudRate);
  if (lSpeed < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Invalid baud rate: %d", iBaudRate);
    return 0;
  }
  if (m_fd < 0) return 0;
  struct termios tio;
  // Zeroed flags mean a raw line: no echo, no line editing, no character translation and no flow
  // control. Only 8 data bits, the receiver and CLOCAL, which ignores the modem control lines, are
  // then switched on.
  std::memset(&tio, 0, sizeof(tio));
  tio.c_cflag = static_cast<tcflag_t>(lSpeed) | CS8 | CREAD | CLOCAL;
  tio.c_iflag = IGNPAR;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  // The speed also through the portable calls: some drivers read it there.
  cfsetispeed(&tio, static_cast<speed_t>(lSpeed));
  cfsetospeed(&tio, static_cast<speed_t>(lSpeed));
  // Input received but not yet read is thrown away before the new settings apply.
  tcflush(m_fd, TCIFLUSH);
  if (tcsetattr(m_fd, TCSANOW, &tio) != 0) {
    const int iError = errno;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to set baud rate to %d: (%d) %s", iBaudRate,
                    iError, strerror(iError));
    return 0;
  }
  m_iBaudRate = iBaudRate;
  return 1;
}

void CLinuxSerialPort::Close() {
  FUNC_STATE_ENTRY("LSP::Close");
  if (m_fd < 0) return;
  close(m_fd);
  m_fd = -1;
  // Forgetting the rate matters: reopening at 115200 would otherwise match the old value in
  // SetBaudRate, and the new descriptor would never get its settings.
  m_iBaudRate = 0;
  m_sPortName.clear();
}

// Gives 1 when an asked-for event is there, 0 on timeout and -1 on an error. For POLLIN, input
// together with a hang-up still gives 1, so the remaining bytes can be read; a hang-up alone gives
// -1.
int CLinuxSerialPort::Wait(short sEvents, int iMilliseconds) {
  FUNC_STATE_ENTRY("LSP::W");
  const char* szStage = "poll";
  FUNC_STATE_PARAM(szStage);
  struct pollfd pfd;
  pfd.fd = m_fd;
  pfd.events = sEvents;
  pfd.revents = 0;
  int iResult;
  do {
    // A negative timeout would make poll wait forever, so it becomes 0. After a signal the full
    // time starts again, so the wait can last longer than asked.
    iResult = poll(&pfd, 1, iMilliseconds > 0 ? iMilliseconds : 0);
  } while (iResult < 0 && errno == EINTR);
  if (iResult < 0) return -1;
  if (iResult == 0) return 0;
  if (pfd.revents & sEvents) return 1;
  return -1;
}

int CLinuxSerialPort::CanRead(int iMilliseconds) {
  FUNC_STATE_ENTRY("LSP::CR");
  if (m_fd < 0) return 0;
  return Wait(POLLIN, iMilliseconds) > 0 ? 1 : 0;
}

int CLinuxSerialPort::CanWrite(int iMilliseconds) {
  FUNC_STATE_ENTRY("LSP::CW");
  if (m_fd < 0) return 0;
  return Wait(POLLOUT, iMilliseconds) > 0 ? 1 : 0;
}

int CLinuxSerialPort::Receive(void* pBuffer, int iSize, int iMilliseconds) {
  FUNC_STATE_ENTRY("LSP::RecW");
  if (m_fd < 0 || !pBuffer || iSize < 0) return -1;
  const int iReady = Wait(POLLIN, iMilliseconds);
  // Passes on 0 for a timeout and -1 for an error, a difference that CanRead hides.
  if (iReady <= 0) return iReady;
  return static_cast<int>(read(m_fd, pBuffer, static_cast<size_t>(iSize)));
}

int CLinuxSerialPort::Send(const void* pBytes, int iLength) {
  FUNC_STATE_ENTRY("LSP::SendB");
  if (m_fd < 0 || !pBytes || iLength < 0) return 0;
  if (write(m_fd, pBytes, static_cast<size_t>(iLength)) < 0) {
    const int iError = errno;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to send %d bytes to serial port: (%d) %s",
                    iLength, iError, strerror(iError));
    return 0;
  }
  return 1;
}

int CLinuxSerialPort::Send(const char* szText) {
  FUNC_STATE_ENTRY("LSP::SendC");
  if (m_fd < 0 || !szText) return 0;
  if (write(m_fd, szText, std::strlen(szText)) < 0) {
    LogFailure("Failed to send \"%s\" to serial port: (%d) %s", szText, errno);
    return 0;
  }
  return 1;
}

int CLinuxSerialPort::WaitUntilSent() {
  FUNC_STATE_ENTRY("LSP::WUS");
  if (m_fd < 0) return 0;
  int iResult;
  do {
    // tcdrain blocks until the output has been transmitted and has no time limit; a signal only
    // makes it start again.
    iResult = tcdrain(m_fd);
  } while (iResult != 0 && errno == EINTR);
  return iResult == 0 ? 1 : 0;
}

int CLinuxSerialPort::GetAvailableReadQueueLength() {
  FUNC_STATE_ENTRY("LSP::GARQL");
  if (m_fd < 0) return -1;
  int iBytes = 0;
  // FIONREAD counts the bytes waiting in the driver without taking them out.
  if (ioctl(m_fd, FIONREAD, &iBytes) != 0) return -1;
  return iBytes;
}

bool CLinuxSerialPort::IsOK() {
  FUNC_STATE_ENTRY("LSP::IsOK");
  if (m_fd < 0) return false;
  struct pollfd pfd;
  pfd.fd = m_fd;
  pfd.events = POLLPRI;
  pfd.revents = 0;
  // Does not wait. Urgent data counts as an exception just like an error or hang-up, and a poll
  // that itself fails also makes the port not OK.
  const int iResult = poll(&pfd, 1, 0);
  if (iResult < 0) {
    LogFailure("Failed to get port exceptions from \"%s\": (%d) %s", m_sPortName.c_str(), errno);
    return false;
  }
  if (iResult > 0 && (pfd.revents & (POLLPRI | POLLERR | POLLHUP | POLLNVAL))) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Found port exception at \"%s\".",
                    m_sPortName.c_str());
    return false;
  }
  return true;
}
