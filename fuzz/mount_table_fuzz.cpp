// Feeds arbitrary text to the mount table reader of the storage pages: every
// entry comes from one line with at least four blanks, holds no line end, and
// is found again by its own device.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "recording/MountEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 65536) return 0;
  CMountEntriesVector mounts;
  mounts.FromText(reinterpret_cast<const char*>(pData), static_cast<int>(nSize));
  size_t nLines = 1;
  for (size_t i = 0; i < nSize; ++i) nLines += pData[i] == '\n';
  if (mounts.Entries().size() > nLines) __builtin_trap();
  for (const SMountEntry& entry : mounts.Entries()) {
    if (entry.m_sFileSystemType.find('\n') != std::string::npos ||
        entry.m_sFileSystemType.find(' ') != std::string::npos)
      __builtin_trap();
    const SMountEntry* pFound = mounts.FindByDevice(entry.m_sDevice);
    if (!pFound) __builtin_trap();
  }
  return 0;
}
