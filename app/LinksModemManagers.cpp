// The links layer's modem managers for the board (see LinksModemManagers.h).
#include "app/LinksModemManagers.h"

#include "links/modems/ModemConnectionManagement.h"
#include "app/LinksNetworkConfig.h"
#include "app/UsbSerialPortConnection.h"

CLinksModemManagersFactory& CLinksModemManagersFactory::Instance() {
  static CLinksModemManagersFactory s_Factory;
  return s_Factory;
}

IModemConnectionManagement* CLinksModemManagersFactory::CreateModemConnectionManagement() {
  auto* pManager = new AutoDeleteThreadObjectImpl<CModemConnectionManagement>();
  pManager->AddRef();
  return pManager;
}

IUSBSerialPortConnection* CLinksModemManagersFactory::CreateUSBSerialPortConnection() {
  auto* pPort = new AutoDeleteThreadObjectImpl<CUSBSerialPortConnection>();
  pPort->AddRef();
  return pPort;
}

std::unique_ptr<IPPPDaemon> CLinksModemManagersFactory::CreatePPP() {
  return std::unique_ptr<IPPPDaemon>(new CLinksPPPDaemon());
}
