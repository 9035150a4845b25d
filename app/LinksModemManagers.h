// The modem managers the links layer offers the board's modem threads: the
// AT-command manager and the USB serial ports it talks through. The QMI
// manager and the PPP daemon are not in the tree yet (CNoQMIModemManagers,
// CNoPPPDaemon in AbsentLayers): their slots give null.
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
  std::unique_ptr<IPPPDaemon> CreatePPP() override { return nullptr; }
};
