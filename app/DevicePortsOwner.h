// The board's capture device as the owner of its input-ports probe: the
// special states read as ports and the ports' changes, from the main
// scheduler's jobs. Owned by the device.
#pragma once

#include "app/PortsProbe.h"  // IPortsProbeOwner

class CRevarazCaptureDevice;

class CDevicePortsOwner final : public IPortsProbeOwner {
 public:
  explicit CDevicePortsOwner(CRevarazCaptureDevice& device) : m_Device(device) {}
  int GetSpecialStateAsPortValue(int iState) override;
  int HandleInPortValue(int iPortIndex, int iValue) override;

 private:
  CRevarazCaptureDevice& m_Device;
};
