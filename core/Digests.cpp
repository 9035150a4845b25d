// MD5 after RFC 1321 and the SHA-1 helpers over nettle.
#include "core/Digests.h"

#include <nettle/sha1.h>

#include <cstring>

#include "core/FunctionState.h"

// ---- MD5 --------------------------------------------------------------------

struct CMD5Hash::SContext {
  // The running digest words a, b, c and d, changed only by Md5Transform once the constructor has
  // set them.
  uint32_t m_auState[4];
  // Message length in bits, modulo 2^64. It doubles as the fill level of m_abBlock: shifted right
  // by 3 and masked with 63, it gives the number of pending bytes, so no separate counter has to
  // be kept in step.
  uint64_t m_ullBitCount;
  // Only the pending bytes at the front are meaningful; what follows them may be left over from an
  // earlier block.
  unsigned char m_abBlock[64];
};

namespace {

// Built byte by byte, so the result depends neither on the host's byte order nor on the alignment
// of p: the bytes 01 02 03 04 give 0x04030201. Update relies on this when it hashes straight from
// the caller's buffer.
inline uint32_t LoadLE32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// n must lie in 1 to 31, because a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// A bitwise choice without a branch: where a bit of x is set the result takes y, elsewhere z.
// MD5_G does the same with z as the selector between x and y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements without braces, so it can't be the sole body of an if or a loop. It
// changes only its first variable; the calls rotate the names a, d, c, b instead of moving values
// between variables.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += f((b), (c), (d)) + (x) + (t);   \
  (a) = RotateLeft((a), (s)) + (b)

// The compression function: four rounds of sixteen steps over one block.
void Md5Transform(uint32_t* pState, const unsigned char* pBlock) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(pBlock + 4 * i);
  uint32_t a = pState[0], b = pState[1], c = pState[2], d = pState[3];

  // The first round takes the words in order; each later round visits all sixteen in another
  // order. The steps can't be reordered, since each one reads the result of the step before it.
  MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

  // Word index (5 * i + 1) mod 16, which gives 1, 6, 11, 0 and so on.
  MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

  // Word index (3 * i + 5) mod 16, which gives 5, 8, 11, 14 and so on.
  MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

  // Word index (7 * i) mod 16, which gives 0, 7, 14, 5 and so on.
  MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

  // The rounds worked on copies because the state from before the block is still needed here; the
  // sums wrap modulo 2^32.
  pState[0] += a;
  pState[1] += b;
  pState[2] += c;
  pState[3] += d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

}  // namespace

CMD5Hash::CMD5Hash() : m_pContext(new SContext) {
  m_pContext->m_auState[0] = 0x67452301;
  m_pContext->m_auState[1] = 0xefcdab89;
  m_pContext->m_auState[2] = 0x98badcfe;
  m_pContext->m_auState[3] = 0x10325476;
  m_pContext->m_ullBitCount = 0;
  memset(m_pContext->m_abBlock, 0, sizeof(m_pContext->m_abBlock));
}

CMD5Hash::~CMD5Hash() { delete m_pContext; }

// Tops up a partly filled block first, then hashes whole blocks directly from the input, and keeps
// the rest for the next call or for Final. Splitting the data differently over calls doesn't
// change the digest.
void CMD5Hash::Update(const void* pBytes, unsigned int uCount) {
  FUNC_STATE_ENTRY("MD5H::Upd");
  if (uCount == 0) return;
  const unsigned char* p = static_cast<const unsigned char*>(pBytes);
  SContext& ctx = *m_pContext;
  // Must be read before the count grows. After 70 bytes the count is 560 bits, and 70 & 63 gives 6
  // pending bytes.
  unsigned int uUsed = unsigned(ctx.m_ullBitCount >> 3) & 63;
  // Widened before the shift, as 0x20000000 bytes times 8 would already wrap to 0 in 32 bits.
  ctx.m_ullBitCount += uint64_t(uCount) << 3;

  if (uUsed != 0) {
    unsigned int uTake = 64 - uUsed;
    // Input that exactly fills the block goes on to the transform, so at most 63 bytes are ever
    // pending. Final needs that free byte for its 0x80 marker.
    if (uCount < uTake) {
      memcpy(ctx.m_abBlock + uUsed, p, uCount);
      return;
    }
    memcpy(ctx.m_abBlock + uUsed, p, uTake);
    Md5Transform(ctx.m_auState, ctx.m_abBlock);
    p += uTake;
    uCount -= uTake;
  }
  for (; uCount >= 64; p += 64, uCount -= 64) Md5Transform(ctx.m_auState, p);
  // The block is empty at this point, so the remaining 1 to 63 bytes go to its start.
  if (uCount != 0) memcpy(ctx.m_abBlock, p, uCount);
}

void CMD5Hash::Final(unsigned char* pDigest) {
  FUNC_STATE_ENTRY("MD5H::Fin");
  // Pad a copy, so that the object keeps the state of the data it was given.
  SContext ctx = *m_pContext;
  unsigned int uUsed = unsigned(ctx.m_ullBitCount >> 3) & 63;
  ctx.m_abBlock[uUsed++] = 0x80;
  // The length needs the last 8 bytes. With 55 pending bytes the marker makes 56 and one block is
  // enough; with 56 it makes 57, so this block is zero-filled and hashed and the length goes into
  // another.
  if (uUsed > 56) {
    memset(ctx.m_abBlock + uUsed, 0, 64 - uUsed);
    Md5Transform(ctx.m_auState, ctx.m_abBlock);
    uUsed = 0;
  }
  memset(ctx.m_abBlock + uUsed, 0, 56 - uUsed);
  // Low byte first: a 3-byte message has 24 bits, so byte 56 becomes 0x18 and the other seven are
  // 0.
  for (int i = 0; i < 8; ++i) ctx.m_abBlock[56 + i] = (unsigned char)(ctx.m_ullBitCount >> (8 * i));
  Md5Transform(ctx.m_auState, ctx.m_abBlock);
  for (int i = 0; i < 4; ++i) {
    uint32_t u = ctx.m_auState[i];
    pDigest[4 * i] = (unsigned char)u;
    pDigest[4 * i + 1] = (unsigned char)(u >> 8);
    pDigest[4 * i + 2] = (unsigned char)(u >> 16);
    pDigest[4 * i + 3] = (unsigned char)(u >> 24);
  }
}

namespace mu {

void GetMD5Hash(const void* pBytes, unsigned int uCount, unsigned char* pDigest16) {
  FUNC_STATE_ENTRY("::GMD5H1");
  CMD5Hash md5;
  md5.Update(pBytes, uCount);
  md5.Final(pDigest16);
}

void GetMD5Hash(const void* pBytes, unsigned int uCount, ELetterCase eCase, std::string& sHex) {
  FUNC_STATE_ENTRY("::GMD5H2");
  unsigned char abDigest[CMD5Hash::eDigestSize];
  GetMD5Hash(pBytes, uCount, abDigest);
  BufferToHex(abDigest, sizeof(abDigest), eCase, sHex);
}

void GetMD5Hash(const std::wstring& wsText, ELetterCase eCase, std::string& sHex) {
  FUNC_STATE_ENTRY("::GMD5H3");
  std::string sUtf8;
  ConvertString(wsText.data(), int(wsText.size()), sUtf8);
  GetMD5Hash(sUtf8.data(), unsigned(sUtf8.size()), eCase, sHex);
}

void GetMD5Hash(const std::wstring& wsText, ELetterCase eCase, std::wstring& wsHex) {
  FUNC_STATE_ENTRY("::GMD5H4");
  std::string sHex;
  GetMD5Hash(wsText, eCase, sHex);
  // Widening char by char is enough, since hex digits are plain ASCII.
  wsHex.assign(sHex.begin(), sHex.end());
}

// ---- SHA-1 ------------------------------------------------------------------

void GetSha1Hash(const void* pBytes, unsigned int uCount, unsigned char* pDigest20) {
  FUNC_STATE_ENTRY("::GS1H1");
  struct sha1_ctx ctx;
  nettle_sha1_init(&ctx);
  // Empty input skips the call, so a null pointer with count 0 never reaches nettle, and the
  // digest is that of the empty message.
  if (uCount != 0) nettle_sha1_update(&ctx, uCount, static_cast<const uint8_t*>(pBytes));
  nettle_sha1_digest(&ctx, SHA1_DIGEST_SIZE, pDigest20);
}

void GetSha1Hash(const void* pBytes, unsigned int uCount, std::string& sHex) {
  FUNC_STATE_ENTRY("::GS1H2");
  unsigned char abDigest[SHA1_DIGEST_SIZE];
  GetSha1Hash(pBytes, uCount, abDigest);
  BufferToHex(abDigest, sizeof(abDigest), eLetterCaseUpper, sHex);
}

void GetSha1Hash(const std::wstring& wsText, std::string& sHex) {
  FUNC_STATE_ENTRY("::GS1H3");
  std::string sUtf8;
  ConvertString(wsText.data(), int(wsText.size()), sUtf8);
  GetSha1Hash(sUtf8.data(), unsigned(sUtf8.size()), sHex);
}

void GetSha1Hash(const std::wstring& wsText, std::wstring& wsHex) {
  FUNC_STATE_ENTRY("::GS1H4");
  std::string sHex;
  GetSha1Hash(wsText, sHex);
  wsHex.assign(sHex.begin(), sHex.end());
}

}  // namespace mu
