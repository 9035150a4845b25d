// The HLS receiver: playlists read line by line, segment paths, and a live
// run against python3's http.server serving an ffmpeg-made HLS folder (no
// ETag, segments typed as it pleases): every picture once, as ffmpeg's own
// demux of the segments cuts them, spread over the time they last.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/core/scoped_test_logger.h"
#include "support/transport/child_program.h"
#include "tests/web/receivers/receiver_sink.h"
#include "tests/web/receivers/rtsp_source.h"
#include "web/receivers/MediaStreamReceiver.h"

namespace {

TEST(HLSPlaylist, Cases) {
  struct SCase {
    const char* szName;
    std::string sText;
    bool bOk;
    long long llSequence;
    std::vector<std::string> vEntries;
  } aCases[] = {
      {"CRLF lines, tags and blanks skipped", "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:7\r\n\r\n#EXTINF:2,\r\na.ts\r\nb.ts\r\nc.ts", true, 7,
       {"a.ts", "b.ts", "c.ts"}},
      {"first line not the header", "\n#EXTM3U\na.ts\n", false, -1, {}},
      {"other first line", "#EXT-X-VERSION:3\n#EXTM3U\n", false, -1, {}},
      {"empty", "", false, -1, {}},
      {"no sequence", "#EXTM3U\nseg0.ts\n", true, -1, {"seg0.ts"}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    msr::SPlaylist playlist;
    EXPECT_EQ(msr::ParsePlaylist(c.sText.data(), c.sText.size(), playlist), c.bOk);
    if (!c.bOk) {
      continue;
    }
    EXPECT_EQ(playlist.m_llMediaSequence, c.llSequence);
    EXPECT_EQ(playlist.m_vEntries, c.vEntries);
  }
}

TEST(HLSPlaylist, SegmentPaths) {
  SStreamAddress address;
  ASSERT_TRUE(msr::SplitStreamAddress("http://cam:8080/live/index.m3u8", address));
  struct SCase {
    const char* szEntry;
    const char* szBase;
    const char* szPath;  // nullptr: refused
  } aCases[] = {
      {"seg1.ts", "/live/", "/live/seg1.ts"},
      {"seg1.ts", "", "seg1.ts"},
      {"/other/seg1.ts", "/live/", "/other/seg1.ts"},
      {"http://cam:8080/x/seg1.ts", "/live/", "/x/seg1.ts"},
      {"http://cam/x/seg1.ts", "/live/", nullptr},
      {"http://elsewhere:8080/x/seg1.ts", "/live/", nullptr},
      {"http://u:p@cam:8080/x/seg1.ts", "/live/", nullptr},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szEntry);
    std::string sPath;
    const bool bOk = msr::SegmentRequestPath(address, c.szBase, c.szEntry, sPath);
    EXPECT_EQ(bOk, c.szPath != nullptr);
    if (c.szPath) {
      EXPECT_EQ(sPath, c.szPath);
    }
  }
}

TEST(HLSReceiver, ReadsEverySegmentOnceFromAPlainWebServer) {
  vrxtest::CRTSPSourceRig rig;  // its provider and folder
  ASSERT_TRUE(rig.Made());
  const std::string sDir = rig.File("hls");
  ASSERT_EQ(vrxtest::RunShell("mkdir -p " + sDir + "/live"), 0);
  ASSERT_EQ(vrxtest::RunTool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                              "-t", "6", "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-f", "hls",
                              "-hls_time", "2", "-hls_list_size", "0", sDir + "/live/index.m3u8"}),
            0);
  // ffmpeg's own demux of the segments, in order.
  std::string sExpected;
  int iFrames = 0;
  for (const std::string& sLine : vrxtest::SplitLines(vrxtest::ReadFile(sDir + "/live/index.m3u8"))) {
    if (sLine.empty() || sLine[0] == '#') continue;
    ASSERT_EQ(vrxtest::RunTool({"/usr/bin/ffmpeg", "-y", "-v", "error", "-i", sDir + "/live/" + sLine, "-map", "0:v", "-c",
                                "copy", "-f", "data", rig.File("seg.h264")}),
              0);
    sExpected += vrxtest::ReadFile(rig.File("seg.h264"));
    iFrames += static_cast<int>(vrxtest::SplitLines(vrxtest::ShellOutput(
                                    "/usr/bin/ffprobe -v error -select_streams v -show_entries packet=size -of "
                                    "default=nw=1:nk=1 " + sDir + "/live/" + sLine))
                                    .size());
  }
  ASSERT_EQ(iFrames, 150);
  const int iPort = vrxtest::FreeTcpPort();
  vrxtest::CChildProgram server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", "-m", "http.server", std::to_string(iPort), "--bind", "127.0.0.1",
                            "--directory", sDir},
                           false, rig.File("http.log")));
  vrxtest::CScopedTestLogger logger;
  vrxtest::CRecordingMediaSink sink;
  CMediaStreamReceiver receiver(rig.Params("http://127.0.0.1:" + std::to_string(iPort) + "/live/index.m3u8", "", "",
                                           MSC_VIDEO, &sink, &logger, 3));
  receiver.Start(MSC_VIDEO);
  auto Count = [&] {
    int n = 0;
    for (const auto& f : sink.Frames()) n += f.eCodec == MEDIA_CODEC_H264;
    return n;
  };
  // The last segment's last frame waits for a next segment or the stop.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Count() >= iFrames - 1; }, 60)) << Count();
  // The playlist read again adds nothing: a few more fetches, no more frames.
  const auto Fetches = [&] {
    const std::string sLog = vrxtest::ReadFile(rig.File("http.log"));
    int n = 0;
    for (size_t u = sLog.find("index.m3u8"); u != std::string::npos; u = sLog.find("index.m3u8", u + 1)) ++n;
    return n;
  };
  const int iFetches = Fetches();
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Fetches() >= iFetches + 2; }, 30));
  EXPECT_EQ(Count(), iFrames - 1);
  // Paced by their PES times: the 149 gaps of 40 ms arrive over about 6 s,
  // never sooner (a loaded machine only delays them), and in order.
  {
    std::vector<std::chrono::steady_clock::time_point> vArrivals;
    for (const auto& f : sink.Frames())
      if (f.eCodec == MEDIA_CODEC_H264) vArrivals.push_back(f.tArrival);
    ASSERT_EQ(static_cast<int>(vArrivals.size()), iFrames - 1);
    EXPECT_GE(vArrivals.back() - vArrivals.front(), std::chrono::milliseconds(5500));
    // No second holds more than a second's worth and a few: no burst.
    size_t uFirst = 0;
    int iMost = 0;
    for (size_t u = 0; u < vArrivals.size(); ++u) {
      while (vArrivals[u] - vArrivals[uFirst] >= std::chrono::seconds(1)) ++uFirst;
      iMost = std::max(iMost, static_cast<int>(u - uFirst + 1));
    }
    EXPECT_LE(iMost, 25 + 5);
  }
  receiver.Stop(MSC_VIDEO);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Count() >= iFrames; }, 30));
  EXPECT_EQ(Count(), iFrames);
  EXPECT_TRUE(sink.Stream(MEDIA_CODEC_H264) == sExpected);
  const std::vector<std::string> vCalls = sink.Calls();
  EXPECT_NE(std::find(vCalls.begin(), vCalls.end(), "available"), vCalls.end());
  server.Stop();
}

}  // namespace
