// Per-thread function-state tracing. Every traced function places a small
// entry in its own frame; the entries of one thread form a chain from the
// outermost function to the innermost one. A state report prints the chain
// (innermost first) with the current values of the variables each entry
// names. Opening, naming parameters and leaving cost a few stores and no
// allocation; the only allocation is the per-thread storage, once per thread.
//
// Typical use:
//
//   bool CFileAccess::Open(const wchar_t* wszFileName, int iMode) {
//     FUNC_STATE_ENTRY("FA::Op");
//     FUNC_STATE_PARAM(wszFileName);          // type code deduced: wide string
//     FUNC_STATE_PARAM(iMode);                // signed 32-bit
//     const char* szStage = "initial";
//     FUNC_STATE_PARAM(szStage);              // the report shows its current text
//     ...
//   }
//
// The entry leaves the chain on every exit path (its destructor). The values
// are read when a report is written, never copied, so a parameter must name a
// variable that lives at least as long as the entry (a local, an argument or
// a member), never a temporary.
//
// Other threads read a chain without locks: every read of memory that is not
// the reporter's own goes through a copying probe, so a chain that changes
// under a report gives a truncated or odd line, never a fault.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Type codes of a parameter record and how a report prints the value.
enum EFuncStateParamType : int32_t {
  FSP_POINTER = 1,  // "NULL", "(BAD)0x..." when unreadable, else "0x" + 16 digits
  FSP_INT32 = 2,    // decimal grouped by three: -1,234,567
  FSP_UINT32 = 3,   // "0x" + 8 hexadecimal digits
  FSP_BITS32 = 4,   // "0b" + 32 binary digits
  FSP_STRING = 5,   // char*: "text", "NULL" or "INVALID"
  FSP_BOOL = 6,     // one byte: "True" / "False"
  FSP_WSTRING = 7,  // wchar_t*: "UTF-8 text", "NULL" or "INVALID"
  FSP_INT64 = 8,    // decimal grouped by three
  FSP_BYTE = 9,     // "0x" + 2 hexadecimal digits
  FSP_INT16 = 10,   // decimal grouped by three
  FSP_UINT16 = 11,  // "0x" + 4 hexadecimal digits
  FSP_UINT64 = 12,  // "0x" + 16 hexadecimal digits (thread ids, 64-bit sets)
};

// One named parameter of an entry; it lives beside the entry in the frame.
struct SFuncStateParam {
  const char* m_szName;
  const void* m_pValue;  // the live variable, read at report time
  int32_t m_iType;       // EFuncStateParamType
  SFuncStateParam* m_pNext;
};

// One function-state entry.
struct SFuncStateEntry {
  const char* m_szTag;
  SFuncStateParam* m_pFirstParam;
  SFuncStateParam* m_pLastParam;
  SFuncStateEntry* m_pParent;  // the caller's entry, null for the outermost
  SFuncStateEntry* m_pChild;   // the entry of the function this one calls
};

// The tracing storage of one thread.
struct SPosixThreadExceptionVars {
  SFuncStateEntry* m_pCurrentEntry;  // innermost open entry, null when none
};

// The calling thread's storage, allocated and registered in the thread-states
// map on first use; null only when the thread-specific key cannot be created.
SPosixThreadExceptionVars* GetAllocExVarsStorage();

// The calling thread's storage when it has one; never allocates.
SPosixThreadExceptionVars* GetExVarsStorage();

// Frees the calling thread's storage and removes the thread from the
// thread-states map (the map goes away with its last thread). Threads also
// do this by themselves when they end.
void FreeThreadExVarsStorage();

inline SFuncStateEntry* SetNewFuncStateEntry(SFuncStateEntry* pEntry, const char* szTag,
                                             SFuncStateEntry* pParent) {
  pEntry->m_szTag = szTag;
  pEntry->m_pFirstParam = nullptr;
  pEntry->m_pLastParam = nullptr;
  pEntry->m_pParent = pParent;
  pEntry->m_pChild = nullptr;
  // The entry is complete before a reader (a signal handler or a report of
  // another thread) can reach it through the parent.
  std::atomic_signal_fence(std::memory_order_release);
  if (pParent) pParent->m_pChild = pEntry;
  return pEntry;
}

inline SFuncStateEntry* LeaveFunc(SFuncStateEntry* pEntry) {
  if (pEntry->m_pParent) pEntry->m_pParent->m_pChild = nullptr;
  return pEntry;
}

inline SFuncStateParam* SetNewFuncParam(SFuncStateParam* pParam, const char* szName,
                                        const void* pValue, int32_t iType) {
  pParam->m_szName = szName;
  pParam->m_pValue = pValue;
  pParam->m_iType = iType;
  pParam->m_pNext = nullptr;
  return pParam;
}

inline void AddFuncStateParam(SFuncStateEntry* pEntry, SFuncStateParam* pParam) {
  std::atomic_signal_fence(std::memory_order_release);
  if (pEntry->m_pLastParam)
    pEntry->m_pLastParam->m_pNext = pParam;
  else
    pEntry->m_pFirstParam = pParam;
  pEntry->m_pLastParam = pParam;
}

// The type code that fits a variable's type (used by FUNC_STATE_PARAM).
namespace funcstate {
template <typename T>
struct ParamType;  // no code for this type: name the code with FUNC_STATE_PARAM_AS
template <typename T>
struct ParamType<T*> { static constexpr int32_t value = FSP_POINTER; };
template <> struct ParamType<char*> { static constexpr int32_t value = FSP_STRING; };
template <> struct ParamType<const char*> { static constexpr int32_t value = FSP_STRING; };
template <> struct ParamType<wchar_t*> { static constexpr int32_t value = FSP_WSTRING; };
template <> struct ParamType<const wchar_t*> { static constexpr int32_t value = FSP_WSTRING; };
template <> struct ParamType<bool> { static constexpr int32_t value = FSP_BOOL; };
template <> struct ParamType<char> { static constexpr int32_t value = FSP_BYTE; };
template <> struct ParamType<signed char> { static constexpr int32_t value = FSP_BYTE; };
template <> struct ParamType<unsigned char> { static constexpr int32_t value = FSP_BYTE; };
template <> struct ParamType<short> { static constexpr int32_t value = FSP_INT16; };
template <> struct ParamType<unsigned short> { static constexpr int32_t value = FSP_UINT16; };
template <> struct ParamType<int> { static constexpr int32_t value = FSP_INT32; };
template <> struct ParamType<unsigned int> { static constexpr int32_t value = FSP_UINT32; };
template <> struct ParamType<long> { static constexpr int32_t value = sizeof(long) == 8 ? FSP_INT64 : FSP_INT32; };
template <> struct ParamType<unsigned long> { static constexpr int32_t value = sizeof(long) == 8 ? FSP_UINT64 : FSP_UINT32; };
template <> struct ParamType<long long> { static constexpr int32_t value = FSP_INT64; };
template <> struct ParamType<unsigned long long> { static constexpr int32_t value = FSP_UINT64; };
// Atomics have the layout of their value.
template <typename T>
struct ParamType<std::atomic<T>> {
  static_assert(sizeof(std::atomic<T>) == sizeof(T), "atomic with a different layout");
  static constexpr int32_t value = ParamType<T>::value;
};
template <typename T>
struct ParamType<const T> : ParamType<T> {};
template <typename T>
struct ParamType<volatile T> : ParamType<T> {};
template <typename T>
struct ParamType<const volatile T> : ParamType<T> {};

// The calling thread's storage pointer (a function-local thread_local with a
// constant initial value needs no initialisation wrapper on access).
inline SPosixThreadExceptionVars*& ThreadExVars() {
  static thread_local SPosixThreadExceptionVars* t_pExVars = nullptr;
  return t_pExVars;
}
}  // namespace funcstate

// An entry that opens in its constructor under the thread's current entry
// and leaves on Leave() or in its destructor.
class CFunctionSwitch : public SFuncStateEntry {
 public:
  explicit CFunctionSwitch(const char* szTag) {
    SPosixThreadExceptionVars* pStorage = funcstate::ThreadExVars();
    if (!pStorage) pStorage = GetAllocExVarsStorage();
    m_pStorage = pStorage;
    SetNewFuncStateEntry(this, szTag, pStorage ? pStorage->m_pCurrentEntry : nullptr);
    if (pStorage) pStorage->m_pCurrentEntry = this;
  }
  ~CFunctionSwitch() { Leave(); }
  CFunctionSwitch(const CFunctionSwitch&) = delete;
  CFunctionSwitch& operator=(const CFunctionSwitch&) = delete;

  // Makes the parent the current entry again and unlinks this one; a second
  // call does nothing.
  void Leave() {
    if (!m_pStorage) return;
    m_pStorage->m_pCurrentEntry = m_pParent;
    std::atomic_signal_fence(std::memory_order_release);
    LeaveFunc(this);
    m_pStorage = nullptr;
  }

  bool IsOpen() const { return m_pStorage != nullptr; }

  // Attaches a parameter record (which must live as long as this entry) that
  // shows rVar under szName, with the code that fits its type or the given one.
  template <typename T>
  void AddParam(SFuncStateParam& rParam, const char* szName, T& rVar) {
    AddParam(rParam, szName, &rVar, funcstate::ParamType<T>::value);
  }
  void AddParam(SFuncStateParam& rParam, const char* szName, const void* pVar, int32_t iType) {
    AddFuncStateParam(this, SetNewFuncParam(&rParam, szName, pVar, iType));
  }

  SPosixThreadExceptionVars* m_pStorage;  // set while open
};

#define FUNC_STATE_CONCAT2(a, b) a##b
#define FUNC_STATE_CONCAT(a, b) FUNC_STATE_CONCAT2(a, b)

// Opens the entry fsEntry of the enclosing function.
#define FUNC_STATE_ENTRY(szTag) CFunctionSwitch fsEntry(szTag)
// Shows a variable under its own name (members too: FUNC_STATE_PARAM(m_iLockCount)).
#define FUNC_STATE_PARAM(var)                                        \
  SFuncStateParam FUNC_STATE_CONCAT(fsParam_, __LINE__);             \
  fsEntry.AddParam(FUNC_STATE_CONCAT(fsParam_, __LINE__), #var, var)
// Shows a variable under its own name with an explicit type code.
#define FUNC_STATE_PARAM_AS(var, iType)                              \
  SFuncStateParam FUNC_STATE_CONCAT(fsParam_, __LINE__);             \
  fsEntry.AddParam(FUNC_STATE_CONCAT(fsParam_, __LINE__), #var, &(var), iType)
// Shows a variable under another name ("tid", "szThreadName", ...).
#define FUNC_STATE_PARAM_NAMED(szName, var)                          \
  SFuncStateParam FUNC_STATE_CONCAT(fsParam_, __LINE__);             \
  fsEntry.AddParam(FUNC_STATE_CONCAT(fsParam_, __LINE__), szName, var)

// Writes the state report from pEntry outwards (one line per entry, "\r\n"
// after each) into szBuffer and returns the number of bytes written. No
// terminating zero is written. A buffer of 10 bytes or less gets nothing.
int WriteStateReport(const SFuncStateEntry* pEntry, char* szBuffer, int iSize);

// The innermost entry reached from pEntry along child links, and the
// outermost along parent links; each stops at the last readable entry. Null
// for a null or unreadable start.
const SFuncStateEntry* GetLastStateEntry(const SFuncStateEntry* pEntry);
const SFuncStateEntry* GetFirstStateEntry(const SFuncStateEntry* pEntry);

// True when the iSize bytes at pAddress can be read without a fault. The
// probe copies through the kernel and touches no signal handler.
bool IsReadableMemory(const void* pAddress, int iSize);

// Copies iSize bytes at pAddress into pDest when all of them can be read;
// false (pDest unspecified) otherwise. Used to read other threads' chains.
bool ReadProbedMemory(void* pDest, const void* pAddress, int iSize);

// Upper-case hexadecimal digit of the low four bits.
char HexChar(unsigned int uValue);

// The registry of traced threads: thread id -> the thread's storage, guarded
// by its own mutex. The process-wide instance exists while at least one
// thread is registered (or after CreateThreadStatesMap) and is reached only
// through the free functions below, which serialise its creation and
// destruction with every use.
class CThreadStatesMap {
 public:
  CThreadStatesMap();
  ~CThreadStatesMap();
  CThreadStatesMap(const CThreadStatesMap&) = delete;
  CThreadStatesMap& operator=(const CThreadStatesMap&) = delete;

  bool IsValid() const { return m_bValid; }
  // Registers a thread; an entry already present for the id stays unchanged.
  bool AddThread(unsigned long ulThreadID, SPosixThreadExceptionVars* pVars);
  // Removes a thread; returns the number of threads left.
  int RemoveThread(unsigned long ulThreadID);
  int GetCount();
  bool HasThread(unsigned long ulThreadID);

  // The all-threads report: a header with the application name, its version
  // and the number of registered threads, then each thread that has an open
  // entry with its scheduling policy and priority and its state report.
  // Returns the length written (no terminating zero), 0 when even the header
  // does not fit.
  int PrintAllStateReports(char* szBuffer, int iSize, const char* szAppName,
                           const char* szVersion);

 private:
  struct SThreadsTable;  // ordered by thread id
  SThreadsTable* m_pTable;
  pthread_mutex_t m_mutex;
  bool m_bValid;
};

// Creates the process-wide map (and the thread-specific key) when missing.
bool CreateThreadStatesMap();
// The all-threads report of the process-wide map; 0 when there is no map.
int PrintThreadStatesMap(char* szBuffer, int iSize, const char* szAppName, const char* szVersion);
// Registered threads in the process-wide map (0 when there is none).
int GetRegisteredThreadsCount();
bool IsThreadRegistered(unsigned long ulThreadID);
bool ThreadStatesMapExists();
