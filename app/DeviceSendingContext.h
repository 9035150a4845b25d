// The board's capture device as the hub's sending-context provider: index
// 0, the device's own sending scheduler ("Remote Media Broadcast"). Owned
// by the device; no state of its own.
#pragma once

#include "messaging/hub/MessagingProtocolManagement.h"  // ISendingContextProvider

class CRevarazCaptureDevice;

class CDeviceSendingContext final : public ISendingContextProvider {
 public:
  explicit CDeviceSendingContext(CRevarazCaptureDevice& device) : m_Device(device) {}
  IScheduler* GetSendingScheduler(int& iIndex) override;

 private:
  CRevarazCaptureDevice& m_Device;
};
