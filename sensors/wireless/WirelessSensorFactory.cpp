// The maker of the dongle's extension (see WirelessSensorFactory.h).
#include "sensors/wireless/WirelessSensorFactory.h"

IWirelessSensorExtension* CWirelessSensorFactory::CreateWirelessSensorExtension() {
  auto* pExtension = new AutoDeleteThreadObjectImpl<wsensor::CWSControlWebExtension>();
  pExtension->AddRef();
  pExtension->m_bPaceReads.store(true);
  pExtension->SetPageHandlers(m_Pages);
  return pExtension;
}
