// The board's capture device with its stand-ins (the capture pattern, the
// H.264 encoder over libx264) behind a hub serving 127.0.0.1 with the real
// streaming map: a python monitor of the binary format starts the unit's
// video channel by command and stops it again; the packets it got, rejoined
// and joined, are an H.264 stream ffprobe reads at the size asked, key frame
// first, whose pictures are the capture stand-in's moving pattern.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "media/MediaWriter.h"
#include "records/CaptureDeviceCommand.h"
#include "support/core/scoped_test_logger.h"
#include "support/distribution/distribution_test_support.h"
#include "support/media/encoded_video_check.h"
#include "support/platform/fresh_unit_root.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// The unit's video packets of the channel rejoined, an unfinished last one
// left out.
std::vector<vrxtest::SRejoined> VideoPackets(const vrxtest::CMediaMonitor& monitor) {
  std::vector<vrxtest::SWireMedia> vVideo = vrxtest::OfType(monitor.Parsed().vMedia, SCT_VIDEO);
  while (!vVideo.empty() && !(vVideo.back().dwFlags & 2)) vVideo.pop_back();
  std::vector<vrxtest::SRejoined> vPackets;
  if (!vrxtest::Rejoin(vVideo, vPackets)) vPackets.clear();
  return vPackets;
}

// A hub on 127.0.0.1 with the distribution services and the monitor user
// "admin", and the board's capture device (hardware version 1) as its local
// device, started as the application starts it.
struct SBoardUnit {
  SBoardUnit() : services(nullptr), hub(nullptr, &services) {
    CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.SetAllowUnlistedUsers(false);
    tables.Change([](CAccessPermissionTables::STables& lists) {
      lists.m_vUserPasswordTable.push_back({L"admin", L"adminpw", L""});
      lists.m_vDefaultUserAccessPermissionsTable.push_back({L"admin", DAL_ADMINISTRATIVE});
    });
    params.m_iHardwareVersion = 1;
    pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
    pDevice->AddRef();
    pDevice->SetProgParams(&params);
    pDevice->SetLogger(&hub.Logger());
    hub->RegisterCaptureDeviceHandler(pDevice);
    pDevice->SetMessagingProtocol(hub.Get());
    pDevice->SetConstantAndHardwareConfiguration();
    pDevice->SetDefaultSoftwareConfiguration();
    pDevice->PerformPostLoadingOperations();
    iPort = vrxtest::FreeTcpPort();
    bServing = hub->StartConnectionsServer(&provider, "127.0.0.1", iPort) != nullptr;
  }
  ~SBoardUnit() {
    hub->DisconnectEverything();
    pDevice->Terminate();
    hub->UnregisterCaptureDevices();
    pDevice->Release();
  }
  bool Pump(const std::function<bool()>& fnCondition, int iMilliseconds = 90000) {
    return vrxtest::PumpUntil(
        provider.Listener(),
        [&] {
          (void)hub->GetScheduler()->Poll();
          return fnCondition();
        },
        iMilliseconds);
  }
  std::string Command(SCaptureDeviceCommand::ECommandType eType) {
    SCaptureDeviceCommand command;
    command.m_eType = eType;
    command.m_iDeviceID = pDevice->GetDeviceID();
    command.m_eMediaType = SCT_VIDEO;
    command.m_iIndex = 0;
    std::string sText;
    if (!hub->CreateXMLMessageString(command, sText)) return "";
    return "@MSG=" + vrxtest::Children(sText);
  }

  vrxtest::CScopedTestLogger log;
  vrxtest::CFreshUnitRoot root;
  vrxtest::CPlainSocketsProvider provider;  // outlives the hub
  CDistributionServices services;
  vrxtest::CTestHubInstance hub;
  CProgParams params;
  CRevarazCaptureDevice* pDevice = nullptr;
  int iPort = 0;
  bool bServing = false;
};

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
  SBoardUnit unit;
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
  ASSERT_TRUE(unit.Pump([&] { return VideoPackets(monitor).size() >= 60; }))
      << "video packets: " << VideoPackets(monitor).size() << "\n" << unit.hub.Logger().Dump();
  bool bStreaming = false;
  unit.pDevice->ReadRecords([&](const SBehaviourRecords& r) { bStreaming = r.m_Status.IsVideoChannelStreaming(0); });
  EXPECT_TRUE(bStreaming);
  monitor.Go("stop");
  // The stop command reaches the device: the channel stops streaming.
  ASSERT_TRUE(unit.Pump([&] {
    bool b = true;
    unit.pDevice->ReadRecords([&](const SBehaviourRecords& r) { b = r.m_Status.IsVideoChannelStreaming(0); });
    return !b;
  }));
  monitor.Go("end");
  // What was sent before the stop has arrived: the count stays put.
  size_t nSeen = 0;
  int iSteady = 0;
  ASSERT_TRUE(unit.Pump([&] {
    const size_t n = VideoPackets(monitor).size();
    iSteady = n == nSeen ? iSteady + 1 : 0;
    nSeen = n;
    return iSteady >= 200;
  }));

  const std::vector<vrxtest::SRejoined> vPackets = VideoPackets(monitor);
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
