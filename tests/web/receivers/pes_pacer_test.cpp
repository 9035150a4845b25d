// The pace of fetched transport streams: the PES times the demultiplexer
// reads equal ffprobe's decoding times, and the pacer's waits on a driven
// clock follow those times, one stream setting the pace, with late frames
// and discontinuities re-anchoring instead of bursting or stalling.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/media/ffmpeg_streams.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "tests/web/receivers/receiver_sink.h"
#include "web/receivers/MPEGTSParser.h"
#include "web/receivers/PESPacer.h"

namespace {

class CRecordingPacer : public IPESFramePacer {
 public:
  void WaitForFrame(int iPID, long long llTime90kHz) override { m_mapTimes[iPID].push_back(llTime90kHz); }
  std::map<int, std::vector<long long>> m_mapTimes;
};

TEST(PESTimes, EqualFFprobeDecodingTimes) {
  vrxtest::TempDir dir;
  const std::string sTS = dir.File("in.ts");
  // B-frames: presentation times reorder, decoding times grow.
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-v", "error", "-f", "lavfi", "-i",
                              "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "libx264", "-bf", "2",
                              "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts", sTS}),
            0);
  const std::string sData = vrxtest::ReadFile(sTS);
  vrxtest::CRecordingMediaSink sink;
  CMPEGTS_Parser parser(nullptr, &sink, 0);
  CRecordingPacer pacer;
  parser.SetPacer(&pacer);
  parser.ParseData(reinterpret_cast<const unsigned char*>(sData.data()), sData.size(), false);
  parser.FlushFrames();
  std::vector<long long> vExpected;
  for (const std::string& s : vrxtest::SplitLines(vrxtest::ShellOutput(
           std::string(vrxtest::FFPROBE_PATH) +
           " -v error -select_streams v -show_entries packet=dts -of default=nw=1:nk=1 " + sTS)))
    vExpected.push_back(std::stoll(s));
  ASSERT_EQ(vExpected.size(), 75u);
  ASSERT_EQ(pacer.m_mapTimes.size(), 2u);  // video and audio
  // ffmpeg puts video on 0x100.
  EXPECT_EQ(pacer.m_mapTimes[0x100], vExpected);
  const std::vector<long long>& vAudio = pacer.m_mapTimes[0x101];
  ASSERT_GT(vAudio.size(), 5u);
  for (size_t u = 1; u < vAudio.size(); ++u) EXPECT_GT(vAudio[u], vAudio[u - 1]);
}

TEST(PESPacer, WaitsOnADrivenClock) {
  struct SStep {
    long long llAdvance;  // the clock moves on first (µs)
    int iPID;
    long long llTime;  // 90 kHz, -1: none
  };
  const long long kWrap = 1LL << 33;
  struct SCase {
    const char* szName;
    std::vector<SStep> vSteps;
    std::vector<long long> vWaits;
  } aCases[] = {
      {"frames 40 ms apart", {{0, 1, 1000}, {0, 1, 4600}, {0, 1, 8200}}, {40000, 40000}},
      {"time already spent is not waited again", {{0, 1, 0}, {30000, 1, 3600}, {50000, 1, 7200}}, {10000}},
      {"slightly late frames go on at once", {{0, 1, 0}, {50000, 1, 3600}, {40000, 1, 7200}}, {}},
      {"another stream does not set the pace", {{0, 1, 0}, {0, 2, 90000}, {0, 2, -5000}, {0, 1, 3600}}, {40000}},
      {"the first timed stream sets it", {{0, 2, -1}, {0, 2, 500}, {0, 1, 90000}, {0, 2, 4100}}, {40000}},
      {"across the 33-bit wrap", {{0, 1, kWrap - 1800}, {0, 1, 1800}}, {40000}},
      {"late past the bound re-anchors", {{0, 1, 0}, {500000, 1, 3600}, {0, 1, 7200}}, {40000}},
      {"a jump ahead re-anchors", {{0, 1, 0}, {0, 1, 90000LL * 60}, {0, 1, 90000LL * 60 + 3600}}, {40000}},
      {"a jump back re-anchors", {{0, 1, 900000}, {0, 1, 0}, {0, 1, 3600}}, {40000}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    long long llNow = 1000000;
    std::vector<long long> vWaits;
    CPESPacer pacer([&] { return llNow; },
                    [&](long long llMicroseconds) {
                      vWaits.push_back(llMicroseconds);
                      llNow += llMicroseconds;
                      return false;
                    });
    for (const SStep& s : c.vSteps) {
      llNow += s.llAdvance;
      pacer.WaitForFrame(s.iPID, s.llTime);
    }
    EXPECT_EQ(vWaits, c.vWaits);
  }
}

TEST(PESPacer, ResetAnchorsAgainAndAStoppedWaitHoldsNothing) {
  long long llNow = 0;
  std::vector<long long> vWaits;
  bool bStopped = false;
  CPESPacer pacer([&] { return llNow; },
                  [&](long long llMicroseconds) {
                    vWaits.push_back(llMicroseconds);
                    if (!bStopped) llNow += llMicroseconds;
                    return bStopped;
                  });
  pacer.WaitForFrame(1, 0);
  pacer.WaitForFrame(1, 3600);
  EXPECT_EQ(vWaits, (std::vector<long long>{40000}));
  // A new period: another stream with unrelated times, no wait at its start.
  pacer.Reset();
  pacer.WaitForFrame(2, 5000000);
  pacer.WaitForFrame(1, 7200);
  pacer.WaitForFrame(2, 5003600);
  EXPECT_EQ(vWaits, (std::vector<long long>{40000, 40000}));
  // A stop cuts the wait short and the frame goes on.
  bStopped = true;
  pacer.WaitForFrame(2, 5007200);
  EXPECT_EQ(vWaits.size(), 3u);
}

}  // namespace
