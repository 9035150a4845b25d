// The handler on the socket multiplexer that keeps reading the adapter's
// events through its own local device, with a filter that passes every
// event; the socket's earlier filter is put back when it closes. Runs on
// the multiplexer's thread only.
#pragma once

#include <memory>

#include "control/bluetooth/BTLocalDevice.h"
#include "core/Sticky.h"
#include "transport/SocketTrafficListener.h"

namespace BT {

class CBTLocalDeviceEventsHandler : public ISocketTrafficHandler {
 public:
  explicit CBTLocalDeviceEventsHandler(btsock::IBluetoothSockets& sockets);
  ~CBTLocalDeviceEventsHandler() override;
  CBTLocalDeviceEventsHandler(const CBTLocalDeviceEventsHandler&) = delete;
  CBTLocalDeviceEventsHandler& operator=(const CBTLocalDeviceEventsHandler&) = delete;

  bool Open(int iDevice);
  void Close();

  int GetEventFlags() override { return EventInput; }
  int GetSocket() override { return m_iSocket; }
  void* ReadInput() override;
  void ProcessInputObject(void*) override {}
  void HandleOutput() override {}
  void HandleError() override {}

 private:
  CStickyPtr<CLocalDevice> m_pDevice;
  std::unique_ptr<CBTLocalDeviceTempFilter> m_pSavedFilter;
  int m_iSocket = -1;
};

// A handler opened on the adapter (one reference for the caller), or null.
ISocketTrafficHandler* CreateEventsHandler(btsock::IBluetoothSockets& sockets, int iDevice);

}  // namespace BT
