// The map under its one lock: the administration rebuilds it while two
// connection threads look updates up; every answer is one of the two
// states the folder passes through, never a torn one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "control/updates/SoftwareUpdatesMap.h"
#include "core/Sticky.h"
#include "core/UnitPaths.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

TEST(SoftwareUpdatesMapMT, RebuildWhileTwoThreadsFindUpdates) {
  const std::string sFolder = "/updates/";  // a unit path
  const std::string sRoot = mu::UnitPath(sFolder);
  vrxtest::MakeParentFolders(sRoot + "a.ldr");
  // Loader images: (2, 12) version 5, (3, 12) version 7.
  auto loader = [](int iApplication, int iVersion) {
    std::string s(20, 'x');
    s += std::string("\x01\x2F\x38\xA5", 4);
    s += std::string("\0\0\0", 3) + static_cast<char>(iVersion);
    s += static_cast<char>(iApplication) + std::string("\0\0\0", 3);
    s += std::string("\x0C\0\0\0", 4) + std::string(30, 'y');
    return s;
  };
  ASSERT_TRUE(vrxtest::WriteFile(sRoot + "a.ldr", loader(2, 5)));
  ASSERT_TRUE(vrxtest::WriteFile(sRoot + "b.ldr", loader(3, 7)));
  const long long llFileSize = static_cast<long long>(loader(2, 5).size());
  CStaticStickyImpl<CSoftwareUpdatesMap> map;
  CSoftwareUpdatesConfiguration config;
  config.m_bEnabled = true;
  config.m_wsRootFolder = vrxtest::Wide(sFolder);
  map.SetConfiguration(config);
  ASSERT_TRUE(map.RebuildMap());
  std::atomic<bool> bStop{false};
  std::atomic<int> iWrong{0};
  std::atomic<long> lFound{0};
  auto finder = [&](int iApplication, const wchar_t* wszName) {
    while (!bStop.load()) {
      std::wstring wsFolder, wsName;
      long long llSize = 0;
      if (!map.FindUpdate(iApplication, 12, 1, wsFolder, wsName, llSize)) continue;  // mid-rebuild: empty
      lFound.fetch_add(1);
      if (wsName != wszName || llSize != llFileSize || !wsFolder.empty()) iWrong.fetch_add(1);
    }
  };
  std::thread t1(finder, 2, L"a.ldr");
  std::thread t2(finder, 3, L"b.ldr");
  // Rebuilds go on until the finders have met the map many times between them.
  for (int i = 0; i < 200 || (lFound.load() < 500 && i < 1000000); ++i) {
    map.Rebuild();
    CSoftwareUpdatesConfiguration c = map.GetConfiguration();
    map.SetConfiguration(c);
    if (i % 16 == 0) std::this_thread::yield();
  }
  EXPECT_GE(lFound.load(), 500);
  bStop = true;
  t1.join();
  t2.join();
  EXPECT_EQ(iWrong.load(), 0);
  EXPECT_EQ(map.GetSoftwareUpdateFileEntries(nullptr, 0), 2);
}
