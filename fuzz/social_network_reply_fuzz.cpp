// The social-network service's answer: any body either names no address or
// an address of printable ASCII that the pushes speak.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/pages/BuiltInPages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > 65536) return 0;
  std::string sAddress;
  std::wstring wsProblem;
  if (!CBuiltInWebPages::ParseSocialNetwork1Reply(pData, static_cast<int>(uSize), sAddress, wsProblem)) {
    if (!sAddress.empty() || wsProblem.empty()) __builtin_trap();
    return 0;
  }
  if (sAddress.size() <= 7) __builtin_trap();
  const std::string sScheme = sAddress.substr(0, 7);
  if (sScheme != "rtmp://" && sScheme != "rtsp://" && sScheme != "http://") __builtin_trap();
  for (unsigned char c : sAddress)
    if (c <= 0x20 || c >= 0x7f) __builtin_trap();
  return 0;
}
