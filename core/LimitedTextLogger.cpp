// The size-limited application log (see LimitedTextLogger.h).
#include "core/LimitedTextLogger.h"

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/FileAccess.h"
#include "core/FileReplacement.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/LogRecorder.h"
#include "core/Numbers.h"
#include "core/PreciseTimer.h"
#include "core/Scheduler.h"
#include "core/TextConversion.h"
#include "core/XmlDocument.h"

namespace {

// A formatted line wraps the buffer first when fewer bytes than this are left.
constexpr int FORMAT_RESERVE = 200;
// Formatted lines up to this size are formatted aside first, so that a line
// that does not fit never touches the buffer.
constexpr int FORMAT_STAGING = 1024;

// Init puts this after text loaded from the previous run, so it does not appear in a log that
// starts empty. The terminating zero is left out of the count passed to AddText_Unprotected.
const char g_szRestartSeparator[] = "\r\n-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\r\n";

// The jobs' parameters.
constexpr int FLUSH_PERIODIC = 0;
constexpr int FLUSH_PROMPT = 1;
const char g_szPeriodicFlushJob[] = "flush app log";
const char g_szPromptFlushJob[] = "flush app log now";

// The first characters of a stored XML message: its time, "hh:mm:ss ".
constexpr size_t XML_TIME_PREFIX = 9;

// Reads up to iCount bytes from the file's position; the count read.
int ReadFully(CFileAccess& file, char* pBuffer, int iCount) {
  // Read may deliver less than was asked, so the loop goes on until the count is met or a read
  // gives 0 or less. A failure midway still returns the bytes already read.
  int iDone = 0;
  while (iDone < iCount) {
    int iRead = file.Read(pBuffer + iDone, iCount - iDone);
    if (iRead <= 0) break;
    iDone += iRead;
  }
  return iDone;
}

}  // namespace

// Until Init succeeds the size is 0 and there is no buffer. The size checks then turn down text of
// any length, which keeps the storing methods off the null pointer.
CLimitedTextLogger::CLimitedTextLogger()
    : m_iLowestSeverity(0),
      m_bEcho(false),
      m_iSize(0),
      m_iWrapEnd(0),
      m_iWritePosition(0),
      m_pBuffer(nullptr),
      m_pFlushBuffer(nullptr),
      m_bChanged(false) {}

// The jobs are taken off the scheduler before the buffers they read are freed. Nothing is written
// here, so lines that should reach the file need a Flush beforehand.
CLimitedTextLogger::~CLimitedTextLogger() {
  ReleaseResources();
  free(m_pBuffer);
  free(m_pFlushBuffer);
}

// Prepares new buffers and the old file's tail without a lock, then swaps everything in at once. A
// size of 0 or less, or a failed allocation, still replaces the earlier state: the logger then has
// no buffer, a size of 0 and returns false. An unreadable file is no failure; the log just starts
// empty.
bool CLimitedTextLogger::Init(const wchar_t* wszPath, int iSize) {
  FUNC_STATE_ENTRY("LTL::Init");
  FUNC_STATE_PARAM(wszPath);
  FUNC_STATE_PARAM(iSize);
  const std::wstring wsPath = wszPath ? wszPath : L"";
  char* pBuffer = iSize > 0 ? static_cast<char*>(malloc(static_cast<size_t>(iSize))) : nullptr;
  char* pFlushBuffer = iSize > 0 ? static_cast<char*>(malloc(static_cast<size_t>(iSize))) : nullptr;
  bool bAllocated = pBuffer && pFlushBuffer;
  if (!bAllocated) {
    free(pBuffer);
    free(pFlushBuffer);
    pBuffer = pFlushBuffer = nullptr;
  }

  // The tail of the log of the last run, read before the lock is taken: the
  // file layer may log its failures, to this logger too.
  int iLoaded = 0;
  if (bAllocated && !wsPath.empty() && mu::FileExists(wsPath.c_str())) {
    CFileAccess file;
    if (file.Open(wsPath.c_str(), CFileAccess::FM_ReadOnly)) {
      const unsigned long long ullFileSize = file.GetSize();
      if (ullFileSize > static_cast<unsigned long long>(iSize)) {
        // Only the last iSize bytes are wanted: with a file of 5000 bytes and a size of 1000,
        // reading starts at 4000. The kept text may therefore begin in the middle of a line.
        if (file.SetPosition(ullFileSize - static_cast<unsigned long long>(iSize)))
          iLoaded = ReadFully(file, pBuffer, iSize);
      } else if (ullFileSize > 0) {
        iLoaded = ReadFully(file, pBuffer, static_cast<int>(ullFileSize));
      }
      file.Close();
    }
  }

  char* pOldBuffer;
  char* pOldFlushBuffer;
  {
    // Both locks are needed, since Flush writes from m_pFlushBuffer while holding only m_mtxFlush.
    // Flush takes them in the same order, flush lock first; the reverse order here could deadlock.
    CMutexProtection flushLock(m_mtxFlush);
    CMutexProtection lock(m_mtxLock);
    pOldBuffer = m_pBuffer;
    pOldFlushBuffer = m_pFlushBuffer;
    m_wsPath = wsPath;
    m_pBuffer = pBuffer;
    m_pFlushBuffer = pFlushBuffer;
    m_iSize = bAllocated ? iSize : 0;
    // The loaded text counts as written from offset 0. When it fills the whole buffer, adding the
    // separator wraps and overwrites the oldest bytes of it.
    m_iWrapEnd = m_iWritePosition = iLoaded;
    if (iLoaded > 0) AddText_Unprotected(g_szRestartSeparator, static_cast<int>(sizeof(g_szRestartSeparator) - 1));
  }
  free(pOldBuffer);
  free(pOldFlushBuffer);
  return bAllocated;
}

IBaseLogger::Severity CLimitedTextLogger::GetLowestLoggerServerity() {
  return static_cast<IBaseLogger::Severity>(m_iLowestSeverity.load(std::memory_order_relaxed));
}

void CLimitedTextLogger::Echo(const char* pText, int iCount) {
  if (iCount > 0) fwrite(pText, 1, static_cast<size_t>(iCount), stdout);
}

// The buffer is a ring with two parts: the newest text in [0, m_iWritePosition) and, after a wrap,
// what is left of the older text in [m_iWritePosition, m_iWrapEnd). Wrapping moves no bytes; later
// lines eat the older part from its start. Once the write position reaches m_iWrapEnd, no older
// part remains.
void CLimitedTextLogger::RestartBufferTextPosition_Unprotected() {
  m_mtxLock.AssertHeld();
  m_iWrapEnd = m_iWritePosition;
  m_iWritePosition = 0;
}

void CLimitedTextLogger::RestartBufferTextPosition() {
  CMutexProtection lock(m_mtxLock);
  RestartBufferTextPosition_Unprotected();
}

void CLimitedTextLogger::LogTextLine_Unprotected(const char* pText, int iLength) {
  m_mtxLock.AssertHeld();
  if (iLength + 2 >= m_iSize) return;
  // With a size of 1000 and a write position of 950, a line of 60 bytes needs 62, and 1012 is too
  // much. The wrap end becomes 950, the line goes to offset 0, and the older text left is [62,
  // 950).
  if (m_iWritePosition + iLength + 2 >= m_iSize) RestartBufferTextPosition_Unprotected();
  char* pDest = m_pBuffer + m_iWritePosition;
  memcpy(pDest, pText, static_cast<size_t>(iLength));
  pDest[iLength] = '\r';
  pDest[iLength + 1] = '\n';
  m_iWritePosition += iLength + 2;
  if (m_bEcho.load(std::memory_order_relaxed)) Echo(pDest, iLength + 2);
  m_bChanged = true;
}

// Stores the bytes as they are, with no line ending added. A block as large as the buffer or
// larger is dropped whole, not cut.
void CLimitedTextLogger::AddText_Unprotected(const char* pText, int iCount) {
  m_mtxLock.AssertHeld();
  if (iCount <= 0 || iCount >= m_iSize) return;
  if (m_iWritePosition + iCount >= m_iSize) RestartBufferTextPosition_Unprotected();
  memcpy(m_pBuffer + m_iWritePosition, pText, static_cast<size_t>(iCount));
  if (m_bEcho.load(std::memory_order_relaxed)) Echo(m_pBuffer + m_iWritePosition, iCount);
  m_iWritePosition += iCount;
  m_bChanged = true;
}

void CLimitedTextLogger::AddTextV_Unprotected(const char* szFormat, va_list args) {
  m_mtxLock.AssertHeld();
  if (!m_pBuffer || !szFormat) return;
  if (m_iWritePosition + FORMAT_RESERVE >= m_iSize) RestartBufferTextPosition_Unprotected();
  // Two bytes are set aside for the line ending. Without a wrap above, at least 201 bytes were
  // left, so the room is 199 or more.
  const int iRoom = m_iSize - m_iWritePosition - 2;
  const bool bEcho = m_bEcho.load(std::memory_order_relaxed);

  // Formatted aside first: a line that is empty or does not fit must leave
  // the older text in the buffer as it was.
  char szStaging[FORMAT_STAGING];
  va_list argsStaging;
  // Formatting uses up an argument list, so the first pass works on a copy. The original is then
  // read at most once more, either by vfprintf for the echo or by the second formatting into the
  // buffer.
  va_copy(argsStaging, args);
  int iLength = mu::VSNPrintF(szStaging, FORMAT_STAGING, szFormat, argsStaging);
  va_end(argsStaging);
  // A length equal to iRoom still fits, as the ending has its own two bytes; the write position
  // then lands exactly on m_iSize and the next store wraps.
  if (iLength <= 0 || iLength > iRoom) {
    if (bEcho) {
      if (iLength > 0 && iLength < FORMAT_STAGING) {
        Echo(szStaging, iLength);
      } else if (iLength > 0) {
        vfprintf(stdout, szFormat, args);
      }
      Echo("\r\n", 2);
    }
    return;
  }
  char* pDest = m_pBuffer + m_iWritePosition;
  // Up to 1023 bytes the staging text is complete and is copied. From 1024 on it was cut, so the
  // line is formatted again in place; the terminating zero falls on pDest[iLength], where the '\r'
  // then replaces it.
  if (iLength < FORMAT_STAGING)
    memcpy(pDest, szStaging, static_cast<size_t>(iLength));
  else
    mu::VSNPrintF(pDest, iLength + 1, szFormat, args);  // fits: iLength <= iRoom
  pDest[iLength] = '\r';
  pDest[iLength + 1] = '\n';
  m_iWritePosition += iLength + 2;
  if (bEcho) Echo(pDest, iLength + 2);
  m_bChanged = true;
}

void CLimitedTextLogger::LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage) {
  FUNC_STATE_ENTRY("LTL::LM");
  if (eSeverity < GetLowestLoggerServerity() || !szMessage) return;
  const size_t nLength = strlen(szMessage);
  {
    CMutexProtection lock(m_mtxLock);
    // Compared as size_t before the length is narrowed to int. It also comes before the repeat
    // check, so a line too long to store is not recorded there.
    if (nLength + 2 >= static_cast<size_t>(m_iSize)) return;
    if (!AdmitLine_Unprotected(szMessage, nLength)) return;
    LogTextLine_Unprotected(szMessage, static_cast<int>(nLength));
  }
  // Asked for after m_mtxLock is released, so the scheduler is not called under the lock that each
  // logging thread needs. A line refused as a repeat returns earlier and asks for no flush.
  if (eSeverity >= IBaseLogger::Warning) RequestPromptFlush();
}

void CLimitedTextLogger::LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  LogMessageV(eSeverity, szFormat, args);
  va_end(args);
}

// The line is formatted once outside the lock for the repeat check and again by
// AddTextV_Unprotected for storing, hence the copied argument list. Lines that come out empty, or
// with 1024 bytes or more, skip the repeat check.
void CLimitedTextLogger::LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat,
                                     va_list args) {
  FUNC_STATE_ENTRY("LTL::LMV");
  if (eSeverity < GetLowestLoggerServerity() || !szFormat) return;
  // The line as it will read, to tell a repeat.
  char szLine[FORMAT_STAGING];
  va_list argsLine;
  va_copy(argsLine, args);
  const int iLength = mu::VSNPrintF(szLine, FORMAT_STAGING, szFormat, argsLine);
  va_end(argsLine);
  {
    CMutexProtection lock(m_mtxLock);
    if (iLength > 0 && iLength < FORMAT_STAGING && !AdmitLine_Unprotected(szLine, static_cast<size_t>(iLength)))
      return;
    AddTextV_Unprotected(szFormat, args);
  }
  if (eSeverity >= IBaseLogger::Warning) RequestPromptFlush();
}

void CLimitedTextLogger::LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xmlMessage) {
  FUNC_STATE_ENTRY("LTL::LMX");
  if (eSeverity < GetLowestLoggerServerity()) return;
  mu::STimeComponents tc;
  mu::GetCurrentLocalTimeComponents(tc);
  wchar_t wszTime[32];
  mu::SWPrintF(wszTime, 32, L"%02d:%02d:%02d ", tc.m_iHour, tc.m_iMinute, tc.m_iSecond);
  std::wstring wsLine = wszTime;
  CEasyXMLNode xnRoot = xmlMessage.GetRoot();
  CLogRecorder::CollectTextMessage(xnRoot, wsLine, 0, L"\r\n");
  std::string sLine;
  mu::ConvertString(wsLine.data(), static_cast<int>(wsLine.size()), sLine);
  // A repeat is the same text whatever its time.
  size_t nText = sLine.size() > XML_TIME_PREFIX ? sLine.size() - XML_TIME_PREFIX : 0;
  // Line ends are dropped from the compared text only; the stored text keeps them. "12:34:56 Disk
  // full\r\n" has 20 bytes: 11 remain after the time, and 9 after trimming, "Disk full".
  while (nText > 0 && (sLine[XML_TIME_PREFIX + nText - 1] == '\n' || sLine[XML_TIME_PREFIX + nText - 1] == '\r'))
    --nText;
  {
    CMutexProtection lock(m_mtxLock);
    if (nText > 0 && !AdmitLine_Unprotected(sLine.data() + XML_TIME_PREFIX, nText)) return;
    AddText_Unprotected(sLine.data(), static_cast<int>(sLine.size()));
  }
  if (eSeverity >= IBaseLogger::Warning) RequestPromptFlush();
}

void CLimitedTextLogger::AddText(const char* pText, int iCount) {
  if (!pText) return;
  CMutexProtection lock(m_mtxLock);
  AddText_Unprotected(pText, iCount);
}

void CLimitedTextLogger::AddTextV(const char* szFormat, va_list args) {
  CMutexProtection lock(m_mtxLock);
  AddTextV_Unprotected(szFormat, args);
}

// ---- Repeats and the writing jobs -------------------------------------------------------------

long long CLimitedTextLogger::Now() const {
  const PFNMonotonicClock pfnClock = m_pfnClock.load();
  if (pfnClock) return pfnClock();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Summaries handed back by the repeat check are stored first, so they stand ahead of the line
// being decided on, and they are stored even if that line is refused. They go straight to
// LogTextLine_Unprotected and so are not checked for repeats themselves.
bool CLimitedTextLogger::AdmitLine_Unprotected(const char* pLine, size_t nLength) {
  m_mtxLock.AssertHeld();
  std::vector<std::string> vSummaries;
  const bool bAdmit = m_Repeats.Admit(pLine, nLength, Now(), vSummaries);
  for (const std::string& sSummary : vSummaries) {
    LogTextLine_Unprotected(sSummary.data(), static_cast<int>(sSummary.size()));
  }
  return bAdmit;
}

void CLimitedTextLogger::StoreEndedRepeats() {
  CMutexProtection lock(m_mtxLock);
  // Leaves before TakeEnded, so that summaries are not taken out while there is no buffer to hold
  // them.
  if (!m_pBuffer) return;
  std::vector<std::string> vSummaries;
  m_Repeats.TakeEnded(Now(), vSummaries);
  for (const std::string& sSummary : vSummaries) {
    LogTextLine_Unprotected(sSummary.data(), static_cast<int>(sSummary.size()));
  }
}

// Returns a copy made under the lock, which lets callers use the scheduler with m_mtxScheduler
// already released.
CStickyPtr<IScheduler> CLimitedTextLogger::GetScheduler() {
  CMutexProtection lock(m_mtxScheduler);
  return m_pScheduler;
}

// Any earlier scheduler is detached first, and a null one stops there. An interval of 0 or less
// sets up no periodic job but keeps the scheduler for the prompt flushes.
void CLimitedTextLogger::SetStorageScheduler(IScheduler* pScheduler, long long llIntervalMicros) {
  FUNC_STATE_ENTRY("LTL::SSS");
  ReleaseResources();
  if (!pScheduler) return;
  {
    CMutexProtection lock(m_mtxScheduler);
    // Set before the job is scheduled: TimeToFlush comes again only if it finds a scheduler here,
    // so a first run that came too early would otherwise end the periodic job.
    m_pScheduler = pScheduler;
    m_llFlushInterval = llIntervalMicros;
  }
  if (llIntervalMicros > 0) {
    // Taken before Schedule, because the job may run and release its reference before that call
    // returns. If scheduling fails, no job will do so and it is given back here.
    AddRef();  // held by the job
    if (!pScheduler->Schedule(llIntervalMicros, g_szPeriodicFlushJob, nullptr, TimeToFlush, FlushCancelled, this,
                              FLUSH_PERIODIC))
      Release();
  }
}

void CLimitedTextLogger::ReleaseResources() {
  CStickyPtr<IScheduler> pScheduler;
  {
    CMutexProtection lock(m_mtxScheduler);
    // Emptying the member first keeps a periodic run already under way from coming again. The lock
    // is dropped before the tasks are removed, as that run takes it too in GetScheduler. A second
    // call finds nothing and returns.
    m_pScheduler.Swap(pScheduler);
  }
  if (!pScheduler) return;
  (void)pScheduler->RemoveTask(nullptr, TimeToFlush, this, FLUSH_PERIODIC);
  (void)pScheduler->RemoveTask(nullptr, TimeToFlush, this, FLUSH_PROMPT);
}

void CLimitedTextLogger::RequestPromptFlush() {
  // The exchange lets one caller through, so a burst of warnings leads to one waiting job. Each
  // path that ends without a job must clear the flag, or no later warning could ask for a flush.
  if (m_bPromptFlushWaiting.exchange(true)) return;
  CStickyPtr<IScheduler> pScheduler = GetScheduler();
  if (!pScheduler) {
    m_bPromptFlushWaiting.store(false);
    return;
  }
  AddRef();  // held by the job
  if (!pScheduler->Schedule(0, g_szPromptFlushJob, nullptr, TimeToFlush, FlushCancelled, this, FLUSH_PROMPT)) {
    m_bPromptFlushWaiting.store(false);
    Release();
  }
}

// Each job owns one reference to the logger. A prompt job gives it up after its single run, a
// periodic one only when the scheduler is gone. Ended repeats are stored before Flush so that
// their summaries reach the file in the same run.
void CLimitedTextLogger::TimeToFlush(IScheduler*, void* pContext, int iParam, bool& bReschedule) {
  FUNC_STATE_ENTRY("LTL::TTF");
  auto* pLogger = static_cast<CLimitedTextLogger*>(pContext);
  // Lines stored from here on ask for a job of their own.
  if (iParam == FLUSH_PROMPT) pLogger->m_bPromptFlushWaiting.store(false);
  pLogger->StoreEndedRepeats();
  (void)pLogger->Flush();
  if (iParam == FLUSH_PERIODIC) {
    // The periodic job keeps its reference while it comes again.
    bReschedule = static_cast<bool>(pLogger->GetScheduler());
    if (bReschedule) return;
  }
  // This may be the last reference, so the logger must not be touched afterwards.
  pLogger->Release();
}

void CLimitedTextLogger::FlushCancelled(IScheduler*, void* pContext, int iParam) {
  auto* pLogger = static_cast<CLimitedTextLogger*>(pContext);
  if (iParam == FLUSH_PROMPT) pLogger->m_bPromptFlushWaiting.store(false);
  pLogger->Release();
}

// Writes the whole log anew each time, oldest text first. m_mtxFlush is held throughout and guards
// m_pFlushBuffer, while m_mtxLock is held only for the copying, so logging threads do not wait for
// the disk.
bool CLimitedTextLogger::Flush() {
  FUNC_STATE_ENTRY("LTL::Flush");
  CMutexProtection flushLock(m_mtxFlush);
  mu::SFilePiece piece = {nullptr, 0};
  std::wstring wsPath;
  {
    CMutexProtection lock(m_mtxLock);
    if (!m_bChanged) return true;
    if (!m_pBuffer) return false;
    // The text as it is now; lines logged while the file is written are
    // part of the next Flush.
    int iOlder = m_iWrapEnd > m_iWritePosition ? m_iWrapEnd - m_iWritePosition : 0;
    // Unrolls the ring: with a wrap end of 950 and a write position of 62, the 888 older bytes
    // from offset 62 come first and the 62 newest follow, 950 in all. The sum cannot exceed the
    // buffer size.
    if (iOlder > 0) memcpy(m_pFlushBuffer, m_pBuffer + m_iWritePosition, static_cast<size_t>(iOlder));
    if (m_iWritePosition > 0)
      memcpy(m_pFlushBuffer + iOlder, m_pBuffer, static_cast<size_t>(m_iWritePosition));
    piece = {m_pFlushBuffer, iOlder + m_iWritePosition};
    // Cleared together with taking the copy, so a line logged during the write sets it again and
    // is not missed.
    m_bChanged = false;
    wsPath = m_wsPath;
  }
  // Called without m_mtxLock, because a failure in the file layer may be logged to this very
  // logger. On failure the text is still in the ring, and setting the flag again makes the next
  // Flush retry.
  if (mu::ReplaceFileContent(wsPath.c_str(), &piece, 1)) return true;
  CMutexProtection lock(m_mtxLock);
  m_bChanged = true;
  return false;
}

// Copies the last iMaximum bytes at most, in order of time and without a terminating zero; the
// start may fall inside a line. With a wrap end of 950, a write position of 62 and a maximum of
// 100, it takes 38 older bytes from offset 912 and then the 62 newest.
int CLimitedTextLogger::GetLatestText(char* pBuffer, int iMaximum) const {
  if (!pBuffer || iMaximum <= 0) return 0;
  CMutexProtection lock(m_mtxLock);
  if (!m_pBuffer) return 0;
  const int iNewer = m_iWritePosition;
  if (iNewer >= iMaximum) {
    memcpy(pBuffer, m_pBuffer + iNewer - iMaximum, static_cast<size_t>(iMaximum));
    return iMaximum;
  }
  const int iOlder = m_iWrapEnd > m_iWritePosition ? m_iWrapEnd - m_iWritePosition : 0;
  const int iFromOlder = std::min(iOlder, iMaximum - iNewer);
  if (iFromOlder > 0) memcpy(pBuffer, m_pBuffer + m_iWrapEnd - iFromOlder, static_cast<size_t>(iFromOlder));
  if (iNewer > 0) memcpy(pBuffer + iFromOlder, m_pBuffer, static_cast<size_t>(iNewer));
  return iFromOlder + iNewer;
}

// Hands out the logger's own buffer, not a copy, so the caller must not free it; Init and the
// destructor do. To read in order, take [iWritePosition, iWrapEnd) if that is not empty, then [0,
// iWritePosition).
void CLimitedTextLogger::GetLatestText(char** ppBuffer, int& iWrapEnd, int& iWritePosition) {
  CMutexProtection lock(m_mtxLock);
  if (ppBuffer) *ppBuffer = m_pBuffer;
  iWrapEnd = m_iWrapEnd;
  iWritePosition = m_iWritePosition;
}

void CLimitedTextLogger::ClearText() {
  CMutexProtection lock(m_mtxLock);
  // The wrap end must go to 0 as well, or the bytes below it would count as older text again.
  m_iWrapEnd = 0;
  m_iWritePosition = 0;
}
