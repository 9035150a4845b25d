// A Range header against a resource size: the answer must name bytes of
// the resource, at least one for a partial answer, and the whole of it for
// a whole one. Input: 4 bytes of size (little-endian), then the header.
#include <cstddef>
#include <cstdint>
#include <string>

#include "messaging/connection/MessagingConnectionContext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 4) return 0;
  const uint64_t ullSize = static_cast<uint64_t>(pData[0]) | (static_cast<uint64_t>(pData[1]) << 8) |
                           (static_cast<uint64_t>(pData[2]) << 16) | (static_cast<uint64_t>(pData[3]) << 24);
  const std::string sRange(reinterpret_cast<const char*>(pData + 4), nSize - 4);
  uint64_t ullFirst = 0;
  uint64_t ullCount = 0;
  switch (CMessagingConnnectionContext::ResolveHTTPRange(sRange, ullSize, ullFirst, ullCount)) {
    case CMessagingConnnectionContext::HRA_WHOLE:
      if (ullFirst != 0 || ullCount != ullSize) __builtin_trap();
      break;
    case CMessagingConnnectionContext::HRA_PARTIAL:
      if (ullCount == 0 || ullFirst >= ullSize || ullCount > ullSize - ullFirst) __builtin_trap();
      if (ullFirst == 0 && ullCount == ullSize) __builtin_trap();
      break;
    case CMessagingConnnectionContext::HRA_UNSATISFIABLE:
      break;
    default:
      __builtin_trap();
  }
  // The explicit form never gives a count past the last byte it named.
  uint64_t ullParsedFirst = 0;
  uint64_t ullParsedCount = 0;
  if (CMessagingConnnectionContext::ParseHTTPRange(sRange, ullParsedFirst, ullParsedCount) && ullParsedCount != 0 &&
      ullParsedCount - 1 > UINT64_MAX - ullParsedFirst)
    __builtin_trap();
  return 0;
}
