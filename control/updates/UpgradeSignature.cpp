// The signature of a software upgrade package (see UpgradeSignature.h).
#include "control/updates/UpgradeSignature.h"

#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "core/UnitPaths.h"

namespace upg {

// Reads Ed25519 public keys from hexadecimal text and tests a signature over a SHA-512 digest
// against each of them in turn. CSha512 builds that digest piece by piece, and
// VerifyDigestSignature takes the finished 64 bytes together with the list LoadUpgradeKeys
// returns. A missing keys file gives an empty list, with which every verification fails.
const char* const kSignatureMember = "partitions.sig";
const char* const kUpgradeKeysPath = "/etc/velmarix/data/VRX/UpgradeKeys.txt";

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<CPublicKey> ParseUpgradeKeys(const std::string& sText) {
  std::vector<CPublicKey> vKeys;
  std::istringstream in(sText);
  std::string sLine;
  while (std::getline(in, sLine)) {
    size_t uBegin = 0;
    size_t uEnd = sLine.size();
    while (uBegin < uEnd && std::isspace(static_cast<unsigned char>(sLine[uBegin]))) ++uBegin;
    while (uEnd > uBegin && std::isspace(static_cast<unsigned char>(sLine[uEnd - 1]))) --uEnd;
    // The trimmed length must be exactly 64, so blank lines and keys followed by a remark on the
    // same line drop out here.
    if (uEnd - uBegin != 2 * ED25519_KEY_SIZE) continue;
    CPublicKey key(ED25519_KEY_SIZE);
    bool bOk = true;
    for (size_t i = 0; i < ED25519_KEY_SIZE && bOk; ++i) {
      const int iHigh = HexValue(sLine[uBegin + 2 * i]);
      const int iLow = HexValue(sLine[uBegin + 2 * i + 1]);
      bOk = iHigh >= 0 && iLow >= 0;
      // The digits "a7" give 10 * 16 + 7 = 167. After a bad digit the byte is meaningless, but bOk
      // is already false, so the loop stops and the key is dropped.
      key[i] = static_cast<uint8_t>(iHigh * 16 + iLow);
    }
    if (bOk) vKeys.push_back(key);
  }
  return vKeys;
}

std::vector<CPublicKey> LoadUpgradeKeys() {
  std::ifstream in(mu::UnitPath(std::string(kUpgradeKeysPath)), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return ParseUpgradeKeys(text.str());
}

bool VerifyDigestSignature(const std::vector<CPublicKey>& vKeys, const uint8_t* pDigest,
                           const uint8_t* pSignature) {
  for (const CPublicKey& key : vKeys) {
    if (key.size() != ED25519_KEY_SIZE) continue;
    // The signed message is the 64 digest bytes themselves. No lengths are passed in, so pDigest
    // and pSignature must each point to 64 readable bytes.
    if (ed25519_sha512_verify(key.data(), SHA512_DIGEST_SIZE, pDigest, pSignature) == 1) return true;
  }
  return false;
}

struct CSha512::SState {
  sha512_ctx ctx;
};

CSha512::CSha512() : m_pState(new SState) { sha512_init(&m_pState->ctx); }

CSha512::~CSha512() = default;

void CSha512::Update(const void* pData, size_t uLength) {
  sha512_update(&m_pState->ctx, uLength, static_cast<const uint8_t*>(pData));
}

// Nettle resets the context after writing the digest, so a later Update starts a new message.
void CSha512::Final(uint8_t* pDigest) { sha512_digest(&m_pState->ctx, SHA512_DIGEST_SIZE, pDigest); }

}  // namespace upg
