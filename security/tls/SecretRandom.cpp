// Secret random bytes from the kernel's generator.
#include "security/tls/SecretRandom.h"

#include "core/CrashReports.h"
#include "core/Randomizer.h"

namespace tls {

// The zero count is tested before the pointer, so a null buffer with a count of 0 succeeds.
bool GetSecretRandomBytes(uint8_t* pBuffer, int iCount) {
  if (iCount == 0) return true;
  if (!pBuffer || iCount < 0) return false;
  return CRandomizer::GetSecretBytes(pBuffer, iCount);
}

void NettleSecretRandom(void*, size_t uiLength, uint8_t* pDestination) {
  // A size_t length may not fit the int count of GetSecretBytes, so it goes in pieces: 150000
  // bytes are drawn as 65536, 65536 and 18928.
  while (uiLength > 0) {
    const int iChunk = uiLength > 65536 ? 65536 : static_cast<int>(uiLength);
    if (!CRandomizer::GetSecretBytes(pDestination, iChunk)) FatalProgramError("No secret random bytes");
    pDestination += iChunk;
    uiLength -= static_cast<size_t>(iChunk);
  }
}

void WipeSecret(void* pData, size_t uiLength) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(pData);
  for (size_t i = 0; i < uiLength; ++i) p[i] = 0;
}

}  // namespace tls
