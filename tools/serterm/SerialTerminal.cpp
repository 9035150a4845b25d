// The serterm program's steps (see SerialTerminal.h).
#include "tools/serterm/SerialTerminal.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/serialport/LinuxSerialPort.h"
#include "core/FunctionState.h"
#include "core/TextLogger.h"

namespace serterm {
namespace {

// The port's own error lines, one per line on standard error: the tool has
// no log of its own.
class CStandardErrorLogger : public ITextLogger {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  Severity GetLowestLoggerServerity() override { return IBaseLogger::Status; }
  void LogMessage(IBaseLogger::Severity, const char* szMessage) override { dprintf(2, "%s\n", szMessage); }
  void LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) override
      __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, szFormat);
    LogMessageV(eSeverity, szFormat, args);
    va_end(args);
  }
  void LogMessageV(IBaseLogger::Severity, const char* szFormat, va_list args) override
      __attribute__((format(printf, 3, 0))) {
    vdprintf(2, szFormat, args);
    dprintf(2, "\n");
  }
};

// Goes on after a short write and retries after a signal; a write that accepts nothing counts as a
// failure, so the loop cannot spin on it. Zero bytes give true without a write.
bool WriteAll(int fd, const char* pBytes, size_t uiLength) {
  while (uiLength > 0) {
    const ssize_t iWritten = write(fd, pBytes, uiLength);
    if (iWritten < 0 && errno == EINTR) continue;
    if (iWritten <= 0) return false;
    pBytes += iWritten;
    uiLength -= static_cast<size_t>(iWritten);
  }
  return true;
}

void PrintLine(int fd, const char* szLine) {
  (void)WriteAll(fd, szLine, strlen(szLine));
  (void)WriteAll(fd, "\n", 1);
}

// Lives on RunOnPort's stack and is handed to the thread by address, so RunOnPort must join the
// thread before it returns.
struct SReader {
  CLinuxSerialPort* m_pPort;
  int m_fdOutput;
  std::atomic<bool> m_bStop{false};
};

// The reader: every byte received, exactly as received. It ends when told
// to, or when the port reports an error or hang-up (the other side closed);
// the next send then fails.
void* ReaderThreadMain(void* pArg) {
  SReader* pReader = static_cast<SReader*>(pArg);
  char acBuffer[kReceiveBufferSize];
  while (!pReader->m_bStop.load(std::memory_order_acquire)) {
    // Receive gets a limit of 100 so that the loop comes back to the stop flag even while the line
    // is silent.
    const int iCount = pReader->m_pPort->Receive(acBuffer, sizeof(acBuffer), 100);
    if (iCount > 0) {
      // When the output no longer takes data only the reader ends; the sending side goes on until
      // its input ends or a send fails.
      if (!WriteAll(pReader->m_fdOutput, acBuffer, static_cast<size_t>(iCount))) break;
    } else if (iCount < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    }
  }
  return nullptr;
}

}  // namespace

bool CInputLines::Fill() {
  // Moving the unread bytes to the front leaves all free space in one run behind them. NextPiece
  // calls this with at most 32766 bytes waiting, so at least 32770 are free and the read never
  // asks for 0 bytes; a result of 0 therefore means the end of the input.
  if (m_iStart > 0) {
    memmove(m_acBuffer, m_acBuffer + m_iStart, static_cast<size_t>(m_iEnd - m_iStart));
    m_iEnd -= m_iStart;
    m_iStart = 0;
  }
  for (;;) {
    const ssize_t iRead = read(m_fdInput, m_acBuffer + m_iEnd, sizeof(m_acBuffer) - static_cast<size_t>(m_iEnd));
    if (iRead < 0 && errno == EINTR) continue;
    if (iRead <= 0) return false;
    m_iEnd += static_cast<int>(iRead);
    return true;
  }
}

int CInputLines::NextPiece(char* pBuffer) {
  FUNC_STATE_ENTRY("ST::NP");
  for (;;) {
    const int iWaiting = m_iEnd - m_iStart;
    const void* pLineFeed = memchr(m_acBuffer + m_iStart, '\n', static_cast<size_t>(iWaiting));
    int iPiece = 0;
    if (pLineFeed)
      iPiece = static_cast<int>(static_cast<const char*>(pLineFeed) - (m_acBuffer + m_iStart)) + 1;
    // No line feed yet, or one beyond the limit. A line of 40000 bytes including its line feed
    // leaves as 32767 bytes and then 7233; only the last piece carries the line feed.
    if (iPiece == 0 || iPiece > kMaxLinePiece) {
      if (iWaiting >= kMaxLinePiece) iPiece = kMaxLinePiece;
      else if (Fill()) continue;
      else iPiece = iWaiting;  // the end of the input: the unterminated rest
    }
    memcpy(pBuffer, m_acBuffer + m_iStart, static_cast<size_t>(iPiece));
    m_iStart += iPiece;
    return iPiece;
  }
}

// Writes to the descriptor directly and keeps count in iSent, so a partial write resumes at the
// first unsent byte.
bool SendWhole(CLinuxSerialPort& port, const char* pBytes, int iLength) {
  FUNC_STATE_ENTRY("ST::SW");
  const int fd = port.GetDescriptor();
  int iSent = 0;
  while (iSent < iLength) {
    const ssize_t iWritten = write(fd, pBytes + iSent, static_cast<size_t>(iLength - iSent));
    if (iWritten > 0) {
      iSent += static_cast<int>(iWritten);
      continue;
    }
    if (iWritten < 0 && errno == EINTR) continue;
    if (iWritten < 0 && errno == EAGAIN) {
      // A hang-up also ends the wait; the next write then reports it.
      (void)port.CanWrite(100);
      continue;
    }
    // A write that returns 0 sets no errno, so EIO is reported in its place.
    const int iError = iWritten < 0 ? errno : EIO;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to send %d bytes to serial port: (%d) %s",
                    iLength - iSent, iError, strerror(iError));
    return false;
  }
  return true;
}

EExitStatus RunOnPort(CLinuxSerialPort& port, int fdInput, int fdOutput) {
  FUNC_STATE_ENTRY("ST::Run");
  SReader reader;
  reader.m_pPort = &port;
  reader.m_fdOutput = fdOutput;
  pthread_t thread;
  // On failure no thread holds the port, so it can be closed at once without a join.
  if (pthread_create(&thread, nullptr, ReaderThreadMain, &reader) != 0) {
    PrintLine(fdOutput, "Thread creation failure.");
    port.Close();
    return ExitFailure;
  }
  std::unique_ptr<char[]> pLine(new char[kMaxLinePiece + 1]);
  CInputLines input(fdInput);
  bool bSendFailed = false;
  for (;;) {
    const int iLength = input.NextPiece(pLine.get());
    if (iLength == 0) break;
    // The length is at least 1 here, so the index is valid. The replacement is made in place and
    // keeps the length; a piece cut at the limit, or an unterminated last line, gets no carriage
    // return.
    if (pLine[iLength - 1] == '\n') pLine[iLength - 1] = '\r';
    if (!SendWhole(port, pLine.get(), iLength)) {
      bSendFailed = true;
      break;
    }
  }
  // The order matters: stop, join, close. Closing first could let the reader use a descriptor
  // number that has since been given to another file.
  reader.m_bStop.store(true, std::memory_order_release);
  pthread_join(thread, nullptr);
  port.Close();
  if (!bSendFailed) return ExitSuccess;
  PrintLine(fdOutput, "Send failure.");
  return ExitFailure;
}

EExitStatus Run(int iArgCount, char** ppArgs) {
  FUNC_STATE_ENTRY("ST::Main");
  if (iArgCount != 2) {
    dprintf(1, "Usage: %s <device>\n", iArgCount > 0 && ppArgs[0] ? ppArgs[0] : "serterm");
    return ExitFailure;
  }
  static CStandardErrorLogger s_Logger;
  // Set before Open so that the port's error lines have somewhere to go; the logger is static, so
  // the global pointer stays valid after Run returns.
  mu::g_ptlTextLogger = &s_Logger;
  CLinuxSerialPort port;
  if (!port.Open(ppArgs[1], 115200)) {
    PrintLine(1, "Device initialization failure.");
    return ExitFailure;
  }
  return RunOnPort(port, 0, 1);
}

}  // namespace serterm
