// The CBC block ciphers of the TLS suites, over nettle: AES-128 and AES-256
// (16-byte blocks) and 3DES-EDE (8-byte blocks, keying option 1). A cipher
// object describes one choice and makes the two directions; an encoder is
// one direction with its own key schedule and running IV, so consecutive
// Encode calls continue one chain.
//
// Objects are used by one thread at a time and share nothing.
#pragma once

#include <nettle/aes.h>
#include <nettle/des.h>

#include <cstdint>
#include <memory>

// One CBC direction.
class IBlockEncoder {
 public:
  // Sets the key schedule and copies the IV (the cipher's key and IV sizes).
  virtual void Init(const uint8_t* pKey, const uint8_t* pIV) = 0;
  // CBC over iLength bytes, a multiple of the block size (anything else
  // changes nothing and returns false); input and output may be the same
  // buffer. The IV is left at the last ciphertext block.
  [[nodiscard]] virtual bool Encode(const uint8_t* pInput, uint8_t* pOutput, int iLength) = 0;
  // The running IV itself: a caller may save it and write it back to roll
  // the chain back.
  virtual uint8_t* GetIV() = 0;
  virtual ~IBlockEncoder() = default;
};

// One cipher choice.
class IBlockCipher {
 public:
  virtual int GetBlockSize() const = 0;
  virtual int GetKeySize() const = 0;
  virtual int GetIVSize() const = 0;
  // A new encryption or decryption direction, owned by the caller.
  virtual std::unique_ptr<IBlockEncoder> CreateEncoder() const = 0;
  virtual std::unique_ptr<IBlockEncoder> CreateDecoder() const = 0;
  virtual ~IBlockCipher() = default;
};

// AES in CBC mode with a 16- or 32-byte key.
class CAESCipher : public IBlockCipher {
 public:
  // iKeySize 16 or 32; any other size is taken as 16.
  explicit CAESCipher(int iKeySize);
  int GetBlockSize() const override { return AES_BLOCK_SIZE; }
  int GetKeySize() const override { return m_iKeySize; }
  int GetIVSize() const override { return AES_BLOCK_SIZE; }
  std::unique_ptr<IBlockEncoder> CreateEncoder() const override;
  std::unique_ptr<IBlockEncoder> CreateDecoder() const override;

 private:
  int m_iKeySize;
};

// The state both AES directions share: key size, schedule and IV.
class CAESEncoderBase : public IBlockEncoder {
 public:
  explicit CAESEncoderBase(int iKeySize);
  ~CAESEncoderBase() override;
  uint8_t* GetIV() override { return m_abyIV; }

 protected:
  void CopyIV(const uint8_t* pIV);
  int m_iKeySize;
  union {
    struct aes128_ctx m_ctx128;
    struct aes256_ctx m_ctx256;
  };
  uint8_t m_abyIV[AES_BLOCK_SIZE];
};

class CAESEncoder final : public CAESEncoderBase {
 public:
  using CAESEncoderBase::CAESEncoderBase;
  void Init(const uint8_t* pKey, const uint8_t* pIV) override;
  bool Encode(const uint8_t* pInput, uint8_t* pOutput, int iLength) override;
};

class CAESDecoder final : public CAESEncoderBase {
 public:
  using CAESEncoderBase::CAESEncoderBase;
  void Init(const uint8_t* pKey, const uint8_t* pIV) override;
  bool Encode(const uint8_t* pInput, uint8_t* pOutput, int iLength) override;
};

// 3DES-EDE in CBC mode: a 24-byte key k1 ‖ k2 ‖ k3, an 8-byte IV.
class C3DESCipher : public IBlockCipher {
 public:
  int GetBlockSize() const override { return DES3_BLOCK_SIZE; }
  int GetKeySize() const override { return DES3_KEY_SIZE; }
  int GetIVSize() const override { return DES3_BLOCK_SIZE; }
  std::unique_ptr<IBlockEncoder> CreateEncoder() const override;
  std::unique_ptr<IBlockEncoder> CreateDecoder() const override;
};

class C3DESEncoderBase : public IBlockEncoder {
 public:
  explicit C3DESEncoderBase(bool bEncrypt) : m_bEncrypt(bEncrypt) {}
  ~C3DESEncoderBase() override;
  void Init(const uint8_t* pKey, const uint8_t* pIV) override;
  bool Encode(const uint8_t* pInput, uint8_t* pOutput, int iLength) override;
  uint8_t* GetIV() override { return m_abyIV; }

 private:
  bool m_bEncrypt;
  struct des3_ctx m_ctx {};
  uint8_t m_abyIV[DES3_BLOCK_SIZE] = {};
};

class C3DESBlockEncoder final : public C3DESEncoderBase {
 public:
  C3DESBlockEncoder() : C3DESEncoderBase(true) {}
};

class C3DESBlockDecoder final : public C3DESEncoderBase {
 public:
  C3DESBlockDecoder() : C3DESEncoderBase(false) {}
};
