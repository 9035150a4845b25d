// Feeds arbitrary bytes to the location log reader: every line that parses
// is written back and parses to the same fix, and FindByTime over the bytes
// as a log file either finds nothing or gives an entry of the asked device
// not after the asked time that is one of the file's lines, reading at most
// size / 20 lines. The bytes are written as a daily log of a temporary root.
//
// Input: the asked device (a byte) and four asked times (two bytes each,
// seconds after the first line's time), then the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/RootedDirectory.h"
#include "core/TextConversion.h"
#include "recording/LocationsHistory.h"

namespace {

const char kLogName[] = "LocationsLog_2027_01_15.txt";
std::string g_sFolder;

bool SameFix(const SLocationHistoricalEntry& a, const SLocationHistoricalEntry& b) {
  return a.m_ullTime == b.m_ullTime && a.m_Location.m_iDeviceID == b.m_Location.m_iDeviceID &&
         a.m_Location.m_iFlags == b.m_Location.m_iFlags && a.m_Location.m_uGlobalTime == b.m_Location.m_uGlobalTime;
}

void RemoveFolder() {
  if (g_sFolder.empty()) return;
  (void)unlink((g_sFolder + "/" + kLogName).c_str());
  (void)rmdir(g_sFolder.c_str());
}

const std::string& Folder() {
  if (g_sFolder.empty()) {
    char szTemplate[] = "/tmp/location_log_fuzz.XXXXXX";
    if (!mkdtemp(szTemplate)) std::abort();
    g_sFolder = szTemplate;
    std::atexit(RemoveFolder);
    setenv("TZ", "UTC", 1);
  }
  return g_sFolder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 9) return 0;
  const int iDevice = pData[0] % 8;
  const std::string sFile(reinterpret_cast<const char*>(pData + 9), nSize - 9);

  // Lines both ways.
  size_t nStart = 0;
  uint64_t ullFirst = 0;
  bool bFirst = false;
  std::vector<SLocationHistoricalEntry> vLines;
  while (nStart < sFile.size()) {
    size_t nEnd = sFile.find("\r\n", nStart);
    if (nEnd == std::string::npos) nEnd = sFile.size();
    SLocationHistoricalEntry entry;
    if (CLocationsHistory::ParseLogEntryFromTextLine(sFile.substr(nStart, nEnd - nStart), entry)) {
      if (!bFirst) ullFirst = entry.m_ullTime;
      bFirst = true;
      const std::string sLine = CLocationsHistory::FormatLogLine(entry);
      SLocationHistoricalEntry back;
      if (!CLocationsHistory::ParseLogEntryFromTextLine(sLine.substr(0, sLine.size() - 2), back)) __builtin_trap();
      if (back.m_Location.m_iDeviceID != entry.m_Location.m_iDeviceID ||
          back.m_Location.m_iFlags != entry.m_Location.m_iFlags ||
          back.m_Location.m_uGlobalTime != entry.m_Location.m_uGlobalTime)
        __builtin_trap();
    }
    nStart = nEnd + 2;
  }

  // The fixes of the file's lines: each run from the start or a LF up to
  // the next LF, a CR before it (the reader resyncs at any LF).
  for (size_t nAt = 0; nAt < sFile.size();) {
    const size_t nLF = sFile.find('\n', nAt);
    if (nLF == std::string::npos) break;
    SLocationHistoricalEntry entry;
    if (nLF > nAt && sFile[nLF - 1] == '\r' &&
        CLocationsHistory::ParseLogEntryFromTextLine(sFile.substr(nAt, nLF - 1 - nAt), entry))
      vLines.push_back(entry);
    nAt = nLF + 1;
  }

  // The search over the bytes as a file.
  const std::string sPath = Folder() + "/" + kLogName;
  FILE* pFile = std::fopen(sPath.c_str(), "wb");
  if (!pFile) return 0;
  std::fwrite(sFile.data(), 1, sFile.size(), pFile);
  std::fclose(pFile);
  std::wstring wsFolder;
  mu::ConvertString(Folder().c_str(), static_cast<int>(Folder().size()), wsFolder);
  CRootedDirectory directory;
  if (!directory.Open(wsFolder, L"")) return 0;
  CStickyPtr<CLocationsHistory> pHistory(new AutoDeleteThreadObjectImpl<CLocationsHistory>());
  if (!pHistory->OpenLocationsLogFileForReading(directory, L"LocationsLog_2027_01_15.txt")) return 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t ullTime = ullFirst + (static_cast<uint64_t>(pData[1 + 2 * i]) << 8 | pData[2 + 2 * i]);
    SLocationHistoricalEntry entry;
    const ELocationSearchResult eResult = pHistory->FindByTime(iDevice, ullTime, entry);
    if (pHistory->GetLastSearchLines() > sFile.size() / 20 + 1) __builtin_trap();
    if (eResult == LSR_NO_ANSWER) continue;
    if (entry.m_Location.m_iDeviceID != iDevice || entry.m_ullTime > ullTime) __builtin_trap();
    bool bOfTheFile = false;
    for (const SLocationHistoricalEntry& line : vLines) bOfTheFile = bOfTheFile || SameFix(line, entry);
    if (!bOfTheFile) __builtin_trap();
  }
  return 0;
}
