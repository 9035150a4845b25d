// Feeds arbitrary bytes to the partition list parser. Every entry it gives
// must come from a whole line inside the text, and a name never holds a
// blank or a line end.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "control/updates/SoftwareUpgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 16)) return 0;
  const char* pText = reinterpret_cast<const char*>(pData);
  upg::SPartitionsHeader header;
  std::vector<SPartitionEntry> vEntries;
  const upg::EPartitionsTextResult eResult = upg::ParsePartitionsText(pText, uSize, header, vEntries);
  if (eResult != upg::PTR_OK && !vEntries.empty()) __builtin_trap();
  size_t uLines = 0;
  for (size_t i = 0; i < uSize; ++i)
    if (pText[i] == '\n') ++uLines;
  if (eResult == upg::PTR_OK && vEntries.size() + 1 > uLines) __builtin_trap();
  for (const SPartitionEntry& entry : vEntries)
    for (char c : entry.m_sImageName)
      if (c == ' ' || c == '\n') __builtin_trap();
  return 0;
}
