// Media streams made by the real ffmpeg for the media and container tests:
// H.264 in Annex B form as our encoder writes it (libx264, no B-frames,
// parameter sets before each IDR) and AAC in ADTS frames, in the variants
// that outside encoders produce (3-byte start codes, several slices per
// picture, ADTS headers with CRC, mono). Plus readers that cut them the way
// independent tools do: access units as ffprobe's parser finds them, ADTS
// frames by their headers.
//
// Everything is written into the caller's folder (a test's TempDir). Header
// only, so that only the tests that include it need it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_tools.h"

namespace vrxtest {

constexpr const char* FFMPEG_PATH = "/usr/bin/ffmpeg";
constexpr const char* FFPROBE_PATH = "/usr/bin/ffprobe";

// A player's error lines without those of a UDP port it found taken and
// passed over: an RTSP client picks its own ports, another program on the
// machine may hold one, and ffmpeg says so before it tries the next.
inline std::string WithoutTakenPorts(const std::string& sErrors) {
  std::string sKept;
  for (const std::string& sLine : SplitLines(sErrors))
    if (!sLine.empty() && sLine.find("bind failed: Address already in use") == std::string::npos) sKept += sLine + "\n";
  return sKept;
}

struct SH264StreamSpec {
  int iWidth = 640;
  int iHeight = 360;
  int iFramesPerSecond = 25;
  int iSeconds = 10;
  // Frames from one IDR to the next.
  int iKeyFrameInterval = 50;
  // Slices per picture (x264's slices=).
  int iSlices = 1;
  // false: every start code is 00 00 00 01, as our encoder writes; true:
  // every one is 00 00 01.
  bool bThreeByteStartCodes = false;
};

struct SAacStreamSpec {
  int iSampleRate = 48000;
  int iChannels = 2;
  int iSeconds = 10;
  // false: 7-byte ADTS headers, as ffmpeg writes; true: 9-byte headers with
  // protection_absent 0 and a CRC field.
  bool bCrcHeaders = false;
};

// A piece of a stream file: an access unit or an ADTS frame.
struct SStreamPiece {
  size_t uOffset = 0;
  size_t uSize = 0;
  // Access units: ffprobe's key flag. ADTS frames: false.
  bool bKey = false;
  // ADTS frames: 7 or 9. Access units: 0.
  int iHeaderLength = 0;
};

namespace ffmpeg_streams_detail {

// Rewrites start codes of an Annex B file in place, independently of the
// code under test: every 00 00 01 becomes 00 00 00 01, or every 00 00 00 01
// becomes 00 00 01.
inline constexpr const char* REWRITE_START_CODES_PY = R"PY(
import re, sys
path, mode = sys.argv[1], sys.argv[2]
data = open(path, 'rb').read()
if mode == '3':
    data = data.replace(b'\x00\x00\x00\x01', b'\x00\x00\x01')
else:
    data = re.sub(b'(?<!\x00)\x00\x00\x01', b'\x00\x00\x00\x01', data)
open(path, 'wb').write(data)
)PY";

// Rewrites 7-byte ADTS headers into 9-byte ones: protection_absent 0, the
// frame length grown by 2 and a CRC-16 (0x8005, start 0xFFFF) of the header
// behind it. The decoders used by the tests do not check that CRC.
inline constexpr const char* ADD_ADTS_CRC_PY = R"PY(
import sys
path = sys.argv[1]
data = open(path, 'rb').read()
def crc16(b):
    crc = 0xFFFF
    for byte in b:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc
out = bytearray()
pos = 0
while pos + 7 <= len(data):
    h = bytearray(data[pos:pos + 7])
    if h[0] != 0xFF or (h[1] & 0xF6) != 0xF0:
        sys.exit('no ADTS sync at %d' % pos)
    length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5)
    if length < 7 or pos + length > len(data):
        sys.exit('bad ADTS length at %d' % pos)
    payload = data[pos + (7 if h[1] & 1 else 9):pos + length]
    new_length = 9 + len(payload)
    h[1] &= 0xFE
    h[3] = (h[3] & 0xFC) | (new_length >> 11)
    h[4] = (new_length >> 3) & 0xFF
    h[5] = (h[5] & 0x1F) | ((new_length & 7) << 5)
    crc = crc16(h)
    out += h + bytes([crc >> 8, crc & 0xFF]) + payload
    pos += length
if pos != len(data):
    sys.exit('trailing bytes')
open(path, 'wb').write(out)
)PY";

inline bool RunPythonOn(const char* szScript, const std::vector<std::string>& vArgs) {
  std::vector<std::string> vCommand = {"/usr/bin/python3", "-c", szScript};
  vCommand.insert(vCommand.end(), vArgs.begin(), vArgs.end());
  return RunTool(vCommand) == 0;
}

inline std::string KeyValue(const std::string& sLine, const std::string& sKey) {
  const std::string sNeedle = sKey + "=";
  size_t uAt = 0;
  while ((uAt = sLine.find(sNeedle, uAt)) != std::string::npos) {
    if (uAt == 0 || sLine[uAt - 1] == '|') {
      const size_t uStart = uAt + sNeedle.size();
      const size_t uEnd = sLine.find('|', uStart);
      return sLine.substr(uStart, uEnd == std::string::npos ? std::string::npos : uEnd - uStart);
    }
    uAt += sNeedle.size();
  }
  return std::string();
}

}  // namespace ffmpeg_streams_detail

// Makes <sFolder>/video_<w>x<h>_<fps>_<s>s_sl<n>_sc<3|4>.h264 and returns
// its path; "" with a test failure when ffmpeg or the rewrite failed.
inline std::string MakeH264Stream(const std::string& sFolder, const SH264StreamSpec& spec = SH264StreamSpec()) {
  char szName[128];
  std::snprintf(szName, sizeof(szName), "video_%dx%d_%d_%ds_sl%d_sc%d.h264", spec.iWidth, spec.iHeight,
                spec.iFramesPerSecond, spec.iSeconds, spec.iSlices, spec.bThreeByteStartCodes ? 3 : 4);
  const std::string sPath = sFolder + "/" + szName;
  const std::string sSource = "testsrc=size=" + std::to_string(spec.iWidth) + "x" + std::to_string(spec.iHeight) +
                              ":rate=" + std::to_string(spec.iFramesPerSecond);
  const std::string sX264 = "repeat-headers=1:slices=" + std::to_string(spec.iSlices);
  const std::string sInterval = std::to_string(spec.iKeyFrameInterval);
  const int iStatus = RunTool({FFMPEG_PATH, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                               "-i", sSource, "-t", std::to_string(spec.iSeconds), "-c:v", "libx264", "-preset",
                               "veryfast", "-pix_fmt", "yuv420p", "-bf", "0", "-g", sInterval, "-keyint_min",
                               sInterval, "-sc_threshold", "0", "-threads", "1", "-x264-params", sX264, "-f",
                               "h264", sPath});
  if (iStatus != 0) {
    ADD_FAILURE() << "ffmpeg could not make " << sPath;
    return std::string();
  }
  if (!ffmpeg_streams_detail::RunPythonOn(ffmpeg_streams_detail::REWRITE_START_CODES_PY,
                                          {sPath, spec.bThreeByteStartCodes ? "3" : "4"})) {
    ADD_FAILURE() << "could not rewrite the start codes of " << sPath;
    return std::string();
  }
  return sPath;
}

// Makes <sFolder>/audio_<rate>_<channels>ch_<s>s_<7|9>.aac (a sine tone in
// ADTS frames) and returns its path; "" with a test failure on error.
inline std::string MakeAacStream(const std::string& sFolder, const SAacStreamSpec& spec = SAacStreamSpec()) {
  char szName[128];
  std::snprintf(szName, sizeof(szName), "audio_%d_%dch_%ds_%d.aac", spec.iSampleRate, spec.iChannels,
                spec.iSeconds, spec.bCrcHeaders ? 9 : 7);
  const std::string sPath = sFolder + "/" + szName;
  const std::string sSource = "sine=frequency=440:sample_rate=" + std::to_string(spec.iSampleRate);
  const int iStatus =
      RunTool({FFMPEG_PATH, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", sSource,
               "-t", std::to_string(spec.iSeconds), "-ac", std::to_string(spec.iChannels), "-c:a", "aac", "-b:a",
               "128k", "-f", "adts", sPath});
  if (iStatus != 0) {
    ADD_FAILURE() << "ffmpeg could not make " << sPath;
    return std::string();
  }
  if (spec.bCrcHeaders && !ffmpeg_streams_detail::RunPythonOn(ffmpeg_streams_detail::ADD_ADTS_CRC_PY, {sPath})) {
    ADD_FAILURE() << "could not add CRC fields to " << sPath;
    return std::string();
  }
  return sPath;
}

// The packets ffprobe's demuxer and parser cut a stream file into (for raw
// H.264: the access units, each with its parameter sets), in file order.
inline std::vector<SStreamPiece> ProbeStreamPackets(const std::string& sPath) {
  std::string sOut;
  std::vector<SStreamPiece> vPieces;
  if (RunTool({FFPROBE_PATH, "-v", "error", "-select_streams", "0", "-show_entries", "packet=pos,size,flags",
               "-of", "compact=p=0", sPath},
              &sOut) != 0) {
    ADD_FAILURE() << "ffprobe failed on " << sPath;
    return vPieces;
  }
  for (const std::string& sLine : SplitLines(sOut)) {
    if (sLine.empty()) continue;
    SStreamPiece piece;
    piece.uOffset = std::stoull(ffmpeg_streams_detail::KeyValue(sLine, "pos"));
    piece.uSize = std::stoull(ffmpeg_streams_detail::KeyValue(sLine, "size"));
    piece.bKey = ffmpeg_streams_detail::KeyValue(sLine, "flags").find('K') != std::string::npos;
    vPieces.push_back(piece);
  }
  return vPieces;
}

// The ADTS frames of a buffer, each whole with its header, by the frame
// length of each header. Stops at the first place without the 0xFFF sync, a
// frame length shorter than its header or a frame that runs past the end.
inline std::vector<SStreamPiece> SplitAdtsFrames(const std::string& sData) {
  std::vector<SStreamPiece> vFrames;
  const auto* p = reinterpret_cast<const uint8_t*>(sData.data());
  size_t uAt = 0;
  while (uAt + 7 <= sData.size()) {
    const uint8_t* h = p + uAt;
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) break;
    const int iHeader = (h[1] & 0x01) ? 7 : 9;
    const size_t uLength = (static_cast<size_t>(h[3] & 0x03) << 11) | (static_cast<size_t>(h[4]) << 3) |
                           (static_cast<size_t>(h[5]) >> 5);
    if (uLength < static_cast<size_t>(iHeader) || uAt + uLength > sData.size()) break;
    SStreamPiece frame;
    frame.uOffset = uAt;
    frame.uSize = uLength;
    frame.iHeaderLength = iHeader;
    vFrames.push_back(frame);
    uAt += uLength;
  }
  return vFrames;
}

}  // namespace vrxtest
