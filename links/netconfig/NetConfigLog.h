// The log of the network configuration and its launchers: the global text
// logger, or standard error while none is installed, so that a refused
// setting is never silent.
#pragma once

#include "core/TextLogger.h"

namespace lni {

void LogF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

}  // namespace lni
