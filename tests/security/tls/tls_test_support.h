// Helpers of the TLS tests: hex texts, and byte strings as uint8_t buffers.
#pragma once

#include <cstdint>
#include <string>

namespace vrxtest {

// Turns byte strings into lower-case hex and back, gives their storage as uint8_t pointers without
// a copy, and fills strings with bytes that depend only on length and seed.
inline std::string Hex(const std::string& s) {
  static const char* s_szDigits = "0123456789abcdef";
  std::string sHex;
  for (unsigned char c : s) {
    sHex += s_szDigits[c >> 4];
    sHex += s_szDigits[c & 15];
  }
  return sHex;
}

inline std::string Unhex(const std::string& sHex) {
  std::string s;
  // | 0x20 folds the case, so "2d" and "2D" both give 2 * 16 + 13 = 45.
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < sHex.size(); i += 2)
    s += static_cast<char>(digit(sHex[i]) * 16 + digit(sHex[i + 1]));
  return s;
}

inline const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(&s[0]); }

// A repeatable byte pattern.
inline std::string Pattern(size_t uiLength, unsigned uiSeed = 1) {
  std::string s(uiLength, '\0');
  uint32_t x = uiSeed * 2654435761u + 12345u;
  for (size_t i = 0; i < uiLength; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the lowest bits of such a generator repeat after a few steps.
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace vrxtest
