// The board's modems and wireless-sensor dongle as kept (see BoardModems.h).
#include "app/BoardModems.h"

#include "app/ModemCommandsThreadDelegate.h"

const std::shared_ptr<CModemThreadsGate>& CBoardModems::ThreadsGate() {
  if (!m_pThreads) m_pThreads = std::make_shared<CModemThreadsGate>();
  return m_pThreads;
}

bool CBoardModems::WaitForThreadsToEnd(int iMilliseconds) {
  return !m_pThreads || m_pThreads->WaitForAll(iMilliseconds);
}

int CBoardModems::GetThreadsRunning() const { return m_pThreads ? m_pThreads->GetRunning() : 0; }

void CBoardModems::TakeWirelessSensor(IWirelessSensorExtension* pCounted) {
  m_pWirelessSensor.Reset(pCounted);
  if (pCounted) pCounted->Release();
}

void CBoardModems::CloseWirelessSensor() {
  if (m_pWirelessSensor) m_pWirelessSensor->Close();
  if (m_pWirelessSensorWire) m_pWirelessSensorWire->Disconnect();
}

void CBoardModems::FreeWirelessSensor() {
  // The extension goes before its wire, as on the board.
  m_pWirelessSensor.Reset();
  m_pWirelessSensorWire.Reset();
}
