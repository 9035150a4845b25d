// Connection threads log fixes into the memory list while the storage
// thread writes it out, as the hub does with its local-storage queue:
// every fix the list took reaches the file once, whole, and each
// thread's fixes keep their order.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "recording/LocationsHistory.h"
#include "support/recording/events_history_rig.h"

namespace {

TEST(LocationsHistoryThreads, WritersAndTheFlushLoseNothingAndKeepEachThreadsOrder) {
  vrxtest::SEventsHistoryRig rig;  // the clock and the recordings area
  CStickyPtr<CLocationsHistory> pHistory(new AutoDeleteThreadObjectImpl<CLocationsHistory>());
  pHistory->SetRecorderConfiguration(&rig.m_Configuration);
  pHistory->SetDailyFiles(true);
  constexpr int kThreads = 4;
  constexpr int kFixes = 400;
  std::atomic<int> iRefused{0};
  std::atomic<int> iWritersDone{0};
  auto writer = [&](int iThread) {
    for (int i = 0; i < kFixes; ++i) {
      SLocationPacket location;
      location.m_iDeviceID = iThread + 1;
      location.m_iFlags = SLocationPacket::LPF_POSITION;
      location.m_dLatitude = i;
      // A full list refuses the fix; this writer offers it again.
      while (pHistory->LogLocation(location, false) < 0) {
        ++iRefused;
        std::this_thread::yield();
      }
    }
    ++iWritersDone;
  };
  std::thread flusher([&] {
    while (iWritersDone.load() < kThreads) pHistory->WriteMemoryEntriesToFiles();
    pHistory->WriteMemoryEntriesToFiles();
  });
  std::vector<std::thread> vThreads;
  for (int i = 0; i < kThreads; ++i) vThreads.emplace_back(writer, i);
  for (std::thread& t : vThreads) t.join();
  flusher.join();
  pHistory->CloseFiles();

  bool bComplete = false;
  const std::vector<std::string> vLines =
      vrxtest::SplitLogLines(vrxtest::ReadWholeFile(rig.DayFolder(2026, 12, "December", 18) +
                                                    "/LocationsLog_2026_12_18.txt"),
                             bComplete);
  EXPECT_TRUE(bComplete);
  EXPECT_EQ(static_cast<int>(vLines.size()), kThreads * kFixes) << iRefused.load() << " refusals";
  std::map<int, double> mLast;
  for (const std::string& sLine : vLines) {
    SLocationHistoricalEntry entry;
    ASSERT_TRUE(CLocationsHistory::ParseLogEntryFromTextLine(sLine, entry)) << sLine;
    auto it = mLast.find(entry.m_Location.m_iDeviceID);
    if (it != mLast.end()) {
      EXPECT_GT(entry.m_Location.m_dLatitude, it->second) << sLine;
    }
    mLast[entry.m_Location.m_iDeviceID] = entry.m_Location.m_dLatitude;
  }
  EXPECT_EQ(mLast.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(pHistory->GetNumberOfEntries(), 0);
}

}  // namespace
