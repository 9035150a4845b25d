// The bounded queue of local-storage commands.

#include "messaging/hub/CaptureDeviceCommandsQueue.h"

CCaptureDeviceCommandsQueue::CCaptureDeviceCommandsQueue(int iCapacity) : m_iCapacity(iCapacity) {}
CCaptureDeviceCommandsQueue::~CCaptureDeviceCommandsQueue() = default;
int CCaptureDeviceCommandsQueue::EnqueueCommand(const SCaptureDeviceCommand&, CMessagingConnnectionContext*) { return 0; }
bool CCaptureDeviceCommandsQueue::DequeueCommand(SCaptureDeviceCommand&, CMessagingConnnectionContext*&, CStickyScope&) { return false; }
int CCaptureDeviceCommandsQueue::GetCount() { return 0; }
