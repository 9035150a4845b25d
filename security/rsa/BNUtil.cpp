// bnutil: primes, modular powers and squares through libcrypto's BN, by way
// of decimal text. Every library number is freed with BN_clear_free and
// every decimal text is wiped before it is freed: they may hold a prime or
// the private exponent.
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <memory>

#include "core/CrashReports.h"
#include "core/FunctionState.h"
#include "security/rsa/BNUtil.h"

namespace {

struct SBnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct SBnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, SBnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, SBnCtxFree>;

void WipeString(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
}

// The library number of a value; null when the library has no memory.
BnPtr ToBn(const BigInt& biValue) {
  std::string sText = biValue.ToString();
  BIGNUM* p = nullptr;
  const int iParsed = BN_dec2bn(&p, sText.c_str());
  WipeString(sText);
  BnPtr pResult(p);
  if (iParsed <= 0) pResult.reset();
  return pResult;
}

// The value of a library number; the library's text is wiped and freed.
BigInt FromBn(const BIGNUM* pNumber, const char* szFatalText) {
  char* szText = BN_bn2dec(pNumber);
  if (!szText) FatalProgramError(szFatalText);
  BigInt biResult(szText);
  OPENSSL_clear_free(szText, strlen(szText));
  return biResult;
}

}  // namespace

namespace bnutil {

BigInt GeneratePrime(unsigned long ulBits) {
  FUNC_STATE_ENTRY("bnutil::GeneratePrime");
  static const char kFailure[] = "BN couldnt generate a prime";
  BnPtr pPrime(BN_new());
  if (!pPrime || ulBits > INT_MAX ||
      !BN_generate_prime_ex(pPrime.get(), static_cast<int>(ulBits), 0, nullptr, nullptr, nullptr))
    FatalProgramError(kFailure);
  return FromBn(pPrime.get(), kFailure);
}

BigInt ExpMod(BigInt biBase, BigInt biExponent, BigInt biModulus) {
  FUNC_STATE_ENTRY("bnutil::ExpMod");
  static const char kFailure[] = "BN couldnt raise a number to a power modulo another";
  BnPtr pBase = ToBn(biBase);
  BnPtr pExponent = ToBn(biExponent);
  BnPtr pModulus = ToBn(biModulus);
  BnCtxPtr pContext(BN_CTX_new());
  BnPtr pResult(BN_new());
  if (!pBase || !pExponent || !pModulus || !pContext || !pResult) FatalProgramError(kFailure);
  // The constant-time path needs an odd modulus; every RSA modulus is one.
  if (BN_is_odd(pModulus.get())) BN_set_flags(pExponent.get(), BN_FLG_CONSTTIME);
  if (!BN_mod_exp(pResult.get(), pBase.get(), pExponent.get(), pModulus.get(), pContext.get()))
    FatalProgramError(kFailure);
  return FromBn(pResult.get(), kFailure);
}

BigInt SquareMod(const BigInt& biX, const BigInt& biModulus) {
  FUNC_STATE_ENTRY("bnutil::SquareMod");
  static const char kFailure[] = "BN couldnt square a number modulo another";
  BnPtr pX = ToBn(biX);
  BnPtr pModulus = ToBn(biModulus);
  BnCtxPtr pContext(BN_CTX_new());
  BnPtr pSquare(BN_new());
  BnPtr pRemainder(BN_new());
  if (!pX || !pModulus || !pContext || !pSquare || !pRemainder) FatalProgramError(kFailure);
  // x^2 is never negative, and BN's remainder takes the dividend's sign.
  if (!BN_mul(pSquare.get(), pX.get(), pX.get(), pContext.get()) ||
      !BN_div(nullptr, pRemainder.get(), pSquare.get(), pModulus.get(), pContext.get()))
    FatalProgramError(kFailure);
  return FromBn(pRemainder.get(), kFailure);
}

}  // namespace bnutil
