// Arbitrary bytes as a multipart form body (the first byte picks the
// boundary's length): every part found lies inside the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/http/MultipartForm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  const size_t uBoundary = pData[0] % 16;
  if (uSize < 1 + uBoundary) return 0;
  const std::string sBoundary(reinterpret_cast<const char*>(pData + 1), uBoundary);
  const std::string sBody(reinterpret_cast<const char*>(pData + 1 + uBoundary), uSize - 1 - uBoundary);
  CMultipartFormParser parser;
  (void)parser.FromBuffer(sBody.data(), static_cast<int>(sBody.size()), sBoundary);
  for (const SFormPart& part : parser.GetParts()) {
    if (part.m_iLength < 0 || part.m_pData < sBody.data() ||
        part.m_pData + part.m_iLength > sBody.data() + sBody.size())
      __builtin_trap();
    if (parser.FindPartByName(part.m_sName) == nullptr) __builtin_trap();
  }
  return 0;
}
