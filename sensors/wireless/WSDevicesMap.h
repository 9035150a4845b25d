// The wireless sensors the dongle has reported, keyed by short address. Each
// good frame updates one device's properties; the changes become dynamic
// input and output ports of the capture device (outputs, inputs, the
// accelerometer, the low-signal alarm). The map times out silent devices,
// pings the dongle's own coordinator, probes the signal of devices that
// asked for it, asks new devices for the properties they have not reported,
// follows a device that changed address and sets a sensor's output port by
// name.
//
// Threads: the receive thread processes frames, the main scheduler's thread
// runs the time-outs, pings and probes, web threads look devices up. The
// map's lock guards the devices, the attached address and the ping
// interval; it is taken before the scheduler's and never held while the
// ports are told. Each scheduled job holds a reference on the map's state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/TransportInterfaces.h"
#include "sensors/wireless/WSDevice.h"

class CCaptureDeviceBehaviorBase;

namespace wsensor {

// Where the sensors' ports go: the capture device's dynamic ports.
class IWSDevicePorts {
 public:
  virtual ~IWSDevicePorts() = default;
  virtual void SetInputPort(const std::wstring& wsName, int iValue, int iNormalValue) = 0;
  virtual void SetOutputPort(const std::wstring& wsName, int iValue) = 0;
  virtual void RemoveInputPort(const std::wstring& wsName) = 0;
  virtual void RemoveOutputPort(const std::wstring& wsName) = 0;
};

// The capture device's ports; holds a reference on the device.
std::shared_ptr<IWSDevicePorts> MakeCaptureDevicePorts(CCaptureDeviceBehaviorBase* pDevice);

class CWSDevicesMapImpl;

class CWSDevicesMap {
 public:
  CWSDevicesMap();
  // Withdraws every port first.
  ~CWSDevicesMap();
  CWSDevicesMap(const CWSDevicesMap&) = delete;
  CWSDevicesMap& operator=(const CWSDevicesMap&) = delete;

  // Set-up; the sender, scheduler and provider are not counted.
  void SetWiredSender(IWiredSender* pSender);
  void SetScheduler(IScheduler* pScheduler);
  void SetConnectionsProvider(INetworkConnectionsProvider* pProvider);
  void SetVRXDevice(CCaptureDeviceBehaviorBase* pDevice);
  void SetPorts(std::shared_ptr<IWSDevicePorts> pPorts);
  void SetLogger(IXMLLogger* pLogger);

  int GetNumDevices();
  // At most iCapacity addresses in ascending order; how many.
  int GetDevices(uint16_t* pAddresses, int iCapacity);
  // The device (also held by the scope) or null.
  CWSDevice* GetDevice(uint16_t usAddress, CStickyScope& scope);
  // The first device (ascending address, not iExcluded; -1 excludes none)
  // whose property has exactly these bytes; held by the scope.
  CWSDevice* FindDeviceWithProperty(int iID, int iLength, const uint8_t* pValue, int iExcluded,
                                    CStickyScope& scope);
  uint16_t GetAttachedAddress();

  // One good frame from the wire (the receive thread).
  void ProcessWiredMessage(const SShortBinaryMessagingHeader_t& header, const uint8_t* pData);
  // Withdraws every device and its ports.
  void Clear();
  // Clear, then lets go of the ports, the logger and every job.
  void ReleaseResources();
  // Sets bit 0x0080 (property 21) or 0x0100 (property 22) of the named
  // port's device; false when no device has a port of that name or the
  // set message did not go out.
  bool SetPortValue(const wchar_t* wszName, int iValue);

 private:
  CStickyPtr<CWSDevicesMapImpl> m_pImpl;
};

}  // namespace wsensor
