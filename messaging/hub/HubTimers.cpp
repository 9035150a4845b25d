// The hub's one-second work, hourly time queries, midnight storage jobs,
// clock setting and daily traffic log.

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/ManagementPollingThread.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// The network time is asked for again after this many ticks (an hour).
constexpr int kTicksPerTimeQuery = 3600;
// The first midnight job runs at 00:00:01, the next ones at 00:01:00.
constexpr long long kFirstMidnightSecond = 86400 + 1;
constexpr long long kNextMidnightSecond = 86400 + 60;
// A midnight job this many seconds late or later closes no file.
constexpr int kMidnightLateSeconds = 300;
constexpr long long kMicrosecondsPerSecond = 1000000;

}  // namespace

// ---- Every second --------------------------------------------------------------------------

void CMessagingProtocolManagement::OneSecondPassed(IScheduler*, void* pHub, int,
                                                   bool& bReschedule) {
  static_cast<CMessagingProtocolManagement*>(pHub)->OneSecondPassed();
  bReschedule = true;
}

void CMessagingProtocolManagement::OneSecondPassed() {
  FUNC_STATE_ENTRY("MPM::OSP");
  if (m_pConnections) m_pConnections->HandleSummaryPeriodComplete();
  if (m_pUploadAgents) m_pUploadAgents->HandleSummaryPeriodComplete();
  if (m_pDownloadAgents) m_pDownloadAgents->HandleSummaryPeriodComplete();
  if (m_pStreamingMap) m_pStreamingMap->HandlePeriodComplete();
  if (m_pConnections) (void)m_pConnections->OneSecondPassed();
  if (m_pCaptureDeviceChannels) m_pCaptureDeviceChannels->HandleOneSecondPeriod();

  if (m_bTimeSynchronization.load() && m_iTickCounter.fetch_add(1) + 1 >= kTicksPerTimeQuery) {
    m_iTickCounter.store(0);
    if (m_pEarthTime) m_pEarthTime->ResendTimeQueries();
  }

  CStickyPtr<CManagementPollingThread> pThreads;
  {
    CMutexProtection lock(m_mtxSettings);
    pThreads = m_pInputThreads;
  }
  if (pThreads) m_llLastSecondInputWaitTime.store(pThreads->GetAndResetRawWaitTime());
}

// ---- Network time ----------------------------------------------------------------------------

void CMessagingProtocolManagement::HandleTimezoneChange() {
  // The next tick asks for the time again.
  m_iTickCounter.store(kTicksPerTimeQuery - 1);
}

void CMessagingProtocolManagement::HandleTimestampSync(uint64_t ullServerTime,
                                                       long long llLocalTimestamp) {
  FUNC_STATE_ENTRY("MPM::HTS");
  m_iTickCounter.store(0);
  if (!m_pCaptureDeviceHandlers || m_pCaptureDeviceHandlers->IsEmpty()) return;
  SMonitorMessage message;
  message.m_iType = SMonitorMessage::MMT_DEVICE_TIMESTAMP_SYNC;
  // The server's stamp keeps its 64 bits in the signed field.
  message.m_llNTPTime = static_cast<long long>(ullServerTime);
  message.m_llTimestamp = llLocalTimestamp;
  m_pCaptureDeviceHandlers->DistributeMonitorMessage(this, message, 4);
}

void CMessagingProtocolManagement::HandleGlobalTime(uint32_t uUnixSeconds) {
  FUNC_STATE_ENTRY("MPM::HGT");
  if (!m_bTuneClockByGlobalTime.load() || !m_pCaptureDeviceHandlers) return;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  m_pCaptureDeviceHandlers->TuneByGlobalTime(this, pLogger.Get(), uUnixSeconds, GTST_NTP);
}

// ---- Midnight --------------------------------------------------------------------------------

IScheduler* CMessagingProtocolManagement::GetMidnightScheduler() { return GetLocalStorageScheduler(); }

void CMessagingProtocolManagement::RemoveMidnightJobs_Unprotected() {
  m_mtxMidnight.AssertHeld();
  // The chain may have started on the main scheduler before the local-storage
  // one existed.
  IScheduler* pStorage = GetLocalStorageScheduler();
  if (pStorage) (void)pStorage->RemoveTask(nullptr, &MidnightArrived, this, 0);
  if (m_pScheduler && m_pScheduler.Get() != pStorage)
    (void)m_pScheduler->RemoveTask(nullptr, &MidnightArrived, this, 0);
}

void CMessagingProtocolManagement::ScheduleMidnightStorageActions(bool bEnable) {
  FUNC_STATE_ENTRY("MPM::SMSA");
  FUNC_STATE_PARAM(bEnable);
  m_bMidnightActions.store(bEnable);
  IScheduler* pScheduler = GetMidnightScheduler();
  if (!pScheduler) return;
  CMutexProtection lock(m_mtxMidnight);
  RemoveMidnightJobs_Unprotected();
  if (!bEnable || m_bReleasing.load()) return;
  mu::STimeComponents tc;
  mu::GetCurrentLocalTimeComponents(tc);
  // The chain waits for the clock to be set.
  if (!mu::IsCurrentTimeSane(tc)) return;
  const long long llDelay = (kFirstMidnightSecond - tc.GetNumDaySeconds()) * kMicrosecondsPerSecond;
  if (!pScheduler->Schedule(llDelay, "first midnight storage update", nullptr, &MidnightArrived,
                            nullptr, this, 0))
    CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Error,
                                   L"Failed to schedule the midnight storage update");
}

void CMessagingProtocolManagement::MidnightArrived(IScheduler* pScheduler, void* pHub, int iParam,
                                                   bool& bReschedule) {
  FUNC_STATE_ENTRY("MPM::MA");
  bReschedule = false;
  auto* pThis = static_cast<CMessagingProtocolManagement*>(pHub);
  if (!pThis || !pScheduler) return;
  mu::STimeComponents tc;
  mu::GetCurrentLocalTimeComponents(tc);
  // An insane clock ends the chain until the clock is set.
  if (!mu::IsCurrentTimeSane(tc)) return;
  const int iDaySeconds = tc.GetNumDaySeconds();
  FUNC_STATE_PARAM(iDaySeconds);
  if (iDaySeconds < kMidnightLateSeconds) pThis->CloseLocalRecordings(false);

  CMutexProtection lock(pThis->m_mtxMidnight);
  // A chain disabled or started anew while this run went on stands as it is.
  if (!pThis->m_bMidnightActions.load() || pThis->m_bReleasing.load()) return;
  if (pScheduler->FindTask(nullptr, &MidnightArrived, pHub, iParam)) return;
  const long long llDelay = (kNextMidnightSecond - iDaySeconds) * kMicrosecondsPerSecond;
  if (!pScheduler->Schedule(llDelay, "next midnight storage update", nullptr, &MidnightArrived,
                            nullptr, pHub, iParam))
    CXMLLogMessage::SendSevereText(pThis->GetLogger().Get(), IBaseLogger::Error,
                                   L"Failed to schedule the midnight storage update");
}

// ---- The clock -------------------------------------------------------------------------------

void CMessagingProtocolManagement::SetTime(const mu::STimeComponents& tc) {
  FUNC_STATE_ENTRY("MPM::ST");
  m_bClockSet.store(true);
  // The connections' timers do not count the step of the clock.
  if (m_pConnections) m_pConnections->StopConnectionTimers();
  CloseLocalRecordings(false);
  mu::SetCurrentLocalTimeComponents(tc);
  ScheduleMidnightStorageActions(m_bMidnightActions.load());
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Warning, L"Time Set");
  if (m_pConnections) m_pConnections->StartConnectionTimers();
}

bool CMessagingProtocolManagement::SetTimeFromString(const std::wstring& wsText) {
  FUNC_STATE_ENTRY("MPM::STFS");
  mu::STimeComponents tc;
  if (!mu::GetTimeComponentsFromString(wsText, tc) || !mu::IsCurrentTimeSane(tc)) return false;
  // A day the month does not have would be carried into the next month.
  if (tc.m_iDay > mu::GetNumDaysInMonth(tc.m_iMonth, tc.m_iYear)) return false;
  SetTime(tc);
  return true;
}

// ---- Traffic and load ------------------------------------------------------------------------

void CMessagingProtocolManagement::LogDailyTraffic() {
  FUNC_STATE_ENTRY("MPM::LDT");
  long long llReceived = 0, llSent = 0, llPackets = 0;
  int iBitRate = 0, iPacketRate = 0;
  GetReceivedSummary(llReceived, llPackets, iBitRate, iPacketRate);
  GetSentSummary(llSent, llPackets, iBitRate, iPacketRate);
  // The totals become the reference whether or not the day is logged.
  const long long llSentToday = llSent - m_llTrafficSentReference.exchange(llSent);
  const long long llReceivedToday = llReceived - m_llTrafficReceivedReference.exchange(llReceived);
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Daily traffic summary",
                               [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"Sent", llSentToday);
                                 message.AddParameter(L"Received", llReceivedToday);
                               });
}

void CMessagingProtocolManagement::LogDailyTrafficCallback(ITextLogger*, void* pHub) {
  if (pHub) static_cast<CMessagingProtocolManagement*>(pHub)->LogDailyTraffic();
}

bool CMessagingProtocolManagement::ReduceSystemLoad(bool bFirst, bool bSecond, bool) {
  if (!m_pUploadAgents || !(bFirst || bSecond)) return false;
  return m_pUploadAgents->ReduceSpeed(bSecond);
}

bool CMessagingProtocolManagement::RestoreSystemLoad(bool bFirst, bool bSecond, bool) {
  if (!m_pUploadAgents || !(bFirst || bSecond)) return false;
  return m_pUploadAgents->RestoreSpeed(bSecond);
}
