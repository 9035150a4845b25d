// The ECG's logging: the global logger, else standard error.
#include "sensors/ecg/EcgLog.h"

#include <cstdarg>

namespace ecg {

void EcgLog(IBaseLogger::Severity eSeverity, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  LogGlobalOrStderrV(eSeverity, szFormat, args);
  va_end(args);
}

}  // namespace ecg
