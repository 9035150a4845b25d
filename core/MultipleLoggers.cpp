// The fan-out logger and its snapshot lists (see MultipleLoggers.h).
#include "core/MultipleLoggers.h"

#include <algorithm>

#include "core/FunctionState.h"

namespace {

// Room for five pointers inside the list: reserving it first makes the first
// (and only) allocation of up to five entries the inside room.
constexpr size_t SNAPSHOT_ROOM = 5;

// Tells whether a list keeps its elements in its own bytes or in a separate allocation, by testing
// where its data pointer lies. The range is half-open, so data starting right behind the object
// counts as outside.
template <class TVector>
bool IsInsideObject(const TVector& v, const void* pObject, size_t nObjectSize) {
  const char* pData = reinterpret_cast<const char*>(v.data());
  const char* pStart = static_cast<const char*>(pObject);
  return pData >= pStart && pData < pStart + nObjectSize;
}

}  // namespace

// ---- Snapshots ---------------------------------------------------------------------

CXMLLoggersVector::CXMLLoggersVector() { m_vLoggers.reserve(SNAPSHOT_ROOM); }

// Gives the references back on every way out of the logging call that built the snapshot.
CXMLLoggersVector::~CXMLLoggersVector() { Clear(); }

// The list holds raw pointers, so the reference taken here is what keeps a logger alive until
// Clear. ToXMLLoggers calls this under the fan-out's lock, while the registered entry still holds
// its own reference.
void CXMLLoggersVector::Add(IXMLLogger* pLogger) {
  if (!pLogger) return;
  pLogger->AddRef();
  m_vLoggers.push_back(pLogger);
}

void CXMLLoggersVector::Clear() {
  // A logger unregistered since the snapshot was taken may lose its last reference here, so the
  // pointers must not be used after this loop.
  for (IXMLLogger* pLogger : m_vLoggers) pLogger->Release();
  m_vLoggers.clear();
}

// Runs in registration order on the calling thread. The severity is passed on untested, so
// filtering is left to each logger.
void CXMLLoggersVector::LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xmlMessage) {
  for (IXMLLogger* pLogger : m_vLoggers) pLogger->LogMessage(eSeverity, xmlMessage);
}

bool CXMLLoggersVector::IsStoredInside() const { return IsInsideObject(m_vLoggers, this, sizeof(*this)); }

CTextLoggersVector::CTextLoggersVector() { m_vLoggers.reserve(SNAPSHOT_ROOM); }

CTextLoggersVector::~CTextLoggersVector() { Clear(); }

void CTextLoggersVector::Add(ITextLogger* pLogger) {
  if (!pLogger) return;
  pLogger->AddRef();
  m_vLoggers.push_back(pLogger);
}

void CTextLoggersVector::Clear() {
  for (ITextLogger* pLogger : m_vLoggers) pLogger->Release();
  m_vLoggers.clear();
}

void CTextLoggersVector::LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage) {
  for (ITextLogger* pLogger : m_vLoggers) pLogger->LogMessage(eSeverity, szMessage);
}

// Hands the format and arguments on unformatted, so each logger builds its own text. The caller's
// args is only copied from, and ending it remains the caller's task.
void CTextLoggersVector::LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat,
                                     va_list args) {
  for (ITextLogger* pLogger : m_vLoggers) {
    // A va_list is consumed by its reader: every logger gets its own copy.
    va_list argsCopy;
    va_copy(argsCopy, args);
    pLogger->LogMessageV(eSeverity, szFormat, argsCopy);
    va_end(argsCopy);
  }
}

bool CTextLoggersVector::IsStoredInside() const { return IsInsideObject(m_vLoggers, this, sizeof(*this)); }

// ---- Fan-out -----------------------------------------------------------------------

CMultipleLoggers::CMultipleLoggers() = default;

CMultipleLoggers::~CMultipleLoggers() {
  FUNC_STATE_ENTRY("ML::~");
  UnregisterLoggers();
}

// Registering the same pointer twice has no further effect, so a logger gets each message once.
// The text and XML lists are checked separately: an object registered in both receives both kinds
// of message.
void CMultipleLoggers::RegisterTextLogger(ITextLogger* pLogger) {
  FUNC_STATE_ENTRY("ML::RTL");
  if (!pLogger) return;
  CMutexProtection lock(m_mtxLock);
  for (const CStickyPtr<ITextLogger>& pKnown : m_vTextLoggers)
    if (pKnown.Get() == pLogger) return;
  m_vTextLoggers.emplace_back(pLogger);
}

void CMultipleLoggers::RegisterXMLLogger(IXMLLogger* pLogger) {
  FUNC_STATE_ENTRY("ML::RXL");
  if (!pLogger) return;
  CMutexProtection lock(m_mtxLock);
  for (const CStickyPtr<IXMLLogger>& pKnown : m_vXMLLoggers)
    if (pKnown.Get() == pLogger) return;
  m_vXMLLoggers.emplace_back(pLogger);
}

// A snapshot taken before the swap keeps its own references, so its loggers can still receive a
// message after this returns.
void CMultipleLoggers::UnregisterLoggers() {
  FUNC_STATE_ENTRY("ML::UL");
  // The references are given back with the lock released: a logger whose
  // last reference goes may log (to this fan-out, too) while it is destroyed.
  std::vector<CStickyPtr<IXMLLogger>> vXMLLoggers;
  std::vector<CStickyPtr<ITextLogger>> vTextLoggers;
  {
    CMutexProtection lock(m_mtxLock);
    vXMLLoggers.swap(m_vXMLLoggers);
    vTextLoggers.swap(m_vTextLoggers);
  }
  vXMLLoggers.clear();
  vTextLoggers.clear();
}

// Gives the least severe level that some registered logger accepts: with one at Warning and one at
// Error, the result is Warning. With no loggers it is Error, the starting value. Unlike logging,
// this calls the loggers while the lock is held.
IBaseLogger::Severity CMultipleLoggers::GetLowestLoggerServerity() {
  CMutexProtection lock(m_mtxLock);
  IBaseLogger::Severity eLowest = IBaseLogger::Error;
  for (const CStickyPtr<IXMLLogger>& pLogger : m_vXMLLoggers)
    eLowest = std::min(eLowest, pLogger->GetLowestLoggerServerity());
  for (const CStickyPtr<ITextLogger>& pLogger : m_vTextLoggers)
    eLowest = std::min(eLowest, pLogger->GetLowestLoggerServerity());
  return eLowest;
}

// Copies the list under the lock so that the loggers can be called after it is released. If
// Lock(10) fails, vLoggers is left as it was and false is returned, and the logging call then
// skips the message.
bool CMultipleLoggers::ToXMLLoggers(CXMLLoggersVector& vLoggers) {
  if (!m_mtxLock.Lock(10)) return false;
  for (const CStickyPtr<IXMLLogger>& pLogger : m_vXMLLoggers) vLoggers.Add(pLogger.Get());
  m_mtxLock.Unlock();
  return true;
}

bool CMultipleLoggers::ToTextLoggers(CTextLoggersVector& vLoggers) {
  if (!m_mtxLock.Lock(10)) return false;
  for (const CStickyPtr<ITextLogger>& pLogger : m_vTextLoggers) vLoggers.Add(pLogger.Get());
  m_mtxLock.Unlock();
  return true;
}

// Reaches the XML loggers only. As they run without the lock, one of them may log to this fan-out
// or change the registrations without disturbing the list being walked.
void CMultipleLoggers::LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xmlMessage) {
  FUNC_STATE_ENTRY("ML::LMX");
  CXMLLoggersVector vLoggers;
  if (ToXMLLoggers(vLoggers)) vLoggers.LogMessage(eSeverity, xmlMessage);
}

void CMultipleLoggers::LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage) {
  FUNC_STATE_ENTRY("ML::LM");
  CTextLoggersVector vLoggers;
  if (ToTextLoggers(vLoggers)) vLoggers.LogMessage(eSeverity, szMessage);
}

// Only wraps the variable arguments for LogMessageV, which must finish with them before va_end.
void CMultipleLoggers::LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  LogMessageV(eSeverity, szFormat, args);
  va_end(args);
}

void CMultipleLoggers::LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat,
                                   va_list args) {
  FUNC_STATE_ENTRY("ML::LMV");
  CTextLoggersVector vLoggers;
  if (ToTextLoggers(vLoggers)) vLoggers.LogMessageV(eSeverity, szFormat, args);
}
