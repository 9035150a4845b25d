// diagconsole: an operator console on the device application's control pipes.
#include "tools/diagconsole/DiagConsole.h"

int main() { return diagconsole::Run(); }
