// The modem managers the links layer offers the board's modem threads: the
// AT-command manager, the USB serial ports it talks through, the PPP daemon
// (app/LinksNetworkConfig.h), and the QMI manager with its driver interface
// (whose AT port is one of these USB serial ports).
#pragma once

#include "app/ModemManagers.h"

class CLinksModemManagersFactory final : public IModemManagersFactory {
 public:
  // The one factory of the process (stateless, so any thread may call it).
  static CLinksModemManagersFactory& Instance();

  IModemConnectionManagement* CreateModemConnectionManagement() override;
  IQMIConnectionManagement* CreateQMIConnectionManagement() override;
  IGobiNetDriverInterface* CreateGobiNetDriverInterface() override;
  IUSBSerialPortConnection* CreateUSBSerialPortConnection() override;
  std::unique_ptr<IPPPDaemon> CreatePPP() override;
};
