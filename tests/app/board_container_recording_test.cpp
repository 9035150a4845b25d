// The board unit with the default recording formats and with FLV set for
// video: a python monitor starts the video channel, the hub records the
// test pattern's stream it began, and the recording's files open in ffprobe
// at a key frame and decode without a word from ffmpeg: raw files as an
// H.264 elementary stream, FLV files as FLV.
#include <gtest/gtest.h>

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
  // The recorded pictures are the ones the monitor got.
  std::string sStream;
  for (const auto& packet : vrxtest::VideoPackets(monitor)) sStream += packet.sPayload;
  vrxtest::TempDir dir;
  const std::string sH264 = dir.File("monitor.h264");
  ASSERT_TRUE(vrxtest::WriteFile(sH264, sStream));
  const std::vector<vrxtest::SProbedFrame> vFirst = vrxtest::ProbeFrames(vFiles[0]);
  ASSERT_FALSE(vFirst.empty());
  const auto vRecorded = vrxtest::DecodeLuma(vFiles[0], vFirst[0].iWidth, vFirst[0].iHeight);
  const auto vSent = vrxtest::DecodeLuma(sH264, vFirst[0].iWidth, vFirst[0].iHeight);
  ASSERT_FALSE(vRecorded.empty());
  bool bSeen = false;
  for (const auto& frame : vSent) bSeen = bSeen || frame == vRecorded[0];
  EXPECT_TRUE(bSeen);
}

INSTANTIATE_TEST_SUITE_P(Formats, BoardContainerRecording,
                         ::testing::Values(SFormatCase{"DefaultRaw", MFF_RAW, ".H264", "h264"},
                                           SFormatCase{"Flv", MFF_FLV, ".flv", ""}),
                         [](const ::testing::TestParamInfo<SFormatCase>& info) { return info.param.szName; });

}  // namespace
