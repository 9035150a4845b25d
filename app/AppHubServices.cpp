// The application's hub services (see AppHubServices.h).
#include "app/AppHubServices.h"

IAddressInformation* CAppHubServices::CreateAddressInformation(IHubBase*) {
  m_pAddresses.Reset(new AutoDeleteThreadObjectImpl<CAddressInformationMap>());
  m_pAddresses->AddRef();  // the hub's
  return m_pAddresses.Get();
}
