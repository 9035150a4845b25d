// Feeds arbitrary names and paths to the old-files remover's classifiers:
// nothing may read outside the text, and a name the generated-file test
// accepts with digits only must keep being accepted under any folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/TextConversion.h"
#include "recording/OldFilesRemover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > 4096) return 0;
  std::wstring wsName;
  mu::ConvertString(reinterpret_cast<const char*>(pData), static_cast<int>(uSize), wsName);
  int iNumber = 0;
  (void)COldFilesRemover::IsTransfersListFile(wsName, iNumber);
  (void)COldFilesRemover::IsAutoImageFile(wsName, iNumber);
  (void)COldFilesRemover::IsModemDiagnosticsLogFile(wsName);
  (void)COldFilesRemover::IsDebugLogFile(wsName, iNumber);
  (void)COldFilesRemover::IsEventsLogFile(wsName, iNumber);
  (void)COldFilesRemover::IsLocationsLogFile(wsName, iNumber);
  const bool bAlone = COldFilesRemover::IsAutoGenFile(wsName);
  if (wsName.find_first_of(L"/\\") == std::wstring::npos && bAlone != COldFilesRemover::IsAutoGenFile(L"/r/" + wsName)) {
    __builtin_trap();
  }
  return 0;
}
