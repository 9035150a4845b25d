// RSA::decryptString of fuzzed texts under a fixed key (a 97-digit modulus),
// screened as the secure session screens a peer's ciphertext: digits and
// spaces only, every space-terminated piece non-empty and below the
// modulus. The bytes must equal what GMP's power and the unpacking give.
#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "security/bigint/BigInt.h"
#include "security/rsa/RSA.h"

namespace {

const char kModulus[] =
    "1604243659000526562866062206674985041936629051724720782077776053384065123133769557992941980378187";
const char kPrivateExponent[] =
    "1192687612205954746922898743580450298050266474146080468841702164713837108022088833062970627301313";

// The chunk's bytes as python or any reader of the format unpacks them.
std::string Unpack(const std::string& sDigits) {
  std::string sBytes;
  const size_t uiGroups = sDigits.size() / 3;
  for (size_t j = 0; j < uiGroups; ++j) {
    const size_t uiLow = sDigits.size() - 1 - 3 * j;  // digit 3j from the right
    const int iByte = 100 * (sDigits[uiLow] - '0') + 10 * (sDigits[uiLow - 1] - '0') +
                      (sDigits[uiLow - 2] - '0');
    sBytes.push_back(static_cast<char>(iByte % 256));
  }
  return sBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > 4096) return 0;
  const std::string sText(reinterpret_cast<const char*>(pData), uSize);
  mpz_t zn, zd, zc, zm;
  mpz_inits(zn, zd, zc, zm, nullptr);
  mpz_set_str(zn, kModulus, 10);
  mpz_set_str(zd, kPrivateExponent, 10);
  std::string sExpected;
  bool bScreened = true;
  size_t uiStart = 0;
  for (size_t i = 0; i < sText.size() && bScreened; ++i) {
    const char c = sText[i];
    if (c == ' ') {
      const std::string sPiece = sText.substr(uiStart, i - uiStart);
      if (sPiece.empty() || sPiece.size() > 97 || mpz_set_str(zc, sPiece.c_str(), 10) != 0 ||
          mpz_cmp(zc, zn) >= 0) {
        bScreened = false;
        break;
      }
      mpz_powm(zm, zc, zd, zn);
      char* p = mpz_get_str(nullptr, 10, zm);
      sExpected += Unpack(p);
      void (*pfnFree)(void*, size_t);
      mp_get_memory_functions(nullptr, nullptr, &pfnFree);
      pfnFree(p, strlen(p) + 1);
      uiStart = i + 1;
    } else if (c < '0' || c > '9') {
      bScreened = false;
    }
  }
  mpz_clears(zn, zd, zc, zm, nullptr);
  if (!bScreened) return 0;
  const vrxrsa::RSAKey key = {BigInt(kModulus), BigInt(kPrivateExponent)};
  if (vrxrsa::RSA::Decrypt(sText, key) != sExpected) abort();
  return 0;
}
