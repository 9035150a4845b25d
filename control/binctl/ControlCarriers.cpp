// The control links' start and end on the application's objects.
#include "control/binctl/ControlCarriers.h"

#include "app/RevarazApplication.h"
#include "app/RevarazCaptureDevice.h"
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
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "USB peripheral role: the binary control protocol is served on the named pipes only");
  }
  m_pPipeChannel = std::make_unique<CBinaryControlChannel>(services);
  if (!m_pPipeChannel->InitializePipe()) bOk = false;
  return bOk;
}

void CControlCarriers::Stop() {
  if (m_pPipeChannel) m_pPipeChannel->Stop();
}
