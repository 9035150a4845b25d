// The sound stand-in's capture keeps the time of a card: reads return when
// their samples are due at the capture's rate, and a reader that fell behind
// loses the backlog instead of getting it in one burst.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "core/UnitPaths.h"
#include "platform/SoundDevice.h"
#include "support/platform/fresh_unit_root.h"

namespace {

constexpr unsigned kRate = 16000;
constexpr snd_pcm_uframes_t kPeriod = 800;  // 50 ms

double MonotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A stand-in capture of 16-bit mono at 16 kHz with a 100 ms buffer, over a
// capture file whose sample n is n (mod 2^16).
class SoundStandInCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(plat::HasSoundCard());
    const std::string sFile = mu::UnitPath(std::string(plat::kSoundStandInCapture));
    for (size_t pos = sFile.find('/', 1); pos != std::string::npos; pos = sFile.find('/', pos + 1))
      (void)::mkdir(sFile.substr(0, pos).c_str(), 0755);
    std::ofstream out(sFile, std::ios::binary);
    for (int i = 0; i < 5 * static_cast<int>(kRate); ++i) {
      const int16_t s = static_cast<int16_t>(i);
      out.write(reinterpret_cast<const char*>(&s), 2);
    }
    out.close();
    ASSERT_EQ(plat::OpenSoundPcm(&m_pPcm, "plughw:0,0", SND_PCM_STREAM_CAPTURE, 0), 0);
    ASSERT_EQ(snd_pcm_set_params(m_pPcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 0, 100000),
              0);
  }
  void TearDown() override {
    if (m_pPcm) {
      EXPECT_EQ(plat::CloseSoundPcm(m_pPcm), 0);
    }
  }
  // Reads uFrames in periods; false on a failed or short read, or on
  // samples out of the file's order.
  bool ReadFrames(snd_pcm_uframes_t uFrames) {
    std::vector<int16_t> vBlock(kPeriod);
    for (snd_pcm_uframes_t uDone = 0; uDone < uFrames; uDone += kPeriod) {
      if (plat::ReadSoundPcm(m_pPcm, vBlock.data(), kPeriod) != static_cast<snd_pcm_sframes_t>(kPeriod)) return false;
      for (int16_t s : vBlock)
        if (s != static_cast<int16_t>(m_iNext++)) return false;
    }
    return true;
  }

  vrxtest::CFreshUnitRoot m_Root;
  snd_pcm_t* m_pPcm = nullptr;
  int m_iNext = 0;
};

TEST_F(SoundStandInCapture, ReadsComeAtTheSampleRate) {
  const double dStart = MonotonicSeconds();
  ASSERT_TRUE(ReadFrames(kRate));  // one second of samples
  EXPECT_GE(MonotonicSeconds() - dStart, 1.0);
}

TEST_F(SoundStandInCapture, ALateReaderLosesTheBacklogRatherThanBursting) {
  ASSERT_TRUE(ReadFrames(kPeriod));
  // Three buffers' time without reading: a card would overrun.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<int16_t> vBlock(kPeriod);
  const double dStart = MonotonicSeconds();
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(plat::ReadSoundPcm(m_pPcm, vBlock.data(), kPeriod), static_cast<snd_pcm_sframes_t>(kPeriod));
  // Four periods still take their 200 ms: none came from a held backlog.
  EXPECT_GE(MonotonicSeconds() - dStart, 0.2);
}

}  // namespace
