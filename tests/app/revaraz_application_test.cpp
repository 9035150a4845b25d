/*
 * Checks two free functions used by the application: DescribeUSBRole, which turns the ID and wire
 * levels into texts, and AppendFileSepAndLimitEnd, which cuts a log to its newest bytes and marks
 * the cut. The log test works on one file in a temporary folder, and its later steps rely on the
 * content written before them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/RevarazApplication.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

TEST(RevarazApplication, UsbRoleTable) {
  // Only a level of 1 gives "Peripheral" or "External"; -1 is treated like 0 there. The name is
  // stricter: any -1 makes it "Invalid".
  struct {
    int iID, iWire;
    const char *szID, *szWire, *szName;
  } const cases[] = {
      {1, 1, "Peripheral", "External", "PC USB Configuration"},
      {1, 0, "Peripheral", "Internal", "Invalid"},
      {0, 0, "Host", "Internal", "Internal Modem"},
      {0, 1, "Host", "External", "External Wireless/HDD/BT"},
      {-1, 1, "Host", "External", "Invalid"},
      {-1, -1, "Host", "Internal", "Invalid"},
      {0, -1, "Host", "Internal", "Invalid"},
  };
  for (const auto& c : cases) {
    const SUSBRole role = DescribeUSBRole(c.iID, c.iWire);
    EXPECT_STREQ(role.szID, c.szID) << c.iID << "," << c.iWire;
    EXPECT_STREQ(role.szWire, c.szWire) << c.iID << "," << c.iWire;
    EXPECT_STREQ(role.szName, c.szName) << c.iID << "," << c.iWire;
  }
}

TEST(RevarazApplication, CrashLogKeepsItsNewestPartAfterASeparator) {
  vrxtest::TempDir dir;
  const std::string sLog = dir.File("Crashes.txt");
  std::string sContent;
  // The repeating alphabet makes a cut at a slightly wrong offset visible.
  for (int i = 0; i < 300000; ++i) sContent.push_back(static_cast<char>('a' + i % 26));
  { std::ofstream(sLog, std::ios::binary) << sContent; }
  ASSERT_TRUE(AppendFileSepAndLimitEnd(sLog, nullptr, kCrashLogLimit));
  const std::string sAfter = vrxtest::ReadFile(sLog);
  ASSERT_EQ(sAfter.size(), 262144u);
  // The limit of 262144 includes the 32-byte separator, so 262112 bytes of the log's end are kept,
  // from offset 37888.
  EXPECT_EQ(sAfter.substr(0, 262112), sContent.substr(300000 - 262112));
  EXPECT_EQ(sAfter.substr(262112), "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\r\n");

  // A short log is left alone; a missing source changes nothing.
  { std::ofstream(sLog, std::ios::binary) << "short"; }
  EXPECT_TRUE(AppendFileSepAndLimitEnd(sLog, nullptr, kCrashLogLimit));
  EXPECT_EQ(vrxtest::ReadFile(sLog), "short");
  const std::string sMissing = dir.File("none");
  EXPECT_FALSE(AppendFileSepAndLimitEnd(sLog, &sMissing, 10));
  EXPECT_EQ(vrxtest::ReadFile(sLog), "short");
}

}  // namespace
