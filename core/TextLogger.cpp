// The global text logger and the filtering log call (see TextLogger.h).
#include "core/TextLogger.h"

namespace mu {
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
