// Status updates, events, time alive, warnings and status texts of the
// behaviour, through a real hub with a local monitor and a parameters
// storage that counts its saves.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "core/TimeComponents.h"
#include "support/device/test_board.h"
#include "support/messaging/channel_test_support.h"

namespace {

using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;

constexpr int kDevice = 7;

// Each test gets a fresh hub and board with one video channel and one fence, "yard", already
// prepared, and starts with nothing recorded.
class BehaviourStatusTest : public ::testing::Test {
 protected:
  BehaviourStatusTest() {
    // The channel count goes in before PrepareDevice, because preparation makes the status's
    // channel lists from the configuration.
    Board().Records().m_Config.m_iNumVideoChannels = 1;
    Board().Records().m_Fences.m_vFences.resize(1);
    Board().Records().m_Fences.m_vFences[0].m_wsName = L"yard";
    Board().PrepareDevice();
    // Whatever the preparation distributed, saved or logged is dropped here, so the exact counts
    // in the tests cover only their own calls.
    Forget();
  }
  CTestBoard& Board() { return m_rig.Board(); }
  vrxtest::CBehaviourMonitor& Monitor() { return m_rig.Monitor(); }
  // Empties the monitor, the save counter and the log together. The behaviour's own records stay
  // as they are, so a value set before this call still holds after it.
  void Forget() {
    Monitor().Forget();
    m_rig.Saveable().Clear();
    m_rig.Hub().Logger().Clear();
  }
  std::vector<std::string> MonitorCalls() { return Monitor().Calls(); }

  CTestBoardHub m_rig{kDevice};
};

// ---- Status updates ---------------------------------------------------------------------------

TEST_F(BehaviourStatusTest, EachFlagDistributesOrSavesWhatItNames) {
  // One flags value with the number of status, rules and fences messages and of saves it must
  // cause.
  struct SCase {
    unsigned long ulFlags;
    int iStatuses;
    int iRules;
    int iFences;
    int iSaves;
  };
  // 0x1 sends the status, 0x4 the rules and 0x10 the fences, while 0x2 and 0x20 each save. The
  // save bits share one save: 0x22 gives 1, not 2. 0x3F sets all six bits and still gives one of
  // each; 0x8 adds nothing that is counted here.
  const SCase vCases[] = {
      {0x0, 0, 0, 0, 0},  {0x1, 1, 0, 0, 0},  {0x2, 0, 0, 0, 1},  {0x4, 0, 1, 0, 0},
      {0x8, 0, 0, 0, 0},  {0x10, 0, 0, 1, 0}, {0x20, 0, 0, 0, 1}, {0x22, 0, 0, 0, 1},
      {0x3, 1, 0, 0, 1},  {0x3F, 1, 1, 1, 1},
  };
  for (const SCase& c : vCases) {
    // The trace shows the flags in decimal, so a failure of the 0x3F case reads "flags 63".
    SCOPED_TRACE("flags " + std::to_string(c.ulFlags));
    // Without this the counts would add up over the cases, and the second save case would already
    // see 2.
    Forget();
    Board().UpdateDeviceStatusFlag(c.ulFlags);
    EXPECT_EQ(c.iStatuses, static_cast<int>(Monitor().Statuses().size()));
    EXPECT_EQ(c.iRules, static_cast<int>(Monitor().RulesRecords().size()));
    EXPECT_EQ(c.iFences, static_cast<int>(Monitor().Fences().size()));
    EXPECT_EQ(c.iSaves, m_rig.Saveable().Saves());
  }
}

TEST_F(BehaviourStatusTest, DistributedRecordsCarryTheDeviceAndItsFences) {
  Board().UpdateDeviceStatusFlag(0x1 | 0x4 | 0x10);
  // ASSERT rather than EXPECT, since the next line indexes the list and must not run when it is
  // empty.
  ASSERT_EQ(1u, Monitor().Statuses().size());
  EXPECT_EQ(kDevice, Monitor().Statuses()[0].m_iDeviceID);
  ASSERT_EQ(1u, Monitor().RulesRecords().size());
  EXPECT_EQ(kDevice, Monitor().RulesRecords()[0].m_iDeviceID);
  // The fences go as the "Device Geo-fences" message with the fences text.
  ASSERT_EQ(1u, Monitor().Fences().size());
  EXPECT_EQ(kDevice, Monitor().Fences()[0].first);
  ASSERT_EQ(1u, Monitor().Fences()[0].second.m_vFences.size());
  EXPECT_EQ(L"yard", Monitor().Fences()[0].second.m_vFences[0].m_wsName);
}

TEST_F(BehaviourStatusTest, NothingPendsBetweenUpdates) {
  Board().UpdateDeviceStatusFlag(0x1);
  // Drops the status that the 0x1 update has just sent, so that only what the next call does is
  // seen.
  Forget();
  // The call without flags must find nothing left over: the update before it has already handed
  // out its own flag.
  Board().UpdateDeviceStatus();
  EXPECT_TRUE(Monitor().Statuses().empty());
  EXPECT_EQ(0, m_rig.Saveable().Saves());
}

TEST(BehaviourStatusAlone, WithoutHubOnlyTheSaveHappensAndWithoutSaverNothing) {
  // This board is used without a rig: it has no hub, and no saver until SetSaveable below.
  CTestBoard board;
  vrxtest::CRecordingSaveable saveable;
  board.UpdateDeviceStatusFlag(0x3F);  // neither hub nor saver: nothing to do
  board.SetSaveable(&saveable);
  // 0x1 only distributes, which needs a hub, so the saver must not be touched.
  board.UpdateDeviceStatusFlag(0x1);
  EXPECT_EQ(0, saveable.Saves());
  board.UpdateDeviceStatusFlag(0x2);
  EXPECT_EQ(1, saveable.Saves());
  // There is nothing to check afterwards; the event passes the test by returning normally without
  // a hub.
  board.DistributeEvent(SCaptureDeviceEvent::EVT_DEVICE_RENAME, 0, std::wstring(L"x"));
}

TEST(BehaviourStatusRecorders, ARecorderChangeRefreshesTheRecordingsAndSavesOnlyAStart) {
  // Declared before the rig, which gets its address, so the factory is destroyed after it. The
  // recorders are switched on before the rig is built with it.
  vrxtest::CTestServicesFactory factory;
  factory.m_bWithRecorders = true;
  CTestBoardHub rig(kDevice, nullptr, &factory);
  rig.Board().PrepareDevice();
  SMediaRecorderStatus recorders;
  recorders.m_vRecordings.resize(1);
  recorders.m_vRecordings[0].m_iIdentifier = 41;
  recorders.m_vRecordings[0].m_iDeviceID = kDevice;
  // This changes only what the recorders report. The device's own status shows recording 41 after
  // HandleLocalRecorderStatusChange has fetched it.
  factory.Recorders().SetStatus(recorders);
  rig.Monitor().Forget();
  rig.Saveable().Clear();

  rig.Board().HandleLocalRecorderStatusChange(true);
  ASSERT_EQ(1u, rig.Monitor().Statuses().size());
  ASSERT_EQ(1u, rig.Monitor().Statuses()[0].m_RecorderStatus.m_vRecordings.size());
  EXPECT_EQ(41, rig.Monitor().Statuses()[0].m_RecorderStatus.m_vRecordings[0].m_iIdentifier);
  EXPECT_EQ(1, rig.Saveable().Saves());

  factory.Recorders().SetStatus(SMediaRecorderStatus());
  // A stop distributes the emptied list but saves nothing. Nothing was forgotten in between, so
  // the statuses grow to 2 while the saves stay at 1.
  rig.Board().HandleLocalRecorderStatusChange(false);
  ASSERT_EQ(2u, rig.Monitor().Statuses().size());
  EXPECT_TRUE(rig.Monitor().Statuses()[1].m_RecorderStatus.m_vRecordings.empty());
  EXPECT_EQ(1, rig.Saveable().Saves());
}

// ---- Events -----------------------------------------------------------------------------------

TEST_F(BehaviourStatusTest, EveryEventFormCarriesTheDeviceAndItsValues) {
  using E = SCaptureDeviceEvent;
  // A ready-made event keeps its type, index and name; only the device number is overwritten, 99
  // becoming 7.
  SCaptureDeviceEvent given;
  given.m_eType = E::EVT_USER_EVENT;
  given.m_iDeviceID = 99;  // replaced by the unit's own
  given.m_iIndex = 4;
  given.m_wsName = L"given";
  Board().DistributeEvent(given);
  // The forms differ in argument order: here the name comes before the value, while the calls
  // below give the index first and then a name, number, bool or fraction.
  Board().DistributeEvent(E::EVT_DEVICE_RENAME, L"Front", 3);
  Board().DistributeEvent(E::EVT_VIDEO_CHANNEL_NAME_CHANGE, 1, std::wstring(L"Gate"));
  Board().DistributeEvent(E::EVT_VIDEO_BITRATE_CHANGE, 0, 512);
  Board().DistributeEvent(E::EVT_VIDEO_CHANNEL_OPEN, 2, true);
  Board().DistributeEvent(E::EVT_SERIAL_PORT_OPEN, 1, false);
  Board().DistributeEvent(E::EVT_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE, -1, 0.25);

  // The events are listed in the order of the seven calls above, so vEvents[n] belongs to call n
  // counted from 0.
  const std::vector<SCaptureDeviceEvent> vEvents = Monitor().FullEvents();
  ASSERT_EQ(7u, vEvents.size());
  for (const SCaptureDeviceEvent& event : vEvents) EXPECT_EQ(kDevice, event.m_iDeviceID);
  EXPECT_EQ(E::EVT_USER_EVENT, vEvents[0].m_eType);
  EXPECT_EQ(4, vEvents[0].m_iIndex);
  EXPECT_EQ(L"given", vEvents[0].m_wsName);
  EXPECT_EQ(L"Front", vEvents[1].m_wsName);
  EXPECT_EQ(3, vEvents[1].m_iValue);
  EXPECT_EQ(1, vEvents[2].m_iIndex);
  EXPECT_EQ(L"Gate", vEvents[2].m_wsName);
  EXPECT_EQ(512, vEvents[3].m_iValue);
  EXPECT_EQ(2, vEvents[4].m_iIndex);
  // A bool travels in m_iValue: true arrives as 1 here, and false as 0 in the next event.
  EXPECT_EQ(1, vEvents[4].m_iValue);
  EXPECT_EQ(0, vEvents[5].m_iValue);
  // A fraction has its own field, m_dValue, rather than being cut to an integer in m_iValue.
  EXPECT_DOUBLE_EQ(0.25, vEvents[6].m_dValue);
}

// ---- The largest packet -----------------------------------------------------------------------

TEST_F(BehaviourStatusTest, MaxPacketDataSizeTakesOnly300To1000AndOnlyAChange) {
  // A size and whether SetMaxPacketDataSize must accept it, given the size left by the cases
  // before it.
  struct SCase {
    int iSize;
    bool bTaken;
  };
  // 1000 is the value after construction; the last cases repeat a value
  // just taken.
  const SCase vCases[] = {{1000, false}, {200, false}, {299, false}, {1001, false}, {1300, false},
                          {300, true},   {300, false}, {1000, true},  {640, true},   {640, false}};
  // The order of the cases matters, as all run on one board. The first 1000 is refused as a
  // repeat, yet the later one is taken because 300 is in force by then.
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.iSize);
    // Read before the call, because a refused size must leave this value in place: 200 is refused
    // and the size stays 1000.
    const int iBefore = Board().CopyDeviceStatus().m_iMaxPacketDataSize;
    Forget();
    EXPECT_EQ(c.bTaken, Board().SetMaxPacketDataSize(c.iSize));
    EXPECT_EQ(c.bTaken ? c.iSize : iBefore, Board().CopyDeviceStatus().m_iMaxPacketDataSize);
    // A taken size is published once and saved once; a refused one does neither.
    EXPECT_EQ(c.bTaken ? 1u : 0u, Monitor().Statuses().size());
    EXPECT_EQ(c.bTaken ? 1 : 0, m_rig.Saveable().Saves());
  }
}

// ---- Counters ---------------------------------------------------------------------------------

TEST_F(BehaviourStatusTest, SendFailuresAreCountedUntilTaken) {
  for (int i = 0; i < 3; ++i) Board().HandlePacketSendFailure();
  // As the hub reports them for its local devices.
  m_rig.Hub()->GetCaptureDeviceHandlers().HandlePacketSendFailure();
  // Reading leaves the counter alone, while taking returns it and sets it back to zero. Three
  // direct failures and one through the hub make 4.
  EXPECT_EQ(4, Board().GetPacketSendFailures());
  EXPECT_EQ(4, Board().TakePacketSendFailures());
  EXPECT_EQ(0, Board().GetPacketSendFailures());
}

TEST_F(BehaviourStatusTest, ActiveConnectionsCountIsKeptAndLogged) {
  // Each report replaces the count instead of adding to it, so 2 followed by 0 ends at 0, and each
  // writes its own log line.
  Board().HandleActiveConnectionsCount(2);
  Board().HandleActiveConnectionsCount(0);
  EXPECT_EQ(0, Board().GetActiveConnectionsCount());
  EXPECT_EQ(1, m_rig.Hub().Logger().Count("Active connections count = 2"));
  EXPECT_EQ(1, m_rig.Hub().Logger().Count("Active connections count = 0"));
}

// ---- Warnings ---------------------------------------------------------------------------------

TEST_F(BehaviourStatusTest, AWarningIsSentWholeOrNotAtAll) {
  // The two lengths sit on either side of the limit: 1023 characters pass whole, 1024 are dropped
  // rather than cut short.
  const std::string s1023(1023, 'w');
  const std::string s1024(1024, 'x');
  Board().Warn("%s", s1023.c_str());
  Board().Warn("%s", s1024.c_str());
  // An empty text is not sent either, which leaves one message out of the three calls.
  Board().Warn("%s", "");
  const auto vMessages = m_rig.Hub().Logger().Messages();
  ASSERT_EQ(1u, vMessages.size());
  EXPECT_EQ(s1023, vMessages[0].sText);
  EXPECT_EQ(static_cast<int>(IBaseLogger::Warning), vMessages[0].iSeverity);

  // A logger that takes only errors gets no warning.
  m_rig.Hub().Logger().Clear();
  m_rig.Hub().Logger().SetLowest(IBaseLogger::Error);
  Board().Warn("%d", 5);
  EXPECT_TRUE(m_rig.Hub().Logger().Messages().empty());
  m_rig.Hub().Logger().SetLowest(IBaseLogger::Undefined);
}

// ---- Diagnostic channels ----------------------------------------------------------------------

class CChannel : public IDiagnosticChannel {
 public:
  // Both calls merely report success; the test registers the channels and never streams from them.
  bool StartStreaming(int) override { return true; }
  bool StopStreaming(int) override { return true; }
};

TEST_F(BehaviourStatusTest, DiagnosticChannelsAreNumberedInRegistrationOrder) {
  CChannel first;
  CChannel second;
  using C = CCaptureDeviceConfiguration;
  // The returned number is the channel's position in m_vDiagnosticChannels. The last two arguments
  // are the values per sample and the sample rate, checked below for the second channel as 3 and
  // 100.
  EXPECT_EQ(0, Board().RegisterDiagnosticChannel(&first, L"tilt", C::DVT_ANGLE, C::DVE_INT16LE, 1, 50));
  EXPECT_EQ(1, Board().RegisterDiagnosticChannel(&second, L"pan", C::DVT_UNDEFINED,
                                                  C::DVE_FLOAT32LE, 3, 100));
  const CCaptureDeviceConfiguration config = Board().CopyDeviceConfig();
  ASSERT_EQ(2u, config.m_vDiagnosticChannels.size());
  EXPECT_EQ(L"tilt", config.m_vDiagnosticChannels[0].m_wsName);
  EXPECT_EQ(C::DVT_ANGLE, config.m_vDiagnosticChannels[0].m_eValueType);
  EXPECT_EQ(C::DVE_FLOAT32LE, config.m_vDiagnosticChannels[1].m_eValueEncoding);
  EXPECT_EQ(3, config.m_vDiagnosticChannels[1].m_iValuesPerSample);
  EXPECT_EQ(100, config.m_vDiagnosticChannels[1].m_iSampleRate);
}

// ---- Streaming state and session reset --------------------------------------------------------

TEST_F(BehaviourStatusTest, NonStreamingStatusReportsWhatWasActiveAndOnlySetsTheFlags) {
  Board().ChangeRecords([](SBehaviourRecords& records) {
    CCaptureDeviceStatus& status = records.m_Status;
    // The fixture prepares a single video channel, so index 1 exists only after this resize.
    status.m_vVideoChannels.resize(2);
    // Detected motion is enough to count as active video; no video channel is marked as streaming
    // here.
    status.m_vVideoChannels[1].m_bMotionDetected = true;
    status.m_vAudioOutChannels.resize(1);
    status.m_vAudioOutChannels[0].m_bStreaming = true;
    status.m_vSerialPorts.resize(1);
    status.m_vSerialPorts[0].m_bStreaming = true;
  });
  // Both start as false, so a true afterwards can only have come from the call.
  bool bVideo = false;
  bool bAudio = false;
  Board().SetNonStreamingStatus(bVideo, bAudio);
  EXPECT_TRUE(bVideo);
  EXPECT_TRUE(bAudio);
  const CCaptureDeviceStatus status = Board().CopyDeviceStatus();
  EXPECT_FALSE(status.m_vVideoChannels[1].m_bMotionDetected);
  EXPECT_FALSE(status.m_vAudioOutChannels[0].m_bStreaming);
  EXPECT_FALSE(status.m_vSerialPorts[0].m_bStreaming);
  // Nothing active now; the flags stay as they were.
  Board().SetNonStreamingStatus(bVideo, bAudio);
  EXPECT_TRUE(bVideo);
  EXPECT_TRUE(bAudio);
  // The call never writes false, so bVideo and bAudio can't show that the second pass found
  // nothing. Callers have to initialise their flags, as done here.
  bool bNone = false;
  bool bNoAudio = false;
  Board().SetNonStreamingStatus(bNone, bNoAudio);
  EXPECT_FALSE(bNone);
  EXPECT_FALSE(bNoAudio);
}

TEST_F(BehaviourStatusTest, SessionResetForgetsWhatOnlyHeldForTheSession) {
  // Every field checked below first gets a value of its own, so that the reset has something to
  // undo.
  Board().ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_bGPSActive = true;
    records.m_Status.m_bPhoneTextPossible = true;
    records.m_Status.m_bPhoneTextEnabled = true;
    records.m_Status.m_wsConnectionTechnology = L"LTE";
    records.m_Status.m_wsConnectionProvider = L"Op";
    records.m_Extension.SetPartialBatteryPower(0.5);
    records.m_Extension.SetBatteryChargingState(static_cast<EBatteryChargingState>(1));
    records.m_Rules.m_LocationRules.m_CentralLocation.m_bTriggerActive = true;
  });
  Board().ResetSessionLimitedVariables();
  Board().ReadRecords([](const SBehaviourRecords& records) {
    EXPECT_FALSE(records.m_Status.m_bGPSActive);
    EXPECT_FALSE(records.m_Status.m_bPhoneTextPossible);
    // The user-side switch survives the reset, although m_bPhoneTextPossible beside it is
    // forgotten.
    EXPECT_TRUE(records.m_Status.m_bPhoneTextEnabled);
    EXPECT_TRUE(records.m_Status.m_wsConnectionTechnology.empty());
    EXPECT_TRUE(records.m_Status.m_wsConnectionProvider.empty());
    // The reset leaves -1.0 and not 0.0, so code that reads the battery power has to expect a
    // negative value.
    EXPECT_DOUBLE_EQ(-1.0, records.m_Extension.GetPartialBatteryPower());
    EXPECT_EQ(BCS_UNKNOWN, records.m_Extension.GetBatteryChargingState());
    EXPECT_FALSE(records.m_Rules.m_LocationRules.m_CentralLocation.m_bTriggerActive);
  });
}

// ---- The ECG and temperature streams ----------------------------------------------------------

TEST(BehaviourStatusStreams, TheGenericBehaviourHasNoECGOrTemperatureStreams) {
  CTestBoard board;
  // The calls go through the base class, as code that knows only the behaviour's general type
  // would make them.
  CCaptureDeviceBehaviorBase& behaviour = board;
  EXPECT_FALSE(behaviour.StartStreamingECG(0));
  EXPECT_FALSE(behaviour.StopStreamingECG(0));
  EXPECT_FALSE(behaviour.RestartStreamingECG(0));
  EXPECT_FALSE(behaviour.StartStreamingTemperature(0));
  EXPECT_FALSE(behaviour.StopStreamingTemperature(0));
  EXPECT_FALSE(behaviour.RestartStreamingTemperature(0));
  // Refusing must also leave no trace among the calls the test board records.
  EXPECT_TRUE(board.Calls().empty());
}

}  // namespace

namespace {

TEST(BehaviourConnectionsProbe, TheHubsConnectionsReportToTheBehaviourOnlyWhileItIsSet) {
  CTestBoardHub rig(kDevice);
  rig.Board().PrepareDevice();
  vrxtest::SPeer peer(true, "10.0.0.5", rig.Hub().Get());
  CConnectionsSet* pConnections = rig.Hub()->GetConnectionsSet();
  pConnections->AddConnectionContext(peer.Get());
  {
    // The connection state is reported under the conversation mutex. The braces release it before
    // OneSecondPassed runs.
    CMutexProtection lock(peer->GetConversationMutex());
    (void)peer->ReportConnectionState(true);
  }
  (void)pConnections->OneSecondPassed();
  // The count reaches the behaviour through the connection set's one-second pass: one connected
  // peer gives 1.
  EXPECT_EQ(1, rig.Board().GetActiveConnectionsCount());
  EXPECT_EQ(1, rig.Hub().Logger().Count("Active connections count = 1"));

  // Once the behaviour has left the hub, the count goes elsewhere.
  rig.Board().SetMessagingProtocol(nullptr);
  // Releasing the peer changes the number of connections, so the next pass has a new count to
  // report.
  pConnections->ReleaseConnectionContext(peer.Get());
  (void)pConnections->OneSecondPassed();
  // The behaviour keeps its last count, 1, and doesn't log a 0, since it no longer hears from the
  // hub.
  EXPECT_EQ(1, rig.Board().GetActiveConnectionsCount());
  EXPECT_EQ(0, rig.Hub().Logger().Count("Active connections count = 0"));
}

}  // namespace
