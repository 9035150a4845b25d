// CAppHubServices: the application's hub services factory. It makes the
// hub's whois map of peer addresses (the administration's) and hands every
// other object to the factory below it (the web services).
#pragma once

#include "admin/AddressInformation.h"
#include "messaging/hub/HubServicesChain.h"

class CAppHubServices final : public CHubServicesChain {
 public:
  // pBelow: the factory of the other objects (kept, not owned).
  explicit CAppHubServices(IHubServicesFactory* pBelow) : CHubServicesChain(pBelow) {}
  CAppHubServices(const CAppHubServices&) = delete;
  CAppHubServices& operator=(const CAppHubServices&) = delete;
  ~CAppHubServices() = default;

  IAddressInformation* CreateAddressInformation(IHubBase* pHub) override;
  // The map made for the hub (null before), kept here for start-up's wires.
  CAddressInformationMap* GetAddressInformation() const { return m_pAddresses.Get(); }

 private:
  CStickyPtr<CAddressInformationMap> m_pAddresses;
};
