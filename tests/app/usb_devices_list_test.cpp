// The USB devices list read from a sysfs tree under the unit root: which
// folders are devices, their ids and tty nodes, the order, the text, and
// what a damaged or missing tree gives.
#include "app/UsbDevicesList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "support/core/scoped_test_logger.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace {

// The tests build a small sysfs tree below a fresh unit root, file by file, and let the list read
// it. A folder becomes a device through its two id files, and tty nodes are found below its
// interface folders. The parser for id texts, the name order and the size limits are also tried
// directly, without a tree.
std::string Sysfs(const std::string& sRelative) { return mu::UnitPath("/sys/bus/usb/devices/" + sRelative); }

void WriteSysfs(const std::string& sRelative, const std::string& sText) {
  vrxtest::MakeParentFolders(Sysfs(sRelative));
  ASSERT_TRUE(vrxtest::WriteFile(Sysfs(sRelative), sText));
}

// Both files are needed for a device, so a test that wants an incomplete one calls WriteSysfs
// itself.
void AddDevice(const std::string& sName, const std::string& sVendor, const std::string& sProduct) {
  WriteSysfs(sName + "/idVendor", sVendor);
  WriteSysfs(sName + "/idProduct", sProduct);
}

// A tty node below an interface: "ttyUSB0" directly, or "tty/ttyACM0".
void AddNode(const std::string& sDevice, const std::string& sInterface, const std::string& sNode) {
  // For 1-1, 1.0 and ttyUSB0 this makes 1-1/1-1:1.0/ttyUSB0/dev. The content is the same for every
  // node, so only the folder names tell them apart.
  WriteSysfs(sDevice + "/" + sDevice + ":" + sInterface + "/" + sNode + "/dev", "188:0\n");
}

TEST(USBDevicesList, ReadsDevicesWithTheirTTYNodesInNaturalOrder) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger logger;
  AddDevice("usb1", "1d6b\n", "0002\n");  // the root hub is a device too
  AddDevice("1-10", "2c7c\n", "0125\n");
  AddDevice("1-2", "1BC7\n", "0021\n");  // upper case reads as well
  AddDevice("1-1", "1199\n", "683c\n");
  // Written out of order, and with a 10 that plain text order would put before the 2.
  for (const char* szNode : {"ttyUSB10", "ttyUSB2", "ttyUSB0"}) AddNode("1-1", "1.0", szNode);
  AddNode("1-2", "1.0", "tty/ttyACM0");
  AddNode("1-2", "1.2", "tty/ttyACM1");
  // The interface's own entry in the devices folder has no ids.
  WriteSysfs("1-1:1.0/bInterfaceNumber", "00\n");
  AddDevice("1-3", "zz99\n", "0001\n");   // damaged ids: left out
  WriteSysfs("1-4/idVendor", "1199\n");  // no product id: no device

  CUSBDevicesList list;
  ASSERT_TRUE(list.Update());
  std::vector<std::string> vNames;
  for (const SUSBDeviceEntry& entry : list.GetEntries()) vNames.push_back(entry.m_sName);
  // 1-10 comes after 1-2 because the numbers are compared as numbers. 1-3, 1-4 and the interface's
  // own folder are absent.
  EXPECT_EQ(vNames, (std::vector<std::string>{"1-1", "1-2", "1-10", "usb1"}));

  SUSBDeviceEntry found;
  ASSERT_TRUE(list.Find(0x1199, 0x683C, &found));
  EXPECT_EQ(found.m_sName, "1-1");
  EXPECT_EQ(found.m_vTTYNodes, (std::vector<std::string>{"ttyUSB0", "ttyUSB2", "ttyUSB10"}));
  ASSERT_TRUE(list.Find(0x1BC7, 0x0021, &found));
  EXPECT_EQ(found.m_vTTYNodes, (std::vector<std::string>{"ttyACM0", "ttyACM1"}));
  EXPECT_FALSE(list.Find(0x1199, 0x683D));
  // 1199 is the vendor of 1-1 and 1-4, and 0001 is the product of the damaged 1-3. Ids from
  // different folders must not be joined into a match.
  EXPECT_FALSE(list.Find(0x1199, 0x0001));

  std::string sText;
  const int iLength = list.GetBuffer(sText);
  EXPECT_EQ(iLength, static_cast<int>(sText.size()));
  // Ids are printed as four lower-case hexadecimal digits whatever the case in the file, so 1BC7
  // becomes 1bc7. A device without nodes ends right after its ids.
  EXPECT_EQ(sText,
            "1-1 1199:683c ttyUSB0 ttyUSB2 ttyUSB10\n"
            "1-2 1bc7:0021 ttyACM0 ttyACM1\n"
            "1-10 2c7c:0125\n"
            "usb1 1d6b:0002\n");
  EXPECT_TRUE(logger.Contains("USB device 1-3 has unreadable ids; left out."));
}

TEST(USBDevicesList, AnUnreadableFolderGivesAnEmptyListAndFalse) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger logger;
  CUSBDevicesList list;
  AddDevice("1-1", "1199\n", "683c\n");
  // The list must hold a device first; otherwise the empty list after the failed update would
  // prove nothing.
  ASSERT_TRUE(list.Update());
  ASSERT_TRUE(list.Find(0x1199, 0x683C));
  // The modem is unplugged and the whole folder is gone: nothing is kept.
  ASSERT_TRUE(vrxtest::RemoveTree(mu::UnitPath(std::string("/sys"))));
  EXPECT_FALSE(list.Update());
  EXPECT_TRUE(list.GetEntries().empty());
  EXPECT_FALSE(list.Find(0x1199, 0x683C));
  // Filled beforehand to show that GetBuffer clears the caller's string even when there is nothing
  // to give.
  std::string sText = "old";
  EXPECT_EQ(list.GetBuffer(sText), 0);
  EXPECT_EQ(sText, "");
  EXPECT_TRUE(logger.Contains("Cannot read the USB devices folder"));
}

TEST(USBDevicesList, AnOversizedIdFileIsNoId) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger logger;
  // The first four characters alone would be a valid id, but the 105 bytes as a whole are refused.
  // The device is left out and Update still succeeds.
  AddDevice("1-1", "1199" + std::string(100, ' ') + "\n", "683c\n");
  CUSBDevicesList list;
  ASSERT_TRUE(list.Update());
  EXPECT_TRUE(list.GetEntries().empty());
}

TEST(USBDevicesList, IdTextsParseOnlyAsSysfsWritesThem) {
  struct SCase {
    const char* szText;
    bool bValid;
    unsigned short usValue;
  };
  // Valid is one to four hexadecimal digits in either case, with at most one line feed at the end.
  // Signs, prefixes, blanks, a fifth digit or a second line feed make the text invalid.
  const SCase aCases[] = {
      {"1199\n", true, 0x1199}, {"683c", true, 0x683C}, {"FFFF\n", true, 0xFFFF}, {"0\n", true, 0},
      {"21\n", true, 0x21},     {"", false, 0},         {"\n", false, 0},         {"11999\n", false, 0},
      {"0x11", false, 0},       {"11 9", false, 0},     {"1199\n\n", false, 0},   {"-1", false, 0},
      {" 119", false, 0},       {"12g4", false, 0},
  };
  for (const SCase& c : aCases) {
    // A mark no valid case yields: after a refusal it must still be there, so the parser may write
    // its result only on success.
    unsigned short usValue = 0xABCD;
    const std::string sText = c.szText;
    EXPECT_EQ(CUSBDevicesList::ParseUSBIdText(sText.data(), sText.size(), usValue), c.bValid) << '"' << sText << '"';
    EXPECT_EQ(usValue, c.bValid ? c.usValue : 0xABCD) << '"' << sText << '"';
  }
  unsigned short usValue = 0;
  // A NUL inside the text is no digit.
  EXPECT_FALSE(CUSBDevicesList::ParseUSBIdText("11\0" "9", 4, usValue));
  EXPECT_FALSE(CUSBDevicesList::ParseUSBIdText(nullptr, 0, usValue));
}

TEST(USBDevicesList, NamesSortWithNumbersAsNumbers) {
  // In each pair the first sorts before the second. 2 comes before 10, a text before its own
  // extension, digits before letters, and where the numbers are equal a1 before a01, so different
  // names never tie.
  const std::vector<std::pair<std::string, std::string>> vOrdered = {
      {"1-2", "1-10"},       {"1-1", "1-1.2"},       {"1-1.2", "1-1.10"}, {"ttyUSB2", "ttyUSB10"},
      {"1-9", "2-1"},        {"usb1", "usb2"},       {"a1", "a01"},       {"1-1", "usb1"},
      {"", "1"},
  };
  for (const auto& p : vOrdered) {
    EXPECT_TRUE(CUSBDevicesList::NaturalLess(p.first, p.second)) << p.first << " < " << p.second;
    EXPECT_FALSE(CUSBDevicesList::NaturalLess(p.second, p.first)) << p.second << " !< " << p.first;
  }
  // A name is not less than itself. Together with the reversed checks above this is what a strict
  // order for sorting needs.
  for (const char* sz : {"1-1", "", "a01", "ttyUSB3"})
    EXPECT_FALSE(CUSBDevicesList::NaturalLess(sz, sz)) << sz;
}

TEST(USBDevicesList, AVeryLongListIsCut) {
  // Three devices and one node per device over the limits, so both cuts are exercised at once.
  std::vector<SUSBDeviceEntry> vEntries(CUSBDevicesList::kMaxDevices + 3);
  for (size_t i = 0; i < vEntries.size(); ++i) {
    vEntries[i].m_sName = "1-" + std::to_string(i + 1);
    vEntries[i].m_vTTYNodes.assign(CUSBDevicesList::kMaxTTYNodes + 1, "ttyUSB0");
  }
  vrxtest::CScopedTestLogger logger;
  CUSBDevicesList list;
  list.SetEntries(vEntries);
  ASSERT_EQ(list.GetEntries().size(), CUSBDevicesList::kMaxDevices);
  // Names count from 1, so the last kept name carries the limit itself: the cut takes the end of
  // the list and leaves the front in order.
  EXPECT_EQ(list.GetEntries().back().m_sName, "1-" + std::to_string(CUSBDevicesList::kMaxDevices));
  EXPECT_EQ(list.GetEntries().front().m_vTTYNodes.size(), CUSBDevicesList::kMaxTTYNodes);
  EXPECT_TRUE(logger.Contains("USB devices list cut"));
}

}  // namespace
