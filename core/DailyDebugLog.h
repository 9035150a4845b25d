// The daily debug log: one log file per calendar day in the recordings
// storage, "<recordings root>/YYYY/MM Month/DD/DebugLog_YYYY_MM_DD.txt",
// UTF-8 with a byte order mark, lines ending in CR LF.
//
// Any thread adds lines to a ring in memory (text lines as given, XML log
// messages as "hh:mm:ss " and their text form) and never touches the file.
// Jobs on the storage scheduler write the ring to the file: at once when an
// Error arrives or the ring is half full, and at 00:00:01 local time, when
// the day's file is closed and the next line starts the next day's file. The
// clock functions tell the log of every clock change (IClockChangeListener),
// so that the day and the midnight job follow the clock. While the clock is
// not set (not sane) lines stay in the ring; a full ring drops new lines.
//
// The storage folder comes from the recording configuration through
// IDailyLogFolderProvider and the scheduler through IScheduler; both are
// implemented by higher layers.
//
// Locks, always taken in this order: the save lock (the file, reading the
// ring), the schedule lock (the midnight job), the write lock (writing the
// ring), the state lock (pointers, callbacks, the day). Callbacks into the
// scheduler and the folder provider run without the state and write locks.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/PreciseTimer.h"
#include "core/SafeStreamBuffer.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/TimeComponents.h"

class CFileAccess;

// The storage place of the daily files (the recording configuration).
class IDailyLogFolderProvider {
 public:
  // The file category of the recordings area.
  enum { RECORDINGS_CATEGORY = 1 };

  // Builds the folder for a new file of the category on the given date: the
  // category's root and a separator, "Device %d" and a separator for a device
  // index above 0, then the date folders "%04d/%02d %ls/%02d" (year, month
  // and its name, day). The part below the root goes to wsRelativeFolder,
  // the whole path to wsFullFolder; every missing folder is created. False
  // when the category has no root or a folder cannot be created.
  virtual bool CreateDirectoryForNewFile(int iCategory, const mu::STimeComponents& tcDate,
                                         int iDeviceIndex, std::wstring& wsRelativeFolder,
                                         std::wstring& wsFullFolder) = 0;

 protected:
  ~IDailyLogFolderProvider() = default;
};

// Created as AutoDeleteThreadObjectImpl<CDailyDebugLog>.
class CDailyDebugLog : public IXMLLogger, public ITextLogger, public IClockChangeListener {
 public:
  // Run with the log itself and the context given with the callback.
  typedef void (*PFN_DAY_CALLBACK)(ITextLogger* pLogger, void* pContext);

  // No scheduler, no storage, an empty ring of size 0, a closed file.
  CDailyDebugLog();
  // ReleaseResources.
  virtual ~CDailyDebugLog();
  CDailyDebugLog(const CDailyDebugLog&) = delete;
  CDailyDebugLog& operator=(const CDailyDebugLog&) = delete;

  // The ring's size in bytes (the application uses 16384); false when the
  // ring cannot take it (memory, or more unread bytes than that).
  bool SetBufferSize(int iSize);
  // The storage place; not counted, must outlive the log. Enables immediate
  // saves.
  void SetRecConfig(IDailyLogFolderProvider* pRecConfig);
  // Replaces the scheduler of the save jobs (a reference is held).
  void SetStorageScheduler(IScheduler* pScheduler);
  // Start-of-day: after the day's file was closed at the day change.
  // End-of-day: before the last save of the day; its lines join that save.
  void SetInitLogCallback(PFN_DAY_CALLBACK pfnCallback, void* pContext);
  void SetTermLogCallback(PFN_DAY_CALLBACK pfnCallback, void* pContext);

  IBaseLogger::Severity GetLowestLoggerServerity() override;
  // Messages below the lowest severity are dropped; a line that finds no
  // room in the ring is dropped.
  void LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xmlMessage) override;
  void LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage) override;
  // Formatted lines of 1 to 1022 characters are kept, others dropped.
  void LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) override
      __attribute__((format(printf, 3, 4)));
  void LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat, va_list args) override
      __attribute__((format(printf, 3, 0)));

  // A line without a severity test; bAddLineEnd adds CR LF.
  void AddText(const char* pText, int iLength, bool bAddLineEnd);
  void AddTextF(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
  void AddTextV(const char* szFormat, va_list args) __attribute__((format(printf, 2, 0)));

  // bNow: a save job at once (without a scheduler, the save runs here).
  // Otherwise: the day becomes the current local date and the midnight job
  // is moved to 00:00:01 of the next day (none while the clock is not sane).
  void ScheduleNextLogFlush(bool bNow);
  // Writes the ring to the day's file. A day change runs the end-of-day
  // callback first, closes the file afterwards and schedules the next
  // midnight job. False when the storage folder or file could not be made
  // (the lines stay in the ring and immediate saves stop until a save
  // succeeds) or when there is no storage or file object.
  bool SaveLog(bool bDayChange);
  // The storage place changed: the file is closed and the ring saved at the
  // place the configuration now gives (by a job, or here without scheduler).
  void HandleConfigurationChange();
  // Removes the midnight job, gives back the scheduler and the ring and
  // closes the file; lines still in the ring are not written.
  void ReleaseResources();

  // The clock was set: when it now shows another date, the lines so far are
  // written to the open file of the old date and the file is closed; then
  // ScheduleNextLogFlush(false).
  void HandleClockChanged() override;

  // Job callbacks; each gives back the reference taken for its job.
  static void TimeToSaveLog(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void TimeToHandleConfigChange(IScheduler* pScheduler, void* pContext, int iParam,
                                       bool& bReschedule);
  static void TaskCancelled(IScheduler* pScheduler, void* pContext, int iParam);

  // Lowest accepted severity, 1 after construction; set directly by the owner.
  std::atomic<int> m_iLowestSeverity;

 private:
  // The scheduler, holding a reference for the caller; empty when none.
  CStickyPtr<IScheduler> GetScheduler() EXCLUDES(m_mtxState);
  void GetCurrentLocalTime(mu::STimeComponents& tc);
  // After a line was added (or dropped): an immediate save when the ring is
  // half full or the line is an Error.
  void AfterLine(IBaseLogger::Severity eSeverity) EXCLUDES(m_mtxWrite);
  void AddBytes(const char* pText, int iLength, bool bAddLineEnd) EXCLUDES(m_mtxWrite);
  void AddFormatted(const char* szFormat, va_list args) __attribute__((format(printf, 2, 0)))
      EXCLUDES(m_mtxWrite);
  void ScheduleSaveNow();
  void ScheduleMidnightSave() EXCLUDES(m_mtxSchedule, m_mtxState);
  bool SaveLog_Unprotected(bool bDayChange) REQUIRES(m_mtxSave);
  // Opens (creating) the file of the stored day; false when the day is not
  // sane (bInsane) or the folder or file cannot be made.
  bool OpenDayFile_Unprotected(bool& bInsane) REQUIRES(m_mtxSave);
  void HandleConfigChangeNow() EXCLUDES(m_mtxSave);

  std::atomic<bool> m_bFlushReady;
  std::atomic<int> m_iBufferSize;
  CStickyPtr<IScheduler> m_pScheduler GUARDED_BY(m_mtxState);
  // Lines are added under the write lock and read under the save lock; the
  // pointer itself changes only with both held, and the save side takes its
  // own reference under the write lock.
  CStickyPtr<CSafeStreamBuffer> m_pRing GUARDED_BY(m_mtxWrite);
  IDailyLogFolderProvider* m_pRecConfig GUARDED_BY(m_mtxState);  // not counted
  CFileAccess* m_pFile GUARDED_BY(m_mtxSave);                     // owned
  PFN_DAY_CALLBACK m_pfnInitCallback GUARDED_BY(m_mtxState);
  PFN_DAY_CALLBACK m_pfnTermCallback GUARDED_BY(m_mtxState);
  void* m_pInitContext GUARDED_BY(m_mtxState);
  void* m_pTermContext GUARDED_BY(m_mtxState);
  mu::STimeComponents m_tcDay GUARDED_BY(m_mtxState);  // names the file

  CMutualExclusion m_mtxSave ACQUIRED_BEFORE(m_mtxSchedule);
  CMutualExclusion m_mtxSchedule ACQUIRED_BEFORE(m_mtxWrite);
  CMutualExclusion m_mtxWrite ACQUIRED_BEFORE(m_mtxState);
  CMutualExclusion m_mtxState;
};
