// The board's capture device as its objects' common context (the
// watchdog's, for one): the hardware context, the pins and the main
// scheduler. Owned by the device.
#pragma once

#include "app/BoardObjectInterfaces.h"  // ICommonContext

class CRevarazCaptureDevice;

class CDeviceCommonContext final : public ICommonContext {
 public:
  explicit CDeviceCommonContext(CRevarazCaptureDevice& device) : m_Device(device) {}
  CHardwareContext* GetHardwareContext() override;
  CGpio* GetGPIO() override;
  IScheduler* GetScheduler() override;

 private:
  CRevarazCaptureDevice& m_Device;
};
