// The board's capture device with its stand-ins behind a hub serving
// 127.0.0.1 with the real streaming map and the recording services, MP4 as
// the video format and media traffic recorded: a python monitor starts the
// video channel, the hub records the stream it began, and the recording's
// MP4 files open in ffprobe at a key frame, decode without a word from
// ffmpeg, and carry the decoder configuration ffmpeg itself writes for the
// H.264 the monitor got.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app/board_unit_rig.h"
#include "support/media/encoded_video_check.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// The decoder configuration boxes ("avcC") of the files named one a line,
// one a line: "none" for a file without one, else the record's fields
// (version, profile, compatibility, level, NAL length size, each SPS and
// PPS with the zero bytes after its end dropped, as they belong to the byte
// stream and not to the unit), a "|", and the bytes left after the last PPS
// (the fields the high profiles may add), in hex.
const char* const kAvcCReader = R"PY(
import struct, sys

def boxes(data, start, end):
    while start + 8 <= end:
        size, kind = struct.unpack('>I4s', data[start:start + 8])
        header = 8
        if size == 1:
            size = struct.unpack('>Q', data[start + 8:start + 16])[0]
            header = 16
        elif size == 0:
            size = end - start
        if size < header or start + size > end:
            return
        yield kind, start + header, start + size
        start += size

# Containers on the way to the sample entry; avc1 has 78 bytes before its boxes.
CONTAINERS = {b'moov': 0, b'trak': 0, b'mdia': 0, b'minf': 0, b'stbl': 0, b'stsd': 8, b'avc1': 78}

def find(data, start, end):
    for kind, body, stop in boxes(data, start, end):
        if kind == b'avcC':
            return data[body:stop]
        if kind in CONTAINERS:
            found = find(data, body + CONTAINERS[kind], stop)
            if found is not None:
                return found
    return None

def fields(record):
    out = ['%02x' % b for b in record[0:4]] + ['%d' % ((record[4] & 3) + 1)]
    pos = 5
    for mask in (0x1F, 0xFF):
        count = record[pos] & mask
        pos += 1
        for _ in range(count):
            length = struct.unpack('>H', record[pos:pos + 2])[0]
            out.append(record[pos + 2:pos + 2 + length].rstrip(b'\0').hex())
            pos += 2 + length
    return ' '.join(out) + ' |' + record[pos:].hex()

for path in [p for p in open(sys.argv[1]).read().split('\n') if p]:
    data = open(path, 'rb').read()
    found = find(data, 0, len(data))
    print('none' if found is None else fields(found))
)PY";

TEST(BoardMp4Recording, TheRecordedStreamPlaysWithTheDecoderConfigurationFfmpegWrites) {
  vrxtest::SBoardUnit unit(vrxtest::EBoardRecording::MediaTraffic);
  ASSERT_TRUE(unit.bServing);
  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(unit.iPort, "admin", "adminpw", unit.MonitorScript(monitor)));
  // The stream began: its traffic is recorded (three seconds of video).
  ASSERT_TRUE(unit.RecordMonitorStream(monitor));
  // The writers asked the hub for the stream's header and got it.
  EXPECT_GE(unit.hub.Logger().Count("Found missing requested MP4 stream header"), 1) << unit.hub.Logger().Dump();

  const std::vector<std::string> vFiles = unit.Recordings();
  ASSERT_FALSE(vFiles.empty()) << unit.hub.Logger().Dump();
  // The H.264 the monitor got, put into MP4 by ffmpeg itself.
  std::string sStream;
  for (const auto& packet : vrxtest::VideoPackets(monitor)) sStream += packet.sPayload;
  vrxtest::TempDir dir;
  const std::string sH264 = dir.File("monitor.h264"), sReference = dir.File("reference.mp4");
  ASSERT_TRUE(vrxtest::WriteFile(sH264, sStream));
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-v", "error", "-y", "-i", sH264, "-c", "copy", sReference}), 0);

  std::string sPaths = sReference + "\n";
  int iFrames = 0;
  for (const std::string& sFile : vFiles) {
    SCOPED_TRACE(sFile);
    sPaths += sFile + "\n";
    const std::vector<vrxtest::SProbedFrame> vProbed = vrxtest::ProbeFrames(sFile);
    ASSERT_FALSE(vProbed.empty());
    EXPECT_TRUE(vProbed[0].bKey);
    iFrames += static_cast<int>(vProbed.size());
    bool bRan = false;
    const std::string sErrors = vrxtest::DecodeComplaints(sFile, bRan);
    EXPECT_TRUE(bRan);
    // On a complaint, the file's first decode times tell two samples at
    // one time from a muxer's rounding.
    EXPECT_EQ(sErrors, "") << vrxtest::ShellOutput(std::string(vrxtest::FFPROBE_PATH) +
                                                 " -v error -select_streams v:0 -show_entries packet=dts,duration"
                                                 " -of csv=p=0 '" + sFile + "' | head -20 | tr '\\n' ' '");
  }
  EXPECT_GE(iFrames, 50);
  // The recording's first picture is one the monitor got, bit for bit: the
  // files hold the unit's pictures, not just decodable frames.
  const std::vector<vrxtest::SProbedFrame> vFirst = vrxtest::ProbeFrames(vFiles[0]);
  ASSERT_FALSE(vFirst.empty());
  const std::vector<std::vector<uint8_t>> vRecorded = vrxtest::DecodeLuma(vFiles[0], vFirst[0].iWidth, vFirst[0].iHeight);
  const std::vector<std::vector<uint8_t>> vSent = vrxtest::DecodeLuma(sH264, vFirst[0].iWidth, vFirst[0].iHeight);
  ASSERT_FALSE(vRecorded.empty());
  bool bSeen = false;
  for (const auto& frame : vSent) bSeen = bSeen || frame == vRecorded[0];
  EXPECT_TRUE(bSeen);

  const std::vector<std::string> vAvcC = vrxtest::SplitLines(vrxtest::RunPython(kAvcCReader, sPaths));
  ASSERT_GE(vAvcC.size(), vFiles.size() + 1);
  const std::string& sFfmpeg = vAvcC[0];
  ASSERT_NE(sFfmpeg, "none");
  for (size_t i = 1; i <= vFiles.size(); ++i) {
    SCOPED_TRACE(vFiles[i - 1]);
    const std::string& sOurs = vAvcC[i];
    ASSERT_NE(sOurs, "none");
    // Version, profile, level, length size and the sets as ffmpeg writes
    // them; ffmpeg adds the chroma and bit-depth fields of the high
    // profiles (4 bytes) after them, which our record leaves out.
    const size_t nOursBar = sOurs.find('|'), nFfmpegBar = sFfmpeg.find('|');
    ASSERT_NE(nOursBar, std::string::npos);
    ASSERT_NE(nFfmpegBar, std::string::npos);
    EXPECT_EQ(sOurs.substr(0, nOursBar), sFfmpeg.substr(0, nFfmpegBar));
    EXPECT_EQ(sOurs.substr(nOursBar), "|");
    const std::string sProfile = sOurs.substr(3, 2);
    const bool bHigh = sProfile != "42" && sProfile != "4d" && sProfile != "58";
    EXPECT_EQ(sFfmpeg.size() - nFfmpegBar - 1, bHigh ? 8u : 0u) << sFfmpeg;
  }
}

}  // namespace
