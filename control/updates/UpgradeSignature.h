// The signature of a software upgrade package: the TAR member
// "partitions.sig" holds the Ed25519 signature of the SHA-512 digest of
// "partitions.txt" followed by each image the list names, in list order.
// The unit trusts the public keys listed in its upgrade keys file, one key a
// line as 64 hexadecimal digits; without a key no package is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace upg {

constexpr size_t ED25519_KEY_SIZE = 32;
constexpr size_t ED25519_SIGNATURE_SIZE = 64;
constexpr size_t SHA512_DIGEST_SIZE = 64;

// The member of the package that carries the signature.
extern const char* const kSignatureMember;
// The unit path of the keys file.
extern const char* const kUpgradeKeysPath;

using CPublicKey = std::vector<uint8_t>;  // ED25519_KEY_SIZE bytes

// The keys of a keys file text: each line (blanks and CR around it ignored)
// of exactly 64 hex digits; other lines are skipped.
std::vector<CPublicKey> ParseUpgradeKeys(const std::string& sText);
// The keys of the unit's keys file (empty when it is missing or unreadable).
std::vector<CPublicKey> LoadUpgradeKeys();

// True when the signature is that of the digest under one of the keys.
[[nodiscard]] bool VerifyDigestSignature(const std::vector<CPublicKey>& vKeys, const uint8_t* pDigest,
                                         const uint8_t* pSignature);

// SHA-512 over the pieces fed in order.
class CSha512 {
 public:
  CSha512();
  ~CSha512();
  CSha512(const CSha512&) = delete;
  CSha512& operator=(const CSha512&) = delete;
  void Update(const void* pData, size_t uLength);
  void Final(uint8_t* pDigest);  // SHA512_DIGEST_SIZE bytes

 private:
  struct SState;
  std::unique_ptr<SState> m_pState;
};

}  // namespace upg
