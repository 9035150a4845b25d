// Reads arbitrary bytes as a whole text file: byte-order-mark detection and
// decoding must agree with each other and never read outside the data, and
// UTF-8 is read only when well-formed, then exactly.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/FileAccess.h"
#include "core/MemBlock.h"
#include "core/TextConversion.h"

namespace {

// One file in a private folder, rewritten for every input and removed with
// its folder when the run ends.
struct SInputFile {
  SInputFile() {
    char acTemplate[] = "/tmp/vrx_text_file_fuzz.XXXXXX";
    if (mkdtemp(acTemplate) == nullptr) abort();
    m_sDir = acTemplate;
    m_sPath = m_sDir + "/input.txt";
  }
  ~SInputFile() {
    unlink(m_sPath.c_str());
    rmdir(m_sDir.c_str());
  }
  std::string m_sDir;
  std::string m_sPath;
};

const std::string& FilePath() {
  static SInputFile s_file;
  return s_file.m_sPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 16)) return 0;
  const std::string& sPath = FilePath();
  const int fd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (uSize > 0 && write(fd, pData, uSize) != static_cast<ssize_t>(uSize)) abort();
  close(fd);
  std::wstring wsPath;
  mu::ConvertString(sPath.data(), static_cast<int>(sPath.size()), wsPath);

  CFileAccess::ETextFileEncoding eEncoding = CFileAccess::TFE_Unknown;
  int iHeader = -1;
  const bool bDetected = CFileAccess::DetectTextFileEncoding(wsPath.c_str(), eEncoding, iHeader);
  std::wstring wsText = L"x";
  const bool bRead = CFileAccess::ToString(wsPath.c_str(), wsText);
  if (bRead && !bDetected) __builtin_trap();
  if (!bRead) {
    if (wsText != L"x") __builtin_trap();  // untouched on failure
    if (!bDetected) return 0;
  }
  if (eEncoding < CFileAccess::TFE_UTF8 || eEncoding > CFileAccess::TFE_UTF16BE) __builtin_trap();
  if (iHeader < 0 || static_cast<size_t>(iHeader) > uSize) __builtin_trap();
  const size_t uBody = uSize - static_cast<size_t>(iHeader);
  if (eEncoding == CFileAccess::TFE_UTF8) {
    // Read exactly when the body is well-formed UTF-8, and then it is the
    // very text those bytes encode.
    const char* pBody = reinterpret_cast<const char*>(pData) + iHeader;
    std::wstring wsStrict;
    const char* pBad = nullptr;
    mu::ConvertString(pBody, static_cast<int>(uBody), wsStrict, &pBad);
    if (bRead != (pBad == nullptr)) __builtin_trap();
    std::string sBack;
    mu::ConvertString(wsText.data(), static_cast<int>(wsText.size()), sBack);
    if (bRead && (sBack.size() != uBody || (uBody > 0 && memcmp(sBack.data(), pBody, uBody) != 0)))
      __builtin_trap();
  } else {
    if (!bRead) __builtin_trap();
    // One character per 16-bit unit, except that a surrogate pair becomes
    // one character above the basic plane.
    size_t uAbove = 0;
    for (wchar_t wc : wsText) {
      if (static_cast<uint32_t>(wc) > 0x10FFFF) __builtin_trap();
      if (static_cast<uint32_t>(wc) > 0xFFFF) ++uAbove;
    }
    if (wsText.size() + uAbove != uBody / 2) __builtin_trap();
  }

  CMemBlockPtr block;
  if (CFileAccess::ToBuffer(wsPath.c_str(), block) != static_cast<int>(uSize)) __builtin_trap();
  if (uSize > 0 && memcmp(block.m_pData, pData, uSize) != 0) __builtin_trap();
  return 0;
}
