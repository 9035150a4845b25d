// Detection and choice of the capture node, and what the capture publishes
// into the capture device's configuration.
#include <gtest/gtest.h>

#include "media/VideoCapture.h"
#include "support/media/video_capture_fakes.h"

using testmedia::CScriptedV4L2;
using testmedia::CTestCaptureHost;

namespace {

// Neither the target format nor one the capture accepts in its place, so a node that offers
// nothing else has to be skipped.
constexpr uint32_t RGB3 = mu::FourCC('R', 'G', 'B', '3');

// Sets one format and its sizes; the other fields keep the defaults of SNode, and tests change
// just the one they are about.
CScriptedV4L2::SNode Node(uint32_t uFormat, std::vector<CScriptedV4L2::SSize> vSizes) {
  CScriptedV4L2::SNode node;
  node.vFormats = {uFormat};
  node.mapSizes[uFormat] = std::move(vSizes);
  return node;
}

// Each of the first four nodes has one defect while the rest of it would pass, so dropping any
// single check in the detection lets an extra device through.
TEST(VideoCaptureDetection, NodesThatCannotServeAreClosedAndSkipped) {
  CScriptedV4L2 v4l2;
  CScriptedV4L2::SNode notCapture = Node(mu::FOURCC_NV12, {{640, 480, {30}}});
  notCapture.uCapabilities = V4L2_CAP_STREAMING | V4L2_CAP_VIDEO_OUTPUT;
  CScriptedV4L2::SNode noStreaming = Node(mu::FOURCC_NV12, {{640, 480, {30}}});
  noStreaming.uCapabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
  CScriptedV4L2::SNode noInputs = Node(mu::FOURCC_NV12, {{640, 480, {30}}});
  noInputs.iInputs = 0;
  CScriptedV4L2::SNode rgbOnly = Node(RGB3, {{1280, 720, {30}}});
  CScriptedV4L2::SNode uyvyOnly = Node(mu::FOURCC_UYVY, {{640, 480, {30, 15}}});
  // The unusable format is listed first: the search must go on to the second one instead of
  // judging the node by its first format.
  uyvyOnly.vFormats = {RGB3, mu::FOURCC_UYVY};
  v4l2.m_vNodes = {notCapture, noStreaming, noInputs, rgbOnly, uyvyOnly};

  const CVideoDevicePropsVector vDevices = mu::DetectCaptureDevices(v4l2, mu::FOURCC_NV12);
  ASSERT_EQ(vDevices.size(), 1U);
  const SVideoDeviceProps& props = vDevices[0];
  // The index is the number of the node, as in its path, not its position in the result, which is
  // 0 here.
  EXPECT_EQ(props.m_iIndex, 4);
  EXPECT_STREQ(props.m_szPath, "/dev/video4");
  EXPECT_EQ(props.m_uPixelFormat, mu::FOURCC_UYVY);
  // UYVY is accepted as compatible but is not the NV12 asked for, so just one of the two flags is
  // set.
  EXPECT_TRUE(props.m_bCompatibleFormatFound);
  EXPECT_FALSE(props.m_bTargetFormatFound);
  EXPECT_TRUE(props.m_bHasFrameIntervals);
  ASSERT_EQ(props.m_vFrameSizes.size(), 1U);
  EXPECT_EQ(props.m_vFrameSizes[0].m_vFrameRates, (std::vector<int>{30, 15}));
  // Only the kept node is still open: every other was closed on the spot.
  EXPECT_EQ(v4l2.m_setOpen, (std::set<int>{CScriptedV4L2::FD_BASE + 4}));
  // The selection returns a position in the vector, hence 0 for the device whose node number is 4.
  EXPECT_EQ(mu::SelectCaptureDevice(vDevices), 0);
}

TEST(VideoCaptureDetection, TargetFormatWinsOverAnEarlierConvertibleOne) {
  CScriptedV4L2 v4l2;
  CScriptedV4L2::SNode both = Node(mu::FOURCC_NV12, {{704, 576, {25}}});
  both.vFormats = {mu::FOURCC_YUYV, mu::FOURCC_NV12};
  // The two formats are given different sizes so that the result shows whose sizes were read: 704
  // wide for NV12, 320 for YUYV. Only those of the format finally chosen may remain.
  both.mapSizes[mu::FOURCC_YUYV] = {{320, 240, {25}}};
  v4l2.m_vNodes = {both};
  const CVideoDevicePropsVector vDevices = mu::DetectCaptureDevices(v4l2, mu::FOURCC_NV12);
  ASSERT_EQ(vDevices.size(), 1U);
  EXPECT_EQ(vDevices[0].m_uPixelFormat, mu::FOURCC_NV12);
  EXPECT_TRUE(vDevices[0].m_bTargetFormatFound);
  // Finding the target does not take back the compatible flag.
  EXPECT_TRUE(vDevices[0].m_bCompatibleFormatFound);
  ASSERT_EQ(vDevices[0].m_vFrameSizes.size(), 1U);
  EXPECT_EQ(vDevices[0].m_vFrameSizes[0].m_iWidth, 704);
}

// 1920x1088 is 4,177,920 bytes in a 4:2:2 format, above the 3,840,000 the
// capture buffers take, and 3,133,440 bytes in NV12.
TEST(VideoCaptureDetection, FrameSizesAboveTheCaptureBufferAreDropped) {
  struct SCase {
    uint32_t uFormat;
    size_t uKeptSizes;
    int iLargestWidth;
  };
  // 1280x720 takes 1,843,200 bytes in 4:2:2 and fits for each format, so a node loses only the
  // size that is too large and stays usable itself.
  const SCase aCases[] = {
      {mu::FOURCC_YUYV, 1, 1280},
      {mu::FOURCC_UYVY, 1, 1280},
      {mu::FOURCC_NV12, 2, 1920},
  };
  for (const auto& c : aCases) {
    CScriptedV4L2 v4l2;
    v4l2.m_vNodes = {Node(c.uFormat, {{1920, 1088, {30}}, {1280, 720, {30}}})};
    const CVideoDevicePropsVector vDevices = mu::DetectCaptureDevices(v4l2, mu::FOURCC_NV12);
    ASSERT_EQ(vDevices.size(), 1U);
    ASSERT_EQ(vDevices[0].m_vFrameSizes.size(), c.uKeptSizes);
    int iLargest = 0;
    for (const auto& size : vDevices[0].m_vFrameSizes) iLargest = std::max(iLargest, size.m_iWidth);
    EXPECT_EQ(iLargest, c.iLargestWidth);
  }
}

// A device counts by its largest size, wherever that stands in its list, and a later device must
// be strictly larger to replace an earlier one.
TEST(VideoCaptureDetection, SelectionByLargestAreaTheEarlierOnTies) {
  struct SCase {
    std::vector<std::vector<std::pair<int, int>>> vDeviceSizes;
    int iSelected;
  };
  // Both areas in the first row are 921,600, so the earlier device stays. In the fourth row 0x480
  // gives no area and 160x120 gives 19,200, so the third device wins. Devices without sizes still
  // yield the first one; -1 is kept for an empty list.
  const SCase aCases[] = {
      // 1280x720 and 960x960 have the same area: the lower number wins.
      {{{{640, 480}, {1280, 720}}, {{960, 960}}}, 0},
      {{{{640, 480}}, {{352, 288}, {1280, 720}}}, 1},
      // No discrete sizes anywhere: the first device.
      {{{}, {}}, 0},
      // Sizes of area 0 never count.
      {{{}, {{0, 480}}, {{160, 120}}}, 2},
      {{}, -1},
  };
  for (const auto& c : aCases) {
    CVideoDevicePropsVector vDevices;
    for (const auto& vSizes : c.vDeviceSizes) {
      SVideoDeviceProps props;
      // The rates stay empty because the choice goes by area alone.
      for (const auto& size : vSizes) props.m_vFrameSizes.push_back({size.first, size.second, {}});
      vDevices.push_back(props);
    }
    EXPECT_EQ(mu::SelectCaptureDevice(vDevices), c.iSelected);
  }
}

TEST(VideoCaptureDetection, ConstructionKeepsOnlyTheSelectedNodeOpen) {
  CScriptedV4L2 v4l2;
  // Has no discrete sizes, so its four inputs do not help it against the 1280x720 node; the
  // channel count of 1 below then belongs to the node selected.
  CScriptedV4L2::SNode quad = Node(mu::FOURCC_UYVY, {});
  quad.iInputs = 4;
  v4l2.m_vNodes = {Node(mu::FOURCC_NV12, {{640, 480, {30}}}), Node(mu::FOURCC_NV12, {{1280, 720, {30}}}), quad};
  {
    CStaticStickyImpl<CVideoCapture> capture(&v4l2, nullptr);
    EXPECT_EQ(capture.GetSelectedDevice(), 1);
    EXPECT_EQ(capture.GetNumVideoChannels(), 1);
    EXPECT_EQ(v4l2.m_setOpen, (std::set<int>{CScriptedV4L2::FD_BASE + 1}));
  }
  EXPECT_TRUE(v4l2.m_setOpen.empty()) << "the destructor closes the selected node";
}

// With nothing detected the object is still built and can be destroyed; its calls report failure
// instead of working on a node that is not open.
TEST(VideoCaptureDetection, NoDeviceLeavesAnObjectWhoseGetFails) {
  CScriptedV4L2 v4l2;
  CStaticStickyImpl<CVideoCapture> capture(&v4l2, nullptr);
  EXPECT_EQ(capture.GetSelectedDevice(), -1);
  int iWidth = 0, iHeight = 0, iRate = 0;
  EXPECT_FALSE(capture.GetMaxImageParameters(iWidth, iHeight, iRate));
  EXPECT_FALSE(capture.CaptureImageFromChannel(0));
  SCapturedVideoFrameEntry* pEntry = nullptr;
  EXPECT_FALSE(capture.Get(&pEntry));
}

// Keeps the order of the list, so the comparisons below check the order in which sizes are offered
// as well as their names.
std::vector<std::wstring> Names(const CCaptureDeviceConfiguration& config) {
  std::vector<std::wstring> vNames;
  for (const auto& size : config.m_vImageSizes) vNames.push_back(size.m_wsName);
  return vNames;
}

TEST(VideoCaptureDetection, ImageSizesOfADecoderWithAndWithoutTheHDCapacity) {
  CScriptedV4L2 v4l2;
  // A node without discrete sizes but with video standards is offered the fixed list of named
  // sizes instead of sizes of its own.
  CScriptedV4L2::SNode decoder = Node(mu::FOURCC_UYVY, {});
  decoder.vStandards = {0xFF, 0xB000};
  v4l2.m_vNodes = {decoder};
  CStaticStickyImpl<CVideoCapture> capture(&v4l2, nullptr);
  CTestCaptureHost host;
  capture.SetDevice(&host);

  host.m_bHD = false;
  // The list must be rebuilt, not added to: this entry has to be gone after the call.
  host.m_config.m_vImageSizes.push_back({L"stale", 1, 1, 1});
  capture.SetVideoCaptureDeviceParameters();
  const std::vector<std::wstring> vSD = {L"PAL CIF", L"NTSC CIF", L"PAL D1", L"PAL D1 Field", L"NTSC D1",
                                          L"NTSC D1 Field", L"PAL QCIF", L"NTSC QCIF"};
  EXPECT_EQ(Names(host.m_config), vSD);
  ASSERT_EQ(host.m_config.m_vImageSizes.size(), 8U);
  EXPECT_EQ(host.m_config.m_vImageSizes[6].m_iWidth, 192);
  EXPECT_EQ(host.m_config.m_vImageSizes[6].m_iHeight, 144);
  EXPECT_EQ(host.m_config.m_vImageSizes[0].m_iMaxFrameRate, 25);
  EXPECT_EQ(host.m_config.m_iNumVideoChannels, 1);
  EXPECT_EQ(host.m_config.m_iVideoRotation, CCaptureDeviceConfiguration::VIDEO_ROTATION_YES);
  EXPECT_EQ(capture.GetCapturePixelFormat(), mu::FOURCC_UYVY);
  int iWidth = 0, iHeight = 0, iRate = 0;
  ASSERT_TRUE(capture.GetMaxImageParameters(iWidth, iHeight, iRate));
  // Width and height both come back as 704, the longer side, because this device offers rotation
  // and a turned picture swaps its sides. The multi-input test below, where only the viewer
  // rotates, gets 704x576. The rate is the highest in the list, not the 25 of its first entry.
  EXPECT_EQ(std::make_tuple(iWidth, iHeight, iRate), std::make_tuple(704, 704, 30));

  host.m_bHD = true;
  // A second call on the same object has to follow the changed capacity. The HD sizes come before
  // the SD ones, whose order stays the same.
  capture.SetVideoCaptureDeviceParameters();
  std::vector<std::wstring> vHD = {L"HD 2 MP", L"HD 1 MP", L"Wide 0.25 MP", L"Wide 0.5 MP", L"HD 1.3 MP"};
  vHD.insert(vHD.end(), vSD.begin(), vSD.end());
  EXPECT_EQ(Names(host.m_config), vHD);
  EXPECT_EQ(host.m_config.m_vImageSizes[0].m_iHeight, 1088);
  ASSERT_TRUE(capture.GetMaxImageParameters(iWidth, iHeight, iRate));
  EXPECT_EQ(std::make_tuple(iWidth, iHeight, iRate), std::make_tuple(1920, 1920, 30));
}

TEST(VideoCaptureDetection, ImageSizesOfASensorAreItsDiscreteSizes) {
  CScriptedV4L2 v4l2;
  // The rates are out of order so that the 60 expected below can only come from taking the
  // largest, not the first or the last.
  v4l2.m_vNodes = {Node(mu::FOURCC_NV12, {{1280, 720, {30, 60, 15}}, {640, 480, {}}})};
  CStaticStickyImpl<CVideoCapture> capture(&v4l2, nullptr);
  CTestCaptureHost host;
  // The HD capacity must add nothing here: a sensor offers just the sizes it lists, so the count
  // below stays at 2.
  host.m_bHD = true;
  // The node itself delivers NV12, so the UYVY reported further down can only come from this flag.
  host.m_bVideoFormatFlag = true;
  capture.SetDevice(&host);
  capture.SetVideoCaptureDeviceParameters();
  ASSERT_EQ(host.m_config.m_vImageSizes.size(), 2U);
  EXPECT_EQ(host.m_config.m_vImageSizes[0].m_wsName, L"1280x720");
  EXPECT_EQ(host.m_config.m_vImageSizes[0].m_iMaxFrameRate, 60);
  EXPECT_EQ(host.m_config.m_vImageSizes[1].m_wsName, L"640x480");
  EXPECT_EQ(host.m_config.m_vImageSizes[1].m_iMaxFrameRate, 5) << "a size without rates offers 5";
  EXPECT_EQ(capture.GetField(), V4L2_FIELD_NONE);
  EXPECT_EQ(capture.GetCapturePixelFormat(), mu::FOURCC_UYVY) << "the board's format flag forces UYVY";
  int iWidth = 0, iHeight = 0, iRate = 0;
  ASSERT_TRUE(capture.GetMaxImageParameters(iWidth, iHeight, iRate));
  // Rotation doubles the longer side here too: 1280x720 gives 1280 for both directions.
  EXPECT_EQ(std::make_tuple(iWidth, iHeight, iRate), std::make_tuple(1280, 1280, 60));
}

// A multiplexer is offered the SD sizes only, even on a board with the HD
// capacity: its channels are demultiplexed into buffers no HD picture fits.
TEST(VideoCaptureDetection, AMultiInputDecoderIsViewerOnlyRotationAndOffersTheSDSizesOnly) {
  // Both input counts run with and without the HD capacity, and the expected values differ only in
  // the number of channels.
  for (const int iInputs : {2, 4}) {
    for (const bool bHD : {false, true}) {
      SCOPED_TRACE(testing::Message() << iInputs << " inputs, HD capacity " << bHD);
      CScriptedV4L2 v4l2;
      CScriptedV4L2::SNode quad = Node(mu::FOURCC_UYVY, {});
      quad.iInputs = iInputs;
      v4l2.m_vNodes = {quad};
      CStaticStickyImpl<CVideoCapture> capture(&v4l2, nullptr);
      CTestCaptureHost host;
      host.m_bHD = bHD;
      capture.SetDevice(&host);
      capture.SetVideoCaptureDeviceParameters();
      EXPECT_EQ(host.m_config.m_iNumVideoChannels, iInputs);
      EXPECT_EQ(host.m_config.m_iVideoRotation, CCaptureDeviceConfiguration::VIDEO_ROTATION_VIEWER_ONLY);
      EXPECT_EQ(capture.GetField(), V4L2_FIELD_NONE);
      EXPECT_EQ(Names(host.m_config),
                (std::vector<std::wstring>{L"PAL CIF", L"NTSC CIF", L"PAL D1", L"PAL D1 Field", L"NTSC D1",
                                           L"NTSC D1 Field", L"PAL QCIF", L"NTSC QCIF"}));
      // Three bytes for two pixels is the size of a 4:2:0 picture: 704x576, the largest offered,
      // needs 608,256 bytes. A size added to the list later has to fit the channel buffer as well.
      for (const auto& size : host.m_config.m_vImageSizes)
        EXPECT_LE(size.m_iWidth * size.m_iHeight * 3 / 2, CVideoCapture::DEMUXED_CHANNEL_BYTES) << size.m_iWidth;
      int iWidth = 0, iHeight = 0, iRate = 0;
      ASSERT_TRUE(capture.GetMaxImageParameters(iWidth, iHeight, iRate));
      // The height stays 576 instead of rising to the width, since the pictures of a multiplexer
      // are not turned in the capture.
      EXPECT_EQ(std::make_tuple(iWidth, iHeight, iRate), std::make_tuple(704, 576, 30));
    }
  }
}

}  // namespace
