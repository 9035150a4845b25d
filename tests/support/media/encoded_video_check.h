// Checks of encoded video against independent tools: the capture stand-in's
// pattern drawn into NV12 pictures and scaled by ffmpeg, an Annex B stream cut into NAL units,
// ffprobe's view of the decoded frames, ffmpeg's decoded luma and its PSNR
// against the pattern of the same frame numbers. Header only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/StandInPicture.h"
#include "support/media/ffmpeg_streams.h"
#include "support/platform/stand_in_pattern.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace vrxtest {

constexpr uint32_t kFourccNV12 = 'N' | ('V' << 8) | ('1' << 16) | ('2' << 24);

// The pattern of frame uFrame of input iInput, w x h, in NV12 (luma, then
// interleaved chroma), pitch = width.
inline std::vector<uint8_t> PatternNV12(int iWidth, int iHeight, uint32_t uFrame, int iInput = 0) {
  std::vector<uint8_t> vec(plat::StandInFrameSize(kFourccNV12, iWidth, iHeight));
  plat::DrawPatternFrame(kFourccNV12, iWidth, iHeight, uFrame, iInput, plat::SStandInLight(), vec.data(),
                         vec.size());
  return vec;
}

// One NAL unit of an Annex B buffer: where its header byte is, its type,
// and the length of the start code before it.
struct SNalUnit {
  size_t uOffset = 0;
  size_t uSize = 0;
  int iType = 0;
  int iStartCode = 0;
};

inline std::vector<SNalUnit> SplitAnnexB(const uint8_t* p, size_t uSize) {
  std::vector<SNalUnit> vUnits;
  size_t i = 0;
  while (i + 3 <= uSize) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      SNalUnit unit;
      unit.iStartCode = (i > 0 && p[i - 1] == 0) ? 4 : 3;
      unit.uOffset = i + 3;
      if (!vUnits.empty()) vUnits.back().uSize = i + 3 - unit.iStartCode - vUnits.back().uOffset;
      unit.iType = unit.uOffset < uSize ? (p[unit.uOffset] & 0x1F) : -1;
      vUnits.push_back(unit);
      i += 3;
    } else {
      ++i;
    }
  }
  if (!vUnits.empty()) vUnits.back().uSize = uSize - vUnits.back().uOffset;
  return vUnits;
}

inline std::vector<int> UnitTypes(const uint8_t* p, size_t uSize) {
  std::vector<int> v;
  for (const SNalUnit& unit : SplitAnnexB(p, uSize)) v.push_back(unit.iType);
  return v;
}

// ffprobe's decoded frames of a raw H.264 file.
struct SProbedFrame {
  bool bKey = false;
  std::string sPictType;
  int iWidth = 0;
  int iHeight = 0;
};

inline std::vector<SProbedFrame> ProbeFrames(const std::string& sPath) {
  std::string sOut;
  std::vector<SProbedFrame> v;
  if (RunTool({FFPROBE_PATH, "-v", "error", "-select_streams", "v:0", "-show_entries",
               "frame=key_frame,pict_type,width,height", "-of", "compact=p=0", sPath},
              &sOut) != 0) {
    ADD_FAILURE() << "ffprobe failed on " << sPath;
    return v;
  }
  for (const std::string& sLine : SplitLines(sOut)) {
    if (sLine.empty()) continue;
    SProbedFrame frame;
    frame.bKey = ffmpeg_streams_detail::KeyValue(sLine, "key_frame") == "1";
    frame.sPictType = ffmpeg_streams_detail::KeyValue(sLine, "pict_type");
    frame.iWidth = std::stoi(ffmpeg_streams_detail::KeyValue(sLine, "width"));
    frame.iHeight = std::stoi(ffmpeg_streams_detail::KeyValue(sLine, "height"));
    v.push_back(frame);
  }
  return v;
}

// ffprobe -count_frames: the stream's frame count, width and height.
struct SProbedStream {
  int iFrames = -1;
  int iWidth = 0;
  int iHeight = 0;
};

inline SProbedStream CountFrames(const std::string& sPath) {
  std::string sOut;
  SProbedStream s;
  if (RunTool({FFPROBE_PATH, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=nb_read_frames,width,height", "-of", "compact=p=0", sPath},
              &sOut) != 0) {
    ADD_FAILURE() << "ffprobe -count_frames failed on " << sPath;
    return s;
  }
  const std::string sLine = SplitLines(sOut).empty() ? std::string() : SplitLines(sOut)[0];
  s.iFrames = std::stoi(ffmpeg_streams_detail::KeyValue(sLine, "nb_read_frames"));
  s.iWidth = std::stoi(ffmpeg_streams_detail::KeyValue(sLine, "width"));
  s.iHeight = std::stoi(ffmpeg_streams_detail::KeyValue(sLine, "height"));
  return s;
}

// ffmpeg decodes the whole stream strictly (any error fails it). A stream
// whose frame rate changes gets one rate for its time stamps (iInputRate),
// or the null muxer complains of the rate ffmpeg guessed.
inline bool DecodesCleanly(const std::string& sPath, int iInputRate = 0) {
  std::vector<std::string> vArgs = {FFMPEG_PATH, "-v", "error", "-xerror"};
  if (iInputRate > 0) vArgs.insert(vArgs.end(), {"-r", std::to_string(iInputRate)});
  vArgs.insert(vArgs.end(), {"-i", sPath, "-f", "null", "-"});
  return RunTool(vArgs) == 0;
}

// The decoded luma planes of every frame (all of size w x h).
inline std::vector<std::vector<uint8_t>> DecodeLuma(const std::string& sPath, int iWidth, int iHeight) {
  std::vector<std::vector<uint8_t>> vFrames;
  // The decoder's own 4:2:0 planes, so no range conversion touches the luma.
  const std::string sRaw = sPath + ".yuv";
  if (RunTool({FFMPEG_PATH, "-v", "error", "-y", "-i", sPath, "-f", "rawvideo", "-pix_fmt", "yuv420p", sRaw}) !=
      0) {
    ADD_FAILURE() << "ffmpeg could not decode " << sPath;
    return vFrames;
  }
  const std::string sData = ReadFile(sRaw);
  const size_t uLuma = static_cast<size_t>(iWidth) * static_cast<size_t>(iHeight);
  const size_t uFrame = uLuma * 3 / 2;
  for (size_t at = 0; uFrame > 0 && at + uFrame <= sData.size(); at += uFrame)
    vFrames.emplace_back(sData.begin() + static_cast<ptrdiff_t>(at),
                         sData.begin() + static_cast<ptrdiff_t>(at + uLuma));
  return vFrames;
}

// PSNR of two luma planes of the same size, in dB (99 for identical).
inline double LumaPsnr(const uint8_t* pA, const uint8_t* pB, size_t uSize) {
  double dSum = 0;
  for (size_t i = 0; i < uSize; ++i) {
    const double d = static_cast<double>(pA[i]) - static_cast<double>(pB[i]);
    dSum += d * d;
  }
  if (dSum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(uSize) / dSum);
}


// Where the stand-in's pattern sits in an encoded stream: the size it was
// captured at, the encoded size, and the picture inside it (the capture
// halved to fit; rows and columns past it stay black).
struct SPatternGeometry {
  int iCaptureWidth = 0, iCaptureHeight = 0;
  int iEncodedWidth = 0, iEncodedHeight = 0;
  int iPictureWidth = 0, iPictureHeight = 0;
  bool bFullQuality = true;  // a bit rate that keeps the picture sharp
};

// Luma planes of the pattern for these frame numbers at the capture size,
// scaled by ffmpeg to the encoded size.
inline std::vector<std::vector<uint8_t>> ScaledPatterns(const TempDir& dir, const SPatternGeometry& c,
                                                 const std::vector<uint32_t>& vNumbers) {
  std::string sRaw;
  for (uint32_t uFrame : vNumbers) {
    const std::vector<uint8_t> v = PatternNV12(c.iCaptureWidth, c.iCaptureHeight, uFrame);
    sRaw.append(reinterpret_cast<const char*>(v.data()), static_cast<size_t>(c.iCaptureWidth * c.iCaptureHeight));
  }
  const std::string sIn = dir.File("pattern.y");
  const std::string sOut = dir.File("pattern_scaled.y");
  EXPECT_TRUE(WriteFile(sIn, sRaw));
  const std::string sSize = std::to_string(c.iCaptureWidth) + "x" + std::to_string(c.iCaptureHeight);
  const std::string sScale = "scale=" + std::to_string(c.iPictureWidth) + ":" + std::to_string(c.iPictureHeight) +
                             ":flags=area";
  std::vector<std::vector<uint8_t>> vPlanes;
  if (RunTool({FFMPEG_PATH, "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray", "-s",
                        sSize, "-i", sIn, "-vf", sScale, "-f", "rawvideo", "-pix_fmt", "gray", "-y", sOut}) != 0) {
    ADD_FAILURE() << "ffmpeg could not scale the pattern";
    return vPlanes;
  }
  const std::string sData = ReadFile(sOut);
  const size_t uPlane = static_cast<size_t>(c.iPictureWidth * c.iPictureHeight);
  for (size_t at = 0; at + uPlane <= sData.size(); at += uPlane)
    vPlanes.emplace_back(sData.begin() + static_cast<ptrdiff_t>(at), sData.begin() + static_cast<ptrdiff_t>(at + uPlane));
  return vPlanes;
}

// The first, a middle and the last picture of the stream at sPath: each
// carries a frame number, the numbers rise, and each matches the pattern of
// its number scaled by ffmpeg clearly better than the pattern five frames
// on (a black, stale or torn picture fails).
inline void CheckPatternPictures(const TempDir& dir, const std::string& sPath, const SPatternGeometry& c) {
  const std::vector<std::vector<uint8_t>> vDecoded = DecodeLuma(sPath, c.iEncodedWidth, c.iEncodedHeight);
  ASSERT_GE(vDecoded.size(), 3u);
  // The first picture, one in the middle and the last.
  const std::vector<size_t> vChecked = {0, vDecoded.size() / 2, vDecoded.size() - 1};
  std::vector<uint32_t> vNumbers;
  for (size_t k : vChecked) {
    const SStandInCode code =
        ReadStandInCode(vDecoded[k].data(), c.iEncodedWidth, c.iEncodedHeight, c.iEncodedWidth);
    ASSERT_TRUE(code.bValid) << "picture " << k << " carries no frame number";
    vNumbers.push_back(code.uFrame);
  }
  EXPECT_LT(vNumbers.front(), vNumbers.back()) << "the pictures move";
  // The patterns of those frames and of frames five later (the stripes
  // move every frame), all scaled in one run.
  std::vector<uint32_t> vDrawn = vNumbers;
  for (uint32_t u : vNumbers) vDrawn.push_back(u + 5);
  const std::vector<std::vector<uint8_t>> vPatterns = ScaledPatterns(dir, c, vDrawn);
  ASSERT_EQ(vPatterns.size(), vDrawn.size());
  // The copy device halves by taking every second sample where ffmpeg's
  // scaler averages, and a low bit rate blurs: a halved or starved picture
  // of the right frame stays above 17 dB (the first key frame of 720p shrunk
  // at 200 kbit/s measured 19.9), a black one falls to 10 dB. So a picture
  // must also match its own frame clearly better than another.
  const bool bExact = c.iPictureWidth == c.iCaptureWidth && c.iPictureHeight == c.iCaptureHeight && c.bFullQuality;
  for (size_t i = 0; i < vChecked.size(); ++i) {
    // The picture's own rows and columns, where the encoded frame holds it.
    std::vector<uint8_t> vShown(vPatterns[i].size());
    for (int y = 0; y < c.iPictureHeight; ++y)
      std::copy_n(vDecoded[vChecked[i]].begin() + static_cast<ptrdiff_t>(y) * c.iEncodedWidth, c.iPictureWidth,
                  vShown.begin() + static_cast<ptrdiff_t>(y) * c.iPictureWidth);
    const double dOwn = LumaPsnr(vShown.data(), vPatterns[i].data(), vShown.size());
    const double dOther = LumaPsnr(vShown.data(), vPatterns[i + vChecked.size()].data(), vShown.size());
    SCOPED_TRACE("picture " + std::to_string(vChecked[i]) + " (frame " + std::to_string(vNumbers[i]) + ")");
    EXPECT_GT(dOwn, bExact ? 30.0 : 17.0);
    EXPECT_GT(dOwn, dOther + 3.0);
  }
}

// jpeginfo -c on a JPEG file: true when it checks the file as OK, with the
// picture's size.
struct SJpegInfo {
  bool bOk = false;
  int iWidth = 0;
  int iHeight = 0;
  std::string sText;
};

inline SJpegInfo CheckJpeg(const std::string& sPath) {
  SJpegInfo info;
  const int iStatus = RunTool({"/usr/bin/jpeginfo", "-c", sPath}, &info.sText);
  // "<path>   352 x  288 24bit N JFIF   15233 OK"
  const size_t uX = info.sText.find(" x ");
  if (uX == std::string::npos) return info;
  size_t uStart = uX;
  while (uStart > 0 && info.sText[uStart - 1] >= '0' && info.sText[uStart - 1] <= '9') --uStart;
  if (uStart == uX) return info;
  info.iWidth = std::stoi(info.sText.substr(uStart, uX - uStart));
  info.iHeight = std::atoi(info.sText.c_str() + uX + 3);
  const std::string sRest = info.sText.substr(uX);
  info.bOk = iStatus == 0 && (sRest.find(" OK") != std::string::npos || sRest.find("[OK]") != std::string::npos) &&
             sRest.find("WARNING") == std::string::npos && sRest.find("ERROR") == std::string::npos;
  return info;
}

}  // namespace vrxtest
