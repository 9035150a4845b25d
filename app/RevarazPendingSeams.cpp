// Steps of the start-up and termination that belong to the peripherals,
// modems, routing and storage pages of the board; each says here that the
// unit has none of them yet.
#include "app/RevarazCaptureDevice.h"
#include "core/TextLogger.h"

namespace {
void Absent(const char* szWhat) {
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Capture device: no %s on this unit.", szWhat);
}
}  // namespace

void CRevarazCaptureDevice::StartSerialGPS() { Absent("serial GPS processor"); }
void CRevarazCaptureDevice::TerminateSerialForwarding() {}
void CRevarazCaptureDevice::TerminateAccelerometer() {}
void CRevarazCaptureDevice::TakeOffPIRCheck(IScheduler* /*pMain*/) {}
void CRevarazCaptureDevice::TerminateBluetooth(const char*& /*szStage*/) {}
void CRevarazCaptureDevice::SendSerialPortData(int iPort, const void* /*pData*/, int iSize) {
  Warn("Not prepared to send %d bytes to serial port #%d", iSize, iPort);
}
