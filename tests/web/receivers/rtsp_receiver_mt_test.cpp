// The receiver's threads against the behaviour's calls: datagrams hand
// frames on the multiplexer's thread while the RTSP thread sets up and
// tears down and the behaviour stops, restarts and finally ends the
// receiver in the middle of a stream.
#include <gtest/gtest.h>

#include <string>

#include "support/core/scoped_test_logger.h"
#include "tests/web/receivers/receiver_sink.h"
#include "tests/web/receivers/rtsp_source.h"
#include "web/receivers/MediaStreamReceiver.h"

namespace {

size_t CountOf(const std::string& sText, const std::string& sWhat) {
  size_t n = 0;
  for (size_t i = sText.find(sWhat); i != std::string::npos; i = sText.find(sWhat, i + 1)) ++n;
  return n;
}

TEST(RTSPReceiverThreads, StopRestartAndEndWhileFramesFlow) {
  vrxtest::CRTSPSourceRig rig;
  ASSERT_TRUE(rig.Made());
  const int iPort = rig.StartServer("viewer", "pw");
  ASSERT_NE(iPort, 0);
  vrxtest::CScopedTestLogger logger;
  vrxtest::CRecordingMediaSink sink;
  auto pReceiver = std::make_unique<CMediaStreamReceiver>(rig.Params(
      "rtsp://127.0.0.1:" + std::to_string(iPort) + "/live/cam", "viewer", "pw", MSC_VIDEO | MSC_AUDIO, &sink, &logger));
  for (int iRound = 1; iRound <= 3; ++iRound) {
    SCOPED_TRACE(iRound);
    const size_t uBefore = sink.Frames().size();
    pReceiver->Start(MSC_VIDEO);
    pReceiver->Start(MSC_AUDIO);
    // Frames of this round's PLAY arrive.
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return sink.Frames().size() >= uBefore + 20; }, 60))
        << rig.Requests();
    pReceiver->Stop(MSC_AUDIO);
    pReceiver->Stop(MSC_VIDEO);
    ASSERT_TRUE(vrxtest::WaitUntil(
        [&] { return CountOf(rig.Requests(), "TEARDOWN ") >= static_cast<size_t>(iRound); }, 60));
  }
  // Ended while a stream flows: the destructor joins the thread.
  const size_t uBefore = sink.Frames().size();
  pReceiver->Start(MSC_VIDEO);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return sink.Frames().size() >= uBefore + 5; }, 60));
  pReceiver->Terminate();
  pReceiver.reset();
  EXPECT_EQ(CountOf(rig.Requests(), "PLAY "), 4u);
}

}  // namespace
