// The AT modem manager's GPS: the commands of every make as the simulator's
// transcript shows them, a recorded NMEA log streamed on the simulator's
// NMEA port reaching the device's parser whole (positions against
// pynmea2's), the AT position queries and Huawei reports as tables, and the
// recovery paths (31 empty reads, 300 s without a fix, a full buffer) on
// scripted ports with a hand clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <cwchar>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "device/behaviour/SensorInterfaces.h"
#include "links/modems/ATGPSSMSAnswers.h"
#include "links/modems/ModemConnectionManagement.h"
#include "records/ConnectionParameters.h"
#include "support/core/hand_clock.h"
#include "support/core/recording_xml_logger.h"
#include "support/device/test_board.h"
#include "support/links/modem_sim.h"
#include "support/links/gps_observer.h"
#include "support/links/scripted_port.h"
#include "support/temp_root.h"
#include "support/test_paths.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CHandClock;

// Runs a modem manager on a hand clock, with both its schedulers polled from the test's own
// thread, so a timeout of minutes takes no real time and jobs run when Step() is called. Manager()
// ties a fresh manager to the given ports and the two schedulers; a test then activates GPS or
// calls a reader directly. What comes out is read from three places: the recording observer, the
// board's last location and the recording logger. The manager has to go before the ports it was
// given, which Drop() and the guard from DropAtEnd() see to.
class ATModemGPSTest : public testing::Test {
 protected:
  // GPS is switched on in the board's records before a manager exists. The two AddRef calls take
  // the fixture's own references, which the destructor gives back.
  ATModemGPSTest() {
    m_board.SetLogger(&m_logger);
    m_board.SetGPSObserver(&m_observer);
    m_board.ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_bGPSEnable = true; });
    m_pPrivate->AddRef();
    m_pSending->AddRef();
  }
  // The manager and the queued jobs go first, while the board still has its observer and logger;
  // those are then detached before the members they point to are destroyed.
  ~ATModemGPSTest() override {
    Drop();
    m_board.SetGPSObserver(nullptr);
    m_board.SetLogger(nullptr);
    m_pPrivate->Release();
    m_pSending->Release();
  }
  // Drops the previous manager first, so a test can call this once per table row. The reference
  // returned is good until the next Manager() or Drop().
  vrxtest::CWaitCountingManager& Manager(IModemInterfacesManager* pPorts) {
    Drop();
    m_pManager = vrxtest::MakeManager<vrxtest::CWaitCountingManager>(&m_clock, &m_board, &m_params, &m_logger);
    m_pManager->SetSendingScheduler(m_pSending);
    m_pManager->SetPrivateScheduler(m_pPrivate);
    m_pManager->SetModemInterfaces(pPorts);
    EXPECT_TRUE(m_pManager->OpenATConnection());
    return *m_pManager;
  }
  // Pending jobs are aborted before the manager they work on is let go. This runs several times in
  // a test: on the first Manager() call m_pManager is still null, and an explicit Drop() is
  // followed by the guard's and the destructor's.
  void Drop() {
    (void)m_pPrivate->AbortAll();
    (void)m_pSending->AbortAll();
    vrxtest::DropManager(m_pManager);
  }
  // Lets go of the manager when it leaves scope: declared after the ports
  // the manager holds, it goes before them.
  struct SDropGuard {
    ATModemGPSTest* pTest;
    ~SDropGuard() { pTest->Drop(); }
  };
  // Keep the result in a named variable: as a discarded temporary it would drop the manager at the
  // end of that same statement.
  SDropGuard DropAtEnd() { return SDropGuard{this}; }
  // The clock moved on and both schedulers' due jobs run.
  void Step(long long llMicroseconds) {
    // The private scheduler is polled first, so what its NMEA read hands to the sending scheduler
    // can be parsed within the same step.
    m_clock.Advance(llMicroseconds);
    (void)m_pPrivate->Poll();
    (void)m_pSending->Poll();
  }
  bool Logged(const std::string& s) { return !m_logger.Find(s).empty(); }
  // The private scheduler's pending jobs as it prints them.
  std::string Jobs() {
    char sz[4096];
    const int n = m_pPrivate->PrintQueue(sz, sizeof(sz));
    // A zero or negative result from PrintQueue becomes an empty string, not a huge length after
    // the cast.
    return std::string(sz, static_cast<size_t>(n > 0 ? n : 0));
  }

  // Declared ahead of the schedulers, whose initialisers take its address: members are built in
  // this order and destroyed in reverse.
  CHandClock m_clock;
  vrxtest::CTestBoard m_board;
  vrxtest::CRecordingXMLLogger m_logger{IBaseLogger::Status};
  vrxtest::CRecordingGPSObserver m_observer;
  // Held by reference count: the constructor's AddRef and the destructor's Release bracket its
  // use, and there is no delete here.
  IScheduler* m_pPrivate = new AutoDeleteThreadObjectImpl<CScheduler>(&m_clock);
  IScheduler* m_pSending = new AutoDeleteThreadObjectImpl<CScheduler>(&m_clock);
  SApplicationConnectionParams m_params;
  vrxtest::CWaitCountingManager* m_pManager = nullptr;
};

// ---- Per make, from the simulator's transcript --------------------------------------------------

struct SMakeCase {
  // Used twice: as the simulator's --type and, cast to EModemDeviceType, as the type the ports
  // report, so both sides agree on the make.
  int iType;
  int iMode;          // the cellular location mode
  bool bQueryAT;      // positions by AT queries when the make has them
  bool bGPSEnabled;   // the modem's custom settings already hold GPSENABLE
  const wchar_t* wszAccessCode;
};

// Builds the AT lines of one switch-on and switch-off, in order, since the test compares whole
// vectors. Type 1 with mode 1, code Q582 and GPSENABLE not yet set gives AT!CUSTOM?,
// AT!ENTERCND="Q582", AT!CUSTOM="GPSENABLE",1, AT!GPSTRACK=2,255,30,1000,1, AT!GPSEND=0,
// AT!ENTERCND="Q582", AT!GPSCOLDSTART. Types 10 and 11 match no branch, so an empty transcript is
// expected of them.
std::vector<std::string> ExpectedATCommands(const SMakeCase& c, bool bNMEAOpened) {
  const int t = c.iType;
  // Mode 1 becomes fix 2, mode 2 becomes fix 3, and other modes fall back to 1. The value appears
  // in the commands of types 1 to 6 and 9.
  const int iFix = c.iMode == 1 ? 2 : c.iMode == 2 ? 3 : 1;
  // Narrows the wide code one character at a time, which holds for plain ASCII codes such as Q582.
  const std::string sEnter = "AT!ENTERCND=\"" + std::string(c.wszAccessCode, c.wszAccessCode + wcslen(c.wszAccessCode)) + "\"";
  std::vector<std::string> v;
  if (t == 2) v.push_back("AT!GPSNMEAENABLE=1");
  if (t == 1 || (t >= 3 && t <= 6)) {
    v.push_back("AT!CUSTOM?");
    // The access code and the setting are sent when the AT!CUSTOM? answer lacks GPSENABLE;
    // otherwise the query stands alone.
    if (!c.bGPSEnabled) v.insert(v.end(), {sEnter, "AT!CUSTOM=\"GPSENABLE\",1"});
  }
  char sz[64];
  if (t >= 1 && t <= 6) {
    std::snprintf(sz, sizeof(sz), "AT!GPSTRACK=%d,255,30,1000,1", iFix);
    v.push_back(sz);
  }
  if (t == 7 || t == 8) v.push_back("AT^WPDGP");
  if (t == 9) {
    std::snprintf(sz, sizeof(sz), "AT_OGPSMODE=%d,0", iFix);
    v.insert(v.end(), {sz, "AT_OGPS=2"});
  }
  if (t >= 12) {
    v.insert(v.end(), {"AT+QGPSCFG=\"outport\",\"usbnmea\"", "AT+QGPSCFG=\"gpsnmeatype\",31",
                       "AT+QGPSCFG=\"glonassnmeatype\",7"});
    if (t == 12) v.push_back("AT+QGPSCFG=\"glonassenable\",1");
    if (t == 14 || t == 15) v.push_back("AT+QGPSCFG=\"gnssconfig\",1");
    v.push_back("AT+QGPS=1");
  }
  (void)bNMEAOpened;
  // Switched off, with the reset asked.
  if (t >= 1 && t <= 6) v.push_back("AT!GPSEND=0");
  if (t == 7 || t == 8) v.push_back("AT^WPEND");
  if (t == 9) v.push_back("AT_OGPS=0");
  if (t >= 12) v.push_back("AT+QGPSEND");
  // The access code is entered again for the cold start, even where switching on already sent it.
  // Types 3, 5 and 6 end with AT!GPSEND=0 and get no cold start.
  if (t == 1 || t == 2 || t == 4) v.insert(v.end(), {sEnter, "AT!GPSCOLDSTART"});
  if (t >= 12) v.push_back("AT+QGPSDEL=0");
  return v;
}

// Gives each row its own directory, simulator and manager, switches GPS on and off once, and
// compares the simulator's transcript with the expected list. The states in between are checked
// too: GPS started, the NMEA port open or not, and which job is queued.
TEST_F(ATModemGPSTest, EachMakesCommandsOnAndOffFromTheSimulatorsTranscript) {
  std::vector<SMakeCase> vCases;
  // The base rows: types 1 to 15 in mode 0, with queries allowed and GPSENABLE not set. The rows
  // after the loop each vary a setting for one type.
  for (int t = 1; t <= 15; ++t) vCases.push_back({t, 0, true, false, L"Q582"});
  vCases.push_back({1, 1, true, false, L"Q582"});  // base: fix mode 2
  vCases.push_back({1, 2, true, false, L"Q582"});  // assisted: fix mode 3
  vCases.push_back({9, 2, true, false, L"Q582"});
  vCases.push_back({3, 0, true, true, L"Q582"});   // GPSENABLE already set
  vCases.push_back({1, 0, true, false, L"B731"});  // the access-code setting
  vCases.push_back({4, 0, false, false, L"Q582"}); // type 4 on its NMEA port
  for (const SMakeCase& c : vCases) {
    SCOPED_TRACE(testing::Message() << "type " << c.iType << " mode " << c.iMode << " query " << c.bQueryAT);
    vrxtest::TempDir dir;
    vrxtest::CModemSimulator sim;
    std::vector<std::string> vArgs = {"--type", std::to_string(c.iType), "--no-echo", "--transcript",
                                      dir.File("t.txt"), "--nmea-link", dir.File("nmea")};
    if (c.bGPSEnabled) vArgs.push_back("--gps-enabled");
    ASSERT_TRUE(sim.Start(dir.File("at"), vArgs));
    vrxtest::CSimulatedModemPorts ports(static_cast<EModemDeviceType>(c.iType), dir.File("at"));
    const SDropGuard guard = DropAtEnd();
    ports.SetNMEAPath(dir.File("nmea"));
    // Set anew in each round, because the rows share m_params.
    m_params.m_wsModemAccessCode = c.wszAccessCode;
    vrxtest::CWaitCountingManager& manager = Manager(&ports);
    // The second argument asks for the reset at switch-off, hence the cold start or AT+QGPSDEL=0
    // at the end of the list. The recovery tests pass false and see AT+QGPSEND alone.
    manager.SetGPSSettings(true, true, c.iMode);
    manager.SetQueryATLocation(c.bQueryAT);
    manager.ActivateGPS();
    EXPECT_TRUE(manager.IsGPSStarted());
    // Allowing queries is not enough: types 1 and 4 alone use them, and the other types open the
    // NMEA port even with bQueryAT true. The last row shows type 4 going to the port once queries
    // are off.
    const bool bByQueries = c.bQueryAT && (c.iType == 1 || c.iType == 4);
    EXPECT_EQ(!bByQueries, manager.IsNMEAChannelOpen());
    // The queued job tells the two ways apart: a location query or the first NMEA read, with no
    // clock step needed to see it.
    EXPECT_NE(std::string::npos, Jobs().find(bByQueries ? "Query location" : "receive first NMEA buffer")) << Jobs();
    // Off again: NMEA output stopped, the port closed, GPS ended and reset.
    manager.EnableGPSScheduled(false);
    EXPECT_FALSE(manager.IsNMEAChannelOpen());
    EXPECT_FALSE(manager.IsGPSStarted());
    // The manager lets go of its ports while the simulator still runs, and the simulator is
    // stopped before its transcript is read, so the file is no longer being written.
    Drop();
    sim.Stop();
    std::vector<std::string> vAT, vNMEA;
    // Lines starting with the five characters "NMEA " were written to the NMEA port, the rest to
    // the AT port. Each list keeps its own order; the order between the two ports is not checked.
    for (const std::string& s : vrxtest::ReadLines(dir.File("t.txt")))
      (s.compare(0, 5, "NMEA ") == 0 ? vNMEA : vAT).push_back(s);
    EXPECT_EQ(ExpectedATCommands(c, !bByQueries), vAT);
    // Types 3 to 6 are started and stopped by text written to the NMEA port itself, so these lines
    // are expected when that port was opened. Type 4 by queries leaves the list empty; type 4 on
    // its port gives both lines.
    const bool bOutput = !bByQueries && c.iType >= 3 && c.iType <= 6;
    const std::vector<std::string> vExpectedNMEA =
        bOutput ? std::vector<std::string>{"NMEA $GPS_START", "NMEA $GPS_STOP"} : std::vector<std::string>{};
    EXPECT_EQ(vExpectedNMEA, vNMEA);
  }
}

// The manager that ends its device once fnDone holds (checked at each of
// its waits, on its own thread).
class CEndingManager : public CModemConnectionManagement {
 public:
  explicit CEndingManager(ISchedulerClock* pClock) : CModemConnectionManagement(pClock) {}
  // May be left empty, and the manager then waits without ending its device.
  std::function<bool()> m_fnDone;
  // Not owned. Set it before m_fnDone can return true, as it is used without a null check.
  CCaptureDeviceBehaviorBase* m_pDevice = nullptr;

 protected:
  // The condition is looked at before the wait, so a device just terminated is already so when the
  // base class waits. Waits are cut to 50 ms to have the condition checked often: 5000 becomes 50,
  // while 20 stays 20.
  void WaitOnTermination(int iMilliseconds) override {
    if (m_fnDone && m_fnDone()) m_pDevice->Terminate();
    CModemConnectionManagement::WaitOnTermination(iMilliseconds < 50 ? iMilliseconds : 50);
  }
};

// Runs the whole Manage() loop instead of calling the GPS methods one by one. The GPS settings
// come from the board's records here, not from SetGPSSettings().
TEST_F(ATModemGPSTest, ManageStartsGPSAndStopsItAtTheEnd) {
  vrxtest::TempDir dir;
  vrxtest::CModemSimulator sim;
  ASSERT_TRUE(sim.Start(dir.File("at"), {"--type", "14", "--no-echo", "--transcript", dir.File("t.txt"),
                                         "--nmea-link", dir.File("nmea")}));
  vrxtest::CSimulatedModemPorts ports(MDT_2C7C_0121, dir.File("at"));
  ports.SetNMEAPath(dir.File("nmea"));
  m_board.ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_iCellularLocationMode = 2; });
  m_params.m_eModemConfigMethod = MCM_NONE;  // no call: GPS alone
  // Gets a null clock instead of m_clock: Manage() holds this thread until it ends, so nobody
  // could step a hand clock meanwhile.
  auto* pManager = vrxtest::MakeManager<CEndingManager>(nullptr, &m_board, &m_params, &m_logger);
  pManager->SetSendingScheduler(m_pSending);
  pManager->SetModemInterfaces(&ports);
  pManager->m_pDevice = &m_board;
  // Both have to hold. Ending on the started state alone could stop the manager before the NMEA
  // port is open, and the checks after Manage() would prove less.
  pManager->m_fnDone = [pManager] { return pManager->IsGPSStarted() && pManager->IsNMEAChannelOpen(); };
  pManager->Manage();
  EXPECT_FALSE(pManager->IsNMEAChannelOpen());
  EXPECT_FALSE(pManager->IsGPSStarted());
  // This manager is not in m_pManager, so the fixture's Drop() would not reach it. It goes here,
  // ahead of the ports declared above it.
  vrxtest::DropManager(pManager);
  // The radio's power-down is the last command; the simulator reads it in
  // its own time.
  (void)vrxtest::WaitUntil([&] {
    const std::vector<std::string> v = vrxtest::ReadLines(dir.File("t.txt"));
    return !v.empty() && v.back() == "AT+CFUN=0";
  });
  sim.Stop();
  const std::vector<std::string> v = vrxtest::ReadLines(dir.File("t.txt"));
  // Gives the index of the first exact match, or v.size() when the command is missing. A missing
  // command therefore sorts after all the others, which matters to the comparisons below.
  auto at = [&](const std::string& s) { return std::find(v.begin(), v.end(), s) - v.begin(); };
  const auto iStart = at("AT+QGPS=1");
  ASSERT_LT(iStart, static_cast<long>(v.size())) << testing::PrintToString(v);
  EXPECT_LT(at("AT+QGPSCFG=\"gnssconfig\",1"), iStart);
  // Stopped at the end, before the radio goes down.
  EXPECT_LT(iStart, at("AT+QGPSEND"));
  // Needed besides the check before it: a missing AT+QGPSEND has index v.size(), which is also
  // greater than iStart.
  EXPECT_LT(at("AT+QGPSEND"), static_cast<long>(v.size()));
  EXPECT_EQ("AT+CFUN=0", v.back()) << testing::PrintToString(v);
}

// ---- A recorded log on the NMEA port ------------------------------------------------------------

// The GGA positions pynmea2 reads from the log, in order.
std::vector<std::pair<double, double>> ReferencePositions(const std::string& sLog) {
  std::string sOut;
  const std::string sScript =
      "import sys, pynmea2\n"
      "for line in open(sys.argv[1], newline=''):\n"
      "    m = pynmea2.parse(line.strip())\n"
      "    if isinstance(m, pynmea2.GGA): print('%.9f %.9f' % (m.latitude, m.longitude))\n";
  // A non-zero exit, for instance when pynmea2 is not installed or a line does not parse, fails
  // here instead of passing as a short list.
  EXPECT_EQ(0, vrxtest::RunTool({"/usr/bin/python3", "-c", sScript, sLog}, &sOut));
  std::vector<std::pair<double, double>> v;
  std::istringstream in(sOut);
  // Reads pairs until an extraction fails, which at the end of the output is the normal way out.
  for (double dLat = 0, dLon = 0; in >> dLat >> dLon;) v.emplace_back(dLat, dLon);
  return v;
}

// Feeds the log piece by piece, one read for each piece, with the pieces cut inside sentences. A
// position can match only if the manager kept the unfinished tail of one read and joined it to the
// next.
TEST_F(ATModemGPSTest, ARecordedLogOnTheNMEAPortReachesTheParserWhole) {
  const std::string sLog = std::string(VRX_TEST_DATA_DIR) + "/nmea/drive.nmea";
  const auto vReference = ReferencePositions(sLog);
  // Pins the reference count, so an empty reference cannot agree with an empty result further
  // down.
  ASSERT_EQ(12u, vReference.size());
  vrxtest::TempDir dir;
  vrxtest::CModemSimulator sim;
  ASSERT_TRUE(sim.Start(dir.File("at"), {"--type", "12", "--no-echo", "--nmea-link", dir.File("nmea"),
                                         "--nmea-log", sLog}));
  vrxtest::CSimulatedModemPorts ports(MDT_05C6_9215, dir.File("at"));
  const SDropGuard guard = DropAtEnd();
  ports.SetNMEAPath(dir.File("nmea"));
  vrxtest::CWaitCountingManager& manager = Manager(&ports);
  manager.SetGPSSettings(true, false, 0);
  manager.ActivateGPS();
  ASSERT_TRUE(manager.IsNMEAChannelOpen());
  // Used to watch how many bytes are waiting, without taking them from the manager.
  IConnection* pNMEA = ports.GetNMEAConnection();
  long long llNext = 2000LL * 1000;  // the first read comes after 2 s
  // The loop normally ends on the reply "nmea 0"; 40 is an upper bound so that it cannot run on.
  for (int iPiece = 0; iPiece < 40; ++iPiece) {
    ASSERT_TRUE(sim.Command("nmea-next"));
    const std::string sLine = sim.ReadLine();
    int iBytes = -1;
    ASSERT_EQ(1, std::sscanf(sLine.c_str(), "nmea %d", &iBytes)) << sLine;
    if (iBytes == 0) break;
    // Every byte of the piece is on the port before the read takes it.
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return pNMEA->GetAvailableReadQueueLength() >= iBytes; }, 20));
    // Moves the clock by just the time to the next read: 2 s for the first piece, then
    // kNMEAReadIntervalUs. The wait before it is in real time, as the bytes come from another
    // process.
    Step(llNext);
    llNext = CModemConnectionManagement::kNMEAReadIntervalUs;
  }
  Drop();
  std::lock_guard<std::mutex> lock(m_observer.m_mtx);
  // Each piece ends inside a GGA sentence: every one reached the parser whole.
  ASSERT_EQ(vReference.size(), m_observer.m_vLocations.size());
  for (size_t i = 0; i < vReference.size(); ++i) {
    // 1e-6 degrees of latitude is about 0.1 m.
    EXPECT_NEAR(vReference[i].first, m_observer.m_vLocations[i].dLatitude, 1e-6) << i;
    EXPECT_NEAR(vReference[i].second, m_observer.m_vLocations[i].dLongitude, 1e-6) << i;
  }
}

// ---- Positions by AT queries --------------------------------------------------------------------

TEST(ATGPSAnswers, GPSLOCAndSatellitesReaders) {
  // Degrees, minutes and seconds become decimal degrees: 32 + 5/60 + 30/3600 = 32.0916667,
  // negative for S and W, whose letters may be in lower case. A position needs both coordinates,
  // whereas altitude and time are flagged on their own. Labels without numbers set no flag.
  struct SCase {
    const char* szAnswer;
    bool bPosition;
    double dLatitude, dLongitude;
    bool bAltitude;
    double dAltitude;
    bool bTime;
  } const aCases[] = {
      {"\r\nLat: 32 Deg 5 Min 30.0 Sec N  (0x00)\r\nLon: 117 Deg 10 Min 0.00 Sec W\r\nTime: 2026 12 20 0 12:35:19 "
       "(GPS)\r\nAltitude: 120 m\r\n\r\nOK\r\n",
       true, 32.0916667, -117.1666667, true, 120.0, true},
      {"Lat: 32 Deg 5 Min 30.0 Sec S\r\nLon: 1 Deg 0 Min 36.0 Sec e\r\n", true, -32.0916667, 1.01, false, 0, false},
      {"Lat: 32 Deg 5 Min 30.0 Sec s\r\nLon: 1 Deg 0 Min 0 Sec w\r\nAltitude: -3.5\r\n", true, -32.0916667, -1.0,
       true, -3.5, false},
      {"Lat: 32 Deg 5 Min 30.0 Sec N\r\n", false, 0, 0, false, 0, false},  // no longitude
      {"\r\nNot Available\r\n\r\nOK\r\n", false, 0, 0, false, 0, false},
      {"Lat: Deg Min Sec\r\nLon: \r\nAltitude: m\r\nTime: 2026\r\n", false, 0, 0, false, 0, false},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szAnswer);
    atm::SSwiLocation l;
    atm::ParseSwiLocation(c.szAnswer, static_cast<int>(strlen(c.szAnswer)), l);
    EXPECT_EQ(c.bPosition, l.bPosition);
    // Coordinates are compared when a position is expected; the zeros in the other rows are
    // fillers.
    if (c.bPosition) {
      EXPECT_NEAR(c.dLatitude, l.dLatitude, 1e-7);
      EXPECT_NEAR(c.dLongitude, l.dLongitude, 1e-7);
    }
    EXPECT_EQ(c.bAltitude, l.bAltitude);
    if (c.bAltitude) {
      EXPECT_DOUBLE_EQ(c.dAltitude, l.dAltitude);
    }
    EXPECT_EQ(c.bTime, l.bTime);
  }
  // -1 stands for "not found". A finished line without digits counts as found with 0, and one
  // without a line end is not accepted: "Satellites in view: 7" alone could be the start of 71.
  const std::pair<const char*, int> aSatellites[] = {
      {"\r\nSatellites in view: 7\r\n", 7}, {"Satellites in view:  12 (tracked 3)\n", 12},
      {"Satellites in view: none\r\n", 0},  {"Satellites in view: 7", -1},  // no line end
      {"\r\nOK\r\n", -1}};
  for (const auto& c : aSatellites) {
    int iCount = -1;
    const bool bFound = atm::ParseSatellitesInView(c.first, static_cast<int>(strlen(c.first)), iCount);
    EXPECT_EQ(c.second >= 0, bFound) << c.first;
    if (bFound) {
      EXPECT_EQ(c.second, iCount) << c.first;
    }
  }
}

// One query sends two commands and has one of several outcomes. A good position gives a location,
// with the satellite count inside it. Without one, a count that was read is reported alone, even
// 0, and a missing location is reported when neither was read. The decoy position is refused and
// logged, yet its count of 3 still goes out.
TEST_F(ATModemGPSTest, OneATQueryGivesALocationACountOrAMissingLocation) {
  struct SCase {
    const char* szName;
    const char* szSatellites;
    const char* szLocation;
    int iLocations, iCount, iMissing;  // -1: no count
    bool bInvalidFix;
  } const aCases[] = {
      {"fix", "\r\nSatellites in view: 7\r\n\r\nOK\r\n",
       "\r\nLat: 32 Deg 5 Min 30.0 Sec N\r\nLon: 117 Deg 10 Min 0.00 Sec W\r\nTime: 2026 12 20 0 12:35:19\r\n"
       "Altitude: 120\r\n\r\nOK\r\n",
       1, -1, 0, false},
      {"no digits in the satellites line", "\r\nSatellites in view: --\r\n\r\nOK\r\n", "\r\nNot Available\r\n\r\nOK\r\n",
       0, 0, 0, false},
      {"no satellites line", "\r\nERROR\r\n", "\r\nNot Available\r\n\r\nOK\r\n", 0, -1, 1, false},
      {"the decoy fix", "\r\nSatellites in view: 3\r\n\r\nOK\r\n",
       "\r\nLat: 52 Deg 0 Min 0.0 Sec N\r\nLon: 6 Deg 0 Min 0.0 Sec E\r\n\r\nOK\r\n", 0, 3, 0, true},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    vrxtest::CScriptedPort port;
    // The first block answers the satellites command, the second the location command.
    port.m_dqBlocks = {c.szSatellites, c.szLocation};
    vrxtest::CScriptedModemPorts ports(MDT_1199_683C, &port, nullptr);
    const SDropGuard guard = DropAtEnd();
    vrxtest::CWaitCountingManager& manager = Manager(&ports);
    // Cleared after Manager(), so that nothing recorded while opening the connection counts for
    // this row.
    m_observer.Clear();
    m_logger.Clear();
    EXPECT_EQ(c.iLocations == 1, manager.QuerySwiATLocation(&port));
    // Both commands go out in every row, even where the first is answered with ERROR.
    EXPECT_EQ(port.m_sSent, "AT!GPSSATINFO?\rAT!GPSLOC?\r");
    std::lock_guard<std::mutex> lock(m_observer.m_mtx);
    EXPECT_EQ(static_cast<size_t>(c.iLocations), m_observer.m_vLocations.size());
    EXPECT_EQ(c.iCount >= 0 ? std::vector<int>{c.iCount} : std::vector<int>{}, m_observer.m_vCounts);
    EXPECT_EQ(c.iMissing, m_observer.m_iMissing);
    EXPECT_EQ(c.bInvalidFix, Logged("Invalid GPS Fix"));
    if (c.iLocations == 1) {
      EXPECT_NEAR(32.0916667, m_observer.m_vLocations[0].dLatitude, 1e-7);
      EXPECT_NEAR(-117.1666667, m_observer.m_vLocations[0].dLongitude, 1e-7);
      SLocationPacket location;
      ASSERT_TRUE(m_board.GetLastLocation(location));
      // Compared for equality, so an extra flag fails the test as much as a missing one.
      EXPECT_EQ(SLocationPacket::LPF_POSITION | 0x04 | SLocationPacket::LPF_HEIGHT | SLocationPacket::LPF_GLOBAL_TIME |
                    SLocationPacket::LPF_SATELLITES,
                location.m_iFlags);
      EXPECT_EQ(7, location.m_iSatellitesCount);
      EXPECT_DOUBLE_EQ(120.0, location.m_dHeight);
      // 20807 days of 86400 s, plus 45319 s for 12:35:19. The modem's time is taken as it stands,
      // with no leap seconds removed.
      EXPECT_EQ(1797770119u, location.m_uGlobalTime);  // 2026-12-20 12:35:19 UTC
    }
    Drop();
  }
}

// The report gives longitude first, then latitude. The result is true when a location was taken or
// the text holds ^POSEND, which is why a cut-off position followed by ^POSEND gives true without a
// location. An empty altitude is accepted; a coordinate starting with a letter is refused with a
// warning.
TEST_F(ATModemGPSTest, HuaweiPositionReports) {
  struct SCase {
    const char* szText;
    bool bResult;
    bool bLocation;
    const char* szWarning;
  } const aCases[] = {
      {"\r\n^POSITION: 11.5167,48.1173,545.4\r\n", true, true, ""},
      {"\r\n^POSITION: 11.5167,48.1173,\r\n", true, true, ""},
      {"\r\n^POSITION: E11,48.1,1\r\n", false, false, "Bad longitude: E11"},
      {"\r\n^POSITION: 11.5,N48,1\r\n", false, false, "Bad latitude: N48"},
      {"\r\n^POSITION: 11.5\r\n", false, false, ""},
      {"\r\n^POSITION: 11.5\r\n^POSEND: 0\r\n", true, false, ""},
      {"\r\n^POSEND: 0\r\n", true, false, ""},
      {"\r\n^MODE: 5,4\r\n", false, false, ""},
  };
  vrxtest::CScriptedPort port;
  vrxtest::CScriptedModemPorts ports(MDT_12D1_1573, &port, nullptr);
  const SDropGuard guard = DropAtEnd();
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szText);
    vrxtest::CWaitCountingManager& manager = Manager(&ports);
    m_logger.Clear();
    SLocationPacket before;
    // The board outlives the managers and keeps its location from row to row, so rows without one
    // compare the state before and after instead of expecting none.
    const bool bHadLocation = m_board.GetLastLocation(before);
    EXPECT_EQ(c.bResult, manager.FindHuaweiLocationInATText(c.szText, static_cast<int>(strlen(c.szText))));
    SLocationPacket after;
    const bool bHasLocation = m_board.GetLastLocation(after);
    if (c.bLocation) {
      ASSERT_TRUE(bHasLocation);
      EXPECT_DOUBLE_EQ(48.1173, after.m_dLatitude);
      EXPECT_DOUBLE_EQ(11.5167, after.m_dLongitude);
    } else {
      EXPECT_EQ(bHadLocation, bHasLocation);
    }
    // An empty warning means the log is not checked for that row.
    if (*c.szWarning) {
      EXPECT_TRUE(Logged(c.szWarning));
    }
  }
  Drop();
}

// One call has to work through four queued messages. The position goes to the board, ^HCSQ sets
// the technology, ^MODE is dropped without a trace, and the unknown RING is logged as read.
TEST_F(ATModemGPSTest, HuaweiUnsolicitedLinesGoToThePositionTheTechnologyOrTheLog) {
  vrxtest::CScriptedPort port;
  port.m_dqBlocks = {"\r\n^POSITION: 11.5,48.25,5\r\n", "\r\n^HCSQ: \"LTE\",40,30\r\n", "\r\n^MODE: 5,4\r\n",
                     "\r\nRING\r\n"};
  vrxtest::CScriptedModemPorts ports(MDT_12D1_1573, &port, nullptr);
  const SDropGuard guard = DropAtEnd();
  vrxtest::CWaitCountingManager& manager = Manager(&ports);
  // Opening the connection may log too; clearing here makes the exact count of two at the end
  // meaningful.
  m_logger.Clear();
  manager.ReadAndParseATMessages(&port);
  EXPECT_TRUE(port.m_dqBlocks.empty());
  SLocationPacket location;
  ASSERT_TRUE(m_board.GetLastLocation(location));
  EXPECT_DOUBLE_EQ(48.25, location.m_dLatitude);
  EXPECT_TRUE(Logged("Connection technology: LTE"));
  EXPECT_TRUE(Logged("Modem AT read: \r\nRING\r\n"));
  EXPECT_EQ(2u, m_logger.Messages().size());  // the technology and the one line
}

// ---- Recovery -----------------------------------------------------------------------------------

const char kOK[] = "\r\nOK\r\n";

TEST_F(ATModemGPSTest, ThirtyEmptyReadsKeepThePortTheThirtyFirstClosesItAndGPSRestartsAfter5s) {
  vrxtest::CScriptedPort at, nmea;
  // More answers than the start, stop and restart commands use up, so the AT side does not run dry
  // and blur the result.
  for (int i = 0; i < 40; ++i) at.m_dqBlocks.push_back(kOK);
  vrxtest::CScriptedModemPorts ports(MDT_05C6_9215, &at, &nmea);
  const SDropGuard guard = DropAtEnd();
  vrxtest::CWaitCountingManager& manager = Manager(&ports);
  manager.SetGPSSettings(true, false, 0);
  manager.ActivateGPS();
  ASSERT_TRUE(manager.IsNMEAChannelOpen());
  Step(2000LL * 1000);  // the first read
  // 29 more reads after the first make 30, the last count at which the port is kept.
  for (int i = 1; i < 30; ++i) Step(1000LL * 1000);
  EXPECT_EQ(30, manager.GetNMEAReadFailures());
  EXPECT_TRUE(manager.IsNMEAChannelOpen());
  EXPECT_FALSE(Logged("Too many NMEA receive failures (31)."));
  {
    // The lock ends with this block, before the next Step() has the observer record again on this
    // same thread.
    std::lock_guard<std::mutex> lock(m_observer.m_mtx);
    ASSERT_EQ(30u, m_observer.m_vEmptyReads.size());
    EXPECT_EQ(30, m_observer.m_vEmptyReads.back());
  }
  // Emptied so that what follows shows just the commands of the shutdown; it is emptied again
  // before the restart for the same reason.
  at.m_sSent.clear();
  Step(1000LL * 1000);  // the 31st
  EXPECT_TRUE(Logged("Too many NMEA receive failures (31)."));
  EXPECT_FALSE(manager.IsNMEAChannelOpen());
  EXPECT_FALSE(manager.IsGPSStarted());
  EXPECT_EQ("AT+QGPSEND\r", at.m_sSent);
  at.m_sSent.clear();
  // 4.9 s after the shutdown nothing may have been sent. The further 0.1 s completes the 5 s,
  // which pins the delay from both sides.
  Step(4900LL * 1000);
  EXPECT_EQ("", at.m_sSent);
  Step(100LL * 1000);  // 5 s later: activated again
  EXPECT_NE(std::string::npos, at.m_sSent.find("AT+QGPS=1\r")) << at.m_sSent;
  EXPECT_TRUE(manager.IsGPSStarted());
  EXPECT_TRUE(manager.IsNMEAChannelOpen());
  Drop();
}

TEST_F(ATModemGPSTest, ThreeHundredSecondsWithoutAFixReactivateGPS) {
  vrxtest::CScriptedPort at, nmea;
  for (int i = 0; i < 40; ++i) at.m_dqBlocks.push_back(kOK);
  // A receiver that answers every second without a fix.
  const std::string sNoFix = "$GPGGA,123519.00,,,,,0,00,99.9,,M,,M,,*6A\r\n";
  // One sentence for each read, and more than 300 s need, so the limit on empty reads does not
  // step in before the one on missing fixes.
  for (int i = 0; i < 400; ++i) nmea.m_dqBlocks.push_back(sNoFix);
  vrxtest::CScriptedModemPorts ports(MDT_05C6_9215, &at, &nmea);
  const SDropGuard guard = DropAtEnd();
  vrxtest::CWaitCountingManager& manager = Manager(&ports);
  manager.SetGPSSettings(true, false, 0);
  manager.ActivateGPS();
  const long long llStarted = m_clock.GetMonotonicMicroseconds();
  // The start commands are cleared away, so the first AT text to appear belongs to the
  // reactivation and ends the loop below.
  at.m_sSent.clear();
  Step(2000LL * 1000);
  // The 400 s bound ends the loop if GPS is not reactivated, and the upper limit on llAfter then
  // fails.
  while (at.m_sSent.empty() && m_clock.GetMonotonicMicroseconds() - llStarted < 400LL * 1000 * 1000)
    Step(1000LL * 1000);
  const long long llAfter = m_clock.GetMonotonicMicroseconds() - llStarted;
  EXPECT_GE(llAfter, CModemConnectionManagement::kNoFixReactivationUs);
  // The 3 s of slack allow for the coarse steps: the clock moves a whole second at a time, so the
  // reactivation is seen at the first read past the limit.
  EXPECT_LE(llAfter, CModemConnectionManagement::kNoFixReactivationUs + 3LL * 1000 * 1000);
  // Stopped, then started again (the reactivation's own start commands).
  EXPECT_EQ(0u, at.m_sSent.find("AT+QGPSEND\r")) << at.m_sSent;
  EXPECT_NE(std::string::npos, at.m_sSent.find("AT+QGPS=1\r")) << at.m_sSent;
  EXPECT_TRUE(manager.IsGPSStarted());
  EXPECT_EQ(0, manager.GetNMEAReadFailures());
  Drop();
}

TEST_F(ATModemGPSTest, ThreeHundredSecondsOfATQueriesWithoutAFixReactivateGPS) {
  vrxtest::CScriptedPort at;
  at.m_dqBlocks = {"\r\n!CUSTOM: \r\nGPSENABLE  0x01\r\n\r\nOK\r\n", kOK};  // enabled, tracking
  // Each query takes two blocks, so 400 last for 200 queries; at one query every 3 s, 300 s need
  // about 100.
  for (int i = 0; i < 400; ++i) at.m_dqBlocks.push_back("\r\nERROR\r\n");  // no count, no position
  vrxtest::CScriptedModemPorts ports(MDT_1199_683C, &at, nullptr);
  const SDropGuard guard = DropAtEnd();
  vrxtest::CWaitCountingManager& manager = Manager(&ports);
  manager.SetGPSSettings(true, false, 0);
  manager.ActivateGPS();
  ASSERT_TRUE(manager.IsGPSStarted());
  EXPECT_NE(std::string::npos, Jobs().find("Query location"));
  const long long llStarted = m_clock.GetMonotonicMicroseconds();
  at.m_sSent.clear();
  // Waits for the stop command itself, not for the first text as with the NMEA port, because here
  // the queries fill m_sSent all along.
  while (at.m_sSent.find("AT!GPSEND=0\r") == std::string::npos &&
         m_clock.GetMonotonicMicroseconds() - llStarted < 400LL * 1000 * 1000)
    Step(3000LL * 1000);
  const long long llAfter = m_clock.GetMonotonicMicroseconds() - llStarted;
  EXPECT_GE(llAfter, CModemConnectionManagement::kNoFixReactivationUs);
  EXPECT_LE(llAfter, CModemConnectionManagement::kNoFixReactivationUs + 4LL * 1000 * 1000);
  // Every query before it asked both and reported a missing location.
  EXPECT_EQ(0u, at.m_sSent.find("AT!GPSSATINFO?\rAT!GPSLOC?\r"));
  std::lock_guard<std::mutex> lock(m_observer.m_mtx);
  // One query every 3 s makes about 100 in 300 s; 99 leaves room for one at the edge.
  EXPECT_GE(m_observer.m_iMissing, 99);
}

// Fills the buffer by hand and calls the read directly, with no clock step, to reach the case
// where no room is left for new bytes.
TEST_F(ATModemGPSTest, AFullBufferIsEmptiedWithItsWarning) {
  vrxtest::CScriptedPort at, nmea;
  for (int i = 0; i < 10; ++i) at.m_dqBlocks.push_back(kOK);
  const std::string sSentence = "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n";
  nmea.m_dqBlocks.push_back(sSentence);
  vrxtest::CScriptedModemPorts ports(MDT_05C6_9215, &at, &nmea);
  const SDropGuard guard = DropAtEnd();
  vrxtest::CWaitCountingManager& manager = Manager(&ports);
  manager.SetGPSSettings(true, false, 0);
  manager.ActivateGPS();
  SNMEAContext& context = manager.GetNMEAContext();
  // Filler without a line end or a "$", filled to the last byte, so there is no sentence in it for
  // the parser to take out and make room.
  std::memset(context.m_pBuffer.get(), 'x', SNMEAContext::BUFFER_SIZE);
  context.m_iLength = SNMEAContext::BUFFER_SIZE;
  manager.ReceiveNextNMEABuffer("test");
  EXPECT_TRUE(Logged("NMEA buffer is full (4096 bytes) - reseting buffer."));
  // Emptied, then the read's bytes at its start.
  EXPECT_EQ(static_cast<int>(sSentence.size()), context.m_iLength);
  EXPECT_EQ(0, std::memcmp(context.m_pBuffer.get(), "$GPGSA", 6));
  Drop();
}

}  // namespace
