// The download path check of the built-in file pages: whatever a request
// path decodes to, an accepted split has a folder of plain names (no "..",
// no empty name, no backslash) and a name of one component, and neither
// holds a control byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/TextConversion.h"
#include "core/WebHelpers.h"
#include "web/pages/BuiltInPages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  std::string sPath(reinterpret_cast<const char*>(pData), uSize);
  mu::DecodeURL(sPath);
  std::wstring wsPath;
  mu::ConvertString(sPath.data(), static_cast<int>(sPath.size()), wsPath);
  std::wstring wsFolder;
  std::wstring wsName;
  if (!CBuiltInWebPages::SplitDownloadPath(wsPath, wsFolder, wsName)) return 0;
  for (wchar_t c : wsFolder + wsName)
    if (c < 0x20 || c == 0x7f || c == L'\\') __builtin_trap();
  if (wsName.find(L'/') != std::wstring::npos || wsName == L"." || wsName == L"..") __builtin_trap();
  if (!wsFolder.empty()) {
    if (wsFolder.front() == L'/' || wsFolder.back() != L'/') __builtin_trap();
    size_t uStart = 0;
    while (uStart < wsFolder.size()) {
      const size_t uEnd = wsFolder.find(L'/', uStart);
      const std::wstring wsPart = wsFolder.substr(uStart, uEnd - uStart);
      if (wsPart.empty() || wsPart == L"..") __builtin_trap();
      uStart = uEnd + 1;
    }
  }
  return 0;
}
