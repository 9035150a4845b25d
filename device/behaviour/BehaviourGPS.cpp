// GPS, location and geofences: the readers' NMEA buffers become location,
// satellites-count and missing-location reports; every distributed location
// is checked against the distance trigger and the geofences.
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/XmlDocument.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "device/behaviour/NMEAReader.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

using EGpsEventType = SCaptureDeviceEvent::EEventType;

// Results of ProcessNMEABuffer.
constexpr int NMEA_DONE = 0;
// Given only when the buffer yields neither a usable position nor a satellites count and held no
// position sentence at all; a position sentence without a usable fix ends as NMEA_DONE.
constexpr int NMEA_NO_POSITION_SENTENCE = 4;
constexpr int NMEA_PACKET_NOT_FILLED = 5;
// The hub was absent or refused the report. For a location, the stored last location and the
// trigger and fence checks are already up to date by then.
constexpr int NMEA_NOT_DISTRIBUTED = 6;

// A location estimation (sensor fusion) takes no fix this imprecise.
constexpr double MAX_ESTIMATION_DILUTION = 5.0;
// Counted in wide characters, including the terminating null.
constexpr int WARNING_TEXT_CAPACITY = 100;

// True while the hub still sends the packet's previous report: its bytes
// must stay as they are.
bool IsInTransport(SBinaryPacketFields& packet) {
  // The lock covers only the reading of the flag. ProcessNMEABuffer calls this with m_mtxPackets
  // held, so that no second buffer can refill the same packet between the test and the allocation.
  CMutexProtection lock(packet.m_mtxPacket);
  return packet.m_bInTransport;
}

}  // namespace

// ---- The readers' context ---------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::SetNMEAContext(SNMEAContext* pContext) {
  CMutexProtection lock(m_mtxState);
  m_pNMEAContext = pContext;
}

// Clears the pointer only if it is still the caller's own: a reader that ends after another one
// has registered must not remove the newer context.
void CCaptureDeviceBehaviorBase::UnsetNMEAContext(SNMEAContext* pContext) {
  CMutexProtection lock(m_mtxState);
  if (m_pNMEAContext == pContext) m_pNMEAContext = nullptr;
}

// ---- NMEA buffers -----------------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::ProcessNMEABuffer(SNMEAContext& context,
                                                  EGPSLocationStatus& eStatus, int& iSatellites) {
  // Turns one buffer into at most one report, tried in the order location, satellites count,
  // missing location. iSatellites is always overwritten, while eStatus keeps the caller's value
  // unless the reading sets a status or repeats its global time.
  FUNC_STATE_ENTRY("CDBB::PNB");
  iSatellites = 0;
  unsigned int uLastGlobalTime = 0;
  IGPSObserver* pObserver = nullptr;
  {
    // Copied under the lock because DistributeLocationPacket replaces m_LastLocation under the
    // same mutex, possibly from another thread.
    CMutexProtection lock(m_mtxState);
    uLastGlobalTime = m_LastLocation.m_uGlobalTime;
    pObserver = m_pGPSObserver;
  }
  const int iDeviceID = GetDeviceID();
  nmea::SNMEAReading reading;
  reading.m_Location.m_iDeviceID = iDeviceID;
  // The reader's count is not trusted past its own buffer.
  int iLength = context.m_iLength;
  if (iLength < 0) iLength = 0;
  if (iLength > SNMEAContext::BUFFER_SIZE) iLength = SNMEAContext::BUFFER_SIZE;
  nmea::ReadNMEABuffer(context.m_pBuffer.get(), iLength, context, uLastGlobalTime, reading);
  iSatellites = reading.m_iSatellites;
  if (reading.m_bStatusSet) eStatus = reading.m_eStatus;

  SLocationPacket& location = reading.m_Location;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  for (const nmea::SRejectedFix& rejected : reading.m_vRejectedFixes) {
    if (!IsInterestingMessage(pLogger.Get(), IBaseLogger::Warning)) break;
    CXMLLogMessage message(L"Invalid GPS Fix");
    message.AddParameter(L"Latitude", rejected.m_dLatitude);
    message.AddParameter(L"Longitude", rejected.m_dLongitude);
    message.AddParameter(L"Height", rejected.m_dHeight);
    message.AddParameter(L"Text", rejected.m_sSentence);
    message.Send(pLogger.Get(), IBaseLogger::Warning);
  }
  // A repeated time overrides the status taken from the reading. Clearing LPF_POSITION sends the
  // buffer down the satellites or missing-location path below, so the stale fix is neither stored
  // nor checked.
  if (reading.m_bRepeat) {
    if (!context.m_bRepeatReported)
      CXMLLogMessage::SendSevereText(pLogger.Get(), IBaseLogger::Status,
                                     L"GPS repeating global time");
    eStatus = GLS_NO_FIX;
    location.m_iFlags &= ~SLocationPacket::LPF_POSITION;
  }
  // Asked once, so that the dilution test and the report choices below agree even if the
  // estimation is switched meanwhile.
  const bool bEstimation = IsLocationEstimationActive();
  // The limit itself is refused: with the estimation active a dilution of 5.0 drops the position,
  // 4.9 keeps it. Without the estimation no limit applies here.
  if (bEstimation && (location.m_iFlags & SLocationPacket::LPF_POSITION) && reading.m_bDilution &&
      reading.m_dDilution >= MAX_ESTIMATION_DILUTION) {
    CXMLLogMessage::SendSevereText(pLogger.Get(), IBaseLogger::Warning,
                                   L"High or missing dilution.");
    location.m_iFlags &= ~SLocationPacket::LPF_POSITION;
  }
  // Done before any of the returns below, so the buffer counts as consumed whatever becomes of its
  // report.
  context.m_iLength = 0;
  // Limits the repeat message to one per run of repeating buffers; the first buffer without a
  // repeat arms it again.
  context.m_bRepeatReported = reading.m_bRepeat;

  if (location.m_iFlags & SLocationPacket::LPF_POSITION) {
    // Must precede AllocateLocationPacket and DistributeLocationPacket, so that the packet and the
    // stored last location carry the time stamp too.
    location.m_iFlags |= nmea::LF_TIMESTAMP;
    location.m_ullTimeStamp = mu::GetTimestamp();
    if (pObserver)
      pObserver->HandleGPSLocation(location.m_dLatitude, location.m_dLongitude,
                                   location.m_dHeight, reading.m_dDilution);
    bool bDistributed = false;
    {
      // DistributeLocationPacket takes m_mtxState while this lock is held, so the order is
      // m_mtxPackets first, then m_mtxState. Taking them the other way round elsewhere could
      // deadlock.
      CMutexProtection packets(m_mtxPackets);
      // A fix that meets a busy packet is skipped without an error: it does not become the last
      // location and is not checked against the trigger or the fences.
      if (IsInTransport(m_LocationPacket)) return NMEA_DONE;
      if (!m_LocationPacket.AllocateLocationPacket(location)) return NMEA_PACKET_NOT_FILLED;
      bDistributed = DistributeLocationPacket(location, &m_LocationPacket);
    }
    // The checks call the board, the hub and the SMS queue: not with the
    // packets' lock held.
    CheckLocationWithCenter(location);
    CheckLocationWithFences(location);
    return bDistributed ? NMEA_DONE : NMEA_NOT_DISTRIBUTED;
  }
  // Reached only without a usable position. When there is one, the count reaches the caller
  // through iSatellites but gets no report of its own.
  if (reading.m_bSatellitesCount) {
    if (pObserver) pObserver->HandleSatellitesCount(reading.m_iSatellites);
    // With the estimation active, the observer still hears of counts and missing fixes, but no
    // packet goes to the hub.
    if (bEstimation) return NMEA_DONE;
    CMutexProtection packets(m_mtxPackets);
    if (IsInTransport(m_SatellitesPacket)) return NMEA_DONE;
    if (!m_SatellitesPacket.AllocateGPSSatellitesCountPacket(
            static_cast<unsigned int>(iDeviceID), static_cast<unsigned int>(reading.m_iSatellites)))
      return NMEA_PACKET_NOT_FILLED;
    if (!DistributeGPSSatellitesCount(reading.m_iSatellites, &m_SatellitesPacket, false))
      return NMEA_NOT_DISTRIBUTED;
    return NMEA_DONE;
  }
  if (pObserver) pObserver->HandleMissingGPSInformation();
  if (!bEstimation) {
    CMutexProtection packets(m_mtxPackets);
    // A packet still being sent is no failure: the new report is left out and the result depends
    // only on the sentences found.
    if (!IsInTransport(m_MissingLocationPacket)) {
      if (!m_MissingLocationPacket.AllocateMissingLocationPacket(
              static_cast<unsigned int>(iDeviceID)))
        return NMEA_PACKET_NOT_FILLED;
      if (!DistributeMissingDeviceLocation(&m_MissingLocationPacket, false))
        return NMEA_NOT_DISTRIBUTED;
    }
  }
  return reading.m_bPositionSentence ? NMEA_DONE : NMEA_NO_POSITION_SENTENCE;
}

// ---- Distribution -----------------------------------------------------------------------------

bool CCaptureDeviceBehaviorBase::DistributeLocationPacket(SLocationPacket& location,
                                                          SBinaryPacketFields* pPacket) {
  CStickyPtr<CMessagingProtocolManagement> pHub;
  {
    // The location is stored before the hub is looked at, so GetLastLocation works without a hub.
    // The hub is called after the lock is released, through the sticky pointer copied here.
    CMutexProtection lock(m_mtxState);
    m_LastLocation = location;
    m_bLocationKnown = true;
    pHub = m_pHub;
  }
  if (!pHub) return false;
  return pHub->DistributeDeviceLocation(location, pPacket, false);
}

// Distribution and checks in one call, for callers that do not hold m_mtxPackets.
// ProcessNMEABuffer does the two steps itself because it must release that lock between them. The
// checks run even if the hub refuses; the result speaks only of the distribution.
bool CCaptureDeviceBehaviorBase::DistributeDeviceLocation(SLocationPacket& location,
                                                          SBinaryPacketFields* pPacket) {
  FUNC_STATE_ENTRY("CDBB::DDL");
  const bool bDistributed = DistributeLocationPacket(location, pPacket);
  CheckLocationWithCenter(location);
  CheckLocationWithFences(location);
  return bDistributed;
}

// Without a hub the result is false, which ProcessNMEABuffer reports as NMEA_NOT_DISTRIBUTED.
bool CCaptureDeviceBehaviorBase::DistributeMissingDeviceLocation(SBinaryPacketFields* pPacket,
                                                                 bool bMakeInternal) {
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (!pHub) return false;
  return pHub->DistributeMissingDeviceLocation(GetDeviceID(), pPacket, bMakeInternal);
}

bool CCaptureDeviceBehaviorBase::DistributeGPSSatellitesCount(int iCount,
                                                              SBinaryPacketFields* pPacket,
                                                              bool bMakeInternal) {
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (!pHub) return false;
  return pHub->DistributeDeviceGPSSatellitesCount(GetDeviceID(), iCount, pPacket, bMakeInternal);
}

// Before the first location the result is false and the caller's structure stays untouched.
bool CCaptureDeviceBehaviorBase::GetLastLocation(SLocationPacket& location) const {
  CMutexProtection lock(m_mtxState);
  if (!m_bLocationKnown) return false;
  location = m_LastLocation;
  return true;
}

bool CCaptureDeviceBehaviorBase::IsBadLocation(double dLatitude, double dLongitude, double) {
  return nmea::IsBadLocation(dLatitude, dLongitude);
}

// ---- Distance trigger and geofences -----------------------------------------------------------

std::wstring CCaptureDeviceBehaviorBase::MakeDistanceWarningText(double dDistance) {
  wchar_t wszText[WARNING_TEXT_CAPACITY];
  // A distance of 12.34 gives "Location is 12.3 meters away!".
  const int iWritten =
      std::swprintf(wszText, WARNING_TEXT_CAPACITY, L"Location is %.1f meters away!", dDistance);
  // swprintf gives -1 for a text that does not fit: keep what fitted.
  if (iWritten < 0) wszText[WARNING_TEXT_CAPACITY - 1] = L'\0';
  return wszText;
}

std::wstring CCaptureDeviceBehaviorBase::MakeFenceWarningText(const std::wstring& wsName,
                                                              int iIndex, bool bInside) {
  std::wstring wsText = bInside ? L"Entering " : L"Exiting ";
  // An unnamed fence is numbered from one: index 0 on entry gives "Entering zone 1".
  wsText += wsName.empty() ? L"zone " + std::to_wstring(iIndex + 1) : wsName;
  return wsText;
}

// Reports only changes of side. With the trigger inactive, a first location outside sends the
// event with 1, further ones outside send nothing, and the first one back inside sends the event
// with 0.
void CCaptureDeviceBehaviorBase::CheckLocationWithCenter(const SLocationPacket& location) {
  FUNC_STATE_ENTRY("CDBB::CLWC");
  double dDistance = 0.0;
  bool bOutside = false;
  bool bSMS = false;
  {
    // The centre is a reference into m_Records and valid only under this lock; what is needed
    // later is copied to locals, so the event and the text go out with the lock released.
    CMutexProtection lock(m_mtxState);
    auto& centre = m_Records.m_Rules.m_LocationRules.m_CentralLocation;
    if (!centre.m_bEnable) return;
    bool bInside = false;
    dDistance = centre.GetDistanceFromCenter(location.m_dLatitude, location.m_dLongitude, bInside);
    bOutside = !bInside;
    if (bOutside == centre.m_bTriggerActive) return;
    centre.m_bTriggerActive = bOutside;
    // Only leaving the area can send a text; the return inside produces just the event.
    bSMS = bOutside && m_Records.m_Status.m_bPhoneTextEnabled &&
           m_Records.m_Rules.m_SMSRules.m_bSendOnLocationEvent;
  }
  DistributeEvent(EGpsEventType::EVT_DISTANCE_TRIGGER_ACTIVE, 0, bOutside ? 1 : 0);
  if (bSMS && IsAutomaticSMSAllowed()) SendPhoneTextWarning(MakeDistanceWarningText(dDistance));
}

void CCaptureDeviceBehaviorBase::CheckLocationWithFences(const SLocationPacket& location) {
  FUNC_STATE_ENTRY("CDBB::CLWF");
  // Holds copies of the name and actions, because HandleSetGeofencesCommand may replace the fences
  // once the lock is released.
  struct SCrossing {
    int m_iIndex;
    bool m_bInside;
    std::wstring m_wsName;
    SGeoFence::SDeviceActionsConfig m_Action;
  };
  std::vector<SCrossing> vCrossings;
  bool bSMSAllowedByRules = false;
  {
    CMutexProtection lock(m_mtxState);
    auto& vFences = m_Records.m_Fences.m_vFences;
    for (size_t u = 0; u < vFences.size(); ++u) {
      const int i = static_cast<int>(u);
      // The calculator is addressed by the fence's position in m_vFences. A fence that is no
      // polygon is passed over and keeps its m_bInside.
      if (!m_FencesCalculator.IsPolygon(i)) continue;
      SGeoFence& fence = vFences[u];
      const bool bInside =
          m_FencesCalculator.IsPointInsideFence(i, location.m_dLatitude, location.m_dLongitude);
      const bool bWasInside = fence.m_bInside;
      fence.m_bInside = bInside;
      // Staying on the same side causes nothing, so a fence's actions run once per crossing and
      // not with each location.
      if (bInside == bWasInside) continue;
      vCrossings.push_back(
          {i, bInside, fence.m_wsName, bInside ? fence.m_EntryActions : fence.m_ExitActions});
    }
    bSMSAllowedByRules = m_Records.m_Status.m_bPhoneTextEnabled &&
                         m_Records.m_Rules.m_SMSRules.m_bSendOnLocationEvent;
  }
  // Crossings are handled in fence order; for each one the event goes first, then the output port,
  // then the text. A negative port index means no port action.
  for (const SCrossing& crossing : vCrossings) {
    DistributeEvent(crossing.m_bInside ? EGpsEventType::EVT_ZONE_ENTRY : EGpsEventType::EVT_ZONE_EXIT,
                    crossing.m_iIndex, 0);
    // Stores the value, drives the port, puts the old value back on a
    // refusal and reports the change once it took effect.
    if (crossing.m_Action.m_iOutputPortIndex >= 0)
      (void)SetOutputPortValue(crossing.m_Action.m_iOutputPortIndex,
                               crossing.m_Action.m_iOutputPortValue);
    if (crossing.m_Action.m_bSendSMS && bSMSAllowedByRules && IsAutomaticSMSAllowed())
      SendPhoneTextWarning(
          MakeFenceWarningText(crossing.m_wsName, crossing.m_iIndex, crossing.m_bInside));
  }
}

// Replaces the whole set. Null data, a size of zero or less, or a text that fails to load all
// leave an empty set, and the result is 1 in each case.
int CCaptureDeviceBehaviorBase::HandleSetGeofencesCommand(const void* pData, int iSize) {
  FUNC_STATE_ENTRY("CDBB::HSGC");
  SGeoFences fences;
  if (pData && iSize > 0) {
    CEasyXML document;
    CEasyXMLNode xnRoot = document.LoadFromText(static_cast<const char*>(pData), iSize);
    // A text that does not load leaves no fences.
    if (!xnRoot.IsValid() || !fences.SyncXML(xnRoot, false)) fences = SGeoFences();
  }
  {
    CMutexProtection lock(m_mtxState);
    m_Records.m_Fences = std::move(fences);
    // In the same step: a location checked meanwhile must not pair the new
    // fences with the old calculator's indices.
    m_FencesCalculator.SetFences(m_Records.m_Fences);
  }
  // Raised for an emptied set as well, so that clearing the fences is treated like any other
  // change.
  UpdateDeviceStatusFlag(SUF_DISTRIBUTE_GEOFENCES | SUF_SAVE);
  return 1;
}

// Needed after a change to m_Records.m_Fences made outside HandleSetGeofencesCommand, since the
// calculator's indices must match the vector's.
void CCaptureDeviceBehaviorBase::ResetGeofencingCalculations() {
  CMutexProtection lock(m_mtxState);
  m_FencesCalculator.SetFences(m_Records.m_Fences);
}

// ---- GPS status flags -------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::SetGPSGlobalTimeSupport(bool bSupport) {
  bool bChanged = false;
  {
    CMutexProtection lock(m_mtxState);
    // The record itself tells whether the value changed; setting the same value again sends no
    // event.
    bChanged = m_Records.m_Extension.EnableGPSGlobalTimeSupport(bSupport);
  }
  if (bChanged) DistributeEvent(EGpsEventType::EVT_GLOBAL_TIME_SUPPORT, 0, bSupport);
}

void CCaptureDeviceBehaviorBase::SetGPSActiveFlag(bool bActive) {
  {
    CMutexProtection lock(m_mtxState);
    // Comparing and storing under one lock lets only one of two simultaneous callers with the same
    // new value send the event.
    if (m_Records.m_Status.m_bGPSActive == bActive) return;
    m_Records.m_Status.m_bGPSActive = bActive;
  }
  DistributeEvent(EGpsEventType::EVT_ACTIVE_LOCATION_EXISTENCE, 0, bActive);
}
