// What the hub tells a higher layer about one device's presence and ports,
// and the event it records and hands to the monitors for it. The hub
// implements it; the administration's sleep management uses it.
#pragma once

#include "records/CaptureDeviceEvent.h"

class IDeviceStateQueries {
 public:
  // Connected as a local or remote device.
  virtual bool HasDevice(int iDeviceID) = 0;
  // The device's input ports whose last reported value differs from the
  // default in its configuration; 0 for an unknown device.
  virtual int GetNumDeviceInputPortsInAlarmState(int iDeviceID) = 0;
  // Recorded and sent to the monitors (also for a device that is away).
  virtual void DistributeDeviceEvent(const SCaptureDeviceEvent& event) = 0;

 protected:
  ~IDeviceStateQueries() = default;
};
