// The running mediaunit with the Bluetooth controller model under its root:
// the start-up's HCI commands in order (read back by tshark and btmon from
// the model's btsnoop capture as well), the adapter's link mode and scan, the
// log lines, RFCOMM channel 1 with a stalled peer dropped while TCP keeps
// answering, RFCOMM channel 2 carrying binary control records (nothing runs
// before a login with a configured password; wrong passwords are answered
// from the main scheduler, so a burst of them stalls nothing), and the
// adapter down after SIGTERM.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "e2e/bluetooth_unit_rig.h"
#include "support/control/usb_host_model.h"
#include "support/messaging/xml_monitor_peer.h"

namespace {

using vrxtest::BTHexOf;
using vrxtest::BTJoin;
using vrxtest::CUnitRun;

const std::vector<std::string>& kBTStartUp = vrxtest::BTStartUpOpcodes();

using MediaUnitBluetooth = vrxtest::CBluetoothUnitTest;

TEST_F(MediaUnitBluetooth, StartsTheAdapterInOrderAndBringsItDownAtTheEnd) {
  const std::vector<std::string> vCommands = m_pModel->Commands();
  ASSERT_GE(vCommands.size(), kBTStartUp.size());
  std::vector<std::string> vOpcodes;
  for (size_t i = 0; i < kBTStartUp.size(); ++i) vOpcodes.push_back(vCommands[i].substr(0, 4));
  EXPECT_EQ(BTJoin(kBTStartUp), BTJoin(vOpcodes));
  // Parameters of the features-derived mask, the fixed settings and the EIR.
  EXPECT_EQ("0C01 ffffffffffffbf3d", vCommands[3]);
  EXPECT_EQ("0C6D 0000", vCommands[5]);
  EXPECT_EQ("0C56 01", vCommands[6]);
  EXPECT_EQ("0C45 02", vCommands[7]);
  EXPECT_EQ("080F 0f00", vCommands[8]);
  EXPECT_EQ("0C24 200508", vCommands[9]);
  EXPECT_EQ("200A 01", vCommands[15]);
  const std::string& sEIR = vCommands[12];
  EXPECT_NE(std::string::npos, sEIR.find("020a04030300101107" "0d28395a6678d2c1bbe3f498a5561243")) << sEIR;
  EXPECT_EQ("0C52 00", sEIR.substr(0, 7));
  EXPECT_EQ("09", sEIR.substr(9, 2));  // the complete local name first
  const std::string sState = m_pModel->State();
  EXPECT_NE(std::string::npos, sState.find("\"link_mode\": 32768")) << sState;
  EXPECT_NE(std::string::npos, sState.find("\"scan\": 3")) << sState;
  EXPECT_NE(std::string::npos, sState.find("\"up\": true")) << sState;

  // tshark reads the same commands from the capture, in the same order.
  std::string sFields;
  ASSERT_EQ(0, vrxtest::RunTool({"/usr/bin/tshark", "-r", m_dir.File("bt.snoop"), "-Y", "bthci_cmd", "-T", "fields", "-e",
                                 "bthci_cmd.opcode"},
                                &sFields));
  std::string sTshark;
  for (const std::string& sLine : vrxtest::SplitLines(sFields)) {
    if (sTshark.size() / 5 >= kBTStartUp.size()) break;
    char sz[8];
    std::snprintf(sz, sizeof(sz), "%04lX ", std::strtoul(sLine.c_str(), nullptr, 0));
    sTshark += sz;
  }
  EXPECT_EQ(BTJoin(kBTStartUp), sTshark) << sFields;

  // btmon decodes the same start-up from the capture: the commands in order
  // and what each one set.
  std::string sBtmon;
  ASSERT_EQ(0, vrxtest::RunTool({"/usr/bin/btmon", "-r", m_dir.File("bt.snoop")}, &sBtmon));
  std::vector<std::string> vBtmonOpcodes;
  std::vector<std::string> vBtmonDetails;
  bool bInCommand = false;
  for (const std::string& sLine : vrxtest::SplitLines(sBtmon)) {
    unsigned uGroup = 0;
    unsigned uCommand = 0;
    const size_t nGroup = sLine.rfind("(0x");
    if (sLine.rfind("< HCI Command:", 0) == 0 && nGroup != std::string::npos &&
        std::sscanf(sLine.c_str() + nGroup, "(0x%x|0x%x)", &uGroup, &uCommand) == 2) {
      char sz[8];
      std::snprintf(sz, sizeof(sz), "%04X", (uGroup << 10) | uCommand);
      vBtmonOpcodes.push_back(sz);
      vBtmonDetails.emplace_back();
      bInCommand = true;
    } else if (!sLine.empty() && (sLine[0] == '<' || sLine[0] == '>')) {
      bInCommand = false;
    } else if (bInCommand) {
      vBtmonDetails.back() += sLine + "\n";
    }
  }
  ASSERT_GE(vBtmonOpcodes.size(), kBTStartUp.size()) << sBtmon;
  vBtmonOpcodes.resize(kBTStartUp.size());
  EXPECT_EQ(BTJoin(kBTStartUp), BTJoin(vBtmonOpcodes)) << sBtmon;
  const struct {
    size_t nCommand;
    const char* szDecoded;
  } kBtmonDecoded[] = {
      {1, "Delete all: 0x01"},
      {3, "Mask: 0x3dbfffffffffffff"},
      {4, "Name: "},
      {5, "Supported: 0x00"},
      {5, "Simultaneous: 0x00"},
      {6, "Mode: Enabled (0x01)"},
      {7, "Inquiry Result with RSSI or Extended Inquiry Result (0x02)"},
      {8, "Link policy: 0x000f"},
      {9, "Class: 0x080520"},
      {12, "Name (complete): "},
      {12, "TX power: 4 dBm"},
      {12, "(0x1000)"},
      {12, "128-bit Service UUIDs (complete): 1 entry"},
      {13, "Length: 10"},
      {14, "Name (complete): "},
      {15, "Advertising: Enabled (0x01)"},
  };
  for (const auto& c : kBtmonDecoded)
    EXPECT_NE(std::string::npos, vBtmonDetails[c.nCommand].find(c.szDecoded)) << kBTStartUp[c.nCommand] << " " << c.szDecoded << "\n"
                                                                             << vBtmonDetails[c.nCommand];

  EXPECT_TRUE(vrxtest::WaitUntil([&] { return Log().find("BT: Failed to create local device events handler.") == std::string::npos &&
                                              Log().find("Created attribures server") != std::string::npos; }, 30));
  const std::string sLog = Log();
  for (const char* sz : {"Found bluetooth device 0", "BT: Started device.", "BT: Set link mode to accept.", "BT: Enabled scan.",
                         "Created attribures server", "BT: Starting SDP Service",
                         "Flags [UP RUNNING PSCAN ISCAN]", "Set class to 0x080520 result = 0", "Enable LE advertising result = 0"})
    EXPECT_NE(std::string::npos, sLog.find(sz)) << sz;
  EXPECT_EQ(std::string::npos, sLog.find("Could not start VRX RFCOMM Server."));
  EXPECT_EQ(std::string::npos, sLog.find("Could not create SDP server."));
  EXPECT_EQ(std::string::npos, sLog.find("Failed to create attributes server"));
  EXPECT_EQ(std::string::npos, sLog.find("Could not start device control RFCOMM Server."));

  // A pairing peer while the unit runs: the events handler answers.
  m_pModel->Inject("043106665544332211");
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return m_pModel->Commands().back() == "042B 665544332211030005"; }, 30));
  // A link key: its type is logged, its bytes nowhere under the root.
  const std::string sKey = "KEYBYTES-0123456";
  m_pModel->Inject("041817665544332211" + BTHexOf(sKey) + "05");
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return Log().find("Link key accepted from 11:22:33:44:55:66 type 05") != std::string::npos; }, 30));
  std::string sFound;
  (void)vrxtest::RunTool({"/bin/grep", "-rlaiF", "-e", sKey, "-e", BTHexOf(sKey), m_sRoot}, &sFound);
  EXPECT_EQ("", sFound);

  EXPECT_NE(-1, m_pRun->Terminate());
  EXPECT_NE(std::string::npos, m_pModel->State().find("\"up\": false")) << m_pModel->State();
}

TEST_F(MediaUnitBluetooth, ChannelOneConversesLikeTheMessagingPort) {
  const std::string sFolder = m_sRoot + "/run/bluetooth-model";
  const std::string sNamespace = vrxtest::Narrow(mu::g_wszSystemNamespaceURI);
  const std::string sRequest = BTHexOf("<vrx:Message xmlns:vrx=\"" + sNamespace +
                                     "\"><vrx:MaintenanceMessage vrx:Type=\"Test Message\"/></vrx:Message>");
  const std::string sTcp = Client({"tcp", std::to_string(m_iPort), sRequest, "100000"});
  const std::string sRFComm = Client({"rfcomm", sFolder, "1", sRequest, "100000"});
  // An XML message came back on TCP, and the very same bytes on RFCOMM.
  EXPECT_NE(std::string::npos, sTcp.find(BTHexOf("<vrx:"))) << sTcp;
  EXPECT_EQ(sTcp, sRFComm);
  EXPECT_NE(-1, m_pRun->Terminate());
}

TEST_F(MediaUnitBluetooth, AStalledPeerIsDroppedWhileTheMessagingPortAnswers) {
  const std::string sFolder = m_sRoot + "/run/bluetooth-model";
  const std::string sNamespace = vrxtest::Narrow(mu::g_wszSystemNamespaceURI);
  const std::string sRequest = BTHexOf("<vrx:Message xmlns:vrx=\"" + sNamespace +
                                     "\"><vrx:MaintenanceMessage vrx:Type=\"Test Message\"/></vrx:Message>");
  // The peer's answers pile up until it is dropped; all the while the
  // messaging port answers request after request, each far within the 2 s
  // the stalled peer is given (loose for a loaded sanitizer run).
  const std::string sProbe = Client({"stallprobe", sFolder, "1", sRequest, "6000", std::to_string(m_iPort)});
  printf("%s", sProbe.c_str());
  int iProbes = 0;
  double dMaxMs = 0;
  char szState[16] = "";
  ASSERT_EQ(3, std::sscanf(sProbe.c_str(), "probes %d max-ms %lf %15s", &iProbes, &dMaxMs, szState)) << sProbe;
  EXPECT_STREQ("dropped", szState) << sProbe;
  EXPECT_GE(iProbes, 3) << sProbe;
  EXPECT_LT(dMaxMs, 500.0) << sProbe;
  // Dropped by the unit for the undrained bytes (the log is written behind).
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return Log().find("RF Comm write failure (-1): (110)") != std::string::npos; }, 20))
      << Log();
  // And after the drop as well.
  EXPECT_NE(std::string::npos, Client({"tcp", std::to_string(m_iPort), sRequest, "100000"}).find(BTHexOf("<vrx:")));
  EXPECT_NE(-1, m_pRun->Terminate());
}

// The replies a control peer on channel 2 got: "CMD PARAM LENGTH SECONDS" lines.
std::vector<std::vector<std::string>> Replies(const std::string& sOut) {
  std::vector<std::vector<std::string>> v;
  for (const std::string& sLine : vrxtest::SplitLines(sOut)) {
    std::vector<std::string> vFields;
    size_t n = 0;
    for (size_t nEnd; (nEnd = sLine.find(' ', n)) != std::string::npos; n = nEnd + 1) vFields.push_back(sLine.substr(n, nEnd - n));
    vFields.push_back(sLine.substr(n));
    if (vFields.size() == 4) v.push_back(vFields);
  }
  return v;
}

TEST_F(MediaUnitBluetooth, ChannelTwoRunsNothingWithoutAPassword) {
  const std::string sFolder = m_sRoot + "/run/bluetooth-model";
  // Every command but 97 and 99 is refused with its code; 57 and 99 get 98
  // half a second later each, without a password to log in with.
  const std::string sOut = Client2({"exchange", sFolder, "2", "122,84,102,60,83,24,97,57,99,71", "8"});
  const auto v = Replies(sOut);
  ASSERT_EQ(v.size(), 8u) << sOut;
  const char* const kExpected[][2] = {{"106", "122"}, {"106", "84"}, {"106", "102"}, {"106", "60"},
                                      {"106", "83"},  {"106", "24"}, {"98", "0"},    {"98", "0"}};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(v[i][0], kExpected[i][0]) << sOut;
    EXPECT_EQ(v[i][1], kExpected[i][1]) << sOut;
  }
  EXPECT_GE(atof(v[6][3].c_str()), 0.45) << sOut;
  EXPECT_GE(atof(v[7][3].c_str()) - atof(v[6][3].c_str()), 0.45) << sOut;
  EXPECT_NE(-1, m_pRun->Terminate());
}

TEST_F(MediaUnitBluetooth, ChannelTwoWithAPasswordAndABurstOfWrongOnes) {
  const std::string sFolder = m_sRoot + "/run/bluetooth-model";
  // The password goes in through the pipes.
  int iRc = 0;
  std::string sTool;
  auto pipes = [&](const std::string& sSteps) {
    EXPECT_TRUE(vrxtest::WriteFile(m_dir.File("steps.txt"), sSteps));
    iRc = vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/binctl_commands_client.py",
                            m_sRoot + "/tmp/vrx_app_in.pipe", m_sRoot + "/tmp/vrx_app_out.pipe", m_dir.Path(),
                            m_dir.File("steps.txt")},
                           &sTool);
  };
  pipes("send 71\nexpect 72 0 save min.xml\n");
  ASSERT_EQ(iRc, 0) << sTool;
  ASSERT_TRUE(vrxtest::ReplaceInFile(m_dir.File("min.xml"), {{"vrx:ConfigPassword=\"\"", "vrx:ConfigPassword=\"Pw-42\""}}));
  pipes("send 58 @min.xml\nexpect 59 1\n");
  ASSERT_EQ(iRc, 0) << sTool;

  // Before the login 84, 102 and 60 are refused; the right password after
  // 71 gives the minimal configuration.
  std::string sOut = Client2({"exchange", sFolder, "2", "84,102,60,71,99=Pw-42", "5"});
  auto v = Replies(sOut);
  ASSERT_EQ(v.size(), 5u) << sOut;
  EXPECT_EQ(v[0][0] + "/" + v[0][1] + " " + v[1][0] + "/" + v[1][1] + " " + v[2][0] + "/" + v[2][1] + " " + v[3][0] + " " +
                v[4][0],
            "106/84 106/102 106/60 98 72")
      << sOut;
  EXPECT_GT(atoi(v[4][2].c_str()), 100);
  EXPECT_EQ(vrxtest::ReadFile(m_sRoot + CUnitRun::kLogFile).find("Pw-42"), std::string::npos);

  // 80 wrong passwords at once: the main thread keeps answering TCP.
  sOut = Client2({"burst", sFolder, "2", "80", "wrong", std::to_string(m_iPort)});
  printf("%s", sOut.c_str());
  const size_t nMax = sOut.find("probe-max-ms ");
  ASSERT_NE(nMax, std::string::npos) << sOut;
  // Loose for a loaded sanitizer run; the old sleeping replies took 40 s.
  EXPECT_LT(atof(sOut.c_str() + nMax + 13), 2000.0) << sOut;
  EXPECT_TRUE(m_pRun->WaitForLoop(1));
  pipes("send 30\nexpect 80 0\n");
  EXPECT_EQ(iRc, 0) << sTool;
  EXPECT_NE(-1, m_pRun->Terminate());
}

}  // namespace
