// The daily debug log (see DailyDebugLog.h).
#include "core/DailyDebugLog.h"

#include <climits>
#include <cstring>

#include "core/FileAccess.h"
#include "core/FunctionState.h"
#include "core/LogRecorder.h"
#include "core/Numbers.h"
#include "core/SafeStreamBuffer.h"
#include "core/TextConversion.h"
#include "core/XmlDocument.h"

namespace {

// Every formatted line gets a block of this size (at most 1022 characters
// and CR LF).
constexpr int FORMATTED_BLOCK = 1024;
// Schedule takes its delay in these units; a delay of 0 means run at once.
constexpr long long MICROSECONDS_PER_SECOND = 1000000LL;
// The midnight job runs at 00:00:01 of the next day.
constexpr int MIDNIGHT_SAVE_DAY_SECOND = 86401;

// Shared by the save-now job and the midnight job; only the job parameter, 0 or 1, tells them
// apart.
const char g_szSaveJobName[] = "flush daily log";
const char g_szConfigJobName[] = "config changed";

}  // namespace

// The flush flag starts false, so logged lines collect in the ring without asking for a save until
// SetRecConfig supplies a place to store them.
CDailyDebugLog::CDailyDebugLog()
    : m_iLowestSeverity(IBaseLogger::Status),
      m_bFlushReady(false),
      m_iBufferSize(0),
      m_pRecConfig(nullptr),
      m_pFile(new CFileAccess()),
      m_pfnInitCallback(nullptr),
      m_pfnTermCallback(nullptr),
      m_pInitContext(nullptr),
      m_pTermContext(nullptr) {
  m_pRing = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
}

CDailyDebugLog::~CDailyDebugLog() {
  FUNC_STATE_ENTRY("DDL::~");
  ReleaseResources();
}

// ---- Set-up ----------------------------------------------------------------------

bool CDailyDebugLog::SetBufferSize(int iSize) {
  FUNC_STATE_ENTRY("DDL::SBS");
  FUNC_STATE_PARAM(iSize);
  // Neither side may hold a block while the ring changes its storage.
  CMutexProtection saveLock(m_mtxSave);
  // Lock order: m_mtxSave comes before m_mtxWrite, here as in SaveLog_Unprotected and
  // ReleaseResources. Taking them the other way round could deadlock against a running save.
  CMutexProtection writeLock(m_mtxWrite);
  if (!m_pRing || !m_pRing->SetBufferSize(iSize)) return false;
  // Stored only once the ring has accepted the size, because AfterLine takes half of this value as
  // its threshold for a save.
  m_iBufferSize.store(iSize, std::memory_order_relaxed);
  return true;
}

// The provider is kept as a plain pointer and not released by this class. OpenDayFile_Unprotected
// uses it after letting go of m_mtxState, so it must outlive any save still running.
void CDailyDebugLog::SetRecConfig(IDailyLogFolderProvider* pRecConfig) {
  {
    CMutexProtection lock(m_mtxState);
    m_pRecConfig = pRecConfig;
  }
  m_bFlushReady.store(true);
}

void CDailyDebugLog::SetStorageScheduler(IScheduler* pScheduler) {
  FUNC_STATE_ENTRY("DDL::SSS");
  // The old scheduler's reference goes after the lock: its last Release may
  // abort jobs that come back to this log.
  CStickyPtr<IScheduler> pOld(pScheduler);
  CMutexProtection lock(m_mtxState);
  // After the swap pOld holds the former scheduler. It is declared before the lock and so
  // destroyed after it. No job is scheduled here; that takes a call of ScheduleNextLogFlush.
  m_pScheduler.Swap(pOld);
}

// The callback runs on a day change with m_mtxSave held, after the old file is closed. Lines it
// adds wait in the ring for the next day's file.
void CDailyDebugLog::SetInitLogCallback(PFN_DAY_CALLBACK pfnCallback, void* pContext) {
  CMutexProtection lock(m_mtxState);
  m_pfnInitCallback = pfnCallback;
  m_pInitContext = pContext;
}

// The callback runs on a day change with m_mtxSave held, before the ring is emptied, so lines it
// adds can still reach the file of the day that ends.
void CDailyDebugLog::SetTermLogCallback(PFN_DAY_CALLBACK pfnCallback, void* pContext) {
  CMutexProtection lock(m_mtxState);
  m_pfnTermCallback = pfnCallback;
  m_pTermContext = pContext;
}

// Returns a counted pointer, so the scheduler stays alive through the caller's use even if
// SetStorageScheduler or ReleaseResources swaps it out meanwhile.
CStickyPtr<IScheduler> CDailyDebugLog::GetScheduler() {
  CMutexProtection lock(m_mtxState);
  return m_pScheduler;
}

void CDailyDebugLog::GetCurrentLocalTime(mu::STimeComponents& tc) {
  mu::GetCurrentLocalTimeComponents(tc);
}

// ---- Lines ---------------------------------------------------------------------

IBaseLogger::Severity CDailyDebugLog::GetLowestLoggerServerity() {
  return static_cast<IBaseLogger::Severity>(m_iLowestSeverity.load(std::memory_order_relaxed));
}

void CDailyDebugLog::AddBytes(const char* pText, int iLength, bool bAddLineEnd) {
  // The upper limit leaves room for CR LF, so the sum below cannot overflow. A text of 3 bytes
  // with a line end needs a block of 5.
  if (!pText || iLength < 0 || iLength > INT_MAX - 2) return;
  const int iBlock = iLength + (bAddLineEnd ? 2 : 0);
  if (iBlock == 0) return;
  // Held from allocation to commit, so that only one writer at a time has a block open in the
  // ring.
  CMutexProtection lock(m_mtxWrite);
  if (!m_pRing) return;
  char* pBlock = static_cast<char*>(m_pRing->AllocateBlock(iBlock));
  if (!pBlock) return;  // no room: the line is dropped
  memcpy(pBlock, pText, static_cast<size_t>(iLength));
  if (bAddLineEnd) {
    pBlock[iLength] = '\r';
    pBlock[iLength + 1] = '\n';
  }
  m_pRing->CommitWrittenBlock(pBlock, iBlock);
}

void CDailyDebugLog::AddFormatted(const char* szFormat, va_list args) {
  if (!szFormat) return;
  CMutexProtection lock(m_mtxWrite);
  if (!m_pRing) return;
  char* pBlock = static_cast<char*>(m_pRing->AllocateBlock(FORMATTED_BLOCK));
  if (!pBlock) return;
  // The room of 1023 includes the terminating zero, so 1022 characters fit. CR then replaces the
  // zero at index 1022 and LF takes index 1023, which fills the block exactly.
  const int iLength = mu::VSNPrintF(pBlock, FORMATTED_BLOCK - 1, szFormat, args);
  if (iLength < 1 || iLength > FORMATTED_BLOCK - 2) return;  // empty or cut: dropped
  pBlock[iLength] = '\r';
  pBlock[iLength + 1] = '\n';
  // The length of the line is unknown until it is formatted, so a full block is reserved first;
  // the commit names both the bytes used and the bytes reserved.
  m_pRing->CommitWrittenBlock(pBlock, iLength + 2, FORMATTED_BLOCK);
}

void CDailyDebugLog::AfterLine(IBaseLogger::Severity eSeverity) {
  // Claiming the flag makes one thread schedule the save.
  const int iBufferSize = m_iBufferSize.load(std::memory_order_relaxed);
  if (m_bFlushReady.load()) {
    int iFree = 0;
    {
      // Released again before ScheduleSaveNow, which without a scheduler saves on this thread and
      // takes m_mtxSave; holding m_mtxWrite there would reverse the lock order.
      CMutexProtection lock(m_mtxWrite);
      iFree = m_pRing ? m_pRing->GetAvailableSizeToWrite() : 0;
    }
    // With a buffer of 65536 bytes a save is asked for once fewer than 32768 are free. The
    // exchange comes last, so the flag is claimed only when a save is really due.
    if (iFree < iBufferSize / 2 && m_bFlushReady.exchange(false)) {
      ScheduleSaveNow();
      return;
    }
  }
  // An error is saved without waiting for the ring to fill. If the flag is already claimed, no
  // second save is requested.
  if (eSeverity == IBaseLogger::Error && m_bFlushReady.exchange(false)) ScheduleSaveNow();
}

void CDailyDebugLog::LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage) {
  FUNC_STATE_ENTRY("DDL::LM");
  if (eSeverity < GetLowestLoggerServerity() || !szMessage) return;
  const size_t nLength = strlen(szMessage);
  if (nLength <= static_cast<size_t>(INT_MAX - 2)) AddBytes(szMessage, static_cast<int>(nLength), true);
  // Called even when the line found no room, since a full ring is just when a save is needed.
  AfterLine(eSeverity);
}

void CDailyDebugLog::LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  LogMessageV(eSeverity, szFormat, args);
  va_end(args);
}

void CDailyDebugLog::LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat, va_list args) {
  FUNC_STATE_ENTRY("DDL::LMV");
  if (eSeverity < GetLowestLoggerServerity()) return;
  AddFormatted(szFormat, args);
  AfterLine(eSeverity);
}

void CDailyDebugLog::LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xmlMessage) {
  FUNC_STATE_ENTRY("DDL::LMX");
  if (eSeverity < GetLowestLoggerServerity()) return;
  mu::STimeComponents tc;
  GetCurrentLocalTime(tc);
  wchar_t wszTime[32];
  mu::SWPrintF(wszTime, 32, L"%02d:%02d:%02d ", tc.m_iHour, tc.m_iMinute, tc.m_iSecond);
  std::wstring wsLine = wszTime;
  CEasyXMLNode xnRoot = xmlMessage.GetRoot();
  CLogRecorder::CollectTextMessage(xnRoot, wsLine, 0, L"\r\n");
  std::string sLine;
  mu::ConvertString(wsLine.data(), static_cast<int>(wsLine.size()), sLine);
  // CollectTextMessage is given CR LF as its line end, so none is added here.
  AddBytes(sLine.data(), static_cast<int>(sLine.size()), false);
  AfterLine(eSeverity);
}

// Bypasses the severity filter and AfterLine: the text asks for no save itself and waits in the
// ring for the next one.
void CDailyDebugLog::AddText(const char* pText, int iLength, bool bAddLineEnd) {
  AddBytes(pText, iLength, bAddLineEnd);
}

void CDailyDebugLog::AddTextF(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  AddFormatted(szFormat, args);
  va_end(args);
}

void CDailyDebugLog::AddTextV(const char* szFormat, va_list args) { AddFormatted(szFormat, args); }

// ---- Scheduling ------------------------------------------------------------------

void CDailyDebugLog::ScheduleNextLogFlush(bool bNow) {
  FUNC_STATE_ENTRY("DDL::SNLF");
  FUNC_STATE_PARAM(bNow);
  if (bNow)
    ScheduleSaveNow();
  else
    ScheduleMidnightSave();
}

void CDailyDebugLog::ScheduleSaveNow() {
  FUNC_STATE_ENTRY("DDL::SSN");
  // AfterLine has already claimed the flag; this covers direct calls through ScheduleNextLogFlush.
  m_bFlushReady.store(false);
  CStickyPtr<IScheduler> pScheduler = GetScheduler();
  if (!pScheduler) {
    // A save already running on this thread (its lines reached this log)
    // writes the new line too.
    if (!m_mtxSave.IsLockedByCurrentThread()) SaveLog(false);
    return;
  }
  // Taken before Schedule because the job may run before that call returns. The reference is given
  // back once: by the job function, by TaskCancelled, or here when Schedule refuses.
  AddRef();  // held by the job
  if (!pScheduler->Schedule(0, g_szSaveJobName, nullptr, TimeToSaveLog, TaskCancelled, this, 0)) Release();
}

void CDailyDebugLog::ScheduleMidnightSave() {
  FUNC_STATE_ENTRY("DDL::SMS");
  // One move of the midnight job at a time: a clock change may meet the
  // midnight job itself.
  CMutexProtection scheduleLock(m_mtxSchedule);
  CStickyPtr<IScheduler> pScheduler = GetScheduler();
  // Parameter 1 picks out the midnight job, so that at most one is waiting; save-now jobs carry 0
  // and are left alone.
  if (pScheduler) pScheduler->RemoveTask(nullptr, TimeToSaveLog, this, 1);

  mu::STimeComponents tcNow;
  GetCurrentLocalTime(tcNow);
  {
    CMutexProtection lock(m_mtxState);
    // This date names the next file to be opened, so it is renewed even when no job can be
    // scheduled below.
    m_tcDay = tcNow;
  }
  if (!pScheduler) return;
  // With the clock not set, the time to midnight means nothing and no job is made;
  // HandleClockChanged comes back here once the clock changes.
  if (mu::IsCurrentTimeSane(tcNow)) {
    // At 23:59:50 the day has 86390 seconds behind it, which gives 11 seconds, or 11000000 as the
    // delay.
    const long long llDelay =
        static_cast<long long>(MIDNIGHT_SAVE_DAY_SECOND - tcNow.GetNumDaySeconds()) * MICROSECONDS_PER_SECOND;
    AddRef();  // held by the job
    if (!pScheduler->Schedule(llDelay, g_szSaveJobName, nullptr, TimeToSaveLog, TaskCancelled, this, 1))
      Release();
  }
}

void CDailyDebugLog::HandleClockChanged() {
  FUNC_STATE_ENTRY("DDL::HCC");
  // A clock set to another date ends the open file of the old one: the lines
  // logged so far go to it, the next ones to the file of the new date.
  {
    CMutexProtection saveLock(m_mtxSave);
    if (m_pFile && m_pFile->IsValid()) {
      mu::STimeComponents tcNow;
      GetCurrentLocalTime(tcNow);
      mu::STimeComponents tcDay;
      {
        CMutexProtection lock(m_mtxState);
        tcDay = m_tcDay;
      }
      if (tcNow.m_iYear != tcDay.m_iYear || tcNow.m_iMonth != tcDay.m_iMonth || tcNow.m_iDay != tcDay.m_iDay) {
        // Runs while m_tcDay still holds the old date, so a file opened on the way is the old
        // one's. False keeps the day callbacks out of it.
        SaveLog_Unprotected(false);
        if (m_pFile) m_pFile->Close();
      }
    }
  }
  // Done even when the date is unchanged, because a new time of day also changes the delay to
  // midnight.
  ScheduleNextLogFlush(false);
}

void CDailyDebugLog::TimeToSaveLog(IScheduler* /*pScheduler*/, void* pContext, int iParam,
                                   bool& /*bReschedule*/) {
  CDailyDebugLog* pLog = static_cast<CDailyDebugLog*>(pContext);
  pLog->SaveLog(iParam != 0);
  // Last, because it may be the final reference and delete the log.
  pLog->Release();
}

void CDailyDebugLog::TimeToHandleConfigChange(IScheduler* /*pScheduler*/, void* pContext,
                                              int /*iParam*/, bool& /*bReschedule*/) {
  CDailyDebugLog* pLog = static_cast<CDailyDebugLog*>(pContext);
  pLog->HandleConfigChangeNow();
  pLog->Release();
}

void CDailyDebugLog::TaskCancelled(IScheduler* /*pScheduler*/, void* pContext, int /*iParam*/) {
  static_cast<CDailyDebugLog*>(pContext)->Release();
}

// ---- Saving ----------------------------------------------------------------------

bool CDailyDebugLog::SaveLog(bool bDayChange) {
  FUNC_STATE_ENTRY("DDL::SL");
  FUNC_STATE_PARAM(bDayChange);
  CMutexProtection saveLock(m_mtxSave);
  return SaveLog_Unprotected(bDayChange);
}

bool CDailyDebugLog::OpenDayFile_Unprotected(bool& bInsane) {
  m_mtxSave.AssertHeld();
  FUNC_STATE_ENTRY("DDL::ODF");
  mu::STimeComponents tcDay;
  IDailyLogFolderProvider* pRecConfig;
  {
    CMutexProtection lock(m_mtxState);
    tcDay = m_tcDay;
    pRecConfig = m_pRecConfig;
  }
  // Tells the caller why opening failed: an unset clock lets the lines wait, while any other
  // failure stops further save requests.
  bInsane = !mu::IsCurrentTimeSane(tcDay);
  if (bInsane || !pRecConfig) return false;
  std::wstring wsRelative;
  std::wstring wsFolder;
  if (!pRecConfig->CreateDirectoryForNewFile(IDailyLogFolderProvider::RECORDINGS_CATEGORY, tcDay, 0,
                                             wsRelative, wsFolder))
    return false;
  wchar_t wszName[64];
  mu::SWPrintF(wszName, 64, L"DebugLog_%04d_%02d_%02d.txt", tcDay.m_iYear, tcDay.m_iMonth, tcDay.m_iDay);
  std::wstring wsPath = wsFolder;
  wsPath += L'/';
  wsPath += wszName;
  if (!m_pFile->Open(wsPath.c_str(), CFileAccess::FM_OpenOrCreate)) return false;
  const unsigned long long ullSize = m_pFile->GetSize();
  // The file of the day may already exist, for instance after a restart or a configuration change.
  // Then lines are appended, and a second header would land in the middle of the text.
  if (ullSize == 0)
    m_pFile->WriteUTF8Header();
  else
    m_pFile->SetPosition(ullSize);
  return true;
}

bool CDailyDebugLog::SaveLog_Unprotected(bool bDayChange) {
  m_mtxSave.AssertHeld();
  FUNC_STATE_ENTRY("DDL::SLP");
  PFN_DAY_CALLBACK pfnTerm;
  PFN_DAY_CALLBACK pfnInit;
  void* pTermContext;
  void* pInitContext;
  bool bHasStorage;
  {
    // The callbacks are copied and called without m_mtxState, so they may use the setters of this
    // log.
    CMutexProtection lock(m_mtxState);
    pfnTerm = m_pfnTermCallback;
    pfnInit = m_pfnInitCallback;
    pTermContext = m_pTermContext;
    pInitContext = m_pInitContext;
    bHasStorage = m_pRecConfig != nullptr;
  }
  CStickyPtr<CSafeStreamBuffer> pRing;
  {
    CMutexProtection writeLock(m_mtxWrite);
    // The counted copy keeps the ring alive while m_mtxWrite is free, so other threads can go on
    // logging during the file writes.
    pRing = m_pRing;
  }
  if (!m_pFile || !pRing || !bHasStorage) return false;

  if (bDayChange && pfnTerm) pfnTerm(this, pTermContext);

  for (;;) {
    int iSize = 0;
    void* pBlock = pRing->PollBlockToRead(iSize);
    if (!pBlock || iSize <= 0) break;
    // The file is opened only when there is something to write; a day without lines leaves no
    // file.
    if (!m_pFile->IsValid()) {
      bool bInsane = false;
      if (!OpenDayFile_Unprotected(bInsane)) {
        if (bInsane) break;  // the clock is not set: the lines wait in the ring
        // Keeps each further line from retrying a failing open. SetRecConfig, a configuration
        // change or a later successful save sets the flag again.
        m_bFlushReady.store(false);
        // The midnight job must go on, or the day would never change again.
        if (bDayChange) ScheduleMidnightSave();
        return false;
      }
    }
    m_pFile->Write(pBlock, iSize);
    // Committed only after the write, as the ring may reuse the space from then on.
    pRing->CommitReadBlock(pBlock, iSize);
  }

  if (bDayChange) {
    m_pFile->Close();
    if (pfnInit) pfnInit(this, pInitContext);
    // Moves m_tcDay to the new date only now. The job runs at 00:00:01, and until this call the
    // lines emptied above still belong to the file of the day before.
    ScheduleMidnightSave();
  } else if (m_pFile->IsValid()) {
    m_pFile->Flush();
  }
  m_bFlushReady.store(true);
  return true;
}

void CDailyDebugLog::HandleConfigurationChange() {
  FUNC_STATE_ENTRY("DDL::HCfgC");
  CStickyPtr<IScheduler> pScheduler = GetScheduler();
  if (pScheduler) {
    // As a job, the change does its file work on the scheduler's side and the caller need not wait
    // for a running save.
    AddRef();  // held by the job
    if (!pScheduler->Schedule(0, g_szConfigJobName, nullptr, TimeToHandleConfigChange, TaskCancelled,
                              this, 0))
      Release();
    return;
  }
  LogMessage(IBaseLogger::Error, "Daily debug Log: configuration change, NULL storage scheduler!");
  HandleConfigChangeNow();
}

void CDailyDebugLog::HandleConfigChangeNow() {
  FUNC_STATE_ENTRY("DDL::HCCN");
  CMutexProtection saveLock(m_mtxSave);
  // Closing makes the save below ask the provider for the folder again; the date stays the same,
  // so only the place can change.
  if (m_pFile) m_pFile->Close();
  m_bFlushReady.store(true);
  SaveLog_Unprotected(false);
}

void CDailyDebugLog::ReleaseResources() {
  FUNC_STATE_ENTRY("DDL::RR");
  CStickyPtr<IScheduler> pScheduler;
  {
    CMutexProtection lock(m_mtxState);
    m_pScheduler.Swap(pScheduler);
  }
  // The waiting midnight job holds a reference to this log, so it has to be removed for the count
  // to reach zero. Called without m_mtxState, which callbacks into this log may need.
  if (pScheduler) pScheduler->RemoveTask(nullptr, TimeToSaveLog, this, 1);
  pScheduler.Reset();
  CStickyPtr<CSafeStreamBuffer> pRing;
  CFileAccess* pFile;
  {
    CMutexProtection saveLock(m_mtxSave);
    CMutexProtection writeLock(m_mtxWrite);
    // From here on writers find no ring and drop their lines, and saves return false. Lines still
    // in the ring are not written out.
    m_pRing.Swap(pRing);
    pFile = m_pFile;
    m_pFile = nullptr;
  }
  pRing.Reset();
  // Null on a repeated call, as when the destructor follows an earlier release, and deleting null
  // does nothing.
  delete pFile;
}
