// The logger slot (see TextLoggerSlot.h).
#include "core/TextLoggerSlot.h"

#include <cstdarg>

// Keeps an exchangeable logger: Set and Get touch the counted pointer under the lock, and LogF
// writes through the copy Get returns.
void CTextLoggerSlot::Set(ITextLogger* pLogger) {
  CMutexProtection lock(m_mtxLogger);
  m_pLogger.Reset(pLogger);
}

CStickyPtr<ITextLogger> CTextLoggerSlot::Get() const {
  CMutexProtection lock(m_mtxLogger);
  return m_pLogger;
}

void CTextLoggerSlot::LogF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) {
  // The copy holds its reference until return, so a concurrent Set cannot release the logger
  // during the call.
  const CStickyPtr<ITextLogger> pLogger = Get();
  if (!mu::IsLoggerAccepting(pLogger.Get(), eSeverity)) return;
  va_list args;
  va_start(args, szFormat);
  pLogger->LogMessageV(eSeverity, szFormat, args);
  va_end(args);
}
