// Four threads log events at once, some written at once and some left for
// the flush, while a page reads the list: every line in the file is whole,
// every event is there once, and each thread's events keep their order.
#include <gtest/gtest.h>

#include <map>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/recording/events_history_rig.h"

namespace {

TEST(EventsHistoryThreads, FourWritersLeaveWholeLinesEachEventOnceInOrder) {
  vrxtest::SEventsHistoryRig rig;
  constexpr int kThreads = 4;
  constexpr int kEvents = 150;
  auto writer = [&rig](int iThread) {
    for (int i = 0; i < kEvents; ++i) {
      // A long comment with line breaks: a torn write would show.
      const std::wstring wsComment = L"thread " + std::to_wstring(iThread) + L"\r\n" + std::wstring(200, L'x');
      const SCaptureDeviceEvent event = vrxtest::MakeEvent(SCaptureDeviceEvent::EVT_INPUT_PORT_VALUE_SET,
                                                           iThread + 1, i, 1, L"", wsComment);
      bool bNewFile = false;
      EXPECT_GE(rig.History().LogEvent(event, i % 2 == 0, bNewFile), 0);
      if (i % 10 == 9) rig.History().WriteMemoryEntriesToFiles();
    }
  };
  std::vector<std::thread> vThreads;
  for (int i = 0; i < kThreads; ++i) vThreads.emplace_back(writer, i);
  std::thread page([&rig] {
    for (int i = 0; i < 300; ++i) {
      int iSequence = 0;
      std::wstring ws;
      const int iCount = rig.History().GetNumberOfEntries();
      if (iCount > 0) (void)rig.History().GetEventEntry(iCount - 1, iSequence, ws, ws, ws, ws, ws, ws);
    }
  });
  for (std::thread& t : vThreads) t.join();
  page.join();
  rig.History().WriteMemoryEntriesToFiles();

  bool bComplete = false;
  const std::vector<std::string> vLines =
      vrxtest::SplitLogLines(vrxtest::ReadWholeFile(rig.CommonFile(2026, 12, "December", 18)), bComplete);
  EXPECT_TRUE(bComplete);
  ASSERT_EQ(vLines.size(), static_cast<size_t>(kThreads * kEvents));
  std::map<int, int> mapNext;
  for (const std::string& s : vLines) {
    int iThread = -1, iDevice = -1, iIndex = -1, iEnd = 0;
    ASSERT_EQ(std::sscanf(s.c_str(), "2026/12/18 10:20:30  Comment=\"thread %d&#13;&#10;", &iThread), 1) << s;
    const std::string sRest = "\" DeviceID=\"%d\" Index=\"%d\" Type=\"Input Port Value Set\" Value=\"1\"%n";
    const size_t iXs = s.find("&#10;") + 5;
    ASSERT_EQ(s.substr(iXs, 200), std::string(200, 'x')) << s;
    ASSERT_EQ(std::sscanf(s.c_str() + iXs + 200, sRest.c_str(), &iDevice, &iIndex, &iEnd), 2) << s;
    EXPECT_EQ(static_cast<size_t>(iEnd), s.size() - iXs - 200) << s;
    EXPECT_EQ(iDevice, iThread + 1);
    EXPECT_EQ(iIndex, mapNext[iThread]++) << s;
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(mapNext[i], kEvents);
}

}  // namespace
