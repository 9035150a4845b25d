// The hub's one-second work, hourly time queries, midnight storage jobs,
// clock setting and daily traffic log.

#include "messaging/hub/MessagingProtocolManagement.h"

void CMessagingProtocolManagement::OneSecondPassed(IScheduler*, void* pHub, int, bool& bReschedule) {
  static_cast<CMessagingProtocolManagement*>(pHub)->OneSecondPassed();
  bReschedule = true;
}
void CMessagingProtocolManagement::OneSecondPassed() {}
void CMessagingProtocolManagement::HandleTimezoneChange() {}
void CMessagingProtocolManagement::HandleTimestampSync(uint64_t, long long) {}
void CMessagingProtocolManagement::HandleGlobalTime(uint32_t) {}
void CMessagingProtocolManagement::ScheduleMidnightStorageActions(bool) {}
void CMessagingProtocolManagement::MidnightArrived(IScheduler*, void*, int, bool&) {}
void CMessagingProtocolManagement::SetTime(const mu::STimeComponents&) {}
bool CMessagingProtocolManagement::SetTimeFromString(const std::wstring&) { return false; }
void CMessagingProtocolManagement::LogDailyTraffic() {}
void CMessagingProtocolManagement::LogDailyTrafficCallback(ITextLogger*, void*) {}
bool CMessagingProtocolManagement::ReduceSystemLoad(bool, bool, bool) { return false; }
bool CMessagingProtocolManagement::RestoreSystemLoad(bool, bool, bool) { return false; }
IScheduler* CMessagingProtocolManagement::GetMidnightScheduler() { return GetLocalStorageScheduler(); }
