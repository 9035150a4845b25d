// Helpers of the tests that run scripts/usb_host_model.py: a record header
// as the model's --record takes it, and counting the lines of its report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vrxtest {

// The 12-byte binary control header (command, parameter, data length;
// little-endian) as hex.
inline std::string ControlHeaderHex(uint32_t ulCommand, uint32_t ulParameter, uint32_t ulLength) {
  std::string s;
  char sz[9];
  for (uint32_t v : {ulCommand, ulParameter, ulLength}) {
    snprintf(sz, sizeof sz, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    s += sz;
  }
  return s;
}

// How many times sLine stands as a whole line in sReport.
inline size_t CountReportLines(const std::string& sReport, const std::string& sLine) {
  const std::string sText = "\n" + sReport;
  const std::string sWanted = "\n" + sLine + "\n";
  size_t n = 0;
  for (size_t at = sText.find(sWanted); at != std::string::npos; at = sText.find(sWanted, at + 1)) ++n;
  return n;
}

}  // namespace vrxtest
