// The USB wireless-sensor dongle's driver and web pages ("DIVU") as the
// board's capture device wires them: the sensors layer makes the extension
// through the factory the application hands the device; the device gives it
// its wire (the dongle's device file) and starts its receive thread.
#pragma once

#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/Sticky.h"
#include "core/TransportInterfaces.h"  // INetworkConnectionsProvider
#include "core/WebInterfaces.h"
#include "device/behaviour/SensorInterfaces.h"  // ISetPortValueByName
#include "transport/ConnectionInterfaces.h"     // IConnection

class CCaptureDeviceBehaviorBase;
class IHubBase;
class IScheduler;

// The counted objects it is given (hub, wire, logger) it references itself
// for as long as it keeps them; the device and the provider outlive it.
class IWirelessSensorExtension : public virtual ISticky {
 public:
  virtual void SetCaptureDevice(CCaptureDeviceBehaviorBase* pDevice) = 0;
  // The hub and its main scheduler, on which the sensors' jobs run.
  virtual void SetMessagingProtocol(IHubBase* pHub, IScheduler* pMainScheduler) = 0;
  virtual void SetConnectionsProvider(INetworkConnectionsProvider* pProvider) = 0;
  // The dongle's connection (the device keeps one reference too).
  virtual void SetWireConnection(IConnection* pConnection) = 0;
  virtual void SetLogger(IXMLLogger* pLogger) = 0;
  // Starts the "receive from wire" thread; false when it did not start.
  virtual bool Start() = 0;
  virtual void Close() = 0;
  // Its faces as a web extension and as the setter of the sensors' ports.
  virtual IWebServerExtension* GetWebExtension() = 0;
  // The dongle's statistics line ("\r\n" ended); the characters written.
  virtual int ResourcesReport(char* /*szBuffer*/, int /*iSize*/) { return 0; }
  virtual ISetPortValueByName* GetPortValueSetter() = 0;

 protected:
  ~IWirelessSensorExtension() override = default;
};

class IWirelessSensorExtensionFactory {
 public:
  // A new extension with one reference for the caller; null when none.
  virtual IWirelessSensorExtension* CreateWirelessSensorExtension() = 0;

 protected:
  ~IWirelessSensorExtensionFactory() = default;
};
