// Read3 on fuzzed small files (a sysfs value or the offsets file as a crash
// or another program may have left it): the result is -1..3 and values not
// matched keep theirs. The file lives in a folder of this run's own.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sensors/motion/MagnetometerCalibrationExtension.h"

namespace {

std::string g_sFolder;
std::string g_sFile;

void RemoveFolder() {
  (void)unlink(g_sFile.c_str());
  (void)rmdir(g_sFolder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (g_sFolder.empty()) {
    char szTemplate[] = "/tmp/vrx-read3-fuzz.XXXXXX";
    if (!mkdtemp(szTemplate)) abort();
    g_sFolder = szTemplate;
    g_sFile = g_sFolder + "/value";
    atexit(RemoveFolder);
  }
  FILE* pFile = fopen(g_sFile.c_str(), "wb");
  if (!pFile) abort();
  if (nSize > 0 && fwrite(pData, 1, nSize, pFile) != nSize) abort();
  fclose(pFile);
  int a = 7, b = 8, c = 9;
  const int iResult = CMagnetometerCalibrationExtension::Read3(g_sFile.c_str(), a, b, c);
  if (iResult < -1 || iResult > 3) __builtin_trap();
  if (iResult < 3 && c != 9) __builtin_trap();
  if (iResult < 2 && b != 8) __builtin_trap();
  if (iResult < 1 && a != 7) __builtin_trap();
  return 0;
}
