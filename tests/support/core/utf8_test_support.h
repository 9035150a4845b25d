// Generated UTF-8 for the decoder and XML tests: one ill-formed sequence of
// each kind a strict reader must refuse, and characters that XML text may
// carry. The bytes are written here by hand, never by the code under test.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace vrxtest {

inline int RandomIn(std::mt19937& rng, int iLow, int iHigh) {
  return std::uniform_int_distribution<int>(iLow, iHigh)(rng);
}

// The UTF-8 bytes of one code point (any value up to 0x1FFFFF, surrogates
// included, so that ill-formed forms can be made on purpose).
inline std::string Utf8Bytes(uint32_t u) {
  std::string s;
  if (u < 0x80) {
    s += static_cast<char>(u);
  } else if (u < 0x800) {
    s += static_cast<char>(0xC0 | (u >> 6));
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    s += static_cast<char>(0xE0 | (u >> 12));
    s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (u >> 18));
    s += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  }
  return s;
}

// One ill-formed sequence: a stray continuation byte, an overlong form of
// two, three or four bytes (often of an ASCII character such as '<'), a
// surrogate, a value above U+10FFFF, a byte that leads nothing, a valid
// sequence cut short, or a lead followed by an ASCII byte.
inline std::string RandomIllFormedUtf8(std::mt19937& rng) {
  auto Byte = [&rng](int iLow, int iHigh) { return static_cast<char>(RandomIn(rng, iLow, iHigh)); };
  auto Cont = [&Byte]() { return Byte(0x80, 0xBF); };
  static const char s_acMarkup[] = "<>/&\"'=;";
  const uint32_t uAscii = static_cast<unsigned char>(s_acMarkup[RandomIn(rng, 0, 7)]);
  std::string s;
  switch (RandomIn(rng, 0, 10)) {
    case 0: s = {Cont()}; break;
    case 1: s = {Byte(0xC0, 0xC1), Cont()}; break;
    case 2: s = {static_cast<char>(0xC0 | (uAscii >> 6)), static_cast<char>(0x80 | (uAscii & 0x3F))}; break;
    case 3: s = {'\xE0', Byte(0x80, 0x9F), Cont()}; break;
    case 4: s = {'\xE0', static_cast<char>(0x80 | (uAscii >> 6)), static_cast<char>(0x80 | (uAscii & 0x3F))}; break;
    case 5: s = {'\xF0', Byte(0x80, 0x8F), Cont(), Cont()}; break;
    case 6: s = Utf8Bytes(static_cast<uint32_t>(RandomIn(rng, 0xD800, 0xDFFF))); break;
    case 7: s = Utf8Bytes(static_cast<uint32_t>(RandomIn(rng, 0x110000, 0x1FFFFF))); break;
    case 8: s = {Byte(0xF5, 0xFF), Cont(), Cont(), Cont()}; break;
    case 9: {
      uint32_t u = static_cast<uint32_t>(RandomIn(rng, 0x80, 0x10FFFF));
      if (u >= 0xD800 && u <= 0xDFFF) u = 0xE9;
      s = Utf8Bytes(u);
      s.resize(static_cast<size_t>(RandomIn(rng, 1, static_cast<int>(s.size()) - 1)));
      break;
    }
    default: s = {Byte(0xC2, 0xF4), Byte(0x20, 0x7E)}; break;
  }
  return s;
}

// A character XML may carry raw in text and attribute values, other than
// markup and white space: letters, and characters from every UTF-8 length
// up to U+10FFFF (no controls, surrogates, U+FFFE or U+FFFF).
inline uint32_t RandomXMLCharacter(std::mt19937& rng) {
  static const uint32_t s_auEdges[] = {0x85, 0xA0, 0xE9, 0x7FF, 0x800, 0xD7FF, 0xE000,
                                       0xFFFD, 0x10000, 0x1F600, 0x10FFFD, 0x10FFFF};
  switch (RandomIn(rng, 0, 4)) {
    case 0: return static_cast<uint32_t>(RandomIn(rng, 'a', 'z'));
    case 1: return static_cast<uint32_t>(RandomIn(rng, 0xA0, 0xD7FF));
    case 2: return static_cast<uint32_t>(RandomIn(rng, 0xE000, 0xFFFD));
    case 3: return static_cast<uint32_t>(RandomIn(rng, 0x10000, 0x10FFFF));
    default: return s_auEdges[RandomIn(rng, 0, sizeof s_auEdges / sizeof *s_auEdges - 1)];
  }
}

}  // namespace vrxtest
