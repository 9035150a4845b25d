// Input and output ports on the scripted board: contact alarms, output
// ports that keep their old value when the board refuses, pulsed ports put
// back by their job, the motion detection and camera power ports, the
// end-of-program reset and power lines, dynamic ports and frame rotation.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CHubTestClock;
using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;
using vrxtest::QueuedJobs;

using B = CCaptureDeviceBehaviorBase;

// Two input ports (at rest 0 and 1, a third one not in use) and three
// output ports: a plain one idle at 0, a pulsed one idle at 0 (250 ms) and
// the device's reset line (pulse 0 so that the end-of-program operations do
// not wait).
class BehaviourPorts : public ::testing::Test {
 protected:
  // The configuration is filled in before PrepareDevice, because preparing builds the status ports
  // from it; ports added later would have no status entry to read. EXPECT is used rather than
  // ASSERT because ASSERT returns from the function, which a constructor does not allow.
  BehaviourPorts() : m_rig(7, &m_clock) {
    auto& config = Board().Records().m_Config;
    config.m_vInPorts.resize(3);
    config.m_vInPorts[0].m_iDefaultValue = 0;
    config.m_vInPorts[1].m_iDefaultValue = 1;
    config.m_vInPorts[1].m_iDefaultVideoChannel = 0;
    config.m_vInPorts[2].m_iDefaultValue = -1;
    config.m_vOutPorts.resize(3);
    config.m_vOutPorts[1].m_iPulseTimeMS = 250;
    config.m_iResetOutputPortIndex = 2;
    config.m_iNumVideoChannels = 1;
    EXPECT_EQ(Board().PrepareDevice(), 0);
    // Preparing may itself reach the monitor and the board, so both recordings are emptied to let
    // each test compare complete call lists with nothing left over from the setup.
    m_rig.Monitor().ClearCalls();
    Board().ClearCalls();
  }

  CTestBoard& Board() { return m_rig.Board(); }
  std::vector<std::string> Events() { return m_rig.Monitor().Events(); }
  std::vector<std::string> MonitorCalls() { return m_rig.Monitor().Calls(); }
  // The value is read from a copied status, and at() throws for a port outside the list, so a
  // wrong index fails the test instead of reading stray memory.
  int OutputValue(int iPort) { return Board().CopyDeviceStatus().m_vOutputPorts.at(iPort).m_iValue; }
  int InputValue(int iPort) { return Board().CopyDeviceStatus().m_vInputPorts.at(iPort).m_iValue; }
  vrxtest::CRecordingXMLLogger& Log() { return m_rig.Hub().Logger(); }
  // Moving the clock runs nothing by itself; the Poll that follows lets the hub find the jobs that
  // have become due. Time is in microseconds, so a pulse of 250 ms needs 250 * 1000.
  void Advance(long long llMicroseconds) {
    m_clock.Advance(llMicroseconds);
    m_rig.Hub()->Poll();
  }

  // The clock is declared before the rig that holds its address, so it is built first and
  // destroyed last.
  CHubTestClock m_clock;
  CTestBoardHub m_rig;
};

// ---- Input ports ------------------------------------------------------------------------------

TEST_F(BehaviourPorts, AnInputAlarmRaisesItsEventOncePerChange) {
  // Port 0 starts at rest at 0. The first 1 is a change and the next two are repeats, the first 0
  // is a change and the second a repeat, and the last 1 is the third change.
  const int aReports[] = {1, 1, 1, 0, 0, 1};
  for (int iValue : aReports) Board().HandleInPortValue(0, iValue);
  // Three changes: to 1, back to 0, to 1 again.
  EXPECT_EQ(Events(), (std::vector<std::string>{"7:35", "7:35", "7:35"}));
  EXPECT_EQ(InputValue(0), 1);
  // "Current Detection" for each change away from rest, with the port's
  // number as people count.
  auto vDetections = Log().Find("Current Detection");
  // Three changes give only two log entries, since going back to rest raises the monitor event but
  // is not logged as a detection.
  ASSERT_EQ(vDetections.size(), 2u);
  EXPECT_EQ(vDetections[0].Param("Port"), "1");
  // Port 1 is at rest at 1: a 0 is the alarm.
  Log().Clear();
  // The alarm depends on the configured rest value and not on the level: 0 is rest for port 0 but
  // an alarm for port 1.
  Board().HandleInPortValue(1, 0);
  ASSERT_EQ(Log().Find("Current Detection").size(), 1u);
  EXPECT_EQ(Log().Find("Current Detection")[0].Param("Port"), "2");
}

TEST_F(BehaviourPorts, PortsNotInUseOrUnknownAndReportsWhileDisabledChangeNothing) {
  // The stored value of the unused port is read instead of assumed. It must differ from the 1
  // reported below, or an accepted report would leave no trace.
  const int iUnused = InputValue(2);
  ASSERT_NE(iUnused, 1);
  EXPECT_EQ(Board().HandleInPortValue(2, 1), 0);  // default -1: not in use
  // With three ports, 3 is the first index past the end and -1 lies before the start; both are
  // turned down with 0.
  EXPECT_EQ(Board().HandleInPortValue(3, 1), 0);
  EXPECT_EQ(Board().HandleInPortValue(-1, 1), 0);
  // A report that arrives while handling is off is dropped and not kept for later: the value stays
  // 0, and the same report counts as a fresh change, with result 1, once handling is on again.
  Board().SetInputPortValuesHandled(false);
  EXPECT_EQ(Board().HandleInPortValue(0, 1), 0);
  EXPECT_EQ(InputValue(0), 0);
  EXPECT_EQ(InputValue(2), iUnused);
  Board().SetInputPortValuesHandled(true);
  EXPECT_EQ(Board().HandleInPortValue(0, 1), 1);
  EXPECT_EQ(Events(), std::vector<std::string>{"7:35"});
  EXPECT_EQ(Log().Count("Current Detection"), 1);
}

// ---- Output ports -----------------------------------------------------------------------------

TEST_F(BehaviourPorts, OutputPortChangesReachTheMonitorsOnlyWhenTheBoardTookThem) {
  struct SCase {
    const char* szName;
    bool bBoardAccepts;
    int iValue;
    bool bResult;
    int iValueAfter;
    std::vector<std::string> vBoardCalls;
    size_t uEvents;
  };
  // The last case asks for the value already stored, so it succeeds without calling the board or
  // telling the monitors. A refused change calls the board once but leaves both the record and the
  // monitors untouched.
  const SCase aCases[] = {
      {"accepted", true, 1, true, 1, {"SetPortValue(0,1)"}, 1},
      {"refused", false, 1, false, 0, {"SetPortValue(0,1)"}, 0},
      {"already there", true, 0, true, 0, {}, 0},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    // The accepted case leaves 1 behind. Without this reset the refused case would find its value
    // already there and never ask the board.
    Board().ChangeRecords([](SBehaviourRecords& r) { r.m_Status.m_vOutputPorts[0].m_iValue = 0; });
    Board().Script("SetPortValue", c.bBoardAccepts ? 1 : 0);
    Board().ClearCalls();
    m_rig.Monitor().ClearCalls();
    EXPECT_EQ(Board().SetOutputPortValue(0, c.iValue), c.bResult);
    EXPECT_EQ(OutputValue(0), c.iValueAfter);
    EXPECT_EQ(Board().CallsOf("SetPortValue"), c.vBoardCalls);
    EXPECT_EQ(Events().size(), c.uEvents);
  }
  EXPECT_FALSE(Board().SetOutputPortValue(3, 1));
  EXPECT_FALSE(Board().SetOutputPortValue(-1, 1));
}

TEST_F(BehaviourPorts, APulsedPortIsPutBackAfterItsPulseTime) {
  // Setting the value and planning its return are separate calls, and the restore is asked for
  // with the value just set, which must differ from the idle one.
  ASSERT_TRUE(Board().SetOutputPortValue(1, 1));
  ASSERT_TRUE(Board().ScheduleOutputPortRestore(1, 1));
  EXPECT_EQ(QueuedJobs(m_rig.Hub()->GetScheduler(), B::RESTORE_OUTPUT_PORT_JOB), 1);
  // This stops at 249,999 microseconds, one short of the pulse time, so the port must still hold
  // 1; the single microsecond added below makes the job due.
  Advance(250 * 1000 - 1);
  EXPECT_EQ(OutputValue(1), 1);
  EXPECT_EQ(Board().CallsOf("SetPortValue"), std::vector<std::string>{"SetPortValue(1,1)"});
  Advance(1);
  EXPECT_EQ(OutputValue(1), 0);
  EXPECT_EQ(Board().CallsOf("SetPortValue"),
            (std::vector<std::string>{"SetPortValue(1,1)", "SetPortValue(1,0)"}));
  // The pulse and the return to idle are both real changes, so each one raises the event.
  EXPECT_EQ(Events(), (std::vector<std::string>{"7:80", "7:80"}));
  // The job does not repeat.
  EXPECT_EQ(QueuedJobs(m_rig.Hub()->GetScheduler(), B::RESTORE_OUTPUT_PORT_JOB), 0);
}

TEST_F(BehaviourPorts, OnlyAPulsedPortAwayFromRestGetsARestore) {
  EXPECT_FALSE(Board().ScheduleOutputPortRestore(1, 0));  // the idle value
  EXPECT_FALSE(Board().ScheduleOutputPortRestore(0, 1));  // keeps its value
  EXPECT_FALSE(Board().ScheduleOutputPortRestore(5, 1));
  EXPECT_EQ(QueuedJobs(m_rig.Hub()->GetScheduler(), B::RESTORE_OUTPUT_PORT_JOB), 0);
  // A restore the board refuses leaves the pulse value where it is.
  ASSERT_TRUE(Board().SetOutputPortValue(1, 1));
  Board().Refuse("SetPortValue");
  // The true result does not mean that the port moved: the board refused and the record still says
  // 1. False is seen below for port 3, which does not exist.
  EXPECT_TRUE(Board().RestoreOutputPortValue(1));
  EXPECT_EQ(OutputValue(1), 1);
  EXPECT_FALSE(Board().RestoreOutputPortValue(3));
}

TEST_F(BehaviourPorts, SetPortValuesWritesEveryStoredValue) {
  Board().ChangeRecords([](SBehaviourRecords& r) {
    r.m_Status.m_vOutputPorts[0].m_iValue = 1;
    r.m_Status.m_vOutputPorts[1].m_iValue = 0;
    r.m_Status.m_vOutputPorts[2].m_iValue = 0;
  });
  // Unlike SetOutputPortValue, this does not skip values that already match the record. It sends
  // each stored value to the board in index order, and as no record changes, the monitors hear
  // nothing.
  EXPECT_TRUE(Board().SetPortValues());
  EXPECT_EQ(Board().CallsOf("SetPortValue"),
            (std::vector<std::string>{"SetPortValue(0,1)", "SetPortValue(1,0)",
                                      "SetPortValue(2,0)"}));
  // A refusal by the board turns the overall result to false.
  Board().Refuse("SetPortValue");
  EXPECT_FALSE(Board().SetPortValues());
  EXPECT_TRUE(Events().empty());
}

TEST_F(BehaviourPorts, MotionDetectionPortFollowsTheChannelsMotion) {
  // Active value 0: the port is 1 while no motion is seen.
  EXPECT_EQ(Board().SetVMDOutputPort(0, 0, 0), 1);
  // Without motion the port takes the opposite of the active value, so active value 0 gives 1. The
  // port was at 0, so this is a real change.
  EXPECT_EQ(OutputValue(0), 1);
  // Active value 1 with motion seen.
  Board().ChangeRecords(
      [](SBehaviourRecords& r) { r.m_Status.m_vVideoChannels.at(0).m_bMotionDetected = true; });
  Board().ClearCalls();
  // The motion flag was written straight into the records, which does not move the port; this call
  // works out the level again. Motion with active value 1 asks for 1, which the port already holds
  // from the step before.
  EXPECT_EQ(Board().SetVMDOutputPort(0, 0, 1), 1);
  EXPECT_EQ(OutputValue(0), 1);
  EXPECT_TRUE(Board().CallsOf("SetPortValue").empty()) << "already there";
  // Both start at -1, a value the rules should not return here, so an output left unwritten would
  // show.
  int iPort = -1, iValue = -1;
  ASSERT_TRUE(Board().CopyDeviceRules().GetVMDOutputPort(0, iPort, iValue));
  EXPECT_EQ(iPort, 0);
  EXPECT_EQ(iValue, 1);
  // No such channel: the rules refuse and nothing moves.
  EXPECT_EQ(Board().SetVMDOutputPort(4, 0, 0), 0);
  EXPECT_EQ(OutputValue(0), 1);
}

TEST_F(BehaviourPorts, CameraPowerDrivesTheChannelsPowerPort) {
  EXPECT_FALSE(Board().EnableCameraPower(0, true)) << "no power port yet";
  // The rule ties channel 0 to port 0 with 5 as the value for power on. Switching on therefore
  // writes 5, and switching off writes 0.
  Board().ChangeRecords([](SBehaviourRecords& r) { r.m_Rules.SetVideoCameraPowerPort(0, 0, 5); });
  EXPECT_TRUE(Board().EnableCameraPower(0, true));
  EXPECT_EQ(OutputValue(0), 5);
  EXPECT_TRUE(Board().EnableCameraPower(0, false));
  EXPECT_EQ(OutputValue(0), 0);
  EXPECT_EQ(Board().CallsOf("SetPortValue"),
            (std::vector<std::string>{"SetPortValue(0,5)", "SetPortValue(0,0)"}));
  Board().Refuse("SetPortValue");
  // The port is at 0 after the power was switched off, so a refused switch-on must leave 0 in the
  // record and not 5.
  EXPECT_FALSE(Board().EnableCameraPower(0, true));
  EXPECT_EQ(OutputValue(0), 0);
}

TEST_F(BehaviourPorts, EndOfProgramResetAndPowerLines) {
  // No power line configured, and a reset line outside the ports.
  EXPECT_FALSE(Board().PerformShutdownDeviceWithOutputPort());
  // Index 3 is one past the last of the three ports. Neither call may reach the board when its
  // line is missing or out of range.
  Board().ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_iResetOutputPortIndex = 3; });
  EXPECT_FALSE(Board().PerformResetDeviceWithOutputPort());
  EXPECT_TRUE(Board().Calls().empty());
  // The reset line is driven away from its idle value; the records stay.
  Board().ChangeRecords([](SBehaviourRecords& r) {
    r.m_Config.m_iResetOutputPortIndex = 2;
    r.m_Config.m_iPowerOutputPortIndex = 0;
    // With an idle value of 1 the power line has to be driven to 0, while the reset line, idle at
    // 0, is driven to 1. The two different idle values show that the level is derived and not
    // fixed.
    r.m_Config.m_vOutPorts[0].m_iDefaultValue = 1;
  });
  EXPECT_TRUE(Board().PerformResetDeviceWithOutputPort());
  EXPECT_TRUE(Board().PerformShutdownDeviceWithOutputPort());
  EXPECT_EQ(Board().CallsOf("SetPortValue"),
            (std::vector<std::string>{"SetPortValue(2,1)", "SetPortValue(0,0)"}));
  // The board was told to drive port 2 to 1, yet the record keeps 0 and no event is raised, unlike
  // a change made through SetOutputPortValue.
  EXPECT_EQ(OutputValue(2), 0);
  EXPECT_TRUE(Events().empty());
  // A refused line is no success.
  Board().Refuse("SetPortValue");
  EXPECT_FALSE(Board().PerformResetDeviceWithOutputPort());
}

// ---- Dynamic ports ----------------------------------------------------------------------------

TEST_F(BehaviourPorts, DynamicPortsAreToldToTheMonitors) {
  // The results and the messages follow different rules. Repeating the same properties returns
  // true but sends nothing, while removing a port that is not there, or using an empty name,
  // returns false.
  EXPECT_TRUE(Board().SetDynamicInputPortProperties(L"door", 1, 0));
  EXPECT_TRUE(Board().SetDynamicInputPortProperties(L"door", 1, 0));  // no change: not sent
  EXPECT_TRUE(Board().SetDynamicOutputPortProperties(L"siren", 1));
  EXPECT_TRUE(Board().RemoveDynamicInputPort(L"door"));
  EXPECT_FALSE(Board().RemoveDynamicInputPort(L"door"));
  EXPECT_TRUE(Board().RemoveDynamicOutputPort(L"siren"));
  EXPECT_FALSE(Board().RemoveDynamicOutputPort(L"window"));
  EXPECT_FALSE(Board().SetDynamicInputPortProperties(L"", 1, 0));
  EXPECT_FALSE(Board().SetDynamicOutputPortProperties(L"", 1));
  std::vector<std::string> vMessages;
  // Calling rfind with position 0 can only match at the start of the text, so this keeps the calls
  // with either prefix and drops the monitor's other calls.
  for (const std::string& s : MonitorCalls())
    if (s.rfind("monitor message", 0) == 0 || s.rfind("input port", 0) == 0) vMessages.push_back(s);
  // Four effective changes give messages 17 to 20 in order: door set, siren set, door removed,
  // siren removed. The input port changes each add a line with the details.
  EXPECT_EQ(vMessages, (std::vector<std::string>{"monitor message 17", "input port 7 door 1 0",
                                                 "monitor message 18", "monitor message 19",
                                                 "input port removed 7 door",
                                                 "monitor message 20"}));
  for (int iDevice : m_rig.Monitor().MessageDevices()) EXPECT_EQ(iDevice, 7);
  EXPECT_TRUE(Board().CopyDeviceStatusExtension().m_vDynamicInputPorts.empty());
}

// Stands in for the sensor that owns the named ports. A call is recorded before it is answered, so
// refused ones show up too. The mutex guards the list, and Calls returns a copy made under the
// lock, so a test can compare it without holding the lock.
class CRecordingPortSetter : public ISetPortValueByName {
 public:
  bool SetPortValue(const wchar_t* wszName, int iValue) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(std::wstring(wszName) + L"=" + std::to_wstring(iValue));
    return m_bAccept;
  }
  std::vector<std::wstring> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  bool m_bAccept = true;

 private:
  std::mutex m_mtx;
  std::vector<std::wstring> m_vCalls;
};

TEST_F(BehaviourPorts, ASensorsPortIsSetByItsName) {
  EXPECT_FALSE(Board().SetDynamicOutputPortValue(L"siren", 1)) << "no sensor registered";
  CRecordingPortSetter setter;
  Board().SetPortValueByName(&setter);
  EXPECT_TRUE(Board().SetDynamicOutputPortValue(L"siren", 1));
  setter.m_bAccept = false;
  // The sensor's own answer becomes the result. The call still reached it, which is why lamp is in
  // the list below.
  EXPECT_FALSE(Board().SetDynamicOutputPortValue(L"lamp", 0));
  EXPECT_EQ(setter.Calls(), (std::vector<std::wstring>{L"siren=1", L"lamp=0"}));
  // The setter is a local and is destroyed before the fixture's board, so its address is taken
  // back while it is still valid.
  Board().SetPortValueByName(nullptr);
}

// ---- Frame rotation ---------------------------------------------------------------------------

TEST_F(BehaviourPorts, FrameRotationByTheConfiguredOption) {
  struct SCase {
    const char* szName;
    int iOption;
    bool bBoardAccepts;
    int iResult;
    int iRotationAfter;
    size_t uBoardCalls;
    size_t uEvents;
  };
  // The option decides who turns the picture. When the board does it, its answer decides whether
  // 180 is stored; when the viewers do it, the rotation is stored and announced without asking the
  // board.
  const SCase aCases[] = {
      {"no rotation", CCaptureDeviceConfiguration::VIDEO_ROTATION_NO, true, 0, 0, 0, 0},
      {"board rotates", CCaptureDeviceConfiguration::VIDEO_ROTATION_YES, true, 1, 180, 1, 1},
      {"board refuses", CCaptureDeviceConfiguration::VIDEO_ROTATION_YES, false, 0, 0, 1, 0},
      {"viewers rotate", CCaptureDeviceConfiguration::VIDEO_ROTATION_VIEWER_ONLY, true, 1, 180, 0,
       1},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    // The rotation goes back to 0 before each case, so that 180 is a change every time and an
    // earlier success cannot pass for this one.
    Board().ChangeRecords([&](SBehaviourRecords& r) {
      r.m_Config.m_iVideoRotation = c.iOption;
      r.m_Rules.SetVideoFrameRotation(0, 0);
    });
    Board().Script("ApplyVideoChannelParams", c.bBoardAccepts ? 1 : 0);
    Board().ClearCalls();
    m_rig.Monitor().ClearCalls();
    // Saves add up over the cases, so the count is taken just before the call and only its growth
    // is judged.
    const int iSaves = m_rig.Saveable().Saves();
    EXPECT_EQ(Board().SetVideoFrameRotation(0, 180), c.iResult);
    EXPECT_EQ(Board().CopyDeviceRules().GetVideoFrameRotation(0), c.iRotationAfter);
    auto vApplied = Board().CallsOf("ApplyVideoChannelParams");
    EXPECT_EQ(vApplied.size(), c.uBoardCalls);
    // Two of the four cases never call the board, and reading the first element of an empty list
    // would be undefined.
    if (!vApplied.empty()) {
      EXPECT_EQ(vApplied[0], "ApplyVideoChannelParams(0,0,8192)");
    }
    EXPECT_EQ(Events(), std::vector<std::string>(c.uEvents, "7:73"));
    // A rotation that was taken must also be saved, and one that was not must not cause a save;
    // comparing the two conditions checks both directions at once.
    EXPECT_EQ(m_rig.Saveable().Saves() > iSaves, c.uEvents > 0);
  }
}

}  // namespace
