// mediaunit: the device application, with the layers above it handed in
// (the sensors' factory and the control links).
#include <cstdio>

#include "app/MediaUnitMain.h"
#include "control/binctl/ControlCarriers.h"
#include "sensors/motion/MotionSensorsFactory.h"

int main(int argc, char** argv) {
  // The log is echoed to standard output: a line at a time, also into a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Outlives the application, which hands it to the capture device.
  static CMotionSensorsFactory sensors;
  CControlCarriers controlLinks;
  SMainHooks hooks;
  hooks.pSensorsFactory = &sensors;
  hooks.pControlLinks = &controlLinks;
  return RunMediaUnit(argc, argv, hooks);
}
