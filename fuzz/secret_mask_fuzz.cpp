// Arbitrary text into the secret masking that every log line and saved log
// passes through (log lines carry request targets, command lines and
// documents from outside). ASCII text must come out the same from the
// narrow and the wide form, and masking what was masked changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/SecretMask.h"

namespace {
void Check(bool b) {
  if (!b) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > 1 << 14) return 0;
  std::string sText(reinterpret_cast<const char*>(pData), uSize);
  bool bAscii = true;
  for (unsigned char c : sText) bAscii = bAscii && c < 0x80;

  std::string sMasked = sText;
  const int iCount = mu::MaskSecretsInText(sMasked);
  Check(iCount >= 0);
  mu::IsSecretName(sText);

  if (bAscii) {
    std::wstring wsMasked(sText.begin(), sText.end());
    Check(mu::MaskSecretsInText(wsMasked) == iCount);
    Check(std::string(wsMasked.begin(), wsMasked.end()) == sMasked);
  }
  std::string sAgain = sMasked;
  mu::MaskSecretsInText(sAgain);
  Check(sAgain == sMasked);
  return 0;
}
