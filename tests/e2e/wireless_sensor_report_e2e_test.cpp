// The running mediaunit's resources report (diagnostic 3) with the
// wireless-sensor dongle's model on its wire, asked by a python3 monitor of
// an administrative user: the answer to the asking monitor ends with the
// dongle's three statistics lines, which count the frames the model
// exchanged. The answer goes back along the command's monitors chain, so
// the monitor names its own local monitor in it: a command without a chain
// is answered to this unit's own local monitors only.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/e2e/dongle_unit_rig.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/test_tools.h"

namespace {

// The attached block of the first "Diagnostic Information" answer: the
// bytes after the message text's NUL, as many as its DataSize says.
std::string DiagnosticBlock(const std::string& sReceived) {
  const size_t nType = sReceived.find("\"Diagnostic Information\"");
  if (nType == std::string::npos) return "";
  std::smatch match;
  const std::string sRest = sReceived.substr(nType);
  if (!std::regex_search(sRest, match, std::regex("<vrx:DataSize>(\\d+)</vrx:DataSize>"))) return "";
  const size_t nNul = sReceived.find('\0', nType);
  if (nNul == std::string::npos) return "";
  return sReceived.substr(nNul + 1, std::stoul(match[1].str()));
}

TEST(WirelessSensorEndToEnd, TheResourcesReportEndsWithTheDonglesThreeLines) {
  dongletest::SDongleUnit unit;
  ASSERT_TRUE(unit.Start({"--presence", "1"})) << vrxtest::ReadFile(unit.sOut);
  // The report needs the administrative level on the unit's device.
  ASSERT_EQ(vrxtest::AdminClient(unit.iPort, "n3w pass", "",
                                 "login(pw)\n"
                                 "print(page(s.post(base + 'set_default_user_access_level',\n"
                                 "                  data={'username': 'keeper', 'def_user_access_level': 'Administrative'})))\n"),
            "default_user_access\n");
  // The sensor answered the unit's queries: frames went both ways.
  ASSERT_TRUE(vrxtest::WaitUntil(
      [&] { return unit.pModel->Log().find("rx type=1 code=20 addr=0x0012") != std::string::npos; }, 60))
      << unit.pModel->Log();
  const std::string sAsk = "<vrx:CaptureDeviceCommand vrx:Type=\"Request Diagnostic Information\" vrx:DeviceID=\"" +
                           unit.sID + "\" vrx:MonitorsChain=\"1\"><vrx:Index>3</vrx:Index></vrx:CaptureDeviceCommand>";
  vrxtest::CXmlMonitor monitor;
  ASSERT_TRUE(monitor.Start(unit.iPort, "keeper", "k33per", {sAsk, monitor.Wait("end")}));
  std::string sBlock;
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return !(sBlock = DiagnosticBlock(monitor.Received())).empty(); }, 60))
      << monitor.Received().substr(0, 4000);
  monitor.Go("end");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      sBlock, match,
      std::regex("\r\nDIVU recons=(\\d+) readfaults1=(\\d+) readfaults2=(\\d+) crcfaults=(\\d+)\r\n"
                 "DIVU bytes_sent=(\\d+) messages_sent=(\\d+)\r\n"
                 "DIVU bytes_received=(\\d+) messages_received=(\\d+) empty_reads=(\\d+)\r\n$")))
      << sBlock;
  EXPECT_EQ(match[4].str(), "0") << "no CRC faults from the model";
  for (int i : {5, 6, 7, 8}) EXPECT_GT(std::stoi(match[i].str()), 0) << i << "\n" << sBlock;
  // Each message carries a 6-byte header at least.
  EXPECT_GE(std::stoi(match[5].str()), 6 * std::stoi(match[6].str())) << sBlock;
  EXPECT_GE(std::stoi(match[7].str()), 6 * std::stoi(match[8].str())) << sBlock;
  EXPECT_TRUE(sBlock.find(" Device version ") != std::string::npos) << sBlock;
}

}  // namespace
