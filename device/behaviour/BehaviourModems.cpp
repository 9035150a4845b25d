// The modems as sleep uses them: the modem managers register their modems,
// and sleep with the wireless modems disabled switches every modem off and
// on again. A unit without modems gets no connection-less reset while they
// are off, and one again when they come back without a connection.
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "device/behaviour/ModemsSet.h"
#include "messaging/hub/MessagingProtocolManagement.h"

void CCaptureDeviceBehaviorBase::RegisterModem(IModem* pModem) {
  if (m_pModems) m_pModems->AddModem(pModem);
}

void CCaptureDeviceBehaviorBase::ReleaseModem(IModem* pModem) {
  if (m_pModems) m_pModems->RemoveModem(pModem);
}

int CCaptureDeviceBehaviorBase::EnableModems(bool bEnable) {
  Warn(bEnable ? "Enable modem(s)" : "Disable modem(s)");
  const int iModems = m_pModems ? m_pModems->Enable(bEnable) : 0;
  // Nothing was switched: a refused sleep must not leave the unit thinking
  // its modems are off, without its connection-less reset.
  if (iModems == 0) return 0;
  const bool bWereEnabled = m_bModemsEnabled.exchange(bEnable);
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  IScheduler* pMain = pHub ? pHub->GetScheduler() : nullptr;
  if (bEnable && !bWereEnabled && GetActiveConnectionsCount() == 0)
    ScheduleConnectionlessReset(pMain);
  else if (!bEnable && bWereEnabled)
    CancelConnectionlessReset(pMain);
  return iModems;
}
