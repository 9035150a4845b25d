// Reads arbitrary key texts: the number read must equal the digit rule
// worked out here in 64-bit arithmetic (its low 64 bits), and a text cut
// after its first stopping byte must read the same.
#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "security/signatures/SignatureScheme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const std::string sText(reinterpret_cast<const char*>(pData), nSize);
  const mpz_class a = digisign::ReadPrivateNumber(sText);
  uint64_t ullLow = 0;
  size_t nStop = nSize;
  for (size_t i = 0; i < nSize; ++i) {
    const unsigned char c = pData[i];
    int iValue = -1;
    if (c >= '0' && c <= '9') iValue = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') iValue = (c | 0x20) - 'a' + 10;
    else if (c <= 32) continue;
    if (iValue < 0) {
      nStop = i;
      break;
    }
    ullLow = ullLow * 16 + static_cast<uint64_t>(iValue);
  }
  const mpz_class mask = (mpz_class(1) << 64) - 1;
  const mpz_class low = a & mask;
  if (low.get_str(16) != mpz_class(std::to_string(ullLow)).get_str(16)) abort();
  if (digisign::ReadPrivateNumber(sText.substr(0, nStop)) != a) abort();
  return 0;
}
