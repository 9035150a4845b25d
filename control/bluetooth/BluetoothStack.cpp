// The unit's Bluetooth host (see BluetoothStack.h).
#include "control/bluetooth/BluetoothStack.h"

#include "control/bluetooth/AttServer.h"
#include "control/bluetooth/BTEventsHandler.h"
#include "control/bluetooth/BTHostControl.h"
#include "control/bluetooth/BTLocalDevice.h"
#include "control/bluetooth/BTLog.h"
#include "control/bluetooth/SDPServer.h"
#include "core/Sticky.h"

namespace BT {

// Makes the Bluetooth objects and lends each the one socket provider, which is created at first
// use and owned here, so the stack must outlive them. The local device and the two kinds of server
// go out as raw pointers carrying a reference for the caller. Servers are started first, and null
// is returned if that fails.
btsock::IBluetoothSockets& CStack::Sockets() {
  if (!m_pSockets) m_pSockets = btsock::OpenBluetoothSockets();
  return *m_pSockets;
}

std::unique_ptr<CBTHostControlInterface> CStack::CreateHostControlInterface() {
  return std::unique_ptr<CBTHostControlInterface>(new CHostControlInterface(Sockets()));
}

CBTLocalDevice* CStack::CreateLocalDevice() {
  CBTLocalDevice* pDevice = new AutoDeleteThreadObjectImpl<CLocalDevice>(Sockets());
  pDevice->AddRef();
  return pDevice;
}

IAttServer* CStack::CreateAttServer(CBTLocalDevice* pDevice, CSocketTrafficListener* pListener) {
  CLocalDevice* pLocal = dynamic_cast<CLocalDevice*>(pDevice);
  const int iDevice = pLocal ? pLocal->GetDeviceID() : -1;
  btsock::SDeviceInfo info{};
  // wDevice is unsigned and would turn -1 into 65535; 0 fills it instead, and the iDevice test
  // below returns before it is used.
  info.wDevice = static_cast<uint16_t>(iDevice < 0 ? 0 : iDevice);
  CHostControlInterface control(Sockets());
  // The order matters: without an adapter number the control socket is not opened, and
  // info.abAddress is used only after the query returned 0.
  if (iDevice < 0 || !control.Open() || control.GetDeviceInformation(info) != 0) {
    Log("Cannot get device information for ID %d", iDevice);
    return nullptr;
  }
  control.Close();
  CStickyPtr<CBTTwoAttServers> pServers(new AutoDeleteThreadObjectImpl<CBTTwoAttServers>(Sockets(), pListener, info.abAddress));
  if (!pServers->Start()) {
    // The servers hold the pair: closed, they let it go with this reference.
    pServers->Disconnect();
    return nullptr;
  }
  // pServers drops its own reference on return; this one keeps the pair alive for the caller.
  pServers->AddRef();
  return pServers.Get();
}

ISDPServer* CStack::CreateSDPServer(CSocketTrafficListener* pListener) {
  CStickyPtr<CBTSDPServer> pServer(new AutoDeleteThreadObjectImpl<CBTSDPServer>(Sockets(), pListener));
  if (!pServer->Start()) return nullptr;
  pServer->AddRef();
  return pServer.Get();
}

ISocketTrafficHandler* CStack::CreateEventsHandler(CBTLocalDevice* pDevice) {
  // Only a device of this stack knows its adapter.
  CLocalDevice* pLocal = dynamic_cast<CLocalDevice*>(pDevice);
  if (!pLocal || pLocal->GetDeviceID() < 0) return nullptr;
  return BT::CreateEventsHandler(Sockets(), pLocal->GetDeviceID());
}

}  // namespace BT
