// Logging throughput through the fan-out logger as the application sets it
// up: the daily debug log (16 KiB ring, saved by a storage thread) and the
// limited "mediaunit.log" (256 KiB), both accepting Warning. Lines per second
// from 1 and 8 threads for formatted, fixed and XML messages, with the heap
// allocations each line costs on the logging thread ("allocs_per_line",
// counted by the replaced global operator new below). The counterpart is
// fprintf of the same formatted line to a stdio file from the same threads;
// "x_stdio" is the fan-out's rate over it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include "core/DailyDebugLog.h"
#include "core/FileSystem.h"
#include "core/LimitedTextLogger.h"
#include "core/MultipleLoggers.h"
#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"

// ---- Allocation counting -------------------------------------------------------------
// Per thread, so the storage thread's work is not charged to the logging
// threads; every other benchmark of the program pays one increment per
// allocation.

namespace {
thread_local unsigned long long t_ullAllocations = 0;
}  // namespace

// The compiler takes memory from operator new for its own kind and calls
// freeing it with free() a mismatch; here both sides are malloc's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t nSize) {
  ++t_ullAllocations;
  if (void* p = std::malloc(nSize ? nSize : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t nSize) {
  ++t_ullAllocations;
  if (void* p = std::malloc(nSize ? nSize : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t nSize, const std::nothrow_t&) noexcept {
  ++t_ullAllocations;
  return std::malloc(nSize ? nSize : 1);
}
void* operator new[](std::size_t nSize, const std::nothrow_t&) noexcept {
  ++t_ullAllocations;
  return std::malloc(nSize ? nSize : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::wstring Wide(const std::string& s) {
  std::wstring ws;
  mu::ConvertString(s.data(), static_cast<int>(s.size()), ws);
  return ws;
}

// The recordings area in a temporary folder.
class CBenchFolders final : public IDailyLogFolderProvider {
 public:
  explicit CBenchFolders(std::string sRoot) : m_sRoot(std::move(sRoot)) {}
  bool CreateDirectoryForNewFile(int, const mu::STimeComponents& tc, int, std::wstring& wsRelative,
                                 std::wstring& wsFull) override {
    char sz[64];
    snprintf(sz, sizeof(sz), "%04d/%02d/%02d", tc.m_iYear, tc.m_iMonth, tc.m_iDay);
    std::error_code ec;
    std::filesystem::create_directories(m_sRoot + "/" + sz, ec);
    if (ec) return false;
    wsRelative = Wide(sz);
    wsFull = Wide(m_sRoot + "/" + sz);
    return true;
  }
  std::string m_sRoot;
};

// The application's logging: fan-out, daily log with its storage thread,
// limited log. Made once for the whole program.
class CLogging {
 public:
  CLogging() {
    char acTemplate[] = "/tmp/vrx_loggers_bench.XXXXXX";
    if (!mkdtemp(acTemplate)) abort();
    m_sFolder = acTemplate;
    m_pFolders = new CBenchFolders(m_sFolder + "/recordings");

    m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    m_pScheduler->AddRef();
    m_pDaily = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
    m_pDaily->AddRef();
    m_pDaily->SetBufferSize(16384);
    m_pDaily->m_iLowestSeverity = IBaseLogger::Warning;
    m_pDaily->SetRecConfig(m_pFolders);
    m_pDaily->SetStorageScheduler(m_pScheduler);
    m_pDaily->ScheduleNextLogFlush(false);
    m_pLimited = new AutoDeleteThreadObjectImpl<CLimitedTextLogger>();
    m_pLimited->AddRef();
    m_pLimited->Init(Wide(m_sFolder + "/mediaunit.log").c_str(), 262144);
    m_pLimited->m_iLowestSeverity = IBaseLogger::Warning;
    m_pFanOut = new AutoDeleteThreadObjectImpl<CMultipleLoggers>();
    m_pFanOut->AddRef();
    m_pFanOut->RegisterXMLLogger(m_pDaily);
    m_pFanOut->RegisterTextLogger(m_pDaily);
    m_pFanOut->RegisterXMLLogger(m_pLimited);
    m_pFanOut->RegisterTextLogger(m_pLimited);
    m_storage = std::thread([this] {
      while (!m_bStop.load()) m_pScheduler->Wait(m_evWait);
    });
    m_pStdio = fopen((m_sFolder + "/stdio.log").c_str(), "w");
  }
  ~CLogging() {
    m_bStop = true;
    m_evWait.Signal();
    m_storage.join();
    m_pFanOut->UnregisterLoggers();
    m_pFanOut->Release();
    m_pDaily->ReleaseResources();
    m_pDaily->Release();
    m_pLimited->Release();
    m_pScheduler->Release();
    delete m_pFolders;
    if (m_pStdio) fclose(m_pStdio);
    std::error_code ec;
    std::filesystem::remove_all(m_sFolder, ec);
  }

  CMultipleLoggers* m_pFanOut;
  FILE* m_pStdio;

 private:
  std::string m_sFolder;
  CBenchFolders* m_pFolders;
  CScheduler* m_pScheduler;
  CDailyDebugLog* m_pDaily;
  CLimitedTextLogger* m_pLimited;
  std::atomic<bool> m_bStop{false};
  CWinEvent m_evWait;
  std::thread m_storage;
};

CLogging& Logging() {
  static CLogging s_logging;
  return s_logging;
}

std::atomic<double> g_dStdioRate[2] = {{0}, {0}};

int RateSlot(benchmark::State& state) { return state.threads() > 1 ? 1 : 0; }

// Runs one kind of line; reports lines per second over all threads and the
// allocations per line of the logging thread.
template <class TLogLine>
void RunLines(benchmark::State& state, TLogLine logLine) {
  CLogging& logging = Logging();
  const unsigned long long ullStart = t_ullAllocations;
  int i = 0;
  for (auto _ : state) logLine(logging, state.thread_index(), i++);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.counters["allocs_per_line"] =
      benchmark::Counter(static_cast<double>(t_ullAllocations - ullStart) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}

void BM_StdioFormattedLine(benchmark::State& state) {
  auto tStart = std::chrono::steady_clock::now();
  RunLines(state, [](CLogging& logging, int iThread, int i) {
    fprintf(logging.m_pStdio, "bench line %d from thread %d state %s\r\n", i, iThread, "streaming");
  });
  if (state.thread_index() == 0) {
    double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    g_dStdioRate[RateSlot(state)] = static_cast<double>(state.iterations()) * state.threads() / dSeconds;
  }
}

void BM_FanOutFormattedLine(benchmark::State& state) {
  auto tStart = std::chrono::steady_clock::now();
  RunLines(state, [](CLogging& logging, int iThread, int i) {
    logging.m_pFanOut->LogMessageF(IBaseLogger::Warning, "bench line %d from thread %d state %s", i, iThread,
                                   "streaming");
  });
  if (state.thread_index() == 0 && g_dStdioRate[RateSlot(state)] > 0) {
    double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    double dRate = static_cast<double>(state.iterations()) * state.threads() / dSeconds;
    state.counters["x_stdio"] = dRate / g_dStdioRate[RateSlot(state)];
  }
}

void BM_FanOutFixedLine(benchmark::State& state) {
  RunLines(state, [](CLogging& logging, int, int) {
    logging.m_pFanOut->LogMessage(IBaseLogger::Warning, "Connection to server lost, reconnecting");
  });
}

void BM_FanOutXmlMessage(benchmark::State& state) {
  RunLines(state, [](CLogging& logging, int iThread, int i) {
    CXMLLogMessage msg(L"Connection lost");
    msg.AddParameter(L"Thread", iThread);
    msg.AddParameter(L"Line", i);
    msg.Send(logging.m_pFanOut, IBaseLogger::Warning);
  });
}

// A line below every logger's severity: the cost of the filter alone.
void BM_FanOutFilteredLine(benchmark::State& state) {
  RunLines(state, [](CLogging& logging, int, int i) {
    logging.m_pFanOut->LogMessageF(IBaseLogger::Status, "filtered %d", i);
  });
}

BENCHMARK(BM_StdioFormattedLine)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FanOutFormattedLine)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FanOutFixedLine)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FanOutXmlMessage)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FanOutFilteredLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
