// mediaunit: the device application, with the control links handed in.
#include <cstdio>

#include "app/MediaUnitMain.h"
#include "control/binctl/ControlCarriers.h"

int main(int argc, char** argv) {
  // The log is echoed to standard output: a line at a time, also into a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  CControlCarriers controlLinks;
  SMainHooks hooks;
  hooks.pControlLinks = &controlLinks;
  return RunMediaUnit(argc, argv, hooks);
}
