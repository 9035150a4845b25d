// The maker of the dongle's extension (see WirelessSensorFactory.h).
#include "sensors/wireless/WirelessSensorFactory.h"

#include "sensors/wireless/WSControlWebExtension.h"

IWirelessSensorExtension* CWirelessSensorFactory::CreateWirelessSensorExtension() {
  auto* pExtension = new AutoDeleteThreadObjectImpl<wsensor::CWSControlWebExtension>();
  pExtension->AddRef();
  pExtension->m_bPaceReads.store(true);
  return pExtension;
}
