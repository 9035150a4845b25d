// A recording the unit left under its root, checked with independent tools:
// the files found by their ending, the media file's description (".mfd")
// beside it, and the media file itself as ffprobe and ffmpeg see it: whole,
// key frame first, decoded without a word, its pictures the capture
// stand-in's moving pattern at the size it was recorded. Header only.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/media/encoded_video_check.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace vrxtest {

// The files under sFolder (and its folders) whose names end in sSuffix.
inline void FindFiles(const std::string& sFolder, const std::string& sSuffix, std::vector<std::string>& vFiles) {
  DIR* pDir = opendir(sFolder.c_str());
  if (!pDir) return;
  while (dirent* pEntry = readdir(pDir)) {
    const std::string sName = pEntry->d_name;
    if (sName == "." || sName == "..") continue;
    const std::string sPath = sFolder + "/" + sName;
    struct stat st = {};
    if (stat(sPath.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      FindFiles(sPath, sSuffix, vFiles);
    else if (sName.size() > sSuffix.size() &&
             sName.compare(sName.size() - sSuffix.size(), sSuffix.size(), sSuffix) == 0)
      vFiles.push_back(sPath);
  }
  closedir(pDir);
}

// The size of a file; 0 when there is none.
inline size_t FileSize(const std::string& sPath) {
  struct stat st = {};
  return stat(sPath.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// ffprobe's duration of a media file in seconds; negative when it gives
// none (an MP4 file still open has no movie box yet).
inline double ProbedDuration(const std::string& sFile) {
  std::string sOut;
  if (RunTool({FFPROBE_PATH, "-v", "error", "-show_entries", "format=duration", "-of",
               "default=noprint_wrappers=1:nokey=1", sFile},
              &sOut) != 0)
    return -1;
  char* pEnd = nullptr;
  const double d = std::strtod(sOut.c_str(), &pEnd);
  return pEnd == sOut.c_str() ? -1 : d;
}

// ffmpeg decodes the whole file in its own time base (the capture stamps
// frames as they come, so on a loaded machine they jitter and the null
// muxer's guessed frame-rate base would round two onto one tick); what it
// said, "" when nothing. bRan: whether it exited with 0.
inline std::string DecodeComplaints(const std::string& sFile, bool& bRan) {
  std::string sErrors;
  bRan = RunShell(std::string(FFMPEG_PATH) + " -nostdin -v error -i '" + sFile +
                      "' -enc_time_base -1 -f null - 2>&1",
                  &sErrors) == 0;
  return sErrors;
}

// The recorded video file with its description beside it: at least
// nMinFrames frames, key frame first, decoded without a word, and pictures
// of the moving pattern at the recorded size (the sensor's, as configured).
inline void CheckRecordedPatternFile(const std::string& sFile, size_t nMinFrames) {
  SCOPED_TRACE(sFile);
  const size_t nDot = sFile.rfind('.');
  ASSERT_NE(nDot, std::string::npos);
  EXPECT_GT(FileSize(sFile.substr(0, nDot) + ".mfd"), 0u) << "no description beside the file";
  const std::vector<SProbedFrame> vFrames = ProbeFrames(sFile);
  ASSERT_GE(vFrames.size(), nMinFrames);
  EXPECT_TRUE(vFrames[0].bKey);
  bool bRan = false;
  EXPECT_EQ(DecodeComplaints(sFile, bRan), "");
  EXPECT_TRUE(bRan);
  const int iWidth = vFrames[0].iWidth, iHeight = vFrames[0].iHeight;
  TempDir dir;
  CheckPatternPictures(dir, sFile, {iWidth, iHeight, iWidth, iHeight, iWidth, iHeight, false});
}

}  // namespace vrxtest
