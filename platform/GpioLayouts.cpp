// The register tables of the two SoCs' GPIO banks.
#include "platform/GpioLayouts.h"

namespace plat {

namespace {

const SGpioRegisterLayout s_aLayouts[kGpioLayoutCount] = {
    // DM365: the banks lie 0x28 apart inside one register block.
    {{0x01C67010u, 0x01C67038u, 0x01C67060u, 0x01C67088u}, 0x00u, 0x04u, 0x08u, 0x0Cu, 0x10u},
    // The other SoC: one register block per bank.
    {{0x48032000u, 0x4804C000u, 0x481AC000u, 0x481AE000u}, 0x134u, 0x13Cu, 0x194u, 0x190u, 0x138u},
};

}  // namespace

const SGpioRegisterLayout* GetGpioRegisterLayout(int iLayout) {
  if (iLayout < 0 || iLayout >= kGpioLayoutCount) return nullptr;
  return &s_aLayouts[iLayout];
}

}  // namespace plat
