// Test support shared by every test program: running real tools and python3,
// waiting on other threads, small file and text helpers and a text logger
// that keeps what it was given.
#pragma once

#include <atomic>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/TextLogger.h"

namespace vrxtest {

// Runs a program for real (argv[0] is its path; no shell), even while the
// recorder stands in for the machine's actions. Its standard output goes to
// *pOut when given. Returns the exit status, -1 when it could not run.
int RunTool(const std::vector<std::string>& vArgs, std::string* pOut = nullptr);

// Runs a command line through /bin/sh -c the same way (for pipes,
// redirections and variables); same results as RunTool.
int RunShell(const std::string& sCommand, std::string* pOut = nullptr);
// The standard output of RunShell without the line ends at its end.
std::string ShellOutput(const std::string& sCommand);

// Runs a python3 script (Debian's /usr/bin/python3) with the given text as
// the contents of the file named by sys.argv[1]; returns its standard output
// and reports a test failure when it exits with an error.
std::string RunPython(const std::string& sScript, const std::string& sInput = std::string());

// Polls fnDone (about every millisecond) until it is true; false when it
// is still false after iSeconds. For threads that have no event to wait on.
bool WaitUntil(const std::function<bool()>& fnDone, int iSeconds = 20);

// Makes every folder on the way to the file sPath (the file itself is left
// alone); folders that exist already are fine.
void MakeParentFolders(const std::string& sPath);

// Whole-file helpers; ReadFile gives "" for a missing file.
bool WriteFile(const std::string& sPath, const std::string& sData);
std::string ReadFile(const std::string& sPath);

// UTF-8 <-> wide text through the core conversion.
std::wstring Wide(const std::string& s);
std::string Narrow(const std::wstring& ws);

// The lines of a text, split at '\n' (which is left out); a last line
// without '\n' counts, an empty text has none.
std::vector<std::string> SplitLines(const std::string& s);

// A text logger that keeps each line as "<severity> <text>"; thread-safe.
// Lives as long as the test that made it (its counts are constant).
class CCapturingTextLogger : public ITextLogger {
 public:
  // KeepFromLowest drops lines below the lowest severity, as a real logger
  // does. KeepAllOffered keeps every line it is given, so that a test sees
  // whether the caller itself honoured GetLowestLoggerServerity().
  enum EKeep { KeepFromLowest, KeepAllOffered };

  explicit CCapturingTextLogger(Severity eLowest = Status, EKeep eKeep = KeepFromLowest)
      : m_eLowest(eLowest), m_eKeep(eKeep) {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  Severity GetLowestLoggerServerity() override { return m_eLowest.load(); }
  void SetLowest(Severity eLowest) { m_eLowest.store(eLowest); }
  void LogMessage(Severity eSeverity, const char* szMessage) override;
  void LogMessageF(Severity eSeverity, const char* szFormat, ...) override;
  void LogMessageV(Severity eSeverity, const char* szFormat, va_list args) override;

  std::vector<std::string> Lines() const;
  // The lines so far, removed from the logger.
  std::vector<std::string> TakeLines();
  // True when some line contains sText.
  bool Contains(const std::string& sText) const;
  // True when some line is exactly sLine.
  bool HasLine(const std::string& sLine) const;
  void Clear();

 private:
  std::atomic<Severity> m_eLowest;
  const EKeep m_eKeep;
  mutable std::mutex m_mtx;
  std::vector<std::string> m_vLines;
};

}  // namespace vrxtest
