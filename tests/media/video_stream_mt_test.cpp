// The whole pipeline on its own threads ("Video Stream", "Encode Video",
// "Write Video", the media writer's) while the test thread starts, stops,
// restarts and changes parameters: each run begins with parameter sets and
// an IDR, and when the stream is closed no thread still runs, every output
// buffer is back in the free fifo and every encoded-data item is free.
#include <gtest/gtest.h>

#include "support/core/scoped_test_logger.h"
#include "support/media/video_stream_rig.h"
#include "support/test_tools.h"

namespace {

// The first packet of a run: the stored SPS before the first key frame.
bool StartsWithParameterSets(const std::vector<vrxtest::SSeenPacket>& v, size_t uFrom) {
  return v.size() >= uFrom + 3 && v[uFrom].record.dwFlags == 0x13 && v[uFrom + 1].record.dwFlags == 0x13 &&
         v[uFrom + 2].record.dwFlags == 0x0B && (v[uFrom].vPayload[4] & 0x1F) == 7 &&
         (v[uFrom + 2].vPayload[4] & 0x1F) == 5;
}

TEST(VideoStreamThreads, StartStopRestartAndChangesLeaveNothingBehind) {
  vrxtest::CScopedTestLogger logger;
  testmedia::CVideoStreamRig rig(320, 240, 30, 300000);
  rig.m_streams.m_map.SetStream(0, 1, 0);
  ASSERT_TRUE(rig.Prepare());
  CVideoStream& stream = *rig.m_pStream.Get();
  auto waitLocal = [&](size_t uCount) { return rig.m_media.m_hub.WaitForLocal(uCount); };

  stream.StartStreaming();
  ASSERT_TRUE(waitLocal(20));
  EXPECT_TRUE(StartsWithParameterSets(rig.m_media.Local(), 0));

  // Changes while frames flow: bit rate, the periodic IDR control, a new
  // size, a refresh, a disabled output.
  rig.m_host.Change(0, [](testmedia::CTestEncodeHost::SChannel& c) {
    c.aiBitrate[1] = 200000;
    c.awsForceIDR[1] = L"True";
  });
  stream.ChangeParams(0, false);
  EXPECT_TRUE(stream.SetEncoderControlValue(0, MSD_RECORDING, 0, L"True"));
  rig.m_host.Change(0, [](testmedia::CTestEncodeHost::SChannel& c) {
    c.aiWidth[1] = 640;
    c.aiHeight[1] = 480;
  });
  stream.ChangeParams(0, true);
  stream.RefreshEncoder(0, MSD_RECORDING);
  if (CStickyPtr<CVideoEncode> pEncoder = stream.GetEncoder()) pEncoder->DisableCurrentStreamOutput(0, MSD_RECORDING);
  std::string sReport;
  stream.ResourcesReport(sReport);
  EXPECT_NE(sReport.find("Video Encode m_hCapBuf="), std::string::npos);
  size_t uSeen = rig.m_media.Local().size();
  ASSERT_TRUE(waitLocal(uSeen + 20));

  // A restart: the next run's first packets are parameter sets and an IDR.
  stream.Restart();
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return stream.GetStartCount() == 2; }, 60));
  uSeen = rig.m_media.Local().size();
  ASSERT_TRUE(waitLocal(uSeen + 20));

  // Close stops the pipeline and cleans up.
  stream.Close();
  ASSERT_TRUE(stream.WaitForThreadEnd(INFINITE_TIMEOUT));
  EXPECT_TRUE(logger.Contains("Ending video stream cleanup."));
  EXPECT_FALSE(stream.GetEncoder());
  EXPECT_FALSE(stream.GetWriter());
  // Every output buffer came back and nothing waits for the writer.
  EXPECT_EQ(stream.GetFreeBufferFifo()->GetUsed(), 3);
  EXPECT_EQ(stream.GetEncodedDataFifo()->GetUsed(), 0);

  // Each run's first unit of the entry is preceded by its parameter sets:
  // find the runs by their packet numbers starting again at 0.
  const std::vector<vrxtest::SSeenPacket> vLocal = rig.m_media.Local();
  int iRuns = 0;
  for (size_t i = 0; i < vLocal.size(); ++i) {
    if (vLocal[i].record.iPacketNumber != 0) continue;
    ++iRuns;
    EXPECT_TRUE(StartsWithParameterSets(vLocal, i)) << "run starting at packet " << i;
  }
  EXPECT_GE(iRuns, 2);
}

TEST(VideoStreamThreads, QuickRestartsWaitForTheLastRunsThreads) {
  // Restarting again and again, quickly: every start waits for the last
  // run's encode and write threads, so no two work on one object and the
  // buffers stay whole.
  vrxtest::CScopedTestLogger logger;
  testmedia::CVideoStreamRig rig(320, 240, 30, 300000);
  rig.m_streams.m_map.SetStream(0, 0, 1);
  ASSERT_TRUE(rig.Prepare());
  CVideoStream& stream = *rig.m_pStream.Get();
  for (int i = 1; i <= 4; ++i) {
    stream.Restart();
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return stream.GetStartCount() >= i; }, 60)) << i;
  }
  rig.CloseAndWait();
  EXPECT_EQ(stream.GetFreeBufferFifo()->GetUsed(), 3);
  EXPECT_EQ(stream.GetEncodedDataFifo()->GetUsed(), 0);
  EXPECT_FALSE(logger.Contains("has not ended"));
}

// A start asked for after the close (a rate change, a still image or a
// command that comes while the device ends) does not undo the close: the
// stream thread still stops the pipeline and ends, so the device's end,
// which waits for it, may free what the encode thread reads.
TEST(VideoStreamThreads, AStartAfterTheCloseDoesNotKeepThePipelineRunning) {
  vrxtest::CScopedTestLogger logger;
  testmedia::CVideoStreamRig rig(320, 240, 30, 300000);
  rig.m_streams.m_map.SetStream(0, 1, 0);
  ASSERT_TRUE(rig.Prepare());
  CVideoStream& stream = *rig.m_pStream.Get();
  stream.StartStreaming();
  ASSERT_TRUE(rig.m_media.m_hub.WaitForLocal(5));
  CStickyPtr<CVideoEncode> pEncoder = stream.GetEncoder();
  ASSERT_TRUE(pEncoder);
  stream.Close();
  stream.Restart();
  stream.StartStreaming();
  // Bounded generously: without the close kept the thread never ends.
  ASSERT_TRUE(stream.WaitForThreadEnd(60000)) << "the stream thread kept running after its close";
  EXPECT_FALSE(pEncoder->IsThreadRunning());
  EXPECT_FALSE(stream.GetEncoder());
  EXPECT_TRUE(logger.Contains("Ending video stream cleanup."));
}

}  // namespace

namespace {

// In input-streams mode no encode thread runs (the decoders would drive the
// encoder): the stream itself ends the writer of each run, so restarts and
// the close still find no thread of an earlier run.
TEST(VideoStreamThreads, WithoutAnEncodeThreadTheStreamEndsTheWriter) {
  vrxtest::CScopedTestLogger logger;
  testmedia::CVideoStreamRig rig(320, 240, 30, 300000);
  rig.m_host.m_bInputStreams = true;
  rig.m_pStream->SetSoftwareInputStreamsMode(1);
  ASSERT_TRUE(rig.Prepare());
  CVideoStream& stream = *rig.m_pStream.Get();
  for (int i = 1; i <= 3; ++i) {
    stream.Restart();
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return stream.GetStartCount() >= i; }, 60)) << i;
  }
  CStickyPtr<CVideoWrite> pWriter = stream.GetWriter();
  rig.CloseAndWait();
  EXPECT_FALSE(pWriter->IsThreadRunning());
  EXPECT_EQ(pWriter->GetFrameCount(), 0);
  EXPECT_EQ(stream.GetFreeBufferFifo()->GetUsed(), 3);
  EXPECT_FALSE(logger.Contains("has not ended"));
}

// A stop that comes before the new encode thread runs is not lost: the
// thread still ends after its first failed frame get and sends the
// end-of-stream marker.
TEST(VideoEncodeThread, AStopRightAfterTheStartEndsTheThread) {
  vrxtest::CScopedTestLogger logger;
  testmedia::CTestEncodeHost host;
  host.Terminate();  // no frame source: its waits end at once
  CStickyPtr<CVideoWriterDataFifo> pEncoded(new AutoDeleteThreadObjectImpl<CVideoWriterDataFifo>());
  uintptr_t uMarker = 0;
  for (int i = 0; i < 3; ++i) {
    CStickyPtr<CVideoEncode> pEncode(new AutoDeleteThreadObjectImpl<CVideoEncode>());
    pEncode->SetQueues(nullptr, nullptr, pEncoded.Get(), nullptr);
    pEncode->Initialize(nullptr, nullptr, &host, nullptr, nullptr, true);
    pEncode->SetEndOfStreamMarker(&uMarker);
    ASSERT_TRUE(pEncode->StartEncodeThread());
    pEncode->Stop();
    ASSERT_TRUE(pEncode->WaitForThreadEnd(INFINITE_TIMEOUT));
    SVideoWriterData* pItem = nullptr;
    ASSERT_TRUE(pEncoded->Get(&pItem));
    EXPECT_EQ(static_cast<void*>(pItem), static_cast<void*>(&uMarker));
  }
}

}  // namespace
