// The sensors layer's maker of the wireless-sensor dongle's extension
// (app/WirelessSensorWire.h), which the board's capture device wires to the
// dongle's device file and starts.
#pragma once

#include "app/WirelessSensorWire.h"

class CWirelessSensorFactory final : public IWirelessSensorExtensionFactory {
 public:
  // Paced reads, as the board runs the dongle.
  IWirelessSensorExtension* CreateWirelessSensorExtension() override;
};
