// CStorageManagementWebExtension: the web pages of the unit's own storage
// (the device web interface "Storage-Management"): a status page of the
// storage devices and formatters, a form to choose a device and a file
// system, and the format itself. A format runs as the job "format storage"
// on the local-storage scheduler: it closes what is open on the device,
// unmounts it, runs the formatter as a tracked child (CTrackExtProcess),
// streams each output line into the reply as HTTP chunks, remounts the
// device (nosuid, nodev, noexec) and has the recordings and the log reopen.
//
// "/do_format" and "/stop_format" need the session's anti-forgery token from
// the web front; without a front nothing can be formatted or stopped.
// Unmount, mount and the formatter go through the machine-actions seam.
//
// Threads and locks. Get and Post run on the connection's thread,
// ContinueWriteReliableBuffer and ReleasePrivateData on the connection's
// thread, the format job on the local-storage thread (blocked while the
// formatter runs). m_mtxOutput guards the page context, the output-awaited
// flag, the chosen indexes and every use of the output ring; chunks are
// written with it held. The stage and whether a page is held are atomics the
// status page reads without it. A page whose connection ends (a failed write
// or the front's ReleasePrivateData) is released while the format runs on.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>

#include "core/Locks.h"
#include "core/SafeStreamBuffer.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/WebInterfaces.h"
#include "links/process/TrackExtProcess.h"
#include "recording/StorageManagementServices.h"
#include "recording/StorageStatus.h"

class CDailyDebugLog;

class CStorageManagementWebExtension : public IWebServerExtension, public CTrackExtProcess {
 public:
  enum {
    OUTPUT_BUFFER_SIZE = 16384,  // output waiting for the page
    FORMAT_LINE_SIZE = 1024,     // one formatted output text, exclusive
  };
  // The format job starts this long after it was asked for.
  static constexpr long long FORMAT_DELAY_US = 100000;

  // pClock (not owned; null: the monotonic clock) times the formatter's
  // termination steps.
  explicit CStorageManagementWebExtension(ISchedulerClock* pClock = nullptr);
  // Takes a queued format job off its scheduler, stops a running formatter
  // at once and ends a held page. The local-storage thread must not be
  // running a format job any more.
  ~CStorageManagementWebExtension() override;
  CStorageManagementWebExtension(const CStorageManagementWebExtension&) = delete;
  CStorageManagementWebExtension& operator=(const CStorageManagementWebExtension&) = delete;

  // ---- Wiring (before the pages are served) ----
  // The hub (a reference is held; null drops it).
  void SetMessagingProtocol(IStorageManagementHub* pHub) EXCLUDES(m_mtxOutput);
  // The daily debug log (not owned, may be null; must outlive the object).
  void SetDailyDebugLog(CDailyDebugLog* pLog) { m_pDebugLog.store(pLog); }
  // The web front (not owned, may be null; must outlive the object).
  void SetWebFront(IStorageWebFront* pFront) { m_pFront.store(pFront); }

  // ---- IWebServerExtension ----
  bool Get(IWebServerExtContext* pContext, const char* szPath, bool bSendBody) override;
  bool Post(IWebServerExtContext* pContext, const char* szPath, const void* pBody, int iLength) override;
  bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override { return false; }
  // The connection of a held format page has ended: the page is released.
  void ReleasePrivateData(void* pData) override EXCLUDES(m_mtxOutput);
  // The held page's connection can take more output (the argument is not
  // used: output goes to the held page).
  void ContinueWriteReliableBuffer(IWebServerExtContext* pContext) override EXCLUDES(m_mtxOutput);

  // ---- The format ----
  // Holds the page and queues the format job; false when the hub or its
  // scheduler is missing, a page is held or a format is under way already,
  // or the job was refused.
  [[nodiscard]] bool ScheduleDeviceFormatNow(IWebServerExtContext* pContext, int iDevice, int iFileSystem)
      EXCLUDES(m_mtxOutput);
  void TimeToFormatStorage(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void AbortStorageFormat(IScheduler* pScheduler, void* pContext, int iParam);

  // The stage of the format ("undefined" before the first one).
  const char* GetProcessStage() const { return m_szProcessStage.load(); }
  // Whether a format page is held (a format is scheduled, running or still
  // sending its output).
  bool IsFormatPageHeld() const { return m_bPageHeld.load(); }
  // Whether a format is scheduled or running, with or without its page.
  bool IsFormatActive() const { return m_bFormatActive.load(); }

  // "-" for SIZE_UNKNOWN, else mu::GetByteCountString.
  static void GetPrintableByteSize(unsigned long long ullSize, std::string& sText);

 protected:
  // ---- CTrackExtProcess ----
  void HandleProcessTextLine(const char* pText, int iLength) override;
  void HandleEndOfProcess() override;

 private:
  void SetStage(const char* szStage) { m_szProcessStage.store(szStage); }
  void WriteMainPage(IWebServerExtContext* pContext);
  void WriteSelectionPage(IWebServerExtContext* pContext);
  void HandleFormatRequest(IWebServerExtContext* pContext, const void* pBody, int iLength);
  // Whether the request carries the anti-forgery token of its session.
  bool HasValidToken(IWebServerExtContext* pContext, const CURLParamsMap& params);
  std::string GetPageToken(IWebServerExtContext* pContext);
  void RunFormat();

  void WriteToProcessOutput(const char* pText, int iLength) EXCLUDES(m_mtxOutput);
  void WriteToProcessOutputFormat(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
  void WriteLine(const char* szText);  // "%s<br/>"
  // One chunk of 1 or more bytes to the held page; false (the page is then
  // dropped into pDropped) when the connection no longer takes it.
  bool WriteChunk_Unprotected(const char* pText, int iLength) REQUIRES(m_mtxOutput);
  // The closing chunk, then the page is dropped into the holder.
  void WriteLastChunk_Unprotected() REQUIRES(m_mtxOutput);
  void CompleteProcessOutput() EXCLUDES(m_mtxOutput);
  // Moves the held page out (released by the caller with the lock free).
  void DropPage_Unprotected() REQUIRES(m_mtxOutput);
  void ReleaseDroppedPage() EXCLUDES(m_mtxOutput);

  CMutualExclusion m_mtxOutput;
  int m_iDeviceIndex GUARDED_BY(m_mtxOutput) = -1;
  int m_iFileSystemIndex GUARDED_BY(m_mtxOutput) = -1;
  bool m_bOutputAwaited GUARDED_BY(m_mtxOutput) = false;
  std::atomic<const char*> m_szProcessStage{"undefined"};
  CStickyPtr<IWebServerExtContext> m_pPageContext GUARDED_BY(m_mtxOutput);
  // A page let go under the lock, released once the lock is free.
  CStickyPtr<IWebServerExtContext> m_pDroppedPage GUARDED_BY(m_mtxOutput);
  std::atomic<bool> m_bPageHeld{false};
  std::atomic<bool> m_bFormatActive{false};  // set with the lock held
  // Marks the held page's connection slot; a new value for every format.
  uintptr_t m_uPageSerial GUARDED_BY(m_mtxOutput) = 0;
  CScheduledTaskMethod<CStorageManagementWebExtension> m_FormatTask;
  CStickyPtr<IStorageManagementHub> m_pHub GUARDED_BY(m_mtxOutput);
  CStickyPtr<IScheduler> m_pScheduler GUARDED_BY(m_mtxOutput);  // of a queued or running job
  std::atomic<CDailyDebugLog*> m_pDebugLog{nullptr};
  std::atomic<IStorageWebFront*> m_pFront{nullptr};
  CStickyPtr<CSafeStreamBuffer> m_pOutputBuffer;
};
