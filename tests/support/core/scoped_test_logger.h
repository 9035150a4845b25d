// The text logger of the tests: it keeps every line it is offered with its
// severity, and stands as the global text logger (mu::g_ptlTextLogger) for
// as long as it lives, putting back the logger it found when it goes.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/TextLogger.h"

namespace vrxtest {

// Keeps every line it is offered, whatever its severity, so that a test sees
// whether the caller itself honoured GetLowestLoggerServerity(); the lowest
// severity it reports is the one it was given. Thread-safe. Lives as long as
// the test that made it (its counts are constant).
class CScopedTestLogger : public ITextLogger {
 public:
  // InstallLater leaves the global logger alone until Install (for tests of
  // the global logger itself); the logger found at construction is put back
  // by Restore and on destruction either way.
  enum EInstall { InstallNow, InstallLater };

  explicit CScopedTestLogger(Severity eLowest = Undefined, EInstall eInstall = InstallNow)
      : m_eLowest(eLowest), m_pPrevious(mu::g_ptlTextLogger) {
    if (eInstall == InstallNow) Install();
  }
  ~CScopedTestLogger() override { Restore(); }
  CScopedTestLogger(const CScopedTestLogger&) = delete;
  CScopedTestLogger& operator=(const CScopedTestLogger&) = delete;

  // Becomes the global text logger.
  void Install() { mu::g_ptlTextLogger = this; }
  // Puts back the global text logger found at construction.
  void Restore() { mu::g_ptlTextLogger = m_pPrevious; }

  int AddRef() override { return 2; }
  int Release() override { return 1; }
  Severity GetLowestLoggerServerity() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_eLowest;
  }
  void SetLowest(Severity eLowest) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_eLowest = eLowest;
  }
  void LogMessage(Severity eSeverity, const char* szMessage) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vLines.emplace_back(eSeverity, szMessage ? szMessage : "");
  }
  void LogMessageF(Severity eSeverity, const char* szFormat, ...) override {
    va_list args;
    va_start(args, szFormat);
    LogMessageV(eSeverity, szFormat, args);
    va_end(args);
  }
  void LogMessageV(Severity eSeverity, const char* szFormat, va_list args) override {
    va_list copy;
    va_copy(copy, args);
    const int iLength = vsnprintf(nullptr, 0, szFormat, copy);
    va_end(copy);
    std::string sLine(iLength > 0 ? static_cast<size_t>(iLength) : 0u, '\0');
    if (iLength > 0) vsnprintf(&sLine[0], sLine.size() + 1, szFormat, args);
    LogMessage(eSeverity, sLine.c_str());
  }

  // Each line as "<severity number> <text>".
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return Format(m_vLines);
  }
  // The lines so far, removed from the logger.
  std::vector<std::string> TakeLines() {
    std::vector<std::pair<Severity, std::string>> vTaken;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      vTaken.swap(m_vLines);
    }
    return Format(vTaken);
  }
  // True when some line ("<severity> <text>") contains sText.
  bool Contains(const std::string& sText) const {
    for (const std::string& s : Lines())
      if (s.find(sText) != std::string::npos) return true;
    return false;
  }
  // True when some line is exactly sLine ("<severity> <text>").
  bool HasLine(const std::string& sLine) const {
    for (const std::string& s : Lines())
      if (s == sLine) return true;
    return false;
  }
  // Lines of that severity whose text contains sText.
  int Count(Severity eSeverity, const std::string& sText) const {
    std::lock_guard<std::mutex> lock(m_mtx);
    int iCount = 0;
    for (const auto& line : m_vLines)
      if (line.first == eSeverity && line.second.find(sText) != std::string::npos) ++iCount;
    return iCount;
  }
  // Lines of that severity or above.
  int CountAtLeast(Severity eSeverity) const {
    std::lock_guard<std::mutex> lock(m_mtx);
    int iCount = 0;
    for (const auto& line : m_vLines)
      if (line.first >= eSeverity) ++iCount;
    return iCount;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vLines.clear();
  }

 private:
  static std::vector<std::string> Format(const std::vector<std::pair<Severity, std::string>>& vLines) {
    std::vector<std::string> v;
    v.reserve(vLines.size());
    for (const auto& line : vLines) v.push_back(std::to_string(static_cast<int>(line.first)) + " " + line.second);
    return v;
  }

  mutable std::mutex m_mtx;
  Severity m_eLowest;
  ITextLogger* const m_pPrevious;
  std::vector<std::pair<Severity, std::string>> m_vLines;
};

}  // namespace vrxtest
