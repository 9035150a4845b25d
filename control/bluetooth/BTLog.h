// The Bluetooth host's log: the global text logger at severity 2, or
// standard error while none is set.
#pragma once

namespace BT {

void Log(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// An address (lowest byte first) as "%2.2X:...", highest byte first; the
// length written.
int _ba2str(const unsigned char abAddress[6], char* szBuffer, int iSize);

}  // namespace BT
