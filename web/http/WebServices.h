// CWebServices: the hub services factory of the web front. It makes the
// hub's web extensions registry and session cookies, hands every other
// object to the factory below it (the distribution services), and, once the
// hub has its resources, makes the front the hub is given (SetWebFront).
#pragma once

#include <memory>

#include "messaging/hub/HubServicesChain.h"
#include "web/http/WebFront.h"
#include "web/streaming/GuestMonitorChannelsMap.h"

class CWebServices final : public CHubServicesChain {
 public:
  // pBelow: the factory of the other objects (kept, not owned; null makes
  // none of them). pPages: the built-in pages (kept; null: none yet).
  CWebServices(IHubServicesFactory* pBelow, IWebPages* pPages) : CHubServicesChain(pBelow), m_pPages(pPages) {}
  CWebServices(const CWebServices&) = delete;
  CWebServices& operator=(const CWebServices&) = delete;
  ~CWebServices() = default;

  IWebServerExtensionsSet* CreateWebServerExtensionsSet(IHubWebAndChannels* pHub) override;
  IUserSessionCookies* CreateUserSessionCookies(IHubWebAndChannels* pHub) override;

  // The guest monitor channels the RTSP server fills (kept here too).
  IGuestMonitorChannels* CreateGuestMonitorChannels(IHubWebAndChannels* pHub) override;

  // After the hub's InitializeResources: the front over the registry and
  // cookies made for it (null when they were not made). Owned here.
  CWebFront* CreateFront(IHubWebAndChannels* pHub);
  CWebFront* GetFront() const { return m_pFront.get(); }
  CWebServerExtensionsSet* GetExtensions() const { return m_pExtensions.Get(); }
  CUserSessionCookiesMap* GetCookies() const { return m_pCookies.Get(); }
  CGuestMonitorChannelsMap* GetGuestChannels() const { return m_pGuests.Get(); }

 private:
  // The registry is made before the front: its contexts reach the front's
  // table of failed identifications through this.
  class CFrontGuard final : public IWebRequestGuard {
   public:
    bool IsAddressRefused(const std::string& sAddress) override;
    void NoteFailedIdentification(const std::string& sAddress) override;
    CWebFront* m_pFront = nullptr;
  };

  IWebPages* const m_pPages;
  CFrontGuard m_Guard;
  std::unique_ptr<CWebFront> m_pFront;
  CStickyPtr<CWebServerExtensionsSet> m_pExtensions;
  CStickyPtr<CUserSessionCookiesMap> m_pCookies;
  CStickyPtr<CGuestMonitorChannelsMap> m_pGuests;
};
