/*
 * Runs CProgParams::ParseCommandLine over made-up command lines and checks the fields it sets.
 * Parse builds a writable argv with a program name in front and returns the parsed object. The
 * first test covers the defaults and a mix of options, the second the values of -hwver and which
 * of them count as known.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ProgParams.h"

namespace {

// The strings last only for this call, so the test that reads the interface name from the result
// builds its own argv.
CProgParams Parse(std::vector<std::string> vArgs) {
  vArgs.insert(vArgs.begin(), "mediaunit");
  std::vector<char*> v;
  for (std::string& s : vArgs) v.push_back(&s[0]);
  CProgParams params;
  params.ParseCommandLine(static_cast<int>(v.size()), v.data());
  return params;
}

TEST(ProgParams, CommandLines) {
  const CProgParams none = Parse({});
  EXPECT_FALSE(none.m_bTrace || none.m_bDebug || none.m_bVideoSensor || none.m_bLightAdjust ||
               none.m_bModemDebug);
  EXPECT_TRUE(none.m_bUSBRoleFromGPIO);
  EXPECT_EQ(none.m_iHardwareVersion, 1);
  EXPECT_EQ(none.m_szSingleNetworkInterface, nullptr);

  // The unknown -bogus stands before -hwver to show that parsing goes on past it.
  std::vector<std::string> vArgs = {"-nif", "eth1", "-debug", "-nousbroleio", "-bogus", "-hwver", "10"};
  vArgs.insert(vArgs.begin(), "mediaunit");
  std::vector<char*> v;
  for (std::string& s : vArgs) v.push_back(&s[0]);
  CProgParams p;
  p.ParseCommandLine(static_cast<int>(v.size()), v.data());
  EXPECT_STREQ(p.m_szSingleNetworkInterface, "eth1");
  EXPECT_TRUE(p.m_bDebug);
  EXPECT_FALSE(p.m_bUSBRoleFromGPIO);
  EXPECT_EQ(p.m_iHardwareVersion, 10);
}

TEST(ProgParams, HardwareVersions) {
  // 4294967297 is 2^32 + 1 and would become version 1 if cut to 32 bits; it is held at 2147483647
  // instead.
  struct {
    std::vector<std::string> vArgs;
    int iVersion;
    bool bKnown;
  } const cases[] = {
      {{"-hwver"}, 1, true},               // the value is missing: ignored
      {{"-hwver", "abc"}, 0, true},        // not a number
      {{"-hwver", "13"}, 13, true},
      {{"-hwver", "14"}, 14, false},
      {{"-hwver", "-1"}, -1, false},
      {{"-hwver", "4294967297"}, 2147483647, false},  // no wrap into a valid row
      {{"-hwver", "-trace"}, 0, true},     // the value is taken, not parsed as an option
  };
  for (const auto& c : cases) {
    const CProgParams p = Parse(c.vArgs);
    EXPECT_EQ(p.m_iHardwareVersion, c.iVersion) << c.vArgs.back();
    EXPECT_EQ(p.HasKnownHardwareVersion(), c.bKnown) << c.vArgs.back();
    EXPECT_FALSE(p.m_bTrace);
  }
}

}  // namespace
