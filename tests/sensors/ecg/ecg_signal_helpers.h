// Test helpers of the ECG tests: sample files made by scripts/ecg_signal.py
// and their decoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_tools.h"

namespace ecgtest {

// The signed 24-bit samples (most significant byte first) of the bytes; a
// last partial sample is left out.
inline std::vector<int> DecodeInt24(const std::string& s) {
  std::vector<int> v;
  for (size_t i = 0; i + 3 <= s.size(); i += 3) {
    const uint32_t u = (static_cast<uint32_t>(static_cast<uint8_t>(s[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(s[i + 1])) << 8) | static_cast<uint8_t>(s[i + 2]);
    v.push_back(static_cast<int32_t>(u << 8) >> 8);
  }
  return v;
}

// The same of a file.
inline std::vector<int> DecodeInt24File(const std::string& sPath) { return DecodeInt24(vrxtest::ReadFile(sPath)); }

// Runs scripts/ecg_signal.py with the arguments; true when it succeeded.
inline bool MakeSignal(const std::vector<std::string>& vArgs) {
  std::vector<std::string> v = {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/ecg_signal.py"};
  v.insert(v.end(), vArgs.begin(), vArgs.end());
  return vrxtest::RunTool(v) == 0;
}

}  // namespace ecgtest
