// The adapter's events on the multiplexer (see BTEventsHandler.h).
#include "control/bluetooth/BTEventsHandler.h"

#include "core/FunctionState.h"
#include "core/Sticky.h"

namespace BT {

// Keeps an adapter socket of its own open with a filter for every event, and lets the multiplexer
// drive it through ReadInput. Each packet is decoded during that call, so null is returned and
// nothing is left for ProcessInputObject.
CBTLocalDeviceEventsHandler::CBTLocalDeviceEventsHandler(btsock::IBluetoothSockets& sockets) : m_pDevice(new AutoDeleteThreadObjectImpl<CLocalDevice>(sockets)) {}

CBTLocalDeviceEventsHandler::~CBTLocalDeviceEventsHandler() { Close(); }

bool CBTLocalDeviceEventsHandler::Open(int iDevice) {
  FUNC_STATE_ENTRY("BTEH::O");
  if (m_pDevice->IsOpen()) return true;
  if (!m_pDevice->Open(iDevice)) return false;
  m_iSocket = m_pDevice->GetSocket();
  m_pSavedFilter.reset(new CBTLocalDeviceTempFilter(*m_pDevice.Get()));
  CBTLocalDeviceFilter filter;
  (void)filter.SetAllEvents(*m_pDevice.Get());
  return true;
}

void CBTLocalDeviceEventsHandler::Close() {
  if (!m_pDevice->IsOpen()) return;
  // The old filter is written back through the device's socket, so this must come before the
  // device closes; afterwards SetFilter would just return -1.
  m_pSavedFilter.reset();
  m_pDevice->Close();
  m_iSocket = -1;
}

void* CBTLocalDeviceEventsHandler::ReadInput() {
  m_pDevice->ReadAndHandleAnyInput();
  return nullptr;
}

ISocketTrafficHandler* CreateEventsHandler(btsock::IBluetoothSockets& sockets, int iDevice) {
  CStickyPtr<CBTLocalDeviceEventsHandler> pHandler(new AutoDeleteThreadObjectImpl<CBTLocalDeviceEventsHandler>(sockets));
  if (!pHandler->Open(iDevice)) return nullptr;
  pHandler->AddRef();
  return pHandler.Get();
}

}  // namespace BT
