// The recording triggers on a hand-moved clock: visual motion in device
// statuses and events starts a motion recording with the channel's attached
// audio, renewed motion cancels the pending stop, an ended trigger leaves one
// pending stop that repeated "ended" statuses do not put off; channels
// switched off stop their recordings at once; remote devices and a switched
// off motion setting start nothing; a disconnection keeps manual recordings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/MediaRecordersCollection.h"
#include "support/core/recording_xml_logger.h"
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

}  // namespace
