// Streams fuzzed data through a signature context in fuzzed splits: the
// text must equal the one-shot signing of the same bytes, and both halves
// must be whole 16-bit words of lower-case hex below n.
//
// Input: the first byte is the count of split lengths that follow (each one
// byte, 0..255); the rest is the data; the session value is the data's size.
#include <gmpxx.h>
#include <nettle/sha1.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "security/signatures/DigitalSignature.h"
#include "security/signatures/EllipticCurve.h"

namespace {

const char kFuzzKey[] = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5";

void CheckHalf(const std::string& sHex) {
  if (sHex.size() % 4 != 0 || sHex.find_first_not_of("0123456789abcdef") != std::string::npos) abort();
  if (!sHex.empty() && mpz_class(sHex, 16) >= digisign::ecOrder()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  size_t nSplits = pData[0];
  if (nSplits + 1 > nSize) nSplits = nSize - 1;
  const uint8_t* pSplits = pData + 1;
  const uint8_t* pBytes = pData + 1 + nSplits;
  const size_t nBytes = nSize - 1 - nSplits;
  const unsigned short wSession = static_cast<unsigned short>(nBytes);

  void* pContext = digisign::CreateSignatureContext();
  if (pContext == nullptr) return 0;
  size_t nDone = 0;
  for (size_t i = 0; i < nSplits && nDone < nBytes; ++i) {
    size_t nPiece = pSplits[i];
    if (nPiece > nBytes - nDone) nPiece = nBytes - nDone;
    digisign::SignBuffer(pContext, pBytes + nDone, static_cast<int>(nPiece));
    nDone += nPiece;
  }
  digisign::SignBuffer(pContext, pBytes + nDone, static_cast<int>(nBytes - nDone));
  std::string sStreamed;
  if (!digisign::CompleteSignatureContext(pContext, kFuzzKey, sStreamed, wSession)) abort();

  struct sha1_ctx sha;
  sha1_init(&sha);
  sha1_update(&sha, nBytes, pBytes);
  unsigned char byDigest[SHA1_DIGEST_SIZE];
  sha1_digest(&sha, sizeof(byDigest), byDigest);
  if (digisign::SignDigest(byDigest, kFuzzKey, wSession) != sStreamed) abort();

  const size_t nColon = sStreamed.find(':');
  if (nColon == std::string::npos) abort();
  CheckHalf(sStreamed.substr(0, nColon));
  CheckHalf(sStreamed.substr(nColon + 1));
  return 0;
}
