// Line printing for the volformat tool (see PrintLogger.h).
#include "tools/volformat/PrintLogger.h"

#include <cstring>

namespace {
// A text whose last character is printable gets the line end added.
bool NeedsLineEnd(const char* szText) {
  const size_t uiLength = strlen(szText);
  return uiLength == 0 || static_cast<unsigned char>(szText[uiLength - 1]) > 31;
}
}  // namespace

void CPrintLogger::LogMessage(IBaseLogger::Severity, const char* szMessage) {
  fputs(szMessage, m_pStream);
  if (NeedsLineEnd(szMessage)) fputs("\r\n", m_pStream);
  fflush(m_pStream);
}

void CPrintLogger::LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  LogMessageV(eSeverity, szFormat, args);
  va_end(args);
}

void CPrintLogger::LogMessageV(IBaseLogger::Severity, const char* szFormat, va_list args) {
  vfprintf(m_pStream, szFormat, args);
  if (NeedsLineEnd(szFormat)) fputs("\r\n", m_pStream);
  fflush(m_pStream);
}
