// CPrintLogger: prints the formatter's lines to a stream (standard output in
// the program), adding "\r\n" to a line that does not end in a control
// character, and flushing after every line so a reader of the pipe sees
// progress at once. It has no state and counts no references.
#pragma once

#include <cstdio>

#include "core/TextLogger.h"

class CPrintLogger : public ITextLogger {
 public:
  explicit CPrintLogger(FILE* pStream = stdout) : m_pStream(pStream) {}

  int AddRef() override { return 2; }
  int Release() override { return 1; }
  Severity GetLowestLoggerServerity() override { return IBaseLogger::Status; }
  void LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage) override;
  void LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) override
      __attribute__((format(printf, 3, 4)));
  void LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat, va_list args) override
      __attribute__((format(printf, 3, 0)));

 private:
  FILE* m_pStream;
};
