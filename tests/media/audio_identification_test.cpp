// The sound classifier: decimation and frame timing, the minimum of ratios,
// the types of signals made by sox, silence, and a history that keeps
// answering after it wraps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "media/AudioIdentification.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Noise with a flat spectrum, reproducible.
std::vector<short> WhiteNoise(size_t nCount, uint32_t uSeed = 1) {
  std::vector<short> v(nCount);
  for (short& s : v) {
    uSeed = uSeed * 1664525u + 1013904223u;
    s = static_cast<short>(static_cast<int>(uSeed >> 16) - 32768) / 4;
  }
  return v;
}

// Feeds in blocks of 1024, as the audio input does.
void Feed(CAudioIdentification& id, std::vector<short>& vSamples, size_t nFrom = 0, size_t nTo = SIZE_MAX) {
  nTo = std::min(nTo, vSamples.size());
  for (size_t i = nFrom; i < nTo; i += 1024) {
    const size_t n = std::min<size_t>(1024, nTo - i);
    id.AudioProcessing(vSamples.data() + i, static_cast<short>(n));
  }
}

std::vector<short> ReadSamples(const std::string& sPath) {
  const std::string sData = vrxtest::ReadFile(sPath);
  std::vector<short> v(sData.size() / 2);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<short>(static_cast<uint8_t>(sData[2 * i]) | (static_cast<uint8_t>(sData[2 * i + 1]) << 8));
  return v;
}

TEST(AudioIdentificationTest, EveryEighthSampleFromTheFirstMakesOneRatioPer32760) {
  CAudioIdentification::ResetDecimationPhase();
  CAudioIdentification id;
  std::vector<short> v = WhiteNoise(32753 + 32760 + 10);
  // The first ratio comes with the 32,753rd sample (the 4095th one taken).
  Feed(id, v, 0, 32752);
  EXPECT_EQ(id.GetRatioCount(), 0);
  Feed(id, v, 32752, 32753);
  EXPECT_EQ(id.GetRatioCount(), 1);
  Feed(id, v, 32753, 32753 + 32759);
  EXPECT_EQ(id.GetRatioCount(), 1);
  Feed(id, v, 32753 + 32759, 32753 + 32760);
  EXPECT_EQ(id.GetRatioCount(), 2);
  EXPECT_TRUE(std::isfinite(id.GetRatio(0)) && id.GetRatio(0) > 0);
}

TEST(AudioIdentificationTest, FourRatiosGiveNoTypeAndTheHistoryKeepsAnsweringAfterItWraps) {
  CAudioIdentification::ResetDecimationPhase();
  CAudioIdentification id;
  std::vector<short> v = WhiteNoise(32760 * 22);
  CAudioIdentification::t_eSoundType eType = CAudioIdentification::SoundType4;
  for (int iFrame = 1; iFrame <= 21; ++iFrame) {
    Feed(id, v, static_cast<size_t>(iFrame - 1) * 32760, static_cast<size_t>(iFrame) * 32760);
    ASSERT_EQ(id.GetRatioCount(), std::min(iFrame, 16));
    // From the fifth ratio on a type is given, also past the sixteenth.
    EXPECT_EQ(id.AudioIdentification(&eType), iFrame >= 5) << "after ratio " << iFrame;
  }
  EXPECT_EQ(eType, CAudioIdentification::SoundType1);
}

TEST(AudioIdentificationTest, SilenceKeepsNoRatioAndSoundAfterItIsClassified) {
  CAudioIdentification::ResetDecimationPhase();
  CAudioIdentification id;
  std::vector<short> vSilence(32760 * 6, 0);
  Feed(id, vSilence);
  EXPECT_EQ(id.GetRatioCount(), 0);
  CAudioIdentification::t_eSoundType eType;
  EXPECT_FALSE(id.AudioIdentification(&eType));
  std::vector<short> vNoise = WhiteNoise(32760 * 6);
  Feed(id, vNoise);
  ASSERT_GE(id.GetRatioCount(), 5);
  for (int i = 0; i < id.GetRatioCount(); ++i) EXPECT_TRUE(std::isfinite(id.GetRatio(i)));
  ASSERT_TRUE(id.AudioIdentification(&eType));
  EXPECT_EQ(eType, CAudioIdentification::SoundType1);
}

// Signals made by sox at 16 kHz: flat noise (ratio near 1), noise below
// 80 Hz (the high band only holds the filter's leakage: a ratio near 190),
// and that low noise over faint flat noise (a ratio near 60).
TEST(AudioIdentificationTest, SoxSignalsGiveTheirTypes) {
  vrxtest::TempDir dir;
  const std::string sRaw = " -r 16000 -c 1 -b 16 -e signed -t raw ";
  const std::string sLow = dir.File("low.raw"), sFlat = dir.File("flat.raw"), sFaint = dir.File("faint.raw"),
                    sMixed = dir.File("mixed.raw");
  ASSERT_EQ(vrxtest::RunShell("sox -R -n" + sRaw + sLow + " synth 11 whitenoise vol 0.5 sinc -80"), 0);
  ASSERT_EQ(vrxtest::RunShell("sox -R -n" + sRaw + sFlat + " synth 11 whitenoise vol 0.3"), 0);
  ASSERT_EQ(vrxtest::RunShell("sox -R -n" + sRaw + sFaint + " synth 11 whitenoise vol 0.0007"), 0);
  ASSERT_EQ(vrxtest::RunShell("sox -R -m -v 1" + sRaw + sLow + " -v 1" + sRaw + sFaint + " -t raw " + sMixed), 0);
  struct SCase {
    std::string sFile;
    CAudioIdentification::t_eSoundType eType;
  } kCases[] = {{sFlat, CAudioIdentification::SoundType1},
                {sMixed, CAudioIdentification::SoundType3},
                {sLow, CAudioIdentification::SoundType4}};
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.sFile);
    CAudioIdentification::ResetDecimationPhase();
    CAudioIdentification id;
    std::vector<short> v = ReadSamples(c.sFile);
    ASSERT_EQ(v.size(), 176000u);
    Feed(id, v);
    ASSERT_EQ(id.GetRatioCount(), 5);
    double dSum = 0;
    for (int i = 0; i < 5; ++i) dSum += id.GetRatio(i);
    CAudioIdentification::t_eSoundType eType;
    ASSERT_TRUE(id.AudioIdentification(&eType));
    EXPECT_EQ(eType, c.eType) << "average ratio " << dSum / 5;
  }
}

}  // namespace
