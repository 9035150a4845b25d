// The board's capture device as the socket provider's address-change
// listener: each change goes to the device's routing hooks, on the thread
// that reports it. References are the device's, so a holder of the
// listener keeps the device alive. Owned by the device.
#pragma once

#include "transport/NetworkInterfaces.h"  // INetworkAddressChangesListener

class CRevarazCaptureDevice;

class CDeviceAddressListener final : public INetworkAddressChangesListener {
 public:
  explicit CDeviceAddressListener(CRevarazCaptureDevice& device) : m_Device(device) {}
  int AddRef() override;
  int Release() override;
  // Nothing to end on this board.
  void Disconnect() override {}
  void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                               ENetworkInterfaceType eType, int iPriority, const char* szAddress) override;
  void HandleNetworkAddressLoss(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                ENetworkInterfaceType eType, int iPriority, const char* szAddress) override;

 private:
  CRevarazCaptureDevice& m_Device;
};
