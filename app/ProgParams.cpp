/*
 * Turns the command line into the fields of CProgParams in one pass, matching whole words with
 * case sensitivity; options not given leave their fields as they were.
 */
#include "app/ProgParams.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

void CProgParams::ParseCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc && argv; ++i) {
    const char* sz = argv[i];
    if (!sz) continue;
    if (strcmp(sz, "-trace") == 0) {
      m_bTrace = true;
    } else if (strcmp(sz, "-debug") == 0) {
      m_bDebug = true;
    } else if (strcmp(sz, "-videosensor") == 0) {
      m_bVideoSensor = true;
    } else if (strcmp(sz, "-lightadjust") == 0) {
      m_bLightAdjust = true;
    } else if (strcmp(sz, "-nousbroleio") == 0) {
      m_bUSBRoleFromGPIO = false;
    } else if (strcmp(sz, "-modemdebug") == 0) {
      m_bModemDebug = true;
    } else if (strcmp(sz, "-hwver") == 0) {
      if (i + 1 >= argc || !argv[i + 1]) continue;
      // Advancing i consumes the value, so it is never matched as an option: "-hwver -debug" gives
      // version 0 and leaves m_bDebug unset. When the option is repeated, the last value wins.
      const long l = strtol(argv[++i], nullptr, 10);
      // A long wider than int would wrap into a valid-looking version.
      m_iHardwareVersion = l > INT_MAX ? INT_MAX : (l < INT_MIN ? INT_MIN : static_cast<int>(l));
    } else if (strcmp(sz, "-nif") == 0) {
      if (i + 1 >= argc || !argv[i + 1]) continue;
      m_szSingleNetworkInterface = argv[++i];
    }
  }
}
