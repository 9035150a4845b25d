// The list of local capture-device handlers.

#include "messaging/hub/CaptureDeviceHandlers.h"

CCaptureDeviceHandlersVector::~CCaptureDeviceHandlersVector() { Clear(); }
void CCaptureDeviceHandlersVector::AddCaptureDeviceHandler(ICaptureDeviceHandler*) {}
IHasCaptureDeviceInformation* CCaptureDeviceHandlersVector::FindDevice(int) const { return nullptr; }
ICaptureDeviceHandler* CCaptureDeviceHandlersVector::FindHandler(int) const { return nullptr; }
IHasCaptureDeviceInformation* CCaptureDeviceHandlersVector::GetFirstDevice() const { return nullptr; }
void CCaptureDeviceHandlersVector::Snapshot(std::vector<CStickyPtr<ICaptureDeviceHandler>>&) const {}
int CCaptureDeviceHandlersVector::GetDevices(SConnectedDeviceEntry*, int) const { return 0; }
void CCaptureDeviceHandlersVector::FillDevicesToSend(CMessagingProtocolManagement*, CMessagingConnnectionContext*) const {}
void CCaptureDeviceHandlersVector::AddDevicesSummary(SDevicesSummaryMessage&, CMessagingConnnectionContext*, CAccessPermissionTables*) const {}
void CCaptureDeviceHandlersVector::BuildConnectionMessages(CMessagingProtocolManagement*, CStringsVector&, CMessagingConnnectionContext*) const {}
void CCaptureDeviceHandlersVector::DistributeMonitorMessage(CMessagingProtocolManagement*, SMonitorMessage&, unsigned int) const {}
void CCaptureDeviceHandlersVector::IntroduceDevicesToLocalMonitors(CMonitorHandlersVector*) const {}
void CCaptureDeviceHandlersVector::HandleStorageFunctionalState(EStorageFunctionalState) const {}
void CCaptureDeviceHandlersVector::HandlePacketSendFailure() const {}
void CCaptureDeviceHandlersVector::HandleLocalRecorderStatusChange(bool) const {}
void CCaptureDeviceHandlersVector::TuneByGlobalTime(CMessagingProtocolManagement*, IXMLLogger*, long long, EGlobalTimeSourceType) const {}
void CCaptureDeviceHandlersVector::Clear() {}
