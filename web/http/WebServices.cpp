// The web front's hub services (see WebServices.h).
#include "web/http/WebServices.h"

#include "messaging/hub/HubWebAndChannels.h"

// Builds the hub's web objects in two stages: the registry, cookies and guest channels first, then
// the front over them. The registry takes m_Guard before a front exists, so until CreateFront
// fills in the guard's pointer, it refuses no address and drops notes of failed identifications.
bool CWebServices::CFrontGuard::IsAddressRefused(const std::string& sAddress) {
  return m_pFront && m_pFront->IsAddressRefused(sAddress);
}

void CWebServices::CFrontGuard::NoteFailedIdentification(const std::string& sAddress) {
  if (m_pFront) m_pFront->NoteFailedIdentification(sAddress);
}

IWebServerExtensionsSet* CWebServices::CreateWebServerExtensionsSet(IHubWebAndChannels*) {
  m_pExtensions.Reset(new AutoDeleteThreadObjectImpl<CWebServerExtensionsSet>(&m_Guard));
  // This reference goes with the returned pointer; m_pExtensions keeps the factory's own, which
  // CreateFront later relies on.
  m_pExtensions->AddRef();
  return m_pExtensions.Get();
}

IUserSessionCookies* CWebServices::CreateUserSessionCookies(IHubWebAndChannels* pHub) {
  m_pCookies.Reset(new AutoDeleteThreadObjectImpl<CUserSessionCookiesMap>(pHub->GetSendingSchedulerClock()));
  (void)m_pCookies->ScheduleCleanupTask(pHub->GetScheduler());
  m_pCookies->AddRef();
  return m_pCookies.Get();
}

IGuestMonitorChannels* CWebServices::CreateGuestMonitorChannels(IHubWebAndChannels* pHub) {
  m_pGuests.Reset(new AutoDeleteThreadObjectImpl<CGuestMonitorChannelsMap>(pHub));
  m_pGuests->AddRef();
  return m_pGuests.Get();
}

CWebFront* CWebServices::CreateFront(IHubWebAndChannels* pHub) {
  // Needs both earlier Create calls; m_pGuests, by contrast, may still be null.
  if (!m_pExtensions || !m_pCookies) return nullptr;
  m_pFront.reset(new CWebFront(pHub, m_pExtensions.Get(), m_pCookies.Get(), m_pPages,
                               pHub->GetSendingSchedulerClock(), m_pGuests.Get()));
  m_Guard.m_pFront = m_pFront.get();
  return m_pFront.get();
}
