// Function-state tracing: per-thread storage, the registry of traced threads
// and the state report (see FunctionState.h).
//
// Reports read chains that other threads keep changing, so every read of
// such memory is a copy through the kernel (process_vm_readv on ourselves,
// or a pipe where that call is not allowed): an unreadable address gives
// EFAULT instead of a fault, no signal handler is involved, and the reporter
// never dereferences a pointer it has not copied.
#include "core/FunctionState.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <new>

#include "core/Numbers.h"
#include "core/TextConversion.h"

// The thread-specific key under which each thread's storage is held; its
// destructor frees the storage of a thread that ends without doing so itself.
pthread_key_t g_pkFuncStateEntryThreadKey;
std::atomic<bool> g_bAllocatedFuncStateEntryThreadKey{false};

namespace {


// Bounds that keep a report finite on a corrupted (cyclic) chain.
constexpr int kMaxChainEntries = 4096;
constexpr int kMaxEntryParams = 256;

pthread_mutex_t g_mtxKey = PTHREAD_MUTEX_INITIALIZER;
// Guards the existence of the process-wide map: it is created, used and
// destroyed only with this (never destroyed) mutex held.
pthread_mutex_t g_mtxMapLife = PTHREAD_MUTEX_INITIALIZER;
CThreadStatesMap* g_pThreadStatesMap = nullptr;

// 0: process_vm_readv works; 1: fall back to a pipe.
std::atomic<int> g_iProbeMethod{0};

size_t PageSize() {
  static const size_t s_nPage = [] {
    long l = sysconf(_SC_PAGESIZE);
    return l > 0 ? static_cast<size_t>(l) : static_cast<size_t>(4096);
  }();
  return s_nPage;
}

// One chunk that does not cross a page: it is readable as a whole or not.
bool CopyChunkByVmRead(void* pDest, const void* pSrc, size_t n, bool* pbUnsupported) {
  struct iovec ivLocal = {pDest, n};
  struct iovec ivRemote = {const_cast<void*>(pSrc), n};
  ssize_t r = process_vm_readv(getpid(), &ivLocal, 1, &ivRemote, 1, 0);
  if (r == static_cast<ssize_t>(n)) return true;
  if (r < 0 && (errno == ENOSYS || errno == EPERM)) *pbUnsupported = true;
  return false;
}

bool CopyByPipe(void* pDest, const void* pSrc, size_t n) {
  int aFd[2];
  if (pipe2(aFd, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  bool bOk = true;
  char* pOut = static_cast<char*>(pDest);
  const char* pIn = static_cast<const char*>(pSrc);
  while (n > 0 && bOk) {
    size_t nChunk = n < 4096 ? n : 4096;
    ssize_t w = write(aFd[1], pIn, nChunk);
    if (w <= 0) {
      bOk = false;
      break;
    }
    ssize_t r = read(aFd[0], pOut, static_cast<size_t>(w));
    if (r != w) bOk = false;
    pIn += w;
    pOut += w;
    n -= static_cast<size_t>(w);
  }
  close(aFd[0]);
  close(aFd[1]);
  return bOk;
}

bool CopyProbed(void* pDest, const void* pSrc, size_t n) {
  if (n == 0) return true;
  uintptr_t uStart = reinterpret_cast<uintptr_t>(pSrc);
  if (uStart == 0 || uStart + n < uStart) return false;
  if (g_iProbeMethod.load(std::memory_order_relaxed) == 0) {
    bool bUnsupported = false;
    // Page by page, so that a partial copy cannot pass for a whole one.
    char* pOut = static_cast<char*>(pDest);
    size_t nDone = 0;
    while (nDone < n) {
      uintptr_t uAt = uStart + nDone;
      size_t nToPageEnd = PageSize() - (uAt % PageSize());
      size_t nChunk = n - nDone < nToPageEnd ? n - nDone : nToPageEnd;
      if (!CopyChunkByVmRead(pOut + nDone, reinterpret_cast<const void*>(uAt), nChunk,
                             &bUnsupported)) {
        if (!bUnsupported) return false;
        g_iProbeMethod.store(1, std::memory_order_relaxed);
        break;
      }
      nDone += nChunk;
    }
    if (!bUnsupported) return true;
  }
  return CopyByPipe(pDest, pSrc, n);
}

// Length of the C string at p, at most iMax; -1 when a byte before the end
// or the limit cannot be read.
int ProbedStrLen(const char* p, int iMax) {
  if (!p) return -1;
  int iLen = 0;
  char ac[128];
  while (iLen < iMax) {
    uintptr_t uAt = reinterpret_cast<uintptr_t>(p) + static_cast<unsigned>(iLen);
    size_t nChunk = PageSize() - (uAt % PageSize());
    if (nChunk > sizeof(ac)) nChunk = sizeof(ac);
    if (nChunk > static_cast<size_t>(iMax - iLen)) nChunk = static_cast<size_t>(iMax - iLen);
    if (!CopyProbed(ac, reinterpret_cast<const void*>(uAt), nChunk)) return -1;
    const void* pZero = memchr(ac, 0, nChunk);
    if (pZero) return iLen + static_cast<int>(static_cast<const char*>(pZero) - ac);
    iLen += static_cast<int>(nChunk);
  }
  return iLen;
}

// Length in characters of the wide string at p, at most iMax; -1 when
// unreadable before its end or the limit.
int ProbedWcsLen(const wchar_t* p, int iMax) {
  int iLen = 0;
  wchar_t aw[64];
  while (iLen < iMax) {
    int iChunk = iMax - iLen < 64 ? iMax - iLen : 64;
    // A chunk may cross a page: read it whole, else character by character.
    if (!CopyProbed(aw, p + iLen, sizeof(wchar_t) * static_cast<size_t>(iChunk))) {
      if (!CopyProbed(aw, p + iLen, sizeof(wchar_t))) return -1;
      iChunk = 1;
    }
    for (int i = 0; i < iChunk; ++i)
      if (aw[i] == 0) return iLen + i;
    iLen += iChunk;
  }
  return iLen;
}

// Bounded output of a report.
class CReportOut {
 public:
  CReportOut(char* p, int iSize) : m_p(p), m_iSize(iSize) {}
  int Room() const { return m_iSize - m_iPos; }
  int Length() const { return m_iPos; }
  // Appends all n bytes or nothing.
  bool Put(const char* p, int n) {
    if (n < 0 || n > Room()) return false;
    memcpy(m_p + m_iPos, p, static_cast<size_t>(n));
    m_iPos += n;
    return true;
  }
  bool Put(const char* sz) { return Put(sz, static_cast<int>(strlen(sz))); }
  bool PutChar(char c) { return Put(&c, 1); }
  // Copies n readable foreign bytes; all or nothing.
  bool PutProbed(const void* pSrc, int n) {
    if (n < 0 || n > Room()) return false;
    if (!CopyProbed(m_p + m_iPos, pSrc, static_cast<size_t>(n))) return false;
    m_iPos += n;
    return true;
  }
  char* Tail() { return m_p + m_iPos; }
  void Advance(int n) { m_iPos += n; }

 private:
  char* m_p;
  int m_iSize;
  int m_iPos = 0;
};

// Digits grouped by three with ",", "-" for negatives.
int FormatGroupedDecimal(int64_t llValue, char* pOut) {
  char acDigits[24];
  int iDigits = 0;
  uint64_t u = llValue < 0 ? 0 - static_cast<uint64_t>(llValue) : static_cast<uint64_t>(llValue);
  do {
    acDigits[iDigits++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  int iLen = 0;
  if (llValue < 0) pOut[iLen++] = '-';
  for (int i = iDigits - 1; i >= 0; --i) {
    pOut[iLen++] = acDigits[i];
    if (i > 0 && i % 3 == 0) pOut[iLen++] = ',';
  }
  return iLen;
}

int FormatHex(uint64_t uValue, int iDigits, char* pOut) {
  pOut[0] = '0';
  pOut[1] = 'x';
  for (int i = 0; i < iDigits; ++i)
    pOut[2 + i] = HexChar(static_cast<unsigned int>(uValue >> (4 * (iDigits - 1 - i))));
  return 2 + iDigits;
}

size_t ValueSize(int32_t iType) {
  switch (iType) {
    case FSP_POINTER: return sizeof(void*);
    case FSP_STRING: return sizeof(char*);
    case FSP_WSTRING: return sizeof(wchar_t*);
    case FSP_BOOL:
    case FSP_BYTE: return 1;
    case FSP_INT16:
    case FSP_UINT16: return 2;
    case FSP_INT64:
    case FSP_UINT64: return 8;
    default: return 4;
  }
}

void WriteStringValue(const char* psz, CReportOut& out) {
  if (!psz) {
    out.Put("NULL");
    return;
  }
  char c;
  if (!CopyProbed(&c, psz, 1)) {
    out.Put("INVALID");
    return;
  }
  out.PutChar('"');
  // Copy while more than 14 bytes of room remain, so the quote always fits.
  int iAvail = out.Room() - 14;
  if (iAvail > 0) {
    int iLen = ProbedStrLen(psz, iAvail);
    if (iLen < 0) {
      // Readable only up to some point: take what can be read.
      iLen = 0;
      while (iLen < iAvail && CopyProbed(&c, psz + iLen, 1) && c != 0) ++iLen;
    }
    out.PutProbed(psz, iLen);
  }
  out.PutChar('"');
}

void WriteWideStringValue(const wchar_t* pwsz, CReportOut& out) {
  if (!pwsz || reinterpret_cast<uintptr_t>(pwsz) % alignof(wchar_t) != 0) {
    out.Put("NULL");
    return;
  }
  int iLen = ProbedWcsLen(pwsz, out.Room());
  if (iLen < 0) {
    out.Put("INVALID");
    return;
  }
  // The UTF-8 length, chunk by chunk over local copies.
  wchar_t aw[64];
  int iUtf8 = 0;
  for (int i = 0; i < iLen; i += 64) {
    int iChunk = iLen - i < 64 ? iLen - i : 64;
    if (!CopyProbed(aw, pwsz + i, sizeof(wchar_t) * static_cast<size_t>(iChunk))) {
      out.Put("INVALID");
      return;
    }
    iUtf8 += mu::GetConvertedStringLength(aw, iChunk);
  }
  if (iUtf8 + 15 >= out.Room()) return;
  out.PutChar('"');
  for (int i = 0; i < iLen; i += 64) {
    int iChunk = iLen - i < 64 ? iLen - i : 64;
    if (!CopyProbed(aw, pwsz + i, sizeof(wchar_t) * static_cast<size_t>(iChunk))) break;
    // The room is checked above; the converter's terminator is overwritten
    // by the next chunk or the closing quote.
    int iWritten = mu::ConvertString(aw, iChunk, out.Tail(), out.Room());
    out.Advance(iWritten);
  }
  out.PutChar('"');
}

void WriteValue(const SFuncStateParam& rParam, CReportOut& out) {
  unsigned char abValue[8] = {};
  if (!CopyProbed(abValue, rParam.m_pValue, ValueSize(rParam.m_iType))) return;
  char acText[48];
  int iLen = 0;
  switch (rParam.m_iType) {
    case FSP_POINTER: {
      const void* p;
      memcpy(&p, abValue, sizeof p);
      if (!p) {
        out.Put("NULL");
        return;
      }
      char c;
      if (!CopyProbed(&c, p, 1)) {
        memcpy(acText, "(BAD)", 5);
        iLen = 5;
      }
      iLen += FormatHex(reinterpret_cast<uintptr_t>(p), 2 * static_cast<int>(sizeof(void*)),
                        acText + iLen);
      break;
    }
    case FSP_INT32: {
      int32_t i;
      memcpy(&i, abValue, sizeof i);
      iLen = FormatGroupedDecimal(i, acText);
      break;
    }
    case FSP_BITS32: {
      if (out.Room() <= 40) return;
      uint32_t u;
      memcpy(&u, abValue, sizeof u);
      acText[0] = '0';
      acText[1] = 'b';
      for (int i = 0; i < 32; ++i) acText[2 + i] = (u >> (31 - i)) & 1 ? '1' : '0';
      iLen = 34;
      break;
    }
    case FSP_STRING: {
      const char* psz;
      memcpy(&psz, abValue, sizeof psz);
      WriteStringValue(psz, out);
      return;
    }
    case FSP_BOOL:
      out.Put(abValue[0] ? "True" : "False");
      return;
    case FSP_WSTRING: {
      const wchar_t* pwsz;
      memcpy(&pwsz, abValue, sizeof pwsz);
      WriteWideStringValue(pwsz, out);
      return;
    }
    case FSP_INT64: {
      int64_t ll;
      memcpy(&ll, abValue, sizeof ll);
      iLen = FormatGroupedDecimal(ll, acText);
      break;
    }
    case FSP_BYTE:
      iLen = FormatHex(abValue[0], 2, acText);
      break;
    case FSP_INT16: {
      int16_t s;
      memcpy(&s, abValue, sizeof s);
      iLen = FormatGroupedDecimal(s, acText);
      break;
    }
    case FSP_UINT16: {
      uint16_t w;
      memcpy(&w, abValue, sizeof w);
      iLen = FormatHex(w, 4, acText);
      break;
    }
    case FSP_UINT64: {
      uint64_t ull;
      memcpy(&ull, abValue, sizeof ull);
      iLen = FormatHex(ull, 16, acText);
      break;
    }
    default: {  // FSP_UINT32 and unknown codes
      uint32_t u;
      memcpy(&u, abValue, sizeof u);
      iLen = FormatHex(u, 8, acText);
      break;
    }
  }
  out.Put(acText, iLen);  // whole or not at all
}

bool ReadEntry(const SFuncStateEntry* p, SFuncStateEntry& rCopy) {
  if (!p || reinterpret_cast<uintptr_t>(p) % alignof(SFuncStateEntry) != 0) return false;
  return CopyProbed(&rCopy, p, sizeof rCopy);
}

void UnregisterAndFree(SPosixThreadExceptionVars* pVars) {
  pthread_mutex_lock(&g_mtxMapLife);
  if (g_pThreadStatesMap && g_pThreadStatesMap->RemoveThread(pthread_self()) == 0) {
    delete g_pThreadStatesMap;
    g_pThreadStatesMap = nullptr;
  }
  pthread_mutex_unlock(&g_mtxMapLife);
  delete pVars;
}

// Key destructor: the thread ends with its storage still allocated.
void OnTracedThreadExit(void* pValue) {
  SPosixThreadExceptionVars* pVars = static_cast<SPosixThreadExceptionVars*>(pValue);
  if (funcstate::ThreadExVars() == pVars) funcstate::ThreadExVars() = nullptr;
  UnregisterAndFree(pVars);
}

// Creates the thread key once, under its own mutex.
bool CreateKeyOnce() {
  if (g_bAllocatedFuncStateEntryThreadKey.load(std::memory_order_acquire)) return true;
  pthread_mutex_lock(&g_mtxKey);
  if (!g_bAllocatedFuncStateEntryThreadKey.load(std::memory_order_relaxed)) {
    if (pthread_key_create(&g_pkFuncStateEntryThreadKey, OnTracedThreadExit) == 0)
      g_bAllocatedFuncStateEntryThreadKey.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_mtxKey);
  return g_bAllocatedFuncStateEntryThreadKey.load(std::memory_order_acquire);
}

}  // namespace

char HexChar(unsigned int uValue) { return "0123456789ABCDEF"[uValue & 0x0F]; }

bool ReadProbedMemory(void* pDest, const void* pAddress, int iSize) {
  if (iSize < 0 || !pDest) return false;
  return CopyProbed(pDest, pAddress, static_cast<size_t>(iSize));
}

bool IsReadableMemory(const void* pAddress, int iSize) {
  if (iSize < 0 || !pAddress) return false;
  char ac[512];
  const char* p = static_cast<const char*>(pAddress);
  size_t nLeft = static_cast<size_t>(iSize);
  if (reinterpret_cast<uintptr_t>(p) + nLeft < reinterpret_cast<uintptr_t>(p)) return false;
  while (nLeft > 0) {
    size_t nChunk = nLeft < sizeof(ac) ? nLeft : sizeof(ac);
    if (!CopyProbed(ac, p, nChunk)) return false;
    p += nChunk;
    nLeft -= nChunk;
  }
  return true;
}

SPosixThreadExceptionVars* GetAllocExVarsStorage() {
  SPosixThreadExceptionVars*& rpVars = funcstate::ThreadExVars();
  if (rpVars) return rpVars;
  if (!CreateKeyOnce()) return nullptr;
  SPosixThreadExceptionVars* pVars = static_cast<SPosixThreadExceptionVars*>(
      pthread_getspecific(g_pkFuncStateEntryThreadKey));
  if (pVars) {
    rpVars = pVars;
    return pVars;
  }
  pVars = new (std::nothrow) SPosixThreadExceptionVars{nullptr};
  if (!pVars) return nullptr;
  if (pthread_setspecific(g_pkFuncStateEntryThreadKey, pVars) != 0) {
    delete pVars;
    return nullptr;
  }
  rpVars = pVars;
  pthread_mutex_lock(&g_mtxMapLife);
  if (!g_pThreadStatesMap) g_pThreadStatesMap = new (std::nothrow) CThreadStatesMap();
  if (g_pThreadStatesMap) g_pThreadStatesMap->AddThread(pthread_self(), pVars);
  pthread_mutex_unlock(&g_mtxMapLife);
  return pVars;
}

SPosixThreadExceptionVars* GetExVarsStorage() { return funcstate::ThreadExVars(); }

void FreeThreadExVarsStorage() {
  SPosixThreadExceptionVars* pVars = funcstate::ThreadExVars();
  if (!pVars) return;
  // An entry still open would write into freed storage when it leaves; the
  // thread's end frees the storage then.
  if (pVars->m_pCurrentEntry) return;
  funcstate::ThreadExVars() = nullptr;
  pthread_setspecific(g_pkFuncStateEntryThreadKey, nullptr);
  UnregisterAndFree(pVars);
}

int WriteStateReport(const SFuncStateEntry* pEntry, char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("::WSR");
  if (!szBuffer || iSize <= 10) return 0;
  CReportOut out(szBuffer, iSize);
  const SFuncStateEntry* pAt = pEntry;
  for (int iEntries = 0; pAt && out.Room() > 10 && iEntries < kMaxChainEntries; ++iEntries) {
    SFuncStateEntry entry;
    if (!ReadEntry(pAt, entry)) break;
    if (!entry.m_szTag) {
      pAt = entry.m_pParent;
      continue;
    }
    int iTagLen = ProbedStrLen(entry.m_szTag, out.Room());
    if (iTagLen < 0 || out.Room() <= iTagLen + 2) break;
    if (!out.PutProbed(entry.m_szTag, iTagLen)) break;

    const SFuncStateParam* pParam = entry.m_pFirstParam;
    for (int iParams = 0; pParam && iParams < kMaxEntryParams; ++iParams) {
      SFuncStateParam param;
      if (reinterpret_cast<uintptr_t>(pParam) % alignof(SFuncStateParam) != 0 ||
          !CopyProbed(&param, pParam, sizeof param))
        break;
      pParam = param.m_pNext;
      char c;
      if (!CopyProbed(&c, param.m_szName, 1) || !IsReadableMemory(param.m_pValue, 1)) continue;
      int iNameLen = ProbedStrLen(param.m_szName, out.Room());
      if (iNameLen < 0 || out.Room() <= iNameLen + 15) break;
      out.PutChar(' ');
      if (!out.PutProbed(param.m_szName, iNameLen)) break;
      out.PutChar('=');
      WriteValue(param, out);
    }
    if (out.Room() < 2) break;
    out.Put("\r\n", 2);
    pAt = entry.m_pParent;
  }
  return out.Length();
}

const SFuncStateEntry* GetLastStateEntry(const SFuncStateEntry* pEntry) {
  SFuncStateEntry entry;
  if (!ReadEntry(pEntry, entry)) return nullptr;
  const SFuncStateEntry* pAt = pEntry;
  for (int i = 0; i < kMaxChainEntries && entry.m_pChild; ++i) {
    const SFuncStateEntry* pNext = entry.m_pChild;
    if (!ReadEntry(pNext, entry)) break;
    pAt = pNext;
  }
  return pAt;
}

const SFuncStateEntry* GetFirstStateEntry(const SFuncStateEntry* pEntry) {
  SFuncStateEntry entry;
  if (!ReadEntry(pEntry, entry)) return nullptr;
  const SFuncStateEntry* pAt = pEntry;
  for (int i = 0; i < kMaxChainEntries && entry.m_pParent; ++i) {
    const SFuncStateEntry* pNext = entry.m_pParent;
    if (!ReadEntry(pNext, entry)) break;
    pAt = pNext;
  }
  return pAt;
}

// ---- CThreadStatesMap -------------------------------------------------------

struct CThreadStatesMap::SThreadsTable {
  std::map<unsigned long, SPosixThreadExceptionVars*> m_mapThreads;
};

CThreadStatesMap::CThreadStatesMap()
    : m_pTable(new (std::nothrow) SThreadsTable()), m_bValid(false) {
  m_bValid = m_pTable && pthread_mutex_init(&m_mutex, nullptr) == 0;
}

CThreadStatesMap::~CThreadStatesMap() {
  if (m_bValid) pthread_mutex_destroy(&m_mutex);
  delete m_pTable;
}

bool CThreadStatesMap::AddThread(unsigned long ulThreadID, SPosixThreadExceptionVars* pVars) {
  if (!m_bValid || pthread_mutex_lock(&m_mutex) != 0) return false;
  m_pTable->m_mapThreads.emplace(ulThreadID, pVars);  // keeps an existing entry
  pthread_mutex_unlock(&m_mutex);
  return true;
}

int CThreadStatesMap::RemoveThread(unsigned long ulThreadID) {
  if (!m_bValid || pthread_mutex_lock(&m_mutex) != 0) return -1;
  m_pTable->m_mapThreads.erase(ulThreadID);
  int iLeft = static_cast<int>(m_pTable->m_mapThreads.size());
  pthread_mutex_unlock(&m_mutex);
  return iLeft;
}

int CThreadStatesMap::GetCount() {
  if (!m_bValid || pthread_mutex_lock(&m_mutex) != 0) return 0;
  int iCount = static_cast<int>(m_pTable->m_mapThreads.size());
  pthread_mutex_unlock(&m_mutex);
  return iCount;
}

bool CThreadStatesMap::HasThread(unsigned long ulThreadID) {
  if (!m_bValid || pthread_mutex_lock(&m_mutex) != 0) return false;
  bool bHas = m_pTable->m_mapThreads.count(ulThreadID) != 0;
  pthread_mutex_unlock(&m_mutex);
  return bHas;
}

int CThreadStatesMap::PrintAllStateReports(char* szBuffer, int iSize, const char* szAppName,
                                           const char* szVersion) {
  FUNC_STATE_ENTRY("TSM::PASR");
  if (!m_bValid || !szBuffer || iSize <= 0) return 0;
  if (pthread_mutex_lock(&m_mutex) != 0) return 0;
  int iLen = mu::SNPrintF(szBuffer, iSize, "%s %s: Application Threads (%d)\r\n===============\r\n",
                          szAppName ? szAppName : "", szVersion ? szVersion : "",
                          static_cast<int>(m_pTable->m_mapThreads.size()));
  if (iLen < 1 || iLen > iSize - 1) {
    pthread_mutex_unlock(&m_mutex);
    return 0;
  }
  for (const auto& rThread : m_pTable->m_mapThreads) {
    SPosixThreadExceptionVars vars;
    if (!ReadProbedMemory(&vars, rThread.second, sizeof vars) || !vars.m_pCurrentEntry) continue;
    int iPolicy = -1;
    struct sched_param sp = {};
    int iPriority = -1;
    if (pthread_getschedparam(static_cast<pthread_t>(rThread.first), &iPolicy, &sp) == 0)
      iPriority = sp.sched_priority;
    else
      iPolicy = -1;
    int iRoom = iSize - iLen;
    int n = mu::SNPrintF(szBuffer + iLen, iRoom, "Thread 0x%016lX policy=%d priority=%d\r\n",
                         rThread.first, iPolicy, iPriority);
    if (n < 1 || n >= iRoom) break;
    iLen += n;
    iRoom = iSize - iLen;
    // A chain that cannot be read (it changed under the read) leaves its
    // thread's block empty; only a full buffer ends the report, so the
    // threads after it are still there.
    n = WriteStateReport(vars.m_pCurrentEntry, szBuffer + iLen, iRoom);
    if (n < 0 || n >= iRoom) break;
    iLen += n;
    iRoom = iSize - iLen;
    n = mu::SNPrintF(szBuffer + iLen, iRoom, "===============\r\n");
    if (n < 1 || n >= iRoom) break;
    iLen += n;
  }
  pthread_mutex_unlock(&m_mutex);
  return iLen;
}

// ---- The process-wide map ---------------------------------------------------

bool CreateThreadStatesMap() {
  if (!CreateKeyOnce()) return false;
  pthread_mutex_lock(&g_mtxMapLife);
  if (!g_pThreadStatesMap) g_pThreadStatesMap = new (std::nothrow) CThreadStatesMap();
  bool bOk = g_pThreadStatesMap != nullptr;
  pthread_mutex_unlock(&g_mtxMapLife);
  return bOk;
}

int PrintThreadStatesMap(char* szBuffer, int iSize, const char* szAppName, const char* szVersion) {
  // The report opens entries: the storage must exist before the map's
  // lifetime lock is held, or its registration would wait for that lock.
  GetAllocExVarsStorage();
  pthread_mutex_lock(&g_mtxMapLife);
  int iLen = g_pThreadStatesMap
                 ? g_pThreadStatesMap->PrintAllStateReports(szBuffer, iSize, szAppName, szVersion)
                 : 0;
  pthread_mutex_unlock(&g_mtxMapLife);
  return iLen;
}

int GetRegisteredThreadsCount() {
  pthread_mutex_lock(&g_mtxMapLife);
  int iCount = g_pThreadStatesMap ? g_pThreadStatesMap->GetCount() : 0;
  pthread_mutex_unlock(&g_mtxMapLife);
  return iCount;
}

bool IsThreadRegistered(unsigned long ulThreadID) {
  pthread_mutex_lock(&g_mtxMapLife);
  bool bHas = g_pThreadStatesMap && g_pThreadStatesMap->HasThread(ulThreadID);
  pthread_mutex_unlock(&g_mtxMapLife);
  return bHas;
}

bool ThreadStatesMapExists() {
  pthread_mutex_lock(&g_mtxMapLife);
  bool bExists = g_pThreadStatesMap != nullptr;
  pthread_mutex_unlock(&g_mtxMapLife);
  return bExists;
}
