// serterm: a minimal terminal on a serial port.
#include "tools/serterm/SerialTerminal.h"

int main(int argc, char** argv) { return static_cast<int>(serterm::Run(argc, argv)); }
