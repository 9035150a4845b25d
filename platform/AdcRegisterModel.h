// The stand-in for the SoC's analog-to-digital converter on a machine
// without the board.
//
// The raw value of each of the six channels and the converter's busy bit
// live in a small file under the unit's root, which a person or a test
// changes while the unit runs. File layout, little-endian 32-bit words: the
// magic "VRXADC01" (8 bytes), the format version 1, the channel count 6,
// the six raw values (low 10 bits used), then the busy word (non-zero: the
// converter never finishes a conversion). At first start every channel
// reads 0 and the converter is idle.
//
// Registers: control (writing 1 starts a conversion; bit 7 reads 1 while
// the busy word is set), clock divider and channel select (kept, not used),
// the data word of each channel. Other addresses read 0 and ignore writes.
#pragma once

#include <cstdint>
#include <string>

#include "core/Locks.h"
#include "platform/PhysicalRegisters.h"

namespace plat {
constexpr uint32_t kAdcControl = 0x01C23C00u;
constexpr uint32_t kAdcClockDivider = 0x01C23C10u;
constexpr uint32_t kAdcChannelSelect = 0x01C23C14u;
constexpr uint32_t kAdcData0 = 0x01C23C18u;  // channel n at + 4 * n
constexpr uint32_t kAdcBusyBit = 0x80u;
constexpr int kAdcChannelCount = 6;
}  // namespace plat

class CAdcRegisterModel final : public IPhysicalRegisters {
 public:
  // Opens the model file, creating it (and its folder) when absent or not a
  // model. IsOpen() tells whether it is usable.
  explicit CAdcRegisterModel(const std::string& sModelPath);
  ~CAdcRegisterModel() override;
  CAdcRegisterModel(const CAdcRegisterModel&) = delete;
  CAdcRegisterModel& operator=(const CAdcRegisterModel&) = delete;

  // The model's place under the unit's root.
  static std::string DefaultModelPath();

  bool IsOpen() const override { return m_fdModel >= 0; }
  uint32_t ReadDWord(uint32_t dwPhysicalAddress) override EXCLUDES(m_mtxLock);
  void WriteDWord(uint32_t dwPhysicalAddress, uint32_t dwValue) override EXCLUDES(m_mtxLock);

  // The outside world: the raw value a channel converts to (false for a
  // channel outside 0..5 or a closed model), and the stuck converter.
  bool SetChannelValue(int iChannel, uint32_t dwRaw);
  bool SetBusy(bool bBusy);
  // The channel select last written, and the conversions started so far.
  uint32_t GetChannelSelect() EXCLUDES(m_mtxLock);
  int GetConversionsStarted() EXCLUDES(m_mtxLock);

 private:
  uint32_t LoadWord(int iWord) const;
  bool StoreWord(int iWord, uint32_t dwValue);

  CMutualExclusion m_mtxLock;  // guards the written registers below
  int m_fdModel = -1;          // set once by the constructor
  uint32_t m_dwClockDivider GUARDED_BY(m_mtxLock) = 0;
  uint32_t m_dwChannelSelect GUARDED_BY(m_mtxLock) = 0;
  int m_iConversionsStarted GUARDED_BY(m_mtxLock) = 0;
};
