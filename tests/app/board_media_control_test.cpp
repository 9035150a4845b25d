// The board's capture device from post-loading to termination and the media
// side of its operations: modems' start mode, the jobs post-loading queues,
// channel starts and stops, parameter changes shared between the audio
// channels, audio-out packets, local recording indication, the
// temperature job, and input stream attributes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/AppAdminControl.h"
#include "app/Gpio.h"
#include "app/HardwareContext.h"
#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "core/Scheduler.h"
#include "core/UnitPaths.h"
#include "media/MediaWriter.h"
#include "media/RevarazAudioOutStream.h"
#include "media/RevarazAudioStream.h"
#include "media/VideoCapture.h"
#include "media/VideoEncode.h"
#include "media/VideoStream.h"
#include "media/VideoWrite.h"
#include "platform/GpioRegisterModel.h"
#include "support/core/scoped_test_logger.h"
#include "support/messaging/hub_test_support.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace {

// A board of the version on a fresh root, with GPIO through the register
// model and, when asked, a hub whose main scheduler the jobs go to.
struct SBoard {
  // Builds the device in the order it needs: parameters, GPIO, admin control and, with a hub,
  // logger and protocol are all set before the configuration calls. Of the options, -videosensor
  // is the one understood; others are ignored.
  explicit SBoard(int iVersion, bool bHub = false, std::vector<const char*> vOptions = {}) {
    m_Params.m_iHardwareVersion = iVersion;
    for (const char* sz : vOptions) {
      if (std::string(sz) == "-videosensor") m_Params.m_bVideoSensor = true;
    }
    // Without a hub the device has no main scheduler: MainJobs then returns an empty string and
    // scheduling a job gives 0.
    if (bHub) m_pHub.reset(new vrxtest::CTestHubInstance());
    m_pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
    // The board's own reference, given back by Release in the destructor.
    m_pDevice->AddRef();
    m_pDevice->SetProgParams(&m_Params);
    m_pDevice->SetGPIO(&m_Gpio);
    m_pDevice->SetAdminControl(&m_Admin);
    if (m_pHub) {
      m_pDevice->SetLogger(&m_pHub->Logger());
      m_pDevice->SetMessagingProtocol(m_pHub->Get());
    }
    m_pDevice->SetConstantAndHardwareConfiguration();
    m_pDevice->SetDefaultSoftwareConfiguration();
    // The channel records, as post-loading prepares them.
    (void)m_pDevice->PrepareDevice();
  }
  ~SBoard() {
    // Runs in the destructor's body, while the parameters, GPIO and hub the device points to still
    // exist. Several tests terminate the board themselves first, so Terminate has to bear a second
    // call.
    m_pDevice->Terminate();
    m_pDevice->Release();
  }
  // A copy would release the same device twice.
  SBoard(const SBoard&) = delete;
  SBoard& operator=(const SBoard&) = delete;
  CRevarazCaptureDevice* operator->() { return m_pDevice; }

  // The labels of the main scheduler's pending jobs.
  std::string MainJobs() {
    IScheduler* pMain = m_pDevice->GetScheduler();
    if (!pMain) return "";
    // One mebibyte of room for the listing. PrintQueue's return value is taken as the length
    // written, and a negative one is turned into an empty listing.
    std::string s(1 << 20, '\0');
    s.resize(static_cast<size_t>(std::max(0, pMain->PrintQueue(&s[0], static_cast<int>(s.size())))));
    return s;
  }

  // Members are destroyed from the bottom up, so the logger and the root outlive the hub, the
  // parameters and the GPIO below them. Keep these two first.
  vrxtest::CScopedTestLogger m_Log;
  vrxtest::CFreshUnitRoot m_Root;
  std::unique_ptr<vrxtest::CTestHubInstance> m_pHub;
  CProgParams m_Params;
  std::atomic<int> m_iExitCode{0};
  CAppAdminControl m_Admin;
  // The device's GPIO and m_World use the same model and trace paths. A test plays the outside
  // world through m_World: it drives inputs the device reads, and reads the levels the device set.
  CGpio m_Gpio{std::make_unique<CGpioRegisterModel>(CGpioRegisterModel::DefaultModelPath(),
                                                     CGpioRegisterModel::DefaultTracePath())};
  CGpioRegisterModel m_World{CGpioRegisterModel::DefaultModelPath(), CGpioRegisterModel::DefaultTracePath()};
  // Shared ownership by reference count; a plain pointer that the constructor fills and the
  // destructor releases.
  CRevarazCaptureDevice* m_pDevice = nullptr;
};

// ---- Post-loading ----------------------------------------------------------------------------------

TEST(BoardStartUp, ModemsStartOnlineByTheInitialModeTheRulesAndTheWakeUp) {
  // Version 13 follows the initial mode of the rules: offline recording keeps the modem offline,
  // broadcast recording does not. The three version 12 rows show that a trigger wake-up and a
  // refusing rule are needed together; either one alone leaves the modem online.
  struct SCase {
    int iVersion;
    EDeviceOperationMode eMode;
    bool bWokenByTrigger;  // the 12 V trigger (pin 66 low) woke the unit
    bool bModemAfterWakeup;
    const char* szExpected;
  } const kCases[] = {
      // Only version 13 has an action button: elsewhere the unit starts online.
      {13, DOM_OFFLINE_RECORDING, false, true, "Initial modem mode: offline"},
      {5, DOM_OFFLINE_RECORDING, false, true, "Initial modem mode: online"},
      {13, DOM_BROADCAST_RECORDING, false, true, "Initial modem mode: online"},
      // Woken by a trigger with the rules refusing the modem: offline even online.
      {12, DOM_ONLINE, true, false, "Initial modem mode: offline"},
      {12, DOM_ONLINE, true, true, "Initial modem mode: online"},
      {12, DOM_ONLINE, false, false, "Initial modem mode: online"},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.iVersion) + " mode " + std::to_string(c.eMode));
    SBoard board(c.iVersion);
    // The rules have to be in place, and the trigger pin driven, before post-loading, which
    // decides the modem mode and logs it once.
    board->ChangeRecords([&](SBehaviourRecords& r) {
      r.m_Rules.GetLocalControl().m_eInitialOperationMode = c.eMode;
      r.m_Rules.EnableCellularModemOnPortWakeup(c.bModemAfterWakeup);
    });
    if (c.bWokenByTrigger) {
      ASSERT_TRUE(board.m_World.DriveInput(66, 0));
    }
    board->PerformPostLoadingOperations();
    EXPECT_TRUE(board.m_Log.Contains(c.szExpected)) << c.szExpected;
  }
}

// Follows one board per row through its whole life: jobs queued by post-loading, media threads
// running together, then all of them gone after Terminate. A hub is needed, as the jobs are read
// from its main scheduler.
TEST(BoardStartUp, PostLoadingQueuesItsJobsAndRunsTheMediaThreadsUntilTermination) {
  struct SCase {
    int iVersion;
    std::vector<const char*> vOptions;
    bool bMotion;
    bool bAppLEDJob;
  } const kCases[] = {
      {5, {}, false, true},
      {1, {"-videosensor"}, false, false},  // the LED is steadily on instead
      {5, {}, true, true},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.iVersion);
    SBoard board(c.iVersion, true, c.vOptions);
    if (c.bMotion) {
      board->ChangeRecords([](SBehaviourRecords& r) {
        // ASSERT returns from the lambda alone, so the test goes on after a failure here; it
        // guards the access to channel 0.
        ASSERT_FALSE(r.m_Status.m_vVideoChannels.empty());
        r.m_Status.m_vVideoChannels[0].m_bDetectMotion = true;
      });
    }
    board->PerformPostLoadingOperations();
    // A single snapshot, taken right after post-loading. A job that has already run is missing
    // from it, which the motion check below allows for.
    const std::string sJobs = board.MainJobs();
    EXPECT_NE(sJobs.find("poll input ports"), std::string::npos) << sJobs;
    EXPECT_NE(sJobs.find("battery flash"), std::string::npos) << sJobs;
    EXPECT_EQ(sJobs.find("application led flash") != std::string::npos, c.bAppLEDJob) << sJobs;
    // The motion start is due at once: queued still, or run already by a
    // thread that polls the hub's scheduler (the video stream then starts).
    if (c.bMotion) {
      EXPECT_TRUE(sJobs.find("start video for motion detection") != std::string::npos ||
                  vrxtest::WaitUntil([&] { return board.m_Log.Contains("Starting Video."); }))
          << sJobs;
    } else {
      EXPECT_EQ(sJobs.find("start video for motion detection"), std::string::npos) << sJobs;
    }
    if (!c.bAppLEDJob) {
      // No flashing job exists in this row, so the level of the LED's port is checked instead.
      EXPECT_EQ(board.m_World.GetOutputLevel(board->GetHardwareContext()->GetApplicationLEDPortIndex(0)), 1);
    }
    for (const char* sz : {"Reading alarm status.", "Initializing Audio.", "Initializing Media Writer.",
                           "Initializing Streams."})
      EXPECT_TRUE(board.m_Log.Contains(sz)) << sz;
    // The media threads run from here to the termination.
    ASSERT_TRUE(vrxtest::WaitUntil([&] {
      return !board->GetVideoStream()->WaitForThreadEnd(0) && board->GetAudioStream()->IsReaderRunning() &&
             !board->GetMediaWriter()->GetLocalQueue().WaitForThread(0) &&
             !board->GetMediaWriter()->GetRemoteQueue().WaitForThread(0);
    }));
    board->Terminate();
    // Terminate returns with every media thread ended and every job off.
    EXPECT_TRUE(board->GetVideoStream()->WaitForThreadEnd(0));
    // Asked once without waiting, since Terminate itself must have waited for the threads.
    EXPECT_FALSE(board->GetAudioStream()->IsReaderRunning());
    EXPECT_TRUE(board->GetMediaWriter()->GetLocalQueue().WaitForThread(0));
    EXPECT_TRUE(board->GetMediaWriter()->GetRemoteQueue().WaitForThread(0));
    // The scheduler belongs to the hub and is still there after Terminate, so the queue can be
    // searched for jobs left behind.
    const std::string sLeft = board.MainJobs();
    EXPECT_EQ(sLeft.find("poll input ports"), std::string::npos) << sLeft;
    EXPECT_EQ(sLeft.find("start video for motion detection"), std::string::npos) << sLeft;
  }
}

TEST(BoardStartUp, TheHardwareCommunicationsSayWhenNoModemIsNeeded) {
  SBoard board(5, true);
  SApplicationConnectionParams connection;
  connection.m_eModemConfigMethod = MCM_NONE;
  // The device keeps the pointer: the method changed further down takes effect without a second
  // call. That is also why it is set to null at the end, as this local is destroyed before the
  // board.
  board->SetConnectionParams(&connection);
  board->ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_bGPSEnable = false; });
  board->PerformPostLoadingOperations();
  // Without the USB devices folder nothing is matched, and the warning says so.
  board->StartHWCommunications();
  // Compares the start of each message, so text after it does not matter. It searches all messages
  // since the hub began, so a text proves something new only if it could not have been logged
  // earlier.
  auto said = [&](const std::string& sText) {
    for (const auto& m : board.m_pHub->Logger().Messages())
      if (m.sText.compare(0, sText.size(), sText) == 0) return true;
    return false;
  };
  EXPECT_TRUE(said("Failed to read USB devices list !!!"));
  // The folder is created empty under the unit's root: reading the list now succeeds but finds no
  // device.
  ASSERT_EQ(system(("mkdir -p " + mu::UnitPath(std::string("/sys/bus/usb/devices"))).c_str()), 0);
  board->StartHWCommunications();
  bool bSaid = false;
  for (const auto& m : board.m_pHub->Logger().Messages())
    bSaid = bSaid || m.sText == "Device configuration needs no USB modems.";
  EXPECT_TRUE(bSaid);
  // Modems wanted, none attached: the list is told.
  connection.m_eModemConfigMethod = MCM_AUTOMATIC;
  board->StartHWCommunications();
  EXPECT_TRUE(said("No modems found."));
  // The device is stopped first, then loses its connection parameters, so nothing still running
  // can read them in between.
  board->Terminate();
  board->SetConnectionParams(nullptr);
}

// ---- Video channels ----------------------------------------------------------------------------------

TEST(BoardMediaControl, VideoChannelsStartOnceAndOnlyWhenEnabled) {
  SBoard board(5);
  // Reads the flag through ReadRecords on every call, so it shows the state at that moment.
  auto streaming = [&](int i) {
    bool b = false;
    board->ReadRecords([&](const SBehaviourRecords& r) { b = r.m_Status.IsVideoChannelStreaming(i); });
    return b;
  };
  // Both ends of the int range are tried with the near misses, so that a bounds check done with
  // arithmetic on the index would show.
  for (int iBad : {-1, INT_MIN, INT_MAX, 99}) EXPECT_FALSE(board->StartStreamingVideo(iBad));
  EXPECT_TRUE(board->StartStreamingVideo(0));
  EXPECT_TRUE(streaming(0));
  EXPECT_TRUE(board->StartStreamingVideo(0));  // already streaming
  // All disabled or streaming: none set.
  board->ChangeRecords([](SBehaviourRecords& r) {
    for (size_t i = 1; i < r.m_Status.m_vVideoChannels.size(); ++i) r.m_Status.m_vVideoChannels[i].m_bEnabled = false;
  });
  // The result tells whether some channel was newly started. Channel 0 streams already, 1 and 2
  // are disabled or absent, and -3 and 1000 are out of range, so it is false although channel 0 is
  // streaming.
  EXPECT_FALSE(board->StartStreamingMultipleVideoChannels({0, 1, 2, -3, 1000}));
  EXPECT_TRUE(board->StopStreamingVideo(0));
  EXPECT_FALSE(streaming(0));
  // The repeated index does no harm: the first 0 starts the channel, the second finds it
  // streaming, and the result is still true.
  EXPECT_TRUE(board->StartStreamingMultipleVideoChannels({0, 0}));
  EXPECT_TRUE(streaming(0));
}

TEST(BoardMediaControl, VideoParameterMasksSwitchMotionDetectionAndDisabledChannels) {
  SBoard board(5);
  // Returns a copy of channel 0's status, so the checks below hold no reference into the records.
  auto channel = [&] {
    CCaptureDeviceStatus::SVideoChannelStatus c;
    board->ReadRecords([&](const SBehaviourRecords& r) { c = r.m_Status.m_vVideoChannels[0]; });
    return c;
  };
  // Not streaming and not a motion change: nothing.
  EXPECT_TRUE(board->ApplyVideoChannelParams(0, MSD_BROADCAST, 0x0001));
  // A disabled streaming channel stops and forgets motion detection.
  ASSERT_TRUE(board->StartStreamingVideo(0));
  board->ChangeRecords([](SBehaviourRecords& r) {
    r.m_Status.m_vVideoChannels[0].m_bEnabled = false;
    r.m_Status.m_vVideoChannels[0].m_bDetectMotion = true;
  });
  // Both flags must fall in one call: the channel was streaming and set to detect motion when it
  // was disabled.
  EXPECT_TRUE(board->ApplyVideoChannelParams(0, MSD_BROADCAST, 0x0400));
  EXPECT_FALSE(channel().m_bStreaming);
  EXPECT_FALSE(channel().m_bDetectMotion);
  // Motion detection switched off clears the detected flag.
  board->ChangeRecords([](SBehaviourRecords& r) {
    r.m_Status.m_vVideoChannels[0].m_bEnabled = true;
    r.m_Status.m_vVideoChannels[0].m_bMotionDetected = true;
  });
  // Detection is off since the previous step, while the detected flag has just been set by hand.
  // This call has to notice that and clear it.
  EXPECT_TRUE(board->ApplyVideoChannelParams(0, MSD_BROADCAST, 0x0040));
  EXPECT_FALSE(channel().m_bMotionDetected);
  // An index out of range is no error here, unlike in StartStreamingVideo, which returns false for
  // it.
  EXPECT_TRUE(board->ApplyVideoChannelParams(-1, MSD_BROADCAST, 0x0040));
  EXPECT_TRUE(board->ApplyVMDChannelParams(0));
}

// ---- Audio channels ----------------------------------------------------------------------------------

TEST(BoardMediaControl, AudioChangesAreCheckedAndSharedByBothInputsAndTheOutput) {
  SBoard board(5, true);
  // Two input streams give two audio channels on one sound device.
  board->ChangeRecords([](SBehaviourRecords& r) {
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(r.m_Rules.SetMediaInputStream(i, true, L"in", L"rtsp://127.0.0.1/x", L"", L""));
  });
  // The channel counts follow from the input streams in the rules, so the configuration is worked
  // out again after the change, and PrepareDevice then brings the channel records into line with
  // it.
  board->SetConstantAndHardwareConfiguration();
  (void)board->PrepareDevice();
  int nAudio = 0, nOut = 0;
  board->ReadRecords([&](const SBehaviourRecords& r) {
    nAudio = static_cast<int>(r.m_Status.m_vAudioChannels.size());
    nOut = static_cast<int>(r.m_Status.m_vAudioOutChannels.size());
  });
  // Guards the accesses to channel 1 below.
  ASSERT_GE(nAudio, 2);
  // Two channels below 16000 bit/s are refused with the warning.
  for (int iBitrate : {15999, 16000}) {
    SCOPED_TRACE(iBitrate);
    board->ChangeRecords([&](SBehaviourRecords& r) {
      r.m_Status.m_vAudioChannels[0].m_iNumberOfChannels = 2;
      r.m_Status.m_vAudioChannels[0].m_iBitrate = iBitrate;
    });
    // Counted before the call, so that the warning from the 15999 round is not taken for a new one
    // in the 16000 round.
    const size_t nBefore = board.m_pHub->Logger().Messages().size();
    EXPECT_EQ(board->ApplyAudioChannelParams(0, 0x0001), iBitrate >= 16000);
    const auto vMessages = board.m_pHub->Logger().Messages();
    const bool bWarned = vMessages.size() > nBefore && vMessages.back().sText == "Invalid audio input encoder attributes";
    EXPECT_EQ(bWarned, iBitrate < 16000);
    if (bWarned) {
      EXPECT_EQ(vMessages.back().Param("Num-Channels"), "2");
      EXPECT_EQ(vMessages.back().Param("Bitrate"), "15999");
    }
  }
  // A sample rate of input 1 goes to input 0 and to output 1.
  board->ChangeRecords([](SBehaviourRecords& r) { r.m_Status.m_vAudioChannels[1].m_iSampleRate = 32000; });
  EXPECT_TRUE(board->ApplyAudioChannelParams(1, 0x0008));
  board->ReadRecords([&](const SBehaviourRecords& r) {
    EXPECT_EQ(r.m_Status.m_vAudioChannels[0].m_iSampleRate, 32000);
    // The requested rate has to follow as well as the current one.
    EXPECT_EQ(r.m_Status.m_vAudioChannels[0].m_iRequestedSampleRate, 32000);
    // Output 1 is checked if the board has one; with a single output this part is skipped.
    if (nOut > 1) {
      EXPECT_EQ(r.m_Status.m_vAudioOutChannels[1].m_iSampleRate, 32000);
    }
  });
  // Out of range indexes change nothing.
  EXPECT_FALSE(board->StartStreamingAudio(-1));
  // nAudio is the first index past the end.
  EXPECT_FALSE(board->StartStreamingAudio(nAudio));
  EXPECT_FALSE(board->StopStreamingAudio(INT_MIN));
  // Restarting an audio input that does not stream is a failure, whereas RestartStreamingAudioOut
  // returns true for an idle output.
  EXPECT_FALSE(board->RestartStreamingAudio(0));  // not streaming
}

TEST(BoardMediaControl, InputStreamAudioChannelsStreamWithoutTheMicrophone) {
  SBoard board(5);
  board->ChangeRecords([](SBehaviourRecords& r) {
    ASSERT_TRUE(r.m_Rules.SetMediaInputStream(0, true, L"in", L"rtsp://127.0.0.1/x", L"", L""));
  });
  board->SetConstantAndHardwareConfiguration();
  ASSERT_TRUE(board->IsInputStreamsMode());
  board->ChangeRecords([](SBehaviourRecords& r) {
    // The records are sized by hand from the configured count, because the new configuration may
    // hold more channels than were prepared in the constructor.
    r.m_Status.m_vAudioChannels.resize(static_cast<size_t>(r.m_Config.m_iNumAudioChannels));
    ASSERT_FALSE(r.m_Status.m_vAudioChannels.empty());
    r.m_Status.m_vAudioChannels[0].m_bEnabled = true;
  });
  EXPECT_TRUE(board->StartStreamingAudio(0));
  bool bStreaming = false;
  board->ReadRecords([&](const SBehaviourRecords& r) { bStreaming = r.m_Status.IsAudioChannelStreaming(0); });
  EXPECT_TRUE(bStreaming);
  // The sound comes from the input stream, so the channel counts as streaming while no encoder is
  // enabled on the board.
  EXPECT_FALSE(board->GetAudioStream()->HasEnabledEncoder());
}

TEST(BoardMediaControl, AudioOutPacketsReachTheOutputOnlyForAStreamingChannel) {
  SBoard board(5, true);
  // Post-loading sets up the audio output, whose ring is needed below.
  board->PerformPostLoadingOperations();
  int nOut = 0;
  board->ReadRecords([&](const SBehaviourRecords& r) { nOut = r.m_Config.m_iNumAudioOutChannels; });
  ASSERT_GE(nOut, 1);
  std::vector<unsigned char> vFrame(64, 0x11);
  // Hands over a packet that points into vFrame without copying it; vFrame outlives every call.
  // Apart from the channel number the packets are identical, so the channel alone decides the
  // outcome.
  auto feed = [&](int iChannel) {
    SMediaPacket packet;
    packet.eChannelType = SCT_AUDIO_OUT;
    packet.iChannel = iChannel;
    packet.dwFlags = 0x03;
    packet.pData = vFrame.data();
    packet.iDataLength = static_cast<int32_t>(vFrame.size());
    board->HandleMediaPacket(packet);
  };
  CSafeStreamBuffer* pRing = board->GetAudioOutStream()->GetRing();
  ASSERT_NE(pRing, nullptr);
  // The length is compared before and after instead of with zero, so whatever the ring already
  // held does not matter.
  const int iBefore = pRing->GetReadQueueLength();
  feed(0);  // not streaming
  // nOut is the first index past the end. This packet and the one for -1 must be dropped without
  // touching a channel.
  feed(nOut);
  feed(-1);
  EXPECT_EQ(pRing->GetReadQueueLength(), iBefore);
  EXPECT_FALSE(board->StartStreamingAudioOut(-1));
  EXPECT_FALSE(board->RestartStreamingAudioOut(nOut));
  EXPECT_TRUE(board->RestartStreamingAudioOut(0));  // not streaming: nothing to restart
}

// ---- Local recording, temperature, input stream attributes ---------------------------------------------

TEST(BoardMediaControl, StoppingLocalRecordingWithoutOneSwitchesTheIndicationOff) {
  SBoard board(13, true);
  // Index 0 is the port that is high while recording and index 1 the one that is high otherwise;
  // the two are expected to be opposite each time.
  const int iOn = board->GetHardwareContext()->GetRecordingIndicationPortIndex(0);
  const int iOff = board->GetHardwareContext()->GetRecordingIndicationPortIndex(1);
  ASSERT_GE(iOn, 0);
  ASSERT_GE(iOff, 0);
  board->IndicateLocalRecordingStateToOutputPort(true);
  EXPECT_EQ(board.m_World.GetOutputLevel(iOn), 1);
  EXPECT_EQ(board.m_World.GetOutputLevel(iOff), 0);
  board->Terminate();  // no hub jobs in the way; the hub still answers
  // A second board of the same version, so the port indexes read from the first one still apply.
  // It has its own hub and has not been terminated, so its scheduler can take the job below.
  SBoard other(13, true);
  other->IndicateLocalRecordingStateToOutputPort(true);
  // No recorders: no stop command, the indication goes off all the same.
  other->ChangeRecords([](SBehaviourRecords&) {});
  other->IndicateLocalRecordingStateToOutputPort(false);
  EXPECT_EQ(other.m_World.GetOutputLevel(iOn), 0);
  EXPECT_EQ(other.m_World.GetOutputLevel(iOff), 1);
  // The result is the queued job's id; 0 means that nothing was queued, as the board without a hub
  // shows at the end.
  EXPECT_NE(other->ScheduleStartLocalRecording(), 0);
  EXPECT_NE(other.MainJobs().find("start local recording"), std::string::npos);
  SBoard alone(13);
  EXPECT_EQ(alone->ScheduleStartLocalRecording(), 0);  // no main scheduler
}

TEST(BoardMediaControl, OnlyTemperatureStreamZeroExists) {
  SBoard board(5);
  // Restart and stop both refuse index 1, although stream 0 would be accepted.
  EXPECT_FALSE(board->RestartStreamingTemperature(1));
  EXPECT_FALSE(board->StopStreamingTemperature(1));
  EXPECT_TRUE(board->StartStreamingTemperature(0));
  EXPECT_TRUE(board->StopStreamingTemperature(0));
  // Stopped: it can start again.
  EXPECT_TRUE(board->RestartStreamingTemperature(0));
  EXPECT_FALSE(board->StartStreamingECG(0));  // no ECG front-end here
  EXPECT_FALSE(board->StopStreamingECG(0));
}

TEST(BoardMediaControl, InputStreamAttributesEnableForwardedChannelsAndPublishTheirSize) {
  SBoard board(5);
  board->ChangeRecords([](SBehaviourRecords& r) {
    ASSERT_TRUE(r.m_Rules.SetMediaInputStream(0, true, L"in", L"rtsp://127.0.0.1/x", L"", L""));
  });
  board->SetConstantAndHardwareConfiguration();
  board->ChangeRecords([](SBehaviourRecords& r) {
    // Gives every configured channel a record before attributes arrive, as the channel count has
    // changed with the input stream.
    r.m_Status.m_vVideoChannels.resize(static_cast<size_t>(r.m_Config.m_iNumVideoChannels));
  });
  board->HandleVideoStreamAttributes(0, MEDIA_CODEC_H264, 640, 360, 800000, 25);
  // These indexes must be ignored: the checks below then still find the values of channel 0.
  board->HandleVideoStreamAttributes(-1, MEDIA_CODEC_H264, 640, 360, 800000, 25);
  board->HandleVideoStreamAttributes(INT_MAX, MEDIA_CODEC_H264, 640, 360, 800000, 25);
  board->ReadRecords([](const SBehaviourRecords& r) {
    EXPECT_TRUE(r.m_Status.IsVideoChannelEnabled(0));
    int iW = 0, iH = 0;
    // The size is read for recording and the bitrate for broadcast, so one report of attributes
    // has to reach the settings of both.
    ASSERT_TRUE(r.m_Status.GetVideoImageSize(0, MSD_RECORDING, iW, iH));
    EXPECT_EQ(iW, 640);
    EXPECT_EQ(iH, 360);
    EXPECT_EQ(r.m_Status.GetVideoBitrate(0, MSD_BROADCAST), 800000);
    // The size must also be found in the configuration's list of image sizes; a negative index
    // would mean it is not there.
    EXPECT_GE(r.m_Config.GetImageSizeIndex(640, 360), 0);
  });
  // An undefined codec with zero sizes tells that the stream is gone, and the channel it had
  // enabled is disabled again.
  board->HandleVideoStreamAttributes(0, MEDIA_CODEC_UNDEFINED, 0, 0, 0, 0);
  board->ReadRecords([](const SBehaviourRecords& r) { EXPECT_FALSE(r.m_Status.IsVideoChannelEnabled(0)); });
}

}  // namespace
