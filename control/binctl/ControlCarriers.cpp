// The control links' start and end on the application's objects.
#include "control/binctl/ControlCarriers.h"

#include "app/RevarazApplication.h"
#include "app/RevarazCaptureDevice.h"
#include "control/usb/UsbGadget.h"
#include "core/TextLogger.h"

CControlCarriers::~CControlCarriers() { Stop(); }

bool CControlCarriers::Start(CRevarazApplication& app, bool bUSBPeripheral) {
  SBinaryControlServices services;
  services.pParams = app.GetParamsStorage();
  services.pDevice = app.GetCaptureDevice();
  services.pAppLog = app.GetLimitedTextLogger();
  m_pManagement = std::make_unique<CBinaryControlChannelsManagement>(services);
  bool bOk = true;
  if (bUSBPeripheral) {
    // The host reads the unit's identifier as the serial number.
    if (services.pDevice) SetUSBSerialNumber(std::to_string(services.pDevice->GetDeviceID()).c_str());
    m_pUSBChannel = std::make_unique<CBinaryControlChannel>(services);
    if (!m_pUSBChannel->InitializeUSB()) bOk = false;
  }
  m_pPipeChannel = std::make_unique<CBinaryControlChannel>(services);
  if (!m_pPipeChannel->InitializePipe()) bOk = false;
  return bOk;
}

void CControlCarriers::Stop() {
  if (m_pUSBChannel) m_pUSBChannel->Stop();
  if (m_pPipeChannel) m_pPipeChannel->Stop();
}
