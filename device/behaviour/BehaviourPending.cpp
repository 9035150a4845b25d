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


// ---- SMS text commands and reports ----

bool CCaptureDeviceBehaviorBase::SendSMSFile(const std::wstring&, const void*, int) {
  return false;
}
