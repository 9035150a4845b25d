// The board's digital input ports: which GPIO pin (or which special state
// of the capture device) each port reads per hardware version, and which
// ports changed since the last look. The capture device calls Poll from its
// 50 ms job on the main scheduler; the probe has no thread of its own.
//
// Each probe keeps its own last values, starting from the table's initial
// values when the version is set, so a port whose first reading equals its
// initial value reports no change at the first Poll.
#pragma once

#include <cstdint>

#include "core/Locks.h"

class CGpio;

// What the probe asks of its owner, the board's capture device.
class IPortsProbeOwner {
 public:
  // The value of the special state iState (1, 2, ...) read as a port.
  virtual int GetSpecialStateAsPortValue(int iState) = 0;
  // A port changed to iValue.
  virtual int HandleInPortValue(int iPortIndex, int iValue) = 0;

 protected:
  ~IPortsProbeOwner() = default;
};

class CPortsProbeThread {
 public:
  static constexpr int kMaxPorts = 8;

  // Either may be null: without the GPIO every pin reads -1, without the
  // owner special states read -1 and changes go nowhere.
  explicit CPortsProbeThread(IPortsProbeOwner* pOwner = nullptr, CGpio* pGpio = nullptr);
  CPortsProbeThread(const CPortsProbeThread&) = delete;
  CPortsProbeThread& operator=(const CPortsProbeThread&) = delete;

  void SetGPIO(CGpio* pGpio) EXCLUDES(m_mtxLock);
  // Stores the version and selects its row of ports (none for 0, 10 and any
  // version outside the table); the last values start from the row's.
  void SetHWVer(int iHWVer) EXCLUDES(m_mtxLock);
  int GetHWVer() const EXCLUDES(m_mtxLock);
  int GetPortsCount() const EXCLUDES(m_mtxLock);

  // Reads up to iCount ports (limited to the row's), storing each value and
  // whether it differs from the port's last value (either array may be
  // null), and makes it the last value. Returns the count read; an iCount of
  // 0 or less is returned unchanged.
  int GetPortValues(int iCount, int* piValues, bool* pbChanged) EXCLUDES(m_mtxLock);
  // Reads every port and tells the owner of each change, in port order,
  // with no lock held.
  void Poll() EXCLUDES(m_mtxLock);
  // The port's last value; -1 outside 0..count-1.
  int GetLastPortValue(int iIndex) const EXCLUDES(m_mtxLock);
  // Sets the last values of the first iCount ports (limited to the row's).
  void SetPortLastValues(int iCount, const int* piValues) EXCLUDES(m_mtxLock);

  bool Is12VTriggerActive() EXCLUDES(m_mtxLock);
  bool IsPIRInterruptActive() EXCLUDES(m_mtxLock);
  bool IsAccelerometerInterruptActive() EXCLUDES(m_mtxLock);

 private:
  // One port of the table: a GPIO pin, or a negative special state number.
  struct SInputPort {
    int32_t m_iPin;
    int32_t m_iInitialValue;
  };
  struct SInputPortsRow {
    int32_t m_iCount;
    SInputPort m_aPorts[kMaxPorts];
  };
  static const SInputPortsRow s_vipInputPorts[7];
  static int RowOfVersion(int iHWVer);
  // Reads a pin (or special state) with no lock held.
  int ReadPort(int iPin);
  int ReadPin(int iPin) EXCLUDES(m_mtxLock);

  mutable CMutualExclusion m_mtxLock;  // guards everything below
  IPortsProbeOwner* m_pOwner GUARDED_BY(m_mtxLock);
  CGpio* m_pGpio GUARDED_BY(m_mtxLock);
  int32_t m_iHWVer GUARDED_BY(m_mtxLock);
  int32_t m_iRow GUARDED_BY(m_mtxLock);
  int32_t m_iPortsCount GUARDED_BY(m_mtxLock);
  int32_t m_aiLastValues[kMaxPorts] GUARDED_BY(m_mtxLock);
};
