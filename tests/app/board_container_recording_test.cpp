// The board unit with the default recording formats and with FLV set for
// video: a python monitor starts the video channel, the hub records the
// test pattern's stream it began, and the recording's files open in ffprobe
// at a key frame and decode without a word from ffmpeg: raw files as an
// H.264 elementary stream, FLV files as FLV. The board's own dynamic input
// port in alarm records its default video channel until the port is back.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/app/board_unit_rig.h"
#include "support/media/encoded_video_check.h"

namespace {

struct SFormatCase {
  const char* szName;
  EMediaFileFormat eVideoFormat;
  const char* szExtension;
  const char* szProbeFormat;  // ffprobe's -f, or "" to let it tell
};

class BoardContainerRecording : public ::testing::TestWithParam<SFormatCase> {};

TEST_P(BoardContainerRecording, TheRecordedStreamOpensAtAKeyFrameAndDecodes) {
  const SFormatCase& c = GetParam();
  CMediaRecorderConfiguration defaults;
  vrxtest::SBoardUnit unit(vrxtest::EBoardRecording::MediaTraffic,
                         {c.eVideoFormat, defaults.m_eAudioVideoFileFormat, c.szExtension});
  ASSERT_TRUE(unit.bServing);
  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(unit.iPort, "admin", "adminpw", unit.MonitorScript(monitor)));
  // The stream began: its traffic is recorded (three seconds of video).
  ASSERT_TRUE(unit.RecordMonitorStream(monitor));

  const std::vector<std::string> vFiles = unit.Recordings();
  ASSERT_FALSE(vFiles.empty()) << unit.hub.Logger().Dump();
  const std::string sFormat = *c.szProbeFormat ? std::string(" -f ") + c.szProbeFormat : std::string();
  int iFrames = 0;
  for (const std::string& sFile : vFiles) {
    SCOPED_TRACE(sFile);
    const std::vector<std::string> vKeys = vrxtest::SplitLines(vrxtest::ShellOutput(
        std::string(vrxtest::FFPROBE_PATH) + " -v error" + sFormat +
        " -i '" + sFile + "' -select_streams v:0 -show_entries frame=key_frame -of csv=p=0"));
    ASSERT_FALSE(vKeys.empty());
    EXPECT_EQ(vKeys[0], "1");
    iFrames += static_cast<int>(vKeys.size());
    std::string sErrors;
    EXPECT_EQ(vrxtest::RunShell(std::string(vrxtest::FFMPEG_PATH) + " -nostdin -v error" + sFormat + " -i '" + sFile +
                                    "' -enc_time_base -1 -f null - 2>&1",
                                &sErrors),
              0);
    EXPECT_EQ(sErrors, "");
  }
  EXPECT_GE(iFrames, 50);
  // The recorded pictures are the ones the monitor got. A loaded unit may
  // let the monitor's first key frame go (the recording keeps it), so the
  // monitor's pictures are looked for in every recorded file.
  std::string sStream;
  for (const auto& packet : vrxtest::VideoPackets(monitor)) sStream += packet.sPayload;
  vrxtest::TempDir dir;
  const std::string sH264 = dir.File("monitor.h264");
  ASSERT_TRUE(vrxtest::WriteFile(sH264, sStream));
  const std::vector<vrxtest::SProbedFrame> vFirst = vrxtest::ProbeFrames(vFiles[0]);
  ASSERT_FALSE(vFirst.empty());
  const auto vSent = vrxtest::DecodeLuma(sH264, vFirst[0].iWidth, vFirst[0].iHeight);
  ASSERT_FALSE(vSent.empty());
  const std::set<std::vector<uint8_t>> setSent(vSent.begin(), vSent.end());
  bool bSeen = false;
  for (const std::string& sFile : vFiles) {
    for (const auto& frame : vrxtest::DecodeLuma(sFile, vFirst[0].iWidth, vFirst[0].iHeight))
      bSeen = bSeen || setSent.count(frame) > 0;
  }
  EXPECT_TRUE(bSeen);
}

INSTANTIATE_TEST_SUITE_P(Formats, BoardContainerRecording,
                         ::testing::Values(SFormatCase{"DefaultRaw", MFF_RAW, ".H264", "h264"},
                                           SFormatCase{"Flv", MFF_FLV, ".flv", ""}),
                         [](const ::testing::TestParamInfo<SFormatCase>& info) { return info.param.szName; });

}  // namespace

namespace {

// The board's own dynamic input port away from its default value starts an
// input-alarm recording of the default video channel, whose file holds the
// test pattern's stream from a key frame; back at its default value, the
// recording stops after the post-event time.
TEST(BoardAlarmRecording, ADynamicInputPortInAlarmRecordsTheDefaultVideoChannel) {
  vrxtest::SBoardUnit unit(vrxtest::EBoardRecording::MediaTraffic, {MFF_RAW, MFF_RAW, ".H264"});
  CLocalRecordersCollection* pRecorders = unit.pRecording->GetRecorders();
  CMediaRecorderConfiguration* pConfig = unit.pRecording->GetLocalRecorderConfig();
  pConfig->m_bRecordVideoOnAlarm = true;
  pConfig->m_iRecordingEventTime = 1;
  // Media traffic would keep recording the stream the alarm asked for.
  pConfig->m_bRecordMediaTraffic = false;
  // The board's wired input ports out of use: the stand-in reads no value
  // of them, which would count as an alarm of the same channels.
  unit.pDevice->ChangeRecords([](SBehaviourRecords& r) {
    for (auto& port : r.m_Config.m_vInPorts) port.m_iDefaultValue = -1;
    for (auto& port : r.m_Status.m_vInputPorts) port.m_iValue = -1;
  });
  const int iDevice = unit.pDevice->GetDeviceID();
  auto Reasons = [&] {
    int iID = -1;
    unsigned int uReasons = 0;
    return pRecorders->GetChannelRecordingStatus(iDevice, SCT_VIDEO, 0, iID, uReasons) ? uReasons : 0u;
  };
  EXPECT_FALSE(unit.Recording());
  ASSERT_TRUE(unit.pDevice->SetDynamicInputPortProperties(L"Door", 1, 0));
  ASSERT_TRUE(unit.Pump([&] { return Reasons() == CMediaRecorder::RR_INPUT_ALARM; })) << unit.hub.Logger().Dump();
  // Two seconds of video or so.
  ASSERT_TRUE(unit.Pump([&] { return pRecorders->GetBytesRecorded() > 100000; })) << unit.hub.Logger().Dump();
  ASSERT_TRUE(unit.pDevice->SetDynamicInputPortProperties(L"Door", 0, 0));
  ASSERT_TRUE(unit.Pump([&] { return !unit.Recording(); })) << unit.hub.Logger().Dump();

  const std::vector<std::string> vFiles = unit.Recordings();
  ASSERT_FALSE(vFiles.empty()) << unit.hub.Logger().Dump();
  const std::vector<std::string> vKeys = vrxtest::SplitLines(vrxtest::ShellOutput(
      std::string(vrxtest::FFPROBE_PATH) + " -v error -f h264 -i '" + vFiles[0] +
      "' -select_streams v:0 -show_entries frame=key_frame -of csv=p=0"));
  ASSERT_GE(vKeys.size(), 10u);
  EXPECT_EQ(vKeys[0], "1");
}

}  // namespace
