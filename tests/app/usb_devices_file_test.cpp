// The USB devices list read from the usbfs devices file under the unit
// root: the file's edge cases as a table, each also read by an independent
// python3 parse, the debugfs place, the 64 KiB bound, the text GetBuffer
// gives, and sysfs when no file exists.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/UsbDevicesList.h"
#include "core/UnitPaths.h"
#include "support/core/scoped_test_logger.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace {

// Each test writes a devices file below a fresh unit root, lets the list read it and compares the
// entries as short text lines. The table test also gives the same file to a python3 script, whose
// output must match the same expected lines. The second test works on a file larger than the bound
// and then shows which of the two places is preferred.
const char kProcFile[] = "/proc/bus/usb/devices";
const char kDebugFile[] = "/sys/kernel/debug/usb/devices";

// The order is bus, device, vendor, product, class, all in decimal: vendor 2c7c and product 0125
// appear as 11388 and 293. A value the file did not give shows as -1 for bus, device and class.
// Five ints of at most 11 characters, four spaces and the end mark need 60 bytes, so 80 are
// enough.
std::string Line(const SUSBDeviceEntry& e) {
  char ac[80];
  snprintf(ac, sizeof(ac), "%d %d %d %d %d", e.m_iBus, e.m_iDevice, e.m_usVendor, e.m_usProduct, e.m_iClass);
  return ac;
}

std::vector<std::string> Lines(const CUSBDevicesList& list) {
  std::vector<std::string> v;
  for (const SUSBDeviceEntry& e : list.GetEntries()) v.push_back(Line(e));
  return v;
}

// The ASSERT needs a function returning void, and on failure it leaves only this helper; the
// calling test goes on.
void WriteUnitFile(const char* szFixed, const std::string& sText) {
  const std::string sPath = mu::UnitPath(std::string(szFixed));
  vrxtest::MakeParentFolders(sPath);
  ASSERT_TRUE(vrxtest::WriteFile(sPath, sText));
}

const char kModem[] =
    "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  3 Spd=480  MxCh= 0\n"
    "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
    "P:  Vendor=2c7c ProdID=0125 Rev= 3.18\n"
    "S:  Manufacturer=Quectel\n"
    "C:* #Ifs= 2 Cfg#= 1 Atr=a0 MxPwr=500mA\n"
    "I:* If#= 0 Alt= 0 #EPs= 3 Cls=ff(vend.) Sub=ff Prot=ff Driver=option\n"
    "I:* If#= 1 Alt= 0 #EPs= 2 Cls=02(comm.) Sub=02 Prot=01 Driver=cdc_acm\n"
    "\n";

struct SFileCase {
  const char* szName;
  std::string sText;
  std::vector<std::string> vEntries;
};

TEST(USBDevicesFile, EdgeCasesReadAsTheIndependentParseReadsThem) {
  // Expected lines are in the form Line gives. Ids that cannot be read yield no entry, while an
  // interface line alone yields one with ids 0. The junk text is built with an explicit length
  // because it begins with a NUL, which would end a plain C string.
  const SFileCase cases[] = {
      {"two interfaces 0xFF then 0x02: the later class; two blanks before the device number", kModem,
       {"1 3 11388 293 2"}},
      {"a P: line without a T: line", "P:  Vendor=1bc7 ProdID=0021 Rev= 0.00\n\n", {"-1 -1 7111 33 -1"}},
      {"every interface of class 0", "T:  Bus=02 Lev=00 Dev#=  1\nP:  Vendor=1d6b ProdID=0002\nI:* Cls=00(>ifc )\n\n",
       {"2 1 7531 2 -1"}},
      {"no blank line at the end", "T:  Bus=03 Dev#= 12\nP:  Vendor=0403 ProdID=6001\n", {"3 12 1027 24577 -1"}},
      {"a last line without a line feed is not read", "T:  Bus=03 Dev#= 12\nP:  Vendor=0403 ProdID=6001", {}},
      {"a bus of one digit and a device number missing", "T:  Bus=4 Dev#=\nP:  Vendor=0403 ProdID=6001\n\n",
       {"-1 -1 1027 24577 -1"}},
      {"ids that are not hexadecimal", "P:  Vendor=12g4 ProdID=0001\n\n", {}},
      {"an interface line alone", "I:  If#= 0 Cls=08(stor.)\n\n", {"-1 -1 0 0 8"}},
      {"two devices", std::string(kModem) + "T:  Bus=01 Dev#=  4\nP:  Vendor=0bda ProdID=8179\n\n",
       {"1 3 11388 293 2", "1 4 3034 33145 -1"}},
      {"binary junk", std::string("\0\xff\nT:  \nP:  Vendor=\n\n\n\n", 22), {}},
  };
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger logger;
  for (const SFileCase& c : cases) {
    SCOPED_TRACE(c.szName);
    WriteUnitFile(kProcFile, c.sText);
    CUSBDevicesList list;
    ASSERT_TRUE(list.Update());
    EXPECT_EQ(Lines(list), c.vEntries);
    std::string sText;
    // The text is the file as read, not one rebuilt from the entries, so it must match even in the
    // cases that give no entry.
    EXPECT_EQ(list.GetBuffer(sText), static_cast<int>(c.sText.size()));
    EXPECT_EQ(sText, c.sText);
    std::string sPython;
    // The script opens the file the list has just read, through its path on the host, and must
    // exit with 0 before its lines count.
    ASSERT_EQ(vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/app/usb_devices_parse.py",
                                mu::UnitPath(std::string(kProcFile))},
                               &sPython),
              0);
    EXPECT_EQ(vrxtest::SplitLines(sPython), c.vEntries);
  }
}

TEST(USBDevicesFile, IsReadFromDebugfsUpTo64KiBAndFoundByIdsAndClass) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger logger;
  // 64 KiB of devices and more: the devices past the bound are not read.
  std::string sText;
  int iDevices = 0;
  // Each block is 60 bytes, so the loop ends at 1167 devices and 70020 bytes. The vendor id is the
  // running number and stays unique, while the device number starts again after 999 to keep its
  // three columns. Odd numbers get class 0x02, even ones 0xff.
  while (sText.size() < 70000) {
    char ac[160];
    snprintf(ac, sizeof(ac), "T:  Bus=01 Dev#=%3d\nP:  Vendor=%04x ProdID=0001\nI:  Cls=%02x\n\n", iDevices % 1000,
             iDevices, iDevices % 2 ? 0x02 : 0xff);
    sText += ac;
    ++iDevices;
  }
  WriteUnitFile(kDebugFile, sText);
  CUSBDevicesList list;
  // The fresh root has no file in the older place yet, so this reads the debugfs one.
  ASSERT_TRUE(list.Update());
  std::string sRead;
  EXPECT_EQ(list.GetBuffer(sRead), 65536);
  EXPECT_EQ(sRead, sText.substr(0, 65536));
  // The bound cuts inside a block: 65536 bytes hold 1092 blocks of 60 and 16 bytes of the next.
  // Only blocks whose closing blank line lies before the cut are counted, and the list's own
  // maximum may lower that number further.
  const size_t nWhole = sText.substr(0, 65536).rfind("\n\n");
  size_t nExpected = 0;
  for (size_t n = sText.find("\n\n"); n != std::string::npos && n <= nWhole; n = sText.find("\n\n", n + 1)) ++nExpected;
  EXPECT_EQ(list.GetEntries().size(), std::min(nExpected, CUSBDevicesList::kMaxDevices));
  SUSBDeviceEntry entry;
  ASSERT_TRUE(list.Find(5, 1, &entry));
  EXPECT_EQ(entry.m_iDevice, 5);
  EXPECT_EQ(entry.m_iClass, 2);
  // The first match is returned: device 0 is the first with class 0xff, and its vendor id is 0.
  ASSERT_TRUE(list.FindInterfaceClass(0xff, &entry));
  EXPECT_EQ(entry.m_usVendor, 0);
  EXPECT_FALSE(list.FindInterfaceClass(0x08));
  // The older place wins where both exist.
  WriteUnitFile(kProcFile, kModem);
  ASSERT_TRUE(list.Update());
  EXPECT_EQ(Lines(list), std::vector<std::string>{"1 3 11388 293 2"});
}

}  // namespace
