// The board's Bluetooth controller as kept (see BoardBluetooth.h).
#include "app/BoardBluetooth.h"

#include <memory>

void CBoardBluetooth::Disconnect(CSocketTrafficListener* pListener, const char*& szStage) {
  if (m_bDisconnected) return;
  m_bDisconnected = true;
  szStage = "rfcomm-vrx";
  if (m_Servers.m_pRFCommVRX) m_Servers.m_pRFCommVRX->Disconnect();
  szStage = "rfcomm-ctrl";
  if (m_Servers.m_pRFCommControl) m_Servers.m_pRFCommControl->Disconnect();
  szStage = "sdp-srv";
  if (m_Servers.m_pSDP) m_Servers.m_pSDP->Disconnect();
  szStage = "att-srv";
  if (m_Servers.m_pAtt) m_Servers.m_pAtt->Disconnect();
  szStage = "bt-evt";
  if (m_Servers.m_pEvents && pListener) (void)pListener->RemoveHandler(m_Servers.m_pEvents.Get());
  szStage = "bt-hci";
  if (m_iHCIDevice >= 0 && m_pStack) {
    std::unique_ptr<CBTHostControlInterface> pHCI = m_pStack->CreateHostControlInterface();
    if (pHCI && pHCI->Open()) (void)pHCI->Stop(m_iHCIDevice);
    m_iHCIDevice = -1;
  }
}

void CBoardBluetooth::ReleaseObjects() {
  m_Servers.m_pRFCommVRX.Reset();
  m_Servers.m_pRFCommControl.Reset();
  m_Servers.m_pSDP.Reset();
  m_Servers.m_pAtt.Reset();
  // Termination took the handler off the listener (which holds its own
  // reference while it is on).
  m_Servers.m_pEvents.Reset();
}
