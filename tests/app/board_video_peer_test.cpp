// The board's capture device with its stand-ins (the capture pattern, the
// H.264 encoder over libx264) behind a hub serving 127.0.0.1 with the real
// streaming map: a python monitor of the binary format starts the unit's
// video channel by command and stops it again; the packets it got, rejoined
// and joined, are an H.264 stream ffprobe reads at the size asked, key frame
// first, whose pictures are the capture stand-in's moving pattern. A
// monitor that goes away takes its stream target with it, and the device's
// termination waits for the stream thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/VideoCapture.h"
#include "media/VideoEncode.h"
#include "media/VideoStream.h"
#include "support/app/board_unit_rig.h"
#include "support/media/encoded_video_check.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// A size asked of channel 0 for both destinations (0: as configured), and
// where the pattern then sits in the stream.
struct SPeerCase {
  const char* szName;
  int iWidth, iHeight, iBitrate;
  vrxtest::SPatternGeometry geometry;
};

class BoardVideoPeer : public ::testing::TestWithParam<SPeerCase> {};

TEST_P(BoardVideoPeer, AMonitorStartsAndStopsTheVideoChannelAndGetsTheMovingPattern) {
  const SPeerCase& c = GetParam();
  vrxtest::SBoardUnit unit;
  ASSERT_TRUE(unit.bServing);
  if (c.iWidth > 0) {
    unit.pDevice->ChangeRecords([&](SBehaviourRecords& r) {
      for (auto& encoder : r.m_Status.m_vVideoChannels[0].m_aEncoderParams) {
        encoder.m_iWidth = c.iWidth;
        encoder.m_iHeight = c.iHeight;
        encoder.m_iBitrate = encoder.m_iRequestedBitrate = c.iBitrate;
      }
    });
  }
  int iWidth = c.geometry.iEncodedWidth, iHeight = c.geometry.iEncodedHeight;
  if (c.iWidth == 0) {
    unit.pDevice->ReadRecords([&](const SBehaviourRecords& r) {
      (void)r.m_Status.GetVideoImageSize(0, MSD_BROADCAST, iWidth, iHeight);
    });
  }
  ASSERT_GT(iWidth, 0);

  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(unit.iPort, "admin", "adminpw",
                            {unit.Command(SCaptureDeviceCommand::CMD_START_STREAMING), monitor.Wait("stop"),
                             unit.Command(SCaptureDeviceCommand::CMD_STOP_STREAMING), monitor.Wait("end")}));
  // Two seconds of video at least.
  ASSERT_TRUE(unit.Pump([&] { return vrxtest::VideoPackets(monitor).size() >= 60; }))
      << unit.MonitorFigures(monitor) << unit.Logs();
  EXPECT_TRUE(unit.Streaming());
  monitor.Go("stop");
  // The stop command reaches the device: the channel stops streaming.
  ASSERT_TRUE(unit.Pump([&] { return !unit.Streaming(); }));
  monitor.Go("end");
  // What was sent before the stop has arrived: the count stays put.
  size_t nSeen = 0;
  int iSteady = 0;
  ASSERT_TRUE(unit.Pump([&] {
    const size_t n = vrxtest::VideoPackets(monitor).size();
    iSteady = n == nSeen ? iSteady + 1 : 0;
    nSeen = n;
    return iSteady >= 200;
  }));

  const std::vector<vrxtest::SRejoined> vPackets = vrxtest::VideoPackets(monitor);
  ASSERT_GE(vPackets.size(), 60u);
  // Parameter sets first, then the key frame.
  EXPECT_EQ(vPackets[0].dwFlags & 0x10u, 0x10u) << vPackets[0].dwFlags;
  std::string sStream;
  for (const auto& packet : vPackets) sStream += packet.sPayload;
  vrxtest::TempDir dir;
  const std::string sFile = dir.File("video.h264");
  ASSERT_TRUE(vrxtest::WriteFile(sFile, sStream));
  const vrxtest::SProbedStream probed = vrxtest::CountFrames(sFile);
  EXPECT_EQ(probed.iWidth, iWidth);
  EXPECT_EQ(probed.iHeight, iHeight);
  EXPECT_GE(probed.iFrames, 50);
  const std::vector<vrxtest::SProbedFrame> vFrames = vrxtest::ProbeFrames(sFile);
  ASSERT_FALSE(vFrames.empty());
  EXPECT_TRUE(vFrames[0].bKey);
  for (const auto& frame : vFrames) {
    EXPECT_EQ(frame.iWidth, iWidth);
    EXPECT_EQ(frame.iHeight, iHeight);
  }
  // The pictures are the capture stand-in's moving pattern.
  vrxtest::SPatternGeometry geometry = c.geometry;
  if (geometry.iCaptureWidth == 0) {
    // The configured size is one the sensor offers, captured as it is sent,
    // at the configured (modest) bit rate.
    geometry = vrxtest::SPatternGeometry{iWidth, iHeight, iWidth, iHeight, iWidth, iHeight, false};
  }
  vrxtest::CheckPatternPictures(dir, sFile, geometry);
}

// The configured size; 320 x 240, halved from the sensor's 640 x 480; 720p
// at 200 kbit/s, which the encoder shrinks to 640 x 368 (a 640 x 360
// picture halved from 1280 x 720).
const SPeerCase kPeerCases[] = {
    {"Configured", 0, 0, 0, {}},
    {"Qvga", 320, 240, 500000, {640, 480, 320, 240, 320, 240, false}},
    {"Hd720At200k", 1280, 720, 200000, {1280, 720, 640, 368, 640, 360, false}},
};

INSTANTIATE_TEST_SUITE_P(Sizes, BoardVideoPeer, ::testing::ValuesIn(kPeerCases),
                         [](const ::testing::TestParamInfo<SPeerCase>& info) { return std::string(info.param.szName); });

}  // namespace

namespace {

using vrxtest::VideoStarts;

// Two monitors watch channel 0; the one that goes away takes its target
// with its connection, and the stream goes on for the other. When the last
// one goes, the channel stops.
TEST(BoardVideoPeers, AMonitorThatDisconnectsLeavesTheStreamsTargets) {
  vrxtest::SBoardUnit unit;
  ASSERT_TRUE(unit.bServing);
  vrxtest::CMediaMonitor first, second;
  ASSERT_TRUE(first.Start(unit.iPort, "admin", "adminpw",
                          {unit.Command(SCaptureDeviceCommand::CMD_START_STREAMING), first.Wait("end")}));
  ASSERT_TRUE(second.Start(unit.iPort, "admin", "adminpw",
                           {unit.Command(SCaptureDeviceCommand::CMD_START_STREAMING), second.Wait("end")}));
  ASSERT_TRUE(unit.Pump([&] {
    return unit.Peers() == 2 && VideoStarts(first) >= 10 &&
           VideoStarts(second) >= 10;
  })) << "peers: " << unit.Peers() << "\n" << unit.hub.Logger().Dump();

  first.Stop();
  ASSERT_TRUE(unit.Pump([&] { return unit.Peers() == 1; })) << "peers: " << unit.Peers() << "\n" << unit.hub.Logger().Dump();
  // The other still gets new pictures of a channel that still streams.
  const size_t nBefore = VideoStarts(second);
  ASSERT_TRUE(unit.Pump([&] { return VideoStarts(second) >= nBefore + 30; }))
      << VideoStarts(second) << " after " << nBefore;
  EXPECT_EQ(unit.Peers(), 1);
  EXPECT_TRUE(unit.Streaming());

  second.Stop();
  ASSERT_TRUE(unit.Pump([&] { return unit.Peers() == 0 && !unit.Streaming(); }))
      << "peers: " << unit.Peers() << "\n" << unit.hub.Logger().Dump();
}

// The device's end waits for the "Video Stream" thread before it frees
// what the thread uses (the media writer, the codec engine): once the
// device is gone, the thread has ended.
TEST(BoardVideoPeers, TheDevicesEndWaitsForTheVideoStreamThread) {
  vrxtest::SBoardUnit unit;
  ASSERT_TRUE(unit.bServing);
  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(unit.iPort, "admin", "adminpw",
                            {unit.Command(SCaptureDeviceCommand::CMD_START_STREAMING), monitor.Wait("end")}));
  ASSERT_TRUE(unit.Pump([&] { return VideoStarts(monitor) >= 10; })) << unit.hub.Logger().Dump();
  CStickyPtr<CVideoStream> pStream(unit.pDevice->GetVideoStream());
  ASSERT_NE(pStream.Get(), nullptr);
  ASSERT_FALSE(pStream->WaitForThreadEnd(0)) << "the stream thread runs while the channel streams";
  unit.hub->DisconnectEverything();
  unit.ReleaseDevice();
  EXPECT_TRUE(pStream->WaitForThreadEnd(0)) << "the stream thread outlived the device";
}

}  // namespace
