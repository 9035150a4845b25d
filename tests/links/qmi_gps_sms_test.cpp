// The QMI manager's GPS, SMS and temperatures against the QMI modem model
// (scripts/qmi_sim.py): GPS started over PDS or LOC with the requests of each
// modem type, a recorded NMEA log streamed as reports reaching the device's
// parser whole (positions against pynmea2), the intake's hand-over edges,
// messages sent as SMS-SUBMIT PDUs (read back by python3-gammu) and received
// from both storages into the device's text commands, the thermal sensors
// and the vendor temperature; and every frame of such a run in libqmi.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/Scheduler.h"
#include "records/ConnectionParameters.h"
#include "support/core/recording_xml_logger.h"
#include "support/device/test_board.h"
#include "support/links/gps_board.h"
#include "support/links/qmi_manager_fixture.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CRigQMIManager;

const std::string kTools = std::string(VRX_SOURCE_DIR) + "/tests/links/qmi_gps_sms_tools.py";
const std::string kDriveLog = std::string(VRX_SOURCE_DIR) + "/tests/data/links/qmi_drive.nmea";

using vrxtest::CGPSBoard;

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// An indication of service:message with the TLVs (type, value bytes).
std::vector<unsigned char> Indication(int iService, int iMessage,
                                      const std::vector<std::pair<int, std::string>>& vTLVs) {
  std::string sArea;
  for (const auto& tlv : vTLVs) {
    sArea += static_cast<char>(tlv.first);
    sArea += static_cast<char>(tlv.second.size() & 0xFF);
    sArea += static_cast<char>(tlv.second.size() >> 8);
    sArea += tlv.second;
  }
  std::vector<unsigned char> v(13 + sArea.size());
  v[0] = 1;
  qmi::Put16(v.data() + 1, static_cast<uint16_t>(v.size() - 1));
  v[4] = static_cast<unsigned char>(iService);
  v[6] = 4;
  qmi::Put16(v.data() + 9, static_cast<uint16_t>(iMessage));
  qmi::Put16(v.data() + 11, static_cast<uint16_t>(sArea.size()));
  memcpy(v.data() + 13, sArea.data(), sArea.size());
  return v;
}

std::string Bytes(std::initializer_list<int> l) {
  std::string s;
  for (int i : l) s += static_cast<char>(i);
  return s;
}

std::string Float(float f) {
  std::string s(4, '\0');
  memcpy(&s[0], &f, 4);
  return s;
}

class QMIGPSSMSTest : public vrxtest::CQMIManagerFixture<CGPSBoard> {
 protected:
  QMIGPSSMSTest() {
    m_Board.SetConnectionParams(&m_Params);
    m_Board.ChangeRecords([](SBehaviourRecords& r) {
      r.m_Config.m_bGPSEnable = true;
      r.m_Config.m_wsSMSCommandAuthCode = L"4711";
    });
  }
  ~QMIGPSSMSTest() override { m_Board.SetConnectionParams(nullptr); }
  // Runs the parse jobs the manager queued (the sending scheduler's thread
  // is the caller's here).
  void PollSending() { (void)m_pSending->Poll(); }
};

// ---- GPS ----------------------------------------------------------------------------------------

struct SStartCase {
  const char* szName;
  EModemDeviceType eType;
  int iCellularMode;
  std::vector<std::string> vSim;
  // Requests of the start in order ("svc:msg=area"), of the location service.
  std::vector<std::string> vStart;
  const char* szReports;  // the model's NMEA reports
};
void PrintTo(const SStartCase& c, std::ostream* pOut) { *pOut << c.szName; }

std::string Named(int iService, int iMessage, const std::string& sArea) {
  char sz[16];
  snprintf(sz, sizeof sz, "%d:%04X=", iService, iMessage);
  return sz + sArea;
}

// The latitudes and longitudes of the log's GGA sentences as pynmea2 reads
// them.
std::vector<std::pair<double, double>> PynmeaPositions() {
  std::string sOut;
  EXPECT_EQ(0, vrxtest::RunTool({"/usr/bin/python3", kTools, "nmea", kDriveLog}, &sOut));
  std::vector<std::pair<double, double>> v;
  std::istringstream in(sOut);
  for (double dLat = 0, dLon = 0; in >> dLat >> dLon;) v.emplace_back(dLat, dLon);
  return v;
}

class QMIGPSStartTest : public QMIGPSSMSTest, public testing::WithParamInterface<SStartCase> {};

TEST_P(QMIGPSStartTest, StartsGPSAndTheRecordedLogReachesTheParserWhole) {
  const SStartCase& c = GetParam();
  const std::vector<std::pair<double, double>> vGGA = PynmeaPositions();
  ASSERT_EQ(12u, vGGA.size());
  m_Board.ChangeRecords([&](SBehaviourRecords& r) { r.m_Config.m_iCellularLocationMode = c.iCellularMode; });
  // The model sends an epoch every 150 ms, as a receiver does each second;
  // a parse runs at each turn of the manager's loop (the sending
  // scheduler's thread is the manager's here). An epoch that comes while a
  // parse is pending is dropped, so the run ends at the last epoch's fix or,
  // should that have been dropped, 30 s after the stream began.
  bool bStreamed = false;
  const auto tpGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto tpStreamed = tpGiveUp;
  Run(c.eType, c.vSim, [&](CRigQMIManager& m) {
    if (m.IsNMEAIntakeOpen() && !bStreamed) {
      bStreamed = m_Rig.m_Sim.Command(std::string("nmea ") + c.szReports + " " + kDriveLog + " 150");
      tpStreamed = std::chrono::steady_clock::now();
    }
    PollSending();
    const auto v = m_Board.Positions();
    if (bStreamed && std::chrono::steady_clock::now() > tpStreamed + std::chrono::seconds(30)) return true;
    return !v.empty() && std::fabs(v.back().first - vGGA.back().first) < 1e-9 &&
           std::fabs(v.back().second - vGGA.back().second) < 1e-9;
  });
  // The start's requests to the location service, in order.
  const int iService = c.vStart.front()[0] == '1' ? 16 : 6;
  std::vector<std::string> vSent;
  for (const auto& f : vrxtest::ReadQMIFrames(m_Rig.Transcript()))
    if (f.chFrom == 'U' && f.Service() == iService)
      vSent.push_back(Named(iService, f.MessageID(), qmi::TLVAreaHex(f.vBytes.data())));
  ASSERT_GE(vSent.size(), c.vStart.size());
  EXPECT_EQ(c.vStart, std::vector<std::string>(vSent.begin(), vSent.begin() + c.vStart.size()));
  // Each position the parser gave is one of the log's, in the log's order,
  // to 1e-6 degrees: no sentence reached it cut or mixed with another.
  const auto vSeen = m_Board.Positions();
  ASSERT_GE(vSeen.size(), 3u) << "the 4.6 kB log is parsed in several hand-overs";
  size_t uAt = 0;
  for (const auto& seen : vSeen) {
    while (uAt < vGGA.size() &&
           !(std::fabs(seen.first - vGGA[uAt].first) < 1e-6 && std::fabs(seen.second - vGGA[uAt].second) < 1e-6))
      ++uAt;
    ASSERT_LT(uAt, vGGA.size()) << seen.first << " " << seen.second;
  }
  EXPECT_FALSE(Warned("Zero length NMEA report."));
  // The end of Manage withdrew the context; the model kept tracking until then.
  EXPECT_FALSE(m_pManager->IsNMEAParsePending());
}

INSTANTIATE_TEST_SUITE_P(
    Types, QMIGPSStartTest,
    testing::Values(
        SStartCase{"PDS_type5_base",
                   MDT_1199_68C0,
                   1,
                   {},
                   {Named(6, 0x0021, "010100" "01"), Named(6, 0x0001, "100100" "01" "140100" "01" "160100" "01"),
                    Named(6, 0x002A, "010A00" "01FF" "01000000" "1E000000"), Named(6, 0x0031, "010100" "01")},
                   "pds"},
        SStartCase{"PDS_type12_mask_rewritten",
                   MDT_05C6_9215,
                   0,
                   {"--nmea-config", "1F0001"},
                   {Named(6, 0x0021, "010100" "01"), Named(6, 0x0026, ""), Named(6, 0x0027, "010300" "FF0001"),
                    Named(6, 0x0001, "100100" "01" "140100" "01" "160100" "01"),
                    Named(6, 0x002A, "010A00" "00FF" "01000000" "1E000000"), Named(6, 0x0031, "010100" "01")},
                   "pds"},
        SStartCase{"PDS_type12_mask_kept",
                   MDT_05C6_9215,
                   2,
                   {"--nmea-config", "FF0001"},
                   {Named(6, 0x0021, "010100" "01"), Named(6, 0x0026, ""),
                    Named(6, 0x0001, "100100" "01" "140100" "01" "160100" "01"),
                    Named(6, 0x002A, "010A00" "02FF" "01000000" "1E000000")},
                   "pds"},
        SStartCase{"LOC_type14_none",
                   MDT_2C7C_0121,
                   0,
                   {},
                   {Named(16, 0x003E, "010400" "FF7F0000"), Named(16, 0x0021, "010800" "0400000000000000"),
                    Named(16, 0x004A, "010400" "04000000"), Named(16, 0x0022, "010100" "01")},
                   "loc"},
        SStartCase{"LOC_type6_assisted",
                   MDT_1199_9070,
                   2,
                   {},
                   {Named(16, 0x0021, "010800" "0400000000000000"), Named(16, 0x004A, "010400" "03000000"),
                    Named(16, 0x0022, "010100" "01")},
                   "loc"}),
    [](const testing::TestParamInfo<SStartCase>& info) { return std::string(info.param.szName); });

// The intake's edges, reports handed in on the manager's thread once GPS
// runs: each step's fill count, whether a parse is queued, the warning.
TEST_F(QMIGPSSMSTest, TheIntakeHandsOverPastAKilobyteDropsWhilePendingAndEmptiesWhenFull) {
  struct SStep {
    const char* szWhat;
    int iBytes;  // -1: the sending scheduler runs its jobs instead
    int iFill;
    bool bPending;
  };
  const std::vector<SStep> vSteps = {
      {"600 bytes", 600, 600, false},
      {"500 more: handed over", 500, 1100, true},
      {"while the parse is pending: dropped", 300, 1100, true},
      {"parsed and emptied", -1, 0, false},
      {"1000 bytes", 1000, 1000, false},
      {"3200 over 1000: emptied, kept, handed over", 3200, 3200, true},
      {"parsed", -1, 0, false},
      {"longer than the buffer: dropped", 4097, 0, false},
      {"empty: dropped", 0, 0, false},
  };
  std::vector<std::string> vSeen;
  Run(MDT_1199_68C0, {}, [&](CRigQMIManager& m) {
    if (!m.IsNMEAIntakeOpen() || !vSeen.empty()) return !vSeen.empty();
    for (const SStep& step : vSteps) {
      if (step.iBytes < 0) {
        PollSending();
      } else {
        const std::string sText(static_cast<size_t>(step.iBytes), 'x');
        const auto v = Indication(6, 0x0001, {{0x10, sText}});
        m.ProcessPositionReport(v.data(), 0x10);
      }
      vSeen.push_back(std::string(step.szWhat) + ": " + std::to_string(m.GetNMEAFill()) + " " +
                      (m.IsNMEAParsePending() ? "pending" : "open") + " queued " +
                      std::to_string(m_pSending->GetQueueLength()));
    }
    return true;
  });
  std::vector<std::string> vExpected;
  for (const SStep& step : vSteps)
    vExpected.push_back(std::string(step.szWhat) + ": " + std::to_string(step.iFill) + " " +
                        (step.bPending ? "pending" : "open") + " queued " + (step.bPending ? "1" : "0"));
  EXPECT_EQ(vExpected, vSeen);
  EXPECT_EQ(1, m_Logger.Count("NMEA buffer is full (1000 bytes) - reseting buffer."));
  EXPECT_EQ(1, m_Logger.Count("Zero length NMEA report."));
}

TEST_F(QMIGPSSMSTest, RefusedTrackingLeavesTheIntakeClosedAndDisablingStopsGPS) {
  Run(MDT_1199_68C0, {"--no-tracking"}, [&](CRigQMIManager& m) {
    if (!Has(Requests(), "6:0031")) return false;
    if (m.IsGPSEnabled()) m.EnableGPS(false);  // a job on its own scheduler
    return !m.IsGPSEnabled() && Has(Requests(), "6:0021") && AreasOf(6, 0x0021).size() >= 2;
  });
  EXPECT_FALSE(m_pManager->IsNMEAIntakeOpen());
  EXPECT_EQ(0, m_pSending->GetQueueLength());
  // The stop: reports off, tracking off, GPS off.
  const std::vector<std::string> vReports = AreasOf(6, 0x0001);
  ASSERT_EQ(2u, vReports.size());
  EXPECT_EQ("100100" "00" "140100" "00" "160100" "00", vReports[1]);
  EXPECT_EQ("010100" "00", AreasOf(6, 0x0031).back());
  EXPECT_EQ("010100" "00", AreasOf(6, 0x0021).back());
  EXPECT_TRUE(Has(m_Board.Shown(), "Disable GPS"));
}

// ---- SMS ----------------------------------------------------------------------------------------

struct SSendCase {
  const char* szName;
  std::vector<std::string> vSim;
  std::wstring wsNumber;
  EPhoneNumberType eType;
  std::wstring wsText;
  const char* szFormat;   // the raw message's format byte, null: nothing sent
  const char* szDecoded;  // gammu's number|text (UTF-8)
};
void PrintTo(const SSendCase& c, std::ostream* pOut) { *pOut << c.szName; }

class QMISMSSendTest : public QMIGPSSMSTest, public testing::WithParamInterface<SSendCase> {};

TEST_P(QMISMSSendTest, TheQueuedMessageLeavesAsARawSubmitPDU) {
  const SSendCase& c = GetParam();
  m_Board.QueueSMSMessage(c.wsNumber, c.eType, c.wsText);
  bool bSent = false;
  Run(MDT_1199_68C0, c.vSim, [&](CRigQMIManager& m) {
    // After the capabilities (the SIM's) were read.
    if (!Has(Requests(), "2:0020")) return false;
    if (!bSent) bSent = m.SendPhoneTextMessage() || true;
    return true;
  });
  const std::vector<std::string> vSends = AreasOf(5, 0x0020);
  if (!c.szFormat) {
    EXPECT_TRUE(vSends.empty());
    EXPECT_TRUE(Warned("SMS: the phone number is not 1 to 20 digits: not sent."));
    return;
  }
  ASSERT_EQ(1u, vSends.size());
  const std::string& sArea = vSends.front();
  // TLV 0x01: format, PDU length (16-bit), the PDU.
  ASSERT_GT(sArea.size(), 18u);
  EXPECT_EQ("01", sArea.substr(0, 2));
  EXPECT_EQ(c.szFormat, sArea.substr(6, 2));
  const int iLength = std::stoi(sArea.substr(10, 2) + sArea.substr(8, 2), nullptr, 16);
  const std::string sPDU = sArea.substr(12);
  EXPECT_EQ(static_cast<size_t>(2 * iLength), sPDU.size());
  std::string sDecoded;
  ASSERT_EQ(0, vrxtest::RunTool({"/usr/bin/python3", kTools, "submit", sPDU}, &sDecoded));
  EXPECT_EQ(c.szDecoded, sDecoded);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, QMISMSSendTest,
    testing::Values(SSendCase{"seven_bit_international", {}, L"+491711234567", PNT_FROM_NUMBER, L"Unit 7 at gate",
                              "06", "+491711234567|Unit 7 at gate"},
                    SSendCase{"ucs2_local", {}, L"5551234", PNT_LOCAL, L"Gr\u00FC\u00DFe \u0416", "06",
                              "5551234|Gr\xC3\xBC\xC3\x9F" "e \xD0\x96"},
                    SSendCase{"sim_not_supported_format_0", {"--no-sim"}, L"5551234", PNT_LOCAL, L"abc", "00",
                              "5551234|abc"},
                    SSendCase{"number_with_a_command_sends_nothing", {}, L"123\"\r+CFUN=0", PNT_LOCAL, L"abc",
                              nullptr, ""}),
    [](const testing::TestParamInfo<SSendCase>& info) { return std::string(info.param.szName); });

// The messages of both storages: read (without a mode first, as long as the
// modem takes that), logged with the command code masked, deleted, handed on.
struct SReceiveCase {
  const char* szName;
  std::vector<std::string> vExtraSim;
  std::vector<std::string> vReads;    // WMS 0x0022 areas in order
  std::vector<std::string> vDeletes;  // WMS 0x0024 areas in order
  bool bCommandRuns;
};
void PrintTo(const SReceiveCase& c, std::ostream* pOut) { *pOut << c.szName; }

class QMISMSReceiveTest : public QMIGPSSMSTest, public testing::WithParamInterface<SReceiveCase> {};

const char kCommandIndex3[] = "010500" "0003000000";
const char kUCS2Index8[] = "010500" "0108000000";

TEST_P(QMISMSReceiveTest, BothStoragesAreReadLoggedDeletedAndHandedOn) {
  const SReceiveCase& c = GetParam();
  std::string sCommand;
  ASSERT_EQ(0, vrxtest::RunTool({"/usr/bin/python3", kTools, "deliver", "+491711234567", "4711 smsip 5551234"},
                                &sCommand));
  sCommand = sCommand.substr(0, sCommand.find('\n'));
  std::vector<std::string> vSim = {"--searching", "0", "--sms", "0:3:" + sCommand, "--sms", "1:8:00480069"};
  vSim.insert(vSim.end(), c.vExtraSim.begin(), c.vExtraSim.end());
  Run(MDT_1199_68C0, vSim, [&](CRigQMIManager&) {
    const auto v = Requests();
    return std::count(v.begin(), v.end(), "5:0031") >= 2;
  });
  EXPECT_EQ((std::vector<std::string>{"010100" "00" "110100" "01", "010100" "01" "110100" "01"}), AreasOf(5, 0x0031));
  EXPECT_EQ(c.vReads, AreasOf(5, 0x0022));
  EXPECT_EQ(c.vDeletes, AreasOf(5, 0x0024));
  EXPECT_EQ(c.bCommandRuns ? L"5551234" : L"", m_Params.m_wsConnSMSPhoneNumber);
  const std::vector<vrxtest::SLoggedMessage> vReceived = m_Logger.Find("QMI SMS Received");
  if (c.bCommandRuns) {
    ASSERT_EQ(2u, vReceived.size());
    const vrxtest::SLoggedMessage& m = vReceived[0];
    EXPECT_EQ("Storage type,index,Encoding Type,Phone Number,International,Message", m.ParamNames());
    EXPECT_EQ("PDU/7-bit", m.Param("Encoding Type"));
    EXPECT_EQ("491711234567", m.Param("Phone Number"));
    EXPECT_EQ("**** smsip 5551234", m.Param("Message"));
    EXPECT_EQ("UCS-2", vReceived[1].Param("Encoding Type"));
    EXPECT_EQ("Hi", vReceived[1].Param("Message"));
    EXPECT_EQ("00480069", vReceived[1].Param("PDU"));
  }
  // No log line holds the code.
  for (const auto& m : m_Logger.Messages()) {
    EXPECT_EQ(std::string::npos, m.sText.find("4711")) << m.sText;
    for (const auto& p : m.vParameters) EXPECT_EQ(std::string::npos, p.second.find("4711")) << p.first;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modems, QMISMSReceiveTest,
    testing::Values(
        SReceiveCase{"read_without_mode",
                     {},
                     {kCommandIndex3, kUCS2Index8},
                     {"010100" "00" "100400" "03000000" "120100" "FF", "010100" "01" "100400" "08000000" "120100" "FF"},
                     true},
        SReceiveCase{"read_needs_a_mode_once",
                     {"--read-needs-mode"},
                     {kCommandIndex3, std::string(kCommandIndex3) + "100100" "01", std::string(kUCS2Index8) + "100100" "01"},
                     {"010100" "00" "100400" "03000000" "120100" "01", "010100" "01" "100400" "08000000" "120100" "01"},
                     true},
        SReceiveCase{"unreadable_deleted_mode_255_first",
                     {"--unreadable", "3", "--refuse-mode-255"},
                     // The failed read leaves the first try without a mode.
                     {kCommandIndex3, std::string(kCommandIndex3) + "100100" "01",
                      std::string(kCommandIndex3) + "100100" "00", kUCS2Index8},
                     {"010100" "00" "100400" "03000000" "120100" "FF", "010100" "00" "100400" "03000000",
                      "010100" "01" "100400" "08000000" "120100" "FF", "010100" "01" "100400" "08000000"},
                     false}),
    [](const testing::TestParamInfo<SReceiveCase>& info) { return std::string(info.param.szName); });

TEST_F(QMIGPSSMSTest, ANewMessageReportFetchesItAtOnce) {
  std::string sCommand;
  ASSERT_EQ(0, vrxtest::RunTool({"/usr/bin/python3", kTools, "deliver", "5550001", "4711 smsip 5559999"}, &sCommand));
  bool bReported = false;
  Run(MDT_1199_68C0, {"--searching", "0"}, [&](CRigQMIManager& m) {
    if (!bReported && Has(Requests(), "5:0001"))
      bReported = m_Rig.m_Sim.Command("sms 1 5 " + sCommand.substr(0, sCommand.find('\n')));
    return m_Logger.Count("QMI SMS Received") > 0;
  });
  EXPECT_TRUE(Warned("A new message reported at storage type 1 index 5"));
  EXPECT_EQ(L"5559999", m_Params.m_wsConnSMSPhoneNumber);
  EXPECT_EQ("100100" "01", AreasOf(5, 0x0001).front());  // reports asked at start-up
}

// ---- Temperatures -------------------------------------------------------------------------------

struct STemperatureCase {
  const char* szName;
  EModemDeviceType eType;
  std::vector<std::string> vSim;
  std::vector<std::pair<std::wstring, int>> vReadings;  // the readings once connected 20 s
  std::vector<std::wstring> vWithoutLimits;
};
void PrintTo(const STemperatureCase& c, std::ostream* pOut) { *pOut << c.szName; }

class QMITemperatureTest : public QMIGPSSMSTest, public testing::WithParamInterface<STemperatureCase> {};

TEST_P(QMITemperatureTest, TheQualityCheckReadsTheSensors) {
  const STemperatureCase& c = GetParam();
  Run(c.eType, c.vSim, [&](CRigQMIManager&) {
    for (const auto& reading : c.vReadings)
      if (m_Board.Thermometer(reading.first).iReading != reading.second) return false;
    return true;
  });
  for (const auto& reading : c.vReadings) {
    const CGPSBoard::SThermometer t = m_Board.Thermometer(reading.first);
    EXPECT_EQ(reading.second, t.iReading);
    EXPECT_EQ(-25, t.iMin);
    EXPECT_EQ(95, t.iMax);
  }
  for (const std::wstring& wsName : c.vWithoutLimits) {
    const CGPSBoard::SThermometer t = m_Board.Thermometer(wsName);
    EXPECT_EQ(-1000, t.iMin);
    EXPECT_EQ(-1000, t.iReading);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, QMITemperatureTest,
    testing::Values(STemperatureCase{"ts_sensors_type14",
                                     MDT_2C7C_0121,
                                     {"--searching", "0", "--sensors", "pa_therm0,modem_bcl_warning,xo_therm"},
                                     {{L"pa_therm0", 41}, {L"xo_therm", 41}},
                                     {L"modem_bcl_warning", L"Modem"}},
                    STemperatureCase{"vendor_byte_type5",
                                     MDT_1199_68C0,
                                     {"--searching", "0"},
                                     {{L"Modem", -10}},
                                     {}}),
    [](const testing::TestParamInfo<STemperatureCase>& info) { return std::string(info.param.szName); });

TEST_F(QMIGPSSMSTest, TheSensorListAndTheReportsAreChecked) {
  // Reports handed in directly: what reaches the device, what is refused.
  struct SReport {
    const char* szWhat;
    std::vector<std::pair<int, std::string>> vTLVs;
    const char* szWarning;  // null: a reading of iReading for "s1"
    int iReading;
  };
  const std::string sType0 = Bytes({0, 0, 0, 0});
  const std::vector<SReport> vReports = {
      {"41.7 truncated", {{0x01, Bytes({2}) + "s1"}, {0x02, sType0}, {0x10, Float(41.7f)}}, nullptr, 41},
      {"-3.9 towards zero", {{0x01, Bytes({2}) + "s1"}, {0x02, sType0}, {0x10, Float(-3.9f)}}, nullptr, -3},
      {"type 1", {{0x01, Bytes({2}) + "s1"}, {0x02, Bytes({1, 0, 0, 0})}, {0x10, Float(20)}},
       "Temperature sensor report type 1 was not recognized.", 0},
      {"no type", {{0x01, Bytes({2}) + "s1"}, {0x10, Float(20)}}, "Temperature sensor report missing type.", 0},
      {"no temperature", {{0x01, Bytes({2}) + "s1"}, {0x02, sType0}}, "Temperature sensor report missing temperature.",
       0},
      {"no sensor id", {{0x02, sType0}, {0x10, Float(20)}}, "Temperature sensor report missing sensor ID.", 0},
      {"empty sensor id", {{0x01, Bytes({0})}, {0x02, sType0}, {0x10, Float(20)}},
       "Temperature sensor report missing sensor ID.", 0},
      {"id longer than its TLV", {{0x01, Bytes({3}) + "s1"}, {0x02, sType0}, {0x10, Float(20)}},
       "Temperature report ID length 3 when TLV length is 3", 0},
      {"not a number", {{0x01, Bytes({2}) + "s1"}, {0x02, sType0}, {0x10, Float(std::nanf(""))}},
       "Temperature sensor report with an impossible temperature.", 0},
  };
  struct SSeen {
    bool bLogged;
    int iReading, iExpected;
    std::string sLog;
  };
  std::vector<SSeen> vSeen;
  Run(MDT_2C7C_0121, {"--sensors", "pa_therm0,modem_bcl_warning,xo_therm"}, [&](CRigQMIManager& m) {
    if (!Has(Requests(), "23:0020")) return false;
    // Reports handed in on the manager's thread while the device is its.
    int iExpected = -1000;
    for (const SReport& r : vReports) {
      m_Logger.Clear();
      const auto v = Indication(23, 0x0022, r.vTLVs);
      m.ProcessTemperatureSensorReport(v.data());
      if (!r.szWarning) iExpected = r.iReading;
      const bool bLogged = r.szWarning ? Warned(r.szWarning) : m_Logger.Messages().empty();
      vSeen.push_back({bLogged, m_Board.Thermometer(L"s1").iReading, iExpected, m_Logger.Dump()});
    }
    return true;
  });
  ASSERT_EQ(vReports.size(), vSeen.size());
  for (size_t i = 0; i < vSeen.size(); ++i) {
    EXPECT_TRUE(vSeen[i].bLogged) << vReports[i].szWhat << ": " << vSeen[i].sLog;
    EXPECT_EQ(vSeen[i].iExpected, vSeen[i].iReading) << vReports[i].szWhat;
  }
  EXPECT_EQ((std::vector<std::string>{"pa_therm0", "xo_therm"}), m_pManager->GetAcceptedSensors());
  const std::vector<std::string> vShown = m_Board.Shown();
  EXPECT_TRUE(Has(vShown, "Modem sensor 1: pa_therm0; Accepted: Yes"));
  EXPECT_TRUE(Has(vShown, "Modem sensor 2: modem_bcl_warning; Accepted: No"));
  EXPECT_TRUE(Has(vShown, "Modem sensor 3: xo_therm; Accepted: Yes"));
}

// Every frame of a run with GPS, SMS in and out and the sensors, as
// libqmi-glib decodes it.
TEST_F(QMIGPSSMSTest, EveryFrameDecodesInLibqmi) {
  m_Board.QueueSMSMessage(L"5551234", PNT_LOCAL, L"Gr\u00FC\u00DFe");
  bool bSent = false, bStreamed = false;
  Run(MDT_2C7C_0121, {"--searching", "0", "--sensors", "pa_therm0", "--sms", "0:2:00480069"},
      [&](CRigQMIManager& m) {
        if (!bSent && m.IsNMEAIntakeOpen()) {
          bSent = m.SendPhoneTextMessage() || true;
          (void)m.GetTemperatureFromSensors();
        }
        if (bSent && !bStreamed) bStreamed = m_Rig.m_Sim.Command("nmea loc " + kDriveLog);
        PollSending();
        return bStreamed && !m_Board.Positions().empty() && Has(Requests(), "5:0024");
      });
  std::string sPrintable;
  EXPECT_EQ(std::vector<std::string>(), vrxtest::CompareWithLibqmi(m_Rig.Transcript(), &sPrintable));
  // libqmi's names: LOC's NMEA types and reports, the raw message's format;
  // TS it knows by name only (its frames still decode above).
  for (const char* sz : {"\"Set NMEA Types\"", "\"NMEA String\"", "format = 'gsm-wcdma-point-to-point'",
                         "service = \"ts\""})
    EXPECT_NE(std::string::npos, sPrintable.find(sz)) << sz;
}

}  // namespace
