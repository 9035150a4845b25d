// The network configuration's log (see NetConfigLog.h).
#include "links/netconfig/NetConfigLog.h"

#include <cstdarg>
#include <cstdio>

namespace lni {

void LogF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) {
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  va_list args;
  va_start(args, szFormat);
  if (pLogger) {
    if (mu::IsLoggerAccepting(pLogger, eSeverity)) pLogger->LogMessageV(eSeverity, szFormat, args);
  } else {
    vfprintf(stderr, szFormat, args);
    fputc('\n', stderr);
  }
  va_end(args);
}

}  // namespace lni
