// The object behind the "VRX Polling" input threads.

#include "messaging/hub/ManagementPollingThread.h"

#include "messaging/hub/MessagingProtocolManagement.h"

CManagementPollingThread::CManagementPollingThread() = default;
CManagementPollingThread::~CManagementPollingThread() = default;
void CManagementPollingThread::SetProtocolManagement(CMessagingProtocolManagement*) {}
void CManagementPollingThread::SetSocketTrafficListener(ISocketTrafficListener*) {}
int CManagementPollingThread::ThreadMain(void*) { return 0; }
int CManagementPollingThread::Stop() { return 0; }
bool CManagementPollingThread::WaitForThreadsToEnd(int) { return true; }
long long CManagementPollingThread::GetAndResetRawWaitTime() { return 0; }
int CManagementPollingThread::GetRoundWait(bool, long long) { return 100; }
