// The board's peripherals on one thread: the Bluetooth bring-up order and
// its failure lines against a recording stack, the motion sensors found by
// their sysfs folders, the PIR check by hardware version, and the serial
// line on a pseudo-terminal: the forwarding job's interval from the rate
// estimate, its start, stop and parameter changes, a full ring dropping
// the excess, Serial Port Out data and PTZ frames at the camera's rate.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/HardwareContext.h"
#include "app/RevarazCaptureDevice.h"
#include "core/UnitPaths.h"
#include "support/app/peripheral_rig.h"
#include "support/core/scoped_test_logger.h"
#include "support/transport/socket_test_support.h"
#include "support/device/test_board.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CCallLog;
using vrxtest::CRecordingBTStack;
using vrxtest::CRecordingSensors;
using vrxtest::CSerialLinePty;
using vrxtest::QueuedJobs;
using Rig = vrxtest::SPeripheralsRig<>;

// A text-log line at severity 2 (notices and warnings).
bool HasLine(vrxtest::CScopedTestLogger& log, const std::string& sText) { return log.HasLine("2 " + sText); }

// Creates the folder under the rig's unit root with its missing parents, one mkdir for each prefix
// of the path. The result of mkdir is ignored, because the upper prefixes usually exist already
// and fail with EEXIST; a real failure shows only when the later search does not find the folder.
void MakeFolder(const std::string& sFixedPath) {
  const std::string sPath = mu::UnitPath(sFixedPath);
  // Starting at 1 steps over the leading slash, so no empty prefix is passed. Running on to u ==
  // size() creates the last component too: "/a/b" gives "/a", then "/a/b".
  for (size_t u = 1; u <= sPath.size(); ++u) {
    if (u == sPath.size() || sPath[u] == '/') mkdir(sPath.substr(0, u).c_str(), 0755);
  }
}

// ---- Bluetooth ----------------------------------------------------------------------------------

const std::string kVRXServiceID = "431256A598F4E3BBC1D278665A39280D";
// Differs from the VRX ID in the last digit only, so a mix-up of the two services shows in the
// expected SDP lines and nowhere else.
const std::string kControlServiceID = "431256A598F4E3BBC1D278665A39280E";

// Member order matters here: the log is built first, then the stack that writes to it, then the
// rig that is given the stack. Destruction runs backwards, so the device drops its Bluetooth
// objects while the stack and the log still exist.
struct SBluetoothRig {
  explicit SBluetoothRig(int iDevice = 0) : stack(log, iDevice) {
    rig->SetBluetoothStack(&stack);
    rig->SetBinaryControl(rig.m_Hub.Get());
    // Set before the bring-up because the local name, the attribute server, the inquiry response
    // and the advertising data all take this name; the wide text comes back narrow in the recorded
    // calls.
    rig->ChangeRecords([](SBehaviourRecords& records) { records.m_Status.m_wsName = L"Unit 7"; });
  }
  CCallLog log;
  CRecordingBTStack stack;
  Rig rig{13};
};

// Compares the complete recorded sequence, so an added, dropped or moved call fails the test.
// Device number 3 instead of the default 0 proves that the number found by the stack is the one
// passed on to the later calls.
TEST(Peripherals, BluetoothBringUpOrder) {
  vrxtest::CScopedTestLogger text;
  SBluetoothRig bt(3);
  EXPECT_TRUE(bt.rig->Peripherals().LookForBluetooth());
  EXPECT_EQ(bt.rig->GetHCIDevice(), 3);
  // The RFCOMM servers start on channels 1 and 2, and the SDP records further down announce the
  // same numbers, 1 for VRX and 2 for device control. A change to one side needs the same change
  // to the other, or clients would be sent to the wrong server.
  const std::vector<std::string> vExpected = {
      "HCI.Open()",
      "HCI.FindDevice()",
      "Local.Open(3)",
      "HCI.Start(3)",
      "Local.ReadLocalSupportedFeatures()",
      "Local.DeleteStoredKeys()",
      "Local.SetAutoEventMask()",
      "Local.SetLocalName(Unit 7)",
      "Local.SetLEHostSupported(0,0)",
      "Local.EnableSimplePairing(1)",
      "Local.SetInquiryMode(2)",
      "Local.SetDefaultLinkPolicy(15)",
      "Local.SetClass(080520)",
      "Local.GetTransmitPowerLevel()",
      "Local.GetLETransmitPowerLevel()",
      "HCI.Accept(3)",
      "HCI.EnableScan(3,1,1)",
      "HCI.FindDevice()",
      "BT.CreateAttServer(device)",
      "Att.SetDeviceName(Unit 7)",
      "Att.SetConnectionManagement(hub)",
      "HCI.StartRFCommServer(3,1,1,protocol)",
      "HCI.StartRFCommServer(3,2,1,protocol)",
      "BT.CreateSDPServer(listener)",
      "SDP.AddSDPService()",
      "SDP.AddDeviceInformationService(0200928389870165)",
      "SDP.AddGATTService()",
      "SDP.AddRFCommService(VRX TCP," + kVRXServiceID + ",1)",
      "SDP.AddRFCommService(Device Control," + kControlServiceID + ",2)",
      "Local.SetExtInquiryResponse(Unit 7,4," + kVRXServiceID + ")",
      "Local.SetLEAdvertisingData(Unit 7,7)",
      "Local.EnableLEAdvertising(1)",
      "BT.CreateEventsHandler(device)",
  };
  EXPECT_EQ(bt.log.Calls(), vExpected);
  // These strings are compared with the text the device logs, so they have to change together with
  // it, spelling included.
  for (const char* sz : {"Found bluetooth device 3", "BT: Started device.", "BT: Set link mode to accept.",
                         "BT: Enabled scan.", "Created attribures server", "BT: Starting SDP Service"})
    EXPECT_TRUE(HasLine(text, sz)) << sz;
  // The device still holds its stack objects at this point; the exact count and its return to zero
  // are checked in BluetoothObjectsAreReleasedWithTheDevice.
  EXPECT_GT(bt.stack.OutstandingReferences(), 0);

  // Termination: the servers, the events handler, then the controller.
  bt.log.Clear();
  // DisconnectBluetooth writes the name of the stage it has reached into this pointer, so after a
  // full run it holds the last one, "bt-hci".
  const char* szStage = "";
  bt.rig->Peripherals().DisconnectBluetooth(szStage);
  EXPECT_STREQ(szStage, "bt-hci");
  // Both RFCOMM servers go before SDP and the attribute server, and the controller is opened again
  // just to be stopped. Stopping needs the device number, so the number is reset to -1 only after
  // it was used.
  EXPECT_EQ(bt.log.Calls(), (std::vector<std::string>{"RFComm1.Disconnect()", "RFComm2.Disconnect()",
                                                        "SDP.Disconnect()", "Att.Disconnect()", "HCI.Open()",
                                                        "HCI.Stop(3)"}));
  EXPECT_EQ(bt.rig->GetHCIDevice(), -1);
  bt.log.Clear();
  bt.rig->Peripherals().DisconnectBluetooth(szStage);  // once only
  EXPECT_TRUE(bt.log.Calls().empty());
}

// Each case makes one step fail and checks how far the bring-up goes on. A failure up to
// Local.Open ends it at once, while a server that cannot be created costs only the steps that
// depend on it, and the events handler is still asked for.
TEST(Peripherals, BluetoothFailuresAndTheirLines) {
  struct SCase {
    // Must hold at least one entry, since the first one names the case in the trace.
    std::vector<std::string> vFailing;
    // The result of LookForBluetooth, which tells that a controller was found and not that it
    // works: with Local.Open(0) failing it is still true.
    bool bFound;
    std::vector<std::string> vLines;       // text lines that must appear
    std::vector<std::string> vAbsent;      // calls that must not come
    std::string sLastCall;                 // the call the bring-up ends with
  };
  // The rig is built with its default device here, so the calls carry device number 0.
  const std::vector<SCase> cases = {
      {{"HCI.Open()"}, false, {}, {"HCI.FindDevice()"}, "HCI.Open()"},
      {{"HCI.FindDevice()"}, false, {}, {"Local.Open(0)"}, "HCI.FindDevice()"},
      {{"Local.Open(0)"}, true, {"Found bluetooth device 0"}, {"HCI.Start(0)"}, "Local.Open(0)"},
      {{"BT.CreateAttServer"},
       true,
       {"Failed to create attributes server"},
       {"SDP.AddGATTService()", "Att.SetDeviceName(Unit 7)"},
       "BT.CreateEventsHandler(device)"},
      {{"HCI.StartRFCommServer(0,1,1,protocol)", "HCI.StartRFCommServer(0,2,1,protocol)"},
       true,
       {"BT: Could not start VRX RFCOMM Server.", "BT: Could not start device control RFCOMM Server."},
       {"SDP.AddRFCommService(VRX TCP," + kVRXServiceID + ",1)",
        "SDP.AddRFCommService(Device Control," + kControlServiceID + ",2)"},
       "BT.CreateEventsHandler(device)"},
      {{"BT.CreateSDPServer"}, true, {"Could not create SDP server."}, {"SDP.AddSDPService()"},
       "BT.CreateEventsHandler(device)"},
      {{"BT.CreateEventsHandler"}, true, {"BT: Failed to create local device events handler."}, {},
       "BT.CreateEventsHandler(device)"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.vFailing.front());
    vrxtest::CScopedTestLogger text;
    // A new rig for each case, so failures set for one case do not reach the next. They have to be
    // set before the search, which runs the whole bring-up in one call.
    SBluetoothRig bt;
    for (const std::string& s : c.vFailing) bt.stack.Fail(s);
    EXPECT_EQ(bt.rig->Peripherals().LookForBluetooth(), c.bFound);
    const std::vector<std::string> vCalls = bt.log.Calls();
    // Guards back() below, which must not be called on an empty vector.
    ASSERT_FALSE(vCalls.empty());
    EXPECT_EQ(vCalls.back(), c.sLastCall);
    for (const std::string& s : c.vLines) EXPECT_TRUE(HasLine(text, s)) << s;
    // A misspelt entry would pass without testing anything, so these texts have to follow the
    // recorder's form, as listed in the bring-up order test.
    for (const std::string& s : c.vAbsent) EXPECT_FALSE(bt.log.Has(s)) << s;
  }
}

// With no stack set the search simply returns false, and the device number keeps its "none" value
// of -1.
TEST(Peripherals, NoBluetoothStackFindsNoController) {
  Rig rig(13);
  EXPECT_FALSE(rig->Peripherals().LookForBluetooth());
  EXPECT_EQ(rig->GetHCIDevice(), -1);
}

TEST(Peripherals, BluetoothObjectsAreReleasedWithTheDevice) {
  CCallLog log;
  CRecordingBTStack stack(log);
  {
    // The inner scope destroys the device before the stack, so the count can still be read
    // afterwards. The six are the five objects named below plus the listener's second reference to
    // the events handler.
    Rig rig(13);
    rig->SetBluetoothStack(&stack);
    ASSERT_TRUE(rig->Peripherals().LookForBluetooth());
    // Two RFCOMM servers, SDP, GATT and the events handler, which the
    // socket listener also holds.
    EXPECT_EQ(stack.OutstandingReferences(), 6);
  }
  EXPECT_EQ(stack.OutstandingReferences(), 0);
}

// ---- Motion sensors and PIR ---------------------------------------------------------------------

// Records where motion estimation would start among the other steps.
class CMotionRecordingDevice : public CRevarazCaptureDevice {
 public:
  // Not owned. It stays null until the test sets it, so the override has to check it before use.
  CCallLog* m_pLog = nullptr;

 private:
  // Private here, yet still reached through the base class's virtual call. Returning false reports
  // that no estimation was started, so the test records only the moment of the call.
  bool StartMotionEstimation() override {
    if (m_pLog) m_pLog->Add("StartMotionEstimation()");
    return false;
  }
};

TEST(Peripherals, WithoutTheAccelerometerFolderNoExtensionIsMade) {
  vrxtest::CScopedTestLogger text;
  CCallLog log;
  CRecordingSensors sensors(log);
  CRecordingBTStack stack(log);
  // Failing the first Bluetooth call keeps that part of the log to a single entry, enough to show
  // its place in the order.
  stack.Fail("HCI.Open()");
  vrxtest::SPeripheralsRig<CMotionRecordingDevice> rig(13);
  rig->m_pLog = &log;
  rig->SetSensorExtensionsFactory(&sensors);
  rig->SetBluetoothStack(&stack);
  rig->Peripherals().LookForOtherPeripherals();
  EXPECT_EQ(rig->Peripherals().GetAccelerometer(), nullptr);
  EXPECT_EQ(rig->Peripherals().GetMagnetometer(), nullptr);
  // Bluetooth first, motion estimation last; no sensor extension asked for.
  EXPECT_EQ(log.Calls(), (std::vector<std::string>{"HCI.Open()", "StartMotionEstimation()"}));
  EXPECT_TRUE(HasLine(text, "Failed to find accelerometer in path: " +
                                mu::UnitPath(std::string("/sys/bus/i2c/devices/1-0019"))));
  EXPECT_TRUE(HasLine(text, "Failed to find magnetometer in path: " +
                                mu::UnitPath(std::string("/sys/bus/i2c/devices/1-000e"))));
  // A sensor that was not found must leave no trace in the configuration: neither a diagnostic
  // channel nor a web page.
  rig->ReadRecords([](const SBehaviourRecords& records) {
    EXPECT_TRUE(records.m_Config.m_vDiagnosticChannels.empty());
    EXPECT_TRUE(records.m_Config.m_vWebInterfaces.empty());
  });
}

// Runs once with saved settings that cannot be restored and once with settings that can. The two
// runs differ in one call: Restart() comes only when nothing was restored.
TEST(Peripherals, SensorsFoundByTheirFoldersAreSetUpAndRegistered) {
  for (bool bRestored : {false, true}) {
    SCOPED_TRACE(bRestored);
    vrxtest::CScopedTestLogger text;
    CCallLog log;
    CRecordingSensors sensors(log, bRestored);
    vrxtest::SPeripheralsRig<CMotionRecordingDevice> rig(13);
    rig->m_pLog = &log;
    rig->SetSensorExtensionsFactory(&sensors);
    // The folders are made after the rig, whose unit root they belong to, and before the search,
    // which decides by their presence alone whether to ask the factory for an extension.
    MakeFolder("/sys/bus/i2c/devices/1-0019");
    MakeFolder("/sys/bus/i2c/devices/1-000e");
    const std::string sPath = mu::UnitPath(std::string("/sys/bus/i2c/devices/1-0019"));
    rig->Peripherals().LookForOtherPeripherals();
    ASSERT_NE(rig->Peripherals().GetAccelerometer(), nullptr);
    ASSERT_NE(rig->Peripherals().GetMagnetometer(), nullptr);
    // No Bluetooth stack is set in this test, so the log begins with the accelerometer. The
    // variables path is the folder found, with a slash added at the end.
    std::vector<std::string> vExpected = {
        "Sensors.CreateAccelerometer()",
        "Accelerometer.SetVariablesPath(" + sPath + "/)",
        "Accelerometer.SetDiagnosticStreamChannel(0,0)",
        "Accelerometer.SetProtocolManagement(hub)",
        "Accelerometer.SetDeviceID(7)",
        "Accelerometer.SetMainScheduler(scheduler)",
        "Accelerometer.LatchInterrupts()",
        "Accelerometer.CorrectRegisterValuesForHW()",
        "Accelerometer.RestoreFromSavedSettings()",
    };
    if (!bRestored) vExpected.push_back("Accelerometer.Restart()");
    vExpected.push_back("Sensors.CreateMagnetometer()");
    vExpected.push_back("StartMotionEstimation()");
    EXPECT_EQ(log.Calls(), vExpected);
    EXPECT_TRUE(HasLine(text, "Found accelerometer by variables path: " + sPath));
    rig->ReadRecords([](const SBehaviourRecords& records) {
      // An ASSERT inside the lambda leaves only the lambda, which is enough to keep the index
      // below in range; the rest of the test still runs.
      ASSERT_EQ(records.m_Config.m_vDiagnosticChannels.size(), 1u);
      const auto& channel = records.m_Config.m_vDiagnosticChannels[0];
      EXPECT_EQ(channel.m_wsName, L"Raw Acceleration");
      EXPECT_EQ(channel.m_eValueType, CCaptureDeviceConfiguration::DVT_UNDEFINED);
      EXPECT_EQ(channel.m_eValueEncoding, CCaptureDeviceConfiguration::DVE_INT16LE);
      // Three 16-bit values make 6 bytes a sample, so 10 samples a second come to 60 bytes a
      // second.
      EXPECT_EQ(channel.m_iValuesPerSample, 3);
      EXPECT_EQ(channel.m_iSampleRate, 10);
      ASSERT_EQ(records.m_Config.m_vWebInterfaces.size(), 2u);
      EXPECT_EQ(records.m_Config.m_vWebInterfaces[0].m_wsName, L"Accelerometer");
      EXPECT_EQ(records.m_Config.m_vWebInterfaces[0].m_eRequiredAccessLevel, DAL_ACTIVE);
      EXPECT_EQ(records.m_Config.m_vWebInterfaces[1].m_wsName, L"Magnetometer");
      EXPECT_EQ(records.m_Config.m_vWebInterfaces[1].m_eRequiredAccessLevel, DAL_ACTIVE);
    });
    // Found once: a second search keeps the extensions.
    log.Clear();
    EXPECT_TRUE(rig->Peripherals().LookForAccelerometer());
    EXPECT_TRUE(rig->Peripherals().LookForMagnetometer());
    EXPECT_TRUE(log.Calls().empty());
    // Termination, once.
    rig->Peripherals().TerminateAccelerometer();
    // The second call must add nothing: the log below holds one shutdown write and one Terminate()
    // for both calls together.
    rig->Peripherals().TerminateAccelerometer();
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"Accelerometer.SetRegisterValuesForShutdown()",
                                                       "Accelerometer.Terminate()"}));
  }
}

TEST(Peripherals, PIRCheckOnlyOnTheVersionsWithTheSensor) {
  for (int iVersion = 0; iVersion <= 13; ++iVersion) {
    SCOPED_TRACE(iVersion);
    Rig rig(iVersion);
    // True for versions 5 to 9 and for 12; versions 0 to 4, 10, 11 and 13 have no sensor to check.
    const bool bExpected = iVersion >= 5 && (iVersion <= 9 || iVersion == 12);
    EXPECT_EQ(rig->Peripherals().LookForPIR(), bExpected);
    EXPECT_EQ(rig->Peripherals().HasPIR(), bExpected);
    IScheduler* pMain = rig->GetScheduler();
    EXPECT_EQ(QueuedJobs(pMain, "Check PIR State"), bExpected ? 1 : 0);
    // The queued job holds a reference to the device, so the count of outside references shows
    // whether the job exists and, after StopPIRCheck, whether it was really let go.
    EXPECT_EQ(rig.OtherReferences(), bExpected ? 1 : 0);  // the job's
    // Only versions that clear through pin 72 are checked in the trace, because the text searched
    // for names that pin.
    if (bExpected && rig->GetHardwareContext()->GetPIRClearPortIndex() == 72) {
      // The sensor is cleared by a pulse on its clear pin.
      const std::string sTrace = vrxtest::ReadFile(CGpioRegisterModel::DefaultTracePath());
      EXPECT_NE(sTrace.find("pin 72 1"), std::string::npos) << sTrace;
    }
    EXPECT_EQ(rig->Peripherals().LookForPIR(), bExpected);  // searched again: still one check
    EXPECT_EQ(QueuedJobs(pMain, "Check PIR State"), bExpected ? 1 : 0);
    EXPECT_EQ(rig.OtherReferences(), bExpected ? 1 : 0);
    // Also called for versions without the sensor, where there is no job to stop and both counts
    // simply stay at 0.
    rig->Peripherals().StopPIRCheck();
    EXPECT_EQ(QueuedJobs(pMain, "Check PIR State"), 0);
    EXPECT_EQ(rig.OtherReferences(), 0);
  }
}

TEST(Peripherals, PIRCheckClearsAnActiveSensorUntilTermination) {
  // Declared before the rig, which keeps a pointer to it, so the clock outlives the scheduler that
  // reads it.
  vrxtest::CHubTestClock clock;
  vrxtest::SPeripheralsRig<> rig(5, nullptr, true, &clock);  // interrupt pin 71, clear pin 72
  // Counts the writes of 1 to the clear pin by reading the whole trace file again. The count grows
  // over the test, so later checks compare it with the value at the start.
  auto clears = [] {
    const std::string sTrace = vrxtest::ReadFile(CGpioRegisterModel::DefaultTracePath());
    int iCount = 0;
    for (size_t u = sTrace.find("pin 72 1"); u != std::string::npos; u = sTrace.find("pin 72 1", u + 1)) ++iCount;
    return iCount;
  };
  ASSERT_TRUE(rig->Peripherals().LookForPIR());
  IScheduler* pMain = rig->GetScheduler();
  const int iAtStart = clears();
  // The one pulse comes from LookForPIR itself, before the job has run at all.
  EXPECT_EQ(iAtStart, 1);
  ASSERT_TRUE(rig.m_World.DriveInput(71, 0));
  // The jump passes the job's due time and the poll then runs it once. It has to queue itself
  // again, which the count of 1 below confirms.
  clock.Advance(2000000);
  (void)pMain->Poll();
  EXPECT_EQ(clears(), iAtStart);  // quiet sensor: nothing to clear
  EXPECT_EQ(QueuedJobs(pMain, "Check PIR State"), 1);
  ASSERT_TRUE(rig.m_World.DriveInput(71, 1));
  clock.Advance(2000000);
  (void)pMain->Poll();
  // One run with the interrupt pin high gives exactly one more pulse.
  EXPECT_EQ(clears(), iAtStart + 1);
  // Once the device terminates the job ends and gives its reference back.
  rig->Terminate();
  // A job still in the queue gets its turn here, sees the terminated device and ends instead of
  // queueing itself again.
  clock.Advance(2000000);
  (void)pMain->Poll();
  EXPECT_EQ(QueuedJobs(pMain, "Check PIR State"), 0);
  EXPECT_EQ(rig.OtherReferences(), 0);
}

// ---- Serial forwarding --------------------------------------------------------------------------

struct SSerialRig {
  // ASSERT macros cannot be used in a constructor, so a line that fails to open is reported here
  // and the test body still runs.
  SSerialRig() {
    EXPECT_TRUE(line.IsOpen());
    EXPECT_TRUE(line.LinkAsBoardLine());
  }
  Rig rig{13};
  CSerialLinePty line;  // after the rig: its unit root holds the link
};

// The rate is bytes a second divided by the packet size, raised to at least 10, and the interval
// is a second divided by the rate plus one. For 792000 baud: 792000 / 8 / 1000 = 99, so 1,000,000
// / 100 = 10,000 microseconds. For 9600 baud the 1.2 packets become 10, so 1,000,000 / 11 =
// 90,909, printed as 0.091.
TEST(SerialForwarding, JobIntervalFollowsTheRateEstimate) {
  struct SCase {
    bool bRegistered;
    int iBaudRate;
    // A size of 0 in the last case must not lead to a division by zero; the estimate falls back to
    // the minimum of 10 a second.
    int iMaxPacket;
    bool bScheduled;
    std::string sInterval;
  };
  const std::vector<SCase> cases = {
      {false, 115200, 1000, false, ""},           // the hub does not know the device: rate 0
      {true, 792000, 1000, true, "0.010 seconds"},  // 99 a second: 1,000,000 / 100
      {true, 9600, 1000, true, "0.091 seconds"},    // at least 10 a second: 1,000,000 / 11
      {true, 115200, 0, true, "0.091 seconds"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.iBaudRate);
    vrxtest::SPeripheralsRig<> rig(13, nullptr, c.bRegistered);
    rig->ChangeRecords([&](SBehaviourRecords& records) {
      records.m_Status.m_vSerialPorts[0].m_iBaudRate = c.iBaudRate;
      records.m_Status.m_iMaxPacketDataSize = c.iMaxPacket;
    });
    EXPECT_EQ(rig->Peripherals().ScheduleSerialPortInputForwarding(), c.bScheduled);
    EXPECT_EQ(QueuedJobs(rig.Sending(), "forward serial port"), c.bScheduled ? 1 : 0);
    EXPECT_EQ(rig.OtherReferences(), c.bScheduled ? 1 : 0);
    if (c.bScheduled) {
      char sz[4096];
      const int n = rig.Sending()->PrintQueue(sz, sizeof(sz));
      // The interval is read from the scheduler's printed queue, so this check depends on that
      // text's form and its three decimals.
      EXPECT_NE(std::string(sz, n > 0 ? n : 0).find("forward serial port: " + c.sInterval), std::string::npos)
          << std::string(sz, n > 0 ? n : 0);
    } else {
      EXPECT_EQ(rig.Warnings().Count("Invalid serial port input packet rate calculation: 0"), 1)
          << rig.Warnings().Dump();
    }
    (void)rig.Sending()->AbortAll();
    // Aborting the queue must release the device reference held by the job, even though the job
    // never ran.
    EXPECT_EQ(rig.OtherReferences(), 0);
  }
}

TEST(SerialForwarding, StartStopAndParameterChanges) {
  SSerialRig s;
  // Port 1 is refused and must not start anything; forwarding exists for port 0 only.
  EXPECT_FALSE(s.rig->StartStreamingFromSerialPort(1));
  EXPECT_FALSE(s.rig->StopStreamingFromSerialPort(0));  // nothing started
  ASSERT_TRUE(s.rig->StartStreamingFromSerialPort(0));
  EXPECT_EQ(s.line.LineBaudRate(), 115200);
  EXPECT_EQ(QueuedJobs(s.rig.Sending(), "forward serial port"), 1);
  EXPECT_EQ(s.rig.m_Listener.GetMap().GetHandlersCount(), 1);
  // Reads the flag afresh from the status record at each call, so it shows what clients of the
  // record would see and not a private state of the port.
  auto streaming = [&] {
    bool b = false;
    s.rig->ReadRecords([&](const SBehaviourRecords& r) { b = r.m_Status.m_vSerialPorts[0].m_bStreaming; });
    return b;
  };
  EXPECT_TRUE(streaming());
  // A second start replaces the job.
  ASSERT_TRUE(s.rig->StartStreamingFromSerialPort(0));
  EXPECT_EQ(QueuedJobs(s.rig.Sending(), "forward serial port"), 1);
  EXPECT_EQ(s.rig.OtherReferences(), 1);

  // A new rate on the streaming channel reaches the line; a rate outside
  // the table is refused.
  s.rig->ChangeRecords([](SBehaviourRecords& r) { r.m_Status.m_vSerialPorts[0].m_iBaudRate = 57600; });
  // The record is changed first and then applied: the call takes the new values from the record,
  // and its second argument tells which of them changed, 0x001 with the rate here and 0x400 with
  // the enabled flag below.
  EXPECT_TRUE(s.rig->ApplySerialPortParams(0, 0x001));
  EXPECT_EQ(s.line.LineBaudRate(), 57600);
  s.rig->ChangeRecords([](SBehaviourRecords& r) { r.m_Status.m_vSerialPorts[0].m_iBaudRate = 14400; });
  EXPECT_FALSE(s.rig->ApplySerialPortParams(0, 0x001));
  // The record now says 14400, but the refused change leaves the line at the last good rate.
  EXPECT_EQ(s.line.LineBaudRate(), 57600);
  EXPECT_FALSE(s.rig->ApplySerialPortParams(1, 0x001));

  // Disabling the channel stops the forwarding; the handler stays.
  s.rig->ChangeRecords([](SBehaviourRecords& r) { r.m_Status.m_vSerialPorts[0].m_bEnabled = false; });
  EXPECT_TRUE(s.rig->ApplySerialPortParams(0, 0x400));
  EXPECT_FALSE(streaming());
  EXPECT_EQ(QueuedJobs(s.rig.Sending(), "forward serial port"), 0);
  EXPECT_EQ(s.rig.OtherReferences(), 0);
  EXPECT_EQ(s.rig.m_Listener.GetMap().GetHandlersCount(), 1);

  // Both fields need resetting before the next start: the channel is still disabled and its record
  // still holds the refused rate of 14400.
  s.rig->ChangeRecords([](SBehaviourRecords& r) {
    r.m_Status.m_vSerialPorts[0].m_bEnabled = true;
    r.m_Status.m_vSerialPorts[0].m_iBaudRate = 115200;
  });
  ASSERT_TRUE(s.rig->StartStreamingFromSerialPort(0));
  EXPECT_TRUE(s.rig->StopStreamingFromSerialPort(0));
  EXPECT_FALSE(streaming());
  EXPECT_EQ(QueuedJobs(s.rig.Sending(), "forward serial port"), 0);
  EXPECT_EQ(s.rig.OtherReferences(), 0);
  // Stopping ends the job but leaves the handler with the listener; this call is what takes it
  // out.
  s.rig->Peripherals().RemoveSerialPortHandler();
  EXPECT_EQ(s.rig.m_Listener.GetMap().GetHandlersCount(), 0);
}

// A start that fails must leave nothing half done: no job, no handler and no reference to the
// device.
TEST(SerialForwarding, WithoutTheLineNothingStarts) {
  Rig rig(13);  // no /dev/ttyS1 under the root
  EXPECT_FALSE(rig->StartStreamingFromSerialPort(0));
  EXPECT_EQ(QueuedJobs(rig.Sending(), "forward serial port"), 0);
  EXPECT_EQ(rig.m_Listener.GetMap().GetHandlersCount(), 0);
  EXPECT_EQ(rig.OtherReferences(), 0);
}

TEST(SerialForwarding, AFullRingDropsTheExcessAndLeavesThePortDrained) {
  vrxtest::CScopedTestLogger text;
  SSerialRig s;
  ASSERT_TRUE(s.rig->StartStreamingFromSerialPort(0));
  // Nothing drains the ring (the sending scheduler is not polled); the
  // listener serves the port as the main loop does.
  const std::string sInput(100000, 'x');  // into a 65,536-byte ring
  size_t uWritten = 0;
  int iQuiet = 0;
  int iRounds = 0;  // a port left readable would keep the listener busy for ever
  // Ends once all input is written and three waits in a row served nothing, which means the port
  // is drained. A served wait sets the quiet count back to 0.
  while ((uWritten < sInput.size() || iQuiet < 3) && ++iRounds < 5000) {
    // The pseudo-terminal takes only what fits at the moment, so the input goes in by parts, and
    // each wait below makes room for the next.
    if (uWritten < sInput.size()) uWritten += s.line.WriteSome(sInput.data() + uWritten, sInput.size() - uWritten);
    if (s.rig.m_Listener.Wait(20) == ISocketTrafficListener::WaitServed)
      iQuiet = 0;
    else if (uWritten == sInput.size())
      ++iQuiet;
  }
  ASSERT_LT(iRounds, 5000);
  EXPECT_FALSE(s.line.LineReadable());
  // 100,000 - 65,536 = 34,464 bytes are counted as dropped: the ring fills to its last byte, and
  // the excess is still read from the port.
  EXPECT_EQ(s.rig->GetSerialInputDropped(), static_cast<long long>(sInput.size()) - 65536);
  EXPECT_TRUE(text.Contains("2 Serial port input ring is full"));
}

TEST(SerialForwarding, PacketsTheHubDoesNotTakeGoBackToThePool) {
  SSerialRig s;  // the hub has no streams: nothing is distributed
  // Taken before the start, as the level the pool has to return to.
  const int iPool = s.rig.m_Hub->GetBinaryPacketsAvailableCount();
  ASSERT_TRUE(s.rig->StartStreamingFromSerialPort(0));
  ASSERT_TRUE(s.line.Write(std::string(2500, 'q')));
  // All of it into the ring before the job's run.
  ASSERT_TRUE(vrxtest::PumpUntil(s.rig.m_Listener, [&] { return !s.line.LineReadable(); }, 60000));
  // A line with nothing left to read does not show that the handler has finished, so a few more
  // waits let it store the last bytes.
  for (int i = 0; i < 5; ++i) (void)s.rig.m_Listener.Wait(10);
  const std::string sWarning = "Failed to distribute 1000 bytes of serial port data.";
  ASSERT_TRUE(vrxtest::PumpUntil(
      s.rig.m_Listener,
      [&] {
        (void)s.rig.Sending()->Poll();
        // 2500 bytes go out as packets of 1000, 1000 and 500. The short one comes last, so its
        // warning means that both full ones were tried already.
        return s.rig.Warnings().Count("Failed to distribute 500 bytes of serial port data.") == 1;
      },
      60000))
      << s.rig.Warnings().Dump();
  EXPECT_EQ(s.rig.Warnings().Count(sWarning), 2);
  EXPECT_EQ(s.rig.m_Hub->GetBinaryPacketsAvailableCount(), iPool);
}

TEST(SerialForwarding, SerialPortOutDataOnlyForPortZero) {
  SSerialRig s;
  // Refused with a warning that names the length and the port, so a caller's lost data can be
  // traced in the log.
  EXPECT_FALSE(s.rig->Peripherals().SendSerialPortData(0, "abc", 3));  // the line is not open yet
  EXPECT_EQ(s.rig.Warnings().Count("Not prepared to send 3 bytes to serial port #0"), 1);
  ASSERT_TRUE(s.rig->StartStreamingFromSerialPort(0));
  EXPECT_FALSE(s.rig->Peripherals().SendSerialPortData(1, "hello", 5));
  EXPECT_EQ(s.rig.Warnings().Count("Not prepared to send 5 bytes to serial port #1"), 1)
      << s.rig.Warnings().Dump();
  EXPECT_TRUE(s.rig->Peripherals().SendSerialPortData(0, "hello", 5));
  EXPECT_EQ(s.line.Read(5), "hello");  // and nothing of port 1
  // A null buffer is refused even though the length is above zero and the line is open.
  EXPECT_FALSE(s.rig->Peripherals().SendSerialPortData(0, nullptr, 5));
}

TEST(SerialForwarding, PtzFrameGoesOutAtTheCameraRate) {
  // The length is given because the frame contains zero bytes; without it the string would end
  // after two bytes. The last byte is the checksum, the sum of the five before it: 0x01 + 0x00 +
  // 0x04 + 0x20 + 0x00 = 0x25.
  const std::string sFrame("\xFF\x01\x00\x04\x20\x00\x25", 7);  // Pelco-D pan left
  const auto* pFrame = reinterpret_cast<const unsigned char*>(sFrame.data());
  SSerialRig s;
  s.rig->ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_iPtzSerialBaudRate = 9600; });
  // No forwarding: the line is opened at the camera's rate and stays there.
  ASSERT_TRUE(s.rig->SendBufferToCameraEngine(pFrame, 7));
  EXPECT_EQ(s.line.Read(7), sFrame);
  EXPECT_EQ(s.line.LineBaudRate(), 9600);
  // While forwarding runs at 115200 the line goes back to it after the frame.
  ASSERT_TRUE(s.rig->StartStreamingFromSerialPort(0));
  // Starting the forwarding moves the line from the camera's 9600 to the port's own rate.
  EXPECT_EQ(s.line.LineBaudRate(), 115200);
  ASSERT_TRUE(s.rig->SendBufferToCameraEngine(pFrame, 7));
  EXPECT_EQ(s.line.Read(7), sFrame);
  EXPECT_EQ(s.line.LineBaudRate(), 115200);
  // An empty frame is refused before anything is sent.
  EXPECT_FALSE(s.rig->SendBufferToCameraEngine(pFrame, 0));
  // A camera rate outside the table sends nothing.
  s.rig->ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_iPtzSerialBaudRate = 14400; });
  EXPECT_FALSE(s.rig->SendBufferToCameraEngine(pFrame, 7));
}

// ---- GPS without the serial receiver ------------------------------------------------------------

TEST(Peripherals, WithoutTheSerialReceiverTheGPSSwitchGoesToTheModems) {
  struct SCase {
    int iVersion;
    bool bGPS;
    bool bStandalone;
  };
  // No receiver line (version 12), GPS off, standalone GPS off.
  for (const SCase& c : {SCase{12, true, true}, SCase{13, false, true}, SCase{13, true, false}}) {
    SCOPED_TRACE(c.iVersion);
    Rig rig(c.iVersion);
    // Declared after the rig and so destroyed before it, which is why it has to be released from
    // the device at the end of each round.
    vrxtest::CTestModem modem;
    rig->RegisterModem(&modem);
    rig->ChangeRecords([&](SBehaviourRecords& r) {
      r.m_Config.m_bGPSEnable = c.bGPS;
      r.m_Config.m_bStandaloneGPSEnable = c.bStandalone;
    });
    EXPECT_FALSE(rig->Peripherals().StartSerialGPS());
    EXPECT_FALSE(rig->Peripherals().IsSerialGPS());
    // With no GPS thread started there is nothing to wait for, so even a timeout of 0 succeeds.
    EXPECT_TRUE(rig->Peripherals().WaitForGPSThreadEnd(0));
    rig->EnableGPS(true);
    rig->EnableGPS(false);
    // The modem gets both switches in all three cases, even with GPS turned off in the
    // configuration: EnableGPS follows its argument, not that setting.
    EXPECT_EQ(modem.Calls(), (std::vector<std::string>{"gps on", "gps off"}));
    rig->ReadRecords([](const SBehaviourRecords& r) { EXPECT_FALSE(r.m_Status.m_bGPSActive); });
    rig->ReleaseModem(&modem);
  }
}

}  // namespace
