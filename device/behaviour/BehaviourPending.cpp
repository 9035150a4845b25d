// First forms of the behaviour's operations whose themes are completed by
// later work, grouped by the file (or theme) that completes each. They do
// the least that keeps their callers sound: nothing is changed, sent,
// scheduled or logged, and each answers false, 0 or null.
#include "device/behaviour/CaptureDeviceBehaviorBase.h"

// ---- Media input and output streams ----

void CCaptureDeviceBehaviorBase::HandleStreamDestinationModified(ESourceChannelType, int,
                                                                 EMediaStreamDestination, bool) {}
CMediaStreamReceiver* CCaptureDeviceBehaviorBase::InitMediaStreamReceiver(int) { return nullptr; }
bool CCaptureDeviceBehaviorBase::GetMediaInputStreamRequestedComponents(int, bool& bVideo,
                                                                        bool& bAudio) const {
  bVideo = false;
  bAudio = false;
  return false;
}
void CCaptureDeviceBehaviorBase::EnableMediaInputStreamChannels() {}
void CCaptureDeviceBehaviorBase::EnableNativeMediaStreamsControl() {}
void CCaptureDeviceBehaviorBase::TerminateMediaStreamReceivers() {}
// No receiver is ever made by the first forms, so there is none to delete.
void CCaptureDeviceBehaviorBase::DeleteMediaStreamReceivers() {}
void CCaptureDeviceBehaviorBase::ReleaseMediaStreamReceivers(
    std::vector<CMediaStreamReceiver*>&) {}
void CCaptureDeviceBehaviorBase::ConnectMediaOutputStreams(INetworkConnectionsProvider*) {}
bool CCaptureDeviceBehaviorBase::ConnectMediaOutputStream(INetworkConnectionsProvider*, int) {
  return false;
}

// ---- GPS, location and geofences ----

void CCaptureDeviceBehaviorBase::SetNMEAContext(SNMEAContext*) {}
void CCaptureDeviceBehaviorBase::UnsetNMEAContext(SNMEAContext*) {}
int CCaptureDeviceBehaviorBase::ProcessNMEABuffer(SNMEAContext& context, EGPSLocationStatus&,
                                                  int& iSatellites) {
  context.m_iLength = 0;
  iSatellites = 0;
  return 0;
}
bool CCaptureDeviceBehaviorBase::DistributeDeviceLocation(SLocationPacket&,
                                                          SBinaryPacketFields*) {
  return false;
}
bool CCaptureDeviceBehaviorBase::DistributeMissingDeviceLocation(SBinaryPacketFields*, bool) {
  return false;
}
bool CCaptureDeviceBehaviorBase::DistributeGPSSatellitesCount(int, SBinaryPacketFields*, bool) {
  return false;
}
bool CCaptureDeviceBehaviorBase::GetLastLocation(SLocationPacket&) const { return false; }
bool CCaptureDeviceBehaviorBase::IsBadLocation(double, double, double) { return false; }
void CCaptureDeviceBehaviorBase::CheckLocationWithCenter(const SLocationPacket&) {}
void CCaptureDeviceBehaviorBase::CheckLocationWithFences(const SLocationPacket&) {}
int CCaptureDeviceBehaviorBase::HandleSetGeofencesCommand(const void*, int) { return 0; }
void CCaptureDeviceBehaviorBase::ResetGeofencingCalculations() {}
void CCaptureDeviceBehaviorBase::SetGPSGlobalTimeSupport(bool) {}
void CCaptureDeviceBehaviorBase::SetGPSActiveFlag(bool) {}

// ---- Modems and connection reports ----

int CCaptureDeviceBehaviorBase::EnableModemsGPS(bool) { return 0; }
void CCaptureDeviceBehaviorBase::SetModemSignalStrength(int) {}
void CCaptureDeviceBehaviorBase::SetModemRevision(const char*, int) {}
void CCaptureDeviceBehaviorBase::SetModemManufacturer(const char*, int) {}
void CCaptureDeviceBehaviorBase::SetModemModel(const char*, int) {}
void CCaptureDeviceBehaviorBase::SetIMEI(const char*, int) {}
bool CCaptureDeviceBehaviorBase::SetConnectionProviderName(const std::wstring&) { return false; }
bool CCaptureDeviceBehaviorBase::SetConnectionProviderName(const char*) { return false; }
void CCaptureDeviceBehaviorBase::SetConnectionTechnology(const char*) {}
void CCaptureDeviceBehaviorBase::HandleModemConnectionIPAddress(
    const std::string&, const SApplicationConnectionParams&) {}
void CCaptureDeviceBehaviorBase::DisplayModemStatus(const char*) {}
void CCaptureDeviceBehaviorBase::DisplayModemStatusF(const char*, ...) {}
void CCaptureDeviceBehaviorBase::ScheduleModemRediscovery() {}


// ---- Rate adaptation and encoder parameter updates ----

void CCaptureDeviceBehaviorBase::UpdateRatesChanged() {}
bool CCaptureDeviceBehaviorBase::ModifyRates() { return false; }
void CCaptureDeviceBehaviorBase::ModifyRatesTime(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
}
bool CCaptureDeviceBehaviorBase::ReduceStreamingParameters(bool, bool) { return false; }
bool CCaptureDeviceBehaviorBase::RestoreStreamingParameters(bool, bool,
                                                            EMediaFeedbackReportStatus) {
  return false;
}
bool CCaptureDeviceBehaviorBase::ReduceVideoEncoderParams(
    CCaptureDeviceStatus::SVideoChannelStatus::SVideoEncoderParams&, EVideoImprovementPolicy) {
  return false;
}
bool CCaptureDeviceBehaviorBase::RestoreVideoEncoderParams(
    CCaptureDeviceStatus::SVideoChannelStatus::SVideoEncoderParams&, bool, bool) {
  return false;
}
void CCaptureDeviceBehaviorBase::SetNextVideoImprovementPolicy(EVideoImprovementPolicy&) {}
void CCaptureDeviceBehaviorBase::ScheduleSendVideoEncoderParamsUpdate(int,
                                                                      EMediaStreamDestination) {}
void CCaptureDeviceBehaviorBase::SendEncoderParamUpdates() {}
void CCaptureDeviceBehaviorBase::TimeToSendEncoderParamsUpdate(IScheduler*, void*, int,
                                                               bool& bReschedule) {
  bReschedule = false;
}
bool CCaptureDeviceBehaviorBase::SendVideoEncoderParamsUpdate(int, EMediaStreamDestination) {
  return false;
}
void CCaptureDeviceBehaviorBase::StartMediaFeedbackSession() {}
CCaptureDeviceBehaviorBase::EMediaFeedbackReportStatus
CCaptureDeviceBehaviorBase::GetMediaFeedbackReportStatus() {
  return MFRS_NO_FEEDBACK;
}

// ---- Temperatures, battery, storage, motion and video signal ----

void CCaptureDeviceBehaviorBase::HandleStorageFunctionalState(EStorageFunctionalState) {}
bool CCaptureDeviceBehaviorBase::SetDynamicTemperatureReading(const std::wstring&, int) {
  return false;
}
void CCaptureDeviceBehaviorBase::SetMaxTemperature(const std::wstring&, int) {}
void CCaptureDeviceBehaviorBase::SetMinTemperature(const std::wstring&, int) {}
bool CCaptureDeviceBehaviorBase::RemoveDynamicThermometer(const std::wstring&) { return false; }
int CCaptureDeviceBehaviorBase::WriteTemperaturesText(wchar_t* wszBuffer, int iCapacity) {
  if (wszBuffer && iCapacity > 0) wszBuffer[0] = L'\0';
  return 0;
}
int CCaptureDeviceBehaviorBase::CalculateHeatState() const { return 0; }
int CCaptureDeviceBehaviorBase::DistributeBatteryStatusReport(const SBatteryStatusReport&,
                                                              SBinaryPacketFields*) {
  return 0;
}
void CCaptureDeviceBehaviorBase::NotifyStorageFunctionalAlarmState(EStorageFunctionalState) {}
void CCaptureDeviceBehaviorBase::CheckForStorageFunctionalState() {}
void CCaptureDeviceBehaviorBase::TimeToCheckStorageFunctionalState(IScheduler*, void*, int,
                                                                   bool& bReschedule) {
  bReschedule = false;
}
void CCaptureDeviceBehaviorBase::SetRecordableStorageExistence(bool) {}
void CCaptureDeviceBehaviorBase::HandleVisualMotionDetectionStatusChange(int, bool) {}
void CCaptureDeviceBehaviorBase::DistributeVisualMotionSensingReport(SVisualMotionSensing&) {}
bool CCaptureDeviceBehaviorBase::SetVideoSignalState(int, EVideoDetectionState) { return false; }

// ---- PTZ control ----

void CCaptureDeviceBehaviorBase::PreparePtzProtocols() {}
void CCaptureDeviceBehaviorBase::PreparePtzEngines() {}
ICameraEngineProtocol* CCaptureDeviceBehaviorBase::GetCameraEngineProtocol(int) {
  return nullptr;
}
int CCaptureDeviceBehaviorBase::MoveCamera(int, int, int, int) { return 0; }
int CCaptureDeviceBehaviorBase::SaveCameraLocation(int, int) { return 0; }
int CCaptureDeviceBehaviorBase::MoveToCameraLocation(int, int) { return 0; }
int CCaptureDeviceBehaviorBase::ZoomCamera(int, int, int) { return 0; }
int CCaptureDeviceBehaviorBase::SetCameraLocationName(int, int, const std::wstring&) { return 0; }
int CCaptureDeviceBehaviorBase::EmptyCameraLocationsList(int) { return 0; }
int CCaptureDeviceBehaviorBase::FocusCamera(int, int, int) { return 0; }
int CCaptureDeviceBehaviorBase::SetCameraIris(int, int, int) { return 0; }
int CCaptureDeviceBehaviorBase::DisplayPTZCameraMenu(int) { return 0; }
int CCaptureDeviceBehaviorBase::GoToCameraPresetNumber(int, int) { return 0; }
int CCaptureDeviceBehaviorBase::SetPTZPresetName(int, int, const std::wstring&) { return 0; }
int CCaptureDeviceBehaviorBase::RemovePTZPreset(int, int) { return 0; }
int CCaptureDeviceBehaviorBase::EmptyCameraPresetsList(int) { return 0; }
int CCaptureDeviceBehaviorBase::SetDefaultCameraLocation(int, int, int) { return 0; }
void CCaptureDeviceBehaviorBase::TranslateDirectionAndSpeed(int, int, bool& bUp, bool& bDown,
                                                            bool& bLeft, bool& bRight,
                                                            int& iPanSpeed, int& iTiltSpeed) {
  bUp = bDown = bLeft = bRight = false;
  iPanSpeed = iTiltSpeed = 0;
}
void CCaptureDeviceBehaviorBase::HandleCurrentPtzLocationChanged(int) {}
void CCaptureDeviceBehaviorBase::ReturnPtzCamera() {}
void CCaptureDeviceBehaviorBase::ReturnPtzCameraTime(IScheduler*, void*, int,
                                                     bool& bReschedule) {
  bReschedule = false;
}

// ---- SMS text commands and reports ----

bool CCaptureDeviceBehaviorBase::SendSMSFile(const std::wstring&, const void*, int) {
  return false;
}
