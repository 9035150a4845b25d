// Setting the unit's clock from a global time (network time or GPS) by the
// time rules of the local capture devices.

#include <cstdlib>
#include <vector>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/CaptureDeviceHandlers.h"
#include "messaging/hub/MessagingProtocolManagement.h"

const SXMLEnumText g_GlobalTimeSourceTypes[3] = {
    {GTST_UNDEFINED, L"Undefined"},
    {GTST_NTP, L"NTP"},
    {GTST_GPS, L"GPS"},
};

namespace {

// A clock this close to the global time is left alone (seconds).
constexpr long long kToleratedDifference = 3;

// Whether the rules take their time from that source.
bool AcceptsSource(const CCaptureDeviceRules::STimeSync& sync, EGlobalTimeSourceType eSource) {
  if (sync.m_wsZoneName.empty()) return false;
  if (eSource == GTST_GPS) return sync.m_bSynchronizeFromLocation;
  return sync.m_bSynchronize;
}

}  // namespace

void CCaptureDeviceHandlersVector::TuneByGlobalTime(CMessagingProtocolManagement* pHub,
                                                    IXMLLogger* pLogger, long long llGlobalTime,
                                                    EGlobalTimeSourceType eSource) const {
  FUNC_STATE_ENTRY("CDHV::TBGT");
  FUNC_STATE_PARAM(llGlobalTime);
  if (!pHub || (eSource != GTST_NTP && eSource != GTST_GPS)) return;
  std::vector<CStickyPtr<ICaptureDeviceHandler>> vHandlers;
  Snapshot(vHandlers);
  if (vHandlers.empty()) return;

  mu::STimeComponents tcOld;
  mu::GetCurrentLocalTimeComponents(tcOld);
  const bool bOldSane = mu::IsCurrentTimeSane(tcOld);
  const long long llOld = tcOld.GetStandardTimeValue();

  for (const CStickyPtr<ICaptureDeviceHandler>& pHandler : vHandlers) {
    const CCaptureDeviceRules::STimeSync sync = pHandler->CopyDeviceRules().GetTimeSync();
    if (!AcceptsSource(sync, eSource)) continue;
    // The first device that takes the source decides.
    const long long llOffsetMinutes = sync.m_iZoneOffsetMinutes + (sync.m_bDaylightSaving ? 60 : 0);
    const long long llNew = llGlobalTime + llOffsetMinutes * 60;
    const long long llDifference = std::llabs(llOld - llNew);
    if (bOldSane && llDifference < kToleratedDifference) return;
    mu::STimeComponents tcNew;
    tcNew.FromStandardTimeValue(llNew);
    // A global time the unit itself would take for an unset clock (a
    // receiver's bad week, a server's wrong year) does not replace a good one.
    if (bOldSane && !mu::IsCurrentTimeSane(tcNew)) return;
    pHub->SetTime(tcNew);

    const wchar_t* wszText = bOldSane ? L"Found time difference" : L"Setting insane time";
    CXMLLogMessage::SendIfWanted(pLogger, IBaseLogger::Warning, wszText, [&](CXMLLogMessage& message) {
      const wchar_t* wszSource = mu::EnumValueToText(eSource, g_GlobalTimeSourceTypes, 3);
      message.AddParameter(L"Source", wszSource ? wszSource : L"");
      std::wstring wsNew;
      mu::GetTimeComponentsAsString(tcNew, wsNew);
      message.AddParameter(L"New-Time", wsNew);
      if (!bOldSane) return;
      std::wstring wsOld;
      mu::GetTimeComponentsAsString(tcOld, wsOld);
      message.AddParameter(L"Old-Time", wsOld);
      char szSpan[64];
      if (mu::GetTimeSpanString(llDifference, szSpan, sizeof szSpan) > 0)
        message.AddParameter(L"Difference", std::string(szSpan));
    });
    return;
  }
}
