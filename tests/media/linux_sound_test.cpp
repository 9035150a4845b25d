// The sound device over alsa-lib: the stand-in's file configuration, the
// configuration steps and their refusals, and recovery from the faults of
// the test plugin.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/LinuxSound.h"
#include "media/RevarazSound.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/sound_test_support.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CSoundPlugin;

bool HasLine(const std::vector<std::string>& vLines, const std::string& sText) {
  for (const std::string& s : vLines)
    if (s.find(sText) != std::string::npos) return true;
  return false;
}

// The capture pattern of the test plugin: channel 0 of frame n is n % 30000.
bool FramesAreConsecutive(const std::vector<int16_t>& vSamples, int iChannels, std::string* pWhere) {
  for (size_t i = static_cast<size_t>(iChannels); i < vSamples.size(); i += static_cast<size_t>(iChannels)) {
    const int iPrev = vSamples[i - static_cast<size_t>(iChannels)];
    if (vSamples[i] != (iPrev + 1) % 30000) {
      *pWhere = "frame " + std::to_string(i / static_cast<size_t>(iChannels)) + ": " + std::to_string(iPrev) + " then " +
                std::to_string(vSamples[i]);
      return false;
    }
    for (int c = 1; c < iChannels; ++c)
      if (vSamples[i + static_cast<size_t>(c)] != vSamples[i] + c) {
        *pWhere = "channel " + std::to_string(c);
        return false;
      }
  }
  return true;
}

TEST(LinuxSoundStandInTest, CaptureReadsTheFileAndPlaybackWritesOne) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger logger;
  // A machine without a card gets the stand-in's configuration.
  ASSERT_FALSE(plat::HasSoundCard());
  std::string sPcm;
  for (int i = 0; i < 6000; ++i) {
    const int16_t s = static_cast<int16_t>(i * 7 - 20000);
    sPcm.append(reinterpret_cast<const char*>(&s), 2);
  }
  vrxtest::WriteUnitFile(plat::kSoundStandInCapture, sPcm);

  CRevarazSound sound;
  ASSERT_TRUE(sound.SetParameters(16000, 2, 2));
  EXPECT_TRUE(sound.IsInitialized());
  EXPECT_TRUE(HasLine(logger.Lines(), "Creating sound device with 2 channels and 16000 samples per second"));
  ASSERT_TRUE(sound.EnableInput(true));
  std::vector<unsigned char> vBlock(4096 * 2 + 3);  // the odd bytes are no whole frame
  ASSERT_EQ(sound.Read(vBlock.data(), static_cast<int>(vBlock.size())), 1);
  EXPECT_EQ(0, std::memcmp(vBlock.data(), sPcm.data(), 4096 * 2));

  ASSERT_TRUE(sound.EnableOutput(true));
  ASSERT_TRUE(sound.Write(vBlock.data(), 4096 * 2));
  ASSERT_TRUE(sound.EnableOutput(false));
  const std::string sPlayed = vrxtest::ReadUnitFile(plat::kSoundStandInPlayback);
  ASSERT_EQ(sPlayed.size(), 4096u * 2);
  EXPECT_EQ(0, std::memcmp(sPlayed.data(), sPcm.data(), sPlayed.size()));
  // The written configuration is the stand-in's.
  EXPECT_NE(vrxtest::ReadUnitFile(plat::kSoundStandInConfig).find("type asym"), std::string::npos);
}

TEST(LinuxSoundTest, ConfigurationStepsAcceptAndRefuseAsTheDeviceGrants) {
  struct SCase {
    const char* szFields;
    int iBytesPerSample;
    bool bOpens;
    const char* szLine;
  } kCases[] = {
      {"", 5, false, "Invalid bytes per sample = 5"},
      {"period_frames 4096", 2, true, "Failed to set buffer size (8192) , got (4096) on plughw:0,0"},
      {"period_frames 4096 periods 1", 2, false, "Can't use period size equal to buf size (4096 == 4096)"},
      {"", 2, true, "PCM capture period size min="},
      // A buffer of two 400-frame periods at 16 kHz is 50 ms: kept.
      {"period_frames 400 periods 2", 2, true, "Sound capture buffer time is now set to 50000 (status=0)"},
      // Two 1600-frame periods are 200 ms: the nearest to 100 ms the device
      // allows is asked for.
      {"period_frames 1600 periods 2", 2, true, "Sound capture buffer time was set to 200000 (status=0)"},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(std::string(c.szFields) + " bps " + std::to_string(c.iBytesPerSample));
    vrxtest::CFreshUnitRoot root;
    vrxtest::CScopedTestLogger logger;
    vrxtest::UseTestSoundPlugin(c.szFields);
    CLinuxSound sound;
    sound.EnableInput(true);  // nothing configured yet: the open fails, the side stays enabled
    EXPECT_EQ(sound.SetParameters(16000, 1, c.iBytesPerSample), c.bOpens);
    EXPECT_EQ(sound.IsInitialized(), c.bOpens);
    EXPECT_TRUE(HasLine(logger.Lines(), c.szLine)) << testing::PrintToString(logger.Lines());
  }
}

TEST(LinuxSoundTest, UnchangedParametersDoNotReopenAndDisabledSidesRefuse) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger logger;
  vrxtest::UseTestSoundPlugin();
  CLinuxSound sound;
  unsigned char aBlock[64] = {};
  EXPECT_EQ(sound.Read(aBlock, 64), 0);
  EXPECT_TRUE(HasLine(logger.TakeLines(), "Read: Sound is disabled."));
  ASSERT_TRUE(sound.SetParameters(8000, 1, 2));
  EXPECT_FALSE(sound.Write(aBlock, 64));
  EXPECT_TRUE(HasLine(logger.TakeLines(), "Write: Sound is disabled."));
  ASSERT_TRUE(sound.EnableOutput(true));
  logger.TakeLines();
  EXPECT_TRUE(sound.SetParameters(8000, 1, 2));
  EXPECT_FALSE(HasLine(logger.TakeLines(), "Creating sound device"));
  // Less than one frame is written at once, without touching the device.
  CSoundPlugin plugin;
  ASSERT_TRUE(plugin.IsLoaded());
  EXPECT_TRUE(sound.Write(aBlock, 1));
  EXPECT_EQ(plugin.FramesPlayed(), 0);
  EXPECT_TRUE(sound.Write(aBlock, 64));
  EXPECT_EQ(plugin.FramesPlayed(), 32);
  EXPECT_TRUE(sound.RestartOutput());
  EXPECT_TRUE(sound.RestartInput());  // disabled: nothing to do
}

// Each fault of the device, injected before a read of 4096 frames: the read
// recovers as the device needs and the block is whole, frame after frame.
TEST(LinuxSoundTest, CaptureRecoversFromEachFaultWithEveryFrameAccountedFor) {
  struct SCase {
    const char* szName;
    CSoundPlugin::EFault eFault;
    int iArgument;
    std::vector<const char*> vLines;
    long lPreparesAdded;
  } kCases[] = {
      {"overrun", CSoundPlugin::Overrun, 0, {"Recovering from underrun: err=-32", "Calling snd_pcm_prepare"}, 1},
      {"suspend", CSoundPlugin::Suspend, 0,
       {"Recovering from underrun: err=-86", "Calling snd_pcm_resume", "Calling snd_pcm_prepare"}, 1},
      {"again", CSoundPlugin::Again, 0, {"iSamplesRead == -EAGAIN"}, 0},
      {"short", CSoundPlugin::Short, 1000, {"Read: samples toread="}, 0},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.szName);
    vrxtest::CFreshUnitRoot root;
    vrxtest::CScopedTestLogger logger;
    vrxtest::UseTestSoundPlugin();
    CSoundPlugin plugin;
    ASSERT_TRUE(plugin.IsLoaded());
    CLinuxSound sound;
    sound.EnableInput(true);  // opened by SetParameters below
    ASSERT_TRUE(sound.SetParameters(16000, 2, 2));
    // A first block starts the capture, then the fault comes.
    std::vector<int16_t> vSamples(1024 * 2);
    ASSERT_EQ(sound.Read(reinterpret_cast<unsigned char*>(vSamples.data()), 1024 * 4), 1);
    const long lPrepares = plugin.Prepares();
    plugin.Inject(c.eFault, c.iArgument);
    vSamples.assign(4096 * 2, -1);
    ASSERT_EQ(sound.Read(reinterpret_cast<unsigned char*>(vSamples.data()), 4096 * 4), 1);
    EXPECT_EQ(plugin.FaultsLeft(), 0);
    std::string sWhere;
    EXPECT_TRUE(FramesAreConsecutive(vSamples, 2, &sWhere)) << sWhere;
    EXPECT_EQ(plugin.FramesCaptured(), 1024 + 4096);
    EXPECT_EQ(plugin.Prepares() - lPrepares, c.lPreparesAdded);
    const std::vector<std::string> vLines = logger.Lines();
    for (const char* szLine : c.vLines) EXPECT_TRUE(HasLine(vLines, szLine)) << szLine;
  }
}

TEST(LinuxSoundTest, AReadThatNeededAReopenFailsAndTheNextOneWorks) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger logger;
  vrxtest::UseTestSoundPlugin();
  CSoundPlugin plugin;
  ASSERT_TRUE(plugin.IsLoaded());
  CLinuxSound sound;
  ASSERT_TRUE(sound.SetParameters(16000, 1, 2));
  ASSERT_TRUE(sound.EnableInput(true));
  std::vector<unsigned char> vBlock(2048);
  plugin.Inject(CSoundPlugin::IoError);
  EXPECT_EQ(sound.Read(vBlock.data(), 2048), 0);
  EXPECT_TRUE(HasLine(logger.Lines(), "Unknown sound error: -5"));
  // The capture was reopened: the next read is whole.
  EXPECT_EQ(sound.Read(vBlock.data(), 2048), 1);
}

TEST(LinuxSoundTest, PlaybackRecoversFromAnUnderrunAndFailsWhenRecoveryCannot) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger logger;
  vrxtest::UseTestSoundPlugin();
  CSoundPlugin plugin;
  ASSERT_TRUE(plugin.IsLoaded());
  CLinuxSound sound;
  ASSERT_TRUE(sound.SetParameters(16000, 1, 2));
  ASSERT_TRUE(sound.EnableOutput(true));
  std::vector<unsigned char> vBlock(2048);
  plugin.Inject(CSoundPlugin::Overrun);
  EXPECT_TRUE(sound.Write(vBlock.data(), 2048));
  EXPECT_TRUE(HasLine(logger.Lines(), "Calling snd_pcm_prepare"));
  EXPECT_EQ(plugin.FramesPlayed(), 1024);
  plugin.Inject(CSoundPlugin::IoError);
  EXPECT_FALSE(sound.Write(vBlock.data(), 2048));
}

}  // namespace
