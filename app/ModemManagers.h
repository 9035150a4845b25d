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
#include "links/modems/ModemInterfaces.h"  // the managers' and the QMI device's interfaces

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
