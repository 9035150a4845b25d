// The network configuration's log (see NetConfigLog.h).
#include "links/netconfig/NetConfigLog.h"

#include <cstdarg>

namespace lni {

void LogF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  LogGlobalOrStderrV(eSeverity, szFormat, args);
  va_end(args);
}

}  // namespace lni
