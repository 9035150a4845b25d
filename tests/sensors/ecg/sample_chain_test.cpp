// The ECG's sample chain: its output against scipy.signal.lfilter of the
// same stages, the decay of a constant level to exactly 0, the 24-bit
// packing of the blocks and the first difference of the windows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sensors/ecg/EcgSampleChain.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "tests/sensors/ecg/ecg_signal_helpers.h"

namespace {

// Pearson's correlation, which is blind to a constant factor or offset between the two series: it
// checks the shape, not the gain. Both must have the same length. A constant series makes the
// divisor 0 and the result NaN, which fails the EXPECT_GE of the caller.
double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double dMa = 0, dMb = 0;
  for (size_t i = 0; i < a.size(); ++i) dMa += a[i], dMb += b[i];
  dMa /= a.size();
  dMb /= b.size();
  double dAb = 0, dAa = 0, dBb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dAb += (a[i] - dMa) * (b[i] - dMb);
    dAa += (a[i] - dMa) * (a[i] - dMa);
    dBb += (b[i] - dMb) * (b[i] - dMb);
  }
  return dAb / std::sqrt(dAa * dBb);
}

TEST(EcgSampleChain, TracksLfilterOfItsStages) {
  vrxtest::TempDir dir;
  const std::string sSamples = dir.File("ecg.i24");
  ASSERT_TRUE(ecgtest::MakeSignal({sSamples, "--bpm", "80", "--seconds", "20"}));
  const std::vector<int> vRaw = ecgtest::DecodeInt24File(sSamples);
  ASSERT_EQ(vRaw.size(), 10000u);
  const std::string sRaw = dir.File("raw.i32"), sFiltered = dir.File("filtered.f64");
  ASSERT_TRUE(vrxtest::WriteFile(sRaw, std::string(reinterpret_cast<const char*>(vRaw.data()), vRaw.size() * 4)));
  const std::string sScript = vrxtest::ReadFile(std::string(VRX_SOURCE_DIR) + "/tests/sensors/ecg/ecg_reference.py");
  vrxtest::RunPython(sScript, "chain " + sRaw + " " + sFiltered);
  std::vector<double> vReference(vRaw.size());
  std::ifstream in(sFiltered, std::ios::binary);
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(vReference.data()), vReference.size() * sizeof(double)));

  ecg::SEcgCarryState carry;
  ecg::CEcgSampleChain chain(carry);
  chain.Clear();
  std::vector<double> vOurs, vTheirs;
  double dPeak = 0;
  for (size_t i = 0; i < vRaw.size(); ++i) {
    const int v = chain.Process(vRaw[i]).iSmoothed;
    // The sample has already gone through the chain at this point; only the comparison is skipped
    // while the filters settle.
    if (i < 2000) continue;  // after 4 s
    vOurs.push_back(v);
    vTheirs.push_back(vReference[i]);
    dPeak = std::max(dPeak, std::fabs(vReference[i]));
  }
  EXPECT_GT(dPeak, 10000);  // a signal, not silence
  EXPECT_GE(Correlation(vOurs, vTheirs), 0.999);
}

// The first stage removes a constant level; truncation toward zero ends
// the decay at exactly 0 (not at a residue of a few counts).
TEST(EcgSampleChain, ConstantLevelDecaysToExactlyZero) {
  for (int iLevel : {1000000, -1000000, 7, 8388607}) {
    SCOPED_TRACE(iLevel);
    ecg::SEcgCarryState stage;
    EXPECT_NE(ecg::FirstStage(stage, iLevel), 0);
    int iZeroFrom = -1;
    // Starts at 1 because the call above was already the first sample with this state.
    for (int i = 1; i < 20000; ++i) {
      const int v = ecg::FirstStage(stage, iLevel);
      if (v != 0) {
        // Any later non-zero output starts the search again, so iZeroFrom ends as the start of the
        // final unbroken run of zeros. Being below 19000, it proves at least 1000 zeros in a row.
        iZeroFrom = -1;
      } else if (iZeroFrom < 0) {
        iZeroFrom = i;
      }
    }
    EXPECT_GT(iZeroFrom, 0);
    EXPECT_LT(iZeroFrom, 19000);
    // The stage feeds its previous output back, so a remainder stored here would keep the output
    // from resting at 0.
    EXPECT_EQ(stage.iYPrev, 0);
  }
}

TEST(EcgSampleChain, BlocksAndWindowSamples) {
  ecg::SEcgCarryState carry;
  ecg::CEcgSampleChain chain(carry);
  chain.Clear();
  std::vector<int> vValues;
  int iBlocks = 0, iClamped = 0, iPrevious = 0;
  for (int i = 0; i < 33 * 40; ++i) {
    // Spikes large enough that some steps pass 100000.
    const int iSample = (i % 200 == 50) ? 4000000 : (i % 7) * 100;
    const ecg::SChainStep step = chain.Process(iSample);
    vValues.push_back(step.iSmoothed);
    const long lDifference = static_cast<long>(step.iSmoothed) - iPrevious;
    // Follows the real output even when the step was replaced by 0, so the next difference is
    // taken from the spike's value and not from the last one accepted.
    iPrevious = step.iSmoothed;
    if (std::labs(lDifference) < 100000) {
      ASSERT_EQ(step.dWindowSample, static_cast<double>(lDifference));
    } else {
      ASSERT_EQ(step.dWindowSample, 0.0);
      ++iClamped;
    }
    // A block holds 33 samples of 3 bytes, 99 bytes in all, so the 1320 samples of this loop make
    // exactly 40 blocks and leave none half filled.
    ASSERT_EQ(step.bBlockReady, (i + 1) % 33 == 0);
    if (!step.bBlockReady) continue;
    ++iBlocks;
    ASSERT_EQ(chain.GetPacketCounter(), iBlocks);
    const uint8_t* pb = chain.GetBlock();
    for (int k = 0; k < 33; ++k) {
      // The block's samples are the latest 33 values, oldest first: k = 32 is the one just
      // processed.
      const int v = vValues[vValues.size() - 33 + k];
      ASSERT_EQ(pb[3 * k], (v >> 16) & 0xFF);
      ASSERT_EQ(pb[3 * k + 1], (v >> 8) & 0xFF);
      ASSERT_EQ(pb[3 * k + 2], v & 0xFF);
    }
  }
  EXPECT_GT(iClamped, 0);

  // A stop in mid-block: the next run's first block (counter 1) starts
  // with the cleared bytes.
  for (int i = 0; i < 10; ++i) chain.Process(5000);
  chain.Clear();
  // Clear zeroes the block's bytes and restarts the packet counter, but the write position stays
  // at 10 samples * 3 bytes = 30. Only 23 more samples are therefore needed to complete the block:
  // 22 that report nothing and one that does.
  EXPECT_EQ(carry.iPackCounter, 30);
  for (int i = 0; i < 22; ++i) EXPECT_FALSE(chain.Process(5000 + i * 1000).bBlockReady);
  const ecg::SChainStep last = chain.Process(90000);
  ASSERT_TRUE(last.bBlockReady);
  EXPECT_EQ(chain.GetPacketCounter(), 1);
  const uint8_t* pb = chain.GetBlock();
  for (int k = 0; k < 30; ++k) EXPECT_EQ(pb[k], 0) << k;
  // The last sample occupies bytes 96 to 98; the mask cuts a negative value to the same 24 bits
  // that were packed.
  EXPECT_EQ(pb[96] << 16 | pb[97] << 8 | pb[98], last.iSmoothed & 0xFFFFFF);
}

}  // namespace
