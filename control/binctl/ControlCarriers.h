// CControlCarriers: what mediaunit's main hands the application as its
// control links: the pipe channel and, in the USB peripheral role, the USB
// gadget's channel, started with the application's objects,
// and the manager of device-control connections. Lives in main's frame, so
// it outlives the application's use of it.
#pragma once

#include <memory>

#include "app/ControlLinks.h"
#include "control/binctl/BinaryControlChannel.h"
#include "control/binctl/BinaryControlCommands.h"
#include "control/binctl/BinaryControlConnections.h"
#include "control/updates/ProgramInstaller.h"
#include "core/Sticky.h"

class CCaptureDeviceConfiguration;

// Sets the gadget's serial-number string to the configuration's device id
// and, when it names one, the product string to its product name (UTF-8).
// Called before the USB channel starts the gadget.
void SetUSBStrings(const CCaptureDeviceConfiguration& config);

class CControlCarriers final : public IControlLinks {
 public:
  CControlCarriers() = default;
  ~CControlCarriers();
  CControlCarriers(const CControlCarriers&) = delete;
  CControlCarriers& operator=(const CControlCarriers&) = delete;

  bool Start(CRevarazApplication& app, bool bUSBPeripheral) override;
  IConnectionProtocolManagement* GetConnectionsManagement() override { return m_pManagement.get(); }
  ISoftwareInstaller* GetSoftwareInstaller() override { return m_pInstaller.get(); }
  ISoftwareUpdates* CreateSoftwareUpdates() override;
  CProgramInstaller* GetProgramInstaller() { return m_pInstaller.get(); }
  void Stop() override;

  CBinaryControlChannel* GetPipeChannel() { return m_pPipeChannel.get(); }
  CBinaryControlChannel* GetUSBChannel() { return m_pUSBChannel.get(); }
  CBinaryControlCommands* GetCommands() { return m_pCommands.get(); }

 private:
  // Before the channels that use it, so that it goes after them.
  std::unique_ptr<CBinaryControlCommands> m_pCommands;
  std::unique_ptr<CBinaryControlChannel> m_pPipeChannel;
  std::unique_ptr<CBinaryControlChannel> m_pUSBChannel;  // the USB peripheral role only
  std::unique_ptr<CBinaryControlChannelsManagement> m_pManagement;
  // Lives here, not counted: the hub lets go of it before Stop returns.
  std::unique_ptr<CStaticStickyImpl<CProgramInstaller>> m_pInstaller;
};
