// The ECG's logging: the global logger, else standard error.
#include "sensors/ecg/EcgLog.h"

#include <cstdarg>
#include <cstdio>

namespace ecg {

void EcgLog(IBaseLogger::Severity eSeverity, const char* szFormat, ...) {
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  va_list args;
  va_start(args, szFormat);
  if (pLogger) {
    if (mu::IsLoggerAccepting(pLogger, eSeverity)) pLogger->LogMessageV(eSeverity, szFormat, args);
  } else {
    std::vfprintf(stderr, szFormat, args);
    std::fputc('\n', stderr);
  }
  va_end(args);
}

}  // namespace ecg
