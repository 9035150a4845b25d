// The texts given to the Wi-Fi daemons and the driver: the WPA key against
// IEEE 802.11i's vectors and wpa_passphrase; the generated files read by
// the real wpa_supplicant and hostapd, with names and passphrases holding
// a quote, a line break or non-ASCII bytes (the same bytes, no extra line);
// the driver's access-point command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "core/SecretMask.h"
#include "links/wifi/WifiConfigFiles.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

bool HaveTool(const char* szPath) { return access(szPath, X_OK) == 0; }

// The bytes wpa_supplicant -dd dumps after the label: "hexdump" on the same
// line, "hexdump_ascii" on the following indented lines (16 a line).
std::string DumpedBytes(const std::string& sOutput, const std::string& sLabel) {
  const size_t uAt = sOutput.find(sLabel);
  if (uAt == std::string::npos) return std::string();
  const size_t uColon = sOutput.find("):", uAt);
  if (uColon == std::string::npos) return std::string();
  std::vector<std::string> vLines;
  size_t uEnd = sOutput.find('\n', uColon);
  vLines.push_back(sOutput.substr(uColon + 2, uEnd - uColon - 2));
  while (uEnd != std::string::npos && sOutput.compare(uEnd + 1, 5, "     ") == 0) {
    const size_t uNext = sOutput.find('\n', uEnd + 1);
    // The hex part of an ascii dump line: 16 groups of "xx ".
    vLines.push_back(sOutput.substr(uEnd + 1, 5 + 16 * 3));
    uEnd = uNext;
  }
  std::string sHex;
  for (const std::string& sLine : vLines) {
    std::istringstream words(sLine);
    std::string sWord;
    while (words >> sWord)
      if (sWord.size() == 2 && isxdigit(static_cast<unsigned char>(sWord[0])) &&
          isxdigit(static_cast<unsigned char>(sWord[1])))
        sHex += sWord;
  }
  return sHex;
}

TEST(WifiKey, AgreesWithIEEE80211iVectors) {
  EXPECT_EQ(WIFI::CalculateWPAKey("password", "IEEE"),
            "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e");
  EXPECT_EQ(WIFI::CalculateWPAKey("ThisIsAPassword", "ThisIsASSID"),
            "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af");
}

TEST(WifiKey, AgreesWithWpaPassphrase) {
  if (!HaveTool("/usr/bin/wpa_passphrase")) GTEST_SKIP() << "wpa_passphrase (wpasupplicant) is not installed";
  struct SCase {
    std::string sSSID, sPass;
  };
  const SCase aCases[] = {{"lab", "correct horse"},
                          {std::string(32, 'Z'), std::string(63, 'a')},
                          {"caf\xc3\xa9 net", "p\xc3\xa4ss word!"}};
  for (const SCase& c : aCases) {
    std::string sOut;
    ASSERT_EQ(vrxtest::RunTool({"/usr/bin/wpa_passphrase", c.sSSID, c.sPass}, &sOut), 0);
    const size_t uAt = sOut.find("\n\tpsk=");
    ASSERT_NE(uAt, std::string::npos) << sOut;
    EXPECT_EQ(sOut.substr(uAt + 6, 64), WIFI::CalculateWPAKey(c.sPass, c.sSSID)) << c.sSSID;
  }
}

// Names and passphrases that would add lines to a quoted file.
const std::vector<std::string> kHostileNames = {"plain", "quo\"te", "two\nlines", "ctrl_interface=/tmp/x\n}",
                                                "caf\xc3\xa9"};

TEST(WifiSupplicantFiles, ReadByTheRealSupplicant) {
  if (!HaveTool("/usr/sbin/wpa_supplicant")) GTEST_SKIP() << "wpa_supplicant is not installed";
  vrxtest::TempDir dir;
  for (const std::string& sName : kHostileNames) {
    SCOPED_TRACE(sName);
    const std::string sPSK = WIFI::CalculateWPAKey("pass\"\nphrase", sName);
    for (bool bWEP : {false, true}) {
      const std::string sText = bWEP ? WIFI::WEPSupplicantConfig(sName, "k\"e\ny1") : WIFI::WPASupplicantConfig(sName, sPSK);
      // Four lines of the network block, plus the control line and the braces.
      EXPECT_EQ(std::count(sText.begin(), sText.end(), '\n'), bWEP ? 9 : 5);
      ASSERT_TRUE(vrxtest::WriteFile(dir.File("w.conf"), sText));
      std::string sOut;
      // In a network namespace of its own: the daemon sets the link mode of the
      // interface it is given.
      (void)vrxtest::RunTool({"/usr/bin/unshare", "--net", "/usr/bin/timeout", "5", "/usr/sbin/wpa_supplicant", "-dd", "-K", "-c",
                              dir.File("w.conf"), "-i", "lo", "-D", "wext"},
                             &sOut);
      EXPECT_EQ(sOut.find("failed to parse"), std::string::npos) << sOut;
      EXPECT_EQ(sOut.find("Line 1"), std::string::npos);
      size_t uBlocks = 0;
      for (size_t u = sOut.find("start of a new network block"); u != std::string::npos;
           u = sOut.find("start of a new network block", u + 1))
        ++uBlocks;
      EXPECT_EQ(uBlocks, 1u) << sOut;
      EXPECT_EQ(DumpedBytes(sOut, "ssid - hexdump_ascii"), WIFI::HexText(sName)) << sOut;
      if (bWEP) {
        EXPECT_EQ(DumpedBytes(sOut, "wep_key0 - hexdump"), WIFI::HexText("k\"e\ny1")) << sOut;
      } else {
        EXPECT_EQ(DumpedBytes(sOut, "PSK - hexdump"), sPSK) << sOut;
      }
    }
  }
}

TEST(WifiHostapdFiles, ReadByTheRealHostapd) {
  if (!HaveTool("/usr/sbin/hostapd")) GTEST_SKIP() << "hostapd is not installed";
  vrxtest::TempDir dir;
  for (const std::string& sName : kHostileNames) {
    for (bool bSecured : {true, false}) {
      SCOPED_TRACE(sName + (bSecured ? " wpa" : " open"));
      const std::string sPSK = bSecured ? WIFI::CalculateWPAKey("a \"b\"\nc", sName) : std::string();
      const std::string sText = WIFI::HostapdConfig("vrxnone0", sName, sPSK);
      EXPECT_EQ(std::count(sText.begin(), sText.end(), '\n'), bSecured ? 5 : 4);
      ASSERT_TRUE(vrxtest::WriteFile(dir.File("h.conf"), sText));
      std::string sOut;
      (void)vrxtest::RunTool({"/usr/bin/timeout", "5", "/usr/sbin/hostapd", "-dd", dir.File("h.conf")}, &sOut);
      EXPECT_EQ(sOut.find("Line "), std::string::npos) << sOut;
      // The file was accepted: hostapd went on to its driver.
      EXPECT_NE(sOut.find("driver"), std::string::npos) << sOut;
    }
  }
}

TEST(WifiDriverAccessPoint, CommandAndRefusedNames) {
  const std::vector<std::string> vOpen = WIFI::APSetConfigCommand("wlan0", "lab", "", 6, true);
  EXPECT_EQ(vOpen, (std::vector<std::string>{"/sbin/iwpriv", "wlan0", "AP_SET_CFG",
                                             "ASCII_CMD=AP_CFG,SSID=lab,SEC=open,KEY=,CHANNEL=6,PREAMBLE=0,MAX_SCB=8,END"}));
  const std::string sKey(64, 'f');
  EXPECT_NE(WIFI::APSetConfigCommand("wlan0", "lab", sKey, 3, false)[3].find(",SEC=wpa2-psk,KEY=" + sKey + ","),
            std::string::npos);
  const std::string sShown = WIFI::APSetConfigCommand("wlan0", "lab", sKey, 3, true)[3];
  EXPECT_EQ(sShown.find(sKey), std::string::npos);
  EXPECT_NE(sShown.find(std::string("KEY=") + mu::g_szMaskedSecret), std::string::npos);
  for (const char* sz : {"a,b", "a\"b", "a$b", "a`b", "a\\b", "a\nb", "a\x7f"}) EXPECT_FALSE(WIFI::IsDriverSafeSSID(sz)) << sz;
  EXPECT_TRUE(WIFI::IsDriverSafeSSID("Lab net-2 caf\xc3\xa9"));
}

}  // namespace
