// Test support for the audio input and output: a unit root with the sound
// stand-in's capture file made by sox, the sound device, the codec engine
// and its lock, a capture device status with the audio channels, and a
// running media writer whose local packets the test hub records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "media/CodecEngine.h"
#include "media/MediaWriter.h"
#include "media/RevarazSound.h"
#include "platform/SoundDevice.h"
#include "records/CaptureDeviceStatus.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/media_writer_test_support.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace vrxtest {

class CAudioStreamFixture : public ::testing::Test {
 protected:
  CAudioStreamFixture() : m_Writer(&m_Splitter) {
    m_Splitter.m_bCompleteAtOnce.store(true);
    m_Writer.Init(&m_Hub, &m_Device, 1316);
  }
  ~CAudioStreamFixture() override { m_Writer.Terminate(); }

  // Three seconds of sox's sines into the stand-in's capture file: 440 Hz
  // on the first channel, 880 Hz on the second.
  void MakeCapture(int iRate, int iChannels, int iBits) {
    const std::string sPath = mu::UnitPath(std::string(plat::kSoundStandInCapture));
    MakeParentFolders(sPath);
    std::vector<std::string> vArgs = {"/usr/bin/sox", "-R", "-n", "-r", std::to_string(iRate), "-c", std::to_string(iChannels),
                                      "-b", std::to_string(iBits), "-e", "signed", "-t", "raw", sPath, "synth", "3",
                                      "sine", "440"};
    if (iChannels > 1) vArgs.insert(vArgs.end(), {"sine", "880"});
    ASSERT_EQ(RunTool(vArgs), 0);
  }
  void AddAudioChannels(int iCount, int iRate, int iBitRate) {
    m_Status.m_iDeviceID = 77;
    m_Status.m_vAudioChannels.resize(static_cast<size_t>(iCount));
    for (CCaptureDeviceStatus::SAudioChannelStatus& ch : m_Status.m_vAudioChannels) {
      ch.m_iSampleRate = iRate;
      ch.m_iNumberOfChannels = 1;
      ch.m_iBitrate = iBitRate;
    }
  }
  bool HasLine(const std::string& sText) {
    for (const std::string& s : m_Logger.Lines())
      if (s.find(sText) != std::string::npos) return true;
    return false;
  }
  int CountLines(const std::string& sText) {
    int n = 0;
    for (const std::string& s : m_Logger.Lines())
      if (s.find(sText) != std::string::npos) ++n;
    return n;
  }

  CFreshUnitRoot m_Root;
  CScopedTestLogger m_Logger;
  CTestHub m_Hub;
  CTestDevice m_Device;
  CTestSplitter m_Splitter;
  CMediaWriter m_Writer;
  CRevarazSound m_Sound;
  CCaptureDeviceStatus m_Status;
  CCodecEngine m_Engine;
  CMutualExclusion m_mtxCodec;
};

// Writes the payloads in order into an ADTS file and decodes it with ffmpeg
// into raw 16-bit PCM; the decoded path, "" on failure.
inline std::string DecodeWithFfmpeg(const std::vector<SSeenPacket>& vPackets, const std::string& sFolder,
                                    const std::string& sName) {
  std::string sAdts;
  for (const SSeenPacket& p : vPackets) sAdts.append(p.vPayload.begin(), p.vPayload.end());
  const std::string sAac = sFolder + "/" + sName + ".aac", sRaw = sFolder + "/" + sName + ".raw";
  if (!WriteFile(sAac, sAdts)) return std::string();
  if (RunTool({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", sAac, "-f", "s16le", sRaw}) != 0)
    return std::string();
  return sRaw;
}

// ffprobe's codec, sample rate and channels of the first stream.
inline std::string ProbeAudio(const std::string& sPath) {
  std::string sOut;
  RunTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
           "csv=p=0", sPath},
          &sOut);
  while (!sOut.empty() && (sOut.back() == '\n' || sOut.back() == '\r')) sOut.pop_back();
  return sOut;
}

}  // namespace vrxtest
