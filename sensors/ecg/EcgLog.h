// The ECG's lines go to the global text logger; while none is set they go
// to standard error, so a start-up fault of the front-end is never lost.
#pragma once

#include "core/TextLogger.h"

namespace ecg {

void EcgLog(IBaseLogger::Severity eSeverity, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ecg
