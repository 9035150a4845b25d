// The RTSP receiver against a live server on loopback: a Digest login given
// inside the address, H.264 (FU-A and single units) and AAC over RTP, the
// received streams decoded by ffmpeg to the same pictures and sound as the
// source files, no password in a request or a log, and a stranger's RTP
// datagram dropped.
#include <gtest/gtest.h>

#include <string>

#include "support/core/scoped_test_logger.h"
#include "tests/web/receivers/receiver_sink.h"
#include "tests/web/receivers/rtsp_source.h"
#include "web/receivers/MediaStreamReceiver.h"

namespace {

using vrxtest::CountCodec;
using vrxtest::Joined;

// Slices handed on (a buffer holds one picture's units).
int CountPictures(vrxtest::CRecordingMediaSink& sink) {
  const std::string sStartCode("\0\0\0\1", 4);
  int iCount = 0;
  for (const auto& f : sink.Frames()) {
    if (f.eCodec != MEDIA_CODEC_H264) continue;
    for (size_t u = f.sData.find(sStartCode); u != std::string::npos && u + 4 < f.sData.size();
         u = f.sData.find(sStartCode, u + 4)) {
      const int iType = f.sData[u + 4] & 0x1F;
      iCount += iType == 1 || iType == 5;
    }
  }
  return iCount;
}

TEST(RTSPReceiver, PlaysALiveServerAsTheSourceFilesDecode) {
  vrxtest::CRTSPSourceRig rig;
  ASSERT_TRUE(rig.Made());
  const int iPort = rig.StartServer("viewer", "s3cret-pw");
  ASSERT_NE(iPort, 0) << rig.ServerLog();
  const std::string sSourcePictures = rig.FrameChecksums(rig.File("src.h264"));
  const std::string sSourceSound = rig.FrameChecksums(rig.File("src.aac"));
  const int iPictures = static_cast<int>(vrxtest::SplitLines(sSourcePictures).size());
  const int iSounds = static_cast<int>(vrxtest::SplitLines(sSourceSound).size());
  ASSERT_GE(iPictures, 70);
  ASSERT_GE(iSounds, 100);

  vrxtest::CScopedTestLogger logger;
  vrxtest::CRecordingMediaSink sink;
  const SMediaStreamReceiverParams params =
      rig.Params("rtsp://viewer:s3cret-pw@127.0.0.1:" + std::to_string(iPort) + "/live/cam", "configured",
                 "other", MSC_VIDEO | MSC_AUDIO, &sink, &logger, 2);
  {
    CMediaStreamReceiver receiver(params);
    receiver.Start(MSC_VIDEO);
    receiver.Start(MSC_AUDIO);
    ASSERT_TRUE(vrxtest::WaitUntil(
        [&] { return CountPictures(sink) >= iPictures && CountCodec(sink, MEDIA_CODEC_AAC) >= iSounds; }, 60))
        << CountPictures(sink) << " pictures, " << CountCodec(sink, MEDIA_CODEC_AAC) << " sounds\n"
        << Joined(logger.Lines()) << rig.Requests();
    EXPECT_GE(receiver.GetDroppedSenderCount(), 1);
    receiver.Stop(MSC_VIDEO | MSC_AUDIO);
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return rig.Requests().find("TEARDOWN") != std::string::npos; }));
  }

  ASSERT_TRUE(vrxtest::WriteFile(rig.File("got.h264"), sink.Stream(MEDIA_CODEC_H264)));
  ASSERT_TRUE(vrxtest::WriteFile(rig.File("got.aac"), sink.Stream(MEDIA_CODEC_AAC)));
  EXPECT_EQ(rig.FrameChecksums(rig.File("got.h264")), sSourcePictures);
  EXPECT_EQ(rig.FrameChecksums(rig.File("got.aac")), sSourceSound);
  EXPECT_EQ(sink.Stream(MEDIA_CODEC_H264).find("STRANGER"), std::string::npos);

  const std::string sCalls = Joined(sink.Calls());
  EXPECT_NE(sCalls.find("video 2 1 0x0"), std::string::npos) << sCalls;
  EXPECT_NE(sCalls.find("audio 2 2 44100 1 2"), std::string::npos) << sCalls;
  EXPECT_NE(sCalls.find("available"), std::string::npos) << sCalls;

  // The login went as Digest, for the address without its user part.
  const std::string sRequests = rig.Requests();
  const std::string sPublic = "rtsp://127.0.0.1:" + std::to_string(iPort) + "/live/cam";
  EXPECT_NE(sRequests.find("DESCRIBE " + sPublic + " RTSP/1.0"), std::string::npos) << sRequests;
  EXPECT_NE(sRequests.find("username=\"viewer\""), std::string::npos) << sRequests;
  EXPECT_NE(sRequests.find("uri=\"" + sPublic + "\""), std::string::npos) << sRequests;
  EXPECT_NE(sRequests.find("client_port="), std::string::npos);
  EXPECT_NE(sRequests.find("Session: 4242"), std::string::npos);
  for (const char* szSecret : {"s3cret-pw", "viewer:", "other"}) {
    EXPECT_EQ(sRequests.find(szSecret), std::string::npos) << szSecret;
    EXPECT_EQ(Joined(logger.Lines()).find(szSecret), std::string::npos) << szSecret;
  }
}

TEST(RTSPReceiver, AWrongPasswordIsAnsweredOnceAndRetried) {
  vrxtest::CRTSPSourceRig rig;
  ASSERT_TRUE(rig.Made());
  const int iPort = rig.StartServer("viewer", "right");
  ASSERT_NE(iPort, 0);
  vrxtest::CScopedTestLogger logger;
  vrxtest::CRecordingMediaSink sink;
  CMediaStreamReceiver receiver(rig.Params("rtsp://127.0.0.1:" + std::to_string(iPort) + "/live/cam", "viewer",
                                           "wrong", MSC_VIDEO, &sink, &logger));
  receiver.Start(MSC_VIDEO);
  auto Count = [&](const char* szText) {
    int n = 0;
    for (const std::string& sLine : logger.Lines()) n += sLine.find(szText) != std::string::npos;
    return n;
  };
  // Each attempt logs its refusal, then that it got no description.
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    return Count("RTSP Describe authentication error - check username and password.") >= 2 &&
           Count("Failed to get an SDP description.") >= 2;
  }));
  EXPECT_EQ(CountCodec(sink, MEDIA_CODEC_H264), 0);
  EXPECT_EQ(rig.Requests().find("SETUP"), std::string::npos);
  EXPECT_EQ(Joined(sink.Calls()).find("unavailable"), 0u);
}

}  // namespace

namespace {

// The keep-alive of a server listing GET_PARAMETER comes after 20 s and
// carries the session (no RTCP is sent, so the session is what keeps the
// server from reclaiming it) and no password.
TEST(RTSPReceiver, KeepAlivesCarryTheSession) {
  vrxtest::CRTSPSourceRig rig;
  ASSERT_TRUE(rig.Made());
  const int iPort = rig.StartServer("viewer", "pw-k33p", true);
  ASSERT_NE(iPort, 0);
  vrxtest::CScopedTestLogger logger;
  vrxtest::CRecordingMediaSink sink;
  CMediaStreamReceiver receiver(rig.Params("rtsp://viewer:pw-k33p@127.0.0.1:" + std::to_string(iPort) + "/live/cam",
                                           "", "", MSC_VIDEO, &sink, &logger));
  receiver.Start(MSC_VIDEO);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return rig.Requests().find("GET_PARAMETER ") != std::string::npos; }, 60));
  const std::string sRequests = rig.Requests();
  const std::string sKeepAlive = sRequests.substr(sRequests.find("GET_PARAMETER "));
  EXPECT_EQ(sKeepAlive.substr(0, sKeepAlive.find('\n')),
            "GET_PARAMETER rtsp://127.0.0.1:" + std::to_string(iPort) + "/live/cam RTSP/1.0");
  EXPECT_NE(sKeepAlive.find("\nSession: 4242\n"), std::string::npos) << sKeepAlive;
  EXPECT_EQ(sRequests.find("pw-k33p"), std::string::npos);
  EXPECT_GT(CountPictures(sink), 0);
}

}  // namespace

namespace {

// A medium of encoding MP2T carries a transport stream: its pictures reach
// the sink as ffmpeg's own demux of the file cuts them, and a stranger's
// datagram on the stream's PID adds nothing.
TEST(RTSPReceiver, TransportStreamInRTPIsDemultiplexed) {
  vrxtest::CRTSPSourceRig rig;
  ASSERT_TRUE(rig.Made());
  ASSERT_EQ(vrxtest::RunTool({"/usr/bin/ffmpeg", "-v", "error", "-i", rig.File("src.h264"), "-c", "copy",
                              "-f", "mpegts", rig.File("src.ts")}),
            0);
  ASSERT_EQ(vrxtest::RunTool({"/usr/bin/ffmpeg", "-v", "error", "-i", rig.File("src.ts"), "-map", "0:v",
                              "-c", "copy", "-f", "data", rig.File("demuxed.h264")}),
            0);
  const std::string sExpected = vrxtest::ReadFile(rig.File("demuxed.h264"));
  ASSERT_GT(sExpected.size(), 10000u);
  rig.SetVideoFile("src.ts");
  const int iPort = rig.StartServer("viewer", "ts-pw");
  ASSERT_NE(iPort, 0) << rig.ServerLog();
  vrxtest::CScopedTestLogger logger;
  vrxtest::CRecordingMediaSink sink;
  CMediaStreamReceiver receiver(rig.Params("rtsp://viewer:ts-pw@127.0.0.1:" + std::to_string(iPort) + "/live/cam",
                                           "", "", MSC_VIDEO, &sink, &logger, 5));
  receiver.Start(MSC_VIDEO);
  // One frame per PES; the last goes on when a next unit start comes.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return CountCodec(sink, MEDIA_CODEC_H264) >= 74; }, 60))
      << CountCodec(sink, MEDIA_CODEC_H264) << " frames\n" << Joined(logger.Lines());
  EXPECT_GE(receiver.GetDroppedSenderCount(), 1);
  const std::string sGot = sink.Stream(MEDIA_CODEC_H264);
  EXPECT_EQ(sGot.find("STRANGER"), std::string::npos);
  EXPECT_TRUE(sExpected.compare(0, sGot.size(), sGot) == 0) << sGot.size() << " of " << sExpected.size();
  EXPECT_NE(Joined(sink.Calls()).find("video 5 1 0x0"), std::string::npos);
}

}  // namespace
