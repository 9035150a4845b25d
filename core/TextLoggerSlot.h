// CTextLoggerSlot: the logger an object is given after it is made and logs
// through from any thread. Set and read under the slot's own lock (a leaf:
// nothing else is taken under it); each line is passed on with that lock
// released, filtered as LogTextMessageF filters (nothing is formatted for a
// logger that is unset or does not want the severity).
#pragma once

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/TextLogger.h"

class CTextLoggerSlot {
 public:
  // pLogger may be null (lines are then dropped); the slot counts a reference.
  void Set(ITextLogger* pLogger);
  CStickyPtr<ITextLogger> Get() const;
  void LogF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));

 private:
  mutable CMutualExclusion m_mtxLogger;
  CStickyPtr<ITextLogger> m_pLogger GUARDED_BY(m_mtxLogger);
};
