// Setting the unit's clock from a global time (network time or GPS) by the
// time rules of the local capture devices.

#include "messaging/hub/CaptureDeviceHandlers.h"
#include "messaging/hub/MessagingProtocolManagement.h"

void CCaptureDeviceHandlersVector::TuneByGlobalTime(CMessagingProtocolManagement*, IXMLLogger*, long long, EGlobalTimeSourceType) const {}
