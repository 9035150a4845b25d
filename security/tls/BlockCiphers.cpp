// AES and 3DES-EDE in CBC mode over nettle's schedules and CBC functions.
#include "security/tls/BlockCiphers.h"
#include "security/tls/SecretRandom.h"

#include <nettle/cbc.h>
#include <nettle/memops.h>

#include <cstring>

namespace {

// Encrypts and decrypts whole blocks in CBC mode through nettle. A cipher object makes an encoder
// for one direction, whose Init must load key and IV before the first Encode; Encode then runs the
// chain and carries the IV on to the next call. Decrypting objects use the same method name,
// Encode, for their work. AES has a class for each direction, while 3DES shares one class that a
// flag steers.
bool IsWholeBlocks(int iLength, int iBlockSize) { return iLength >= 0 && iLength % iBlockSize == 0; }

// nettle's block functions with the exact type its CBC functions call.
void Aes128Encrypt(const void* pCtx, size_t uiLength, uint8_t* pDst, const uint8_t* pSrc) {
  // The context pointer is cast here because calling a function through a pointer of another
  // function type is undefined in C++.
  aes128_encrypt(static_cast<const aes128_ctx*>(pCtx), uiLength, pDst, pSrc);
}
void Aes128Decrypt(const void* pCtx, size_t uiLength, uint8_t* pDst, const uint8_t* pSrc) {
  aes128_decrypt(static_cast<const aes128_ctx*>(pCtx), uiLength, pDst, pSrc);
}
void Aes256Encrypt(const void* pCtx, size_t uiLength, uint8_t* pDst, const uint8_t* pSrc) {
  aes256_encrypt(static_cast<const aes256_ctx*>(pCtx), uiLength, pDst, pSrc);
}
void Aes256Decrypt(const void* pCtx, size_t uiLength, uint8_t* pDst, const uint8_t* pSrc) {
  aes256_decrypt(static_cast<const aes256_ctx*>(pCtx), uiLength, pDst, pSrc);
}
void Des3Encrypt(const void* pCtx, size_t uiLength, uint8_t* pDst, const uint8_t* pSrc) {
  des3_encrypt(static_cast<const des3_ctx*>(pCtx), uiLength, pDst, pSrc);
}
void Des3Decrypt(const void* pCtx, size_t uiLength, uint8_t* pDst, const uint8_t* pSrc) {
  des3_decrypt(static_cast<const des3_ctx*>(pCtx), uiLength, pDst, pSrc);
}

}  // namespace

// ---- AES ---------------------------------------------------------------------------------------

CAESCipher::CAESCipher(int iKeySize) : m_iKeySize(iKeySize == AES256_KEY_SIZE ? AES256_KEY_SIZE : AES128_KEY_SIZE) {}

std::unique_ptr<IBlockEncoder> CAESCipher::CreateEncoder() const {
  // The new object knows its key size but has no key yet; the caller must run Init on it.
  return std::make_unique<CAESEncoder>(m_iKeySize);
}

std::unique_ptr<IBlockEncoder> CAESCipher::CreateDecoder() const {
  return std::make_unique<CAESDecoder>(m_iKeySize);
}

// Zeroing the 256-bit member, the larger of the union, clears the room of both schedules.
CAESEncoderBase::CAESEncoderBase(int iKeySize) : m_iKeySize(iKeySize), m_ctx256{}, m_abyIV{} {}

// Key schedules are key material: wiped with the object.
CAESEncoderBase::~CAESEncoderBase() {
  // The size of the larger union member covers the 128-bit schedule too, so no test of the key
  // size is needed.
  tls::WipeSecret(&m_ctx256, sizeof(m_ctx256));
}

// Reads 16 bytes from pIV and keeps a copy, so the caller's buffer need not outlive the call.
void CAESEncoderBase::CopyIV(const uint8_t* pIV) { memcpy(m_abyIV, pIV, sizeof(m_abyIV)); }

void CAESEncoder::Init(const uint8_t* pKey, const uint8_t* pIV) {
  // This choice fixes which union member is in use; Encode must make the same test, or it would
  // read one schedule as the other. Reads 32 or 16 bytes of pKey.
  if (m_iKeySize == AES256_KEY_SIZE)
    aes256_set_encrypt_key(&m_ctx256, pKey);
  else
    aes128_set_encrypt_key(&m_ctx128, pKey);
  CopyIV(pIV);
}

bool CAESEncoder::Encode(const uint8_t* pInput, uint8_t* pOutput, int iLength) {
  // Checked before the cast to size_t, which would turn a negative length into a huge one. 40
  // bytes fail here, as 40 % 16 = 8; zero passes and leaves the chain as it was.
  if (!IsWholeBlocks(iLength, AES_BLOCK_SIZE)) return false;
  if (m_iKeySize == AES256_KEY_SIZE)
    cbc_encrypt(&m_ctx256, Aes256Encrypt, AES_BLOCK_SIZE,
                m_abyIV, static_cast<size_t>(iLength), pOutput, pInput);
  else
    cbc_encrypt(&m_ctx128, Aes128Encrypt, AES_BLOCK_SIZE,
                m_abyIV, static_cast<size_t>(iLength), pOutput, pInput);
  // m_abyIV now holds the last ciphertext block, so encrypting 32 bytes and then 16 gives the same
  // bytes as one call with 48.
  return true;
}

void CAESDecoder::Init(const uint8_t* pKey, const uint8_t* pIV) {
  // AES decryption needs its own, inverted schedule; one made by the encrypt functions would give
  // wrong plaintext.
  if (m_iKeySize == AES256_KEY_SIZE)
    aes256_set_decrypt_key(&m_ctx256, pKey);
  else
    aes128_set_decrypt_key(&m_ctx128, pKey);
  CopyIV(pIV);
}

bool CAESDecoder::Encode(const uint8_t* pInput, uint8_t* pOutput, int iLength) {
  if (!IsWholeBlocks(iLength, AES_BLOCK_SIZE)) return false;
  // The IV is left at the last block of the input, not of the output, since CBC chains on
  // ciphertext in both directions.
  if (m_iKeySize == AES256_KEY_SIZE)
    cbc_decrypt(&m_ctx256, Aes256Decrypt, AES_BLOCK_SIZE,
                m_abyIV, static_cast<size_t>(iLength), pOutput, pInput);
  else
    cbc_decrypt(&m_ctx128, Aes128Decrypt, AES_BLOCK_SIZE,
                m_abyIV, static_cast<size_t>(iLength), pOutput, pInput);
  return true;
}

// ---- 3DES-EDE ----------------------------------------------------------------------------------

std::unique_ptr<IBlockEncoder> C3DESCipher::CreateEncoder() const {
  return std::make_unique<C3DESBlockEncoder>();
}

std::unique_ptr<IBlockEncoder> C3DESCipher::CreateDecoder() const {
  return std::make_unique<C3DESBlockDecoder>();
}

C3DESEncoderBase::~C3DESEncoderBase() {
  // Unlike AES, 3DES has one schedule layout for both directions, so one context and one Init
  // serve encoder and decoder.
  tls::WipeSecret(&m_ctx, sizeof(m_ctx));
}

void C3DESEncoderBase::Init(const uint8_t* pKey, const uint8_t* pIV) {
  // The verdict on parity and weak keys does not matter here: the key block
  // is random and the peer uses the same bytes.
  (void)des3_set_key(&m_ctx, pKey);
  memcpy(m_abyIV, pIV, sizeof(m_abyIV));
}

bool C3DESEncoderBase::Encode(const uint8_t* pInput, uint8_t* pOutput, int iLength) {
  // Blocks are 8 bytes here: 40 bytes pass, though the AES classes refuse them.
  if (!IsWholeBlocks(iLength, DES3_BLOCK_SIZE)) return false;
  // Fixed at construction by the two derived classes, so an object never changes direction within
  // a chain.
  if (m_bEncrypt)
    cbc_encrypt(&m_ctx, Des3Encrypt, DES3_BLOCK_SIZE, m_abyIV,
                static_cast<size_t>(iLength), pOutput, pInput);
  else
    cbc_decrypt(&m_ctx, Des3Decrypt, DES3_BLOCK_SIZE, m_abyIV,
                static_cast<size_t>(iLength), pOutput, pInput);
  return true;
}
