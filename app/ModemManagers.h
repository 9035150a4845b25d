// The modem managers as the board's modem threads see them. The managers
// themselves (the AT-command manager with its PPP daemon, the QMI manager
// with its driver interface, the USB serial ports they talk through) belong
// to the links layer; the board reaches them only through these interfaces
// and a factory the application hands it. Without a factory the modems are
// found and logged, and no manager runs.
//
// Counted objects (ISticky) come from the factory with one reference for the
// caller. The factory is called on the main thread and on the modem
// threads, so its implementation must be thread-safe.
#pragma once

#include <memory>
#include <string>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "links/modems/ModemInterfaces.h"  // the AT manager's interfaces

class ISocketTrafficListener;

// The QMI device as the QMI manager sees it.
class IQMIModemInterface : public virtual ISticky {
 protected:
  ~IQMIModemInterface() override = default;
};

class IQMIConnectionManagement : public IModemManagementBase {
 public:
  // Null detaches the manager from its device.
  virtual void SetModemInterface(IQMIModemInterface* pInterface) = 0;

 protected:
  ~IQMIConnectionManagement() override = default;
};

// The QMI driver's device interface of one modem.
class IGobiNetDriverInterface : public IQMIModemInterface {
 public:
  virtual void SetSocketListener(ISocketTrafficListener* pListener) = 0;
  virtual void SetATPortPath(const std::string& sPath) = 0;
  virtual void SetModemType(EModemDeviceType eType) = 0;
  // Chooses the QMI device of that instance (0 for the first QMI modem).
  virtual void SetInstanceIndex(int iIndex) = 0;
  virtual void SetConnectionManagement(IQMIConnectionManagement* pManager) = 0;
  virtual void ReleaseAllResources() = 0;

 protected:
  ~IGobiNetDriverInterface() override = default;
};

// Makes the managers' objects; each counted one comes with one reference,
// null when it cannot be made.
class IModemManagersFactory {
 public:
  virtual IModemConnectionManagement* CreateModemConnectionManagement() = 0;
  virtual IQMIConnectionManagement* CreateQMIConnectionManagement() = 0;
  virtual IGobiNetDriverInterface* CreateGobiNetDriverInterface() = 0;
  virtual IUSBSerialPortConnection* CreateUSBSerialPortConnection() = 0;
  virtual std::unique_ptr<IPPPDaemon> CreatePPP() = 0;

 protected:
  ~IModemManagersFactory() = default;
};
