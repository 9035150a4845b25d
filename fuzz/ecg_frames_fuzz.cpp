// Fuzzed front-end frames (9 bytes each) through the field decoding, the
// reader's glitch filter and the sample chain: every output is either the
// last accepted value or a value of the last 16 frames, and the blocks hold
// the chain's values as 24-bit fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sensors/ecg/EcgFrames.h"
#include "sensors/ecg/EcgSampleChain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  ecg::CEcgGlitchFilter filter;
  ecg::SEcgCarryState carry;
  ecg::CEcgSampleChain chain(carry);
  chain.Clear();
  int32_t aiRecent[16] = {};
  int32_t iLast = 0;
  int iFrames = 0;
  for (size_t i = 0; i + ecg::kFrameBytes <= uSize; i += ecg::kFrameBytes, ++iFrames) {
    const uint8_t* pFrame = pData + i;
    const int32_t iSample = ecg::FrameSample(pFrame);
    if (iSample < -(1 << 23) || iSample >= (1 << 23)) std::abort();
    aiRecent[iFrames % 16] = iSample;
    const ecg::CEcgGlitchFilter::SOutput out = filter.Take(pFrame);
    if (out.bStatusOk != ecg::Check24StatusBits(pFrame)) std::abort();
    if (out.bNew) {
      if (iFrames < 15 || out.iValue != aiRecent[(iFrames - 8) % 16]) std::abort();
      iLast = out.iValue;
    } else if (out.iValue != iLast) {
      std::abort();
    }
    const ecg::SChainStep step = chain.Process(out.iValue);
    if (step.dWindowSample >= 100000 || step.dWindowSample <= -100000) std::abort();
    if (step.bBlockReady) {
      const uint8_t* pb = chain.GetBlock();
      const int v = step.iSmoothed;
      if (pb[96] != ((v >> 16) & 0xFF) || pb[97] != ((v >> 8) & 0xFF) || pb[98] != (v & 0xFF)) std::abort();
    }
  }
  return 0;
}
