// The kernel-log monitor (see KernelLogMonitor.h).
#include "app/KernelLogMonitor.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "core/FunctionState.h"
#include "core/SystemActions.h"
#include "core/TextLogger.h"
#include "platform/KernelLogSource.h"

namespace klm {

// Walks the buffer newline by newline, trims each line, drops blank and low-priority ones and
// hands the rest to fnLine, returning how many were handed over. The pointers given to fnLine lead
// into pData and are not null-terminated, so the length must be used.
int SplitKernelLogLines(const char* pData, int iSize, const std::function<void(const char*, int)>& fnLine) {
  FUNC_STATE_ENTRY("KLM::SL");
  FUNC_STATE_PARAM(iSize);
  if (!pData || iSize <= 0) return 0;
  int iPassed = 0;
  int iPos = 0;
  while (iPos < iSize) {
    const void* pNewline = memchr(pData + iPos, '\n', static_cast<size_t>(iSize - iPos));
    // A last line without a newline runs to the end of the data and is handled like the others.
    const int iEnd = pNewline ? static_cast<int>(static_cast<const char*>(pNewline) - pData) : iSize;
    const char* pLine = pData + iPos;
    int iLength = iEnd - iPos;
    // Advanced before the checks below, whose continue statements would otherwise repeat the same
    // line for ever.
    iPos = pNewline ? iEnd + 1 : iSize;
    while (iLength > 0 && static_cast<unsigned char>(pLine[iLength - 1]) < 0x21) --iLength;
    if (iLength == 0) continue;
    // "<4>text" is passed on as "text" and "<6>text" is dropped. A line without this one-digit
    // prefix is passed on whole.
    if (iLength > 2 && pLine[0] == '<' && pLine[1] >= '0' && pLine[1] <= '9' && pLine[2] == '>') {
      if (pLine[1] > '5') continue;  // informational and debug messages
      pLine += 3;
      iLength -= 3;
      // A bare "<4>" has nothing left once the prefix is removed.
      if (iLength == 0) continue;
    }
    fnLine(pLine, iLength);
    ++iPassed;
  }
  return iPassed;
}

}  // namespace klm

// Console logging is turned off only after the log has opened. When opening fails the descriptor
// stays negative, and ReadInput and the destructor then do nothing.
CKernelLogMonitor::CKernelLogMonitor(IKernelLogLineFilter* pFilter) : m_fdKernelLog(-1), m_pFilter(pFilter) {
  FUNC_STATE_ENTRY("KLM::KLM");
  m_acBuffer[0] = '\0';
  m_fdKernelLog = plat::OpenUnitKernelLog();
  if (m_fdKernelLog < 0) {
    // Saved at once, because the calls made for the message may change errno.
    const int iError = errno;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Failed to open kernel messages file \"%s\": %d %s", plat::KernelLogPath().c_str(),
                    iError, strerror(iError));
    return;
  }
  (void)mu::SystemActions().SetConsoleLogging(false);
}

CKernelLogMonitor::~CKernelLogMonitor() {
  FUNC_STATE_ENTRY("KLM::~");
  // Without an open log the constructor never turned console logging off, so there is nothing to
  // restore.
  if (m_fdKernelLog < 0) return;
  close(m_fdKernelLog);
  m_fdKernelLog = -1;
  (void)mu::SystemActions().SetConsoleLogging(true);
}

void* CKernelLogMonitor::ReadInput() {
  FUNC_STATE_ENTRY("KLM::HI");
  int iLength = 0;
  const char* szStage = "read";
  FUNC_STATE_PARAM(iLength);
  FUNC_STATE_PARAM(szStage);
  if (m_fdKernelLog < 0) return nullptr;
  // read(), not the syslog call's read-and-clear: that one keeps a cursor
  // of its own, and this descriptor would stay readable for ever.
  ssize_t n;
  // A signal that interrupts the read is no failure; the read is simply repeated.
  do {
    // The read may fill the whole buffer and adds no terminator, so the length travels with the
    // data from here on.
    n = read(m_fdKernelLog, m_acBuffer, sizeof(m_acBuffer));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int iError = errno;
    // Another reader took the lines first: nothing to do until the next ones.
    if (iError == EAGAIN || iError == EWOULDBLOCK) return nullptr;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Failed to read and clear kernel log buffer: %d %d %s", static_cast<int>(n), iError,
                    strerror(iError));
    return nullptr;
  }
  // A read of 0 bytes passes through harmlessly, as the splitter returns at once for an empty
  // size.
  iLength = static_cast<int>(n);
  szStage = "split";
  SplitLines(m_acBuffer, iLength);
  szStage = "final";
  return nullptr;
}

void CKernelLogMonitor::HandleError() {
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Error event in kernel log monitor.");
}

void CKernelLogMonitor::SplitLines(const char* pData, int iSize) {
  (void)klm::SplitKernelLogLines(pData, iSize, [this](const char* pLine, int iLength) {
    // The precision limits the output to this line, which has no terminator of its own.
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%.*s", iLength, pLine);
    // The filter is optional and sees the line after it was logged, without its priority prefix.
    // The pointer leads into m_acBuffer, which the next read overwrites, so a filter that keeps
    // the text must copy it.
    if (m_pFilter) m_pFilter->HandleKernelLogLine(pLine, iLength);
  });
}
