// The board's modems: attached USB devices (a sysfs tree under the test's
// unit root) against the modem tables, the threads and port paths they get,
// the port and PPP delegate, the diagnostics capture (real programs through
// the machine-actions seam), the behaviour's modem requests and the
// wireless-sensor dongle's wire. The managers are the recording fakes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/AppAdminControl.h"
#include "app/ModemCommandsThreadDelegate.h"
#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "app/UsbDevicesList.h"
#include "app/WirelessSensorWire.h"
#include "core/FileSystem.h"
#include "core/PreciseTimer.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "recording/MediaRecorderConfiguration.h"
#include "support/app/modem_fakes.h"
#include "support/core/recording_xml_logger.h"
#include "support/core/scoped_test_logger.h"
#include "support/platform/fresh_unit_root.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CFakeModemFactory;

// Turns a fixed device path into its place under the test's own root, so that files written by a
// test and paths expected from the device agree.
std::string Unit(const std::string& sFixed) { return mu::UnitPath(sFixed); }

// The ASSERT ends only this helper when the write fails. The failure is recorded, but the calling
// test goes on.
void WriteUnitFile(const std::string& sFixed, const std::string& sText) {
  vrxtest::MakeParentFolders(Unit(sFixed));
  ASSERT_TRUE(vrxtest::WriteFile(Unit(sFixed), sText));
}

// A device is known by two small text files, each ending in a newline as sysfs writes them. Adding
// a device changes nothing in a list that was already read, so call this before ReadList.
void AddUSBDevice(const std::string& sName, const std::string& sVendor, const std::string& sProduct) {
  WriteUnitFile("/sys/bus/usb/devices/" + sName + "/idVendor", sVendor + "\n");
  WriteUnitFile("/sys/bus/usb/devices/" + sName + "/idProduct", sProduct + "\n");
}

// Device nodes prefix0 .. prefix(n-1) under the unit root.
void AddNodes(const std::string& sPrefix, int iFirst, int iCount) {
  // The numbers run from iFirst to iFirst + iCount - 1: ("/dev/ttyUSB", 0, 14) makes ttyUSB0 to
  // ttyUSB13. They are plain empty files, enough for a check that the node exists; the ports
  // themselves are fakes.
  for (int i = iFirst; i < iFirst + iCount; ++i) WriteUnitFile(sPrefix + std::to_string(i), "");
}

// The paths the delegate of each AT thread was given, as one line per modem.
std::string PortsLine(IModemInterfacesManager& interfaces) {
  // The script gets just the interface, while the paths are on the concrete delegate. The cast is
  // to a reference, so an object of another type throws std::bad_cast instead of giving null.
  auto& delegate = dynamic_cast<CModemCommandsThreadDelegate&>(interfaces);
  return "type " + std::to_string(delegate.GetModemDeviceType()) + " AT=" + delegate.GetATPortPath() +
         " Data=" + delegate.GetDataPortPath() + " NMEA=" + delegate.GetNMEAPortPath();
}

// Fixture with one device wired to recording fakes. The device holds plain pointers to the
// fixture's members and the modem threads call back into the fixture, so the threads have to end
// before any member is destroyed.
class RevarazModems : public ::testing::Test {
 protected:
  RevarazModems() : m_pDevice(new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>()) {
    // The fixture's own reference, given back in the destructor. The device is reference counted,
    // so it must not be deleted directly.
    m_pDevice->AddRef();
    m_pDevice->SetConnectionParams(&m_Params);
    m_pDevice->SetLogger(&m_XMLLog);
    m_pDevice->SetModemManagersFactory(&m_Factory);
    m_pDevice->SetProgParams(&m_ProgParams);
    m_pDevice->SetAdminControl(&m_Admin);
    // Runs on the modem threads, several at once when there are several modems, hence the lock
    // around the set. It notes the paths first and then asks for all three connections, so a port
    // that has a path shows up in the factory's records.
    m_Factory.m_fnScript = [this](IModemInterfacesManager& interfaces, SApplicationConnectionParams*) {
      {
        std::lock_guard<std::mutex> lock(m_mtxSeen);
        m_setSeenPorts.insert(PortsLine(interfaces));
      }
      (void)interfaces.GetATConnection();
      (void)interfaces.GetDataConnection();
      (void)interfaces.GetNMEAConnection();
    };
  }
  // The destructor body runs before the members are destroyed, so the threads are gone while the
  // factory, logs and parameters they use still exist. Release comes last, as the wait needs the
  // device.
  ~RevarazModems() override {
    EndModemThreads();
    m_pDevice->Release();
  }

  // Terminates the device and waits for its modem threads.
  void EndModemThreads() {
    // Tests call this before reading the logs, and the destructor calls it again. The flag makes
    // the second call do nothing, also when the first wait failed, so a stuck thread costs one
    // timeout and not two.
    if (m_bEnded) return;
    m_bEnded = true;
    m_pDevice->Terminate();
    EXPECT_TRUE(m_pDevice->WaitForModemThreadsToEnd(30000));
  }
  // The list is a snapshot of the devices present at this moment. A test may change the tree later
  // without affecting threads started from the returned copy.
  CUSBDevicesList ReadList() {
    CUSBDevicesList list;
    EXPECT_TRUE(list.Update());
    return list;
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::set<std::string> SeenPorts() {
    std::lock_guard<std::mutex> lock(m_mtxSeen);
    return m_setSeenPorts;
  }
  std::vector<std::string> OpenedPorts() {
    std::vector<std::string> v;
    for (auto* pPort : m_Factory.Ports())
      for (const std::string& s : pPort->m_Log.Lines()) v.push_back(s);
    // The threads open their ports in no fixed order, so the lines are sorted to be comparable.
    // The sort is by text, which puts ttyUSB10 before ttyUSB2; expected lists have to be sorted
    // the same way.
    std::sort(v.begin(), v.end());
    return v;
  }
  // Looks for the text in the XML log only, without checking the level. Messages that go to the
  // text log are checked through m_TextLog.
  bool Warned(const std::string& sText) { return !m_XMLLog.Find(sText).empty(); }

  // Declared first, so it is built before the other members and destroyed after them. Paths made
  // by Unit depend on it.
  vrxtest::CFreshUnitRoot m_Root;
  vrxtest::CScopedTestLogger m_TextLog;
  vrxtest::CRecordingXMLLogger m_XMLLog;
  CFakeModemFactory m_Factory;
  SApplicationConnectionParams m_Params;
  CProgParams m_ProgParams;
  CAppAdminControl m_Admin;
  CRevarazCaptureDevice* m_pDevice;
  // Set as soon as the ending begins, not when the wait has succeeded.
  bool m_bEnded = false;
  // Guards m_setSeenPorts, which the modem threads fill while the test's thread may read it.
  std::mutex m_mtxSeen;
  std::set<std::string> m_setSeenPorts;
};

// Each modem of type 1 takes a block of seven ttyUSB numbers, with NMEA at offset 2, AT at 3 and
// data at 4. The first block starts at 0 and gives 2, 3 and 4; the second starts at 7 and gives 9,
// 10 and 11. Fourteen nodes cover both.
TEST_F(RevarazModems, TwoModemsOfOnePrefixGetConsecutiveBlocksInListOrder) {
  AddUSBDevice("1-1", "1199", "683c");
  AddUSBDevice("1-2", "1199", "683c");
  AddNodes("/dev/ttyUSB", 0, 14);
  const CUSBDevicesList list = ReadList();
  EXPECT_EQ(m_pDevice->Modems().StartModemCommandThreads(list), 2);
  // The same list goes to both starters. This modem belongs to the AT side, so the QMI side has to
  // leave it alone or two threads would drive one modem.
  EXPECT_EQ(m_pDevice->Modems().StartQMIModemThreads(list), 0);
  // The records are read only after the threads have ended. Before that the last lines, such as
  // ReleaseResources(), could still be absent.
  EndModemThreads();

  // A set, because either thread may run its script first.
  EXPECT_EQ(SeenPorts(),
            (std::set<std::string>{"type 1 AT=" + Unit("/dev/ttyUSB3") + " Data=" + Unit("/dev/ttyUSB4") +
                                       " NMEA=" + Unit("/dev/ttyUSB2"),
                                   "type 1 AT=" + Unit("/dev/ttyUSB10") + " Data=" + Unit("/dev/ttyUSB11") +
                                       " NMEA=" + Unit("/dev/ttyUSB9")}));
  std::vector<std::string> vExpected;
  for (int i : {2, 3, 4, 9, 10, 11}) vExpected.push_back("Open(" + Unit("/dev/ttyUSB" + std::to_string(i)) + ")");
  std::sort(vExpected.begin(), vExpected.end());
  EXPECT_EQ(OpenedPorts(), vExpected);

  ASSERT_EQ(m_Factory.ATManagers().size(), 2u);
  // The order matters here: every setter and switch comes before Manage(), and the resources are
  // released after it has ended. The scanner and the main scheduler are null because the fixture
  // gives the device neither.
  for (auto* pManager : m_Factory.ATManagers())
    EXPECT_EQ(pManager->m_Log.Lines(),
              (std::vector<std::string>{"SetCaptureDevice(set)", "SetNetworkScanner(null)", "SetModemInterfaces(set)",
                                        "SetConnectionParams(set)", "SetMainScheduler(null)",
                                        "SetSendingScheduler(set)", "SetNoNMEAConnection(1)", "EnableModem(1)",
                                        "EnableGPS(1)", "EnableModemDebug(0)", "Manage()", "Manage() ended",
                                        "ReleaseResources()"}));
  EXPECT_TRUE(m_Factory.QMIManagers().empty());
}

// This modem is type 10, with data on ttyACM0 and AT on ttyACM3. The ttyUSB nodes are present to
// show that a modem's ports are looked up under its own prefix only.
TEST_F(RevarazModems, TheTelitModemHasNoNMEAPortAndOwnsTheACMNodes) {
  AddUSBDevice("1-1", "1bc7", "0021");
  AddNodes("/dev/ttyACM", 0, 7);
  AddNodes("/dev/ttyUSB", 0, 4);  // another prefix's nodes are not its own
  // Has to be set before the threads are started, because the start is what asks for the
  // diagnostics.
  m_Params.m_bModemDiagnostics = true;
  const CUSBDevicesList list = ReadList();
  EXPECT_EQ(m_pDevice->Modems().StartModemCommandThreads(list), 1);
  EndModemThreads();
  EXPECT_EQ(SeenPorts(), (std::set<std::string>{"type 10 AT=" + Unit("/dev/ttyACM3") + " Data=" +
                                                Unit("/dev/ttyACM0") + " NMEA="}));
  EXPECT_EQ(OpenedPorts(),
            (std::vector<std::string>{"Open(" + Unit("/dev/ttyACM0") + ")", "Open(" + Unit("/dev/ttyACM3") + ")"}));
  // The NMEA path is empty because this type has no such port, which differs from a port whose
  // node is missing. Only the latter is worth a warning.
  EXPECT_FALSE(Warned("Missing NMEA channel file: "));
  // Diagnostics were asked for beside the modem (this unit has no recordings area).
  EXPECT_TRUE(m_TextLog.Contains("No recording path, will not perform modem diagnostics."));
}

// A missing node does not stop the modem. With only ttyUSB3 present the AT port at offset 3 is
// usable, while data at 4 and NMEA at 2 stay empty, and the thread is still started and counted.
TEST_F(RevarazModems, MissingNodesLeaveTheirPortsEmptyWithAWarning) {
  AddUSBDevice("1-1", "1199", "683c");
  WriteUnitFile("/dev/ttyUSB3", "");
  const CUSBDevicesList list = ReadList();
  EXPECT_EQ(m_pDevice->Modems().StartModemCommandThreads(list), 1);
  EndModemThreads();
  EXPECT_EQ(SeenPorts(), (std::set<std::string>{"type 1 AT=" + Unit("/dev/ttyUSB3") + " Data= NMEA="}));
  EXPECT_TRUE(Warned("Missing data channel file: " + Unit("/dev/ttyUSB4")));
  EXPECT_TRUE(Warned("Missing NMEA channel file: " + Unit("/dev/ttyUSB2")));
  EXPECT_FALSE(Warned("Missing AT channel file: " + Unit("/dev/ttyUSB3")));
  // The script asked for all three connections, so this also shows that an empty path opens
  // nothing.
  EXPECT_EQ(OpenedPorts(), (std::vector<std::string>{"Open(" + Unit("/dev/ttyUSB3") + ")"}));
}

// This modem appears in the tables of both sides, and the interface type decides which one takes
// it. Exactly one side may start it: the default and MIT_QMI give a QMI thread, MIT_AT_PPP an AT
// thread.
TEST_F(RevarazModems, ADualModeModemRunsOneWayByTheInterfaceType) {
  struct SCase {
    EModemInterfaceType eType;
    int iATThreads;
    int iQMIModems;
  };
  // Each case needs its own device: run them as separate devices on one tree.
  AddUSBDevice("1-1", "2c7c", "0125");
  AddNodes("/dev/ttyUSB", 0, 4);
  const CUSBDevicesList list = ReadList();
  for (const SCase& c : {SCase{MIT_DEFAULT, 0, 1}, SCase{MIT_AT_PPP, 1, 0}, SCase{MIT_QMI, 0, 1}}) {
    // Factory and parameters live for one pass of the loop and the device points to them, so the
    // device is ended and released within the same pass.
    CFakeModemFactory factory;
    SApplicationConnectionParams params;
    params.m_eModemInterfaceType = c.eType;
    auto* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
    pDevice->AddRef();
    pDevice->SetConnectionParams(&params);
    pDevice->SetModemManagersFactory(&factory);
    EXPECT_EQ(pDevice->Modems().StartModemCommandThreads(list), c.iATThreads) << c.eType;
    EXPECT_EQ(pDevice->Modems().StartQMIModemThreads(list), c.iQMIModems) << c.eType;
    pDevice->Terminate();
    ASSERT_TRUE(pDevice->WaitForModemThreadsToEnd(30000));
    pDevice->Release();
    // Read after the device has been released: the factory keeps the records of the fakes it made.
    EXPECT_EQ(static_cast<int>(factory.ATManagers().size()), c.iATThreads);
    ASSERT_EQ(static_cast<int>(factory.Drivers().size()), c.iQMIModems);
    if (c.iQMIModems == 1) {
      // The driver gets its AT path, modem type and instance before it is connected to the
      // manager, and its last call is the release of its resources.
      EXPECT_EQ(factory.Drivers()[0]->m_Log.Lines(),
                (std::vector<std::string>{"SetSocketListener(null)", "SetATPortPath(" + Unit("/dev/ttyUSB2") + ")",
                                          "SetModemType(15)", "SetInstanceIndex(0)", "SetConnectionManagement(set)",
                                          "ReleaseAllResources()"}));
      // A QMI manager is given a modem interface, where an AT manager gets the set of port
      // interfaces. Its last call sets that interface back to null, so it no longer points to the
      // driver when the thread is done.
      EXPECT_EQ(factory.QMIManagers()[0]->m_Log.Lines(),
                (std::vector<std::string>{"SetCaptureDevice(set)", "SetNetworkScanner(null)",
                                          "SetModemInterface(set)", "SetConnectionParams(set)",
                                          "SetMainScheduler(null)", "SetSendingScheduler(set)", "EnableModem(1)",
                                          "EnableGPS(1)", "EnableModemDebug(0)", "Manage()", "Manage() ended",
                                          "SetModemInterface(null)"}));
    }
  }
}

// Instance numbers follow the list and not the order in which the test adds the devices. Device
// 2-1 is added first, yet instance 0 goes to 1-1, the 68a2 modem of type 3. No ttyUSB nodes exist
// here, so a QMI modem's AT path is handed on without looking for its node.
TEST_F(RevarazModems, QMIModemsGetInstancesInListOrderAndTheModemDebugSwitch) {
  AddUSBDevice("2-1", "1199", "9071");
  AddUSBDevice("1-1", "1199", "68a2");
  AddUSBDevice("1-2", "1bc7", "1201");
  m_ProgParams.m_bModemDebug = true;
  const CUSBDevicesList list = ReadList();
  EXPECT_EQ(m_pDevice->Modems().StartQMIModemThreads(list), 3);
  EndModemThreads();
  std::set<std::string> setDrivers;
  for (auto* pDriver : m_Factory.Drivers()) {
    std::string sLine;
    // Keeps only the AT path, the modem type and the instance index. Lines not starting with "Set"
    // fall out, and so do the listener and management setters, which would be the same for each
    // driver. The trailing space is part of the expected text.
    for (const std::string& s : pDriver->m_Log.Lines())
      if (s.compare(0, 3, "Set") == 0 && s.find("Listener") == std::string::npos &&
          s.find("Management") == std::string::npos)
        sLine += s + " ";
    setDrivers.insert(sLine);
  }
  // Compared as a set, since the threads may create their drivers in any order.
  EXPECT_EQ(setDrivers, (std::set<std::string>{
                            "SetATPortPath(" + Unit("/dev/ttyUSB2") + ") SetModemType(3) SetInstanceIndex(0) ",
                            "SetATPortPath() SetModemType(11) SetInstanceIndex(1) ",
                            "SetATPortPath(" + Unit("/dev/ttyUSB2") + ") SetModemType(6) SetInstanceIndex(2) "}));
  // The other tests leave this switch alone and see EnableModemDebug(0), so the 1 comes from
  // m_bModemDebug.
  for (auto* pManager : m_Factory.QMIManagers()) EXPECT_TRUE(pManager->m_Log.Has("EnableModemDebug(1)"));
}

TEST_F(RevarazModems, TheManagersFollowTheBehavioursModemAndGPSSwitches) {
  AddUSBDevice("1-1", "1199", "683c");
  AddNodes("/dev/ttyUSB", 0, 7);
  // Zero modems are reached, as none runs yet. The device still has to remember the switch,
  // because the manager started later must begin with EnableGPS(0).
  ASSERT_EQ(m_pDevice->EnableModemsGPS(false), 0);
  const CUSBDevicesList list = ReadList();
  // The manager registered itself as the device's modem: the behaviour's
  // switches reach it.
  m_Factory.m_fnScript = [this](IModemInterfacesManager&, SApplicationConnectionParams*) {
    // Called from the modem's own thread while its manager is registered, so exactly one modem is
    // reached. The script has to be replaced before the start, as the thread may run it at once.
    EXPECT_EQ(m_pDevice->EnableModems(false), 1);
  };
  EXPECT_EQ(m_pDevice->Modems().StartModemCommandThreads(list), 1);
  EndModemThreads();
  ASSERT_EQ(m_Factory.ATManagers().size(), 1u);
  const std::vector<std::string> vLines = m_Factory.ATManagers()[0]->m_Log.Lines();
  auto itStart = std::find(vLines.begin(), vLines.end(), "EnableModem(1)");
  ASSERT_NE(itStart, vLines.end());
  // The start passes both remembered switches one after the other: modems were still on, GPS was
  // already off.
  EXPECT_EQ(*(itStart + 1), "EnableGPS(0)");
  // The start itself passed EnableModem(1), so the 0 can only come from the script's call.
  EXPECT_NE(std::find(vLines.begin(), vLines.end(), "EnableModem(0)"), vLines.end());
}

// ---- The delegate on its own ----------------------------------------------------------------

class ModemDelegate : public RevarazModems {
 protected:
  // Builds a delegate with no thread behind it, so the tests below call it directly and in a fixed
  // order. Its type is the one that messages call "modem type 1".
  ModemDelegate()
      : m_pDelegate(new AutoDeleteThreadObjectImpl<CModemCommandsThreadDelegate>(
            m_pDevice, &m_Factory, std::make_shared<CModemThreadsGate>())) {
    m_pDelegate->AddRef();
    m_pDelegate->SetDevice(m_pDevice);
    m_pDelegate->SetModemDeviceType(MDT_1199_683C);
  }
  // Runs before the base destructor, so the delegate gives back the device before the fixture
  // does. The pointer is null when a test has already released the delegate itself.
  ~ModemDelegate() override {
    if (m_pDelegate) m_pDelegate->Release();
  }
  CModemCommandsThreadDelegate* m_pDelegate;
};

// Some modems use one node for both commands and data. Opening it twice would give two connections
// on one line, so equal paths have to lead to one connection whichever is asked for first.
TEST_F(ModemDelegate, TheDataPortOnTheATNodeIsTheATConnection) {
  const std::string sNode = Unit("/dev/ttyUSB3");
  m_pDelegate->SetATPortPath(sNode);
  m_pDelegate->SetDataPortPath(sNode);
  // Asked first for data: one connection is opened, and shared.
  IConnection* pData = m_pDelegate->GetDataConnection();
  ASSERT_NE(pData, nullptr);
  EXPECT_EQ(m_pDelegate->GetATConnection(), pData);
  EXPECT_EQ(m_pDelegate->GetDataConnection(), pData);
  ASSERT_EQ(m_Factory.Ports().size(), 1u);
  EXPECT_EQ(m_Factory.Ports()[0]->m_Log.Lines(), (std::vector<std::string>{"Open(" + sNode + ")"}));

  // Asked first for AT, as the managers do: the same.
  auto* pOther = new AutoDeleteThreadObjectImpl<CModemCommandsThreadDelegate>(m_pDevice, &m_Factory, nullptr);
  pOther->AddRef();
  pOther->SetATPortPath(sNode);
  pOther->SetDataPortPath(sNode);
  IConnection* pAT = pOther->GetATConnection();
  ASSERT_NE(pAT, nullptr);
  EXPECT_EQ(pOther->GetDataConnection(), pAT);
  // One port from the first delegate and one from this one. Sharing within a delegate does not
  // reach across to another.
  EXPECT_EQ(m_Factory.Ports().size(), 2u);
  pOther->Release();  // releases the shared connection twice, once per slot
}

// A failed open returns null but keeps the port object. The next request tries that same object
// again, so two requests give one port with two Open lines, and one warning for each attempt.
TEST_F(ModemDelegate, APortThatFailsToOpenIsRetriedOnTheSameObject) {
  const std::string sNode = Unit("/dev/ttyUSB2");
  m_Factory.m_setFailingPorts = {sNode};
  m_pDelegate->SetNMEAPortPath(sNode);
  EXPECT_TRUE(m_pDelegate->HasNMEAInterface());
  EXPECT_FALSE(m_pDelegate->HasATInterface());
  EXPECT_EQ(m_pDelegate->GetATConnection(), nullptr);  // no AT port: nothing made
  EXPECT_EQ(m_pDelegate->GetNMEAConnection(), nullptr);
  EXPECT_EQ(m_pDelegate->GetNMEAConnection(), nullptr);
  ASSERT_EQ(m_Factory.Ports().size(), 1u);
  EXPECT_EQ(m_Factory.Ports()[0]->m_Log.Lines(), (std::vector<std::string>{"Open(" + sNode + ")", "Open(" + sNode + ")"}));
  EXPECT_EQ(m_TextLog.Count(IBaseLogger::Warning, "Failed to open NMEA command connection port " + sNode +
                                                       " modem type 1"),
            2);
  // A port that cannot be opened does not make the delegate itself invalid.
  EXPECT_TRUE(m_pDelegate->IsValid());
  EXPECT_FALSE(m_pDelegate->Reset());
}

TEST_F(ModemDelegate, PPPSecretsFollowTheAuthenticationTypeAndStayOutOfTheLogs) {
  const std::string sPassword = "s3cr3t-Pw!";
  struct SCase {
    EPPPAuthType eType;
    const char* szFlags;
  };
  // The flags say which secrets get written: ANY writes both kinds, PAP and CHAP one each, NONE
  // neither. WriteSecrets is still called for NONE, with both flags off.
  const SCase aCases[] = {{PPP_AUTH_ANY, "pap,chap"}, {PPP_AUTH_PAP, "pap,-"}, {PPP_AUTH_CHAP, "-,chap"},
                          {PPP_AUTH_NONE, "-,-"}};
  const std::string sData = Unit("/dev/ttyUSB4");
  for (const SCase& c : aCases) {
    CFakeModemFactory factory;
    auto* pDelegate = new AutoDeleteThreadObjectImpl<CModemCommandsThreadDelegate>(m_pDevice, &factory, nullptr);
    pDelegate->AddRef();
    pDelegate->SetDataPortPath(sData);
    SApplicationConnectionParams params;
    params.m_wsUserName = L"ops";
    params.m_wsPassword = vrxtest::Wide(sPassword);
    params.m_ePPPAuthType = c.eType;
    EXPECT_FALSE(pDelegate->IsPPPOK());
    EXPECT_TRUE(pDelegate->StartPPP(params));
    EXPECT_TRUE(pDelegate->IsPPPOK());
    // A later start reuses the secrets written the first time.
    params.m_wsPassword = L"other";
    // The daemon is launched again, but the secrets are not: the expected log has one WriteSecrets
    // line, with the first password, followed by two LaunchDaemon lines.
    EXPECT_TRUE(pDelegate->StartPPP(params));
    pDelegate->StopPPP();
    EXPECT_FALSE(pDelegate->IsPPPOK());
    pDelegate->Release();
    // Read after the release, so that the destruction of the PPP object is in it too. StopPPP only
    // terminates the daemon; the object goes with the delegate.
    EXPECT_EQ(factory.m_pPPPLog->Lines(),
              (std::vector<std::string>{"CreatePPP", "WriteSecrets(ops," + sPassword + "," + c.szFlags + ")",
                                        "LaunchDaemon(" + sData + ")", "LaunchDaemon(" + sData + ")",
                                        "Terminate(instant)", "~PPP"}));
  }
  // Both logs have gathered the messages of all four cases by now, so one pass at the end covers
  // them together.
  for (const std::string& sLine : m_TextLog.Lines()) EXPECT_EQ(sLine.find(sPassword), std::string::npos) << sLine;
  for (const auto& message : m_XMLLog.Messages()) EXPECT_EQ(message.sText.find(sPassword), std::string::npos);
}

// The data port is checked before anything is created, so the first failure leaves the PPP log
// empty.
TEST_F(ModemDelegate, PPPNeedsADataPortAndWrittenSecrets) {
  SApplicationConnectionParams params;
  params.m_ePPPAuthType = PPP_AUTH_PAP;
  EXPECT_FALSE(m_pDelegate->StartPPP(params));
  EXPECT_TRUE(m_Factory.m_pPPPLog->Lines().empty());  // no daemon on no line
  EXPECT_TRUE(m_TextLog.Contains("No data port for PPP, modem type 1"));

  m_pDelegate->SetDataPortPath(Unit("/dev/ttyUSB4"));
  m_Factory.m_bSecretsFail = true;
  EXPECT_FALSE(m_pDelegate->StartPPP(params));
  EXPECT_FALSE(m_pDelegate->IsPPPOK());
  m_Factory.m_bSecretsFail = false;
  EXPECT_TRUE(m_pDelegate->StartPPP(params));  // written again, then launched
  // The failed write threw its PPP object away, hence ~PPP before the second CreatePPP. Keeping
  // the object could make a later start believe that the secrets were already written. There is no
  // closing ~PPP, as the delegate still lives.
  EXPECT_EQ(m_Factory.m_pPPPLog->Lines(),
            (std::vector<std::string>{"CreatePPP", "WriteSecrets(,,pap,-)", "~PPP", "CreatePPP",
                                      "WriteSecrets(,,pap,-)", "LaunchDaemon(" + Unit("/dev/ttyUSB4") + ")"}));
}

TEST_F(ModemDelegate, TheDelegateHoldsTheDeviceUntilItGoes) {
  // AddRef returns the new count, so one less is the count before the call, and the Release after
  // it undoes the probe. With a count of 2, AddRef gives 3 and iBefore becomes 2.
  const int iBefore = m_pDevice->AddRef() - 1;
  m_pDevice->Release();
  m_pDelegate->SetDevice(nullptr);  // ignored
  EXPECT_EQ(m_pDelegate->GetDevice(), m_pDevice);
  m_pDelegate->Release();
  // Cleared so that the fixture's destructor does not release the delegate a second time.
  m_pDelegate = nullptr;
  // Exactly one reference has come back, although the device was passed both to the constructor
  // and to SetDevice. Setting the same device again must not leave an extra one behind.
  EXPECT_EQ(m_pDevice->AddRef() - 1, iBefore - 1);
  m_pDevice->Release();
}

// ---- Behaviour requests -----------------------------------------------------------------------

TEST_F(RevarazModems, RediscoveryResetsTheDeviceAndTheOtherRequestsDoNothing) {
  // Taken first and compared at the end: these requests are answered quietly and must not be
  // counted as refused operations.
  const int iRefused = m_pDevice->RefusedOperations();
  m_pDevice->ScheduleModemRediscovery();
  const char* szMessage = nullptr;
  // The device does not reset itself here. It leaves the request with the admin control, where the
  // highest interest and its message are picked up.
  EXPECT_EQ(m_Admin.GetBestInterest(szMessage), ACI_RESET_DEVICE);
  EXPECT_STREQ(szMessage, "Modem Re-discovery");
  EXPECT_FALSE(m_pDevice->RestartCellular());
  SCaptureDeviceCommand command;
  EXPECT_EQ(m_pDevice->HandleTextMessage(command), 0);
  EXPECT_EQ(m_pDevice->RefusedOperations(), iRefused);
}

// ---- Diagnostics ------------------------------------------------------------------------------

class ModemDiagnostics : public RevarazModems {
 protected:
  // The recorder of machine actions is shared between tests, so actions left by an earlier one are
  // cleared before any are counted.
  ModemDiagnostics() {
    m_Config.m_wsRootDirectory = L"/media/card/vrx/Recordings/";
    m_pDevice->SetLocalRecorderConfig(&m_Config);
    vrxtest::Recorder().Clear();
  }
  ~ModemDiagnostics() override {
    // Ends a tool that may still be sleeping before the device goes. The switch below is shared as
    // well, so it is put back for the tests that follow.
    m_pDevice->Modems().TerminateDiagnostics();
    vrxtest::Recorder().SetRunProgramsForReal(false);
  }
  // Today's folder as the configuration makes it.
  std::string TodaysFolder() {
    // Worked out from the local time at the moment of the call, with the same configuration the
    // device uses. Only the full path is needed.
    mu::STimeComponents tc;
    mu::GetCurrentLocalTimeComponents(tc);
    std::wstring wsRelative;
    std::wstring wsFull;
    EXPECT_TRUE(m_Config.GetDirectoryForTime(FTC_RECORDING, tc, 0, wsRelative, wsFull));
    return mu::WideStringToNarrow(wsFull);
  }
  // A tool in the program folder that writes its arguments to a file and
  // then waits to be ended.
  std::string InstallTool(const std::string& sName) {
    // The script writes to a ".part" file and then renames it. A test that waits for the final
    // name therefore finds all the arguments there, not half of them. The exec replaces the shell
    // with sleep, so ending the started process ends the sleep too.
    const std::string sArgs = Unit("/var/tmp/" + sName + ".args");
    WriteUnitFile("/usr/velmarix/bin/" + sName,
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + sArgs + ".part'\nmv '" + sArgs + ".part' '" + sArgs +
                      "'\nexec sleep 30\n");
    EXPECT_EQ(::chmod(Unit("/usr/velmarix/bin/" + sName).c_str(), 0755), 0);
    // The script does not create this folder, so it has to exist before the tool runs.
    vrxtest::MakeParentFolders(sArgs);
    return sArgs;
  }
  CMediaRecorderConfiguration m_Config;
};

// An unsupported type must not use up the run's one capture. Each of the three calls reports its
// own missing option, and not that a capture was already made.
TEST_F(ModemDiagnostics, ModemsWithoutACaptureOnlyGetTheFolder) {
  for (EModemDeviceType eType : {MDT_TYPE_2, MDT_12D1_1404, MDT_05C6_9003}) {
    m_pDevice->Modems().StartModemDiagnostics(eType);
    EXPECT_TRUE(m_TextLog.Contains("Modem type " + std::to_string(eType) + " has no option for diagnostics."));
  }
  EXPECT_TRUE(mu::FileExists(TodaysFolder().c_str()));
  EXPECT_FALSE(m_pDevice->Modems().HasDiagnostics());
  EXPECT_TRUE(vrxtest::Recorder().Actions().empty());
}

TEST_F(ModemDiagnostics, NoRecordingsAreaNoCapture) {
  m_pDevice->SetLocalRecorderConfig(nullptr);
  m_pDevice->Modems().StartModemDiagnostics(MDT_1199_683C);
  EXPECT_TRUE(m_TextLog.Contains("No recording path, will not perform modem diagnostics."));
  m_pDevice->SetLocalRecorderConfig(&m_Config);
  // An empty root folder counts the same as no configuration at all. The second warning also shows
  // that a start turned down for want of a folder does not block the next attempt.
  m_Config.m_wsRootDirectory.clear();
  m_pDevice->Modems().StartModemDiagnostics(MDT_1199_683C);
  EXPECT_EQ(m_TextLog.Count(IBaseLogger::Warning, "No recording path, will not perform modem diagnostics."), 2);
  EXPECT_FALSE(m_pDevice->Modems().HasDiagnostics());
  EXPECT_TRUE(vrxtest::Recorder().Actions().empty());
}

TEST_F(ModemDiagnostics, TheSierraCaptureRunsTheScriptFromTheProgramFolderOncePerRun) {
  const std::string sArgs = InstallTool("dmcapture.sh");
  // From here on the recorded program is really started, which is the only way to see the
  // arguments as the tool receives them.
  vrxtest::Recorder().SetRunProgramsForReal(true);
  m_pDevice->Modems().StartModemDiagnostics(MDT_1199_68C0);
  ASSERT_TRUE(m_pDevice->Modems().HasDiagnostics());
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return mu::FileExists(sArgs.c_str()); }));
  const std::vector<std::string> vArgs = vrxtest::SplitLines(vrxtest::ReadFile(sArgs));
  ASSERT_EQ(vArgs.size(), 7u);
  // The first six arguments are fixed. The seventh, the output file, contains the time and is
  // checked on its own.
  EXPECT_EQ(std::vector<std::string>(vArgs.begin(), vArgs.begin() + 6),
            (std::vector<std::string>{"-l", "-d", Unit("/dev/ttyUSB0"), "-f",
                                      Unit("/usr/velmarix/bin/MC7xxx_All.sqf"), "-o"}));
  const std::string sPrefix = TodaysFolder() + "/dmlog_";
  EXPECT_EQ(vArgs[6].compare(0, sPrefix.size(), sPrefix), 0) << vArgs[6];
  // Only the length is compared, because the time in the name differs from run to run.
  EXPECT_EQ(vArgs[6].size(), sPrefix.size() + std::string("00_00_00.dml").size()) << vArgs[6];
  const std::vector<std::string> vActions = vrxtest::Recorder().Actions();
  ASSERT_EQ(vActions.size(), 1u);
  // Only the start of the action is compared, since the rest holds the changing file name.
  EXPECT_EQ(vActions[0].substr(0, std::string("start /bin/sh " + Unit("/usr/velmarix/bin/dmcapture.sh")).size()),
            "start /bin/sh " + Unit("/usr/velmarix/bin/dmcapture.sh"));

  // One capture per run, running or not.
  m_pDevice->Modems().TerminateDiagnostics();
  // The capture has ended and another modem type is asked for, yet it is still turned down: what
  // counts is that one was started, not that one is running.
  m_pDevice->Modems().StartModemDiagnostics(MDT_1199_683C);
  EXPECT_TRUE(m_TextLog.Contains("No additional modem diagnostics will be performed at the same time."));
  EXPECT_EQ(vrxtest::Recorder().Actions().size(), 1u);
}

TEST_F(ModemDiagnostics, TheQuectelCaptureRunsItsToolWithTheModemsStartFile) {
  struct SCase {
    EModemDeviceType eType;
    const char* szStartFile;
  };
  for (const SCase& c : {SCase{MDT_05C6_9215, "diag_start_ec20.dat"}, SCase{MDT_2C7C_0125, "diag_start_ec25.dat"}}) {
    // A fresh device for each case, because one device makes just one capture in its life.
    auto* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
    pDevice->AddRef();
    pDevice->SetLocalRecorderConfig(&m_Config);
    // Both cases use the same arguments file. The old one is removed before the start, otherwise
    // the wait would be met at once by the arguments of the case before.
    const std::string sArgs = InstallTool("QXDM.exe");
    (void)std::remove(sArgs.c_str());
    vrxtest::Recorder().SetRunProgramsForReal(true);
    pDevice->Modems().StartModemDiagnostics(c.eType);
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return mu::FileExists(sArgs.c_str()); }));
    EXPECT_EQ(vrxtest::SplitLines(vrxtest::ReadFile(sArgs)),
              (std::vector<std::string>{"-f", Unit(std::string("/usr/velmarix/bin/") + c.szStartFile), "-s",
                                        TodaysFolder()}));
    pDevice->Modems().TerminateDiagnostics();
    pDevice->Release();
  }
  // A tool that does not start is still this run's one capture.
  vrxtest::Recorder().SetRunProgramsForReal(false);
  m_pDevice->Modems().StartModemDiagnostics(MDT_2C7C_0121);
  EXPECT_TRUE(m_TextLog.Contains("Failed to start Quectel DM Log."));
  // Unlike a missing folder or an unsupported type, a start that failed does use up the capture.
  EXPECT_TRUE(m_pDevice->Modems().HasDiagnostics());
}

// ---- The wireless-sensor dongle ---------------------------------------------------------------

class CFakeSensorExtension : public IWirelessSensorExtension, public IWebServerExtension, public ISetPortValueByName {
 public:
  // This fake writes each setup call to its log, so the tests can check both which calls were made
  // and their order. Pointers appear only as set or null.
  void SetCaptureDevice(CCaptureDeviceBehaviorBase* p) override { m_Log.Add("SetCaptureDevice(" + vrxtest::PtrText(p) + ")"); }
  void SetMessagingProtocol(IHubBase* p, IScheduler*) override {
    m_Log.Add("SetMessagingProtocol(" + vrxtest::PtrText(p) + ")");
  }
  void SetConnectionsProvider(INetworkConnectionsProvider* p) override {
    m_Log.Add("SetConnectionsProvider(" + vrxtest::PtrText(p) + ")");
  }
  void SetWireConnection(IConnection* p) override {
    // Kept without a reference, so a test may use it only while the device that made the wire
    // still exists.
    m_pWire = p;
    m_Log.Add("SetWireConnection(" + vrxtest::PtrText(p) + ")");
  }
  void SetLogger(IXMLLogger* p) override { m_Log.Add("SetLogger(" + vrxtest::PtrText(p) + ")"); }
  bool Start() override {
    m_Log.Add("Start()");
    return m_bStarts;
  }
  void Close() override { m_Log.Add("Close()"); }
  // The fake is its own web extension, which lets a test check by address that the device hands
  // out this very object.
  IWebServerExtension* GetWebExtension() override { return this; }
  ISetPortValueByName* GetPortValueSetter() override { return this; }
  bool Get(IWebServerExtContext*, const char*, bool) override { return false; }
  bool Post(IWebServerExtContext*, const char*, const void*, int) override { return false; }
  bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override { return false; }
  void ReleasePrivateData(void*) override {}
  void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}
  bool SetPortValue(const wchar_t*, int) override { return false; }

  vrxtest::CLineLog m_Log;
  IConnection* m_pWire = nullptr;
  bool m_bStarts = true;
};

class CFakeSensorFactory : public IWirelessSensorExtensionFactory {
 public:
  // Gives back the factory's own reference, if an extension was made at all.
  ~CFakeSensorFactory() {
    if (m_pMade) m_pMade->Release();
  }
  IWirelessSensorExtension* CreateWirelessSensorExtension() override {
    m_pMade = new AutoDeleteThreadObjectImpl<CFakeSensorExtension>();
    m_pMade->m_bStarts = m_bStarts;
    // Two references: one goes to the caller with the returned pointer, the other stays with the
    // factory, so the log can still be read after the device has let go. Set m_bStarts before the
    // creation, as it is copied there.
    m_pMade->AddRef();
    m_pMade->AddRef();
    return m_pMade;
  }
  CFakeSensorExtension* m_pMade = nullptr;
  bool m_bStarts = true;
};

TEST_F(RevarazModems, NoDongleNoExtension) {
  CFakeSensorFactory factory;
  m_pDevice->SetWirelessSensorFactory(&factory);
  AddUSBDevice("1-1", "1199", "683c");
  CUSBDevicesList list = ReadList();
  EXPECT_FALSE(m_pDevice->Modems().LookForWirelessSensorWire(list));
  // Without the dongle in the list the factory is not even asked.
  EXPECT_EQ(factory.m_pMade, nullptr);
}

// The extension is made and fully wired before the device file is opened. When the open fails,
// Start() is not called and the extension is not offered as a web extension.
TEST_F(RevarazModems, TheDongleWithoutItsDeviceFileIsWiredButNotStarted) {
  CFakeSensorFactory factory;
  m_pDevice->SetWirelessSensorFactory(&factory);
  AddUSBDevice("1-3", "8392", "8794");
  CUSBDevicesList list = ReadList();
  EXPECT_FALSE(m_pDevice->Modems().LookForWirelessSensorWire(list));
  EXPECT_TRUE(m_TextLog.Contains("Found Velmarix USB Wireless Sensor Device!"));
  // The 2 is the errno for a file that does not exist.
  EXPECT_TRUE(m_TextLog.Contains("Failed to open file \"" + Unit("/dev/DIVU0") + "\": 2 "));
  ASSERT_NE(factory.m_pMade, nullptr);
  EXPECT_EQ(factory.m_pMade->m_Log.Lines(),
            (std::vector<std::string>{"SetCaptureDevice(set)", "SetMessagingProtocol(null)",
                                      "SetConnectionsProvider(null)", "SetWireConnection(set)", "SetLogger(set)"}));
  EDeviceAccessLevel eLevel = DAL_UNDEFINED;
  EXPECT_EQ(m_pDevice->GetWebExtension(0, eLevel), nullptr);
}

// With the device file present, the result follows what Start() returned. In both passes the
// extension is registered and its wire connected, also when Start() said no.
TEST_F(RevarazModems, TheDongleIsRegisteredAndStartedOnItsDeviceFile) {
  for (bool bStarts : {true, false}) {
    CFakeSensorFactory factory;
    factory.m_bStarts = bStarts;
    auto* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
    pDevice->AddRef();
    pDevice->SetWirelessSensorFactory(&factory);
    pDevice->SetLogger(&m_XMLLog);
    AddUSBDevice("1-3", "8392", "8794");
    WriteUnitFile("/dev/DIVU0", "");
    CUSBDevicesList list = ReadList();
    EXPECT_EQ(pDevice->Modems().LookForWirelessSensorWire(list), bStarts);
    ASSERT_NE(factory.m_pMade, nullptr);
    EXPECT_EQ(factory.m_pMade->m_Log.Lines(),
              (std::vector<std::string>{"SetCaptureDevice(set)", "SetMessagingProtocol(null)",
                                        "SetConnectionsProvider(null)", "SetWireConnection(set)", "SetLogger(set)",
                                        "Start()"}));
    EDeviceAccessLevel eLevel = DAL_UNDEFINED;
    // The extension has several base classes, so the cast picks the address of the right one for
    // the comparison.
    EXPECT_EQ(pDevice->GetWebExtension(0, eLevel), static_cast<IWebServerExtension*>(factory.m_pMade));
    EXPECT_EQ(eLevel, DAL_ACTIVE);
    ASSERT_NE(factory.m_pMade->m_pWire, nullptr);
    EXPECT_EQ(factory.m_pMade->m_pWire->GetConnectionStatus(), IConnection::ConnectionConnected);
    // Closing has to reach both sides, the extension through Close() and the wire, which must
    // report itself disconnected. The wire is read before the device is released, while it still
    // exists.
    pDevice->Modems().CloseWirelessSensor();
    EXPECT_TRUE(factory.m_pMade->m_Log.Has("Close()"));
    EXPECT_EQ(factory.m_pMade->m_pWire->GetConnectionStatus(), IConnection::ConnectionDisconnected);
    pDevice->Release();
  }
}

}  // namespace
