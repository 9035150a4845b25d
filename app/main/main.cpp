// mediaunit: the device application.
#include "app/MediaUnitMain.h"

int main(int argc, char** argv) { return RunMediaUnit(argc, argv, SMainHooks()); }
