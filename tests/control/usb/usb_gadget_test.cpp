// The USB gadget against the python3 host model on the gadgetfs seam: the
// device-file write, the control requests of endpoint 0 (strings, Microsoft
// descriptors, configuration and interface), the bulk endpoints' files, and
// the usbmon capture read back by tshark.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/usb/UsbGadget.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Lower case is part of the contract: the result is compared character by character with the host
// model's report.
std::string Hex(const std::string& sBytes) {
  std::string s;
  mu::BufferToHex(sBytes.data(), static_cast<int>(sBytes.size()), mu::eLetterCaseLower, s);
  return s;
}

// Pairs each byte with a zero high byte, which is UTF-16LE for ASCII input only: "VRX" gives
// 560052005800. A byte of 0x80 or above would not be decoded, so non-ASCII cases spell out their
// hex.
std::string Utf16Hex(const std::string& sAscii) {
  std::string s;
  for (char c : sAscii) s += std::string(1, c) + std::string(1, '\0');
  return Hex(s);
}

// A string descriptor of an ASCII text, as hex.
std::string StringDescriptor(const std::string& sAscii) {
  // The first byte counts the whole descriptor, two header bytes plus two per character: "VRX
  // Device" has 10, so 22, or 0x16. At most 126 characters fit; 127 would need 256 and wrap to 0.
  return Hex(std::string(1, static_cast<char>(2 + 2 * sAscii.size())) + "\x03") + Utf16Hex(sAscii);
}

// Runs the host model with the given arguments while a gadget serves it; the
// model's report.
class HostModelRun {
 public:
  // The whole exchange happens in here. When the constructor returns, the model's thread has been
  // joined, so the getters read the report and exit code without a lock.
  HostModelRun(const libgadget_device& rDevice, std::vector<std::string> vArgs) {
    const std::string sFolder = m_dir.File("gadget");
    mkdir(sFolder.c_str(), 0700);
    std::vector<std::string> vCommand = {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/usb_host_model.py",
                                         sFolder};
    vCommand.insert(vCommand.end(), vArgs.begin(), vArgs.end());
    // RunTool gives its exit code only once the tool has ended, so it needs its own thread while
    // this one serves the gadget. The lambda refers to vCommand and the members, which outlive it
    // because of the join below.
    std::thread model([&] { m_iExit = vrxtest::RunTool(vCommand, &m_sReport); });
    const std::string sDevice = sFolder + "/udc";
    const bool bListening = vrxtest::WaitUntil([&] {
      struct stat st = {};
      // The gadget may only be built once the model's socket exists; a plain file of that name
      // does not count.
      return stat(sDevice.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }, 60);
    {
      // The join stands inside this scope so that the gadget outlives the model's last request.
      // IsRunning is sampled before it, while the model may still be at work.
      CUSBGadget gadget(rDevice, sDevice, sFolder);
      m_bRunning = gadget.IsRunning();
      model.join();
    }
    // Checked only after the join: a joinable std::thread that is destroyed ends the process.
    // gtest's ASSERT macros cannot be used in a constructor, hence EXPECT.
    EXPECT_TRUE(bListening);
  }
  // The added newlines make this a whole-line match, also for the first and last line. An expected
  // "data 04" is thus not satisfied by "data 0403e900".
  bool Has(const std::string& sLine) const { return ("\n" + m_sReport + "\n").find("\n" + sLine + "\n") != std::string::npos; }
  const std::string& Report() const { return m_sReport; }
  int Exit() const { return m_iExit; }
  bool Running() const { return m_bRunning; }
  std::string Path(const std::string& sName) const { return m_dir.File(sName); }

 private:
  vrxtest::TempDir m_dir;
  std::string m_sReport;
  // Stays -1 until RunTool returns, so an unfinished run cannot pass for exit code 0.
  int m_iExit = -1;
  bool m_bRunning = false;
};

struct SRequestCase {
  const char* szName;
  // For example 80:06:0302:0409:ff asks for a descriptor of type 3 (string), index 2, in language
  // 0x0409, of at most 255 bytes.
  const char* szSetup;     // bmRequestType:bRequest:wValue:wIndex:wLength (hex)
  std::string sExpected;   // "data <hex>", "ack" or "stall"
};

// All cases go through one run in table order, so the configuration set by one request is still in
// force for the next.
TEST(UsbGadget, EndpointZeroAnswersEachRequestAsTheTableSays) {
  vrxtest::CScopedTestLogger logger;
  // The texts are UTF-8. C3 A9 is U+00E9 and fits one UTF-16 unit; F0 9F 98 80 lies above U+FFFF
  // and would need two, and the table expects a stall. The others with high bytes are malformed.
  SGadgetStringRecord aRecords[10] = {{1, "Velmarix Ltd"}, {2, "VRX Device"}, {3, ""},
                                      {4, "\xC3\xA9"},     {5, "\xF0\x9F\x98\x80"}, {7, "a\x80"},
                                      {8, "\xED\xA0\x80"}, {9, ""},           {10, "\xC3"}, {0, ""}};
  // Element 7 is the record with id 9. Filling the entire array leaves no terminating zero, so the
  // reader has to stop at the field's size.
  memset(aRecords[7].szText, 'A', sizeof aRecords[7].szText);
  SGadgetStrings strings = {0x0409, aRecords};
  // A copy, so that replacing the string table leaves the shared descriptors alone. It points at
  // locals, which must live until the run is over.
  libgadget_device device = *GetDescriptors();
  device.strings = &strings;
  // 126 characters make 2 + 2 * 126 = 254 bytes (0xfe), the largest even length a one-byte count
  // can hold.
  const std::string sHundred26(126, 'A');
  // Lengths inside the replies must agree: the extended properties are 0x8e = 142 bytes, a 10-byte
  // header plus one property of 0x84 = 132, with 40 bytes of name and 78 of value. With wLength 2
  // the reply is cut to two bytes, yet still announces the full 0x16.
  const std::vector<SRequestCase> vCases = {
      {"language list", "80:06:0300:0000:ff", "data 04030904"},
      {"language list, other wIndex", "80:06:0300:0407:ff", "data 04030904"},
      {"product", "80:06:0302:0409:ff", "data " + StringDescriptor("VRX Device")},
      {"manufacturer", "80:06:0301:0409:ff", "data " + StringDescriptor("Velmarix Ltd")},
      {"product in another language", "80:06:0302:0407:ff", "stall"},
      {"index not in the table", "80:06:0306:0409:ff", "stall"},
      {"empty serial number", "80:06:0303:0409:ff", "data 0203"},
      {"wLength 2 on a longer descriptor", "80:06:0302:0409:02", "data 1603"},
      {"two-byte sequence", "80:06:0304:0409:ff", "data 0403e900"},
      {"four-byte sequence", "80:06:0305:0409:ff", "stall"},
      {"lone continuation byte", "80:06:0307:0409:ff", "stall"},
      {"encoded surrogate", "80:06:0308:0409:ff", "stall"},
      {"missing continuation byte", "80:06:030a:0409:ff", "stall"},
      {"127 bytes reach the host as 126 units", "80:06:0309:0409:ff", "data fe03" + Utf16Hex(sHundred26)},
      {"Microsoft OS string", "80:06:03ee:0000:ff", "data 12034d00530046005400310030003000ee00"},
      {"descriptor of another type as a string request", "81:06:0302:0409:ff", "stall"},
      {"compat ID", "c0:ee:0000:0004:ff",
       "data 28000000000104000100000000000000000157494e55534200000000000000000000000000000000"},
      {"extended properties", "c1:ee:0000:0005:ff",
       "data 8e00000000010500010084000000010000002800" + Utf16Hex("DeviceInterfaceGUID") + "0000" + "4e000000" +
           Utf16Hex("{F0D77357-5DB0-4f5a-AB8A-A7FADFF44158}") + "0000"},
      {"extended properties through 0xC0", "c0:ee:0000:0005:ff", "stall"},
      {"GET_INTERFACE wLength 2", "81:0a:0000:0000:02", "stall"},
      {"GET_INTERFACE wLength 1", "81:0a:0000:0000:01", "data 00"},
      {"SET_CONFIGURATION 2", "00:09:0002:0000:00", "stall"},
      {"SET_CONFIGURATION 1", "00:09:0001:0000:00", "ack"},
      {"SET_CONFIGURATION 1 again", "00:09:0001:0000:00", "ack"},
      {"SET_INTERFACE 0", "01:0b:0000:0000:00", "ack"},
      {"SET_CONFIGURATION 0", "00:09:0000:0000:00", "ack"},
      {"unknown request", "80:00:0000:0000:02", "stall"},
  };
  // The 5 given to the model here is the count expected in the gadget's log further down.
  std::vector<std::string> vArgs = {"--unclaimed", "5"};
  // The order of the arguments numbers the results: case i is looked up as "result i".
  for (const SRequestCase& c : vCases) vArgs.insert(vArgs.end(), {"--request", c.szSetup});
  HostModelRun run(device, vArgs);
  ASSERT_EQ(run.Exit(), 0) << run.Report();
  EXPECT_TRUE(run.Running());
  for (size_t i = 0; i < vCases.size(); ++i) {
    EXPECT_TRUE(run.Has("result " + std::to_string(i) + " " + vCases[i].sExpected))
        << vCases[i].szName << "\n" << run.Report();
  }
  // Configuration 1 twice opened each endpoint once; the OUT file got the
  // full-speed (64) and high-speed (512) descriptors; the close found 5
  // unclaimed bytes and flushed them.
  EXPECT_TRUE(run.Has("open ep1out 1")) << run.Report();
  EXPECT_TRUE(run.Has("open ep2in 1")) << run.Report();
  // A little-endian 1 in four bytes, then two 7-byte endpoint descriptors, whose packet sizes 4000
  // and 0002 are 64 and 512 in little-endian order.
  EXPECT_TRUE(run.Has("config ep1out 01000000070501024000000705010200020" "0")) << run.Report();
  EXPECT_TRUE(run.Has("config ep2in 01000000070582024000000705820200020" "0")) << run.Report();
  EXPECT_TRUE(run.Has("clear-halt ep1out") && run.Has("clear-halt ep2in")) << run.Report();
  EXPECT_TRUE(run.Has("flush ep1out") && run.Has("flush ep2in")) << run.Report();
  EXPECT_TRUE(logger.Contains("unclaimed = 5"));
  EXPECT_TRUE(logger.Contains("? illegal config"));
}

}  // namespace

namespace {

// The unit's own descriptors with a device id as serial number, enumerated
// by the model into a usbmon capture that tshark reads back.
TEST(UsbGadget, TheHostSeesTheUnitsDescriptorsInAUsbmonCapture) {
  vrxtest::CScopedTestLogger logger;
  SetUSBSerialNumber("40123");
  const std::string sPcapName = "usb.pcap";
  vrxtest::TempDir out;
  const std::string sPcap = out.File(sPcapName);
  HostModelRun run(*GetDescriptors(), {"--pcap", sPcap, "--request", "80:06:0301:0409:ff", "--request",
                                       "80:06:0302:0409:ff", "--request", "80:06:0303:0409:ff"});
  // Reset before the first ASSERT, since a failing one returns at once and would leave the serial
  // number set for later tests.
  SetUSBSerialNumber("");
  ASSERT_EQ(run.Exit(), 0) << run.Report();
  // The 86-byte device-file write as struct unpacks it.
  for (const char* szLine :
       {"device length 86", "device tag 0", "config0 total 32 interfaces 1 value 1 attributes 0xc0 power 50",
        "config0 endpoint 0x01 attributes 2 size 64", "config0 endpoint 0x82 attributes 2 size 64",
        "config1 total 32 interfaces 1 value 1 attributes 0xc0 power 50",
        "config1 endpoint 0x01 attributes 2 size 512", "config1 endpoint 0x82 attributes 2 size 512",
        "device bLength 0x0012", "device bcdUSB 0x0200", "device bDeviceClass 0x00ff", "device bMaxPacketSize0 0x0000",
        "device idVendor 0x8392", "device idProduct 0x8789", "device bcdDevice 0x0200", "device iManufacturer 0x0001",
        "device iProduct 0x0002", "device iSerialNumber 0x0003", "device bNumConfigurations 0x0001"}) {
    // The 86 bytes are a 4-byte tag, two configurations of 32 and the 18-byte device descriptor.
    // Each 32 is 9 for the configuration, 9 for the interface and 7 for each of two endpoints.
    EXPECT_TRUE(run.Has(szLine)) << szLine << "\n" << run.Report();
  }
  std::string sFields;
  ASSERT_EQ(vrxtest::RunTool({"/usr/bin/tshark", "-r", sPcap, "-T", "fields", "-E", "separator=|", "-e", "usb.idVendor",
                              "-e", "usb.idProduct", "-e", "usb.bcdUSB", "-e", "usb.bEndpointAddress", "-e",
                              "usb.wMaxPacketSize", "-e", "usb.bString"},
                             &sFields),
            0);
  // Device (vendor, product, USB 2.0), the high-speed configuration and the
  // other-speed one (full speed), then the three strings.
  for (const char* szField : {"0x8392|0x8789|0x0200|", "|0x01,0x82|512,512|", "|0x01,0x82|64,64|", "|Velmarix Ltd\n",
                              "|VRX Device\n", "|40123\n"}) {
    // A packet without a field leaves its column empty, so the configuration rows are matched from
    // a leading separator. The string is the last column, and the newline pins its end.
    EXPECT_NE(sFields.find(szField), std::string::npos) << szField << "\n" << sFields;
  }
}

}  // namespace

namespace {

TEST(UsbGadget, WithoutAControllerTheCallsRefuseAndTheSettersCutLongTexts) {
  vrxtest::CScopedTestLogger logger;
  const std::string sFolder = mu::UnitPath(std::string("/dev/gadget"));
  // Clears leftovers of earlier runs, so the first call meets no folder at all; -19 is -ENODEV on
  // Linux.
  vrxtest::RemoveTree(sFolder);
  EXPECT_EQ(libgadget_init(GetDescriptors()), -19);
  // The "/x" is only there to make sFolder itself count as a parent folder.
  vrxtest::MakeParentFolders(sFolder + "/x");
  mkdir((sFolder + "/a-folder").c_str(), 0700);
  EXPECT_EQ(libgadget_init(GetDescriptors()), -19);  // folders are not device files
  vrxtest::RemoveTree(sFolder);
  char c = 0;
  // Both inits have failed, so these calls run with no gadget: polling reports nothing to read,
  // while reading and writing report an error.
  EXPECT_EQ(libgadget_ep_can_read(0), 0);
  EXPECT_EQ(libgadget_ep_read(&c, 1), -1);
  EXPECT_EQ(libgadget_ep_write(&c, 1), -1);
  libgadget_terminate();

  SetUSBProductName(std::string(200, 'B').c_str());
  uint8_t abBuffer[usbgadget::kStringBufferSize];
  const int iLength = usb_gadget_get_string(GetDescriptors()->strings, 2, abBuffer);
  // The name is put back before the ASSERT, so a failure there cannot leak the long one into other
  // tests.
  SetUSBProductName("VRX Device");
  ASSERT_EQ(iLength, 2 + 2 * 126);
  EXPECT_EQ(abBuffer[0], 254);
  EXPECT_EQ(abBuffer[1], 3);
  // Each unit is stored low byte first, after the two header bytes.
  for (int i = 0; i < 126; ++i) ASSERT_EQ(abBuffer[2 + 2 * i] | (abBuffer[3 + 2 * i] << 8), 'B') << i;
  // 22 = 2 + 2 * 10 shows that the restored name has replaced the long one in the shared table.
  EXPECT_EQ(usb_gadget_get_string(GetDescriptors()->strings, 2, abBuffer), 22);
}

}  // namespace
