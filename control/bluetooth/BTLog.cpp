// The Bluetooth host's log and address text.
#include "control/bluetooth/BTLog.h"

#include <cstdarg>
#include <cstdio>

#include "core/TextLogger.h"

namespace BT {

// Formats the Bluetooth code's messages for the global text logger, which gets them only if it
// accepts warnings, or for standard error while no logger is set.
void Log(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  if (pLogger) {
    if (mu::IsLoggerAccepting(pLogger, IBaseLogger::Warning)) pLogger->LogMessageV(IBaseLogger::Warning, szFormat, args);
  } else {
    (void)std::vfprintf(stderr, szFormat, args);
    (void)std::fputc('\n', stderr);
  }
  va_end(args);
}

int _ba2str(const unsigned char abAddress[6], char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  const int n = std::snprintf(szBuffer, static_cast<size_t>(iSize), "%2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", abAddress[5], abAddress[4],
                              abAddress[3], abAddress[2], abAddress[1], abAddress[0]);
  // snprintf returns the untruncated length, 17 for an address: a 10-byte buffer yields 9, the
  // characters really stored.
  return n < iSize ? n : iSize - 1;
}

}  // namespace BT
