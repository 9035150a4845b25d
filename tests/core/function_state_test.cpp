// Function-state entries, the state report's value forms and truncation, the
// memory probe and the thread-states registry, on one thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/FunctionState.h"

namespace {

// One readable page followed by one page that cannot be read.
class CGuardedPages {
 public:
  // Maps both pages in one piece and then takes all access from the second, so the byte after the
  // first page is sure to be unreadable. If the mapping fails, m_p stays null, and callers check
  // Readable() before they rely on the addresses.
  CGuardedPages() {
    m_nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 2 * m_nPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    m_p = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    if (m_p) mprotect(m_p + m_nPage, m_nPage, PROT_NONE);
  }
  ~CGuardedPages() {
    // The pages were mapped together and are released together, whatever their protection.
    if (m_p) munmap(m_p, 2 * m_nPage);
  }
  char* Readable() const { return m_p; }
  char* Unreadable() const { return m_p + m_nPage; }
  size_t PageSize() const { return m_nPage; }

 private:
  char* m_p = nullptr;
  size_t m_nPage = 0;
};

// Writes the report into a string filled with '#' that is eight bytes longer than the size it
// announces. With iSize 15 the string has 23 bytes and s[15] must still be '#', which catches a
// write just past the limit. The result is cut to the returned length.
std::string Report(const SFuncStateEntry* pEntry, int iSize = 4096) {
  std::string s(static_cast<size_t>(iSize) + 8, '#');
  int n = WriteStateReport(pEntry, &s[0], iSize);
  EXPECT_GE(n, 0);
  EXPECT_LE(n, iSize);
  EXPECT_EQ(s[static_cast<size_t>(iSize)], '#') << "wrote past the given size";
  s.resize(static_cast<size_t>(n));
  return s;
}

// The line of an entry "T" with one parameter "v" of the given code.
std::string OneValue(const void* pValue, int32_t iType) {
  // The entry has no parent, so the report is exactly one line. The parameter holds the address of
  // the value, not a copy, which is why callers pass the address of a variable that is still
  // alive.
  SFuncStateEntry entry;
  SFuncStateParam param;
  SetNewFuncStateEntry(&entry, "T", nullptr);
  AddFuncStateParam(&entry, SetNewFuncParam(&param, "v", pValue, iType));
  return Report(&entry);
}

std::string Hex16(const void* p) {
  char ac[40];
  snprintf(ac, sizeof ac, "0x%016lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return ac;
}

TEST(FunctionStateReport, NumberFormsOfTheTypeCodes) {
  // The values sit on both sides of the first thousands separator, 999 and 1,000. INT_MIN is among
  // them because its magnitude does not fit into an int, so plain negation would overflow.
  int32_t aInt[] = {0, -1234567, INT_MIN, 999, 1000, INT_MAX};
  const char* aIntText[] = {"0", "-1,234,567", "-2,147,483,648", "999", "1,000", "2,147,483,647"};
  for (size_t i = 0; i < sizeof aInt / sizeof aInt[0]; ++i)
    EXPECT_EQ(OneValue(&aInt[i], FSP_INT32), std::string("T v=") + aIntText[i] + "\r\n");

  // The same edge in 64 bits: the smallest value has no positive counterpart in its type.
  int64_t llMin = INT64_MIN, llBig = 12345678901234LL;
  EXPECT_EQ(OneValue(&llMin, FSP_INT64), "T v=-9,223,372,036,854,775,808\r\n");
  EXPECT_EQ(OneValue(&llBig, FSP_INT64), "T v=12,345,678,901,234\r\n");
  int16_t sMin = -32768;
  EXPECT_EQ(OneValue(&sMin, FSP_INT16), "T v=-32,768\r\n");
  uint32_t u = 0xDEADBEEF;
  EXPECT_EQ(OneValue(&u, FSP_UINT32), "T v=0xDEADBEEF\r\n");
  uint32_t uFive = 5;
  // A code outside the known ones gives the eight-digit hex form that FSP_UINT32 gives as well.
  EXPECT_EQ(OneValue(&uFive, 99), "T v=0x00000005\r\n") << "unknown codes print as code 3";
  uint16_t w = 0xBEEF;
  EXPECT_EQ(OneValue(&w, FSP_UINT16), "T v=0xBEEF\r\n");
  unsigned char b = 10;
  // Hex forms are padded to the width of the type, so the byte 10 gives two digits, 0x0A.
  EXPECT_EQ(OneValue(&b, FSP_BYTE), "T v=0x0A\r\n");
  uint64_t ull = 0x00007F0012345678ULL;
  EXPECT_EQ(OneValue(&ull, FSP_UINT64), "T v=0x00007F0012345678\r\n");
  // Bits 31, 2 and 0 are set, which puts a one at both ends of the 32 digits and so shows their
  // order and that none is dropped.
  uint32_t uBits = 0x80000005;
  EXPECT_EQ(OneValue(&uBits, FSP_BITS32), "T v=0b10000000000000000000000000000101\r\n");
  bool bTrue = true, bFalse = false;
  EXPECT_EQ(OneValue(&bTrue, FSP_BOOL), "T v=True\r\n");
  EXPECT_EQ(OneValue(&bFalse, FSP_BOOL), "T v=False\r\n");
}

TEST(FunctionStateReport, PointerAndStringForms) {
  CGuardedPages pages;
  ASSERT_NE(pages.Readable(), nullptr);
  strcpy(pages.Readable(), "page text");

  // The parameters get the addresses of these pointer variables. The variables themselves can be
  // read; only what they point to differs.
  const void* pNull = nullptr;
  const void* pGood = pages.Readable();
  const void* pBad = pages.Unreadable();
  EXPECT_EQ(OneValue(&pNull, FSP_POINTER), "T v=NULL\r\n");
  EXPECT_EQ(OneValue(&pGood, FSP_POINTER), "T v=" + Hex16(pGood) + "\r\n");
  // A plain pointer keeps its address in the report even when its target cannot be read, unlike a
  // string, which becomes INVALID.
  EXPECT_EQ(OneValue(&pBad, FSP_POINTER), "T v=(BAD)" + Hex16(pBad) + "\r\n");

  const char* szNull = nullptr;
  const char* szText = pages.Readable();
  const char* szBad = pages.Unreadable();
  EXPECT_EQ(OneValue(&szNull, FSP_STRING), "T v=NULL\r\n");
  EXPECT_EQ(OneValue(&szText, FSP_STRING), "T v=\"page text\"\r\n");
  EXPECT_EQ(OneValue(&szBad, FSP_STRING), "T v=INVALID\r\n");

  const wchar_t* wszNull = nullptr;
  const wchar_t* wszText = L"h\u00e9llo \u20ac";
  // One byte into the readable page, so the memory is readable but misaligned for wchar_t. The
  // report prints this case as NULL, not as INVALID.
  const wchar_t* wszOdd = reinterpret_cast<const wchar_t*>(pages.Readable() + 1);
  const wchar_t* wszBad = reinterpret_cast<const wchar_t*>(pages.Unreadable());
  EXPECT_EQ(OneValue(&wszNull, FSP_WSTRING), "T v=NULL\r\n");
  // The wide text comes out as UTF-8, two bytes for the accented e and three for the euro sign.
  EXPECT_EQ(OneValue(&wszText, FSP_WSTRING), "T v=\"h\xC3\xA9llo \xE2\x82\xAC\"\r\n");
  EXPECT_EQ(OneValue(&wszOdd, FSP_WSTRING), "T v=NULL\r\n");
  EXPECT_EQ(OneValue(&wszBad, FSP_WSTRING), "T v=INVALID\r\n");

  // A string that runs into an unreadable page ends where reading fails.
  char* pTail = pages.Unreadable() - 3;
  // Fills the last three bytes before the unreadable page and leaves no room for a terminator, so
  // only the failing read can end the string.
  memcpy(pTail, "xyz", 3);
  const char* szRunsOff = pTail;
  EXPECT_EQ(OneValue(&szRunsOff, FSP_STRING), "T v=\"xyz\"\r\n");
}

TEST(FunctionStateReport, ChainOrderNullTagsAndUnreadableRecords) {
  CGuardedPages pages;
  int iOuter = 7;
  const char* szStage = "reading";
  SFuncStateEntry outer, hidden, inner;
  SFuncStateParam p1, p2, pBadName, pBadValue, p3;
  SetNewFuncStateEntry(&outer, "A::Out", nullptr);
  AddFuncStateParam(&outer, SetNewFuncParam(&p1, "iOuter", &iOuter, FSP_INT32));
  AddFuncStateParam(&outer, SetNewFuncParam(&p2, "szStage", &szStage, FSP_STRING));
  // An entry without a tag prints no line, yet the walk goes on through it to outer.
  SetNewFuncStateEntry(&hidden, nullptr, &outer);
  SetNewFuncStateEntry(&inner, "B::In", &hidden);
  // The name cannot be read here, and in the next parameter the value cannot. Both are left out
  // entirely, and p3 after them must still be printed.
  AddFuncStateParam(&inner, SetNewFuncParam(&pBadName, pages.Unreadable(), &iOuter, FSP_INT32));
  AddFuncStateParam(&inner, SetNewFuncParam(&pBadValue, "gone", pages.Unreadable(), FSP_INT32));
  AddFuncStateParam(&inner, SetNewFuncParam(&p3, "iOuter", &iOuter, FSP_INT32));
  // Setting up an entry with a parent also sets the parent's child link, so the chain can be
  // walked both ways.
  EXPECT_EQ(outer.m_pChild, &hidden);
  EXPECT_EQ(hidden.m_pChild, &inner);

  EXPECT_EQ(Report(&inner), "B::In iOuter=7\r\nA::Out iOuter=7 szStage=\"reading\"\r\n");
  // Values are read when the report is written.
  iOuter = -1000;
  // This changes the pointer variable itself. The new text shows up because the parameter refers
  // to the variable.
  szStage = "writing";
  EXPECT_EQ(Report(&outer), "A::Out iOuter=-1,000 szStage=\"writing\"\r\n");

  EXPECT_EQ(GetLastStateEntry(&outer), &inner);
  EXPECT_EQ(GetFirstStateEntry(&inner), &outer);
  EXPECT_EQ(GetLastStateEntry(nullptr), nullptr);
  // A start entry that cannot be read gives null, just as a null start does for GetLastStateEntry.
  EXPECT_EQ(GetFirstStateEntry(reinterpret_cast<SFuncStateEntry*>(pages.Unreadable())), nullptr);
  // A child link into unreadable memory stops at the last readable entry.
  inner.m_pChild = reinterpret_cast<SFuncStateEntry*>(pages.Unreadable());
  EXPECT_EQ(GetLastStateEntry(&outer), &inner);
  // So does a report whose parent link is unreadable.
  outer.m_pParent = reinterpret_cast<SFuncStateEntry*>(pages.Unreadable());
  EXPECT_EQ(Report(&outer), "A::Out iOuter=-1,000 szStage=\"writing\"\r\n");
  // A cyclic chain of untagged entries ends.
  SFuncStateEntry loop;
  SetNewFuncStateEntry(&loop, nullptr, nullptr);
  // The entry is its own parent and adds no text, so a full buffer cannot be what stops the walk.
  loop.m_pParent = &loop;
  EXPECT_EQ(Report(&loop), "");
}

TEST(FunctionStateReport, SmallBuffersAndTruncation) {
  SFuncStateEntry outer, inner;
  SFuncStateParam pLong, pInt, pBits;
  const char* szLong = "abcdefghijklmnopqrstuvwxyz0123456789";
  int iValue = 5;
  uint32_t uBits = 1;
  SetNewFuncStateEntry(&outer, "Outer::Tag", nullptr);
  SetNewFuncStateEntry(&inner, "T", &outer);

  // Filled with a known text to show that a size too small for any report leaves the buffer as it
  // was, without even a terminator.
  char ac[16] = "untouched";
  EXPECT_EQ(WriteStateReport(&inner, ac, 10), 0);
  EXPECT_STREQ(ac, "untouched");
  EXPECT_EQ(WriteStateReport(&inner, nullptr, 100), 0);
  EXPECT_EQ(Report(nullptr), "");

  // The outer tag needs its length + 2 above the room left: "T\r\n" leaves 12 of 15.
  EXPECT_EQ(Report(&inner, 15), "T\r\n");
  // One byte more leaves 13, which is above the 12 that "Outer::Tag" needs (10 + 2), so the second
  // line appears.
  EXPECT_EQ(Report(&inner, 16), "T\r\nOuter::Tag\r\n");

  // A C string is copied while more than 14 bytes of room remain.
  AddFuncStateParam(&inner, SetNewFuncParam(&pLong, "s", &szLong, FSP_STRING));
  // The opening T s=" takes 5 of the 40 bytes and leaves 35. Copying stops when 14 remain, which
  // is after 21 characters, and the closing quote and line end still fit.
  EXPECT_EQ(Report(&inner, 40), std::string("T s=\"") + std::string(szLong, 21) + "\"\r\n");
  // A parameter needs its name's length + 15 above the room; the line still ends.
  AddFuncStateParam(&inner, SetNewFuncParam(&pInt, "iValue", &iValue, FSP_INT32));
  // After the closing quote 13 bytes are left, while "iValue" needs more than 6 + 15 = 21, so the
  // parameter is dropped without a trace.
  EXPECT_EQ(Report(&inner, 40), std::string("T s=\"") + std::string(szLong, 21) + "\"\r\n");
  std::string sFull = std::string("T s=\"") + szLong + "\" iValue=5\r\n";
  // Only the start is compared, because the 15 bytes left over are enough for the outer entry's
  // line to follow.
  EXPECT_EQ(Report(&inner, static_cast<int>(sFull.size()) + 15).substr(0, sFull.size()), sFull);

  // A bit set is left out when 40 bytes or less remain.
  SFuncStateEntry bits;
  SetNewFuncStateEntry(&bits, "B", nullptr);
  AddFuncStateParam(&bits, SetNewFuncParam(&pBits, "u", &uBits, FSP_BITS32));
  // "B u=" takes 4 bytes, so a size of 44 leaves exactly 40 and the bits are omitted while the
  // name stays. A size of 45 leaves 41 and they are printed.
  EXPECT_EQ(Report(&bits, 44), "B u=\r\n");
  EXPECT_EQ(Report(&bits, 45), "B u=0b00000000000000000000000000000001\r\n");

  // A wide string whose length + 15 is not below the room is left out.
  SFuncStateEntry wide;
  SFuncStateParam pWide;
  const wchar_t* wsz = L"0123456789";
  SetNewFuncStateEntry(&wide, "W", nullptr);
  AddFuncStateParam(&wide, SetNewFuncParam(&pWide, "w", &wsz, FSP_WSTRING));
  // After "W w=" 25 bytes remain, equal to the string's 10 + 15, so it is left out. With 30 there
  // are 26 and it fits.
  EXPECT_EQ(Report(&wide, 29), "W w=\r\n");
  EXPECT_EQ(Report(&wide, 30), "W w=\"0123456789\"\r\n");
}

// Opens an entry below the caller's and reports from it, so the text covers this function and the
// functions that called it. The address it hands back is that of an entry which is gone once it
// returns.
void InnerTraced(const SFuncStateEntry** ppSeen, std::string* pReport) {
  FUNC_STATE_ENTRY("FST::Inner");
  long long llBytes = 1234567890123LL;
  FUNC_STATE_PARAM(llBytes);
  const char* szStage = "inner";
  FUNC_STATE_PARAM(szStage);
  *ppSeen = GetAllocExVarsStorage()->m_pCurrentEntry;
  char ac[512];
  *pReport = std::string(ac, static_cast<size_t>(WriteStateReport(&fsEntry, ac, sizeof ac)));
}

TEST(FunctionSwitch, OpensUnderTheCurrentEntryAndLeavesOnce) {
  SPosixThreadExceptionVars* pVars = GetAllocExVarsStorage();
  ASSERT_NE(pVars, nullptr);
  // The storage is made once for each thread; a second call, or the lookup that does not allocate,
  // gives the same object.
  EXPECT_EQ(GetAllocExVarsStorage(), pVars);
  EXPECT_EQ(GetExVarsStorage(), pVars);
  SFuncStateEntry* pBefore = pVars->m_pCurrentEntry;
  {
    FUNC_STATE_ENTRY("FST::Outer");
    int iCount = 3;
    FUNC_STATE_PARAM(iCount);
    bool bFlag = true;
    FUNC_STATE_PARAM(bFlag);
    unsigned char ucByte = 0x7F;
    FUNC_STATE_PARAM(ucByte);
    EXPECT_EQ(pVars->m_pCurrentEntry, &fsEntry);
    EXPECT_EQ(fsEntry.m_pParent, pBefore);

    const SFuncStateEntry* pSeen = nullptr;
    std::string sReport;
    InnerTraced(&pSeen, &sReport);
    EXPECT_EQ(sReport,
              "FST::Inner llBytes=1,234,567,890,123 szStage=\"inner\"\r\n"
              "FST::Outer iCount=3 bFlag=True ucByte=0x7F\r\n");
    // pSeen now points at an entry that no longer exists. Only its address is compared; it must
    // not be followed.
    EXPECT_NE(pSeen, &fsEntry);
    EXPECT_EQ(pVars->m_pCurrentEntry, &fsEntry) << "the inner entry has left";
    // Leaving also clears the parent's child link. Otherwise a walk down from this entry would
    // reach a stack object that has ended.
    EXPECT_EQ(fsEntry.m_pChild, nullptr);

    {
      CFunctionSwitch child("FST::Child");
      EXPECT_EQ(fsEntry.m_pChild, &child);
      child.Leave();
      EXPECT_EQ(pVars->m_pCurrentEntry, &fsEntry);
      EXPECT_EQ(fsEntry.m_pChild, nullptr);
      EXPECT_FALSE(child.IsOpen());
      // A second Leave (and the destructor's) changes nothing: a sibling
      // opened after the first Leave stays the current entry.
      CFunctionSwitch sibling("FST::Sibling");
      // If a second Leave restored the parent again, it would drop sibling from the chain while
      // sibling is still open.
      child.Leave();
      EXPECT_EQ(pVars->m_pCurrentEntry, &sibling);
      EXPECT_EQ(fsEntry.m_pChild, &sibling);
    }
    EXPECT_EQ(pVars->m_pCurrentEntry, &fsEntry);
  }
  EXPECT_EQ(pVars->m_pCurrentEntry, pBefore);
}

TEST(FunctionSwitch, TypeCodesFollowTheVariables) {
  // FUNC_STATE_PARAM picks the report form from the variable's type at compile time. Qualifiers
  // and std::atomic do not count, character pointers are strings, and other pointers print as
  // addresses.
  EXPECT_EQ(funcstate::ParamType<int>::value, FSP_INT32);
  EXPECT_EQ(funcstate::ParamType<const char*>::value, FSP_STRING);
  EXPECT_EQ(funcstate::ParamType<char*>::value, FSP_STRING);
  EXPECT_EQ(funcstate::ParamType<const wchar_t*>::value, FSP_WSTRING);
  EXPECT_EQ(funcstate::ParamType<void*>::value, FSP_POINTER);
  EXPECT_EQ(funcstate::ParamType<const int*>::value, FSP_POINTER);
  EXPECT_EQ(funcstate::ParamType<unsigned long>::value, FSP_UINT64);
  EXPECT_EQ(funcstate::ParamType<int64_t>::value, FSP_INT64);
  EXPECT_EQ(funcstate::ParamType<std::atomic<int>>::value, FSP_INT32);
  EXPECT_EQ(funcstate::ParamType<const volatile bool>::value, FSP_BOOL);
}

// Does nothing; its address alone tells whether the handler is still the one that was installed.
void MarkHandler(int) {}

TEST(ReadableMemory, ProbesWithoutTouchingSignalHandlers) {
  struct sigaction saMark = {}, saOld = {}, saNow = {};
  saMark.sa_handler = MarkHandler;
  ASSERT_EQ(sigaction(SIGSEGV, &saMark, &saOld), 0);

  CGuardedPages pages;
  int iLocal = 1;
  EXPECT_TRUE(IsReadableMemory(&iLocal, sizeof iLocal));
  EXPECT_TRUE(IsReadableMemory(pages.Readable(), static_cast<int>(pages.PageSize())));
  EXPECT_FALSE(IsReadableMemory(pages.Unreadable(), 1));
  // Two bytes lie before the page border and two behind it, so checking only the first address
  // would give the wrong answer.
  EXPECT_FALSE(IsReadableMemory(pages.Unreadable() - 2, 4)) << "a range that crosses into it";
  EXPECT_FALSE(IsReadableMemory(nullptr, 1));
  // The range starts two bytes below the highest address, so eight bytes wrap past the end of the
  // address space.
  EXPECT_FALSE(IsReadableMemory(reinterpret_cast<void*>(~uintptr_t(0) - 2), 8));

  char ac[4] = {};
  memcpy(pages.Readable(), "abc", 4);
  EXPECT_TRUE(ReadProbedMemory(ac, pages.Readable(), 4));
  EXPECT_STREQ(ac, "abc");
  EXPECT_FALSE(ReadProbedMemory(ac, pages.Unreadable(), 4));

  // Puts the old handler back and fetches the one in force in a single call. saNow therefore shows
  // what the probes left behind.
  ASSERT_EQ(sigaction(SIGSEGV, &saOld, &saNow), 0);
  EXPECT_EQ(saNow.sa_handler, &MarkHandler) << "the probe changed the SIGSEGV handler";
}

TEST(ThreadStatesMap, PrintsRegisteredThreadsThatHaveAnOpenEntry) {
  CThreadStatesMap map;
  ASSERT_TRUE(map.IsValid());
  int iLevel = 2;
  SFuncStateEntry outer, inner;
  SFuncStateParam param;
  SetNewFuncStateEntry(&outer, "Outer::Fn", nullptr);
  SetNewFuncStateEntry(&inner, "Inner::Fn", &outer);
  AddFuncStateParam(&inner, SetNewFuncParam(&param, "iLevel", &iLevel, FSP_INT32));
  // The map finds a thread's chain through this storage. The entries belong to the test and have
  // to outlive the reports.
  SPosixThreadExceptionVars busy = {&inner};
  SPosixThreadExceptionVars idle = {nullptr};
  SPosixThreadExceptionVars other = {&outer};
  unsigned long ulSelf = static_cast<unsigned long>(pthread_self());

  EXPECT_TRUE(map.AddThread(ulSelf, &busy));
  EXPECT_TRUE(map.AddThread(1, &idle));
  // Adding a known thread succeeds but keeps busy. The report below proves it, since it starts at
  // Inner::Fn, whereas other would start at Outer::Fn.
  EXPECT_TRUE(map.AddThread(ulSelf, &other)) << "an existing entry stays";
  EXPECT_EQ(map.GetCount(), 2);
  EXPECT_TRUE(map.HasThread(1));

  char ac[1024];
  int n = map.PrintAllStateReports(ac, sizeof ac, "App", "1.2");
  // The thread's own policy: the test may run under another one than the default.
  int iPolicy = -1;
  sched_param sched{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &iPolicy, &sched), 0);
  char acThread[80];
  snprintf(acThread, sizeof acThread, "Thread 0x%016lX policy=%d priority=%d\r\n", ulSelf, iPolicy,
           sched.sched_priority);
  // The header counts both registered threads, although the idle one gets no block because it has
  // no open entry.
  const std::string sHeader = "App 1.2: Application Threads (2)\r\n===============\r\n";
  EXPECT_EQ(std::string(ac, static_cast<size_t>(n)),
            sHeader + acThread + "Inner::Fn iLevel=2\r\nOuter::Fn\r\n===============\r\n");
  // A header that does not fit gives nothing; a thread that does not fit is left out.
  EXPECT_EQ(map.PrintAllStateReports(ac, 20, "App", "1.2"), 0);
  // The header takes 51 of the 60 bytes, and the 9 left cannot hold a thread's line, so only the
  // header is returned.
  EXPECT_EQ(map.PrintAllStateReports(ac, 60, "App", "1.2"), static_cast<int>(sHeader.size()));

  // The result is the number of threads that remain, not a success flag.
  EXPECT_EQ(map.RemoveThread(ulSelf), 1);
  EXPECT_EQ(map.RemoveThread(1), 0);
}

TEST(ThreadStatesMap, CallingThreadRegistersAndLeaves) {
  unsigned long ulSelf = static_cast<unsigned long>(pthread_self());
  ASSERT_NE(GetAllocExVarsStorage(), nullptr);
  EXPECT_TRUE(IsThreadRegistered(ulSelf));
  EXPECT_TRUE(ThreadStatesMapExists());
  {
    // Not while an entry is open: it would leave into freed storage.
    FUNC_STATE_ENTRY("FST::Open");
    FreeThreadExVarsStorage();
    EXPECT_TRUE(IsThreadRegistered(ulSelf));
  }
  FreeThreadExVarsStorage();
  EXPECT_FALSE(IsThreadRegistered(ulSelf));
  // This lookup does not allocate, so after the thread has left it gives null and does not
  // register the thread again.
  EXPECT_EQ(GetExVarsStorage(), nullptr);
  // The map goes with its last thread, and comes back with the next one.
  EXPECT_EQ(ThreadStatesMapExists(), GetRegisteredThreadsCount() > 0);
  EXPECT_EQ(PrintThreadStatesMap(nullptr, 0, "a", "b"), 0);
  {
    // Opening an entry is enough to register the thread again and bring the map back.
    FUNC_STATE_ENTRY("FST::Again");
    EXPECT_TRUE(IsThreadRegistered(ulSelf));
    char ac[512];
    int n = PrintThreadStatesMap(ac, sizeof ac, "App", "9");
    std::string s(ac, static_cast<size_t>(n > 0 ? n : 0));
    EXPECT_EQ(s.rfind("App 9: Application Threads (", 0), 0u) << s;
    // The report opens an entry of its own, TSM::PASR, in the calling thread, and so it stands
    // above FST::Again as the innermost one.
    EXPECT_NE(s.find("TSM::PASR\r\nFST::Again\r\n"), std::string::npos) << s;
  }
  FreeThreadExVarsStorage();
  // The map can also be created directly, although this thread has just left it and opens no entry
  // here.
  EXPECT_TRUE(CreateThreadStatesMap());
  EXPECT_TRUE(ThreadStatesMapExists());
}

TEST(FunctionStateReport, HexCharIsUpperCase) {
  std::string s;
  // Adding 0x30 sets higher bits, which must not matter: 0x3A gives 'A', the digit of the low four
  // bits alone.
  for (unsigned int u = 0; u < 16; ++u) s += HexChar(u + 0x30);
  EXPECT_EQ(s, "0123456789ABCDEF");
}

}  // namespace
