// The unit's Bluetooth host as the capture device reaches it (BT::IStack):
// the adapter control socket, the local device, the RFCOMM servers and the
// adapter's events handler, all on the Bluetooth sockets of the machine
// (the kernel's, or the controller model's where the unit's root holds its
// folder), chosen at the first call, and the SDP and GATT attribute
// servers on them.
//
// Main thread only; the objects it makes run on the multiplexer's thread.
#pragma once

#include <memory>

#include "app/BluetoothStack.h"
#include "platform/BluetoothSockets.h"

namespace BT {

class CStack final : public IStack {
 public:
  CStack() = default;
  // The sockets to use instead of choosing them (tests).
  explicit CStack(std::unique_ptr<btsock::IBluetoothSockets> pSockets) : m_pSockets(std::move(pSockets)) {}
  CStack(const CStack&) = delete;
  CStack& operator=(const CStack&) = delete;
  ~CStack() = default;

  std::unique_ptr<CBTHostControlInterface> CreateHostControlInterface() override;
  CBTLocalDevice* CreateLocalDevice() override;
  IAttServer* CreateAttServer(CBTLocalDevice* pDevice, CSocketTrafficListener* pListener) override;
  ISDPServer* CreateSDPServer(CSocketTrafficListener* pListener) override;
  ISocketTrafficHandler* CreateEventsHandler(CBTLocalDevice* pDevice) override;

  btsock::IBluetoothSockets& Sockets();

 private:
  std::unique_ptr<btsock::IBluetoothSockets> m_pSockets;
};

}  // namespace BT
