// The adapter control socket: finds the adapter, brings it up and down,
// sets its link and scan modes, reads its information and starts RFCOMM
// servers on it. A raw HCI socket that is never bound; main thread only.
#pragma once

#include <memory>

#include "app/BluetoothStack.h"
#include "platform/BluetoothSockets.h"

namespace BT {

class CHostControlInterface final : public CBTHostControlInterface {
 public:
  // pSockets is borrowed and outlives the object.
  explicit CHostControlInterface(btsock::IBluetoothSockets& sockets) : m_Sockets(sockets) {}
  ~CHostControlInterface() override = default;

  bool Open() override;
  void Close() { m_pSocket.reset(); }
  bool IsOpen() const { return m_pSocket != nullptr; }
  int FindDevice() override;
  bool Start(int iDevice) override;
  bool Stop(int iDevice) override;
  bool Accept(int iDevice) override;
  bool EnableScan(int iDevice, bool bInquiry, bool bPage) override;
  // The information of the adapter whose id is set in info; the ioctl's
  // result.
  int GetDeviceInformation(btsock::SDeviceInfo& info);
  IRFCommServer* StartRFCommServer(int iDevice, int iChannel, int iOption, IConnectionProtocolManagement* pManagement,
                                   CSocketTrafficListener* pListener) override;

 private:
  btsock::IBluetoothSockets& m_Sockets;
  std::unique_ptr<btsock::IHCISocket> m_pSocket;
};

// The flags text of an adapter: "DOWN " when not up, then each set flag's
// name, blank-separated.
std::string DeviceFlagsText(uint32_t dwFlags);

}  // namespace BT
