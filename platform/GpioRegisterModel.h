// The stand-in for the SoC's GPIO banks on a machine without the board.
//
// The state of the 128 pins lives in a small file under the unit's root,
// mapped shared, so that a person or a test (scripts/gpio_model.py) drives
// the inputs and reads the outputs from outside while the unit runs. File
// layout, little-endian 32-bit words: the magic "VRXGPIO1" (8 bytes), the
// format version 1, the bank count 4, then per bank four words: direction
// (1 = input), output data, external input level, reserved.
//
// The registers of both GPIO layouts (platform/GpioLayouts.h) act on the same
// banks with the SoC's semantics: the set and clear registers change only
// the bits given, the input data register shows the output data of output
// pins and the external level of input pins. At first start every pin is an
// input held high (the board's pull-ups) but the wake-up interrupt lines
// 71, 80 and 91, which rest low: a board switched on at rest. Every output 0.
//
// Every pin write (set, clear, output data) and every change of direction
// is appended to a trace file, one line each ("pin 37 1", "pin 37 output");
// the trace is moved to
// "<trace>.old" when it passes 1 MiB, so a long run keeps it bounded.
// Addresses outside the GPIO banks read 0 and ignore writes.
#pragma once

#include <cstdint>
#include <string>

#include "core/Locks.h"
#include "platform/PhysicalRegisters.h"

class CGpioRegisterModel final : public IPhysicalRegisters {
 public:
  // Opens the model file, creating it (and its folder) when absent or not a
  // model, and the trace. IsOpen() tells whether the model file is usable.
  CGpioRegisterModel(const std::string& sModelPath, const std::string& sTracePath);
  ~CGpioRegisterModel() override;
  CGpioRegisterModel(const CGpioRegisterModel&) = delete;
  CGpioRegisterModel& operator=(const CGpioRegisterModel&) = delete;

  // The model's places under the unit's root.
  static std::string DefaultModelPath();
  static std::string DefaultTracePath();

  bool IsOpen() const override { return m_pWords != nullptr; }
  uint32_t ReadDWord(uint32_t dwPhysicalAddress) override EXCLUDES(m_mtxLock);
  void WriteDWord(uint32_t dwPhysicalAddress, uint32_t dwValue) override EXCLUDES(m_mtxLock);

  // The outside world: drives the external level of a pin (0 or non-zero);
  // false for a pin outside 0..127 or a closed model.
  bool DriveInput(int iPin, int iLevel) EXCLUDES(m_mtxLock);
  // The level the board drives on an output pin; -1 for an input pin, a
  // pin outside 0..127 or a closed model.
  int GetOutputLevel(int iPin) EXCLUDES(m_mtxLock);

 private:
  enum ERegister { REG_NONE, REG_DIRECTION, REG_OUTPUT, REG_SET, REG_CLEAR, REG_INPUT };
  static ERegister Decode(uint32_t dwPhysicalAddress, int& iBank);
  uint32_t Load_Unprotected(int iBank, int iWord) REQUIRES(m_mtxLock);
  void Store_Unprotected(int iBank, int iWord, uint32_t dwValue) REQUIRES(m_mtxLock);
  // Stores the bank's new output data, tracing each written pin, or its new
  // direction, tracing each changed pin.
  void ChangeOutput_Unprotected(int iBank, uint32_t dwNew, uint32_t dwWritten) REQUIRES(m_mtxLock);
  void ChangeDirection_Unprotected(int iBank, uint32_t dwNew) REQUIRES(m_mtxLock);
  void Trace_Unprotected(const char* szLine, int iLength) REQUIRES(m_mtxLock);

  CMutualExclusion m_mtxLock;  // guards the mapped words and the trace
  std::string m_sTracePath;
  int m_fdModel = -1;
  int m_fdTrace GUARDED_BY(m_mtxLock) = -1;
  uint32_t* m_pWords = nullptr;  // the mapped file; set once by the constructor
};
