// The AT modem manager's text messages: the list and number readers as
// tables; messages sent to the modem simulator in text and PDU mode, read
// back by python3-gammu; received lists in both modes (built by gammu's
// EncodePDU), longer than one 4096-byte read, deleted, handed on when
// unread, a text command run with the code never logged; and the 1 MiB cap
// of a list on a port that keeps sending.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "core/TextConversion.h"
#include "links/modems/ATGPSSMSAnswers.h"
#include "links/modems/ModemConnectionManagement.h"
#include "records/ConnectionParameters.h"
#include "support/core/hand_clock.h"
#include "support/core/recording_xml_logger.h"
#include "support/device/test_board.h"
#include "support/links/modem_sim.h"
#include "support/links/scripted_port.h"
#include "support/temp_root.h"
#include "support/test_paths.h"
#include "support/test_tools.h"

namespace {

// The fixture gives the device the same code as a wide literal, and the table of bodies spells it
// out too, so a changed code has to change in all three places.
const char kCode[] = "Kx93";

// ---- Readers ------------------------------------------------------------------------------------

TEST(ATSMSAnswers, ListHeadersBodiesAndDecoding) {
  // The lines are picked for their edges: a sender in single quotes, a numeric status, a header
  // with one comma only, and an entry after the final OK whose body has no line end. The sixth
  // entry is still expected, so the reader must not stop at OK.
  const std::string sList =
      "\r\n+CMGL: 1,\"REC UNREAD\",\"+4915112345678\",,\"26/12/20,12:00:00+04\"\r\nhello\r\n"
      "+CMGL: 2,\"REC READ\",'0301234',,\"26/12/20,12:00:00+04\"\r\n00480069\r\n"
      "+CMGL: 3,\"STO UNSENT\",\"123\",,\r\nlater\r\n"
      "+CMGL: 4,0,,24\r\n0791947101670000040D91945111325476F80000622102210000000461F1980C\r\n"
      "+CMGL: 5,\"REC UNREAD\"\r\n"
      "\r\nOK\r\n"
      "+CMGL: 6,\"REC UNREAD\",\"9\",,\"x\"\r\ncut without its line end";
  const auto v = atm::ParseSMSList(sList.data(), static_cast<int>(sList.size()));
  ASSERT_EQ(6u, v.size());
  // A leading plus is taken off the sender and kept as bInternational, so "+4915112345678" gives
  // L"4915112345678" and true. Status 0 of the PDU header counts as unread just as "REC UNREAD"
  // does. The header with one comma gives neither sender nor status, though its text says unread.
  struct SExpected {
    int iIndex;
    bool bUnread, bStoredUnsent, bHasBody, bInternational;
    const wchar_t* wszSender;
    const char* szBody;
  } const aExpected[] = {
      {1, true, false, true, true, L"4915112345678", "hello"},
      {2, false, false, true, false, L"0301234", "00480069"},
      {3, false, true, true, false, L"123", "later"},
      {4, true, false, true, false, L"", "0791947101670000040D91945111325476F80000622102210000000461F1980C"},
      {5, false, false, false, false, L"", ""},  // one comma: neither
      {6, true, false, false, false, L"9", ""},  // the body has no line end
  };
  for (size_t i = 0; i < v.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(aExpected[i].iIndex, v[i].iIndex);
    EXPECT_EQ(aExpected[i].bUnread, v[i].bUnread);
    EXPECT_EQ(aExpected[i].bStoredUnsent, v[i].bStoredUnsent);
    EXPECT_EQ(aExpected[i].bHasBody, v[i].bHasBody);
    EXPECT_EQ(aExpected[i].bInternational, v[i].bInternational);
    EXPECT_EQ(aExpected[i].wszSender, v[i].wsSender);
    EXPECT_EQ(aExpected[i].szBody, v[i].sBody);
  }

  // The rows show the order in which a body is tried. 00480069 is two UCS-2 units, 0x0048 and
  // 0x0069, hence "Hi". E8329BFD06 has ten hex digits, which is no whole number of four-digit
  // units, so it is unpacked as septets: the low seven bits of E8 are 0x68, 'h'. What fits no
  // coding stays as text.
  struct SBody {
    const char* szBody;
    const char* szEncoding;
    const wchar_t* wszText;
  } const aBodies[] = {
      {"0791947101670000040D91945111325476F80000622102210000000461F1980C", "PDU/7-bit", L"abcd"},
      {"00480069", "UCS-2", L"Hi"},
      {"E8329BFD06", "7-Bit", L"hello"},  // UCS-2 first: no multiple of 4
      {"Kx93 smsip 123", "Text", L"Kx93 smsip 123"},
      {"ABC", "Text", L"ABC"},  // odd hex: no octets
  };
  for (const SBody& b : aBodies) {
    SCOPED_TRACE(b.szBody);
    atm::SSMSListEntry entry;
    entry.sBody = b.szBody;
    // This stands for the sender of the list header. A PDU carries its own, stored with swapped
    // digit pairs: 94 51 11 32 54 76 F8 reads 4915112345678, and that must replace 111. The other
    // codings leave the header's sender in place.
    entry.wsSender = L"111";
    atm::SDecodedSMS sms;
    atm::DecodeSMSBody(entry, sms);
    EXPECT_STREQ(b.szEncoding, sms.szEncoding);
    EXPECT_EQ(b.wszText, sms.wsText);
    EXPECT_EQ(std::string(b.szEncoding).compare(0, 3, "PDU") == 0, sms.bPDU);
    EXPECT_EQ(sms.bPDU ? L"4915112345678" : L"111", sms.wsSender);
  }

  // A null second member means the number is refused. The number ends up between quotes in
  // AT+CMGS, so a quote and a carriage return inside it would end that command and begin another.
  // One leading plus is dropped; a second plus, a space, no digits at all or 21 digits are
  // refused.
  const std::pair<const wchar_t*, const char*> aNumbers[] = {
      {L"+4915112345678", "4915112345678"}, {L"0301234", "0301234"}, {L"123\"\r+CFUN=0", nullptr},
      {L"+", nullptr},  {L"", nullptr},   {L"++49", nullptr},   {L"030 1234", nullptr},
      {L"012345678901234567890", nullptr}};
  for (const auto& n : aNumbers) {
    std::string sDigits;
    EXPECT_EQ(n.second != nullptr, atm::CleanTextModeNumber(n.first, sDigits)) << mu::WideStringToNarrow(n.first);
    if (n.second) {
      EXPECT_EQ(n.second, sDigits);
    }
  }
}

// ---- Against the simulator ----------------------------------------------------------------------

class ATModemSMSTest : public testing::Test {
 protected:
  ATModemSMSTest() {
    m_board.SetLogger(&m_logger);
    m_board.SetConnectionParams(&m_params);
    m_board.SetSaveable(&m_saveable);
    m_board.ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_wsSMSCommandAuthCode = L"Kx93"; });
  }
  // The manager goes first because it holds pointers to the parameters, the logger and the ports.
  // The board's pointers are then cleared, since the members declared after the board are
  // destroyed before it.
  ~ATModemSMSTest() override {
    Drop();
    m_board.SetSaveable(nullptr);
    m_board.SetConnectionParams(nullptr);
    m_board.SetLogger(nullptr);
  }
  // Starts the simulator, then a manager whose port provider opens the simulator's terminal; the
  // same type number goes to both so that they agree on the modem. The old manager is dropped
  // first because it points to the old provider, which is replaced here. The returned reference is
  // good until the next Start, Drop or Commands.
  vrxtest::CWaitCountingManager& Start(int iType, std::vector<std::string> vExtra) {
    Drop();
    vExtra.insert(vExtra.end(), {"--type", std::to_string(iType), "--no-echo", "--transcript", Transcript(),
                                 "--sms-out", m_dir.File("sms-out.json")});
    EXPECT_TRUE(m_sim.Start(m_dir.File("ttyUSB2"), vExtra));
    m_pPorts = std::make_unique<vrxtest::CSimulatedModemPorts>(static_cast<EModemDeviceType>(iType),
                                                               m_dir.File("ttyUSB2"));
    m_pManager = vrxtest::MakeManager<vrxtest::CWaitCountingManager>(nullptr, &m_board, &m_params, &m_logger);
    m_pManager->SetModemInterfaces(m_pPorts.get());
    EXPECT_TRUE(m_pManager->OpenATConnection());
    return *m_pManager;
  }
  void Drop() { vrxtest::DropManager(m_pManager); }
  std::string Transcript() { return m_dir.File("transcript.txt"); }
  // The commands the simulator received, once it has ended.
  std::vector<std::string> Commands() {
    // The manager is dropped before the simulator stops, so nothing more can be sent while the
    // transcript is read. Whatever a test wants to ask the manager has to be asked before this
    // call.
    Drop();
    m_sim.Stop();
    return vrxtest::ReadLines(Transcript());
  }
  // Every text and parameter value logged, one string.
  std::string AllLogged() { return m_logger.AllText(); }

  vrxtest::TempDir m_dir;
  vrxtest::CModemSimulator m_sim;
  vrxtest::CTestBoard m_board;
  vrxtest::CRecordingXMLLogger m_logger{IBaseLogger::Status};
  vrxtest::CRecordingSaveable m_saveable;
  SApplicationConnectionParams m_params;
  std::unique_ptr<vrxtest::CSimulatedModemPorts> m_pPorts;
  vrxtest::CWaitCountingManager* m_pManager = nullptr;
};

// Runs the gammu script and returns its output. A nonzero exit marks the test as failed and shows
// that output, but does not stop the test, so callers still check what they got.
std::string Python(const std::vector<std::string>& vArgs) {
  std::vector<std::string> v = {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/links/sms_gammu.py"};
  v.insert(v.end(), vArgs.begin(), vArgs.end());
  std::string sOut;
  EXPECT_EQ(0, vrxtest::RunTool(v, &sOut)) << sOut;
  return sOut;
}

TEST_F(ATModemSMSTest, TextAndPDUMessagesDecodeInGammuAndABadNumberSendsNothing) {
  vrxtest::CWaitCountingManager& manager = Start(12, {});
  m_board.QueueSMSMessage(L"+4915112345678", PNT_FROM_NUMBER, L"VRX ID=7\nIP=10.64.0.2");
  m_board.QueueSMSMessage(L"030123456", PNT_LOCAL, L"Gr\u00fc\u00dfe \u20ac");
  m_board.QueueSMSMessage(L"123\"\r+CFUN=0", PNT_LOCAL, L"never");
  m_board.QueueSMSMessage(L"4915112345678", PNT_INTERNATIONAL, L"plain again");
  // The third message has a refused number and its call still returns true; only the log and the
  // missing command show that it was not sent.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(manager.SendPhoneTextMessage());
  EXPECT_EQ(1u, m_logger.Find("SMS: the phone number is not digits only: message not sent.").size());
  EXPECT_EQ(1, manager.GetSMSMessageFormat());
  const std::vector<std::string> vCommands = Commands();
  // The format is set again only when it changes: text, PDU for the message with the euro sign,
  // then text. The 26 counts the PDU's octets without the service centre: four up to the number's
  // type, five for nine digits, three for protocol, coding and length, and 14 for seven UCS-2
  // characters. Type 145 comes from the plus of the first number and from PNT_INTERNATIONAL for
  // the last.
  const std::vector<std::string> vExpected = {
      "AT+CGSMS=1", "AT+CMGF=1", "AT+CMGS=\"4915112345678\",145", "AT+CMGF=0", "AT+CMGS=26",
      "AT+CMGF=1",  "AT+CMGS=\"4915112345678\",145"};
  EXPECT_EQ(vExpected, vCommands);

  // What the modem took, read back by gammu.
  std::istringstream in(Python({"decode-out", m_dir.File("sms-out.json")}));
  std::vector<std::string> vDecoded;
  for (std::string s; std::getline(in, s);) vDecoded.push_back(s);
  // The script prints one line for each message, and the refused one must not be among them. The
  // test stops here on another count because the lines below index the vector.
  ASSERT_EQ(3u, vDecoded.size());
  EXPECT_NE(std::string::npos, vDecoded[0].find("\"number\": \"4915112345678\", \"text\": \"VRX ID=7\\nIP=10.64.0.2\""))
      << vDecoded[0];
  EXPECT_NE(std::string::npos, vDecoded[1].find("\"format\": 0, \"number\": \"030123456\", \"text\": \"Gr\\u00fc\\u00dfe "
                                                "\\u20ac\", \"coding\": \"Unicode_No_Compression\""))
      << vDecoded[1];
  EXPECT_NE(std::string::npos, vDecoded[2].find("\"text\": \"plain again\"")) << vDecoded[2];
  EXPECT_EQ(3u, m_logger.Find("SMS buffer reply: \r\n+CMGS: 7\r\n\r\nOK [OK]").size()) << AllLogged();
}

// A list of messages: index, status as text and as number, sender, text.
struct SListed {
  int iIndex;
  const char* szStatus;
  int iStat;
  const char* szSender;
  std::string sText;
};

// Builds 32 messages: 30 notes that cycle through the four states, then an unread and a read
// command. The unread command has to stay the last unread entry, since the test looks for it at
// the end of the received messages.
std::vector<SListed> Listing() {
  const std::string sPad(150, '.');
  std::vector<SListed> v;
  for (int i = 1; i <= 30; ++i) {
    const int k = i % 4;
    const char* aszStatus[] = {"REC READ", "REC UNREAD", "STO UNSENT", "STO SENT"};
    // The status texts begin with read, but in the numeric form 0 is unread and 1 is read, so
    // these two are swapped. For i = 4, k is 0 and gives "REC READ" with 1; for i = 5, k is 1 and
    // gives "REC UNREAD" with 0.
    v.push_back({i, aszStatus[k], k == 0 ? 1 : k == 1 ? 0 : k, "+4915100000000", "note " + std::to_string(i) + sPad});
  }
  // Commands: the unread one runs; the read one (with the code too) does not.
  v.push_back({41, "REC UNREAD", 0, "+4915112345678", std::string(kCode) + " smsip 4917000001"});
  v.push_back({42, "REC READ", 1, "+4915112345678", std::string(kCode) + " smsip 4917000002"});
  return v;
}

class ReceivedLists : public ATModemSMSTest, public testing::WithParamInterface<bool> {};

TEST_P(ReceivedLists, LongerThanOneReadDeletedAndOnlyUnreadHandedOn) {
  const bool bPDU = GetParam();
  const std::vector<SListed> vListed = Listing();
  std::vector<std::string> vArgs;
  // The simulator refuses the text list here, so the manager has to go on to the numeric form. The
  // JSON is put together without escaping, which holds as long as no text has a quote or a
  // backslash. Texts are cut to 150 characters to fit the 160 septets of a single message.
  if (bPDU) {
    std::string sSpec = "[";
    for (const SListed& m : vListed)
      sSpec += std::string(sSpec.size() > 1 ? "," : "") + "{\"index\":" + std::to_string(m.iIndex) +
               ",\"stat\":" + std::to_string(m.iStat) + ",\"number\":\"" + m.szSender + "\",\"text\":\"" +
               m.sText.substr(0, 150) + "\"}";
    sSpec += "]";
    ASSERT_TRUE(vrxtest::WriteFile(m_dir.File("spec.json"), sSpec));
    (void)Python({"pdu-list", m_dir.File("spec.json"), m_dir.File("list.txt")});
    vArgs = {"--no-text-list", "--sms-pdu-list", m_dir.File("list.txt")};
  } else {
    std::string sList;
    for (const SListed& m : vListed)
      sList += "+CMGL: " + std::to_string(m.iIndex) + ",\"" + m.szStatus + "\",\"" + m.szSender +
               "\",,\"26/12/20,12:00:00+04\"\r\n" + m.sText + "\r\n";
    ASSERT_TRUE(vrxtest::WriteFile(m_dir.File("list.txt"), sList));
    vArgs = {"--sms-text-list", m_dir.File("list.txt")};
  }
  // Guards the purpose of the test: a shorter list would come in one read and never show whether
  // the parts are joined.
  ASSERT_GT(vrxtest::ReadFile(m_dir.File("list.txt")).size(), 4096u);
  vrxtest::CWaitCountingManager& manager = Start(12, vArgs);
  EXPECT_TRUE(manager.QueryIncomingMessages(manager.GetATConnection()));

  std::vector<std::string> vExpected = {"AT+CMGL=\"ALL\""};
  if (bPDU) vExpected.push_back("AT+CMGL=4");
  std::vector<std::string> vUnread;
  for (const SListed& m : vListed) {
    // Stored messages not yet sent (state 2) must stay in the modem. Eight of the 32 are such, at
    // 2, 6 and so on up to 30, which leaves 24 deletes in the order of the list.
    if (m.iStat != 2) vExpected.push_back("AT+CMGD=" + std::to_string(m.iIndex));
    if (m.iStat == 0) vUnread.push_back(m.sText.substr(0, bPDU ? 150 : std::string::npos));
  }
  EXPECT_EQ(vExpected, Commands());
  // Only the unread ones reached the device: the logged messages.
  const auto vReceived = m_logger.Find("SMS Received");
  ASSERT_EQ(vUnread.size(), vReceived.size());
  // The bound leaves out the last unread message, the command, whose logged text differs from what
  // was sent. Of nine unread messages the loop compares eight.
  for (size_t i = 0; i + 1 < vUnread.size(); ++i) {
    EXPECT_EQ(vUnread[i], vReceived[i].Param("Message")) << i;
    EXPECT_EQ("4915100000000", vReceived[i].Param("Phone Number"));
    EXPECT_EQ(bPDU ? "PDU/7-bit" : "Text", vReceived[i].Param("Encoding Type"));
  }
  // The unread command ran; the read one did not; the code is in no log.
  EXPECT_EQ(L"4917000001", m_params.m_wsConnSMSPhoneNumber);
  EXPECT_EQ(1, m_saveable.Saves());
  EXPECT_EQ("**** smsip 4917000001", vReceived.back().Param("Message"));
  EXPECT_EQ("<none>", vReceived.back().Param("Src"));
  EXPECT_EQ(std::string::npos, AllLogged().find(kCode)) << AllLogged();
}

INSTANTIATE_TEST_SUITE_P(TextAndPDU, ReceivedLists, testing::Bool());

// ---- A port that keeps sending ------------------------------------------------------------------

TEST_F(ATModemSMSTest, AListStopsGrowingAtOneMebibyteAndWhatCameIsProcessed) {
  vrxtest::CHandClock clock;
  vrxtest::CWaitCountingManager* pManager =
      vrxtest::MakeManager<vrxtest::CWaitCountingManager>(&clock, &m_board, &m_params, &m_logger);
  vrxtest::CScriptedPort port;
  std::string sFirst = "\r\n+CMGL: 1,\"REC UNREAD\",\"+4915112345678\",,\"x\"\r\n" + std::string(kCode) +
                       " smsip 4917000009\r\n";
  // Pads the first block with filler to exactly 4096 bytes, the size of each later block, so that
  // the cap falls on a block boundary: 256 × 4096 = 1048576.
  sFirst.resize(4096, 'z');
  port.m_dqBlocks.push_back(sFirst);
  const std::string sFiller = std::string(4094, 'z') + "\r\n";
  for (int i = 0; i < 300; ++i) port.m_dqBlocks.push_back(sFiller);
  EXPECT_TRUE(pManager->QueryIncomingMessages(&port));
  EXPECT_EQ(1u, m_logger.Find("SMS list longer than 1048576 bytes: the rest is not read.").size());
  // 256 blocks make the mebibyte; the delete's answer took one more.
  EXPECT_EQ(300u + 1 - 256 - 1, port.m_dqBlocks.size());
  // Position 0 means that what was sent begins with the list command directly followed by the
  // delete: message 1 is handled although its list was cut at the cap.
  EXPECT_EQ(0u, port.m_sSent.find("AT+CMGL=\"ALL\"\rAT+CMGD=1\r")) << port.m_sSent.substr(0, 100);
  EXPECT_EQ(L"4917000009", m_params.m_wsConnSMSPhoneNumber);
  // This manager is a local and not the fixture's, so the destructor would not drop it. It has to
  // go while the clock and the port it was given still exist.
  vrxtest::DropManager(pManager);
}

}  // namespace
