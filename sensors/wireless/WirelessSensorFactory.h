// The sensors layer's maker of the wireless-sensor dongle's extension
// (app/WirelessSensorWire.h), which the board's capture device wires to the
// dongle's device file and starts.
#pragma once

#include "app/WirelessSensorWire.h"
#include "sensors/wireless/WSControlWebExtension.h"

class CWirelessSensorFactory final : public IWirelessSensorExtensionFactory {
 public:
  // Each extension made serves these pages.
  explicit CWirelessSensorFactory(const wsensor::SWSPageHandlers& pages) : m_Pages(pages) {}
  // Paced reads, as the board runs the dongle.
  IWirelessSensorExtension* CreateWirelessSensorExtension() override;

 private:
  const wsensor::SWSPageHandlers m_Pages;
};
