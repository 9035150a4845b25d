// First forms of the behaviour's operations whose themes are completed by
// later work, grouped by the file (or theme) that completes each. They do
// the least that keeps their callers sound: nothing is changed, sent,
// scheduled or logged, and each answers false, 0 or null.
#include "device/behaviour/CaptureDeviceBehaviorBase.h"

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


// ---- SMS text commands and reports ----

bool CCaptureDeviceBehaviorBase::SendSMSFile(const std::wstring&, const void*, int) {
  return false;
}
