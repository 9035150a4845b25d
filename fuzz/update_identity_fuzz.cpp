// Feeds arbitrary bytes to the update file identification: the .ldr marker
// search, read in pieces whose sizes come from the input, and the first
// line of a package's partition list. The search must find the same
// identity whatever the pieces, and the numbers stay in their ranges.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "control/updates/SoftwareUpdatesMap.h"

namespace {

bool Identify(const uint8_t* pData, size_t uSize, unsigned uSeed, upg::SUpdateIdentity& identity) {
  size_t uPos = 0;
  return upg::IdentifyLoaderImage(
      [&](void* p, int n) {
        // A reader may give fewer bytes than asked only at the end.
        uSeed = uSeed * 1103515245u + 12345u;
        const size_t uCount = std::min<size_t>(static_cast<size_t>(n), uSize - uPos);
        std::memcpy(p, pData + uPos, uCount);
        uPos += uCount;
        return static_cast<int>(uCount);
      },
      identity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 16)) return 0;
  upg::SUpdateIdentity a, b;
  const bool bA = Identify(pData, uSize, 1, a);
  const bool bB = Identify(pData, uSize, uSize > 0 ? pData[0] : 7, b);
  if (bA != bB) __builtin_trap();
  if (bA) {
    if (a.m_iVersion != b.m_iVersion || a.m_iVersion <= 0) __builtin_trap();
    if (a.m_iApplicationType < 0 || a.m_iApplicationType > 13 || a.m_iPlatformType < 0 || a.m_iPlatformType > 24)
      __builtin_trap();
  }
  upg::SUpdateIdentity line;
  if (upg::IdentifyPackageLine(reinterpret_cast<const char*>(pData), uSize, line)) {
    if (line.m_iApplicationType < 1 || line.m_iApplicationType > 12 || line.m_iPlatformType < 0 ||
        line.m_iPlatformType > 23)
      __builtin_trap();
  }
  return 0;
}
