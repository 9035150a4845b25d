// Small text helpers the receivers' parsers share: numbers read the way
// the sources write them, bounded by the text they are given.
#pragma once

#include <string>

#include "core/FileInterfaces.h"

namespace msr {

// A reply body in memory, refused (the write fails) past its bound.
class CBoundedBody : public IFileWriter {
 public:
  explicit CBoundedBody(size_t uLimit) : m_uLimit(uLimit) {}
  int Write(void const* pData, int iLength) override {
    if (iLength < 0 || m_sData.size() + static_cast<size_t>(iLength) > m_uLimit) return -1;
    m_sData.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return iLength;
  }
  bool Flush() override { return true; }
  std::string m_sData;

 private:
  const size_t m_uLimit;
};

// The decimal integer at the start of s (after blanks, with an optional
// sign); 0 when there is none; clamped to int.
int TextToInt(const std::string& s);
// The text from iFrom on, or empty when iFrom lies past the end.
inline std::string TextFrom(const std::string& s, size_t iFrom) {
  return iFrom < s.size() ? s.substr(iFrom) : std::string();
}
// Case-sensitive prefix test.
inline bool StartsWith(const std::string& s, const char* szPrefix) {
  return s.compare(0, std::char_traits<char>::length(szPrefix), szPrefix) == 0;
}

}  // namespace msr
