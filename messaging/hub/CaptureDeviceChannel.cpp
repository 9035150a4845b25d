// One remote capture device: its mirrored records, features, histories,
// clock offset and latency, and the reports built from its contexts.

#include "messaging/hub/CaptureDeviceChannel.h"

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TimeComponents.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"

// Holds the state of one remote device and converts its clock to the local one. m_mtxChannel
// guards the records, names, access level, features and clock offset, while each history has a
// mutex of its own. Log messages, the history event and the title of the contexts go out after the
// channel lock is released. The offset comes first from packet arrival and, once both sides know
// network time, from that; GetLocalTimestamp and GetLatency build on it. The device ID is held
// twice, in the configuration and in m_iDeviceID, so code that replaces the configuration must set
// both.
CCaptureDeviceChannel::~CCaptureDeviceChannel() {
  m_Contexts.ReleaseAll();
  // The members release the network time and the histories.
}

// ---- Records -------------------------------------------------------------------------------------

void CCaptureDeviceChannel::ReadRecords(
    const std::function<void(const SCaptureDeviceRecords&)>& fnRead) const {
  // The callback runs with the lock held: the reference it gets is valid only inside it, and a
  // slow callback holds up the other methods that need the channel's state.
  CMutexProtection lock(m_mtxChannel);
  fnRead(m_Records);
}

void CCaptureDeviceChannel::ChangeRecords(
    const std::function<void(SCaptureDeviceRecords&)>& fnChange) {
  CMutexProtection lock(m_mtxChannel);
  fnChange(m_Records);
  // The callback may have changed the configuration, so the separate copy of the ID is brought
  // into line before the lock is released.
  m_iDeviceID = m_Records.m_Config.m_iDeviceID;
}

std::wstring CCaptureDeviceChannel::GetDeviceName() const {
  CMutexProtection lock(m_mtxChannel);
  return m_Records.m_Status.m_wsName;
}

// ---- Records from the device -----------------------------------------------------------------

bool CCaptureDeviceChannel::SetConfiguration(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("CDC::SCX");
  // Each record is read into a copy so that readers never see half of it.
  CCaptureDeviceConfiguration config = CopyDeviceConfig();
  // A node that cannot be read leaves the channel as it was, because only the local copy has been
  // touched.
  if (!config.FromXML(xnNode)) return false;
  CMutexProtection lock(m_mtxChannel);
  m_Records.m_Config = config;
  m_iDeviceID = config.m_iDeviceID;
  return true;
}

void CCaptureDeviceChannel::SetConfiguration(const CCaptureDeviceConfiguration& config) {
  CMutexProtection lock(m_mtxChannel);
  m_Records.m_Config = config;
  m_iDeviceID = config.m_iDeviceID;
}

// Status and rules take the event under one lock, so no reader sees it applied to one and not to
// the other.
void CCaptureDeviceChannel::ApplyEvent(const SCaptureDeviceEvent& event) {
  CMutexProtection lock(m_mtxChannel);
  m_Records.m_Status.ApplyEvent(event);
  m_Records.m_Rules.ApplyEvent(event);
}

bool CCaptureDeviceChannel::ApplyRatesChange(const SRatesChangePacketFields& fields) {
  CMutexProtection lock(m_mtxChannel);
  return m_Records.m_Status.ApplyBinaryPacket(fields);
}

void CCaptureDeviceChannel::ApplyBatteryReport(const SBatteryStatusReport& report) {
  CMutexProtection lock(m_mtxChannel);
  // Without the valid flag the number in the report means nothing, and the charge known so far is
  // kept.
  if (report.m_dwFlags & SBatteryStatusReport::BSF_CHARGE_VALID)
    m_Records.m_Extension.SetPartialBatteryPower(report.m_dCharge);
  // Set on every report, unlike the charge. Full wins over charging, as in the report's text: both
  // flags give BCS_FULL, and neither gives BCS_NOT_CHARGING.
  m_Records.m_Extension.SetBatteryChargingState(
      (report.m_dwFlags & SBatteryStatusReport::BSF_FULL)       ? BCS_FULL
      : (report.m_dwFlags & SBatteryStatusReport::BSF_CHARGING) ? BCS_CHARGING
                                                                : BCS_NOT_CHARGING);
}

bool CCaptureDeviceChannel::SetStatus(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("CDC::SS");
  std::wstring wsName;
  {
    CMutexProtection lock(m_mtxChannel);
    // Copy, reading and storing happen under one lock, so an event or a rates change cannot slip
    // in between and be overwritten. The copy is still needed: a node that fails halfway must not
    // leave a mixed status behind.
    CCaptureDeviceStatus status = m_Records.m_Status;
    if (!status.FromXML(xnNode)) return false;
    m_Records.m_Status = status;
    wsName = m_Records.m_Status.m_wsName;
  }
  // The name was copied out so that the contexts are called without the channel lock.
  m_Contexts.SetTitle(wsName);
  return true;
}

// Reads into a copy outside the lock and stores it whole, so a failed read changes nothing and
// readers wait only for the assignment.
bool CCaptureDeviceChannel::SetRules(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("CDC::SR");
  CCaptureDeviceRules rules = CopyDeviceRules();
  if (!rules.FromXML(xnNode)) return false;
  CMutexProtection lock(m_mtxChannel);
  m_Records.m_Rules = rules;
  return true;
}

bool CCaptureDeviceChannel::SetStatusExtension(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("CDC::SSE");
  CCaptureDeviceStatusExtension extension = CopyDeviceStatusExtension();
  if (!extension.FromXML(xnNode)) return false;
  {
    CMutexProtection lock(m_mtxChannel);
    m_Records.m_Extension = extension;
  }
  // The new extension may carry a fresh pair of device timestamp and network time. The call stands
  // outside the block because it takes the channel lock itself.
  TryToComputeRelativeTimestampFromEarthTimeSync();
  return true;
}

void CCaptureDeviceChannel::SetGeoFences(const SGeoFences& fences) {
  CMutexProtection lock(m_mtxChannel);
  m_Records.m_Fences = fences;
}

void CCaptureDeviceChannel::ApplyMonitorMessage(const SMonitorMessage& message,
                                                bool& bStatusChanged, bool& bExtensionChanged) {
  CMutexProtection lock(m_mtxChannel);
  // Both records are always offered the message; the two results are kept apart so that the caller
  // learns which of them was affected.
  bStatusChanged = m_Records.m_Status.ApplyMonitorMessage(message);
  bExtensionChanged = m_Records.m_Extension.ApplyMonitorMessage(message);
}

void CCaptureDeviceChannel::CopyRecordsFrom(const IHasCaptureDeviceInformation& device) {
  // Taken from the other owner first: never hold both locks.
  SCaptureDeviceRecords other;
  device.ReadRecords([&](const SCaptureDeviceRecords& records) { other = records; });
  CMutexProtection lock(m_mtxChannel);
  // Moved out of the local copy, so the other device keeps its records. The configuration is left
  // out on purpose of identity: this channel keeps its own device ID.
  m_Records.m_Status = std::move(other.m_Status);
  m_Records.m_Rules = std::move(other.m_Rules);
  m_Records.m_Extension = std::move(other.m_Extension);
  m_Records.m_Fences = std::move(other.m_Fences);
}

// ---- Set by the hub --------------------------------------------------------------------------

void CCaptureDeviceChannel::SetLogger(IXMLLogger* pLogger) {
  // Declared before the lock and so destroyed after it, since locals go in reverse order; after
  // the swap it holds the previous logger.
  CStickyPtr<IXMLLogger> pOld(pLogger);
  CMutexProtection lock(m_mtxChannel);
  m_pLogger.Swap(pOld);  // the old one goes after the lock
}

void CCaptureDeviceChannel::SetEarthTime(CEarthTime* pEarthTime) {
  // The same swap as in SetLogger: the previous network time object is let go once the lock is
  // free.
  CStickyPtr<CEarthTime> pOld(pEarthTime);
  CMutexProtection lock(m_mtxChannel);
  m_pEarthTime.Swap(pOld);
}

int CCaptureDeviceChannel::GetDeviceID() const {
  CMutexProtection lock(m_mtxChannel);
  return m_iDeviceID;
}

void CCaptureDeviceChannel::SetAccessLevel(EDeviceAccessLevel eLevel) {
  CMutexProtection lock(m_mtxChannel);
  m_eAccessLevel = eLevel;
}

EDeviceAccessLevel CCaptureDeviceChannel::GetAccessLevel() const {
  CMutexProtection lock(m_mtxChannel);
  return m_eAccessLevel;
}

void CCaptureDeviceChannel::SetUserName(const std::wstring& wsName) {
  CMutexProtection lock(m_mtxChannel);
  m_wsUserName = wsName;
}

std::wstring CCaptureDeviceChannel::GetUserName() const {
  CMutexProtection lock(m_mtxChannel);
  return m_wsUserName;
}

void CCaptureDeviceChannel::SetConfiguredName(const std::wstring& wsName) {
  CMutexProtection lock(m_mtxChannel);
  m_wsConfiguredName = wsName;
}

std::wstring CCaptureDeviceChannel::GetConfiguredName() const {
  CMutexProtection lock(m_mtxChannel);
  return m_wsConfiguredName;
}

void CCaptureDeviceChannel::SetImageAddress(const std::wstring& wsAddress) {
  CMutexProtection lock(m_mtxChannel);
  m_wsImageAddress = wsAddress;
}

std::wstring CCaptureDeviceChannel::GetImageAddress() const {
  CMutexProtection lock(m_mtxChannel);
  return m_wsImageAddress;
}

// ---- Features --------------------------------------------------------------------------------

void CCaptureDeviceChannel::AddDeviceAllowedFeature(EDeviceFeature eFeature) {
  CMutexProtection lock(m_mtxChannel);
  // The set is made with the first feature, so a null pointer means that no list was ever given.
  // Adding a feature twice has no further effect.
  if (!m_pAllowedFeatures) m_pAllowedFeatures = std::make_unique<std::set<EDeviceFeature>>();
  m_pAllowedFeatures->insert(eFeature);
}

bool CCaptureDeviceChannel::HasAllowedFeatures() const {
  CMutexProtection lock(m_mtxChannel);
  return m_pAllowedFeatures != nullptr;
}

// Without a list the answer is false for every feature. A caller that wants to treat "no list"
// differently from "not on the list" has to ask HasAllowedFeatures as well.
bool CCaptureDeviceChannel::IsDeviceFeatureAllowed(EDeviceFeature eFeature) const {
  CMutexProtection lock(m_mtxChannel);
  return m_pAllowedFeatures && m_pAllowedFeatures->count(eFeature) != 0;
}

// ---- Time ------------------------------------------------------------------------------------

void CCaptureDeviceChannel::SetTimestamp(unsigned long long ullDeviceTimestamp) {
  SetTimestamp(ullDeviceTimestamp, mu::GetTimestamp());
}

// Keeps the offset between device and local clock. The first packet sets it; later packets only
// check it, and one that deviates by more than MAX_TIMESTAMP_DEVIATION discards it and sets a new
// one from its own times.
void CCaptureDeviceChannel::SetTimestamp(unsigned long long ullDeviceTimestamp,
                                         unsigned long long ullLocalTimestamp) {
  FUNC_STATE_ENTRY("CDC::ST");
  const wchar_t* wszDeviation = nullptr;
  unsigned long long ullDeviation = 0;
  CStickyPtr<IXMLLogger> pLogger;
  {
    CMutexProtection lock(m_mtxChannel);
    if (m_eTimestampSyncState != TSS_NONE) {
      // A negative offset becomes a huge unsigned number, but the addition wraps to the right
      // result: 5000 with an offset of -2000 gives 3000.
      const unsigned long long ullConverted =
          ullDeviceTimestamp + static_cast<unsigned long long>(m_llTimestampOffset);
      // The margin is added to the smaller side instead of comparing a difference, because an
      // unsigned difference would wrap to a huge value whenever the converted time is the later
      // one.
      if (ullConverted + MAX_TIMESTAMP_DEVIATION < ullLocalTimestamp) {
        wszDeviation = L"Device timestamp much earlier than my timestamp";
        ullDeviation = ullLocalTimestamp - ullConverted;
      } else if (ullConverted > ullLocalTimestamp + MAX_TIMESTAMP_DEVIATION) {
        wszDeviation = L"Device timestamp much later than my timestamp";
        ullDeviation = ullConverted - ullLocalTimestamp;
      } else {
        // Within the margin the offset stays as it is, so varying packet delays do not shift the
        // clock and an offset from network time is not replaced by a rougher one.
        return;
      }
      // Even a network-time offset is given up here. The code below then sets a new one from this
      // packet, and GetLatency refuses to answer until network time is applied again.
      m_eTimestampSyncState = TSS_NONE;
      pLogger = m_pLogger;
    }
    // Local minus device time, less the time the packet is assumed to have travelled. With local
    // 9000000 and device 2000000 the offset is 7000000 minus that delay. The cast keeps the sign
    // when the device clock is ahead.
    m_llTimestampOffset = static_cast<long long>(ullLocalTimestamp - ullDeviceTimestamp -
                                                 ASSUMED_PACKET_DELAY);
    m_eTimestampSyncState = TSS_PACKETS;
  }
  // Logged after the lock is released; the division turns microseconds into whole seconds, so
  // 2500000 is reported as 2.
  if (wszDeviation) LogTimestampDeviation(pLogger.Get(), wszDeviation, ullDeviation / 1000000ULL);
}

void CCaptureDeviceChannel::LogTimestampDeviation(IXMLLogger* pLogger, const wchar_t* wszText,
                                                  unsigned long long ullSeconds) {
  CXMLLogMessage::SendIfWanted(pLogger, IBaseLogger::Warning, wszText, [&](CXMLLogMessage& message) {
    char szSpan[100];
    // Makes the buffer a valid empty string before it is handed over, so the parameter below never
    // reads unset characters.
    szSpan[0] = '\0';
    mu::GetTimeSpanString(static_cast<long long>(ullSeconds), szSpan, sizeof(szSpan));
    message.AddParameter(L"Difference", std::string(szSpan));
  });
}

unsigned long long CCaptureDeviceChannel::GetLocalTimestamp(unsigned long long ullDeviceTimestamp) const {
  CMutexProtection lock(m_mtxChannel);
  // Before any synchronization the device's time comes back unchanged, so a caller cannot tell
  // from the number alone whether it was converted.
  if (m_eTimestampSyncState == TSS_NONE) return ullDeviceTimestamp;
  return ullDeviceTimestamp + static_cast<unsigned long long>(m_llTimestampOffset);
}

// Links the two clocks through network time: the local side knows its timestamp at one network
// time, the device reported its own at another. If either pair is missing, the present offset and
// state stay as they are.
void CCaptureDeviceChannel::TryToComputeRelativeTimestampFromEarthTimeSync() {
  FUNC_STATE_ENTRY("CDC::TTCRT");
  CStickyPtr<CEarthTime> pEarthTime;
  {
    CMutexProtection lock(m_mtxChannel);
    // Copied so that the network time object is asked without the channel lock held.
    pEarthTime = m_pEarthTime;
  }
  if (!pEarthTime || !pEarthTime->IsTimeObtained()) return;
  uint64_t ullSyncNTPTime = 0;
  long long llSyncLocalTimestamp = 0;
  if (!pEarthTime->GetTimeSync(ullSyncNTPTime, llSyncLocalTimestamp)) return;
  CMutexProtection lock(m_mtxChannel);
  uint64_t ullDeviceTimestamp = 0;
  uint64_t ullDeviceNTPTime = 0;
  if (!m_Records.m_Extension.GetTimestampSync(ullDeviceTimestamp, ullDeviceNTPTime)) return;
  // Subtracting unsigned and then casting gives a signed distance, negative when the device's pair
  // is the older one.
  const long long llNTPDifference = static_cast<long long>(ullDeviceNTPTime - ullSyncNTPTime);
  // Local time at the device's sync point, minus the device's timestamp there. With a local sync
  // at 5000000, a device pair 2 seconds later and a device timestamp of 1000000, the offset is
  // 5000000 + 2000000 - 1000000 = 6000000.
  m_llTimestampOffset = llSyncLocalTimestamp +
                        CEarthTime::GetNTPTimeDiffInMicroseconds(llNTPDifference) -
                        static_cast<long long>(ullDeviceTimestamp);
  m_eTimestampSyncState = TSS_NETWORK_TIME;
}

// Measures how long after its device time something is seen locally. With offset 6000000, device
// time 1000000 and local time 7050000 the latency is 50000 and the result true; at local time
// 6990000 it is -10000 and the result false, though the value is still delivered.
bool CCaptureDeviceChannel::GetLatency(unsigned long long ullDeviceTimestamp,
                                       unsigned long long ullLocalTimestamp,
                                       long long& llLatency) {
  FUNC_STATE_ENTRY("CDC::GL");
  bool bReport = false;
  long long llOffset = 0;
  long long llMeasured = 0;
  int iDeviceID = 0;
  CStickyPtr<IXMLLogger> pLogger;
  {
    CMutexProtection lock(m_mtxChannel);
    // An offset taken from packets already contains an assumed delay, so a latency computed from
    // it would only reflect that assumption. llLatency is not written in this case.
    if (m_eTimestampSyncState != TSS_NETWORK_TIME) return false;
    llOffset = m_llTimestampOffset;
    const unsigned long long ullConverted =
        ullDeviceTimestamp + static_cast<unsigned long long>(llOffset);
    llMeasured = static_cast<long long>(ullLocalTimestamp - ullConverted);
    // Each sign is reported once: the flag is cleared under the lock, so two threads cannot both
    // report, and later measurements stay out of the log. A latency of exactly 0 uses up neither
    // flag.
    if (m_bReportPositiveLatency && llMeasured > 0) {
      m_bReportPositiveLatency = false;
      bReport = true;
    } else if (m_bReportNegativeLatency && llMeasured < 0) {
      m_bReportNegativeLatency = false;
      bReport = true;
    }
    iDeviceID = m_iDeviceID;
    pLogger = m_pLogger;
  }
  llLatency = llMeasured;
  if (bReport) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Latency report",
                                 [&](CXMLLogMessage& message) {
                                   // Computed again from the copied offset, because the value
                                   // above ended with the locked block; m_llTimestampOffset may
                                   // have changed since.
                                   const unsigned long long ullConverted =
                                       ullDeviceTimestamp + static_cast<unsigned long long>(llOffset);
                                   message.AddParameter(L"Device-ID", iDeviceID);
                                   message.AddParameter(L"Dev-TS", static_cast<long long>(ullDeviceTimestamp));
                                   message.AddParameter(L"Rel-TS", llOffset);
                                   message.AddParameter(L"Conv-TS", static_cast<long long>(ullConverted));
                                   message.AddParameter(L"Cur-TS", static_cast<long long>(ullLocalTimestamp));
                                   message.AddParameter(L"Latency", llMeasured);
                                 });
  }
  return llMeasured > 0;
}

CCaptureDeviceChannel::ETimestampSyncState CCaptureDeviceChannel::GetTimestampSyncState() const {
  CMutexProtection lock(m_mtxChannel);
  return m_eTimestampSyncState;
}

long long CCaptureDeviceChannel::GetTimestampOffset() const {
  CMutexProtection lock(m_mtxChannel);
  return m_llTimestampOffset;
}

// ---- Registration ----------------------------------------------------------------------------

void CCaptureDeviceChannel::SetUsage(bool bInUse) {
  FUNC_STATE_ENTRY("CDC::SU");
  bool bLeaving = false;
  int iDeviceID = 0;
  {
    CMutexProtection lock(m_mtxChannel);
    // Only the change from in use to not in use counts, so a repeated false does not log a second
    // disconnection.
    bLeaving = m_bInUse && !bInUse;
    m_bInUse = bInUse;
    iDeviceID = m_iDeviceID;
  }
  if (!bLeaving) return;
  CStickyPtr<IRecordingHistory> pHistory;
  {
    // Taken after the channel lock has been released; the two are not held together here.
    CMutexProtection lock(m_mtxEventsHistory);
    pHistory = m_pEventsHistory;
  }
  // No history is created just to record the departure; without one the event is dropped.
  if (!pHistory) return;
  SCaptureDeviceEvent event;
  event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED;
  event.m_iDeviceID = iDeviceID;
  pHistory->LogEvent(event, true);
}

bool CCaptureDeviceChannel::IsInUse() const {
  CMutexProtection lock(m_mtxChannel);
  return m_bInUse;
}

// ---- Histories -------------------------------------------------------------------------------

namespace {
// The history in the member, made by the factory on first use.
bool GetOrCreateHistory(CMutualExclusion& mtx, CStickyPtr<IRecordingHistory>& member,
                        IRecordingHistory* (IHubServicesFactory::*pfnCreate)(IHubStorage*),
                        IHubServicesFactory* pFactory, IHubStorage* pHub, int iDeviceID,
                        CStickyPtr<IRecordingHistory>& pHistory, bool& bCreated)
    NO_THREAD_SAFETY_ANALYSIS {
  // The lock is taken before the test and kept through the factory call, so two first users cannot
  // make two histories. The later one finds the member set and gets it with bCreated false.
  bCreated = false;
  CMutexProtection lock(mtx);
  // Without a factory the function only looks up: an existing history is returned, a missing one
  // gives null and false.
  if (!member && pFactory) {
    IRecordingHistory* pNew = (pFactory->*pfnCreate)(pHub);
    if (pNew) {
      // The device's own file before anyone can log into it.
      pNew->SetDeviceID(iDeviceID);
      member.Reset(pNew);
      pNew->Release();  // the factory's reference is now the member's
      bCreated = true;
    }
  }
  pHistory = member;
  return static_cast<bool>(pHistory);
}
}  // namespace

bool CCaptureDeviceChannel::GetOrCreateEventsHistory(IHubServicesFactory* pFactory,
                                                     IHubStorage* pHub,
                                                     CStickyPtr<IRecordingHistory>& pHistory,
                                                     bool& bCreated) {
  // GetDeviceID takes the channel lock, but as an argument it is finished before the history mutex
  // is locked inside, so the two locks do not nest.
  return GetOrCreateHistory(m_mtxEventsHistory, m_pEventsHistory,
                            &IHubServicesFactory::CreateEventsHistory, pFactory, pHub, GetDeviceID(), pHistory,
                            bCreated);
}

bool CCaptureDeviceChannel::GetOrCreateLocationsHistory(IHubServicesFactory* pFactory,
                                                        IHubStorage* pHub,
                                                        CStickyPtr<IRecordingHistory>& pHistory,
                                                        bool& bCreated) {
  // Locations have their own mutex, so creating one history does not hold up users of the other.
  return GetOrCreateHistory(m_mtxLocationsHistory, m_pLocationsHistory,
                            &IHubServicesFactory::CreateLocationsHistory, pFactory, pHub, GetDeviceID(), pHistory,
                            bCreated);
}

// Each pointer is copied under its mutex and notified after the release, so a slow configuration
// change does not block logging through the channel. A history not created yet is skipped.
void CCaptureDeviceChannel::HandleLocalRecordingConfigurationChange() {
  CStickyPtr<IRecordingHistory> pEvents;
  CStickyPtr<IRecordingHistory> pLocations;
  {
    CMutexProtection lock(m_mtxEventsHistory);
    pEvents = m_pEventsHistory;
  }
  if (pEvents) pEvents->HandleConfigurationChange();
  {
    CMutexProtection lock(m_mtxLocationsHistory);
    pLocations = m_pLocationsHistory;
  }
  if (pLocations) pLocations->HandleConfigurationChange();
}

// ---- Reports ---------------------------------------------------------------------------------

int CCaptureDeviceChannel::FillRoutingStatisticsMessage(SMonitorMessage& message) const {
  message.m_iType = SMonitorMessage::MMT_DEVICE_ROUTING_STATISTICS;
  message.m_iDeviceID = GetDeviceID();
  return m_Contexts.FillRoutingStatisticsMessage(message);
}

void CCaptureDeviceChannel::FillConnectedDeviceEntry(SConnectedDeviceEntry* pEntry) const {
  FUNC_STATE_ENTRY("CDC::FCDE");
  if (!pEntry) return;
  {
    CMutexProtection lock(m_mtxChannel);
    pEntry->m_iDeviceID = m_iDeviceID;
    pEntry->m_wsName = m_Records.m_Status.m_wsName;
    pEntry->m_bCanSleep = m_Records.m_Status.m_bCanSleep;
  }
  CStickyScope scope;
  CMessagingConnnectionContext* pDefault = m_Contexts.GetDefault(scope);
  if (!pDefault) {
    // The caller may reuse an entry, so everything that depends on a connection is cleared; ID,
    // name and the sleep mark come from the records and are filled even without one.
    pEntry->m_sRemoteAddress.clear();
    pEntry->m_dwSoftwareVersion = 0;
    pEntry->m_iReceivedBytes = pEntry->m_iSentBytes = 0;
    pEntry->m_iReceivedPackets = pEntry->m_iSentPackets = 0;
    return;
  }
  // Cleared first because the result of the next call is not checked, and an address from an
  // earlier use must not remain.
  pEntry->m_sRemoteAddress.clear();
  pDefault->GetAnyRemoteAddress(pEntry->m_sRemoteAddress);
  pEntry->m_dwSoftwareVersion = static_cast<uint32_t>(pDefault->GetPeerVersionNumber());
  CPeriodicSummary received;
  CPeriodicSummary sent;
  // Address and version describe the default context, while the traffic is asked of the whole set
  // of contexts.
  m_Contexts.GetReceivedSummary(received);
  m_Contexts.GetSentSummary(sent);
  // Figures of the last period, not totals since the connection began.
  pEntry->m_iReceivedBytes = received.GetLastPeriodBytes();
  pEntry->m_iSentBytes = sent.GetLastPeriodBytes();
  pEntry->m_iReceivedPackets = received.GetLastPeriodItems();
  pEntry->m_iSentPackets = sent.GetLastPeriodItems();
}
