// The software upgrade's verify-only pass: a signed 32 MiB package whose
// one image already equals the flash (the signature checked, the image
// compared in 128 KiB pieces, nothing erased or written), against the
// shell's way of doing the same comparison, `tar -xzOf pkg img | cmp -
// flash`, on the same files. BM_UpgradeVerifyOnlyOverTarCmp alternates the
// two in one run and reports the time ratio ours/theirs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "control/updates/SoftwareUpgrade.h"
#include "core/UnitPaths.h"
#include "platform/FlashDevice.h"

namespace {

constexpr uint32_t kErase = 128 * 1024;
constexpr uint32_t kFlash = 256 * kErase;  // 32 MiB

struct SUpgradeFiles {
  SUpgradeFiles() {
    char acTemplate[] = "/tmp/vrx_upgrade_bench.XXXXXX";
    if (mkdtemp(acTemplate) == nullptr) std::abort();
    m_sDir = acTemplate;
    mu::SetUnitRoot(m_sDir);
    m_sFlash = mu::UnitPath(std::string("/dev/mtd5"));
    if (!plat::MakeFlashImage(m_sFlash, kFlash, kErase)) std::abort();
    // Firmware-like bytes: runs of text and random words, compressible by
    // about half as images are.
    const std::string sScript =
        "cd " + m_sDir + " && mkdir -p w etc/velmarix/data/VRX && cd w"
        " && python3 -c \"import random,sys;random.seed(1);o=bytearray()\n"
        "while len(o)<" + std::to_string(kFlash) + ":o+=b'kernel module table ' if random.random()<0.5 else random.randbytes(24)\n"
        "sys.stdout.buffer.write(bytes(o[:" + std::to_string(kFlash) + "]))\" > image.bin"
        " && cp image.bin " + m_sFlash +
        " && printf '1.0.0.1 Device_Application Linux_REVARAZ_v2 d\\n0x00000000 image.bin\\n' > partitions.txt"
        " && openssl genpkey -algorithm ed25519 -out k.pem 2>/dev/null"
        " && openssl pkey -in k.pem -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'"
        " > ../etc/velmarix/data/VRX/UpgradeKeys.txt"
        " && cat partitions.txt image.bin | openssl dgst -sha512 -binary > d"
        " && openssl pkeyutl -sign -rawin -inkey k.pem -in d -out partitions.sig"
        " && tar --format=gnu -cf - partitions.txt image.bin partitions.sig | gzip -6 > ../package.tgz";
    if (std::system(sScript.c_str()) != 0) std::abort();
    m_sPackage = m_sDir + "/package.tgz";
  }
  ~SUpgradeFiles() { (void)std::system(("rm -rf " + m_sDir).c_str()); }
  std::string m_sDir, m_sFlash, m_sPackage;
};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_UpgradeVerifyOnlyOverTarCmp(benchmark::State& state) {
  static SUpgradeFiles s_Files;
  const std::string sTheirs = "tar -xzOf " + s_Files.m_sPackage + " image.bin | cmp - " + s_Files.m_sFlash;
  double dOurs = 0, dTheirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    CSoftwareUpgrade upgrade(2);
    if (!upgrade.Upgrade(s_Files.m_sPackage.c_str()) || upgrade.GetBytesVerified() != kFlash) {
      state.SkipWithError("the upgrade did not verify the image");
      break;
    }
    dOurs += Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    if (std::system(sTheirs.c_str()) != 0) {
      state.SkipWithError("tar | cmp failed");
      break;
    }
    dTheirs += Seconds(t0);
  }
  state.counters["ours_s"] = benchmark::Counter(dOurs / static_cast<double>(state.iterations()));
  state.counters["tar_cmp_s"] = benchmark::Counter(dTheirs / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(dTheirs > 0 ? dOurs / dTheirs : 0);
}
BENCHMARK(BM_UpgradeVerifyOnlyOverTarCmp)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
