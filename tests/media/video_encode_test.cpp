// The encode thread's frame processing, driven frame by frame on the test's
// thread with the real H.264 and JPEG encoders: which entries a channel's
// targets enable, each destination at its own size, frames of an old
// generation taking no buffer, a failed encoding reaching the writer empty,
// buffers never lost when the writer's fifo is full, and a still image for
// a text message followed by parameter sets and an IDR on every entry.
#include "media/VideoEncode.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <fstream>
#include <iterator>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "media/CodecEngine.h"
#include "media/EdmaResizer.h"
#include "media/FrameText.h"
#include "media/MediaPacketParser.h"
#include "media/VideoFifo.h"
#include "media/VideoWrite.h"
#include "platform/StandInPicture.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/ffmpeg_streams.h"
#include "support/media/picture_buffers.h"
#include "support/media/video_capture_fakes.h"
#include "support/media/video_pipeline_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// The NAL unit types of an access unit, in order.
std::vector<int> NalTypes(plat::Buffer_Handle hBuffer) {
  std::vector<int> v;
  CMediaPacketParser parser;
  parser.Initialize(plat::Buffer_getUserPtr(hBuffer), plat::Buffer_getNumBytesUsed(hBuffer));
  while (parser.GetNal()) v.push_back(parser.GetNalType());
  return v;
}

// The encode object over fake hosts and real codecs. Its thread is not started: the tests call
// ProcessFrame themselves, so whatever a frame yields is already in m_pEncoded when the call
// returns and can be counted without waiting. A test sets its stream and channel options first,
// then calls MakeEncoder, Process, TakeItems and GiveBack in that order.
class VideoEncodeTest : public ::testing::Test {
 protected:
  static constexpr int W = 704;
  static constexpr int H = 576;

  void SetUp() override {
    m_host.m_config.m_iNumVideoChannels = 1;
    bool bChanged = false;
    m_host.m_config.AddVideoAttributes(L"D1", W, H, 25, bChanged);
    // Index d is a destination: 0 is MSD_BROADCAST and 1 is MSD_RECORDING, as the tests that
    // change a single side show. Both start at the capture size, so no resizing is needed unless a
    // test asks for it.
    m_host.Change(0, [](testmedia::CTestEncodeHost::SChannel& c) {
      for (int d = 0; d < 2; ++d) {
        c.aiWidth[d] = W;
        c.aiHeight[d] = H;
      }
    });
    // Buffers the way the writer makes them: plain, 691,200 bytes.
    ASSERT_TRUE(m_buffers.Initialize("test out", 3, 691200, CBufferTable::BufferBasic, false));
    m_buffers.FillFifo(m_pFree.Get());
  }
  void TearDown() override {
    if (m_pEncode) m_pEncode->Stop();
    m_pEncode.Reset();
  }

  // Makes the encoder over the current targets of channel 0.
  void MakeEncoder() {
    m_pEncode = new AutoDeleteThreadObjectImpl<CVideoEncode>();
    m_pEncode->SetQueues(nullptr, nullptr, m_pEncoded.Get(), m_pFree.Get());
    m_pEncode->Initialize(&m_codecLock, &m_engine, &m_host, &m_streams, &m_resizer, true);
    // The entries are enabled by the end of this call, from the stream map and the host's channel;
    // the tests therefore change both beforehand.
    m_pEncode->InitializeEncoders();
  }
  // One captured frame of the stand-in's pattern, frame number uFrame.
  void Process(uint32_t uFrame, int iGeneration = 0) {
    // NV12 takes one luma byte per pixel and half as much again for chroma: 704 * 576 * 3 / 2 =
    // 608,256 bytes. The picture is destroyed when Process returns, which works because the frame
    // is encoded within ProcessFrame.
    vrxtest::CTestPicture picture(W, H, plat::ColorSpace_YUV420PSEMI, W * H * 3 / 2);
    ASSERT_TRUE(picture.IsOk());
    ASSERT_TRUE(plat::DrawPatternFrame(V4L2_PIX_FMT_NV12, W, H, uFrame, 0, plat::SStandInLight(),
                                       picture.Bytes(), static_cast<size_t>(picture.Size())));
    SCapturedVideoFrameEntry frame;
    frame.hBuffer = picture.Handle();
    // Must equal the encoder's current generation or the frame is skipped. The default 0 fits an
    // encoder that has had no ChangeParams call.
    frame.iParamsGeneration = iGeneration;
    frame.bProgressive = true;
    m_pEncode->ProcessFrame(&frame);
  }
  // Items the encoder passed on, taken from the fifo (none waits).
  std::vector<SVideoWriterData*> TakeItems() {
    std::vector<SVideoWriterData*> v;
    while (m_pEncoded->GetUsed() > 0) {
      SVideoWriterData* p = nullptr;
      if (m_pEncoded->Get(&p)) v.push_back(p);
    }
    return v;
  }
  // The item's buffer back to the encoder, as the writer does.
  void GiveBack(SVideoWriterData* pItem) {
    // The handle is read before Free, since the item is given up there. Without this Put the pool
    // of three would run dry after three items.
    ASSERT_EQ(m_pFree->Put(pItem->m_hOutBuf), 0);
    pItem->Free();
  }

  vrxtest::CScopedTestLogger m_logger;
  testmedia::CTestEncodeHost m_host;
  testmedia::CTestCaptureStreams m_streams;
  CMutualExclusion m_codecLock;
  CCodecEngine m_engine;
  CEdmaResizer m_resizer{true};
  CBufferTable m_buffers;
  CStickyPtr<CVideoWriterDataFifo> m_pEncoded{new AutoDeleteThreadObjectImpl<CVideoWriterDataFifo>()};
  CStickyPtr<CBufferPtrFifo> m_pFree{new AutoDeleteThreadObjectImpl<CBufferPtrFifo>()};
  // Declared last and so destroyed first, while the lock, engine, resizer and fifos it was given
  // pointers to still exist.
  CStickyPtr<CVideoEncode> m_pEncode;
};

TEST_F(VideoEncodeTest, TheChannelsTargetsChooseItsEncoders) {
  struct SRow {
    const char* szWhat;
    int iLocal, iPeers;
    bool bSingle;
    bool bRemote, bLocalEntry;
    const char* szRemoteName;
    bool bFeedsLocal, bFeedsRemote;  // of the remote entry's items
  };
  // With a single encoder one entry serves both sides: it sits at MSD_BROADCAST, is named general
  // and feeds local and remote. Without it each side in use gets its own entry, so two peers still
  // make one, while one local target and one peer make two.
  const SRow aRows[] = {
      {"single encoder", 1, 1, true, true, false, "general", true, true},
      {"local recording only", 1, 0, false, false, true, "", false, false},
      {"peers only", 0, 2, false, true, false, "remote", false, true},
      {"both", 1, 1, false, true, true, "remote", false, true},
  };
  for (const SRow& row : aRows) {
    m_streams.m_map.SetStream(0, row.iLocal, row.iPeers);
    m_host.Change(0, [&](testmedia::CTestEncodeHost::SChannel& c) { c.bSingleEncoder = row.bSingle; });
    MakeEncoder();
    EXPECT_EQ(m_pEncode->IsEntryEnabled(0, MSD_BROADCAST), row.bRemote) << row.szWhat;
    EXPECT_EQ(m_pEncode->IsEntryEnabled(0, MSD_RECORDING), row.bLocalEntry) << row.szWhat;
    if (row.bRemote) {
      EXPECT_STREQ(m_pEncode->GetEntryName(0, MSD_BROADCAST), row.szRemoteName) << row.szWhat;
    }
    Process(1);
    const std::vector<SVideoWriterData*> vItems = TakeItems();
    ASSERT_EQ(vItems.size(), (row.bRemote ? 1U : 0U) + (row.bLocalEntry ? 1U : 0U)) << row.szWhat;
    for (SVideoWriterData* pItem : vItems) {
      EXPECT_GT(plat::Buffer_getNumBytesUsed(pItem->m_hOutBuf), 0) << row.szWhat;
      EXPECT_TRUE(pItem->m_bKeyFrame) << row.szWhat;
      if (pItem->m_pEncodingVars->m_iDestination == MSD_BROADCAST) {
        EXPECT_EQ(pItem->m_pEncodingVars->m_bFeedsLocal.load(), row.bFeedsLocal) << row.szWhat;
        EXPECT_EQ(pItem->m_pEncodingVars->m_bFeedsRemote.load(), row.bFeedsRemote) << row.szWhat;
      } else {
        EXPECT_TRUE(pItem->m_pEncodingVars->m_bFeedsLocal.load()) << row.szWhat;
        EXPECT_FALSE(pItem->m_pEncodingVars->m_bFeedsRemote.load()) << row.szWhat;
      }
      // The rows yield five items in all from a pool of three, so each buffer has to go back.
      GiveBack(pItem);
    }
    m_pEncode.Reset();
  }
}

TEST_F(VideoEncodeTest, DualEncodersGiveEachDestinationItsOwnSize) {
  vrxtest::TempDir dir;
  m_streams.m_map.SetStream(0, 1, 1);
  // Enough bits for the full size on the recording side.
  m_host.Change(0, [](testmedia::CTestEncodeHost::SChannel& c) {
    c.aiWidth[0] = 352;
    c.aiHeight[0] = 288;
    c.aiBitrate[1] = 2000000;
  });
  MakeEncoder();
  int iWidth = 0, iHeight = 0, iWidthRatio = 0, iHeightRatio = 0;
  std::vector<uint8_t> avStreams[2];
  for (uint32_t u = 0; u < 5; ++u) {
    Process(u);
    for (SVideoWriterData* pItem : TakeItems()) {
      const auto* p = reinterpret_cast<const uint8_t*>(plat::Buffer_getUserPtr(pItem->m_hOutBuf));
      // The destination serves as array index, which holds because its two values are 0 and 1.
      // H.264 units carry their own start codes, so appending them gives a file that ffprobe can
      // read.
      avStreams[pItem->m_pEncodingVars->m_iDestination].insert(
          avStreams[pItem->m_pEncodingVars->m_iDestination].end(), p, p + plat::Buffer_getNumBytesUsed(pItem->m_hOutBuf));
      GiveBack(pItem);
    }
  }
  // The ratios compare the capture size with the entry's size: 704 / 352 = 2 and 576 / 288 = 2.
  ASSERT_TRUE(m_pEncode->GetEntrySize(0, MSD_BROADCAST, iWidth, iHeight, iWidthRatio, iHeightRatio));
  EXPECT_EQ(iWidthRatio, 2);
  EXPECT_EQ(iHeightRatio, 2);
  const struct {
    int iDestination;
    const char* szSize;
  } aExpected[] = {{MSD_BROADCAST, "352x288"}, {MSD_RECORDING, "704x576"}};
  for (const auto& e : aExpected) {
    const std::string sPath = dir.File("d" + std::to_string(e.iDestination) + ".h264");
    std::ofstream(sPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(avStreams[e.iDestination].data()),
               static_cast<std::streamsize>(avStreams[e.iDestination].size()));
    std::string sOut;
    ASSERT_EQ(vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-count_frames", "-show_entries",
                                "stream=width,height,nb_read_frames", "-of", "csv=p=0:s=x", sPath},
                               &sOut),
              0);
    EXPECT_EQ(sOut.substr(0, sOut.find('\n')), std::string(e.szSize) + "x5") << e.iDestination;
  }
}

TEST_F(VideoEncodeTest, AFrameOfAnOldGenerationTakesNoBuffer) {
  m_streams.m_map.SetStream(0, 0, 1);
  MakeEncoder();
  m_pEncode->ChangeParams(3);
  Process(1, 2);
  // All three buffers are still free, so the skipped frame has used none up and no run of such
  // frames can drain the pool.
  EXPECT_EQ(m_pFree->GetUsed(), 3);
  EXPECT_EQ(m_pEncoded->GetUsed(), 0);
  EXPECT_TRUE(m_logger.Contains("Image size parameters changed (changes=3) - image will not be encoded (changes=2)."));
  Process(2, 3);
  const std::vector<SVideoWriterData*> vItems = TakeItems();
  ASSERT_EQ(vItems.size(), 1U);
  GiveBack(vItems[0]);
}

TEST_F(VideoEncodeTest, AFailedEncodingReachesTheWriterEmptyAndBuffersAreNeverLost) {
  m_streams.m_map.SetStream(0, 0, 1);
  MakeEncoder();
  // An output buffer too small for any unit, holding bytes of an earlier use.
  plat::Buffer_Handle ahBig[3] = {};
  // Empties the free fifo so that the tiny buffer put in below is the one the next frame must get.
  for (plat::Buffer_Handle& h : ahBig) ASSERT_TRUE(m_pFree->Get(&h));
  CBuffer tiny;
  ASSERT_TRUE(tiny.Initialize(64, plat::Buffer_Attrs_DEFAULT));
  // The stale length of 40 gives the later check for 0 its meaning: it must have been cleared on
  // the failing path.
  plat::Buffer_setNumBytesUsed(tiny.GetHandle(), 40);
  ASSERT_EQ(m_pFree->Put(tiny.GetHandle()), 0);
  Process(1);
  std::vector<SVideoWriterData*> vItems = TakeItems();
  ASSERT_EQ(vItems.size(), 1U);
  EXPECT_EQ(vItems[0]->m_hOutBuf, tiny.GetHandle());
  EXPECT_EQ(plat::Buffer_getNumBytesUsed(tiny.GetHandle()), 0);
  // The writer sends nothing for it.
  {
    testmedia::CRunningMediaWriter media;
    CStickyPtr<CVideoWrite> pWriter(new AutoDeleteThreadObjectImpl<CVideoWrite>());
    ASSERT_TRUE(pWriter->Initialize(12, &media.m_writer, nullptr));
    pWriter->PacketizeBuffer(vItems[0]);
    EXPECT_EQ(vItems[0]->m_pEncodingVars->GetNALUnitCount(), 0);
  }
  GiveBack(vItems[0]);
  ASSERT_TRUE(m_pFree->Get(&ahBig[0]));  // the tiny one back out of circulation
  // tiny is a local of this test and dies before the fixture's fifo, so its handle must not stay
  // in there.
  ASSERT_EQ(ahBig[0], tiny.GetHandle());

  // With the writer's fifo full, each refused item's buffer goes back.
  CStickyPtr<CBufferPtrFifo> pMany(new AutoDeleteThreadObjectImpl<CBufferPtrFifo>());
  CBufferTable many;
  ASSERT_TRUE(many.Initialize("many", 20, 691200, CBufferTable::BufferBasic, false));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(m_pEncoded->Put(nullptr), 0);  // the writer lags
  many.FillFifo(pMany.Get());
  m_pEncode->SetQueues(nullptr, nullptr, m_pEncoded.Get(), pMany.Get());
  Process(2);
  // The encoder took one of the twenty buffers, could not pass it on and returned it; a count of
  // 19 would mean a lost buffer.
  EXPECT_EQ(pMany->GetUsed(), 20);
  EXPECT_TRUE(m_logger.Contains("Error on sending buffer to writer thread -1"));
  // The encoder still points at pMany, a local that goes before TearDown runs, so it is dropped
  // here.
  m_pEncode.Reset();
  for (int i = 0; i < 20; ++i) {
    SVideoWriterData* p = nullptr;
    ASSERT_TRUE(m_pEncoded->Get(&p));
  }
}

TEST_F(VideoEncodeTest, AnImageRequestSendsAJpegAndEveryEntryStartsAgainWithAnIdr) {
  vrxtest::TempDir dir;
  m_streams.m_map.SetStream(0, 1, 1);
  MakeEncoder();
  // Three frames go first so that frame 3 would normally be an ordinary one; its IDR can then only
  // come from the image request.
  for (uint32_t u = 0; u < 3; ++u) {
    Process(u);
    for (SVideoWriterData* pItem : TakeItems()) GiveBack(pItem);
  }
  m_pEncode->SetSendSMSImage(0);
  m_pEncode->SetSendSMSImage(5);  // no such channel: ignored
  Process(3);
  const std::vector<testmedia::CTestEncodeHost::SSentFile> vFiles = m_host.SentFiles();
  ASSERT_EQ(vFiles.size(), 1U);
  EXPECT_TRUE(vFiles[0].wsName == L"Image_12.jpg");
  const std::string sPath = dir.File("image.jpg");
  std::ofstream(sPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(vFiles[0].vBytes.data()), static_cast<std::streamsize>(vFiles[0].vBytes.size()));
  std::string sOut;
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/jpeginfo", "-c", sPath}, &sOut), 0) << sOut;
  // "<file>  <width> x  <height> 24bit ... OK"
  int iJpegWidth = 0, iJpegHeight = 0;
  // Parsing starts after the path, which the tool prints first and whose own digits could be
  // mistaken for the size.
  ASSERT_EQ(sscanf(sOut.c_str() + sPath.size(), "%d x %d", &iJpegWidth, &iJpegHeight), 2) << sOut;
  EXPECT_EQ(iJpegWidth, 704);
  EXPECT_EQ(iJpegHeight, 576);
  EXPECT_NE(sOut.find(" OK"), std::string::npos) << sOut;
  const std::vector<SVideoWriterData*> vItems = TakeItems();
  ASSERT_EQ(vItems.size(), 2U);
  for (SVideoWriterData* pItem : vItems) {
    const std::vector<int> vTypes = NalTypes(pItem->m_hOutBuf);
    // 7 is a sequence parameter set, 8 a picture parameter set and 5 an IDR slice. A decoder can
    // start at this unit on either entry.
    EXPECT_EQ(vTypes, (std::vector<int>{7, 8, 5})) << pItem->m_pEncodingVars->m_iDestination;
    GiveBack(pItem);
  }
}

TEST_F(VideoEncodeTest, TheFrameTextReadsBackAsWhiteGlyphCellsFromTwentyTwenty) {
  vrxtest::TempDir dir;
  m_streams.m_map.SetStream(0, 1, 0);
  m_host.Change(0, [](testmedia::CTestEncodeHost::SChannel& c) {
    c.bFrameText = true;
    c.wsFrameText = L"12";
    c.aiBitrate[1] = 4000000;
  });
  MakeEncoder();
  Process(0);
  const std::vector<SVideoWriterData*> vItems = TakeItems();
  ASSERT_EQ(vItems.size(), 1U);
  const std::string sPath = dir.File("text.h264");
  std::ofstream(sPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(plat::Buffer_getUserPtr(vItems[0]->m_hOutBuf)),
             plat::Buffer_getNumBytesUsed(vItems[0]->m_hOutBuf));
  GiveBack(vItems[0]);
  const std::string sLuma = dir.File("text.y");
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", sPath, "-vf", "extractplanes=y",
                              "-f", "rawvideo", "-pix_fmt", "gray", "-y", sLuma}),
            0);
  std::ifstream in(sLuma, std::ios::binary);
  const std::vector<uint8_t> vLuma((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(vLuma.size(), static_cast<size_t>(W * H));
  // A 704 x 576 picture draws each font pixel as 2 x 2 luma pixels, cells of
  // 12 x 16 from (20, 20): glyph bits white, the rest of the cell black.
  int iWrong = 0;
  const wchar_t* wszText = L"12";
  for (int i = 0; i < 2; ++i) {
    const uint8_t* pGlyph = CFrameText::GetCharFontFace(wszText[i]);
    for (int c = 0; c < 6; ++c) {
      for (int k = 0; k < 8; ++k) {
        // A glyph is five column bytes with bit 0 as the top row. The sixth column is the gap;
        // testing c < 5 first keeps pGlyph[5] from being read.
        const bool bWhite = c < 5 && (pGlyph[c] >> k) & 1;
        // One pixel of each 2 x 2 block is looked at. For i = 1, c = 2, k = 3 this is x = 20 + 12
        // + 4 = 36 and y = 20 + 6 = 26.
        const int x = 20 + 12 * i + 2 * c;
        const int y = 20 + 2 * k;
        const uint8_t byLuma = vLuma[static_cast<size_t>(y) * W + static_cast<size_t>(x)];
        // The codec is lossy, so white need only reach 160 and black stay at or below 96; values
        // between count as wrong for both.
        if (bWhite ? byLuma < 160 : byLuma > 96) ++iWrong;
      }
    }
  }
  EXPECT_EQ(iWrong, 0);
}

TEST_F(VideoEncodeTest, AMovingBlockRaisesTheMotionEventOnceAndItsEndOnceAStaticSceneNone) {
  // No stream: the frames are only looked at, not encoded.
  m_host.Change(0, [](testmedia::CTestEncodeHost::SChannel& c) { c.bMotion = true; });
  MakeEncoder();
  constexpr int BLOCK = 64;
  // Draws a mid-grey picture and, for a position of 0 or more, a bright 64 x 64 block with its
  // left edge there. A negative position gives the empty scene.
  auto frame = [&](int iBlockX) {
    vrxtest::CTestPicture picture(W, H, plat::ColorSpace_YUV420PSEMI, W * H * 3 / 2);
    picture.Fill(128);
    if (iBlockX >= 0) {
      for (int y = 256; y < 256 + BLOCK; ++y)
        for (int x = iBlockX; x < iBlockX + BLOCK; ++x) picture.Bytes()[static_cast<size_t>(y) * W + static_cast<size_t>(x)] = 235;
    }
    SCapturedVideoFrameEntry entry;
    entry.hBuffer = picture.Handle();
    entry.bProgressive = true;
    m_pEncode->ProcessFrame(&entry);
  };
  // Comparisons every 25 frames: the static scene at 25 and 50 shows none.
  for (int f = 0; f < 60; ++f) frame(-1);
  EXPECT_TRUE(m_host.m_motionHost.Events().empty());
  // The block appears (75: brighter only), moves (100, 125, 150), stops (175).
  for (int f = 60; f < 140; ++f) frame(8 * (f - 60));
  // 8 * 79 = 632 is where the loop above ended, so the block rests there without a jump, and its
  // right edge at 696 stays inside the 704 wide picture.
  for (int f = 140; f < 200; ++f) frame(8 * 79);
  EXPECT_EQ(m_host.m_motionHost.Events(), (std::vector<bool>{true, false}));
  EXPECT_EQ(m_host.m_motionHost.m_iReports.load(), 7);
  // Its start sent one picture.
  const std::vector<testmedia::CTestEncodeHost::SSentFile> vFiles = m_host.SentFiles();
  ASSERT_EQ(vFiles.size(), 1U);
  EXPECT_TRUE(vFiles[0].wsName == L"Motion_12.jpg");
}

}  // namespace
