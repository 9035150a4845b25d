// The XML logger interface and the fan-out logger.
//
// Diagnostics reach two kinds of logger: text loggers take printf-style lines
// (core/TextLogger.h), XML loggers take XML log messages
// (core/XmlLogMessage.h). CMultipleLoggers is both: the application installs
// it as the global text logger and hands it to subsystems as their XML
// logger, and it forwards every message to the loggers registered with it.
// It filters nothing itself; each registered logger applies its own lowest
// severity.
//
// Delivery takes the lock only to copy the registered pointers into a
// snapshot on the stack (each with a reference, so a logger stays alive while
// it is called even when UnregisterLoggers runs meanwhile); up to five
// loggers of a kind are copied without allocating.
#pragma once

#include <cstdarg>
#include <vector>

#include "core/Locks.h"
#include "core/PredictedAllocator.h"
#include "core/TextLogger.h"

class CEasyXML;

class IXMLLogger : public IBaseLogger {
 public:
  virtual void LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xmlMessage) = 0;
};

// A snapshot of XML loggers, each holding one reference, used on the stack
// while one message is delivered. Neither copied nor moved: the first five
// pointers live inside the object.
class CXMLLoggersVector {
 public:
  CXMLLoggersVector();
  ~CXMLLoggersVector();
  CXMLLoggersVector(const CXMLLoggersVector&) = delete;
  CXMLLoggersVector& operator=(const CXMLLoggersVector&) = delete;

  // AddRef, then append.
  void Add(IXMLLogger* pLogger);
  // Release each, then empty.
  void Clear();
  // The message to each logger, in order.
  void LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xmlMessage);
  int GetCount() const { return static_cast<int>(m_vLoggers.size()); }
  IXMLLogger* At(int iIndex) const { return m_vLoggers[static_cast<size_t>(iIndex)]; }
  // True while the pointers are kept inside the object (no heap storage).
  bool IsStoredInside() const;

 private:
  std::vector<IXMLLogger*, PredictedAllocator<IXMLLogger*, 5>> m_vLoggers;
};

// The same for text loggers.
class CTextLoggersVector {
 public:
  CTextLoggersVector();
  ~CTextLoggersVector();
  CTextLoggersVector(const CTextLoggersVector&) = delete;
  CTextLoggersVector& operator=(const CTextLoggersVector&) = delete;

  void Add(ITextLogger* pLogger);
  void Clear();
  void LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage);
  // Each logger gets the format with its own copy of the argument list.
  void LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat, va_list args)
      __attribute__((format(printf, 3, 0)));
  int GetCount() const { return static_cast<int>(m_vLoggers.size()); }
  ITextLogger* At(int iIndex) const { return m_vLoggers[static_cast<size_t>(iIndex)]; }
  bool IsStoredInside() const;

 private:
  std::vector<ITextLogger*, PredictedAllocator<ITextLogger*, 5>> m_vLoggers;
};

// The fan-out logger. Created as AutoDeleteThreadObjectImpl<CMultipleLoggers>
// (or embedded with CStaticStickyImpl); any thread may log at any time.
class CMultipleLoggers : public IXMLLogger, public ITextLogger {
 public:
  CMultipleLoggers();
  // UnregisterLoggers.
  virtual ~CMultipleLoggers();
  CMultipleLoggers(const CMultipleLoggers&) = delete;
  CMultipleLoggers& operator=(const CMultipleLoggers&) = delete;

  // A logger already registered is ignored; otherwise it gets a reference
  // and is appended. An object of both kinds is registered once in each list.
  void RegisterTextLogger(ITextLogger* pLogger);
  void RegisterXMLLogger(IXMLLogger* pLogger);
  // Releases every XML logger, then every text logger, and empties both
  // lists; the fan-out stays usable and then drops everything.
  void UnregisterLoggers();

  // The minimum of Error and the lowest severities of all registered loggers.
  IBaseLogger::Severity GetLowestLoggerServerity() override;

  // Append every registered logger of the kind to the snapshot (each with a
  // reference); false when the lock could not be had.
  bool ToXMLLoggers(CXMLLoggersVector& vLoggers);
  bool ToTextLoggers(CTextLoggersVector& vLoggers);

  void LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xmlMessage) override;
  void LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage) override;
  void LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) override
      __attribute__((format(printf, 3, 4)));
  void LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat, va_list args) override
      __attribute__((format(printf, 3, 0)));

 private:
  CMutualExclusion m_mtxLock;  // guards both lists
  std::vector<CStickyPtr<IXMLLogger>> m_vXMLLoggers GUARDED_BY(m_mtxLock);
  std::vector<CStickyPtr<ITextLogger>> m_vTextLoggers GUARDED_BY(m_mtxLock);
};
