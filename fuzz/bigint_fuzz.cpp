// Big integers from fuzzed decimal texts through the operators, checked
// against GMP. The input is two texts split at the first newline; each is
// screened as the secure session screens peer numbers (an optional sign,
// then digits only, at most 800 characters), since a malformed text ends the
// program by design. Every result must equal GMP's; a mismatch aborts.
#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "security/bigint/BigInt.h"

namespace {

bool Screened(const std::string& s) {
  if (s.empty() || s.size() > 800) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// GMP's reading of the same text: no '+', and a lone sign is zero.
void ToMpz(mpz_t z, const std::string& s) {
  std::string t = s[0] == '+' ? s.substr(1) : s;
  if (t.empty() || t == "-") t = "0";
  if (mpz_set_str(z, t.c_str(), 10) != 0) abort();
}

void Expect(const BigInt& bi, mpz_t z) {
  char* p = mpz_get_str(nullptr, 10, z);
  const bool bSame = bi.ToString() == p;
  void (*pfnFree)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &pfnFree);
  pfnFree(p, strlen(p) + 1);
  if (!bSame) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  const std::string sInput(reinterpret_cast<const char*>(pData), uSize);
  const size_t uiBreak = sInput.find('\n');
  if (uiBreak == std::string::npos) return 0;
  const std::string sA = sInput.substr(0, uiBreak), sB = sInput.substr(uiBreak + 1);
  if (!Screened(sA) || !Screened(sB)) return 0;
  const BigInt a(sA), b(sB);
  mpz_t za, zb, zr, zq;
  mpz_inits(za, zb, zr, zq, nullptr);
  ToMpz(za, sA);
  ToMpz(zb, sB);
  Expect(a, za);
  mpz_add(zr, za, zb);
  Expect(a + b, zr);
  mpz_sub(zr, za, zb);
  Expect(a - b, zr);
  mpz_mul(zr, za, zb);
  Expect(a * b, zr);
  if ((a < b) != (mpz_cmp(za, zb) < 0) || (a == b) != (mpz_cmp(za, zb) == 0)) abort();
  if (mpz_sgn(zb) != 0) {
    mpz_tdiv_qr(zq, zr, za, zb);
    Expect(a / b, zq);
    Expect(a % b, zr);
  }
  mpz_clears(za, zb, zr, zq, nullptr);
  return 0;
}
