// The ECG's sample chain on the processing thread: the first stage (a
// level-removing recursion and a 16-sample comb), two notch sections, a
// 19-tap smoothing filter, the 24-bit big-endian packing of 33 samples into
// a 99-byte block, and the first difference that fills the analysis
// windows. The first stage's state and the previous smoothed value outlive
// the runs (SEcgCarryState, kept by the ECG object); the rest is cleared by
// Clear() at every start. One thread uses it at a time: no locks.
#pragma once

#include <cstdint>

namespace ecg {

constexpr int kBlockSamples = 33;
constexpr int kBlockBytes = 3 * kBlockSamples;

struct SEcgCarryState {
  int iYPrev = 0;
  int iXPrev = 0;
  int aiScaled[16] = {};  // the 16 latest scaled first-stage values, a ring
  int iScaledPos = 0;     // the oldest of them
  int iPrevSmoothed = 0;
  // The byte position in the block survives a stop (the block is cleared).
  int iPackCounter = 0;
};

// The first stage on x; updates its state.
int FirstStage(SEcgCarryState& carry, int iSample);

// What one sample did.
struct SChainStep {
  int iSmoothed = 0;
  bool bBlockReady = false;  // the block is full (GetBlock()), a packet counter taken
  double dWindowSample = 0;  // the first difference, 0 from 100000 in magnitude
};

class CEcgSampleChain {
 public:
  explicit CEcgSampleChain(SEcgCarryState& carry) : m_carry(carry) {}

  // The run's state: section and smoothing histories, the block's bytes and
  // the packet counter.
  void Clear();
  SChainStep Process(int iSample);

  const uint8_t* GetBlock() const { return m_abBlock; }
  int GetPacketCounter() const { return m_iPacketCounter; }

 private:
  struct SSection {
    double adX[4] = {};
    double adY[4] = {};
    int iIndex = 0;
  };
  static int RunSection(SSection& section, double dB0, double dB1, double dB2, double dA1, double dA2, int iInput);
  int Smooth(int iInput);

  SEcgCarryState& m_carry;
  SSection m_first;
  SSection m_second;
  double m_adSmoothing[32] = {};
  int m_iSmoothingIndex = 0;
  uint8_t m_abBlock[kBlockBytes] = {};
  int m_iPacketCounter = 0;
};

// Truncation toward zero held within int (NaN counts 0).
int SaturateToInt(double d);

}  // namespace ecg
