// mediaunit: the device application, with the layers above it handed in
// (the sensors' factory, the control links and the Bluetooth stack).
#include <cstdio>

#include "app/MediaUnitMain.h"
#include "control/binctl/ControlCarriers.h"
#include "control/bluetooth/BluetoothStack.h"
#include "sensors/motion/MotionSensorsFactory.h"
#include "sensors/wireless/WirelessSensorFactory.h"
#include "sensors/wireless/pages/WSPages.h"

int main(int argc, char** argv) {
  // The log is echoed to standard output: a line at a time, also into a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Outlives the application, which hands it to the capture device.
  static CMotionSensorsFactory sensors;
  static CWirelessSensorFactory wirelessSensors(wsensor::kDIVUPages);
  CControlCarriers controlLinks;
  // Outlives the application: the capture device runs its start-up and
  // shutdown through it.
  static BT::CStack bluetooth;
  SMainHooks hooks;
  hooks.pSensorsFactory = &sensors;
  hooks.pWirelessSensorFactory = &wirelessSensors;
  hooks.pControlLinks = &controlLinks;
  hooks.pBluetoothStack = &bluetooth;
  return RunMediaUnit(argc, argv, hooks);
}
