// The unit's Bluetooth host (see BluetoothStack.h).
#include "control/bluetooth/BluetoothStack.h"

#include "control/bluetooth/BTEventsHandler.h"
#include "control/bluetooth/BTHostControl.h"
#include "control/bluetooth/BTLocalDevice.h"
#include "core/Sticky.h"

namespace BT {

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

IAttServer* CStack::CreateAttServer(CBTLocalDevice*, CSocketTrafficListener*) { return nullptr; }

ISDPServer* CStack::CreateSDPServer(CSocketTrafficListener*) { return nullptr; }

ISocketTrafficHandler* CStack::CreateEventsHandler(CBTLocalDevice* pDevice) {
  // Only a device of this stack knows its adapter.
  CLocalDevice* pLocal = dynamic_cast<CLocalDevice*>(pDevice);
  if (!pLocal || pLocal->GetDeviceID() < 0) return nullptr;
  return BT::CreateEventsHandler(Sockets(), pLocal->GetDeviceID());
}

}  // namespace BT
