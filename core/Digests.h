// Message digests: MD5 (RFC 1321), our own code, and SHA-1 (FIPS 180) from
// nettle, with one-shot and hex-text forms. The wide-text forms digest the
// UTF-8 bytes of the text, without terminator.
#pragma once

#include <cstdint>
#include <string>

#include "core/TextConversion.h"

// Incremental MD5. Final does not reset the state: a new digest needs a new
// object. One thread at a time.
class CMD5Hash {
 public:
  enum { eDigestSize = 16 };

  CMD5Hash();
  ~CMD5Hash();
  CMD5Hash(const CMD5Hash&) = delete;
  CMD5Hash& operator=(const CMD5Hash&) = delete;

  void Update(const void* pBytes, unsigned int uCount);
  // Writes the 16-byte digest of everything added so far.
  void Final(unsigned char* pDigest);

 private:
  struct SContext;
  SContext* m_pContext;
};

namespace mu {

// ---- MD5 ------------------------------------------------------------------

void GetMD5Hash(const void* pBytes, unsigned int uCount, unsigned char* pDigest16);
// 32 hex digits in the given letter case.
void GetMD5Hash(const void* pBytes, unsigned int uCount, ELetterCase eCase, std::string& sHex);
void GetMD5Hash(const std::wstring& wsText, ELetterCase eCase, std::string& sHex);
void GetMD5Hash(const std::wstring& wsText, ELetterCase eCase, std::wstring& wsHex);

// ---- SHA-1 (hex forms always upper case) ----------------------------------

void GetSha1Hash(const void* pBytes, unsigned int uCount, unsigned char* pDigest20);
void GetSha1Hash(const void* pBytes, unsigned int uCount, std::string& sHex);
void GetSha1Hash(const std::wstring& wsText, std::string& sHex);
void GetSha1Hash(const std::wstring& wsText, std::wstring& wsHex);

}  // namespace mu
