// Feeds arbitrary descriptions and base names to the stored-recording
// readers: the first byte gives the length of a base name, the bytes after
// it are the ".mfd" file. The name goes to the numeric base-name parser
// (its fields must be within their digits) and, when it is a safe file
// name, names the description that the status and extension readers load.
// An extension read back is only ever "." plus letters and digits.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/RootedDirectory.h"
#include "core/TextConversion.h"
#include "recording/MediaRecorder.h"

namespace {

// A folder of its own for each input, removed with the input's file.
std::string MakeFolder() {
  char szTemplate[] = "/tmp/recording_status_fuzz.XXXXXX";
  const char* sz = mkdtemp(szTemplate);
  return sz ? std::string(sz) : std::string();
}

bool IsPlainExtension(const std::wstring& ws) {
  if (ws.size() < 2 || ws[0] != L'.') return false;
  for (size_t i = 1; i < ws.size(); ++i) {
    const wchar_t c = ws[i];
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1 || uSize > (64 << 10)) return 0;
  const size_t uName = pData[0] < uSize - 1 ? pData[0] : uSize - 1;
  std::wstring wsName;
  mu::ConvertString(reinterpret_cast<const char*>(pData + 1), static_cast<int>(uName), wsName);
  int iHour = -1, iMinute = -1, iSecond = -1, iDevice = -1, iChannel = -2;
  if (CMediaRecorder::GetMediaInformationFromBaseFileName(wsName, iHour, iMinute, iSecond, iDevice, iChannel)) {
    if (iHour < 0 || iHour > 99 || iMinute < 0 || iMinute > 99 || iSecond < 0 || iSecond > 99 || iDevice < 0 ||
        iChannel < -1) {
      __builtin_trap();
    }
  }
  if (!CRootedDirectory::IsAcceptableName(wsName) || wsName.size() > 100) wsName = L"rec";
  std::string sBase;
  mu::ConvertString(wsName.c_str(), static_cast<int>(wsName.size()), sBase);
  const std::string sFolder = MakeFolder();
  if (sFolder.empty()) return 0;
  const std::string sPath = sFolder + "/" + sBase + ".mfd";
  FILE* pFile = std::fopen(sPath.c_str(), "wb");
  if (pFile == nullptr) {
    rmdir(sFolder.c_str());
    return 0;
  }
  std::fwrite(pData + 1 + uName, 1, uSize - 1 - uName, pFile);
  std::fclose(pFile);
  std::wstring wsFolder;
  mu::ConvertString(sFolder.c_str(), static_cast<int>(sFolder.size()), wsFolder);
  SMediaFileStatus status;
  if (CMediaRecorder::GetMediaFileStatus(wsFolder + L"/" + wsName, status)) {
    if (status.m_eType < MFT_UNDEFINED || status.m_eType > MFT_MODEM_DIAGNOSTIC_LOG) __builtin_trap();
    if (!status.m_wsExtension.empty() && !IsPlainExtension(status.m_wsExtension)) __builtin_trap();
  }
  std::wstring wsExtension;
  if (CMediaRecorder::GetMediaFileExtension(wsFolder + L"/" + wsName, wsExtension) && !IsPlainExtension(wsExtension)) {
    __builtin_trap();
  }
  unlink(sPath.c_str());
  rmdir(sFolder.c_str());
  return 0;
}
