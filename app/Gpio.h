// The board's GPIO pins, read and driven through the SoC's GPIO registers.
//
// The register layout (platform/GpioLayouts.h) is unknown until the capture
// device sets it from the hardware context; before that Read gives -1 and
// Set does nothing. Pins outside 0..127 read -1 and set nothing. Without
// physical memory every read gives 0 and every write is skipped.
//
// One lock covers the layout, each register access and the direction
// read-modify-write of Set, so the main thread, the watchdog pulse, the
// ports probe and the LED jobs may share one object.
#pragma once

#include <cstdint>
#include <memory>

#include "app/MemoryAccess.h"
#include "core/Locks.h"

class CGpio {
 public:
  // Opens the physical registers chosen at start-up (CMemoryAccess).
  CGpio();
  // Uses the given backend; for tests and stand-ins.
  explicit CGpio(std::unique_ptr<IPhysicalRegisters> pRegisters);
  CGpio(const CGpio&) = delete;
  CGpio& operator=(const CGpio&) = delete;

  // The layout index of the hardware context (0 or 1); any other value
  // leaves no layout.
  void SetRegisterLayout(int iLayout) EXCLUDES(m_mtxLock);
  int GetRegisterLayout() const EXCLUDES(m_mtxLock);

  // 0 or 1 from the bank's input data register; -1 without a layout or for
  // a pin outside 0..127.
  int Read(int iPin) EXCLUDES(m_mtxLock);
  // Makes the pin an output when it is an input, then writes its bit to the
  // set-data register (iValue non-zero) or the clear-data register.
  void Set(int iPin, int iValue) EXCLUDES(m_mtxLock);

  // The bank base of the pin in that layout, replacing iPin by its bit
  // number; 0 (and iPin unchanged) for an unknown layout or a pin outside
  // 0..127.
  static uint32_t PinIndexToBaseAddress(int iLayout, int& iPin);

  bool IsMemoryOpen() const { return m_MemoryAccess.IsOpen(); }

 private:
  mutable CMutualExclusion m_mtxLock;  // guards the layout and every register step
  CMemoryAccess m_MemoryAccess;
  int32_t m_iLayout GUARDED_BY(m_mtxLock);
};
