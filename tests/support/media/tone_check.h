// Measures the tone of raw 16-bit little-endian PCM with numpy: the
// frequency of the strongest bin of each channel's spectrum, refined by
// the neighbouring bins. For the sound tests' checks of what was captured,
// encoded, decoded and played.
#pragma once

#include <string>
#include <vector>

#include "support/test_tools.h"

namespace vrxtest {

// One frequency per channel (Hz); empty when the file has too few samples.
// iSkipFrames frames are left out at the start (an encoder's priming).
inline std::vector<double> MeasureTonesHz(const std::string& sRawPath, int iSampleRate, int iChannels,
                                          int iSkipFrames = 0) {
  const std::string sScript =
      "import numpy as np, sys\n"
      "x = np.fromfile(sys.argv[1], dtype='<i2').astype(np.float64)\n"
      "c = int(sys.argv[3]); r = float(sys.argv[2]); s = int(sys.argv[4])\n"
      "x = x[: len(x) // c * c].reshape(-1, c)[s:]\n"
      "if len(x) < 2048: sys.exit(0)\n"
      "for ch in range(c):\n"
      "    v = x[:, ch] * np.hanning(len(x))\n"
      "    m = np.abs(np.fft.rfft(v))\n"
      "    k = int(np.argmax(m[1:])) + 1\n"
      "    a, b, g = m[k - 1], m[k], m[min(k + 1, len(m) - 1)]\n"
      "    d = 0.5 * (a - g) / (a - 2 * b + g) if (a - 2 * b + g) != 0 else 0\n"
      "    print((k + d) * r / len(v))\n";
  std::string sOut;
  RunTool({"/usr/bin/python3", "-c", sScript, sRawPath, std::to_string(iSampleRate), std::to_string(iChannels),
           std::to_string(iSkipFrames)},
          &sOut);
  std::vector<double> vTones;
  for (const std::string& sLine : SplitLines(sOut))
    if (!sLine.empty()) vTones.push_back(std::stod(sLine));
  return vTones;
}

}  // namespace vrxtest
