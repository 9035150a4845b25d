// Word access to the board's physical registers (the SoC's GPIO banks, the
// analog-to-digital converter, ...). On the board it is /dev/mem mapped a
// page at a time; on a machine without the board it is a register model
// under the unit's root. Callers see 32-bit reads and writes at physical
// addresses and nothing of what is underneath.
#pragma once

#include <cstdint>

class IPhysicalRegisters {
 public:
  virtual ~IPhysicalRegisters() = default;
  // False when nothing could be opened: reads give 0, writes are skipped.
  virtual bool IsOpen() const = 0;
  virtual uint32_t ReadDWord(uint32_t dwPhysicalAddress) = 0;
  virtual void WriteDWord(uint32_t dwPhysicalAddress, uint32_t dwValue) = 0;
};
