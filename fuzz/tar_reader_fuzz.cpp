// Feeds arbitrary bytes to the TAR reader, as a plain archive in memory and
// through the gzip reader (which passes input that is not gzip through
// unchanged). Searches for the names found at header positions of the input
// (with a ustar prefix, and a GNU long name's data) and for names that are
// not there; a found entry's data is read up to its
// size. Nothing may read outside the buffers, and a search must end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/GzipFile.h"
#include "core/MemBlock.h"
#include "core/TarArchive.h"

namespace {

const unsigned long long MAX_ENTRY_READ = 1 << 16;

void Search(IFileReader* pReader, const std::vector<std::string>& vNames) {
  CTAR tar;
  tar.OpenForReading(pReader);
  unsigned char ac[4096];
  for (const std::string& sName : vNames) {
    unsigned long long ullSize = 0;
    if (!tar.SeekToFile(sName.c_str(), ullSize)) continue;
    unsigned long long ullLeft = ullSize < MAX_ENTRY_READ ? ullSize : MAX_ENTRY_READ;
    while (ullLeft > 0) {
      const int iAsk = ullLeft < sizeof(ac) ? static_cast<int>(ullLeft) : static_cast<int>(sizeof(ac));
      const int iRead = tar.Read(ac, iAsk);
      if (iRead > iAsk) __builtin_trap();
      if (iRead <= 0) break;
      ullLeft -= static_cast<unsigned long long>(iRead);
    }
  }
  tar.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 20)) return 0;
  std::vector<std::string> vNames = {"missing", "a.txt"};
  for (size_t nAt = 0; nAt + 100 <= uSize && vNames.size() < 12; nAt += 512) {
    const char* p = reinterpret_cast<const char*>(pData + nAt);
    vNames.emplace_back(p, strnlen(p, 100));
    // A ustar name with its prefix, and a GNU long name's data.
    if (nAt + 500 <= uSize) vNames.emplace_back(std::string(p + 345, strnlen(p + 345, 155)) + "/" + vNames.back());
    if (nAt + 1024 <= uSize) vNames.emplace_back(p + 512, strnlen(p + 512, 512));
  }

  CMemBlockPtr plain(CMemBlockPtr::Static, const_cast<uint8_t*>(pData), static_cast<unsigned int>(uSize));
  Search(&plain, vNames);

  CMemBlockPtr packed(CMemBlockPtr::Static, const_cast<uint8_t*>(pData), static_cast<unsigned int>(uSize));
  CGZFile gz;
  if (!gz.SetReader(&packed)) __builtin_trap();
  Search(&gz, vNames);
  return 0;
}
