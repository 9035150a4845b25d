// The forwarding of the spare serial line (see SerialPortForwarding.h).
#include "app/SerialPortForwarding.h"

#include "app/serialport/LinuxSerialPort.h"
#include "app/RevarazCaptureDevice.h"
#include "core/TextLogger.h"

// Serial input travels from the socket listener to the ring through a small handler: it offers the
// port's descriptor to the listener, and its ReadInput has the device do the actual reading.
// PrepareRingAndHandler builds both parts, while ReleaseHandler takes away the handler alone, so
// the ring lasts over a stop and serves the next start. A new handler wants no input until
// SetInputWanted(true) is called.
CSerialPortSocketTrafficHandler::CSerialPortSocketTrafficHandler(CLinuxSerialPort* pPort,
                                                                 CRevarazCaptureDevice* pDevice)
    : m_iSocket(pPort->GetDescriptor()), m_pDevice(pDevice) {}

void* CSerialPortSocketTrafficHandler::ReadInput() {
  if (CRevarazCaptureDevice* pDevice = m_pDevice.load()) pDevice->Peripherals().ReadAndForwardFromSerialPort();
  return nullptr;
}

void CSerialPortSocketTrafficHandler::HandleError() {
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s", "Error received from serial port.");
}

CStickyPtr<CSafeStreamBuffer> CSerialPortForwarding::GetRing() const {
  CMutexProtection lock(m_mxForwarding);
  return m_State.m_pRing;
}

bool CSerialPortForwarding::IsForwarding() const {
  CMutexProtection lock(m_mxForwarding);
  return m_State.m_pHandler && m_State.m_pHandler->IsInputWanted();
}

bool CSerialPortForwarding::PrepareRingAndHandler(SState& state, CLinuxSerialPort* pPort,
                                                  CSocketTrafficListener* pListener, CRevarazCaptureDevice* pDevice) {
  if (!state.m_pRing) {
    state.m_pRing.Reset(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>());
    (void)state.m_pRing->SetBufferSize(RING_SIZE);
  }
  // The handler is registered under the open port's descriptor.
  if (pListener && !state.m_pHandler && pPort) {
    state.m_pHandler.Reset(new AutoDeleteThreadObjectImpl<CSerialPortSocketTrafficHandler>(pPort, pDevice));
    (void)pListener->AddHandler(state.m_pHandler.Get());
  }
  return static_cast<bool>(state.m_pHandler);
}

void CSerialPortForwarding::ReleaseHandler(SState& state, CSocketTrafficListener* pListener) {
  if (!state.m_pHandler) return;
  // Detached first, so that a call still coming from the listener finds no device and no wanted
  // events.
  state.m_pHandler->Detach();
  if (pListener) (void)pListener->RemoveHandler(state.m_pHandler.Get());
  state.m_pHandler.Reset();
}

void CSerialPortForwarding::DropInput(int iBytes) {
  // Counted before the test, so unlogged drops still reach a later total: drops of 100 and 50
  // bytes log only the 100, and a new overflow of 10 reports 160 in all.
  m_llDropped.fetch_add(iBytes);
  if (m_bDropLogged) return;
  // Once per overflow: a ring that stays full would log every read.
  m_bDropLogged = true;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                  "Serial port input ring is full: %d bytes dropped (%lld in all).", iBytes, m_llDropped.load());
}
