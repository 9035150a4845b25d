// The unit's control links as the application reaches them: the binary
// control channels over the named pipes and, in the USB peripheral role,
// the USB gadget, and the manager of accepted device-control connections
// the capture device hands to its RFCOMM server. The links themselves live
// above the application; mediaunit's main makes them and hands them in.
//
// Every call runs on the main thread (start-up and termination).
#pragma once

class CRevarazApplication;
class IConnectionProtocolManagement;
class ISoftwareInstaller;
class ISoftwareUpdates;

class IControlLinks {
 public:
  // Starts the pipe carrier and, when bUSBPeripheral, the USB one, with the
  // application's objects. False when a carrier could not start (logged).
  virtual bool Start(CRevarazApplication& app, bool bUSBPeripheral) = 0;
  // The manager of device-control connections; lives until the links go.
  virtual IConnectionProtocolManagement* GetConnectionsManagement() = 0;
  // The program installer the hub is handed (made by Start; null before);
  // lives until the links go.
  virtual ISoftwareInstaller* GetSoftwareInstaller() = 0;
  // A new software updates map with one reference for the hub (its
  // services factory asks while the hub makes its resources).
  virtual ISoftwareUpdates* CreateSoftwareUpdates() = 0;
  // Ends the carriers and waits for their threads; the pipes are removed.
  // Safe to call more than once, also before Start.
  virtual void Stop() = 0;

 protected:
  ~IControlLinks() = default;
};
