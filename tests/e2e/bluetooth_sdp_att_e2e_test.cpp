// The running mediaunit's SDP and GATT servers, spoken to by Python peers
// through the controller model's link: the five records and the attribute
// table as the peers, tshark and btmon read them from the model's btsnoop
// capture, and the messaging protocol through the pipe characteristic on
// BR/EDR (PSM 31) and LE (CID 4) alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "e2e/bluetooth_unit_rig.h"

namespace {

using vrxtest::BTHexOf;
using MediaUnitBluetoothServices = vrxtest::CBluetoothUnitTest;

// Gives one line of text for each packet that matches the display filter, with the columns in the
// order of vFields. tshark puts '|' between columns and commas between repeated values of one
// field, so a search text can span several columns of the same packet.
std::string Tshark(const std::string& sCapture, const std::string& sFilter, const std::vector<std::string>& vFields) {
  std::vector<std::string> v = {"/usr/bin/tshark", "-r", sCapture, "-Y", sFilter, "-T", "fields", "-E", "separator=|"};
  for (const std::string& s : vFields) {
    v.push_back("-e");
    v.push_back(s);
  }
  std::string sOut;
  (void)vrxtest::RunTool(v, &sOut);
  return sOut;
}

TEST_F(MediaUnitBluetoothServices, PeersReadTheFiveRecordsAndTheAttributeTable) {
  // SetUp only waits for the adapter's HCI commands. The SDP service reports itself separately, so
  // a peer connecting before this line could find nobody listening.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Log().find("BT: Starting SDP Service") != std::string::npos; }, 30));
  const std::string sRecords = Peer("bt_sdp_att_client.py", {"sdp", ModelFolder()});
  const std::vector<std::string> vRecords = vrxtest::SplitLines(sRecords);
  // Five records and the closing rfcomm line. This has to be an ASSERT, as the checks below index
  // up to vRecords[5].
  ASSERT_EQ(6u, vRecords.size()) << sRecords;
  EXPECT_EQ("0000=0x0 0001=(uuid:1000) 0002=0x0 0004=((uuid:0100 0x1)) 0005=(uuid:1002) 0100=\"SDP\"", vRecords[0]);
  EXPECT_EQ("0000=0x10001 0001=(uuid:1200) 0002=0x0 0005=(uuid:1002) 0009=((uuid:1200 0x103)) 0100=\"DID\" 0200=0x103 "
            "0201=0x8392 0202=0x8789 0203=0x6501 0204=true 0205=0x2",
            vRecords[1]);
  // 0x1F is PSM 31, and 0x1 to 0xA is the range of ATT handles. The range has to agree with the
  // attribute table read below, whose last handle is 000A, so a new attribute changes both
  // expectations.
  EXPECT_EQ("0000=0x10002 0001=(uuid:1801) 0002=0x0 0004=((uuid:0100 0x1F) (uuid:0007 0x1 0xA)) 0005=(uuid:1002) 0100=\"GATT\"",
            vRecords[2]);
  // The same UUID stands in the start-up's EIR with its bytes reversed, beginning 0d28395a and
  // ending 561243.
  EXPECT_EQ("0000=0x10003 0001=(uuid:431256A598F4E3BBC1D278665A39280D) 0002=0x0 0004=((uuid:0100 0x3) (uuid:0003 0x1)) "
            "0005=(uuid:1002) 0100=\"VRX TCP\"",
            vRecords[3]);
  EXPECT_EQ("0000=0x10004 0001=(uuid:431256A598F4E3BBC1D278665A39280E) 0002=0x0 0004=((uuid:0100 0x3) (uuid:0003 0x2)) "
            "0005=(uuid:1002) 0100=\"Device Control\"",
            vRecords[4]);
  // The handles of the two records whose protocol list names RFCOMM (uuid 0003), found by the peer
  // as 0x10003 and 0x10004.
  EXPECT_EQ("rfcomm 00010003 00010004", vRecords[5]);

  for (const char* szTransport : {"br", "le"}) {
    const std::string sTable = Peer("bt_sdp_att_client.py", {"gatt", ModelFolder(), szTransport});
    // The handles run from 1 to A without a gap, and both transports must show the same table.
    // Props are bit sums: 02 read, 08 write, 20 indicate, so 2A is all three. Only the text before
    // "name " is compared; without that word find gives npos and the whole output is compared.
    EXPECT_EQ("service 0001-0003 1800\nservice 0004-0006 1801\nservice 0007-000A 1101\n"
              "information 0006 2A05\ninformation 0009 FEAB\ninformation 000A 2902\n"
              "characteristic 0002 props 0A value 0003 uuid 2A00\ncharacteristic 0005 props 20 value 0006 uuid 2A05\n"
              "characteristic 0008 props 2A value 0009 uuid FEAB\n",
              sTable.substr(0, sTable.find("name "))) << szTransport;
    // 13 is ATT's Write Response and 0b its Read Response. The value 0200 is little-endian 0x0002,
    // indications enabled, so the peer reads back the setting it wrote.
    EXPECT_NE(std::string::npos, sTable.find("config write 13\nconfig read 0b0200\n")) << sTable;
  }
  const std::string sCapture = m_dir.File("bt.snoop");
  // Stopped first, so the capture no longer grows while the tools read it.
  m_pModel->Stop();

  // tshark reads the same records from the link, and nothing malformed.
  const std::string sSDP = Tshark(sCapture, "btsdp.pdu == 0x07", {"btsdp.service_record_handle", "btsdp.service_name",
                                                                  "btsdp.protocol.psm", "btsdp.protocol.channel",
                                                                  "btsdp.protocol.gatt_handle_start", "btsdp.protocol.gatt_handle_end"});
  // Handles and names sit in neighbouring columns of one row, so a single response has to carry
  // all five records in this order.
  EXPECT_NE(std::string::npos, sSDP.find("0x00000000,0x00010001,0x00010002,0x00010003,0x00010004|SDP,DID,GATT,VRX TCP,Device Control"))
      << sSDP;
  // PSMs 1, 31 and 3 twice; RFCOMM channels 1 and 2; ATT handles 1 to 10.
  EXPECT_NE(std::string::npos, sSDP.find("|1,31,3,3|1,2|0x0001|0x000a")) << sSDP;
  // The responses that list services (0x11), characteristics (0x09) and descriptors (0x05).
  const std::string sGATT = Tshark(sCapture, "btatt.opcode == 0x11 || btatt.opcode == 0x09 || btatt.opcode == 0x05",
                                   {"btatt.service_uuid16", "btatt.characteristic_uuid16", "btatt.uuid16"});
  for (const char* sz : {"0x1800", "0x1801", "0x1101", "0x2a00", "0x2a05", "0xfeab", "0x2902"})
    EXPECT_NE(std::string::npos, sGATT.find(sz)) << sz << "\n" << sGATT;
  // Empty output means that no frame matched. The searches above need text from the same capture,
  // so an unreadable file would already have failed them.
  EXPECT_EQ("", Tshark(sCapture, "_ws.malformed || _ws.expert.severity >= error", {"frame.number"}));

  // btmon decodes them as well, up to the first Read By Type Request: the
  // btmon of bluez 5.66 ends there (a segmentation fault on a replayed
  // capture whose adapter it was never told of), so its exit status is
  // not looked at; tshark above reads the whole table.
  std::string sBtmon;
  (void)vrxtest::RunTool({"/usr/bin/stdbuf", "-o0", "/usr/bin/btmon", "-r", sCapture}, &sBtmon);
  // stdbuf turns off btmon's output buffering, so what it decoded before ending early still
  // reaches sBtmon.
  for (const char* sz : {"Service Search Attribute Response", "0x00010004", "Service Discovery Server Service Class (0x1000)",
                         "PnP Information (0x1200)", "Generic Attribute Profile (0x1801)", "431256a5-98f4-e3bb-c1d2-78665a39280d",
                         "431256a5-98f4-e3bb-c1d2-78665a39280e", "ATT (0x0007)", "RFCOMM (0x0003)", "VRX TCP [len 7]",
                         "Device Control [len 14]", "0x8392", "Read By Group Type Response", "UUID: Generic Access Profile (0x1800)",
                         "UUID: Serial Port (0x1101)", "UUID: Client Characteristic Configuration (0x2902)"})
    EXPECT_NE(std::string::npos, sBtmon.find(sz)) << sz;
  EXPECT_EQ(std::string::npos, sBtmon.find("malformed")) << sBtmon.substr(0, 2000);
  EXPECT_NE(-1, m_pRun->Terminate());
}

// The messages follow each other with no separator, and hex lets them travel as one command-line
// argument.
std::string TestMessages(int iCount) {
  const std::string sNamespace = vrxtest::Narrow(mu::g_wszSystemNamespaceURI);
  std::string s;
  for (int i = 0; i < iCount; ++i)
    s += BTHexOf("<vrx:Message xmlns:vrx=\"" + sNamespace + "\"><vrx:MaintenanceMessage vrx:Type=\"Test Message\"/></vrx:Message>");
  return s;
}

TEST_F(MediaUnitBluetoothServices, ThePipeConversesLikeTheMessagingPortOnBothTransports) {
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Log().find("Created attribures server") != std::string::npos; }, 30));
  const std::string sRequest = TestMessages(1);
  const std::string sTcp = Client({"tcp", std::to_string(m_iPort), sRequest, "100000"});
  ASSERT_NE(std::string::npos, sTcp.find(BTHexOf("<vrx:"))) << sTcp;
  // Two hex digits a byte and a line end: an answer of 300 bytes prints 601 characters, and 601 /
  // 2 - 1 = 299. The comparison below still covers the full 300 bytes, dropping only the line end.
  const size_t nAnswer = sTcp.size() / 2 - 1;
  for (const char* szTransport : {"br", "le"}) {
    // The 0 asks for no MTU exchange. ATT's LE default of 23 less 3 bytes of opcode and handle
    // leaves 20, and BR/EDR is held to the same limit.
    const std::string sOut = Peer("bt_sdp_att_client.py", {"pipe", ModelFolder(), szTransport, "0", sRequest, std::to_string(nAnswer)});
    const std::vector<std::string> v = vrxtest::SplitLines(sOut);
    ASSERT_EQ(2u, v.size()) << sOut;
    EXPECT_EQ(sTcp.substr(0, sTcp.size() - 1), v[0]) << szTransport;
    // No exchange: indications of 20 bytes at most.
    EXPECT_NE(std::string::npos, v[1].find("largest 20")) << v[1];
  }
  EXPECT_NE(-1, m_pRun->Terminate());
}

TEST_F(MediaUnitBluetoothServices, SixtyFourKibibytesOfAnswersArriveInOrderOnePerConfirmation) {
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Log().find("Created attribures server") != std::string::npos; }, 30));
  // Enough requests for 64 KiB of answers, the same on TCP and on the pipe.
  const std::string sOne = Client({"tcp", std::to_string(m_iPort), TestMessages(1), "100000"});
  // Also guards the division below, as an empty answer would make its divisor zero.
  ASSERT_GT(sOne.size(), 100u) << sOne;
  // The division rounds down, so one more request takes the total past 64 KiB. With answers of 300
  // bytes, 65536 / 300 = 218, and 219 requests bring 65700 bytes.
  const int iCount = static_cast<int>(65536 / (sOne.size() / 2)) + 1;
  const std::string sRequests = TestMessages(iCount);
  const std::string sTcp = Client({"tcp", std::to_string(m_iPort), sRequests, std::to_string(iCount * (sOne.size() / 2))});
  ASSERT_GE(sTcp.size() / 2, 65536u);
  for (const char* szTransport : {"br", "le"}) {
    const std::string sOut =
        Peer("bt_sdp_att_client.py", {"pipe", ModelFolder(), szTransport, "185", sRequests, std::to_string(sTcp.size() / 2 - 1)});
    const std::vector<std::string> v = vrxtest::SplitLines(sOut);
    ASSERT_EQ(2u, v.size()) << sOut.substr(0, 400);
    // EXPECT_TRUE on the comparison keeps a failure short: it prints the two sizes instead of over
    // 128 KiB of hex for each side.
    EXPECT_TRUE(v[0] == sTcp.substr(0, sTcp.size() - 1)) << szTransport << " " << v[0].size() << " " << sTcp.size();
    // The MTU of 185 less the 3-byte header. At 182 bytes each, 64 KiB needs at least 361
    // indications, so the order and the confirmations are tried many times over.
    EXPECT_NE(std::string::npos, v[1].find("largest 182")) << v[1];
    EXPECT_NE(std::string::npos, v[1].find("early 0")) << v[1];
  }
  EXPECT_NE(-1, m_pRun->Terminate());
}

}  // namespace
