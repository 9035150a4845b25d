// mediaunit: the device application.
#include <cstdio>

#include "app/MediaUnitMain.h"
#include "sensors/motion/MotionSensorsFactory.h"

int main(int argc, char** argv) {
  // The log is echoed to standard output: a line at a time, also into a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Outlives the application, which hands it to the capture device.
  static CMotionSensorsFactory sensors;
  SMainHooks hooks;
  hooks.pSensorsFactory = &sensors;
  return RunMediaUnit(argc, argv, hooks);
}
