// GPIO pins through the SoC's registers.
#include "app/Gpio.h"

#include "core/FunctionState.h"
#include "platform/GpioLayouts.h"

// Reads and drives single pins by turning a pin number into a bank base address plus a bit, then
// touching that bank's registers through m_MemoryAccess. SetRegisterLayout has to come first,
// because until then the layout lookup finds nothing and both Read and Set give up. The lock is
// held across the layout lookup and the register steps, so a layout change cannot fall between
// them.
CGpio::CGpio() : m_iLayout(plat::GPIO_LAYOUT_NONE) {}

CGpio::CGpio(std::unique_ptr<IPhysicalRegisters> pRegisters)
    : m_MemoryAccess(std::move(pRegisters)), m_iLayout(plat::GPIO_LAYOUT_NONE) {}

void CGpio::SetRegisterLayout(int iLayout) {
  CMutexProtection lock(m_mtxLock);
  // The lookup serves as the range check: an index without a layout is stored as GPIO_LAYOUT_NONE.
  m_iLayout = plat::GetGpioRegisterLayout(iLayout) ? iLayout : plat::GPIO_LAYOUT_NONE;
}

int CGpio::GetRegisterLayout() const {
  CMutexProtection lock(m_mtxLock);
  return m_iLayout;
}

uint32_t CGpio::PinIndexToBaseAddress(int iLayout, int& iPin) {
  const plat::SGpioRegisterLayout* pLayout = plat::GetGpioRegisterLayout(iLayout);
  if (!pLayout || !plat::IsGpioPin(iPin)) return 0;
  // The bank has to be taken from the full pin number before the next line reduces iPin to its bit
  // within the bank.
  const uint32_t dwBase = pLayout->m_adwBankBase[iPin / plat::kGpioPinsPerBank];
  iPin %= plat::kGpioPinsPerBank;
  return dwBase;
}

int CGpio::Read(int iPin) {
  FUNC_STATE_ENTRY("GPIO::Rd");
  FUNC_STATE_PARAM(iPin);
  CMutexProtection lock(m_mtxLock);
  const plat::SGpioRegisterLayout* pLayout = plat::GetGpioRegisterLayout(m_iLayout);
  // A copy, because PinIndexToBaseAddress overwrites its argument with the bit number.
  int iBit = iPin;
  const uint32_t dwBase = PinIndexToBaseAddress(m_iLayout, iBit);
  if (!pLayout || !dwBase) return -1;
  return static_cast<int>((m_MemoryAccess.ReadDWord(dwBase + pLayout->m_dwInputData) >> iBit) & 1u);
}

void CGpio::Set(int iPin, int iValue) {
  FUNC_STATE_ENTRY("GPIO::Set");
  FUNC_STATE_PARAM(iPin);
  FUNC_STATE_PARAM(iValue);
  CMutexProtection lock(m_mtxLock);
  const plat::SGpioRegisterLayout* pLayout = plat::GetGpioRegisterLayout(m_iLayout);
  int iBit = iPin;
  const uint32_t dwBase = PinIndexToBaseAddress(m_iLayout, iBit);
  if (!pLayout || !dwBase) return;
  const uint32_t dwMask = 1u << iBit;
  const uint32_t dwDirection = m_MemoryAccess.ReadDWord(dwBase + pLayout->m_dwDirection);
  // A set direction bit means input. With direction 0x0C and bit 3, the mask is 0x08 and 0x04 is
  // written back, so the other pins keep their direction. A pin that is already an output skips
  // this write.
  if (dwDirection & dwMask) m_MemoryAccess.WriteDWord(dwBase + pLayout->m_dwDirection, dwDirection & ~dwMask);
  // The two data registers take a mask of the pins to change, so no read of the other pins' levels
  // is needed.
  m_MemoryAccess.WriteDWord(dwBase + (iValue ? pLayout->m_dwSetData : pLayout->m_dwClearData), dwMask);
}
