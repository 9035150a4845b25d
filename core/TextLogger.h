// The text logging interface: severities, the interfaces every logger
// implements, and the global text logger through which code without a
// logger of its own reports printf-style lines.
//
// Callers of mu::g_ptlTextLogger read it once into a local pointer, test it
// for null and use that pointer (or pass it to LogTextMessageF); while it is
// unset a line is skipped, except where it must not be lost (start-up, a few
// hardware errors), where the same text goes to standard error instead.
// Build a costly message only after comparing its severity with the
// logger's GetLowestLoggerServerity(); fixed lines may be passed as they are,
// each logger filters by itself.
#pragma once

#include <atomic>
#include <cstdarg>

#include "core/Sticky.h"

class IBaseLogger : public virtual ISticky {
 public:
  enum Severity { Undefined = 0, Status = 1, Warning = 2, Error = 3 };

  // The smallest severity this logger records.
  virtual Severity GetLowestLoggerServerity() = 0;
};

class ITextLogger : public IBaseLogger {
 public:
  virtual void LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage) = 0;
  virtual void LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat,
                           va_list args) __attribute__((format(printf, 3, 0))) = 0;
};

namespace mu {
// True when the logger is set and records messages of this severity: the one
// test to pass before anything is built or formatted for it.
inline bool IsLoggerAccepting(IBaseLogger* pLogger, IBaseLogger::Severity eSeverity) {
  return pLogger && eSeverity >= pLogger->GetLowestLoggerServerity();
}
}  // namespace mu

// Passes the line to pLogger's LogMessageV unless pLogger is null or the
// severity is below the logger's lowest accepted severity; the format is not
// used in either of those cases.
void LogTextMessageF(ITextLogger* pLogger, IBaseLogger::Severity eSeverity, const char* szFormat,
                     ...) __attribute__((format(printf, 3, 4)));

// To the global text logger (filtered as above), or to standard error, one
// line, while none is installed: for layers whose refusals must never be
// silent, tools and tests included.
void LogGlobalOrStderrV(IBaseLogger::Severity eSeverity, const char* szFormat, va_list args)
    __attribute__((format(printf, 2, 0)));

namespace mu {

// The global text logger: reads like a plain ITextLogger* and may be read by
// any thread while another installs it. Readers do not count a reference;
// the application removes it only after the threads that log have stopped.
class CGlobalTextLogger {
 public:
  constexpr CGlobalTextLogger() : m_pLogger(nullptr) {}
  CGlobalTextLogger(const CGlobalTextLogger&) = delete;

  CGlobalTextLogger& operator=(ITextLogger* pLogger) {
    m_pLogger.store(pLogger, std::memory_order_release);
    return *this;
  }
  operator ITextLogger*() const { return m_pLogger.load(std::memory_order_acquire); }
  ITextLogger* operator->() const { return m_pLogger.load(std::memory_order_acquire); }

 private:
  std::atomic<ITextLogger*> m_pLogger;
};

extern CGlobalTextLogger g_ptlTextLogger;

}  // namespace mu
