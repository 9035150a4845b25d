// The GPIO register layouts of the two SoCs the board family uses. Pins run
// from 0 to 127 in four banks of 32; the pin number divided by 32 selects
// the bank, the remainder the bit. A direction bit of 1 makes the pin an
// input on both SoCs. Shared by the GPIO driver of the application and the
// register model that stands in for the SoC here.
#pragma once

#include <cstdint>

namespace plat {

constexpr int kGpioBankCount = 4;
constexpr int kGpioPinsPerBank = 32;
constexpr int kGpioPinCount = kGpioBankCount * kGpioPinsPerBank;

// One row: the bank bases and the register offsets from a bank's base.
struct SGpioRegisterLayout {
  uint32_t m_adwBankBase[kGpioBankCount];
  uint32_t m_dwDirection;
  uint32_t m_dwOutputData;
  uint32_t m_dwSetData;
  uint32_t m_dwClearData;
  uint32_t m_dwInputData;
};

enum EGpioLayout : int32_t {
  GPIO_LAYOUT_NONE = -1,
  GPIO_LAYOUT_DM365 = 0,
  GPIO_LAYOUT_OTHER_SOC = 1,
};
constexpr int kGpioLayoutCount = 2;

// The layout of that index; null for any other index.
const SGpioRegisterLayout* GetGpioRegisterLayout(int iLayout);

inline bool IsGpioPin(int iPin) { return iPin >= 0 && iPin < kGpioPinCount; }

}  // namespace plat
