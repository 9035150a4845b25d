// Function-state chains of several threads: the all-threads report while
// they sit in nested traced calls, registration and teardown of the
// thread-states map racing with reports, and reports of changing chains.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/FunctionState.h"
#include "core/Locks.h"
#include "support/test_tools.h"

namespace {

// The worker number is printed as the last hex digit of ullToken, so the expected report texts
// hold for at most ten workers.
constexpr int kWorkers = 4;

// The test thread and its workers share this. Each worker fills its own slot of the plain
// aulThreadIDs array before it raises iReady. The test reads the slots only after it has seen the
// full count, so the atomic orders the two. One Signal on evGate has to release all the waiting
// workers.
struct SShared {
  CWinEvent evGate;
  std::atomic<int> iReady{0};
  unsigned long aulThreadIDs[kWorkers] = {};
};

void Level3(SShared& rShared, unsigned long long ullToken) {
  FUNC_STATE_ENTRY("FSMT::L3");
  FUNC_STATE_PARAM(ullToken);
  // The count goes up before the wait begins, so a full iReady does not yet prove that the threads
  // are inside Wait. That is why the tests also count the "WinEv::Wait" lines in the report.
  rShared.iReady.fetch_add(1);
  rShared.evGate.Wait(INFINITE_TIMEOUT);
}

void Level2(SShared& rShared, int iWorker) {
  FUNC_STATE_ENTRY("FSMT::L2");
  const char* szStage = "nested";
  FUNC_STATE_PARAM(szStage);
  std::wstring wsName = L"w\u00f6rker-" + std::to_wstring(iWorker);
  // The parameter is a pointer variable of its own because the type code follows the variable's
  // type. wsName has to live as long as the entry, since the report reads the text through wszName
  // while the thread waits.
  const wchar_t* wszName = wsName.c_str();
  FUNC_STATE_PARAM(wszName);
  // Worker 2 passes 0xABCD000000000002. The high bits show that all 64 bits reach the report.
  Level3(rShared, 0xABCD000000000000ULL + static_cast<unsigned long long>(iWorker));
}

void Level1(SShared& rShared, int iWorker) {
  FUNC_STATE_ENTRY("FSMT::L1");
  FUNC_STATE_PARAM(iWorker);
  // Stored before the nested calls, and so before Level3 raises iReady.
  rShared.aulThreadIDs[iWorker] = static_cast<unsigned long>(pthread_self());
  Level2(rShared, iWorker);
}

std::string AllThreadsReport() {
  std::vector<char> v(32768);
  int n = PrintThreadStatesMap(v.data(), static_cast<int>(v.size()), "FSMT", "1.0");
  // The result serves as the text's length. Zero or a negative value gives an empty string.
  return std::string(v.data(), static_cast<size_t>(n > 0 ? n : 0));
}

// The report block of one thread, up to its closing line.
std::string ThreadBlock(const std::string& sReport, unsigned long ulThreadID) {
  char ac[64];
  snprintf(ac, sizeof ac, "Thread 0x%016lX policy=", ulThreadID);
  size_t nStart = sReport.find(ac);
  // A thread without a block gives an empty string, so a later search in it fails instead of
  // matching another thread's lines.
  if (nStart == std::string::npos) return "";
  size_t nEnd = sReport.find("===============\r\n", nStart);
  return sReport.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
}

TEST(FunctionStateThreads, ReportShowsEveryThreadsNestedChain) {
  SShared shared;
  std::vector<std::thread> vThreads;
  for (int i = 0; i < kWorkers; ++i) vThreads.emplace_back(Level1, std::ref(shared), i);

  // Wait until every worker sits inside its event wait.
  std::string sReport;
  // Polls until one report shows all the waits. sReport keeps the last snapshot, which the checks
  // below use and which is printed on a timeout.
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    if (shared.iReady.load() != kWorkers) return false;
    sReport = AllThreadsReport();
    size_t nWaits = 0;
    for (size_t n = sReport.find("WinEv::Wait"); n != std::string::npos;
         n = sReport.find("WinEv::Wait", n + 1))
      ++nWaits;
    return nWaits == kWorkers;
  })) << sReport;

  // rfind with position 0 tests for a prefix. The thread count after it is left open because
  // threads other than the workers may be registered.
  EXPECT_EQ(sReport.rfind("FSMT 1.0: Application Threads (", 0), 0u) << sReport;
  for (int i = 0; i < kWorkers; ++i) {
    std::string sBlock = ThreadBlock(sReport, shared.aulThreadIDs[i]);
    char acExpected[512];
    // The innermost entry comes first. The four lines are searched as one piece, so an extra or
    // missing entry between them fails the check. The wide name appears in UTF-8, with \xC3\xB6
    // for the o umlaut, and the infinite timeout as 4,294,967,295.
    snprintf(acExpected, sizeof acExpected,
             "WinEv::Wait dwMilliseconds=4,294,967,295\r\n"
             "FSMT::L3 ullToken=0xABCD00000000000%d\r\n"
             "FSMT::L2 szStage=\"nested\" wszName=\"w\xC3\xB6rker-%d\"\r\n"
             "FSMT::L1 iWorker=%d\r\n",
             i, i, i);
    EXPECT_NE(sBlock.find(acExpected), std::string::npos) << "worker " << i << ":\n" << sBlock;
  }

  // Signalled only after the checks, because the chains unwind as soon as the workers wake.
  shared.evGate.Signal();
  for (std::thread& t : vThreads) t.join();
  // Each thread left the map when it ended.
  for (int i = 0; i < kWorkers; ++i) EXPECT_FALSE(IsThreadRegistered(shared.aulThreadIDs[i]));
  // Compares two states instead of expecting a fixed one, since the main thread may still be
  // registered and keep the map alive.
  EXPECT_EQ(ThreadStatesMapExists(), GetRegisteredThreadsCount() > 0);
}

// A thread whose innermost entry cannot be read, as a chain caught while it
// changes may be: a misaligned address. It opens no entry meanwhile (that
// would write through it) and waits untraced.
void UnreadableChain(SShared& rShared, std::atomic<bool>* pbGo, std::atomic<unsigned long>* pulID) {
  // Registers the thread and gives its storage, so the report lists it although it has no traced
  // function open.
  SPosixThreadExceptionVars* pVars = GetAllocExVarsStorage();
  ASSERT_NE(pVars, nullptr);
  SFuncStateEntry* pSaved = pVars->m_pCurrentEntry;
  // With an alignment of 8 this is address 9: not null, so it counts as an open entry, but not a
  // place where an entry can lie.
  pVars->m_pCurrentEntry = reinterpret_cast<SFuncStateEntry*>(alignof(SFuncStateEntry) + 1);
  pulID->store(static_cast<unsigned long>(pthread_self()));
  rShared.iReady.fetch_add(1);
  while (!pbGo->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The saved pointer goes back before the thread ends, so that nothing run at its end follows the
  // unreadable address.
  pVars->m_pCurrentEntry = pSaved;
}

TEST(FunctionStateThreads, AThreadWhoseChainCannotBeReadLeavesTheOthersInTheReport) {
  constexpr int kUnreadable = 3;
  SShared shared;
  std::atomic<bool> bGo{false};
  std::atomic<unsigned long> aulUnreadable[kUnreadable] = {};
  std::vector<std::thread> vThreads;
  for (int i = 0; i < kUnreadable; ++i) vThreads.emplace_back(UnreadableChain, std::ref(shared), &bGo, &aulUnreadable[i]);
  for (int i = 0; i < kWorkers; ++i) vThreads.emplace_back(Level1, std::ref(shared), i);

  std::string sReport;
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    // All seven threads must have counted themselves, three unreadable ones and four workers.
    if (shared.iReady.load() != kWorkers + kUnreadable) return false;
    sReport = AllThreadsReport();
    size_t nWaits = 0;
    for (size_t n = sReport.find("WinEv::Wait"); n != std::string::npos; n = sReport.find("WinEv::Wait", n + 1)) ++nWaits;
    return nWaits == kWorkers;
  })) << sReport;
  // Each unreadable thread is listed with an empty block; every worker,
  // wherever the map puts it, with its whole chain.
  for (int i = 0; i < kUnreadable; ++i) {
    char ac[64];
    snprintf(ac, sizeof ac, "Thread 0x%016lX policy=", aulUnreadable[i].load());
    const size_t nAt = sReport.find(ac);
    if (nAt == std::string::npos) {
      // Records the failure and goes on. Returning here would skip the release and the joins
      // below.
      ADD_FAILURE() << "unreadable thread " << i << " missing:\n" << sReport;
      continue;
    }
    const size_t nLineEnd = sReport.find("\r\n", nAt);
    // The 17 characters are fifteen equal signs and the line end. Finding them right after the
    // thread's own line shows that no entry was printed for it.
    EXPECT_EQ(sReport.compare(nLineEnd + 2, 17, "===============\r\n"), 0) << sReport.substr(nAt, 200);
  }
  for (int i = 0; i < kWorkers; ++i)
    EXPECT_NE(ThreadBlock(sReport, shared.aulThreadIDs[i]).find("FSMT::L3 ullToken=0xABCD00000000000"), std::string::npos)
        << "worker " << i << ":\n" << sReport;

  // The two kinds of thread wait on different things, bGo and evGate, so both must be set before
  // the joins.
  bGo.store(true);
  shared.evGate.Signal();
  for (std::thread& t : vThreads) t.join();
}

void ShortTracedLife(std::atomic<int>* piDone) {
  FUNC_STATE_ENTRY("FSMT::Short");
  int iStep = 0;
  FUNC_STATE_PARAM(iStep);
  for (iStep = 0; iStep < 3; ++iStep) {
    // Each pass opens a child entry and closes it again. The yield in between lets the reporter
    // run while the chain is two entries deep.
    CFunctionSwitch inner("FSMT::Step");
    sched_yield();
  }
  piDone->fetch_add(1);
}

TEST(FunctionStateThreads, RegistrationAndTeardownRaceWithReports) {
  // The main thread leaves the map, so it can empty and go while others come.
  FreeThreadExVarsStorage();
  std::atomic<bool> bStop{false};
  std::atomic<int> iDone{0};
  std::atomic<long> lReports{0};
  std::thread reporter([&] {
    std::vector<char> v(8192);
    while (!bStop.load()) {
      // Reports register the reporter; it leaves again so the map can empty.
      PrintThreadStatesMap(v.data(), static_cast<int>(v.size()), "R", "1");
      FreeThreadExVarsStorage();
      GetRegisteredThreadsCount();
      ThreadStatesMapExists();
      lReports.fetch_add(1);
      std::this_thread::yield();
    }
  });
  // 25 batches of 8 make 200 short lives. Joining each batch before the next gives the map a
  // chance to empty in between.
  constexpr int kBatches = 25, kPerBatch = 8;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::thread> v;
    for (int i = 0; i < kPerBatch; ++i) v.emplace_back(ShortTracedLife, &iDone);
    for (std::thread& t : v) t.join();
  }
  bStop.store(true);
  reporter.join();
  EXPECT_EQ(iDone.load(), kBatches * kPerBatch);
  EXPECT_GT(lReports.load(), 0);
  // By now the workers and the reporter have been joined and the main thread left at the start, so
  // no registration may remain.
  EXPECT_EQ(GetRegisteredThreadsCount(), 0);
  EXPECT_FALSE(ThreadStatesMapExists());
}

void Churn(std::atomic<bool>* pbStop, std::atomic<int>* piStarted,
           std::atomic<const SFuncStateEntry*>* ppTop) {
  FUNC_STATE_ENTRY("FSMT::Churn");
  // Published before iStarted is set, so a test that sees the start also finds a valid pointer.
  ppTop->store(&fsEntry);
  piStarted->store(1);
  long lRound = 0;
  FUNC_STATE_PARAM(lRound);
  while (!pbStop->load()) {
    CFunctionSwitch a("FSMT::A");
    const char* szText = (lRound & 1) ? "odd" : "even";
    SFuncStateParam p;
    a.AddParam(p, "szText", szText);
    {
      CFunctionSwitch b("FSMT::B");
      ++lRound;
    }
  }
  // Withdrawn while fsEntry still exists. The test sets bStop only after its last report, so its
  // loop never loads this null.
  ppTop->store(nullptr);
}

TEST(FunctionStateThreads, ChangingChainReportsNeverFault) {
  std::atomic<bool> bStop{false};
  std::atomic<int> iStarted{0};
  std::atomic<const SFuncStateEntry*> pTop{nullptr};
  std::thread t(Churn, &bStop, &iStarted, &pTop);
  while (iStarted.load() == 0) std::this_thread::yield();
  char ac[300];
  int iWithChurn = 0;
  for (int i = 0; i < 2000; ++i) {
    // Walks down from the outer entry to the innermost one while the other thread opens and closes
    // entries. The report then walks back up through the parents.
    const SFuncStateEntry* pInnermost = GetLastStateEntry(pTop.load());
    int n = WriteStateReport(pInnermost, ac, sizeof ac);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, static_cast<int>(sizeof ac));
    if (std::string(ac, static_cast<size_t>(n)).find("FSMT::Churn lRound=") != std::string::npos)
      ++iWithChurn;
  }
  bStop.store(true);
  t.join();
  // Single reports may miss the outer entry because the chain moved, but out of 2000 at least one
  // must reach it.
  EXPECT_GT(iWithChurn, 0);
}

}  // namespace
