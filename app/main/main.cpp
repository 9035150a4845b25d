// mediaunit: the device application.
#include <cstdio>

#include "app/MediaUnitMain.h"

int main(int argc, char** argv) {
  // The log is echoed to standard output: a line at a time, also into a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return RunMediaUnit(argc, argv, SMainHooks());
}
