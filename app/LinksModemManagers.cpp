// The links layer's modem managers for the board (see LinksModemManagers.h).
#include "app/LinksModemManagers.h"

#include "links/modems/GobiNetDriverInterface.h"
#include "links/modems/ModemConnectionManagement.h"
#include "links/modems/QMIConnectionManagement.h"
#include "app/LinksNetworkConfig.h"
#include "app/UsbSerialPortConnection.h"

// The static is built on the first call, and C++ makes that first construction safe when several
// threads arrive together.
CLinksModemManagersFactory& CLinksModemManagersFactory::Instance() {
  static CLinksModemManagersFactory s_Factory;
  return s_Factory;
}

IModemConnectionManagement* CLinksModemManagersFactory::CreateModemConnectionManagement() {
  // The AddRef takes the reference that the caller then owns and must give up with Release.
  auto* pManager = new AutoDeleteThreadObjectImpl<CModemConnectionManagement>();
  pManager->AddRef();
  return pManager;
}

IQMIConnectionManagement* CLinksModemManagersFactory::CreateQMIConnectionManagement() {
  auto* pManager = new AutoDeleteThreadObjectImpl<CQMIConnectionManagement>();
  pManager->AddRef();
  return pManager;
}

IGobiNetDriverInterface* CLinksModemManagersFactory::CreateGobiNetDriverInterface() {
  // The driver gets a maker instead of a finished port. The lambda keeps the factory's this
  // pointer, so the factory must outlive the driver; the static one from Instance() lasts until
  // process exit.
  auto* pDriver = new AutoDeleteThreadObjectImpl<CGobiNetDriverInterface>(
      [this]() -> IUSBSerialPortConnection* { return CreateUSBSerialPortConnection(); });
  pDriver->AddRef();
  return pDriver;
}

IUSBSerialPortConnection* CLinksModemManagersFactory::CreateUSBSerialPortConnection() {
  auto* pPort = new AutoDeleteThreadObjectImpl<CUSBSerialPortConnection>();
  pPort->AddRef();
  return pPort;
}

// Unlike the reference-counted objects above, the daemon has a single owner and goes with the
// returned pointer.
std::unique_ptr<IPPPDaemon> CLinksModemManagersFactory::CreatePPP() {
  return std::unique_ptr<IPPPDaemon>(new CLinksPPPDaemon());
}
