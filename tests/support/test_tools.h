// Test support shared by every test program: running real tools, small file
// helpers and a text logger that keeps what it was given.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "core/TextLogger.h"

namespace vrxtest {

// Runs a program for real (argv[0] is its path; no shell), even while the
// recorder stands in for the machine's actions. Its standard output goes to
// *pOut when given. Returns the exit status, -1 when it could not run.
int RunTool(const std::vector<std::string>& vArgs, std::string* pOut = nullptr);

// Runs a python3 script (Debian's /usr/bin/python3) with the given text as
// the contents of the file named by sys.argv[1]; returns its standard output
// and reports a test failure when it exits with an error.
std::string RunPython(const std::string& sScript, const std::string& sInput = std::string());

// Whole-file helpers; ReadFile gives "" for a missing file.
bool WriteFile(const std::string& sPath, const std::string& sData);
std::string ReadFile(const std::string& sPath);

// UTF-8 <-> wide text through the core conversion.
std::wstring Wide(const std::string& s);
std::string Narrow(const std::wstring& ws);

// A text logger that keeps each line as "<severity> <text>"; thread-safe.
// Lives as long as the test that made it (its counts are constant).
class CCapturingTextLogger : public ITextLogger {
 public:
  explicit CCapturingTextLogger(Severity eLowest = Status) : m_eLowest(eLowest) {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  Severity GetLowestLoggerServerity() override { return m_eLowest; }
  void LogMessage(Severity eSeverity, const char* szMessage) override;
  void LogMessageF(Severity eSeverity, const char* szFormat, ...) override;
  void LogMessageV(Severity eSeverity, const char* szFormat, va_list args) override;

  std::vector<std::string> Lines() const;
  // The lines so far, removed from the logger.
  std::vector<std::string> TakeLines();
  // True when some line contains sText.
  bool Contains(const std::string& sText) const;

 private:
  Severity m_eLowest;
  mutable std::mutex m_mtx;
  std::vector<std::string> m_vLines;
};

}  // namespace vrxtest
