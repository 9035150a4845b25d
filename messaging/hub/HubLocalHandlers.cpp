// Registration of the local capture devices and the local-storage command
// queue with its drain on the local-storage thread.

#include "messaging/hub/MessagingProtocolManagement.h"

void CMessagingProtocolManagement::RegisterCaptureDeviceHandler(ICaptureDeviceHandler*) {}
void CMessagingProtocolManagement::EnqueueLocalStorageCommands(bool) {}
bool CMessagingProtocolManagement::EnqueueLocalStorageCommand(const SCaptureDeviceCommand&, CMessagingConnnectionContext*) { return false; }
void CMessagingProtocolManagement::TimeToDequeueStorageCommand(IScheduler*, void*, int, bool&) {}
void CMessagingProtocolManagement::DequeueAndExecuteStorageCommand() {}
void CMessagingProtocolManagement::ExecuteLocalStorageCommand(const SCaptureDeviceCommand&, CMessagingConnnectionContext*) {}
