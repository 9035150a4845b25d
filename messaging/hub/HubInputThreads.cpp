// The input polling threads and the hub's scheduler getters.

#include "messaging/hub/ManagementPollingThread.h"
#include "messaging/hub/MessagingProtocolManagement.h"

int CMessagingProtocolManagement::StartInputThreads(ISocketTrafficListener*, int) { return 0; }
int CMessagingProtocolManagement::StopInputThreads() { return 0; }
int CMessagingProtocolManagement::GetMinimalReservedPacketsNumber() { return 1; }
bool CMessagingProtocolManagement::GetLastSecondInputWaitTime(long long& ll) { ll = 0; return false; }
IScheduler* CMessagingProtocolManagement::GetSendingScheduler() { return m_pScheduler.Get(); }
IScheduler* CMessagingProtocolManagement::GetSendingScheduler(int& iIndex) { iIndex = -1; return nullptr; }
ISchedulerClock* CMessagingProtocolManagement::GetSendingSchedulerClock() { return nullptr; }
