// FindByTime on a 100 MB locations log: random lookups of one device's
// position at a time, against awk scanning the same file for the same
// answer (the newest line of the device not after the time).
// BM_LocationsFindByTimeOverAwk reports lookups per second of both and the
// ratio ours/awk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/PreciseTimer.h"
#include "core/RootedDirectory.h"
#include "core/TextConversion.h"
#include "recording/LocationsHistory.h"

namespace {

constexpr uint64_t kStart = 1800000000ULL;

// Writes the log in its constructor and removes it with its folder in the destructor. The random
// seed is fixed, so each run searches the same entries.
struct SBenchLog {
  SBenchLog() {
    // UTC has no daylight-saving step back, so local time strings, which awk compares, keep the
    // order of the seconds.
    setenv("TZ", "UTC", 1);
    char acTemplate[] = "/tmp/vrx_locations_bench.XXXXXX";
    if (mkdtemp(acTemplate) == nullptr) abort();
    m_sDir = acTemplate;
    FILE* p = std::fopen((m_sDir + "/log.txt").c_str(), "wb");
    if (!p) abort();
    std::mt19937 rng(55);
    uint64_t t = kStart;
    size_t nBytes = 0;
    for (int i = 0; nBytes < 100u * 1000u * 1000u; ++i) {
      // Time moves on by a second at about one line in three and never goes back. Lines sharing a
      // second are therefore common, and the file is in the time order that awk's early exit
      // depends on.
      t += rng() % 3 == 0 ? 1 : 0;
      SLocationHistoricalEntry entry;
      entry.m_ullTime = t;
      // Device 5 gets every fourth line and about a third of the rest, 1/4 + 3/4 * 1/3, so about
      // half of the log.
      entry.m_Location.m_iDeviceID = i % 4 == 0 ? 5 : 3 + static_cast<int>(rng() % 3);
      entry.m_Location.m_iFlags = SLocationPacket::LPF_POSITION;
      entry.m_Location.m_dLatitude = i * 0.00001;
      const std::string s = CLocationsHistory::FormatLogLine(entry);
      std::fwrite(s.data(), 1, s.size(), p);
      nBytes += s.size();
    }
    std::fclose(p);
    m_ullEnd = t;
  }
  ~SBenchLog() {
    unlink((m_sDir + "/log.txt").c_str());
    rmdir(m_sDir.c_str());
  }
  std::string m_sDir;
  uint64_t m_ullEnd = 0;
};

SBenchLog& Log() {
  // The file is written at the first call, which the benchmark makes before it starts its clock.
  static SBenchLog s_Log;
  return s_Log;
}

void BM_LocationsFindByTimeOverAwk(benchmark::State& state) {
  SBenchLog& log = Log();
  std::wstring wsDir;
  mu::ConvertString(log.m_sDir.c_str(), static_cast<int>(log.m_sDir.size()), wsDir);
  CRootedDirectory directory;
  if (!directory.Open(wsDir, L"")) {
    state.SkipWithError("no folder");
    return;
  }
  CStickyPtr<CLocationsHistory> pHistory(new AutoDeleteThreadObjectImpl<CLocationsHistory>());
  if (!pHistory->OpenLocationsLogFileForReading(directory, L"log.txt")) {
    state.SkipWithError("no log");
    return;
  }
  std::mt19937_64 rng(7);
  int64_t iLookups = 0, iFound = 0;
  const auto tOurs0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The range runs from the log's first second up to, but not including, the time of its last
    // line. Device 5 writes the first line, which may fall one second after kStart, so a lookup at
    // kStart itself can have no answer.
    const uint64_t t = kStart + rng() % (log.m_ullEnd - kStart);
    SLocationHistoricalEntry entry;
    if (pHistory->FindByTime(5, t, entry) != LSR_NO_ANSWER) ++iFound;
    ++iLookups;
  }
  const double dOurs = std::chrono::duration<double>(std::chrono::steady_clock::now() - tOurs0).count();

  // awk answers one time per pass over the file.
  constexpr int kAwkLookups = 3;
  const auto tAwk0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kAwkLookups; ++i) {
    const uint64_t t = kStart + rng() % (log.m_ullEnd - kStart);
    mu::STimeComponents tc;
    mu::GetLocalTimeComponents(t, tc);
    std::string sTime;
    mu::GetTimeComponentsAsString(tc, sTime);
    // The joined date and time compare as strings, byte by byte under LC_ALL=C. At the first later
    // line awk exits, yet END still runs and prints the newest line kept for the device. Each pass
    // thus reads from the start of the file up to T, and its time includes starting the shell and
    // awk.
    const std::string sCommand = "LC_ALL=C awk -v T='" + sTime +
                                 "' '($1\" \"$2) > T {exit} $3==\"vrx:DeviceID=5\" {last=$0} END {print last}' " +
                                 log.m_sDir + "/log.txt > /dev/null";
    if (std::system(sCommand.c_str()) != 0) {
      state.SkipWithError("awk failed");
      return;
    }
  }
  const double dAwk = std::chrono::duration<double>(std::chrono::steady_clock::now() - tAwk0).count();
  const double dOursRate = dOurs > 0 ? iLookups / dOurs : 0;
  const double dAwkRate = dAwk > 0 ? kAwkLookups / dAwk : 0;
  state.counters["ours_lookups_per_s"] = dOursRate;
  state.counters["awk_lookups_per_s"] = dAwkRate;
  state.counters["ratio_ours_over_awk"] = dAwkRate > 0 ? dOursRate / dAwkRate : 0;
  state.counters["found"] = static_cast<double>(iFound);
}
// With a fixed count the library does not call the function repeatedly to find one, which would
// run the awk passes again each time.
BENCHMARK(BM_LocationsFindByTimeOverAwk)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
