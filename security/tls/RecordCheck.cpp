// Constant-flow padding and MAC check of decrypted records, with SHA-1's
// compression function run block by block so the selected state, not the
// number of blocks, depends on the content length.
#include "security/tls/RecordCheck.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha1.h>

#include <cstring>

namespace tls {
namespace {

constexpr int SHA1_BLOCK = 64;
constexpr int SSL3_PAD_SHA1 = 40;
// The padding is at most 256 bytes: the MAC lies within the last 276.
constexpr int MAC_WINDOW = 256 + MAC_SIZE;

// Masks: all ones or 0, computed without branches.
inline uint32_t CtMsb(uint32_t x) { return 0u - (x >> 31); }
inline uint32_t CtIsZero(uint32_t x) { return CtMsb(~x & (x - 1)); }
inline uint32_t CtEq(uint32_t a, uint32_t b) { return CtIsZero(a ^ b); }
inline uint32_t CtLt(uint32_t a, uint32_t b) { return CtMsb(a ^ ((a ^ b) | ((a - b) ^ b))); }
inline uint32_t CtSelect(uint32_t uiMask, uint32_t a, uint32_t b) { return (uiMask & a) | (~uiMask & b); }

const uint32_t SHA1_IV[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

void PutU64BE(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The bytes that open the MAC's message before the content: TLS seq ‖ type
// ‖ 3 ‖ minor ‖ length, SSL 3.0 secret ‖ pad1 ‖ seq ‖ type ‖ length.
int MacHead(uint8_t* pHead, ERecordMac eMac, const uint8_t* pSecret, uint64_t ullSequence, uint8_t byType,
            uint8_t byMinor, uint32_t uiContentLength) {
  int iPos = 0;
  if (eMac == ERecordMac::SSL3) {
    memcpy(pHead, pSecret, MAC_SIZE);
    memset(pHead + MAC_SIZE, 0x36, SSL3_PAD_SHA1);
    iPos = MAC_SIZE + SSL3_PAD_SHA1;
  }
  PutU64BE(pHead + iPos, ullSequence);
  iPos += 8;
  pHead[iPos++] = byType;
  if (eMac == ERecordMac::TLS) {
    pHead[iPos++] = 3;
    pHead[iPos++] = byMinor;
  }
  pHead[iPos++] = static_cast<uint8_t>(uiContentLength >> 8);
  pHead[iPos++] = static_cast<uint8_t>(uiContentLength);
  return iPos;
}

// The outer step, over public lengths: HMAC's outer hash, or SSL 3.0's
// SHA-1(secret ‖ pad2 ‖ inner).
void OuterHash(uint8_t abyMac[MAC_SIZE], ERecordMac eMac, const uint8_t* pSecret, const uint8_t* pInner) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  if (eMac == ERecordMac::TLS) {
    uint8_t abyPad[SHA1_BLOCK];
    memset(abyPad, 0x5C, sizeof(abyPad));
    for (int i = 0; i < MAC_SIZE; ++i) abyPad[i] ^= pSecret[i];
    sha1_update(&ctx, sizeof(abyPad), abyPad);
  } else {
    uint8_t abyPad[SSL3_PAD_SHA1];
    memset(abyPad, 0x5C, sizeof(abyPad));
    sha1_update(&ctx, MAC_SIZE, pSecret);
    sha1_update(&ctx, sizeof(abyPad), abyPad);
  }
  sha1_update(&ctx, MAC_SIZE, pInner);
  sha1_digest(&ctx, MAC_SIZE, abyMac);
}

// The inner hash over head ‖ content[0, C) where C is secret and at most
// iMaxContent: every block up to the longest message is compressed, and the
// state after the block that ends the real message is kept.
void InnerHashConstantFlow(uint8_t abyInner[MAC_SIZE], ERecordMac eMac, const uint8_t* pSecret,
                           const uint8_t* pHead, int iHeadLength, const uint8_t* pContent, int iMaxContent,
                           uint32_t uiContentLength) {
  uint32_t auiState[5];
  memcpy(auiState, SHA1_IV, sizeof(auiState));
  uint32_t uiPrefix = 0;  // bytes hashed before the head
  if (eMac == ERecordMac::TLS) {
    uint8_t abyPad[SHA1_BLOCK];
    memset(abyPad, 0x36, sizeof(abyPad));
    for (int i = 0; i < MAC_SIZE; ++i) abyPad[i] ^= pSecret[i];
    nettle_sha1_compress(auiState, abyPad);
    uiPrefix = SHA1_BLOCK;
  }
  const uint32_t uiMessage = static_cast<uint32_t>(iHeadLength) + uiContentLength;
  const uint64_t ullBits = (static_cast<uint64_t>(uiPrefix) + uiMessage) * 8u;
  const uint32_t uiLastBlock = (uiMessage + 9u + SHA1_BLOCK - 1u) / SHA1_BLOCK - 1u;
  const int iBlocks = (iHeadLength + iMaxContent + 9 + SHA1_BLOCK - 1) / SHA1_BLOCK;

  // The padding is at most 255 bytes, so the message is at least this long
  // (a public bound): blocks wholly before it are plain data and never the
  // last, and are hashed without masks.
  const int iMinMessage = iHeadLength + (iMaxContent > 255 ? iMaxContent - 255 : 0);

  uint32_t auiKept[5] = {0, 0, 0, 0, 0};
  uint8_t abyBlock[SHA1_BLOCK];
  for (int j = 0; j < iBlocks; ++j) {
    if ((j + 1) * SHA1_BLOCK <= iMinMessage) {
      const int iStart = j * SHA1_BLOCK;
      if (iStart >= iHeadLength) {
        nettle_sha1_compress(auiState, pContent + (iStart - iHeadLength));
        continue;
      }
      for (int i = 0; i < SHA1_BLOCK; ++i) {
        const int k = iStart + i;
        abyBlock[i] = k < iHeadLength ? pHead[k] : pContent[k - iHeadLength];
      }
      nettle_sha1_compress(auiState, abyBlock);
      continue;
    }
    const uint32_t uiIsLast = CtEq(static_cast<uint32_t>(j), uiLastBlock);
    for (int i = 0; i < SHA1_BLOCK; ++i) {
      const int k = j * SHA1_BLOCK + i;
      uint32_t uiByte = 0;
      if (k < iHeadLength)
        uiByte = pHead[k];
      else if (k - iHeadLength < iMaxContent)
        uiByte = pContent[k - iHeadLength];
      const uint32_t uiPos = static_cast<uint32_t>(k);
      uiByte = (uiByte & CtLt(uiPos, uiMessage)) | (0x80u & CtEq(uiPos, uiMessage));
      if (i >= SHA1_BLOCK - 8) {
        const uint32_t uiLengthByte = static_cast<uint32_t>(ullBits >> (8 * (SHA1_BLOCK - 1 - i))) & 0xFFu;
        uiByte |= uiLengthByte & uiIsLast;
      }
      abyBlock[i] = static_cast<uint8_t>(uiByte);
    }
    nettle_sha1_compress(auiState, abyBlock);
    for (int w = 0; w < 5; ++w) auiKept[w] = CtSelect(uiIsLast, auiState[w], auiKept[w]);
  }
  for (int w = 0; w < 5; ++w) {
    abyInner[4 * w] = static_cast<uint8_t>(auiKept[w] >> 24);
    abyInner[4 * w + 1] = static_cast<uint8_t>(auiKept[w] >> 16);
    abyInner[4 * w + 2] = static_cast<uint8_t>(auiKept[w] >> 8);
    abyInner[4 * w + 3] = static_cast<uint8_t>(auiKept[w]);
  }
}

}  // namespace

void ComputeRecordMac(uint8_t abyMac[MAC_SIZE], ERecordMac eMac, const uint8_t* pMacSecret,
                      uint64_t ullSequence, uint8_t byType, uint8_t byMinor, const uint8_t* pContent,
                      int iLength) {
  uint8_t abyHead[MAC_SIZE + SSL3_PAD_SHA1 + 13];
  const int iHead =
      MacHead(abyHead, eMac, pMacSecret, ullSequence, byType, byMinor, static_cast<uint32_t>(iLength));
  uint8_t abyInner[MAC_SIZE];
  if (eMac == ERecordMac::TLS) {
    hmac_sha1_ctx ctx;
    hmac_sha1_set_key(&ctx, MAC_SIZE, pMacSecret);
    hmac_sha1_update(&ctx, static_cast<size_t>(iHead), abyHead);
    if (iLength > 0) hmac_sha1_update(&ctx, static_cast<size_t>(iLength), pContent);
    hmac_sha1_digest(&ctx, MAC_SIZE, abyMac);
    return;
  }
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, static_cast<size_t>(iHead), abyHead);
  if (iLength > 0) sha1_update(&ctx, static_cast<size_t>(iLength), pContent);
  sha1_digest(&ctx, MAC_SIZE, abyInner);
  OuterHash(abyMac, eMac, pMacSecret, abyInner);
}

SRecordVerdict CheckDecryptedRecord(const uint8_t* pBody, int iLength, ERecordMac eMac,
                                    const uint8_t* pMacSecret, uint64_t ullSequence, uint8_t byType,
                                    uint8_t byMinor) {
  if (!pBody || iLength < MAC_SIZE + 1) return {0, 0};
  const uint32_t uiLength = static_cast<uint32_t>(iLength);
  const uint32_t uiMaxContent = uiLength - MAC_SIZE - 1;
  const uint32_t uiPadding = pBody[iLength - 1];

  // P ≤ N − 21; in TLS the P + 1 last bytes all hold P.
  uint32_t uiGood = ~CtLt(uiMaxContent, uiPadding);
  if (eMac == ERecordMac::TLS) {
    const int iCheck = iLength < 256 ? iLength : 256;
    for (int i = 0; i < iCheck; ++i) {
      const uint32_t uiInPadding = ~CtLt(uiPadding, static_cast<uint32_t>(i));
      uiGood &= ~uiInPadding | CtEq(pBody[iLength - 1 - i], uiPadding);
    }
  }
  // A bad padding is checked as P = 0, so the work stays the same.
  const uint32_t uiContent = CtSelect(uiGood, uiMaxContent - uiPadding, uiMaxContent);

  uint8_t abyHead[MAC_SIZE + SSL3_PAD_SHA1 + 13];
  const int iHead = MacHead(abyHead, eMac, pMacSecret, ullSequence, byType, byMinor, uiContent);
  uint8_t abyInner[MAC_SIZE];
  InnerHashConstantFlow(abyInner, eMac, pMacSecret, abyHead, iHead, pBody, static_cast<int>(uiMaxContent),
                        uiContent);
  uint8_t abyExpected[MAC_SIZE];
  OuterHash(abyExpected, eMac, pMacSecret, abyInner);

  // The received MAC at offset C, gathered with masks.
  uint8_t abyReceived[MAC_SIZE] = {};
  const int iWindow = iLength > MAC_WINDOW ? iLength - MAC_WINDOW : 0;
  for (int j = iWindow; j < iLength; ++j) {
    const uint32_t uiByte = pBody[j];
    for (uint32_t i = 0; i < MAC_SIZE; ++i)
      abyReceived[i] = static_cast<uint8_t>(abyReceived[i] |
                                            (uiByte & CtEq(static_cast<uint32_t>(j), uiContent + i)));
  }
  const uint32_t uiMacEqual = static_cast<uint32_t>(memeql_sec(abyExpected, abyReceived, MAC_SIZE));
  uiGood &= 0u - uiMacEqual;
  return {uiGood, static_cast<int>(uiContent)};
}

}  // namespace tls
