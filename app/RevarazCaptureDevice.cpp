#include "app/RevarazCaptureDevice.h"

#include "app/AppAdminControl.h"
#include "app/ProgParams.h"
#include "core/TextLogger.h"

CRevarazCaptureDevice::CRevarazCaptureDevice() = default;
CRevarazCaptureDevice::~CRevarazCaptureDevice() = default;

bool CRevarazCaptureDevice::Refuse(const char* szOperation, int iChannel) {
  ++m_iRefused;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                  "Capture device: %s (channel %d) refused: no board hardware in this build.",
                  szOperation, iChannel);
  return false;
}

void CRevarazCaptureDevice::Terminate() {
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Capture device: terminating.");
  CCaptureDeviceBehaviorBase::Terminate();
}

void CRevarazCaptureDevice::SetDefaultSoftwareConfiguration() {
  // Board defaults come with the board's configuration; the generic records
  // stay as they are.
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                  "Capture device: default software configuration (no board tables here).");
}

void CRevarazCaptureDevice::SetConstantAndHardwareConfiguration() {
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                  "Capture device: no board hardware configuration in this build.");
}

void CRevarazCaptureDevice::HandleMediaPacket(const SMediaPacket& /*media*/) {}

bool CRevarazCaptureDevice::StartStreamingVideo(int i) { return Refuse("StartStreamingVideo", i); }
bool CRevarazCaptureDevice::StopStreamingVideo(int i) { return Refuse("StopStreamingVideo", i); }
bool CRevarazCaptureDevice::RestartStreamingVideo(int i) { return Refuse("RestartStreamingVideo", i); }
bool CRevarazCaptureDevice::StartStreamingAudio(int i) { return Refuse("StartStreamingAudio", i); }
bool CRevarazCaptureDevice::StopStreamingAudio(int i) { return Refuse("StopStreamingAudio", i); }
bool CRevarazCaptureDevice::RestartStreamingAudio(int i) { return Refuse("RestartStreamingAudio", i); }
bool CRevarazCaptureDevice::StartStreamingAudioOut(int i) { return Refuse("StartStreamingAudioOut", i); }
bool CRevarazCaptureDevice::StopStreamingAudioOut(int i) { return Refuse("StopStreamingAudioOut", i); }
bool CRevarazCaptureDevice::RestartStreamingAudioOut(int i) {
  return Refuse("RestartStreamingAudioOut", i);
}
bool CRevarazCaptureDevice::StartStreamingFromSerialPort(int i) {
  return Refuse("StartStreamingFromSerialPort", i);
}
bool CRevarazCaptureDevice::StopStreamingFromSerialPort(int i) {
  return Refuse("StopStreamingFromSerialPort", i);
}
bool CRevarazCaptureDevice::StartStreamingMultipleVideoChannels(const std::vector<int>& /*v*/) {
  return Refuse("StartStreamingMultipleVideoChannels");
}
bool CRevarazCaptureDevice::StartStreamingMultipleAudioChannels(const std::vector<int>& /*v*/) {
  return Refuse("StartStreamingMultipleAudioChannels");
}
void CRevarazCaptureDevice::HandleVideoChannelDestinationChange(int i, EMediaStreamDestination,
                                                                bool) {
  Refuse("HandleVideoChannelDestinationChange", i);
}
bool CRevarazCaptureDevice::RefreshVideoEncoder(int i, EMediaStreamDestination) {
  return Refuse("RefreshVideoEncoder", i);
}
bool CRevarazCaptureDevice::SetPortValue(int iPort, int) { return Refuse("SetPortValue", iPort); }
bool CRevarazCaptureDevice::ApplyVideoChannelParams(int i, EMediaStreamDestination, unsigned int) {
  return Refuse("ApplyVideoChannelParams", i);
}
bool CRevarazCaptureDevice::ApplyAudioChannelParams(int i, unsigned int) {
  return Refuse("ApplyAudioChannelParams", i);
}
bool CRevarazCaptureDevice::ApplyAudioOutChannelParams(int i, unsigned int) {
  return Refuse("ApplyAudioOutChannelParams", i);
}
bool CRevarazCaptureDevice::ApplyVMDChannelParams(int i) { return Refuse("ApplyVMDChannelParams", i); }
bool CRevarazCaptureDevice::ApplySerialPortParams(int i, unsigned int) {
  return Refuse("ApplySerialPortParams", i);
}
bool CRevarazCaptureDevice::SetAudioControlValue(int i, int, const std::wstring&) {
  return Refuse("SetAudioControlValue", i);
}
bool CRevarazCaptureDevice::SetAudioOutControlValue(int i, int, const std::wstring&) {
  return Refuse("SetAudioOutControlValue", i);
}
bool CRevarazCaptureDevice::SetVideoControlValue(int i, int, const std::wstring&) {
  return Refuse("SetVideoControlValue", i);
}
bool CRevarazCaptureDevice::SetGeneralControlValue(int, const std::wstring&) {
  return Refuse("SetGeneralControlValue");
}
bool CRevarazCaptureDevice::SetVideoEncoderControlValue(int i, EMediaStreamDestination, int,
                                                        const std::wstring&) {
  return Refuse("SetVideoEncoderControlValue", i);
}
CCaptureDeviceBehaviorBase::EMediaFeedbackReportStatus CRevarazCaptureDevice::GetFrameRateStatus() {
  return static_cast<EMediaFeedbackReportStatus>(0);
}
bool CRevarazCaptureDevice::SendBufferToCameraEngine(const unsigned char*, int) {
  return Refuse("SendBufferToCameraEngine");
}

bool CRevarazCaptureDevice::RestartSystem(const char* szReason) {
  CAppAdminControl* p = m_pAdminControl.load();
  if (!p) return false;
  p->SetInterest(DAC_DEVICE_OPERATIONS, ACI_RESET_DEVICE, szReason ? szReason : "restart");
  return true;
}
bool CRevarazCaptureDevice::Shutdown(const char* szReason) {
  CAppAdminControl* p = m_pAdminControl.load();
  if (!p) return false;
  p->SetInterest(DAC_DEVICE_OPERATIONS, ACI_SHUTDOWN_DEVICE, szReason ? szReason : "shutdown");
  return true;
}
bool CRevarazCaptureDevice::RestartController() {
  CAppAdminControl* p = m_pAdminControl.load();
  if (!p) return false;
  p->SetInterest(DAC_DEVICE_OPERATIONS, ACI_RESTART_PROGRAM, "external command");
  return true;
}

int CRevarazCaptureDevice::GetDiagnosticInformation(int i, CMemBlockPtr&, int) {
  Refuse("GetDiagnosticInformation", i);
  return 0;
}
int CRevarazCaptureDevice::HandleTextMessage(const SCaptureDeviceCommand&) {
  Refuse("HandleTextMessage");
  return 0;
}
bool CRevarazCaptureDevice::SleepUntil(const mu::STimeComponents&) { return Refuse("SleepUntil"); }
bool CRevarazCaptureDevice::SleepIndefinitely() { return Refuse("SleepIndefinitely"); }
bool CRevarazCaptureDevice::SendImageSMS(int i) { return Refuse("SendImageSMS", i); }
