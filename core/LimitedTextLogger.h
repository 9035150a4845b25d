// The application log: the newest text of a log kept in a fixed-size buffer
// and written as one file on request, so that the file never grows beyond
// the buffer size (the application uses "mediaunit.log" with 262144 bytes).
//
// Buffer layout: the newer text is [0, write position); when the wrap end
// lies beyond the write position, [write position, wrap end) is older text
// left from before the last wrap. The log, oldest first, is the older text
// followed by the newer text; each stored line ends in CR LF, and the older
// text may begin in the middle of a line. A piece of text is always stored
// whole at the write position: when it does not fit before the end, the
// buffer wraps first (the write position goes to 0) and the piece overwrites
// the oldest bytes.
//
// A line that repeats one stored less than a second ago is counted, and the
// count stored as one line when its second is over (CRepeatedLines), so no
// sender of junk can push the lines of others out of the buffer.
//
// Given a scheduler, the logger writes its file itself: every interval
// ("flush app log") and as soon as a Warning or Error line was stored
// ("flush app log now"; one such job at a time), so a kill or a power cut
// loses at most the last interval's lines below Warning.
//
// Any thread may log: one lock serialises the calls inside the buffer.
// Flush copies the text under that lock and writes the file outside it, beside
// the old file, renaming it into place, so that a reader never sees a
// half-written log.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/RepeatedLines.h"
#include "core/Sticky.h"

class IScheduler;

class CLimitedTextLogger : public IXMLLogger, public ITextLogger {
 public:
  CLimitedTextLogger();
  // Frees the buffer; nothing is written.
  virtual ~CLimitedTextLogger();
  CLimitedTextLogger(const CLimitedTextLogger&) = delete;
  CLimitedTextLogger& operator=(const CLimitedTextLogger&) = delete;

  // Takes the path and the buffer size and loads the tail of an existing log
  // (at most the buffer size) followed by a separator line, so that the log
  // survives restarts. False, with a logger that stores nothing, when the
  // buffer cannot be allocated.
  bool Init(const wchar_t* wszPath, int iSize);

  IBaseLogger::Severity GetLowestLoggerServerity() override;
  // Messages below the lowest severity are dropped.
  void LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xmlMessage) override;
  void LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage) override;
  void LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) override
      __attribute__((format(printf, 3, 4)));
  void LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat, va_list args) override
      __attribute__((format(printf, 3, 0)));

  // Stores bytes as given (no line end added, no severity test); a piece of
  // the buffer size or more is dropped.
  void AddText(const char* pText, int iCount);
  // Stores one formatted line (no severity test).
  void AddTextV(const char* szFormat, va_list args) __attribute__((format(printf, 2, 0)));

  // Writes the log when text was added since the last successful Flush;
  // false when the file could not be written (it is tried again next time).
  bool Flush();

  // Writes the file from jobs on the scheduler (a reference is held; jobs
  // hold one on the logger): every llIntervalMicros and right after each
  // Warning or Error line. Null, or ReleaseResources, stops that.
  void SetStorageScheduler(IScheduler* pScheduler, long long llIntervalMicros);
  // Stops the jobs and lets the scheduler go (before either is freed).
  void ReleaseResources();
  // The clock of the repeat seconds, monotonic microseconds; tests give
  // their own. Null: the system's monotonic clock.
  using PFNMonotonicClock = long long (*)();
  void SetClock(PFNMonotonicClock pfnClock) { m_pfnClock.store(pfnClock); }
  // Stores the count lines of the repeat seconds that are over (the jobs do
  // this before each write).
  void StoreEndedRepeats();

  // Copies the newest text, oldest first, at most iMaximum bytes; returns the
  // count copied.
  int GetLatestText(char* pBuffer, int iMaximum) const;
  // The buffer and both positions, for a reader that sends the buffer with
  // the wrap offset itself. The bytes keep changing while others log.
  void GetLatestText(char** ppBuffer, int& iWrapEnd, int& iWritePosition);
  // Empties the log (the changed flag is not touched).
  void ClearText();
  // The wrap: the text so far becomes the older text, writing restarts at 0.
  void RestartBufferTextPosition();

  // Set directly by the owner, read by every logging thread.
  std::atomic<int> m_iLowestSeverity;  // 0 after construction
  std::atomic<bool> m_bEcho;           // also print every stored line to standard output

 private:
  void LogTextLine_Unprotected(const char* pText, int iLength) REQUIRES(m_mtxLock);
  void AddText_Unprotected(const char* pText, int iCount) REQUIRES(m_mtxLock);
  void AddTextV_Unprotected(const char* szFormat, va_list args)
      __attribute__((format(printf, 2, 0))) REQUIRES(m_mtxLock);
  void RestartBufferTextPosition_Unprotected() REQUIRES(m_mtxLock);
  void Echo(const char* pText, int iCount);
  long long Now() const;
  // True when the line is to be stored; the count lines due are stored first.
  bool AdmitLine_Unprotected(const char* pLine, size_t nLength) REQUIRES(m_mtxLock);
  // Schedules "flush app log now" unless one is waiting.
  void RequestPromptFlush();
  CStickyPtr<IScheduler> GetScheduler();
  static void TimeToFlush(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void FlushCancelled(IScheduler* pScheduler, void* pContext, int iParam);

  std::wstring m_wsPath GUARDED_BY(m_mtxLock);
  int m_iSize GUARDED_BY(m_mtxLock);
  int m_iWrapEnd GUARDED_BY(m_mtxLock);
  int m_iWritePosition GUARDED_BY(m_mtxLock);
  char* m_pBuffer GUARDED_BY(m_mtxLock) PT_GUARDED_BY(m_mtxLock);  // m_iSize bytes, owned
  // m_iSize bytes: the copy Flush writes, owned; replaced under both locks.
  char* m_pFlushBuffer GUARDED_BY(m_mtxFlush) PT_GUARDED_BY(m_mtxFlush);
  bool m_bChanged GUARDED_BY(m_mtxLock);
  CRepeatedLines m_Repeats GUARDED_BY(m_mtxLock);
  mutable CMutualExclusion m_mtxLock;  // the buffer, its positions and the changed flag
  CMutualExclusion m_mtxFlush;         // one Flush at a time (the flush buffer)
  CMutualExclusion m_mtxScheduler;     // the scheduler reference and the interval
  CStickyPtr<IScheduler> m_pScheduler GUARDED_BY(m_mtxScheduler);
  long long m_llFlushInterval GUARDED_BY(m_mtxScheduler) = 0;
  std::atomic<bool> m_bPromptFlushWaiting{false};
  std::atomic<PFNMonotonicClock> m_pfnClock{nullptr};
};
