// The global text logger and the filtering log call (see TextLogger.h).
#include "core/TextLogger.h"

#include <cstdio>

namespace mu {
// Holds the process-wide logger pointer and the printf-style calls that check the severity before
// a logger sees the format.
CGlobalTextLogger g_ptlTextLogger;
}  // namespace mu

void LogTextMessageF(ITextLogger* pLogger, IBaseLogger::Severity eSeverity, const char* szFormat,
                     ...) {
  if (!mu::IsLoggerAccepting(pLogger, eSeverity)) return;
  va_list args;
  va_start(args, szFormat);
  pLogger->LogMessageV(eSeverity, szFormat, args);
  va_end(args);
}

void LogGlobalOrStderrV(IBaseLogger::Severity eSeverity, const char* szFormat, va_list args) {
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  if (pLogger) {
    // An installed logger that refuses the severity ends the call; standard error is used only
    // when there is no logger.
    if (mu::IsLoggerAccepting(pLogger, eSeverity)) pLogger->LogMessageV(eSeverity, szFormat, args);
    return;
  }
  std::vfprintf(stderr, szFormat, args);
  std::fputc('\n', stderr);
}
