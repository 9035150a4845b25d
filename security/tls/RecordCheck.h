// The check of a decrypted protected record (content ‖ MAC ‖ padding) in
// constant flow: no branch and no memory address depends on the padding
// length or on any byte of the record, so that neither the padding nor the
// MAC verdict can be learnt from timing (the padding-oracle family of
// attacks on CBC records). The caller branches once, on the verdict.
//
// The MAC is computed over the content and then over dummy blocks up to the
// longest content the record could hold, so the hash work depends on the
// public record length only; the matching MAC bytes are gathered from the
// last 276 bytes with masks, and compared with nettle's memeql_sec.
#pragma once

#include <cstdint>

namespace tls {

// The MAC of the record: HMAC-SHA1 (TLS) or the SSL 3.0 MAC over SHA-1.
enum class ERecordMac : uint8_t { SSL3 = 0, TLS = 1 };

constexpr int MAC_SIZE = 20;

struct SRecordVerdict {
  // All ones when the padding and the MAC are right, else 0.
  uint32_t uiValidMask;
  // The content length when valid (unspecified otherwise).
  int iContentLength;

  bool IsValid() const { return uiValidMask != 0; }
};

// Checks a decrypted body of iLength bytes. In TLS every one of the P + 1
// padding bytes must equal P; in SSL 3.0 only P's range is checked. The MAC
// is keyed with the peer's 20-byte MAC secret over the sequence number, the
// record type, the version (TLS only) and the content. A body shorter than
// a MAC and the padding-length byte is invalid (its length is public).
SRecordVerdict CheckDecryptedRecord(const uint8_t* pBody, int iLength, ERecordMac eMac,
                                    const uint8_t* pMacSecret, uint64_t ullSequence, uint8_t byType,
                                    uint8_t byMinor);

// The MAC of content with a public length, as the sender writes it.
void ComputeRecordMac(uint8_t abyMac[MAC_SIZE], ERecordMac eMac, const uint8_t* pMacSecret,
                      uint64_t ullSequence, uint8_t byType, uint8_t byMinor, const uint8_t* pContent,
                      int iLength);

}  // namespace tls
