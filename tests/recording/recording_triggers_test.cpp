// The recording triggers on a hand-moved clock: visual motion in device
// statuses and events starts a motion recording with the channel's attached
// audio, renewed motion cancels the pending stop, an ended trigger leaves one
// pending stop that repeated "ended" statuses do not put off; channels
// switched off stop their recordings at once; remote devices and a switched
// off motion setting start nothing; a disconnection keeps manual recordings.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "recording/MediaRecordersCollection.h"
#include "support/core/recording_xml_logger.h"
#include "support/messaging/hub_test_support.h"
#include "support/recording/recorder_rig.h"

namespace {

using vrxtest::CFakeRecorderHub;
using R = CMediaRecorder;

constexpr int DEVICE = 5;
constexpr int REMOTE = 9;
constexpr long long SECOND = 1000000;

class RecordingTriggersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int iDevice : {DEVICE, REMOTE}) {
      CCaptureDeviceStatus status = vrxtest::MakeDeviceStatus(iDevice, 160, 96);
      status.m_vVideoChannels.push_back(status.m_vVideoChannels[0]);  // channel 1, audio 0 attached
      m_Hub.SetStatus(status);
    }
    m_Hub.m_iLocalDevice = DEVICE;
    m_pCollection.Reset(new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>());
    m_pCollection->SetRecorderHub(&m_Hub);
    m_pCollection->SetXMLLogger(&m_Logger);
    CMediaRecorderConfiguration* pConfig = m_pCollection->GetConfiguration();
    const std::string sName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    pConfig->m_wsRootDirectory = L"/trig_" + std::wstring(sName.begin(), sName.end()) + L"/";
    pConfig->m_iRecordingEventTime = 60;
    pConfig->m_bRecordIfMotionDetected = true;
  }
  void TearDown() override { m_pCollection->ReleaseAllResources(); }

  // A status of the device with motion detected (or not) on the channel.
  void Motion(int iDevice, int iChannel, bool bDetected) {
    CCaptureDeviceStatus status;
    ASSERT_TRUE(m_Hub.GetDeviceStatus(iDevice, status));
    status.m_vVideoChannels[static_cast<size_t>(iChannel)].m_bDetectMotion = true;
    status.m_vVideoChannels[static_cast<size_t>(iChannel)].m_bMotionDetected = bDetected;
    m_Hub.SetStatus(status);
    m_pCollection->AcceptCaptureDeviceStatus(status);
    m_Hub.RunDue();
  }
  void Event(int iDevice, SCaptureDeviceEvent::EEventType eType, int iIndex, int iValue) {
    SCaptureDeviceEvent event;
    event.m_eType = eType;
    event.m_iDeviceID = iDevice;
    event.m_iIndex = iIndex;
    event.m_iValue = iValue;
    m_pCollection->HandleDeviceEvent(event);
    m_Hub.RunDue();
  }
  // "v<video> a<audio> r<reasons>" of the device's recording of the video
  // channel, "none" without one.
  std::string Video(int iDevice, int iChannel) {
    CStickyScope scope;
    CMediaRecorder* p = m_pCollection->FindVideoRecording(iDevice, iChannel, scope);
    if (p == nullptr) return "none";
    return "v" + std::to_string(p->GetVideoChannel()) + " a" + std::to_string(p->GetAudioChannel()) + " r" +
           std::to_string(p->GetRecordingReasons());
  }
  // Every recording of the device, "v<video> a<audio> r<reasons>" each, in
  // ID order; "" without any.
  std::string Recordings(int iDevice) {
    SMediaRecorderStatus status;
    (void)m_pCollection->GetStatus(status);
    std::string s;
    for (const auto& entry : status.m_vRecordings) {
      if (entry.m_iDeviceID != iDevice) continue;
      CStickyScope scope;
      CMediaRecorder* p = m_pCollection->FindRecordingByID(entry.m_iIdentifier, scope);
      if (p == nullptr) continue;
      if (!s.empty()) s += ", ";
      s += "v" + std::to_string(p->GetVideoChannel()) + " a" + std::to_string(p->GetAudioChannel()) + " r" +
           std::to_string(p->GetRecordingReasons());
    }
    return s;
  }
  // Changes the device's status in the hub, and tells the collection when
  // bNotify is set.
  template <class F>
  void ChangeStatus(int iDevice, F fnChange, bool bNotify = true) {
    CCaptureDeviceStatus status;
    ASSERT_TRUE(m_Hub.GetDeviceStatus(iDevice, status));
    fnChange(status);
    m_Hub.SetStatus(status);
    if (bNotify) {
      m_pCollection->AcceptCaptureDeviceStatus(status);
      m_Hub.RunDue();
    }
  }
  int Start(int iVideo, int iAudio, unsigned int uReasons) {
    SCaptureDeviceCommand command;
    command.m_eType = SCaptureDeviceCommand::CMD_START_RECORDING;
    command.m_iDeviceID = DEVICE;
    command.m_iVideoChannel = iVideo;
    command.m_iAudioChannel = iAudio;
    return m_pCollection->SetupRecorder(command, uReasons);
  }

  CFakeRecorderHub m_Hub;
  vrxtest::CRecordingXMLLogger m_Logger;
  CStickyPtr<CMediaRecordersCollection> m_pCollection;
};

// The motion cases as steps on the clock: what each step leaves of the
// recording of video channel 1.
TEST_F(RecordingTriggersTest, MotionStatusesAndEventsOnTheClock) {
  enum EStep { MOTION, QUIET, EVENT_ON, EVENT_OFF, DETECTION_OFF, WAIT };
  struct {
    EStep eStep;
    long long llSeconds;  // for WAIT
    const char* szAfter;
  } aSteps[] = {
      {MOTION, 0, "v1 a0 r2"},  // channel 1 with its attached audio, reason motion
      {QUIET, 0, "v1 a0 r2"},   // the post-event stop is scheduled (60 s)
      {WAIT, 30, "v1 a0 r2"},
      {QUIET, 0, "v1 a0 r2"},  // still ended: the pending stop is left as it is
      {WAIT, 29, "v1 a0 r2"},
      {MOTION, 0, "v1 a0 r2"},  // motion again cancels the stop
      {WAIT, 120, "v1 a0 r2"},
      {EVENT_OFF, 0, "v1 a0 r2"},  // event 74 with value 0 ends the motion
      {WAIT, 30, "v1 a0 r2"},
      {QUIET, 0, "v1 a0 r2"},  // ended again: the stop is not put off
      {WAIT, 29, "v1 a0 r2"},
      {WAIT, 1, "none"},  // 60 s after the end
      {EVENT_ON, 0, "v1 a0 r2"},  // event 74 starts one again
      {DETECTION_OFF, 0, "v1 a0 r2"},  // event 75 with value 0 ends it
      {WAIT, 60, "none"},
  };
  int iStep = 0;
  for (const auto& step : aSteps) {
    SCOPED_TRACE("step " + std::to_string(iStep++));
    switch (step.eStep) {
      case MOTION: Motion(DEVICE, 1, true); break;
      case QUIET: Motion(DEVICE, 1, false); break;
      case EVENT_ON: Event(DEVICE, SCaptureDeviceEvent::EVT_VISUAL_MOTION_DETECTED, 1, 1); break;
      case EVENT_OFF: Event(DEVICE, SCaptureDeviceEvent::EVT_VISUAL_MOTION_DETECTED, 1, 0); break;
      case DETECTION_OFF: Event(DEVICE, SCaptureDeviceEvent::EVT_VISUAL_MOTION_DETECTION_ENABLED, 1, 0); break;
      case WAIT: m_Hub.Advance(step.llSeconds * SECOND); break;
    }
    EXPECT_EQ(Video(DEVICE, 1), step.szAfter);
  }
}

TEST_F(RecordingTriggersTest, RemoteDevicesAndTheMotionSettingStartNothing) {
  Motion(REMOTE, 0, true);
  Event(REMOTE, SCaptureDeviceEvent::EVT_VISUAL_MOTION_DETECTED, 0, 1);
  EXPECT_EQ(Video(REMOTE, 0), "none");
  m_pCollection->GetConfiguration()->m_bRecordIfMotionDetected = false;
  Motion(DEVICE, 0, true);
  Event(DEVICE, SCaptureDeviceEvent::EVT_VISUAL_MOTION_DETECTED, 0, 1);
  EXPECT_EQ(Video(DEVICE, 0), "none");
  // A manual recording gains nothing from quiet statuses either.
  m_pCollection->GetConfiguration()->m_bRecordIfMotionDetected = true;
  ASSERT_GE(Start(0, -1, R::RR_MANUAL), 0);
  Motion(DEVICE, 0, false);
  m_Hub.Advance(3600 * SECOND);
  EXPECT_EQ(Video(DEVICE, 0), "v0 a0 r1");
}

TEST_F(RecordingTriggersTest, SwitchedOffChannelsStopTheirRecordingsAtOnce) {
  // Audio channel 0 in two recordings (each video channel's attached one).
  ASSERT_GE(Start(0, -1, R::RR_MANUAL), 0);
  ASSERT_GE(Start(1, -1, R::RR_MOTION), 0);
  Event(DEVICE, SCaptureDeviceEvent::EVT_AUDIO_CHANNEL_ENABLED, 0, 1);  // switched on: nothing
  EXPECT_EQ(Video(DEVICE, 0), "v0 a0 r1");
  Event(DEVICE, SCaptureDeviceEvent::EVT_AUDIO_CHANNEL_ENABLED, 0, 0);
  EXPECT_EQ(Video(DEVICE, 0), "none");
  EXPECT_EQ(Video(DEVICE, 1), "none");
  ASSERT_GE(Start(1, -1, R::RR_MANUAL | R::RR_MOTION), 0);
  Event(DEVICE, SCaptureDeviceEvent::EVT_VIDEO_CHANNEL_ENABLED, 1, 0);
  EXPECT_EQ(Video(DEVICE, 1), "none");
}

TEST_F(RecordingTriggersTest, ADisconnectionKeepsManualRecordingsOnly) {
  ASSERT_GE(Start(0, -1, R::RR_MANUAL), 0);
  ASSERT_GE(Start(1, -1, R::RR_MOTION), 0);
  m_pCollection->HandleDeviceDisconnection(DEVICE);
  EXPECT_EQ(Video(DEVICE, 1), "v1 a0 r2");  // a job: nothing before it runs
  m_Hub.RunDue();
  EXPECT_EQ(Video(DEVICE, 0), "v0 a0 r1");
  EXPECT_EQ(Video(DEVICE, 1), "none");
}

// Input alarms: port 2 bound to video channel 0 records that channel with
// its attached audio while its value differs from its default; a port
// without a default value of its own and the alarm settings switched off
// start nothing.
TEST_F(RecordingTriggersTest, InputPortsInAlarmRecordTheirChannels) {
  CMediaRecorderConfiguration* pConfig = m_pCollection->GetConfiguration();
  pConfig->m_bRecordVideoOnAlarm = true;
  m_Hub.m_Config.m_vInPorts.resize(4);
  m_Hub.m_Config.m_vInPorts[2].m_iDefaultValue = 0;
  m_Hub.m_Config.m_vInPorts[2].m_iDefaultVideoChannel = 0;
  m_Hub.m_Config.m_vInPorts[3].m_iDefaultValue = -1;  // never an alarm
  m_Hub.m_Config.m_vInPorts[3].m_iDefaultVideoChannel = 1;
  auto Ports = [&](int iPort2, int iPort3) {
    CCaptureDeviceStatus status;
    ASSERT_TRUE(m_Hub.GetDeviceStatus(DEVICE, status));
    status.m_vInputPorts.resize(4);
    status.m_vInputPorts[2].m_iValue = iPort2;
    status.m_vInputPorts[3].m_iValue = iPort3;
    m_Hub.SetStatus(status);
    m_pCollection->AcceptCaptureDeviceStatus(status);
    m_Hub.RunDue();
  };
  Ports(0, 5);
  EXPECT_EQ(Video(DEVICE, 0), "none");
  EXPECT_EQ(Video(DEVICE, 1), "none");
  Ports(1, 5);
  EXPECT_EQ(Video(DEVICE, 0), "v0 a0 r4");
  Ports(0, 5);  // back to its default: the stop after the post-event time
  m_Hub.Advance(59 * SECOND);
  EXPECT_EQ(Video(DEVICE, 0), "v0 a0 r4");
  Ports(1, 5);  // in alarm again: the stop is cancelled
  m_Hub.Advance(120 * SECOND);
  EXPECT_EQ(Video(DEVICE, 0), "v0 a0 r4");
  // The port's value event acts the same way.
  Ports(0, 5);
  Event(DEVICE, SCaptureDeviceEvent::EVT_INPUT_PORT_VALUE_SET, 2, 0);
  m_Hub.Advance(60 * SECOND);
  EXPECT_EQ(Video(DEVICE, 0), "none");
  // Neither alarm setting on: nothing acts.
  pConfig->m_bRecordVideoOnAlarm = false;
  Ports(1, 5);
  EXPECT_EQ(Video(DEVICE, 0), "none");
}

// Saved recordings after a restart: manual entries of the local device
// resume under new IDs and their channels are asked for; the others are
// logged and skipped.
TEST_F(RecordingTriggersTest, SavedManualRecordingsResume) {
  ASSERT_GE(Start(1, -1, R::RR_MOTION), 0);  // already recording video 1: it becomes manual
  (void)m_Hub.TakeCommands();
  SMediaRecorderStatus saved;
  auto Entry = [&](int iID, bool bManual, int iDevice, int iVideo, int iAudio) {
    SMediaRecorderStatus::SRecordingEntry entry;
    entry.m_iIdentifier = iID;
    entry.m_bManual = bManual;
    entry.m_iDeviceID = iDevice;
    entry.m_iVideoChannelIndex = iVideo;
    entry.m_iAudioChannelIndex = iAudio;
    saved.m_vRecordings.push_back(entry);
  };
  Entry(40, true, DEVICE, 0, 0);
  Entry(41, true, DEVICE, -1, -1);
  Entry(42, false, DEVICE, 0, -1);
  Entry(43, true, REMOTE, 0, 0);
  Entry(44, true, DEVICE, 1, -1);
  EXPECT_EQ(m_pCollection->StartRecordersFromSavedStatusCount(saved), 1);
  EXPECT_EQ(Video(DEVICE, 0), "v0 a0 r1");
  EXPECT_EQ(Video(DEVICE, 1), "v1 a0 r3");
  EXPECT_EQ(Video(REMOTE, 0), "none");
  CStickyScope scope;
  CMediaRecorder* p = m_pCollection->FindVideoRecording(DEVICE, 0, scope);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->GetRecordingID(), 40);
  EXPECT_EQ(m_Hub.TakeCommands(), std::vector<std::string>({"start video 0", "start audio 0"}));
  const auto vResumed = m_Logger.Find("Recordings Resumed");
  ASSERT_EQ(vResumed.size(), 1u);
  EXPECT_EQ(vResumed[0].Param("Started"), "1");
  ASSERT_EQ(m_Logger.Find("Recording has no video and no audio channel").size(), 1u);
  EXPECT_EQ(m_Logger.Find("Recording has no video and no audio channel")[0].Param("RecordingID"), "41");
  EXPECT_EQ(m_Logger.Find("Recording is not manual").size(), 1u);
  EXPECT_EQ(m_Logger.Find("Recording is not from a local device and not recording from remote devices").size(), 1u);
}

// Fences whose current side raises the alarm (inside one with an entry
// alarm), or not (outside it, no exit alarm).
SGeoFences Fences(bool bAlarm) {
  SGeoFences fences;
  SGeoFence fence;
  fence.m_wsName = L"Depot";
  fence.m_EntryActions.m_bRaiseAlarm = true;
  fence.m_bInside = bAlarm;
  fences.m_vFences.push_back(fence);
  return fences;
}

SLocationPacket Location(int iDevice, int iFlags) {
  SLocationPacket location;
  location.m_iDeviceID = iDevice;
  location.m_iFlags = SLocationPacket::LPF_POSITION | iFlags;
  location.m_dLatitude = 46.05;
  location.m_dLongitude = 14.5;
  return location;
}

// A geofence alarm records the device's default channels as the alarm
// settings ask: the default video with its attached audio, the default
// audio alone, or both defaults; nothing with both settings off or no
// default channel to record.
TEST_F(RecordingTriggersTest, GeofenceAlarmsRecordTheDefaultChannels) {
  // Audio channel 1, so that the default audio differs from video 1's
  // attached audio 0.
  ChangeStatus(DEVICE, [](CCaptureDeviceStatus& status) { status.m_vAudioChannels.push_back(status.m_vAudioChannels[0]); },
               false);
  m_Hub.m_mapLocations[DEVICE] = Location(DEVICE, 0);
  struct {
    bool bVideoOnAlarm;
    bool bAudioOnAlarm;
    int iDefaultVideo;
    int iDefaultAudio;
    const char* szRecordings;
  } const kCases[] = {
      {true, false, 1, 1, "v1 a0 r16"},  // video 1 with its attached audio
      {false, true, 1, 1, "v-1 a1 r16"},
      {true, true, 1, 1, "v1 a1 r16"},
      {true, true, -1, 1, "v-1 a1 r16"},
      {false, false, 1, 1, ""},
      {true, false, -1, 1, ""},
      {false, true, 1, -1, ""},
  };
  CMediaRecorderConfiguration* pConfig = m_pCollection->GetConfiguration();
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bVideoOnAlarm) + std::to_string(c.bAudioOnAlarm) + " defaults " +
                 std::to_string(c.iDefaultVideo) + "/" + std::to_string(c.iDefaultAudio));
    pConfig->m_bRecordVideoOnAlarm = c.bVideoOnAlarm;
    pConfig->m_bRecordAudioOnAlarm = c.bAudioOnAlarm;
    ChangeStatus(DEVICE,
                 [&](CCaptureDeviceStatus& status) {
                   status.m_iDefaultVideoChannel = c.iDefaultVideo;
                   status.m_iDefaultAudioChannel = c.iDefaultAudio;
                 },
                 false);
    m_pCollection->HandleDeviceGeoFences(DEVICE, Fences(true));
    m_Hub.RunDue();
    EXPECT_EQ(Recordings(DEVICE), c.szRecordings);
    m_pCollection->StopAllRecordings();
  }
}

// What looks at the fences: new fences once the device has a location, the
// first location the hub stores (flag 0x100, no location asked for), zone
// events of the local device once it has a location. A fence out of alarm
// leaves one pending stop; an alarm before it runs cancels it.
TEST_F(RecordingTriggersTest, GeofenceNoticesOnTheClock) {
  m_pCollection->GetConfiguration()->m_bRecordVideoOnAlarm = true;
  enum EStep { HUB_ALARM, HUB_QUIET, HUB_LOCATION, NEW_FENCES, FIRST_LOCATION, LATER_LOCATION, ENTRY, EXIT, WAIT };
  struct {
    EStep eStep;
    long long llSeconds;  // for WAIT
    const char* szAfter;
  } const kSteps[] = {
      {HUB_ALARM, 0, ""},       // the hub's fences alone start nothing
      {LATER_LOCATION, 0, ""},  // not the first location
      {ENTRY, 0, ""},           // no location of the device yet
      {NEW_FENCES, 0, ""},      // the same
      {FIRST_LOCATION, 0, "v0 a0 r16"},
      {HUB_QUIET, 0, "v0 a0 r16"},
      {HUB_LOCATION, 0, "v0 a0 r16"},
      {EXIT, 0, "v0 a0 r16"},  // the stop after the post-event time
      {WAIT, 30, "v0 a0 r16"},
      {EXIT, 0, "v0 a0 r16"},  // not put off
      {WAIT, 29, "v0 a0 r16"},
      {HUB_ALARM, 0, "v0 a0 r16"},
      {ENTRY, 0, "v0 a0 r16"},  // cancels the stop
      {WAIT, 120, "v0 a0 r16"},
      {HUB_QUIET, 0, "v0 a0 r16"},
      {NEW_FENCES, 0, "v0 a0 r16"},
      {WAIT, 59, "v0 a0 r16"},
      {WAIT, 1, ""},
  };
  bool bAlarm = false;
  int iStep = 0;
  for (const auto& step : kSteps) {
    SCOPED_TRACE("step " + std::to_string(iStep++));
    switch (step.eStep) {
      case HUB_ALARM:
      case HUB_QUIET:
        bAlarm = step.eStep == HUB_ALARM;
        m_Hub.m_mapFences[DEVICE] = Fences(bAlarm);
        break;
      case HUB_LOCATION: m_Hub.m_mapLocations[DEVICE] = Location(DEVICE, 0); break;
      case NEW_FENCES: m_pCollection->HandleDeviceGeoFences(DEVICE, Fences(bAlarm)); break;
      case FIRST_LOCATION: m_pCollection->HandleLocationPacket(Location(DEVICE, 0x100)); break;
      case LATER_LOCATION: m_pCollection->HandleLocationPacket(Location(DEVICE, 0)); break;
      case ENTRY: Event(DEVICE, SCaptureDeviceEvent::EVT_ZONE_ENTRY, 0, 0); break;
      case EXIT: Event(DEVICE, SCaptureDeviceEvent::EVT_ZONE_EXIT, 0, 0); break;
      case WAIT: m_Hub.Advance(step.llSeconds * SECOND); break;
    }
    m_Hub.RunDue();
    EXPECT_EQ(Recordings(DEVICE), step.szAfter);
  }
  // A remote device's zone events are not its triggers.
  m_Hub.m_mapFences[REMOTE] = Fences(true);
  m_Hub.m_mapLocations[REMOTE] = Location(REMOTE, 0);
  Event(REMOTE, SCaptureDeviceEvent::EVT_ZONE_ENTRY, 0, 0);
  EXPECT_EQ(Recordings(REMOTE), "");
  // Left pending: the release at the end frees the fences' copy.
  m_pCollection->HandleDeviceGeoFences(DEVICE, Fences(true));
}

// Port -1: dynamic input ports away from their default value and the
// wake-up flag record the default channels with the input-alarm reason;
// without the device's status extension they do nothing.
TEST_F(RecordingTriggersTest, DynamicPortsAndWakeUpRecordTheDefaultChannels) {
  CMediaRecorderConfiguration* pConfig = m_pCollection->GetConfiguration();
  pConfig->m_bRecordVideoOnAlarm = true;
  ChangeStatus(DEVICE, [](CCaptureDeviceStatus& status) { status.m_iDefaultVideoChannel = 1; }, false);
  auto Port = [&](int iValue) {
    bool bChanged = false;
    (void)m_Hub.m_mapExtensions[DEVICE].SetDynamicInputPortProperties(-1, L"Door", iValue, 0, bChanged);
    m_pCollection->HandleDynamicInputPortProperties(DEVICE, L"Door", iValue, 0);
    m_Hub.RunDue();
  };
  auto WakeUp = [&](bool bWakeUp) {
    ChangeStatus(DEVICE, [&](CCaptureDeviceStatus& status) { status.m_bPortWakeup = bWakeUp; });
  };
  // No extension known: neither a port nor wake-up acts.
  m_pCollection->HandleDynamicInputPortProperties(DEVICE, L"Door", 1, 0);
  m_Hub.RunDue();
  WakeUp(true);
  EXPECT_EQ(Recordings(DEVICE), "");
  WakeUp(false);

  Port(1);
  EXPECT_EQ(Recordings(DEVICE), "v1 a0 r4");
  Port(0);  // back to its default: the stop after the post-event time
  m_Hub.Advance(59 * SECOND);
  EXPECT_EQ(Recordings(DEVICE), "v1 a0 r4");
  Port(1);  // cancels it
  m_Hub.Advance(120 * SECOND);
  EXPECT_EQ(Recordings(DEVICE), "v1 a0 r4");
  (void)m_Hub.m_mapExtensions[DEVICE].RemoveDynamicInputPort(-1, L"Door");
  m_pCollection->HandleDynamicInputPortRemoval(DEVICE, L"Door");
  m_Hub.RunDue();
  m_Hub.Advance(60 * SECOND);
  EXPECT_EQ(Recordings(DEVICE), "");

  // Wake-up through the status, the extension now known (empty).
  WakeUp(true);
  EXPECT_EQ(Recordings(DEVICE), "v1 a0 r4");
  WakeUp(false);
  m_Hub.Advance(60 * SECOND);
  EXPECT_EQ(Recordings(DEVICE), "");

  // Audio on alarm alone: the default audio channel alone.
  pConfig->m_bRecordVideoOnAlarm = false;
  pConfig->m_bRecordAudioOnAlarm = true;
  Port(1);
  EXPECT_EQ(Recordings(DEVICE), "v-1 a0 r4");
  m_pCollection->StopAllRecordings();
  pConfig->m_bRecordAudioOnAlarm = false;
  Port(1);
  EXPECT_EQ(Recordings(DEVICE), "");
}

// Recordings resumed while their device is not reachable keep their channels
// closed; the device's next status asks for them, one "several channels"
// command per channel type with the enabled channels in ascending order,
// and later statuses ask for nothing more.
TEST_F(RecordingTriggersTest, ResumedRecordingsOpenTheirChannelsWithTheDevicesStatus) {
  ChangeStatus(DEVICE,
               [](CCaptureDeviceStatus& status) {
                 status.m_vAudioChannels.push_back(status.m_vAudioChannels[0]);
                 status.m_vAudioChannels[1].m_bEnabled = false;
               },
               false);
  m_Hub.m_setUnreachable.insert(DEVICE);
  SMediaRecorderStatus saved;
  for (const auto& channels : {std::make_pair(1, 0), std::make_pair(0, 1)}) {
    SMediaRecorderStatus::SRecordingEntry entry;
    entry.m_iIdentifier = 70 + channels.first;
    entry.m_bManual = true;
    entry.m_iDeviceID = DEVICE;
    entry.m_iVideoChannelIndex = channels.first;
    entry.m_iAudioChannelIndex = channels.second;
    saved.m_vRecordings.push_back(entry);
  }
  EXPECT_EQ(m_pCollection->StartRecordersFromSavedStatusCount(saved), 2);
  EXPECT_EQ(Recordings(DEVICE), "v1 a0 r1, v0 a1 r1");
  EXPECT_EQ(m_Hub.TakeCommands(), std::vector<std::string>());
  EXPECT_EQ(m_Logger.Find("Recording will not start as the device is not reachable").size(), 2u);
  // Another device's status opens nothing of this one.
  ChangeStatus(REMOTE, [](CCaptureDeviceStatus&) {});
  EXPECT_EQ(m_Hub.TakeCommands(), std::vector<std::string>());
  m_Hub.m_setUnreachable.clear();
  ChangeStatus(DEVICE, [](CCaptureDeviceStatus&) {});
  EXPECT_EQ(m_Hub.TakeCommands(), std::vector<std::string>({"open video 0 1", "open audio 0"}));
  ChangeStatus(DEVICE, [](CCaptureDeviceStatus&) {});
  EXPECT_EQ(m_Hub.TakeCommands(), std::vector<std::string>());
}

// The local capture device's arrival resumes the manual recordings its
// status kept: their channels are asked for and the change is reported
// once; a device without saved recordings, one the hub does not know and a
// missing device change nothing.
TEST_F(RecordingTriggersTest, TheLocalDevicesArrivalResumesItsSavedRecordings) {
  CStickyPtr<vrxtest::CTestCaptureDevice> pDevice(
      new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(DEVICE, L"Front"));
  CStickyPtr<vrxtest::CTestCaptureDevice> pUnknown(
      new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(77, L"Rear"));
  m_pCollection->AcceptLocalDevice(pDevice.Get());  // nothing saved
  m_pCollection->AcceptLocalDevice(pUnknown.Get());
  m_pCollection->AcceptLocalDevice(nullptr);
  EXPECT_EQ(Recordings(DEVICE), "");
  EXPECT_TRUE(m_Hub.m_vReports.empty());
  // Only the known device's (empty) saved status was looked at.
  ASSERT_EQ(m_Logger.Find("Recordings Resumed").size(), 1u);
  EXPECT_EQ(m_Logger.Find("Recordings Resumed")[0].Param("Started"), "0");

  ChangeStatus(DEVICE,
               [](CCaptureDeviceStatus& status) {
                 SMediaRecorderStatus::SRecordingEntry entry;
                 entry.m_iIdentifier = 12;
                 entry.m_bManual = true;
                 entry.m_iDeviceID = DEVICE;
                 entry.m_iVideoChannelIndex = 0;
                 entry.m_iAudioChannelIndex = 0;
                 status.m_RecorderStatus.m_vRecordings.push_back(entry);
               },
               false);
  (void)m_Hub.TakeCommands();
  m_pCollection->AcceptLocalDevice(pDevice.Get());
  EXPECT_EQ(Recordings(DEVICE), "v0 a0 r1");
  EXPECT_EQ(m_Hub.TakeCommands(), std::vector<std::string>({"start video 0", "start audio 0"}));
  ASSERT_EQ(m_Hub.m_vReports.size(), 1u);
  EXPECT_FALSE(m_Hub.m_vReports[0].bManual);
  ASSERT_EQ(m_Hub.m_vReports[0].status.m_vRecordings.size(), 1u);
  EXPECT_NE(m_Hub.m_vReports[0].status.m_vRecordings[0].m_iIdentifier, 12);
  EXPECT_TRUE(m_Hub.m_vReports[0].status.m_vRecordings[0].m_bManual);
  const auto vResumed = m_Logger.Find("Recordings Resumed");
  ASSERT_EQ(vResumed.size(), 2u);
  EXPECT_EQ(vResumed[1].Param("Started"), "1");
}

}  // namespace
