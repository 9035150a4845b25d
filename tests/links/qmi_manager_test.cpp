// The QMI manager against the QMI modem model (scripts/qmi_sim.py): start-up,
// the UIM state and card status roads with PIN and PUK, registration, the data
// call with its failed first start, the network interface's set-up and its
// undoing, disabling with a start pending, and the end of Manage; checked by
// the model's transcript, by what reached the device interface and by the
// manager's warnings and status texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "records/ConnectionParameters.h"
#include "support/core/recording_xml_logger.h"
#include "support/device/test_board.h"
#include "support/links/qmi_manager_fixture.h"

namespace {

using vrxtest::CRigQMIManager;

// The board with the modem status texts it showed.
class CStatusBoard : public vrxtest::CTestBoard {
 public:
  void DisplayModemStatus(const char* szText) override {
    std::lock_guard<std::mutex> lock(m_mtxShown);
    m_vShown.emplace_back(szText);
  }
  int Shown(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mtxShown);
    return static_cast<int>(std::count(m_vShown.begin(), m_vShown.end(), s));
  }

 private:
  std::mutex m_mtxShown;
  std::vector<std::string> m_vShown;
};

int Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

bool Has(const std::vector<std::string>& v, const std::string& s) { return Count(v, s) > 0; }

// The first n requests of one service ("2:").
std::vector<std::string> OfService(const std::vector<std::string>& v, const std::string& sService, size_t n) {
  std::vector<std::string> vOf;
  for (const std::string& s : v)
    if (s.compare(0, sService.size(), sService) == 0 && vOf.size() < n) vOf.push_back(s);
  return vOf;
}

// The index of the first s at or after iFrom, or -1.
int IndexOf(const std::vector<std::string>& v, const std::string& s, int iFrom = 0) {
  for (size_t i = static_cast<size_t>(iFrom); i < v.size(); ++i)
    if (v[i] == s) return static_cast<int>(i);
  return -1;
}

class QMIManagerTest : public vrxtest::CQMIManagerFixture<CStatusBoard> {
 protected:
  QMIManagerTest() {
    m_Params.m_wsAccessPointName = L"internet";
    m_Params.m_wsUserName = L"unit";
    m_Params.m_wsPassword = L"s3cretpw";
    m_Params.m_ePPPAuthType = PPP_AUTH_CHAP;
  }
};

TEST_F(QMIManagerTest, RegistersConnectsAfterAFailedStartAndEndsInLowPower) {
  bool bIndicated = false;
  Run(MDT_1199_68C0, {"--searching", "2", "--start-fail-once"}, [&](CRigQMIManager& m) {
    if (m.IsNetworkConnected() && !bIndicated) {
      bIndicated = m_Rig.m_Sim.Command("ind 3 0x0099 0102AB");
      return false;
    }
    return bIndicated && Warned("QMI Indication from service 3 message 0x0099: 0102AB");
  });
  const std::vector<std::string> v = Requests();
  // Start-up: identity, UIM reports, packet status (disconnected: no reset),
  // reports, capabilities, online; then the card, roaming and registration.
  // The model serves each service's file on its own, so the order holds
  // within a service.
  const std::vector<std::string> vDMS = {"2:0021", "2:0025", "2:0023", "2:0022", "2:0001", "2:0001",
                                         "2:0020", "2:002E", "2:0044", "2:0043", "2:003C"};
  const std::vector<std::string> vNAS = {"3:0002", "3:0003", "3:0033", "3:0022", "3:0024"};
  EXPECT_EQ(vDMS, OfService(v, "2:", vDMS.size()));
  EXPECT_EQ(vNAS, OfService(v, "3:", vNAS.size()));
  EXPECT_EQ("1:0022", OfService(v, "1:", 1).front());
  EXPECT_LT(IndexOf(v, "2:002E"), IndexOf(v, "2:0044"));
  EXPECT_LT(IndexOf(v, "2:003C"), IndexOf(v, "3:0033"));
  EXPECT_FALSE(Has(v, "1:0000"));
  EXPECT_EQ(1, m_Board.Shown("PS detached"));
  EXPECT_TRUE(Has(v, "3:0044"));  // no description: the PLMN name is asked
  EXPECT_TRUE(Warned("Current PLMN: MCC=262 MNC=1 Description=\"\""));
  // Two starts: the first ended with reason 14.
  EXPECT_EQ(2, Count(v, "1:0020"));
  EXPECT_EQ(1, m_Board.Shown("Net Start Err 14"));
  EXPECT_EQ(1, m_Board.Shown("Network Started"));
  // IPv4, the APN, user, password, CHAP (2), no autoconnect.
  const std::vector<std::string> vStarts = AreasOf(1, 0x0020);
  ASSERT_EQ(2u, vStarts.size());
  EXPECT_EQ("19010004" "140800696E7465726E6574" "170400756E6974" "1808007333637265747077" "16010002" "33010000",
            vStarts[0]);
  // Runtime settings as address texts, point-to-point on the interface.
  EXPECT_EQ((std::vector<std::string>{"SetupNetwork(10.0.0.10,8.8.8.8,,10.0.0.9,255.255.255.252)"}),
            m_Interface.Calls());
  EXPECT_TRUE(Warned("QMI IP Address: 10.0.0.10"));
  // The end: the call stopped with its handle, and low power.
  ASSERT_GE(v.size(), 2u);
  const std::vector<std::string> vLast = {v[v.size() - 2], v.back()};
  EXPECT_TRUE(Has(vLast, "1:0021") && Has(vLast, "2:002E")) << testing::PrintToString(v);
  EXPECT_EQ("01040078563412", AreasOf(1, 0x0021).back());
  EXPECT_EQ("010100" "01", AreasOf(2, 0x002E).back());
  // The password is in no log.
  EXPECT_EQ(std::string::npos, m_Logger.Dump().find("s3cretpw"));
}

TEST_F(QMIManagerTest, ADisconnectionUndoesTheInterfaceAndCallsAgain) {
  bool bSent = false;
  Run(MDT_1199_68C0, {"--searching", "0"}, [&](CRigQMIManager& m) {
    if (m.IsNetworkConnected() && !bSent) bSent = m_Rig.m_Sim.Command("disconnect");
    return bSent && m.IsNetworkConnected() && m_Interface.Calls().size() >= 3;
  });
  EXPECT_EQ((std::vector<std::string>{"SetupNetwork(10.0.0.10,8.8.8.8,,10.0.0.9,255.255.255.252)", "NetworkDown()",
                                      "SetupNetwork(10.0.0.10,8.8.8.8,,10.0.0.9,255.255.255.252)"}),
            m_Interface.Calls());
  const std::vector<std::string> v = Requests();
  // The drop stopped the call before the new start.
  const int iStop = IndexOf(v, "1:0021");
  ASSERT_GE(iStop, 0);
  EXPECT_GT(IndexOf(v, "1:0020", iStop), iStop);
  EXPECT_TRUE(Warned("Stopping data network"));
}

TEST_F(QMIManagerTest, DisablingWithAStartPendingAbortsItBeforeLowPower) {
  bool bDisabled = false;
  Run(MDT_1199_68C0, {"--searching", "0", "--silent-start"}, [&](CRigQMIManager& m) {
    if (m.GetPendingStartTransaction() != -1 && !bDisabled) {
      bDisabled = true;
      m.EnableModem(false);
      return false;
    }
    return bDisabled && Count(m_Rig.Requests(), "2:002E") >= 2;
  });
  const std::vector<std::string> v = Requests();
  const int iStart = IndexOf(v, "1:0020");
  const int iAbort = IndexOf(v, "1:0002");
  ASSERT_GE(iStart, 0);
  ASSERT_GT(iAbort, iStart);
  // The low power comes after the abort (the one request that waits).
  const std::vector<std::string> vModes = AreasOf(2, 0x002E);
  ASSERT_GE(vModes.size(), 2u);
  // The abort names the start's transaction.
  const auto vFrames = vrxtest::ReadQMIFrames(m_Rig.Transcript());
  int iStartTransaction = -1;
  for (const auto& f : vFrames)
    if (f.chFrom == 'U' && f.Service() == 1 && f.MessageID() == 0x0020) iStartTransaction = f.Transaction();
  char szArea[16];
  snprintf(szArea, sizeof szArea, "010200%02X%02X", iStartTransaction & 255, iStartTransaction >> 8);
  EXPECT_EQ(szArea, AreasOf(1, 0x0002).front());
  EXPECT_EQ("01010001", AreasOf(2, 0x002E)[1]);
}

// Every frame of a whole call, as libqmi-glib decodes it: the unit's
// requests carry the service, message, transaction and TLVs the unit meant,
// and the model's replies and indications what the model meant.
TEST_F(QMIManagerTest, EveryFrameOfACallDecodesInLibqmi) {
  Run(MDT_1199_68C0, {"--searching", "1"}, [&](CRigQMIManager& m) { return m.IsNetworkConnected(); });
  std::string sPrintable;
  EXPECT_EQ(std::vector<std::string>(), vrxtest::CompareWithLibqmi(m_Rig.Transcript(), &sPrintable));
  // libqmi reads the runtime settings' address 0A 00 00 0A as the unit does.
  EXPECT_NE(std::string::npos, sPrintable.find("\"IPv4 Address\" (0x1e)")) << sPrintable;
  EXPECT_NE(std::string::npos, sPrintable.find("translated = 167772170"));
  EXPECT_EQ(qmi::IP4LEToString(167772170u), "10.0.0.10");
  EXPECT_TRUE(Has(m_Interface.Calls(), "SetupNetwork(10.0.0.10,8.8.8.8,,10.0.0.9,255.255.255.252)"));
}

// ---- SIM ----------------------------------------------------------------------------------------

TEST_F(QMIManagerTest, AWrongPINGoesOnceToTheCard) {
  m_Params.m_SIMConfig.m_wsPIN = L"9999";
  Run(MDT_1199_68A2, {"--pin", "1234", "--locked", "pin"},
      [&](CRigQMIManager&) { return Count(m_Rig.Requests(), "2:002B") >= 3; });
  const std::vector<std::string> v = Requests();
  EXPECT_EQ(1, Count(v, "2:0028"));
  EXPECT_LT(IndexOf(v, "2:003C"), IndexOf(v, "2:0028"));  // the card's ICCID first
  EXPECT_EQ("01060001" "04" "39393939", AreasOf(2, 0x0028).front());
  EXPECT_TRUE(Warned("SIM PIN was refused before: not sent again until the setting changes."));
  // The card's PIN status after the try: verify retries 2 (of 3).
  EXPECT_TRUE(Warned("SIM PIN1 status \"enabled, not verified\" verify retries 2 unblock retries 10"));
  EXPECT_FALSE(Has(v, "3:0022"));
}

TEST_F(QMIManagerTest, CodesOfTheWrongFormAreNeverSent) {
  m_Params.m_SIMConfig.m_wsPIN = L"12\"4";
  Run(MDT_1199_68A2, {"--pin", "1234", "--locked", "pin"},
      [&](CRigQMIManager&) { return Count(m_Rig.Requests(), "2:002B") >= 2; });
  EXPECT_FALSE(Has(Requests(), "2:0028"));
  EXPECT_TRUE(Warned("SIM PIN setting is not 4 to 8 digits: not sent."));
}

TEST_F(QMIManagerTest, TheUIMServiceVerifiesPIN1WithItsSession) {
  m_Params.m_SIMConfig.m_wsPIN = L"1234";
  Run(MDT_1199_68C0, {"--pin", "1234", "--locked", "pin"},
      [&](CRigQMIManager&) { return Has(m_Rig.Requests(), "3:0022"); });
  const std::vector<std::string> v = Requests();
  EXPECT_EQ(1, Count(v, "11:0026"));
  // Session: card 0 + 6, no application identifier; then index 1 and the PIN.
  EXPECT_EQ("010200" "0600" "020600" "0104" "31323334", AreasOf(11, 0x0026).front());
  EXPECT_TRUE(Warned("UIM State: Locked"));
  EXPECT_TRUE(Warned("Card application type: USIM"));
  EXPECT_TRUE(Warned("PIN-1 State:enabled not verified; retries:3; puk-retries:10"));
  EXPECT_TRUE(Warned("Modem IMSI: 262011234567890"));
}

TEST_F(QMIManagerTest, TheBlockedPINTakesThePUKOnce) {
  m_Params.m_SIMConfig.m_wsPIN = L"1234";
  m_Params.m_SIMConfig.m_wsPUK = L"12345678";
  Run(MDT_1199_68C0, {"--pin", "1111", "--puk", "12345678", "--locked", "puk"},
      [&](CRigQMIManager&) { return Has(m_Rig.Requests(), "3:0022"); });
  const std::vector<std::string> v = Requests();
  EXPECT_EQ(1, Count(v, "11:0027"));
  EXPECT_EQ(0, Count(v, "11:0026"));
  EXPECT_EQ("010200" "0600" "020F00" "0108" "3132333435363738" "04" "31323334", AreasOf(11, 0x0027).front());
}

TEST_F(QMIManagerTest, WithoutTheUIMStateQueryAPseudoIMSIFromTheHomeNetwork) {
  m_Params.m_eModemConfigMethod = MCM_AUTOMATIC;
  Run(MDT_1199_68C0, {"--no-uim-state", "--no-imsi-file"},
      [&](CRigQMIManager&) { return Has(m_Rig.Requests(), "3:0022"); });
  const std::vector<std::string> v = Requests();
  EXPECT_TRUE(Has(v, "11:002F"));
  EXPECT_EQ(2, Count(v, "11:0020"));  // both IMSI file paths
  EXPECT_TRUE(Has(v, "3:0025"));
  EXPECT_TRUE(Warned("Modem IMSI: 20810")) << m_Logger.Dump();
  EXPECT_TRUE(Warned("Home network: SFR"));
  const std::vector<std::string> vReads = AreasOf(11, 0x0020);
  EXPECT_EQ("010300060141" "020700076F04003F207F" "030400" "00000000", vReads[0]);
  EXPECT_EQ("010300060141" "020700076F04003FFF7F" "030400" "00000000", vReads[1]);
}

TEST_F(QMIManagerTest, ConfigurationNoneStaysInLowPower) {
  m_Params.m_eModemConfigMethod = MCM_NONE;
  const long long llStart = m_Clock.GetMonotonicMicroseconds();
  Run(MDT_1199_68C0, {}, [&](CRigQMIManager&) { return m_Clock.GetMonotonicMicroseconds() - llStart > 5000000; });
  const std::vector<std::string> v = Requests();
  EXPECT_TRUE(Warned("Modem configuration is set to 'None'."));
  EXPECT_EQ("2:002E", v.front());
  EXPECT_EQ("01010001", AreasOf(2, 0x002E).front());
  for (const std::string& s : AreasOf(2, 0x002E)) EXPECT_EQ("01010001", s);
  EXPECT_FALSE(Has(v, "2:0044"));
  EXPECT_FALSE(Has(v, "3:0024"));
}

}  // namespace
