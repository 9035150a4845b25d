// The running mediaunit pulls a live HLS stream as a media input stream:
// ffmpeg publishes a camera's recording in real time as two-second
// segments (five listed, older ones deleted) behind python3's http.server
// (no ETag, segments typed as it guesses), and the unit re-serves it over
// RTSP. Players see the source's codecs and size, ffmpeg decodes its
// pictures without a word, 30 s of it hold the source's 750 pictures 40 ms apart
// (the unit stamps pictures as they arrive, so a segment handed on in one
// burst would bunch them), and every picture is one of the source's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/media/ffmpeg_streams.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/run_together.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"
#include "support/transport/private_network.h"
#include "tests/e2e/unit_with_viewer.h"

namespace {

using namespace vrxtest::viewer;  // kParams, kUser, kPassword, StartUnitWithViewer

// The decoded pictures' checksums, one a line.
std::string PictureSums(const std::string& sOutput) {
  std::string sSums;
  for (const std::string& sLine : vrxtest::SplitLines(sOutput))
    if (!sLine.empty() && sLine[0] != '#') sSums += sLine.substr(sLine.rfind(',') + 1) + "\n";
  return sSums;
}

TEST(MediaUnitHLSInput, ReservesALiveHLSStreamPacedAsRecorded) {
  const std::string sWhy = vrxtest::RunInPrivateNetwork([] {
  vrxtest::TempDir source;
  // The camera's recording: 90 s of moving pictures, every one different
  // (the players are done well before it ends, even on a loaded machine).
  const std::string sRecording = source.File("camera.ts");
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                              "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "90", "-c:v",
                              "libx264", "-profile:v", "baseline", "-preset", "veryfast", "-g", "25", "-pix_fmt",
                              "yuv420p", "-c:a", "aac", "-b:a", "64k", "-ac", "1", "-f", "mpegts", sRecording}),
            0);
  // Its pictures' checksums, made while the unit starts and plays.
  vrxtest::CChildProgram sums;
  ASSERT_TRUE(sums.Start({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", sRecording, "-map", "0:v", "-f",
                          "framemd5", source.File("sums.txt")},
                         false, source.File("sums.log")));

  const std::string sWeb = source.File("web");
  ASSERT_EQ(vrxtest::RunShell("mkdir -p " + sWeb + "/live"), 0);
  vrxtest::CChildProgram publisher;
  ASSERT_TRUE(publisher.Start({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-re", "-i", sRecording, "-c", "copy",
                               "-f", "hls", "-hls_time", "2", "-hls_list_size", "5", "-hls_flags", "delete_segments",
                               sWeb + "/live/index.m3u8"},
                              false, source.File("publisher.log")));
  // The web server in a namespace of its own behind a veth pair: the unit
  // reaches outside servers through its interfaces, not loopback.
  vrxtest::CChildProgram web;
  ASSERT_TRUE(vrxtest::Ip({"link", "add", "veth58u", "type", "veth", "peer", "name", "veth58w"}));
  vrxtest::CNetworkNamespaceThread webNetwork;
  ASSERT_GT(webNetwork.Id(), 0);
  ASSERT_TRUE(vrxtest::Ip({"link", "set", "veth58w", "netns", std::to_string(webNetwork.Id())}));
  ASSERT_TRUE(webNetwork.Run([&] {
    return vrxtest::Ip({"link", "set", "lo", "up"}) && vrxtest::Ip({"addr", "add", "10.58.0.2/24", "dev", "veth58w"}) &&
           vrxtest::Ip({"link", "set", "veth58w", "up"}) &&
           web.Start({"/usr/bin/python3", "-u", "-m", "http.server", "8080", "--bind", "10.58.0.2", "--directory", sWeb},
                     false, source.File("web.log")) &&
           vrxtest::WaitUntil([&] {
             return vrxtest::ReadFile(source.File("web.log")).find("Serving HTTP") != std::string::npos;
           });
  }));
  ASSERT_TRUE(vrxtest::Ip({"addr", "add", "10.58.0.1/24", "dev", "veth58u"}));
  ASSERT_TRUE(vrxtest::Ip({"link", "set", "veth58u", "up"}));

  vrxtest::TempDir dir;
  const int iPort = vrxtest::FreeTcpPort();
  std::unique_ptr<vrxtest::CUnitRun> pRun;
  std::string sDevice;
  const std::string sStream = "http://10.58.0.2:8080/live/index.m3u8";
  StartUnitWithInputStream(dir, iPort, "Yard", sStream, pRun, sDevice);
  ASSERT_TRUE(pRun);
  const std::string sURL = FirstChannelsURL(iPort, sDevice);
  std::string sProbe;
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-show_streams", sURL}, &sProbe), 0)
      << sProbe << vrxtest::ReadFile(source.File("web.log"));
  EXPECT_NE(sProbe.find("codec_name=h264"), std::string::npos) << sProbe;
  EXPECT_NE(sProbe.find("\nwidth=320\nheight=240\n"), std::string::npos) << sProbe;
  EXPECT_NE(sProbe.find("codec_name=aac"), std::string::npos) << sProbe;

  // Then the players side by side: 30 s of packet times, 10 s decoded and
  // fifty pictures' checksums. (Beside a probe that joins and leaves,
  // the sound times of the long player go back by half a second.)
  std::vector<vrxtest::SToolRun> vRuns = {
      {{vrxtest::FFPROBE_PATH, "-v", "error", "-read_intervals", "%+30", "-show_entries", "packet=codec_type,pts_time",
        "-of", "csv=p=0", sURL}},
      // In the demuxer's time base: arrival stamps may share a tick of a
      // coarser one.
      {{vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", sURL, "-map", "0:v", "-t", "10", "-enc_time_base", "-1",
        "-f", "null", "-"}},
      {{vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", sURL, "-map", "0:v", "-frames:v", "50", "-f",
        "framemd5", "-"}}};
  vrxtest::RunTogether(vRuns);

  // 30 s as the unit stamps them: 750 pictures, 40 ms apart, and sound
  // whose times never go back (a segment's sound comes several frames to a
  // buffer, each buffer's frames played one after another from its time).
  ASSERT_EQ(vRuns[0].iStatus, 0) << vRuns[0].sErrors;
  std::vector<double> vTimes, vSound;
  for (const std::string& sLine : vrxtest::SplitLines(vRuns[0].sOut)) {
    const size_t uComma = sLine.find(',');
    if (uComma == std::string::npos || sLine.compare(uComma + 1, 3, "N/A") == 0) continue;
    (sLine.compare(0, uComma, "video") == 0 ? vTimes : vSound).push_back(std::stod(sLine.substr(uComma + 1)));
  }
  EXPECT_GT(vSound.size(), 500u);
  for (size_t u = 1; u < vSound.size(); ++u) EXPECT_GE(vSound[u], vSound[u - 1]) << "sound packet " << u;
  EXPECT_NEAR(static_cast<double>(vTimes.size()), 750.0, 50.0);
  ASSERT_GT(vTimes.size(), 100u);
  std::vector<double> vGaps;
  for (size_t u = 1; u < vTimes.size(); ++u) vGaps.push_back(vTimes[u] - vTimes[u - 1]);
  std::sort(vGaps.begin(), vGaps.end());
  EXPECT_NEAR(vGaps[vGaps.size() / 2], 0.040, 0.010);
  EXPECT_NEAR((vTimes.back() - vTimes.front()) / static_cast<double>(vTimes.size() - 1), 0.040, 0.010);

  // The pictures decode without a word.
  EXPECT_EQ(vRuns[1].iStatus, 0);
  EXPECT_EQ(vRuns[1].sOut + vrxtest::WithoutTakenPorts(vRuns[1].sErrors), "");

  // Every picture re-served is one of the source's, bit for bit.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return !sums.IsRunning(); }, 120));
  EXPECT_EQ(vrxtest::ReadFile(source.File("sums.log")), "");
  const std::string sSourceSums = PictureSums(vrxtest::ReadFile(source.File("sums.txt")));
  ASSERT_EQ(vrxtest::SplitLines(sSourceSums).size(), 2250u);
  ASSERT_EQ(vRuns[2].iStatus, 0) << vRuns[2].sErrors;
  const std::vector<std::string> vPictures = vrxtest::SplitLines(PictureSums(vRuns[2].sOut));
  EXPECT_EQ(vPictures.size(), 50u);
  for (const std::string& sSum : vPictures) EXPECT_NE(sSourceSums.find(sSum + "\n"), std::string::npos) << sSum;

  EXPECT_EQ(pRun->Terminate(), 2);
  web.Stop();
  publisher.Stop();
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace


