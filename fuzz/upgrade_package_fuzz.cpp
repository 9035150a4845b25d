// Feeds arbitrary bytes to the software upgrade as a whole package (gzip,
// TAR, partition list, signature) against a flash image. The unit lists one
// key whose private half is not kept: no input may change the flash, and
// none may be accepted.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/updates/SoftwareUpgrade.h"
#include "core/UnitPaths.h"
#include "platform/FlashDevice.h"

namespace {

constexpr uint32_t kErase = 128 * 1024;
constexpr uint32_t kFlash = 8 * kErase;

struct SRoot {
  std::string m_sRoot;
  std::string m_sPackage;
  std::string m_sFlash;
  SRoot() {
    char szTemplate[] = "/tmp/vrx_upgrade_fuzz.XXXXXX";
    m_sRoot = mkdtemp(szTemplate);
    mu::SetUnitRoot(m_sRoot);
    m_sFlash = mu::UnitPath(std::string("/dev/mtd5"));
    if (!plat::MakeFlashImage(m_sFlash, kFlash, kErase)) std::abort();
    const std::string sKeys = mu::UnitPath(std::string("/etc/velmarix/data/VRX/UpgradeKeys.txt"));
    (void)std::system(("mkdir -p " + sKeys.substr(0, sKeys.rfind('/'))).c_str());
    FILE* f = std::fopen(sKeys.c_str(), "w");
    if (!f) std::abort();
    std::fputs("33a5dc58efe3c55d0f0b57b3c6ae5e7b2a3a4c3c6a1ae0fb7e14fbd0e27cbe29\n", f);
    std::fclose(f);
    m_sPackage = m_sRoot + "/package.tgz";
  }
  ~SRoot() { (void)std::system(("rm -rf " + m_sRoot).c_str()); }
};

bool FlashErased(const std::string& sPath) {
  std::vector<unsigned char> v(kFlash);
  const int fd = open(sPath.c_str(), O_RDONLY);
  const ssize_t n = fd < 0 ? -1 : pread(fd, v.data(), v.size(), 0);
  if (fd >= 0) close(fd);
  if (n != static_cast<ssize_t>(kFlash)) return false;
  for (unsigned char c : v)
    if (c != 0xFF) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  static SRoot s_Root;
  if (uSize > (1 << 18)) return 0;
  FILE* f = std::fopen(s_Root.m_sPackage.c_str(), "wb");
  if (!f) std::abort();
  if (uSize > 0 && std::fwrite(pData, 1, uSize, f) != uSize) std::abort();
  std::fclose(f);
  CSoftwareUpgrade upgrade(2);
  // Every package needs the signature, which no input can carry.
  if (upgrade.Upgrade(s_Root.m_sPackage.c_str())) __builtin_trap();
  if (!FlashErased(s_Root.m_sFlash)) __builtin_trap();
  return 0;
}
