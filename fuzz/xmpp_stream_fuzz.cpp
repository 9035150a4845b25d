// Feeds arbitrary bytes to the push-messaging client's stream tokenizer in
// pieces whose sizes come from the input, and checks that it gives the same
// events and texts as when the same bytes arrive at once, and that a text
// never exceeds the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "messaging/hub/XMPPTagReader.h"

namespace {

constexpr size_t kLimit = 4096;

std::vector<std::string> Run(const uint8_t* pData, size_t uSize, size_t uPiece) {
  CXMPPTagReader reader(kLimit);
  std::vector<std::string> vEvents;
  size_t uPos = 0;
  while (uPos < uSize) {
    const size_t uLength = std::min(uPiece, uSize - uPos);
    CXMPPTagReader::EEvent eEvent;
    const size_t uUsed = reader.Feed(reinterpret_cast<const char*>(pData + uPos), uLength, eEvent);
    if (uUsed == 0 && eEvent != CXMPPTagReader::XE_ERROR) __builtin_trap();
    uPos += uUsed;
    if (reader.Text().size() > kLimit + 1) __builtin_trap();
    if (eEvent == CXMPPTagReader::XE_NONE) continue;
    vEvents.push_back(std::to_string(eEvent) + ":" + reader.Text());
    reader.ClearText();
    if (eEvent == CXMPPTagReader::XE_ERROR) break;
  }
  return vEvents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  const size_t uPiece = 1 + pData[0] % 16;
  if (Run(pData + 1, uSize - 1, uPiece) != Run(pData + 1, uSize - 1, uSize)) __builtin_trap();
  return 0;
}
