// The video stream's control flags and reports without frames: a restart
// while stopped starts, a second one while running is pending once, a
// stream never started closes without cleaning up, the fifos' report, and
// the calls that only forward or do nothing.
#include "media/VideoStream.h"

#include <gtest/gtest.h>

#include <string>

#include "support/core/scoped_test_logger.h"
#include "support/media/video_stream_rig.h"

namespace {

TEST(VideoStream, RestartStartsAStoppedStreamAndIsPendingOnceWhileRunning) {
  vrxtest::CScopedTestLogger logger;
  testmedia::CVideoStreamRig rig(640, 480);
  ASSERT_TRUE(rig.Prepare(false));
  CVideoStream& stream = *rig.m_pStream.Get();
  std::string sReport;
  stream.ResourcesReport(sReport);
  EXPECT_EQ(sReport.rfind("Video stream stopped.\r\n", 0), 0U) << sReport;
  EXPECT_NE(sReport.find("Fifo Buffer name=\"Video Writer in\" size=20 used=0 alloc-errors=0\r\n"), std::string::npos);
  // The writer's three SD buffers wait in the free fifo.
  EXPECT_NE(sReport.find("Fifo Buffer name=\"Video Writer out\" size=20 used=3 alloc-errors=0\r\n"), std::string::npos);

  stream.StartStreaming();  // stopped: a start
  EXPECT_TRUE(stream.IsRunning());
  EXPECT_FALSE(stream.IsRestartRequested());
  stream.StartStreaming();  // running: only the parameters again
  EXPECT_FALSE(stream.IsRestartRequested());
  stream.Restart();
  stream.Restart();
  EXPECT_TRUE(stream.IsRestartRequested());
  sReport.clear();
  stream.ResourcesReport(sReport);
  EXPECT_EQ(sReport.rfind("Video stream running and restarting.\r\n", 0), 0U) << sReport;

  EXPECT_FALSE(stream.SetChannelControlValue(0, 0, L"1"));
  EXPECT_FALSE(stream.SetEncoderControlValue(0, MSD_BROADCAST, 1, L"True"));  // unknown control
  EXPECT_TRUE(stream.SetEncoderControlValue(0, MSD_BROADCAST, 0, L"True"));
  EXPECT_FALSE(stream.SetEncoderControlValue(3, MSD_BROADCAST, 0, L"True"));  // no such channel
}

TEST(VideoStream, ImageSizeChangesRaiseTheGenerationOthersDoNot) {
  vrxtest::CScopedTestLogger logger;
  testmedia::CVideoStreamRig rig(640, 480);
  ASSERT_TRUE(rig.Prepare(false));
  CVideoStream& stream = *rig.m_pStream.Get();
  stream.ChangeParams(0, false);
  EXPECT_EQ(stream.GetParamsGeneration(), 0);
  stream.ChangeParams(0, true);
  stream.ChangeParams(0, true);
  EXPECT_EQ(stream.GetParamsGeneration(), 2);
  stream.StopStreaming();
  EXPECT_EQ(stream.GetParamsGeneration(), 2);
}

TEST(VideoStream, AStreamNeverStartedClosesAtOnceAndKeepsItsObjects) {
  vrxtest::CScopedTestLogger logger;
  testmedia::CVideoStreamRig rig(640, 480);
  ASSERT_TRUE(rig.Prepare(true));
  rig.CloseAndWait();
  EXPECT_TRUE(rig.m_pStream->GetEncoder());
  EXPECT_TRUE(rig.m_pStream->GetWriter());
  EXPECT_FALSE(logger.Contains("Starting video stream cleanup."));
  EXPECT_EQ(rig.m_pStream->GetStartCount(), 0);
  char szReport[4096];
  const int iLength = rig.m_pStream->WriteThreadStateReports(szReport, sizeof(szReport));
  EXPECT_GE(iLength, 0);
  EXPECT_LE(iLength, static_cast<int>(sizeof(szReport)));
}

}  // namespace
