// The AT modem manager's data call: the readers of its answers as tables,
// the dial on a scripted port with a hand clock (one ATD whatever comes
// back), the APN and dial-string alphabets, and the whole set-up against the
// modem simulator with a data port, checked by its transcript and by what
// the port provider was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "links/modems/ATAnswers.h"
#include "links/modems/ModemConnectionManagement.h"
#include "messaging/hub/NetworkChangesTrigger.h"
#include "records/ConnectionParameters.h"
#include "support/core/hand_clock.h"
#include "support/core/recording_xml_logger.h"
#include "support/device/test_board.h"
#include "support/links/modem_sim.h"
#include "support/links/scripted_port.h"
#include "support/temp_root.h"

namespace {

using vrxtest::CHandClock;

// ---- The readers --------------------------------------------------------------------------------

TEST(DataCallAnswers, AlphabetsOfTheAPNAndTheDialString) {
  // The name is sent between quotes in AT+CGDCONT, so a quote, a carriage return or another
  // character outside letters, digits, dot and hyphen must be refused. An empty name passes. The
  // length ends at 100: that many letters are accepted, 101 are not.
  const std::pair<const char*, bool> aAPNs[] = {
      {"internet", true}, {"web.vodafone.de", true}, {"a-b.C9", true}, {"", true}, {"x\"\rAT+CFUN=0", false},
      {"in ternet", false}, {"apn;", false}, {"apn\n", false}, {"\xc3\xa9", false}};
  for (const auto& c : aAPNs) EXPECT_EQ(c.second, atm::IsValidAccessPointName(c.first)) << c.first;
  EXPECT_TRUE(atm::IsValidAccessPointName(std::string(100, 'a')));
  EXPECT_FALSE(atm::IsValidAccessPointName(std::string(101, 'a')));
  // Unlike the APN, an empty dial string is refused. Digits, star, hash, plus and comma pass; a
  // semicolon, a space or a letter does not, because what follows ATD could otherwise carry a
  // further command.
  const std::pair<const char*, bool> aDials[] = {{"*99***1#", true}, {"*99#", true}, {"+4930,123", true},
                                                 {"", false},        {"*99#;H", false}, {"*99#\rATH", false},
                                                 {"T123", false},    {"*99# ", false}};
  for (const auto& c : aDials) EXPECT_EQ(c.second, atm::IsValidDialString(c.first)) << c.first;
  EXPECT_FALSE(atm::IsValidDialString(std::string(65, '1')));
}

TEST(DataCallAnswers, IMSIAttachContextAndDialReaders) {
  auto imsi = [](const std::string& s) { return atm::ParseIMSI(s.data(), static_cast<int>(s.size())); };
  EXPECT_EQ("262011234567890", imsi("\r\n262011234567890\r\n\r\nOK\r\n"));
  // Digits are taken from the first one up to the first other character, after the echo is passed
  // over, and no length is demanded: 26201x999 gives 26201.
  EXPECT_EQ("26201", imsi("AT+CIMI\r\r\n26201x999\r\n"));
  EXPECT_EQ("", imsi("\r\nERROR\r\n"));
  EXPECT_EQ("", imsi(""));

  // Only a 1 after the token counts as attached. An answer cut off right after "+CGATT: " reads as
  // detached, while a token without its blank is not recognised at all.
  const std::pair<const char*, atm::EAttachAnswer> aAttach[] = {
      {"\r\n+CGATT: 1\r\n\r\nOK\r\n", atm::AA_ATTACHED}, {"\r\n+CGATT: 0\r\n\r\nOK\r\n", atm::AA_DETACHED},
      {"\r\n+CGATT: ", atm::AA_DETACHED},                {"\r\nOK\r\n", atm::AA_NO_TOKEN},
      {"+CGATT:1", atm::AA_NO_TOKEN}};
  for (const auto& c : aAttach)
    EXPECT_EQ(c.second, atm::ParseAttachState(c.first, static_cast<int>(strlen(c.first)))) << c.first;

  // Only context 1 is looked at, so a line for context 2 finds nothing even when that one is
  // active. A blank before the state is skipped, and a line that ends at the comma has no state to
  // report.
  struct SContext {
    const char* szAnswer;
    bool bFound;
    char chState;
  } const aContext[] = {{"\r\n+CGACT: 1,0\r\n\r\nOK\r\n", true, '0'}, {"+CGACT: 1, 1\r\n", true, '1'},
                        {"+CGACT: 1,", false, 0},                     {"+CGACT: 2,1\r\n", false, 0},
                        {"\r\nOK\r\n", false, 0}};
  for (const auto& c : aContext) {
    char chState = 0;
    EXPECT_EQ(c.bFound, atm::ParseContextState(c.szAnswer, static_cast<int>(strlen(c.szAnswer)), chState))
        << c.szAnswer;
    if (c.bFound) {
      EXPECT_EQ(c.chState, chState);
    }
  }

  // DA_NONE stands for nothing decisive yet. An echo with an unsolicited line belongs there, so
  // that the dial goes on waiting and does not take it for a failure.
  const std::pair<const char*, atm::EDialAnswer> aDial[] = {
      {"\r\nCONNECT 7200000\r\n", atm::DA_CONNECT}, {"\r\nNO CARRIER\r\n", atm::DA_NO_CARRIER},
      {"\r\nERROR\r\n", atm::DA_ERROR},             {"ATD*99#\r\r\n+CREG: 1\r\n", atm::DA_NONE},
      {"", atm::DA_NONE}};
  for (const auto& c : aDial)
    EXPECT_EQ(c.second, atm::ClassifyDialAnswer(c.first, static_cast<int>(strlen(c.first)))) << c.first;
}

// ---- The manager on a scripted port -------------------------------------------------------------

using CDataCallManager = vrxtest::CWaitCountingManager;
using CDataCallPort = vrxtest::CScriptedPort;

class DataCallTest : public testing::Test {
 protected:
  DataCallTest() { m_board.SetLogger(&m_logger); }
  // The manager is dropped before the board loses its logger, and the board's pointer is cleared
  // because the logger, declared after the board, is destroyed first.
  ~DataCallTest() override {
    DropManager();
    m_board.SetLogger(nullptr);
  }
  // Makes a new manager on the fixture's board, parameters and logger. Any earlier one is dropped,
  // so a reference from a former call must not be used again.
  CDataCallManager& Manager(CHandClock* pClock) {
    DropManager();
    m_pManager = vrxtest::MakeManager<CDataCallManager>(pClock, &m_board, &m_params, &m_logger);
    return *m_pManager;
  }
  void DropManager() { vrxtest::DropManager(m_pManager); }
  // Some message holds the text.
  bool Logged(const std::string& s) {
    for (const auto& m : m_logger.Messages())
      if (m.sText.find(s) != std::string::npos) return true;
    return false;
  }

  vrxtest::CTestBoard m_board;
  vrxtest::CRecordingXMLLogger m_logger{IBaseLogger::Status};
  SApplicationConnectionParams m_params;
  CDataCallManager* m_pManager = nullptr;
};

TEST_F(DataCallTest, TheDialCommandIsWrittenOnceWhateverComesBack) {
  // Each row lists the blocks the port hands out, an empty one being a read that brings nothing.
  // Bytes of PPP count as connected even without CONNECT, and the logged length is what came
  // before them: 0 for bare flags, 12 for the eleven characters of ATD*99***1# and its carriage
  // return. The split CONNECT shows that blocks are joined before they are judged.
  struct SCase {
    const char* szName;
    std::vector<std::string> vBlocks;
    bool bConnected;
    const char* szLogged;
  } const aCases[] = {
      {"connect", {"\r\nCONNECT 7200000\r\n"}, true, "Dialing *99***1# connected: CONNECT 7200000"},
      {"ppp flags only", {"~~~~"}, true, "Detected PPP Character. Length=0"},
      {"ppp after an echo", {"ATD*99***1#\r", "~\x7d"}, true, "Detected PPP Character. Length=12"},
      {"no carrier", {"\r\nNO CARRIER\r\n"}, false, "Dial result: no carrier"},
      {"error", {"\r\nERROR\r\n"}, false, "Dial error:"},
      {"echo and unsolicited line", {"ATD*99***1#\r", "", "\r\n+CREG: 1\r\n", "", "", "\r\nCONNECT\r\n"}, true,
       "connected"},
      {"split connect", {"\r\nCONN", "ECT\r\n"}, true, "connected"},
      {"silence", {}, false, "Dial timeout after"},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    CHandClock clock;
    CDataCallManager& manager = Manager(&clock);
    m_params.m_wsModemDialString = L"*99***1#";
    CDataCallPort port;
    port.m_dqBlocks.assign(c.vBlocks.begin(), c.vBlocks.end());
    const long long llStart = clock.GetMonotonicMicroseconds();
    EXPECT_EQ(c.bConnected, manager.DialModemDataConnection(&port));
    // Comparing the whole list proves that there was neither a second dial nor any other command,
    // after a failure or a silence as well.
    EXPECT_EQ(std::vector<std::string>{"ATD*99***1#\r"}, port.m_vSent);
    EXPECT_TRUE(Logged(c.szLogged)) << m_logger.Dump();
    if (std::string(c.szName) == "silence") {
      // 30 s of silence, in 200 ms steps.
      EXPECT_GE(clock.GetMonotonicMicroseconds() - llStart, CModemConnectionManagement::kDialTimeoutUs);
      // The second of slack is five of the 200 ms steps, room for the last wait to run past the
      // limit. The time is the hand clock's, so the test does not take 30 seconds.
      EXPECT_LT(clock.GetMonotonicMicroseconds() - llStart, CModemConnectionManagement::kDialTimeoutUs + 1000000);
    }
  }
}

TEST_F(DataCallTest, SettingsOutsideTheirAlphabetsNeverReachTheModem) {
  CHandClock clock;
  CDataCallManager& manager = Manager(&clock);
  CDataCallPort port;
  // One port serves all the refused settings and gets no answers to give: two dial strings and one
  // APN are turned down before anything is written, which the empty list of sent commands shows
  // further down.
  m_params.m_wsModemDialString = L"*99#;ATH";
  EXPECT_FALSE(manager.DialModemDataConnection(&port));
  m_params.m_wsModemDialString = L"";
  EXPECT_FALSE(manager.DialModemDataConnection(&port));
  EXPECT_TRUE(Logged("Invalid dial string: *99#;ATH"));
  m_params.m_eModemConfigMethod = MCM_MANUAL;
  m_params.m_wsAccessPointName = L"x\"\rAT+CFUN=0\r";
  EXPECT_FALSE(manager.SetModemParameters(&port));
  EXPECT_TRUE(port.m_vSent.empty());
  EXPECT_TRUE(Logged("Modem APN setting is not letters"));
  // A good one goes as it is.
  m_params.m_wsAccessPointName = L"web.example-1";
  // In manual mode the SIM is not asked, so one OK is enough for the single AT+CGDCONT that
  // carries the setting unchanged.
  port.m_dqBlocks = {"\r\nOK\r\n"};
  EXPECT_TRUE(manager.SetModemParameters(&port));
  EXPECT_EQ(std::vector<std::string>{"AT+CGDCONT=1,\"IP\",\"web.example-1\"\r"}, port.m_vSent);
}

TEST_F(DataCallTest, AutomaticConfigurationTakesTheAPNOfTheSIM) {
  CHandClock clock;
  CDataCallManager& manager = Manager(&clock);
  m_params.m_eModemConfigMethod = MCM_AUTOMATIC;
  m_params.m_wsAccessPointName = L"old";
  CDataCallPort port;
  // The first block answers AT+CIMI and the second AT+CGDCONT. The subscriber number is one the
  // manager does not know, so "internet" takes the place of the configured "old".
  port.m_dqBlocks = {"\r\n999990000000001\r\n\r\nOK\r\n", "\r\nOK\r\n"};
  EXPECT_TRUE(manager.SetModemParameters(&port));
  ASSERT_EQ(2u, port.m_vSent.size());
  EXPECT_EQ("AT+CIMI\r", port.m_vSent[0]);
  EXPECT_EQ("AT+CGDCONT=1,\"IP\",\"internet\"\r", port.m_vSent[1]);
  EXPECT_TRUE(Logged("Unknown IMSI: 999990000000001."));
  // No digits: the APN of the settings stays.
  port.m_vSent.clear();
  m_params.m_wsAccessPointName = L"mine";
  // A failed AT+CIMI does not fail the configuration: the call still returns true and sends the
  // APN already set. The list was cleared before, so index 1 is the second command of this round.
  port.m_dqBlocks = {"\r\nERROR\r\n", "\r\nOK\r\n"};
  EXPECT_TRUE(manager.SetModemParameters(&port));
  EXPECT_EQ("AT+CGDCONT=1,\"IP\",\"mine\"\r", port.m_vSent[1]);
  EXPECT_TRUE(Logged("Failed to read SIM identifier"));
}

TEST_F(DataCallTest, AttachIsAskedUntilReportedAndContextChecked) {
  CHandClock clock;
  CDataCallManager& manager = Manager(&clock);
  CDataCallPort port;
  // Three blocks but only two questions: one of the answers is read without asking again. Neither
  // a detached state nor an answer without the token ends the wait; the reported 1 does.
  port.m_dqBlocks = {"\r\n+CGATT: 0\r\n\r\nOK\r\n", "\r\nOK\r\n", "\r\n+CGATT: 1\r\n\r\nOK\r\n"};
  EXPECT_TRUE(manager.WaitForModemDataContextAttachment(&port));
  EXPECT_EQ((std::vector<std::string>{"AT+CGATT?\r", "AT+CGATT?\r"}), port.m_vSent);
  EXPECT_TRUE(Logged("PS Not Attached"));
  EXPECT_TRUE(Logged("Invalid PS Attach Test Response"));
  EXPECT_TRUE(Logged("PS Attached"));

  port.m_vSent.clear();
  // State 0 means that context 1 is inactive, so one query is enough and the modem is ready for
  // the dial.
  port.m_dqBlocks = {"\r\n+CGACT: 1,0\r\n\r\nOK\r\n"};
  EXPECT_TRUE(manager.PrepareForDialing(&port));
  EXPECT_FALSE(manager.IsDataContextActive());
  EXPECT_EQ(std::vector<std::string>{"AT+CGACT?\r"}, port.m_vSent);
}

// ---- Against the simulator, with a data port ----------------------------------------------------

// The simulator's two terminals as the AT and the data port; the PPP daemon
// only recorded.
class CDataCallPorts : public vrxtest::CSimulatedModemPorts {
 public:
  CDataCallPorts(EModemDeviceType eType, const std::string& sAT, std::string sData)
      : CSimulatedModemPorts(eType, sAT), m_sData(std::move(sData)) {}
  ~CDataCallPorts() override {
    if (m_pData) m_pData->Release();
  }
  bool HasDataInterface() override { return true; }
  // The port is created at the first request, and opened then or whenever it is found closed; null
  // is returned if it cannot be opened. The provider keeps the reference it took and releases it
  // in its destructor, so callers get a pointer they do not own, and the object is still there to
  // be inspected after the manager has closed it.
  IConnection* GetDataConnection() override {
    if (!m_pData) {
      m_pData = new AutoDeleteThreadObjectImpl<CUSBSerialPortConnection>();
      m_pData->AddRef();
    }
    if (m_pData->GetConnectionStatus() != IConnection::ConnectionConnected && !m_pData->Open(m_sData.c_str()))
      return nullptr;
    return m_pData;
  }
  bool StartPPP(const SApplicationConnectionParams&) override {
    // The start is counted before the result is chosen, so a start that is made to fail shows up
    // in the count as well.
    ++m_iStarts;
    return m_bStartResult;
  }
  void StopPPP() override { ++m_iStops; }
  bool IsPPPOK() override { return m_bRunning; }
  int m_iStarts = 0;
  int m_iStops = 0;
  bool m_bStartResult = true;
  bool m_bRunning = true;
  IUSBSerialPortConnection* m_pData = nullptr;

 private:
  const std::string m_sData;
};

class SimulatedDataCallTest : public DataCallTest {
 protected:
  // The base destructor would drop the manager too, but only after this class's members are gone.
  // The manager points to m_pPorts, so it has to be dropped here.
  ~SimulatedDataCallTest() override { DropManager(); }
  // Brings up the simulator with a second terminal for data, then the provider and the manager,
  // and opens the AT port. The APN and the dial string are filled in last, through the parameters
  // the manager was given a pointer to, and are in place before a test configures the connection.
  CDataCallManager& Start(int iType, std::vector<std::string> vExtra) {
    vExtra.insert(vExtra.end(), {"--no-echo", "--type", std::to_string(iType), "--transcript", Transcript(),
                                 "--data-link", m_dir.File("ttyUSB3")});
    EXPECT_TRUE(m_sim.Start(m_dir.File("ttyUSB2"), vExtra));
    m_pPorts = std::make_unique<CDataCallPorts>(static_cast<EModemDeviceType>(iType), m_dir.File("ttyUSB2"),
                                                m_dir.File("ttyUSB3"));
    CDataCallManager& manager = Manager(nullptr);
    manager.SetModemInterfaces(m_pPorts.get());
    EXPECT_TRUE(manager.OpenATConnection());
    m_params.m_wsAccessPointName = L"internet";
    m_params.m_wsModemDialString = L"*99***1#";
    return manager;
  }
  std::string Transcript() { return m_dir.File("transcript.txt"); }
  std::vector<std::string> Commands() {
    DropManager();
    m_sim.Stop();
    const auto v = vrxtest::ReadLines(Transcript());
    // The transcript is removed so that a further Start in the same test begins with an empty one;
    // otherwise the counts of commands could include those of the run before.
    std::remove(Transcript().c_str());
    return v;
  }

  vrxtest::TempDir m_dir;
  vrxtest::CModemSimulator m_sim;
  std::unique_ptr<CDataCallPorts> m_pPorts;
};

TEST_F(SimulatedDataCallTest, TheCallIsSetUpInOrderAndThePortHandedToPPP) {
  CDataCallManager& manager = Start(12, {"--attach", "0,1", "--dial-noise"});
  // The flag starts with the opposite of what is expected, so the check below proves that the call
  // itself set it.
  bool bRepeat = true;
  manager.ConfigureDataConnection(bRepeat);
  EXPECT_FALSE(bRepeat);
  EXPECT_TRUE(manager.IsModemConfigured());
  EXPECT_TRUE(manager.IsPPPLaunched());
  EXPECT_EQ(1, m_pPorts->m_iStarts);
  // The data port is the daemon's now.
  ASSERT_TRUE(m_pPorts->m_pData);
  // The port must no longer be open here, as the daemon takes it over. This is asked before
  // Commands, which drops the manager and would blur who closed it.
  EXPECT_NE(IConnection::ConnectionConnected, m_pPorts->m_pData->GetConnectionStatus());
  EXPECT_TRUE(manager.IsATConnectionOpen());
  // AT+CGATT? appears twice because the simulator reports detached first and attached second. The
  // dial comes last, after the context has been checked.
  EXPECT_EQ((std::vector<std::string>{"AT+CREG?", "AT+COPS?", "AT+CGDCONT=1,\"IP\",\"internet\"", "AT+CGATT?",
                                      "AT+CGATT?", "AT+CGACT?", "ATD*99***1#"}),
            Commands());
  // The echo and the unsolicited line were kept with the answer.
  EXPECT_TRUE(Logged("Dialing *99***1# connected: ")) << m_logger.Dump();
  EXPECT_TRUE(Logged("CONNECT 7200000"));
}

TEST_F(SimulatedDataCallTest, AFailedDialRepeatsAndAFailedPPPStartEndsTheCall) {
  // Both failures ask the caller to repeat and leave the daemon unstarted. The manager does not
  // redial by itself: each call writes a single ATD.
  for (const char* szDial : {"nocarrier", "error"}) {
    SCOPED_TRACE(szDial);
    CDataCallManager& manager = Start(12, {"--dial", szDial});
    bool bRepeat = false;
    manager.ConfigureDataConnection(bRepeat);
    EXPECT_TRUE(bRepeat);
    EXPECT_EQ(0, m_pPorts->m_iStarts);
    const auto v = Commands();
    EXPECT_EQ(1, std::count(v.begin(), v.end(), "ATD*99***1#"));
  }
  CDataCallManager& manager = Start(12, {});
  // The dial succeeds here but the daemon does not start. That is no reason to repeat: the call is
  // hung up with ATH and the context is asked about once more.
  m_pPorts->m_bStartResult = false;
  bool bRepeat = true;
  manager.ConfigureDataConnection(bRepeat);
  EXPECT_FALSE(bRepeat);
  EXPECT_FALSE(manager.IsPPPLaunched());
  EXPECT_FALSE(manager.IsModemConfigured());
  EXPECT_TRUE(Logged("PPP did not start: the call ends"));
  const auto v = Commands();
  // The check stops the test on a shorter list, since v.size() - 2 would wrap around below zero.
  ASSERT_GE(v.size(), 2u);
  EXPECT_EQ("ATH", v[v.size() - 2]);
  EXPECT_EQ("AT+CGACT?", v.back());
}

TEST_F(SimulatedDataCallTest, ATypeOneModemWithAContextThatStaysActiveStartsPPPWithoutDialing) {
  // The context is active at the start and ignores being deactivated. The manager tries 20 times,
  // asking for the status each time, then gives up on dialing and starts the daemon on the context
  // that is already up.
  CDataCallManager& manager = Start(1, {"--context", "1", "--stuck-context"});
  bool bRepeat = true;
  manager.ConfigureDataConnection(bRepeat);
  EXPECT_TRUE(manager.IsDataContextActive());
  EXPECT_EQ(1, m_pPorts->m_iStarts);
  const auto v = Commands();
  EXPECT_EQ(0, std::count(v.begin(), v.end(), "ATD*99***1#"));
  EXPECT_EQ(20, std::count(v.begin(), v.end(), "AT+CGACT=0,1"));
  EXPECT_EQ(20, std::count(v.begin(), v.end(), "AT!GSTATUS?"));
  EXPECT_TRUE(Logged("Context is active (1), not ready for dialing."));
}

TEST_F(SimulatedDataCallTest, ATypeOneContextThatCanBeDeactivatedIsDialed) {
  CDataCallManager& manager = Start(1, {"--context", "1"});
  bool bRepeat = true;
  manager.ConfigureDataConnection(bRepeat);
  EXPECT_FALSE(manager.IsDataContextActive());
  const auto v = Commands();
  // Compares only the last six commands, the part that depends on the context. It is found active,
  // deactivated, asked about again and only then dialed; the set-up commands before that may vary
  // without breaking this test.
  EXPECT_EQ((std::vector<std::string>{"AT+CGACT?", "AT!GSTATUS?", "AT+CGPADDR=1", "AT+CGACT=0,1", "AT+CGACT?",
                                      "ATD*99***1#"}),
            std::vector<std::string>(v.end() - 6, v.end()));
}

// The hub's scan trigger: how often it was asked.
class CCountingScanTrigger : public INetworkChangesScanTrigger {
 public:
  void HandleNetworkChanges() override { ++m_iScans; }
  int m_iScans = 0;
};

TEST_F(SimulatedDataCallTest, ALostDaemonReopensTheATPortAndDisconnectHangsUp) {
  CDataCallManager& manager = Start(12, {});
  // The manager keeps a pointer to this local, and Commands at the end drops the manager before
  // the trigger goes out of scope.
  CCountingScanTrigger scanner;
  manager.SetNetworkScanner(&scanner);
  bool bRepeat = true;
  manager.ConfigureDataConnection(bRepeat);
  ASSERT_TRUE(manager.IsPPPLaunched());
  EXPECT_TRUE(manager.CheckPPP());  // still running
  EXPECT_EQ(0, scanner.m_iScans);
  // Plays the daemon's end. The next check has to notice it, clear both the launched and the
  // configured flag, ask for one scan and leave the AT port open for the commands that follow.
  m_pPorts->m_bRunning = false;
  EXPECT_FALSE(manager.CheckPPP());
  // The lost link is looked for at once.
  EXPECT_EQ(1, scanner.m_iScans);
  EXPECT_FALSE(manager.IsPPPLaunched());
  EXPECT_FALSE(manager.IsModemConfigured());
  EXPECT_TRUE(manager.IsATConnectionOpen());
  manager.DisconnectCall();
  // The lost daemon already cleared the launched flag, so hanging up does not stop it a second
  // time. ATH is still sent, with one more command after it, hence the last but one.
  EXPECT_EQ(0, m_pPorts->m_iStops);  // nothing left to stop
  const auto v = Commands();
  EXPECT_EQ("ATH", v[v.size() - 2]);
}

}  // namespace
