// The modem managers the links layer offers the board's modem threads: the
// AT-command manager, the USB serial ports it talks through and the PPP
// daemon (app/LinksNetworkConfig.h). The QMI manager is not in the tree yet
// (CNoQMIModemManagers in AbsentLayers): its slots give null.
#pragma once

#include "app/ModemManagers.h"

class CLinksModemManagersFactory final : public IModemManagersFactory {
 public:
  // The one factory of the process (stateless, so any thread may call it).
  static CLinksModemManagersFactory& Instance();

  IModemConnectionManagement* CreateModemConnectionManagement() override;
  IQMIConnectionManagement* CreateQMIConnectionManagement() override { return nullptr; }
  IGobiNetDriverInterface* CreateGobiNetDriverInterface() override { return nullptr; }
  IUSBSerialPortConnection* CreateUSBSerialPortConnection() override;
  std::unique_ptr<IPPPDaemon> CreatePPP() override;
};
