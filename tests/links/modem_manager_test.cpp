// The AT modem manager: one command's answer on a scripted port with a hand
// clock, and the whole dialogue (start-up, QMI switch, SIM, status poll,
// registration) against the modem simulator on a pseudo-terminal, checked
// by the simulator's transcript and by what reached the capture device.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/TextConversion.h"
#include "links/modems/ModemConnectionManagement.h"
#include "records/ConnectionParameters.h"
#include "support/core/hand_clock.h"
#include "support/core/recording_xml_logger.h"
#include "support/device/test_board.h"
#include "support/links/modem_sim.h"
#include "support/links/scripted_port.h"
#include "support/temp_root.h"

namespace {

using vrxtest::CHandClock;

// The board with the modem status lines it was shown.
class CModemBoard : public vrxtest::CTestBoard {
 public:
  // Keeps the lines in order of arrival, which the tests rely on when they take the first one
  // shown.
  void DisplayModemStatus(const char* szText) override {
    std::lock_guard<std::mutex> lock(m_mtxShown);
    m_vShown.emplace_back(szText);
  }
  // Returns a copy made under the lock, so a test can search it while further lines may still
  // arrive.
  std::vector<std::string> Shown() {
    std::lock_guard<std::mutex> lock(m_mtxShown);
    return m_vShown;
  }

 private:
  std::mutex m_mtxShown;
  std::vector<std::string> m_vShown;
};

// The manager whose waits move the hand clock or are counted
// (support/links/scripted_port.h); the SMS it would send is recorded.
class CTestManager : public vrxtest::CWaitCountingManager {
 public:
  explicit CTestManager(CHandClock* pClock) : CWaitCountingManager(pClock) {}
  std::vector<std::pair<std::wstring, bool>> m_vSMS;

 protected:
  // Nothing is sent and the text is dropped: the pair holds the number and type as the base class
  // worked them out from the queue. Returning true reports the message as sent.
  bool SendOnePhoneTextMessage(const std::wstring& wsNumber, bool bInternational, const std::wstring&) override {
    m_vSMS.emplace_back(wsNumber, bInternational);
    return true;
  }
};

using CScriptedATPort = vrxtest::CScriptedPort;

class ModemManagerTest : public testing::Test {
 protected:
  ModemManagerTest() {
    m_board.SetLogger(&m_logger);
    m_pSending->AddRef();
  }
  // The manager goes first because it was given the board, the parameters, the logger and the
  // scheduler. The board must then let go of the logger here: m_logger is declared after m_board
  // and so is destroyed before it.
  ~ModemManagerTest() override {
    DropManager();
    m_board.SetLogger(nullptr);
    m_pSending->Release();
  }
  // Replaces the manager of the test, so a reference from an earlier call is dead after the next
  // call of this, of DropManager, or of Start and Commands in the derived fixture. The manager
  // gets the address of m_params, not of a copy made here.
  CTestManager& Manager(CHandClock* pClock = nullptr) {
    DropManager();
    m_pManager = vrxtest::MakeManager<CTestManager>(pClock, &m_board, &m_params, &m_logger);
    m_pManager->SetSendingScheduler(m_pSending);
    return *m_pManager;
  }
  // Also runs when there is no manager: m_pManager is null at the first Manager call, and the
  // destructors come here again after a test has already dropped it.
  void DropManager() { vrxtest::DropManager(m_pManager); }
  bool Logged(const std::string& sText) { return !m_logger.Find(sText).empty(); }
  // Every text and parameter value logged, one string.
  std::string AllLogged() { return m_logger.AllText(); }

  CModemBoard m_board;
  vrxtest::CRecordingXMLLogger m_logger{IBaseLogger::Status};
  // Reference counted: the constructor takes the fixture's reference and the destructor gives it
  // back. No thread runs this scheduler, so handed-over jobs wait until a test calls Poll.
  IScheduler* m_pSending = new AutoDeleteThreadObjectImpl<CScheduler>();
  SApplicationConnectionParams m_params;
  CTestManager* m_pManager = nullptr;
};

// ---- One command --------------------------------------------------------------------------------

TEST_F(ModemManagerTest, OneCommandsAnswerEndsAtOkSilenceOrAFullBuffer) {
  // The result is the number of bytes collected, line ends included. Silence therefore gives 0,
  // which differs from the -1 of a failed write.
  struct SCase {
    const char* szName;
    std::vector<std::string> vBlocks;
    int iBuffer;
    int iResult;
    long long llMinUs, llMaxUs;  // the hand clock's time spent
    const char* szLog;           // "" for none
  };
  // The two-block answer is 9 + 12 = 21 bytes, with an empty read between the blocks that must not
  // end the collection. Silence is given up after 10 seconds, but once some bytes have come the
  // wait is about 2 seconds. The last case fills all 16 bytes, which ends the reading without an
  // OK and leaves no room for a terminating zero.
  const SCase aCases[] = {
      {"ok at once", {"\r\nOK\r\n"}, 256, 6, 0, 10000, ""},
      {"ok in two blocks", {"\r\n+CSQ: 1", "", "5,99\r\n\r\nOK\r\n"}, 256, 21, 0, 500000, ""},
      {"error", {"\r\nERROR\r\n"}, 256, 9, 0, 10000, ""},
      {"silence", {}, 256, 0, 10000000, 10500000, "AT Command Response Timeout"},
      {"partial then silence", {"\r\n+CS"}, 256, 5, 2000000, 2500000, "AT Command Response Timeout"},
      {"full buffer", {"0123456789abcdef"}, 16, 16, 0, 10000, "AT response buffer end"},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    CHandClock clock;
    CTestManager& manager = Manager(&clock);
    // Drops what making the manager or the case before has logged: the checks below count
    // messages, and the quiet cases expect none whatsoever.
    m_logger.Clear();
    CScriptedATPort port;
    port.m_dqBlocks.assign(c.vBlocks.begin(), c.vBlocks.end());
    std::vector<char> vAnswer(static_cast<size_t>(c.iBuffer));
    const long long llStart = clock.GetMonotonicMicroseconds();
    EXPECT_EQ(manager.SendATCommand(&port, "AT+CSQ\r", vAnswer.data(), c.iBuffer), c.iResult);
    const long long llSpent = clock.GetMonotonicMicroseconds() - llStart;
    EXPECT_GE(llSpent, c.llMinUs);
    EXPECT_LE(llSpent, c.llMaxUs);
    // Compares the whole of what was written, so a command repeated after silence would fail here.
    EXPECT_EQ(port.m_sSent, "AT+CSQ\r");
    if (*c.szLog) {
      ASSERT_EQ(m_logger.Find(c.szLog).size(), 1u);
      // The logged command is without its carriage return.
      EXPECT_EQ(m_logger.Find(c.szLog)[0].Param("Command"), "AT+CSQ");
    } else {
      EXPECT_TRUE(m_logger.Messages().empty()) << AllLogged();
    }
  }
}

TEST_F(ModemManagerTest, AShortWriteIsReportedWithTheCommandMasked) {
  CHandClock clock;
  CTestManager& manager = Manager(&clock);
  CScriptedATPort port;
  // The port takes 3 of the command's 15 bytes, so the write is short and no answer is waited for.
  port.m_iWriteLimit = 3;
  char achAnswer[64];
  EXPECT_EQ(manager.SendATCommand(&port, "AT+CPIN=\"2468\"\r", achAnswer, sizeof(achAnswer)), -1);
  ASSERT_EQ(m_logger.Find("Modem command write failure").size(), 1u);
  // The mask is eight asterisks for a code of four digits, so the log doesn't give away the code's
  // length either.
  EXPECT_EQ(m_logger.Find("Modem command write failure")[0].Param("Command"), "AT+CPIN=\"********\"");
}

TEST_F(ModemManagerTest, ResetCommandPerMake) {
  CTestManager& manager = Manager(nullptr);
  for (int iType = 0; iType <= 15; ++iType) {
    CScriptedATPort port;
    const bool bSent = manager.SendResetModemCommand(static_cast<EModemDeviceType>(iType), &port);
    // Types 0 and 9 to 15 have no reset command: nothing may be written for them, and the call
    // must return false.
    const char* szExpected = (iType == 1 || (iType >= 3 && iType <= 6)) ? "AT!RESET\r"
                             : iType == 2                               ? "AT~RESET\r"
                             : (iType == 7 || iType == 8)               ? "AT+CFUN=1,1\r"
                                                                        : "";
    EXPECT_EQ(port.m_sSent, szExpected) << iType;
    EXPECT_EQ(bSent, *szExpected != 0) << iType;
  }
}

TEST_F(ModemManagerTest, QueuedSMSNumberTypes) {
  CTestManager& manager = Manager(nullptr);
  m_board.QueueSMSMessage(L"+4915112345", PNT_FROM_NUMBER, L"one");
  m_board.QueueSMSMessage(L"015112345", PNT_FROM_NUMBER, L"two");
  m_board.QueueSMSMessage(L"4915112345", PNT_INTERNATIONAL, L"three");
  m_board.QueueSMSMessage(L"+4915112345", PNT_LOCAL, L"four");
  // Each call takes one message from the queue, in the order they were queued.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(manager.SendPhoneTextMessage());
  EXPECT_FALSE(manager.SendPhoneTextMessage());  // the queue is empty
  // With PNT_FROM_NUMBER a leading plus makes the number international and is cut off, and a
  // number without it stays national. With an explicit type the number passes unchanged, so
  // PNT_LOCAL keeps its plus.
  const std::vector<std::pair<std::wstring, bool>> vExpected = {
      {L"4915112345", true}, {L"015112345", false}, {L"4915112345", true}, {L"+4915112345", false}};
  EXPECT_EQ(manager.m_vSMS, vExpected);
}

TEST_F(ModemManagerTest, AHandOverPendingDropsTheNextValue) {
  CTestManager& manager = Manager(nullptr);
  m_logger.Clear();
  manager.SetSignalStrength(100);
  manager.SetSignalStrength(200);  // dropped: the first is still pending
  // The value stays pending until the scheduler has run the job, which the Poll below does on this
  // thread.
  EXPECT_FALSE(manager.CanSetSignalStrength());
  (void)m_pSending->Poll();
  EXPECT_TRUE(manager.CanSetSignalStrength());
  manager.SetSignalStrength(255);
  (void)m_pSending->Poll();
  // Strength is on a scale of 0 to 255: 100 * 100 / 255 is 39.2 and logged as 39%. The dropped 200
  // would have been 78%, and 255 is the full 100%.
  EXPECT_TRUE(Logged("Signal strength: 39%"));
  EXPECT_FALSE(Logged("Signal strength: 78%"));
  EXPECT_TRUE(Logged("Signal strength: 100%"));
}

// ---- Against the simulator ----------------------------------------------------------------------

class SimulatedModemTest : public ModemManagerTest {
 protected:
  // The manager has to go here and not just in the base destructor: m_pPorts and m_sim belong to
  // this class and are destroyed before the base destructor runs, while the manager still points
  // to the ports.
  ~SimulatedModemTest() override { DropManager(); }
  // The simulator of a make, the manager on its terminal; the modem echoes
  // until ATE0 when bEcho.
  CTestManager& Start(int iType, std::vector<std::string> vExtra = {}, bool bEcho = false) {
    // Echo is off by default because most tests skip the start-up commands, and with them the ATE0
    // that would turn it off.
    if (!bEcho) vExtra.push_back("--no-echo");
    // The old manager goes before the simulator it talks to is stopped and before m_pPorts, which
    // it points to, is replaced below.
    DropManager();
    m_sim.Stop();
    // The card's state file stays in the test's folder from one Start to the next, so tries used
    // up in one run are still gone in the following one. The transcript is removed by Commands
    // instead.
    vExtra.insert(vExtra.end(), {"--type", std::to_string(iType), "--transcript", Transcript(), "--state",
                                 m_dir.File("card.json")});
    EXPECT_TRUE(m_sim.Start(m_dir.File("ttyUSB2"), vExtra));
    m_pPorts = std::make_unique<vrxtest::CSimulatedModemPorts>(static_cast<EModemDeviceType>(iType),
                                                               m_dir.File("ttyUSB2"));
    CTestManager& manager = Manager(nullptr);
    manager.SetModemInterfaces(m_pPorts.get());
    EXPECT_TRUE(manager.OpenATConnection());
    return manager;
  }
  std::string Transcript() { return m_dir.File("transcript.txt"); }
  // Ends the session: the manager is dropped and the simulator stopped before the transcript is
  // read, so it is complete. References to the manager are dead afterwards, and counters such as
  // m_iLongWaits must be read before. The file is removed so that the next Start begins with an
  // empty list.
  std::vector<std::string> Commands() {
    DropManager();
    m_sim.Stop();
    auto v = vrxtest::ReadLines(Transcript());
    std::remove(Transcript().c_str());
    return v;
  }
  // The first line of the card's state file, or an empty string if there is none. The tests read
  // it after Commands, when the simulator has stopped.
  std::string Card() {
    auto v = vrxtest::ReadLines(m_dir.File("card.json"));
    return v.empty() ? "" : v[0];
  }

  vrxtest::TempDir m_dir;
  vrxtest::CModemSimulator m_sim;
  std::unique_ptr<vrxtest::CSimulatedModemPorts> m_pPorts;
};

// What the manager sends to a modem of that make: start-up, SIM, status
// poll, registration.
std::vector<std::string> ExpectedCommands(int t) {
  // The list is compared as a whole, so order and repeats count as well as presence. A command
  // added to the manager's dialogue needs its place here for each type that gets it.
  std::vector<std::string> v = {"ATE0", "AT+CFUN=0", "AT+GMM", "AT+GMR"};
  if (t >= 3 && t <= 6) v.insert(v.end(), {"AT!ENTERCND=\"Q582\"", "AT!PCTEMPLIMITS?"});
  v.push_back("AT+CGSN");
  if (t >= 1 && t <= 6) v.push_back("AT^SYSCONFIG=16,3,1,4");
  // These three come from the m_wsModemCommand setting of the test below: it is split at line
  // ends, the blank line is skipped, and a line that starts with a plus gets AT put before it. The
  // others go as written, in their own case.
  v.insert(v.end(), {"at+cgmi", "AT+CGMI", "Z"});
  // Type 2 needs no SIM for a connection, so the test skips the SIM step and the query is absent.
  if (t != 2) v.push_back("AT+CPIN?");
  // From here on the status poll. Types 2, 10 and 11 get neither a temperature nor a technology
  // query.
  v.insert(v.end(), {"AT", "AT+CSQ"});
  if (t == 1) v.insert(v.end(), {"AT!DTEMP?0", "AT!DTEMP?1"});
  if (t >= 3 && t <= 6) v.push_back("AT!PCTEMP?");
  if (t == 9) v.push_back("AT_OPATEMP?");
  if (t >= 12) v.push_back("AT+QTEMP");
  if (t == 1 || (t >= 3 && t <= 6)) v.push_back("AT*CNTI=0");
  if (t == 7 || t == 8) v.push_back("AT^HCSQ?");
  if (t == 9) v.insert(v.end(), {"AT_OCTI?", "AT_OWCTI?"});
  if (t >= 12) v.push_back("AT+QNWINFO");
  v.push_back("AT+CMGL=\"ALL\"");  // the received messages (none)
  v.insert(v.end(), {"AT+CREG?", "AT+COPS?"});
  return v;
}

class EveryMake : public SimulatedModemTest, public testing::WithParamInterface<int> {};

TEST_P(EveryMake, StartUpSIMAndStatusPollInThePartsOrder) {
  const int t = GetParam();
  // Mixed line ends, a blank line and a line without AT, to cover how the setting is split;
  // ExpectedCommands holds the result.
  m_params.m_wsModemCommand = L"at+cgmi\r\n+CGMI\n\nZ";
  CTestManager& manager = Start(t, std::vector<std::string>{}, true);
  EXPECT_TRUE(manager.SendInitialModemCommands());
  // Must send nothing either: the expected list has a single AT+GMM, the one of the start-up.
  EXPECT_FALSE(manager.SetOtherModemInterface());
  if (manager.IsSIMRequiredForConnection()) {
    EXPECT_TRUE(manager.TestAndFixModemSIMStatus(manager.GetATConnection(), m_params));
  }
  EXPECT_TRUE(manager.PollModemStatus(static_cast<EModemDeviceType>(t), manager.GetATConnection()));
  EXPECT_TRUE(manager.PollToFindNetworkStatus(manager.GetATConnection()));
  (void)m_pSending->Poll();  // the hand-overs
  // Drops the manager, so the hand-overs had to run before this line. What follows looks just at
  // the log and the board.
  EXPECT_EQ(Commands(), ExpectedCommands(t));

  // Indexed by the type; entry 0 is a filler, since the types tested begin at 1.
  static const char* const s_aModels[] = {"",       "MC8790", "X200",  "MC7700", "MC7710", "MC7750",
                                          "MC7354", "E1550",  "E3276", "GTM661W", "HE910", "LE910",
                                          "EC20",   "UC20",   "EC21",  "EC25"};
  EXPECT_TRUE(Logged(std::string("Modem model: ") + s_aModels[t]));
  char szIMEI[32];
  // The type fills the last eight digits: type 4 gives 352099000000004, 15 digits in all.
  std::snprintf(szIMEI, sizeof(szIMEI), "Modem IMEI: 3520990%08d", t);
  EXPECT_TRUE(Logged(szIMEI));
  // 15 of at most 31 on the scale of 255 is 123, and 123 * 100 / 255 is 48.2, logged as 48%.
  EXPECT_TRUE(Logged("Signal strength: 48%"));  // +CSQ: 15,99 gives 123 of 255
  const char* szTechnology = (t == 1 || (t >= 3 && t <= 6)) ? "HSPA"
                             : (t == 7 || t == 8)           ? "WCDMA"
                             : t == 9                       ? "WCDMA HSUPA"
                             : t >= 12                      ? "FDD LTE"
                                                            : nullptr;
  // Null for types 2, 10 and 11, which are not asked for their technology.
  if (szTechnology) {
    EXPECT_TRUE(Logged(std::string("Connection technology: ") + szTechnology)) << t;
  }
  wchar_t wszTemps[1024] = {0};
  m_board.WriteTemperaturesText(wszTemps, 1024);
  const std::wstring wsTemps = wszTemps;
  if (t >= 12) {
    EXPECT_NE(wsTemps.find(L"32"), std::wstring::npos) << t;
  }
  EXPECT_TRUE(Logged("Network status: Home Network (1)"));
  const std::vector<std::string> vShown = m_board.Shown();
  EXPECT_EQ(vShown.front(), "Echo off");
  EXPECT_NE(std::find(vShown.begin(), vShown.end(), "Modem power down"), vShown.end());
  EXPECT_NE(std::find(vShown.begin(), vShown.end(), "Home Network"), vShown.end());
}

// The end of the range is exclusive: 1 to 15 are run.
INSTANTIATE_TEST_SUITE_P(Types1To15, EveryMake, testing::Range(1, 16));

TEST_F(SimulatedModemTest, TheMC7710SwitchesToQMIOnlyWhenAskedAndNamed) {
  // The interface setting is looked at first: with MIT_AT_PPP not even the model is asked. With
  // MIT_QMI the model's answer decides, and another name ends it after AT+GMM.
  const struct {
    EModemInterfaceType eInterface;
    const char* szModel;
    bool bSwitched;
    std::vector<std::string> vCommands;
  } aCases[] = {
      {MIT_QMI, "MC7710", true, {"AT+GMM", "AT!ENTERCND=\"Q582\"", "AT!UDPID=68A2"}},
      {MIT_QMI, "MC7700", false, {"AT+GMM"}},
      {MIT_AT_PPP, "MC7710", false, {}},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szModel);
    m_params.m_eModemInterfaceType = c.eInterface;
    // The type is 4 in all three cases, so a difference can come only from the setting and from
    // the model the simulator reports.
    CTestManager& manager = Start(4, {"--model", c.szModel});
    EXPECT_EQ(manager.SetOtherModemInterface(), c.bSwitched);
    EXPECT_EQ(Commands(), c.vCommands);
  }
}

TEST_F(SimulatedModemTest, TheAccessCodeIsASettingOfOneLetterAndThreeDigits) {
  m_params.m_eModemInterfaceType = MIT_QMI;
  CTestManager& manager = Start(4);
  // The quote and the carriage return would end the command early and let the rest go out as
  // another one.
  EXPECT_FALSE(manager.SetModemAccessCode(L"Q5\"\rAT"));
  EXPECT_TRUE(manager.SetModemAccessCode(L"R123"));
  // Debug output has the commands themselves logged, which puts the masking checked below to the
  // test.
  manager.EnableModemDebug(true);
  EXPECT_TRUE(manager.SetOtherModemInterface());
  EXPECT_EQ(Commands(), (std::vector<std::string>{"AT+GMM", "AT!ENTERCND=\"R123\"", "AT!UDPID=68A2"}));
  EXPECT_EQ(AllLogged().find("R123"), std::string::npos) << AllLogged();
  EXPECT_TRUE(Logged("AT Command: AT!ENTERCND=\"********\"\r"));
}

// vrx:ModemAccessCode of the connection parameters is the code sent; one of
// another form is not sent (the default stays) and is reported.
TEST_F(SimulatedModemTest, TheAccessCodeComesFromTheConnectionParameters) {
  const struct {
    const wchar_t* wszSetting;
    const char* szSent;
    int iWarnings;
  } aCases[] = {
      {L"Q582", "AT!ENTERCND=\"Q582\"", 0},
      {L"T907", "AT!ENTERCND=\"T907\"", 0},
      {L"Q5\"\rAT+CFUN=0", "AT!ENTERCND=\"Q582\"", 1},
      {L"", "AT!ENTERCND=\"Q582\"", 1},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(mu::WideStringToNarrow(c.wszSetting));
    m_params.m_eModemInterfaceType = MIT_QMI;
    m_params.m_wsModemAccessCode = c.wszSetting;
    // Counts occurrences in the whole log. The logger is shared by the cases and not cleared
    // between them, so a case is judged by the difference.
    const auto warnings = [this] {
      const std::string sLog = AllLogged();
      int iCount = 0;
      for (size_t u = sLog.find("Modem access code setting"); u != std::string::npos;
           u = sLog.find("Modem access code setting", u + 1))
        ++iCount;
      return iCount;
    };
    // Taken before Start, so a warning counts whether it comes while the manager is made or at the
    // switch.
    const int iBefore = warnings();
    CTestManager& manager = Start(4);
    EXPECT_TRUE(manager.SetOtherModemInterface());
    EXPECT_EQ(warnings() - iBefore, c.iWarnings);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"AT+GMM", c.szSent, "AT!UDPID=68A2"}));
  }
}

TEST_F(SimulatedModemTest, RegistrationWaitsWhileSearchingAndEndsOnDenial) {
  // One state is answered per query, so the queries equal the states used. The waits are one
  // fewer, since the state that ends the search, good or bad, is not followed by a wait.
  const struct {
    const char* szStates;
    bool bRegistered;
    int iQueries;
    int iWaits;
  } aCases[] = {
      {"0,5", true, 2, 1},      // 0 waits one second, 5 (roaming) ends it
      {"2,2,1", true, 3, 2},    // searching twice, then home
      {"2,3", false, 2, 1},     // denied
      {"5", true, 1, 0},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szStates);
    CTestManager& manager = Start(12, {"--creg", c.szStates});
    EXPECT_EQ(manager.PollToFindNetworkStatus(manager.GetATConnection()), c.bRegistered);
    // Read before Commands, which drops the manager.
    EXPECT_EQ(manager.m_iLongWaits, c.iWaits);
    const auto v = Commands();
    EXPECT_EQ(std::count(v.begin(), v.end(), "AT+CREG?"), c.iQueries);
    // The operator is asked for once, after registration, and not at all after a denial.
    EXPECT_EQ(std::count(v.begin(), v.end(), "AT+COPS?"), c.bRegistered ? 1 : 0);
  }
}

TEST_F(SimulatedModemTest, AnAnswerSplitInTwoIsCollectedWhole) {
  CTestManager& manager = Start(12, {"--split"});
  char achAnswer[256];
  const int iCount = manager.SendATCommand(manager.GetATConnection(), "AT+CSQ\r", achAnswer, sizeof(achAnswer));
  // The text is built from the returned count, not up to a terminating zero. The max keeps a
  // failure's -1 from turning into a huge size.
  EXPECT_EQ(std::string(achAnswer, static_cast<size_t>(std::max(iCount, 0))), "\r\n+CSQ: 15,99\r\n\r\nOK\r\n");
  EXPECT_TRUE(m_logger.Find("AT Command Response Timeout").empty());
}

TEST_F(SimulatedModemTest, BusySIMIsAskedAgain) {
  // The first three queries are answered with busy, each followed by one long wait, and the fourth
  // gets the real state.
  CTestManager& manager = Start(12, {"--busy", "3"});
  EXPECT_TRUE(manager.TestAndFixModemSIMStatus(manager.GetATConnection(), m_params));
  EXPECT_EQ(manager.m_iLongWaits, 3);
  const auto v = Commands();
  EXPECT_EQ(std::count(v.begin(), v.end(), "AT+CPIN?"), 4);  // beyond 3: busy allows 20
}

// ---- SIM codes ----------------------------------------------------------------------------------

TEST_F(SimulatedModemTest, AWrongPINCostsTheCardOneTryPerRun) {
  m_params.m_SIMConfig.m_wsPIN = L"8642";  // the card's is 2468
  const std::vector<std::string> vCard = {"--locked", "pin", "--sim-pin", "2468", "--sim-puk", "13572468"};
  // The refusal is remembered by the manager, and each run makes a new one, so each run costs one
  // try. The card's state file carries the count over: 2 left after the first run, 1 after the
  // second.
  for (int iRun = 1; iRun <= 2; ++iRun) {
    SCOPED_TRACE(iRun);
    CTestManager& manager = Start(12, vCard);
    manager.EnableModemDebug(true);
    // At start-up and again at an enabling: the code goes once.
    EXPECT_FALSE(manager.TestAndFixModemSIMStatus(manager.GetATConnection(), m_params));
    // The same refused code is still set, so this call asks for the state but sends no code.
    EXPECT_FALSE(manager.TestAndFixModemSIMStatus(manager.GetATConnection(), m_params));
    const auto v = Commands();
    EXPECT_EQ(std::count(v.begin(), v.end(), "AT+CPIN=\"8642\""), 1);
    EXPECT_NE(Card().find(iRun == 1 ? "\"pin_tries\": 2" : "\"pin_tries\": 1"), std::string::npos) << Card();
  }
  EXPECT_TRUE(Logged("SIM PIN was refused before: not sent again until the setting changes."));
  // A changed setting goes once more.
  m_params.m_SIMConfig.m_wsPIN = L"2468";
  // The card is still locked with one try left, and the right code opens it.
  CTestManager& manager = Start(12, vCard);
  EXPECT_TRUE(manager.TestAndFixModemSIMStatus(manager.GetATConnection(), m_params));
  EXPECT_NE(Card().find("\"locked\": \"none\""), std::string::npos) << Card();
  const std::string sLog = AllLogged();
  // Neither the refused nor the accepted code may be in the log, although the two runs above had
  // debug output on.
  for (const char* szCode : {"8642", "2468", "13572468"}) EXPECT_EQ(sLog.find(szCode), std::string::npos) << szCode;
  EXPECT_FALSE(m_logger.Find("SIM preparation failure").empty());
}

TEST_F(SimulatedModemTest, PUKAndNewPINGoOnce) {
  const std::vector<std::string> vCard = {"--locked", "puk", "--sim-pin", "2468", "--sim-puk", "13572468"};
  // With the card locked by PUK, the PIN setting is the new PIN that goes along with the PUK, so
  // it need not match the card's 2468.
  m_params.m_SIMConfig.m_wsPIN = L"1357";
  m_params.m_SIMConfig.m_wsPUK = L"97531864";  // wrong
  CTestManager& wrong = Start(12, vCard);
  EXPECT_FALSE(wrong.TestAndFixModemSIMStatus(wrong.GetATConnection(), m_params));
  EXPECT_FALSE(wrong.TestAndFixModemSIMStatus(wrong.GetATConnection(), m_params));
  auto v = Commands();
  // Two calls, one sending: a refused PUK is not repeated, as each repeat would use up another of
  // the card's few tries.
  EXPECT_EQ(std::count(v.begin(), v.end(), "AT+CPIN=\"97531864\",\"1357\""), 1);
  EXPECT_NE(Card().find("\"puk_tries\": 9"), std::string::npos) << Card();

  m_params.m_SIMConfig.m_wsPUK = L"13572468";
  CTestManager& right = Start(12, vCard);
  EXPECT_TRUE(right.TestAndFixModemSIMStatus(right.GetATConnection(), m_params));
  v = Commands();
  // The state is asked again after the codes, so success rests on the card's own answer and not
  // just on the OK to the command.
  EXPECT_EQ(v, (std::vector<std::string>{"AT+CPIN?", "AT+CPIN=\"13572468\",\"1357\"", "AT+CPIN?"}));
  EXPECT_NE(Card().find("\"pin\": \"1357\""), std::string::npos) << Card();
}

TEST_F(SimulatedModemTest, CodesThatAreNotDigitsNeverReachTheCard) {
  // The first two settings would break out of the quoted argument, the third is one digit short.
  // In the last the PUK is well formed, but it is held back because the same command would carry
  // the bad new PIN.
  const struct {
    const char* szLocked;
    const wchar_t* wszPIN;
    const wchar_t* wszPUK;
    const char* szLog;
  } aCases[] = {
      {"pin", L"12\"4", L"", "SIM PIN setting is not 4 to 8 digits: not sent."},
      {"pin", L"1234\rAT+CFUN=0", L"", "SIM PIN setting is not 4 to 8 digits: not sent."},
      {"puk", L"1234", L"1234567", "SIM PUK setting is not 8 digits: not sent."},
      {"puk", L"12\r4", L"13572468", "SIM new PIN setting is not 4 to 8 digits: PUK not sent."},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szLog);
    // The first two cases expect the same message, and the count of one below would fail with the
    // earlier one still in the log.
    m_logger.Clear();
    m_params.m_SIMConfig.m_wsPIN = c.wszPIN;
    m_params.m_SIMConfig.m_wsPUK = c.wszPUK;
    CTestManager& manager = Start(12, {"--locked", c.szLocked});
    EXPECT_FALSE(manager.TestAndFixModemSIMStatus(manager.GetATConnection(), m_params));
    // The query for the state is all that went out, so the card has lost no try.
    EXPECT_EQ(Commands(), std::vector<std::string>{"AT+CPIN?"});
    EXPECT_EQ(m_logger.Find(c.szLog).size(), 1u);
    // Without this the next case would go on with the card saved here, and not with one locked as
    // its own row asks.
    std::remove(m_dir.File("card.json").c_str());
  }
}

}  // namespace
