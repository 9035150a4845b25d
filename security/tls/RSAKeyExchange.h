// The RSA key exchange of the handshake over nettle: the server's private
// key read from its DER text, blinded side-channel-safe decryption of the
// client's pre-master secret, and the client's encryption of its own under
// the server's public key (from libcrypto's reading of the certificate).
#pragma once

#include <nettle/rsa.h>

#include <cstdint>
#include <string>

namespace tls {

// Key sizes the handshake accepts, in bits.
constexpr unsigned MAX_RSA_MODULUS_BITS = 4096;

// A public key (modulus and exponent).
class CRSAPublicKey {
 public:
  CRSAPublicKey();
  ~CRSAPublicKey();
  CRSAPublicKey(const CRSAPublicKey&) = delete;
  CRSAPublicKey& operator=(const CRSAPublicKey&) = delete;
  // Big-endian modulus and exponent; false for a key nettle refuses.
  [[nodiscard]] bool Set(const std::string& sModulus, const std::string& sExponent);
  // The modulus length in bytes (k); 0 until set.
  int GetSize() const { return m_bSet ? static_cast<int>(m_key.size) : 0; }
  // PKCS #1 v1.5 type 2 encryption of the secret, written as exactly k
  // bytes (leading zeros kept); false without a key or for a key too short.
  [[nodiscard]] bool Encrypt(const uint8_t* pSecret, int iLength, std::string& sCipher) const;
  const rsa_public_key& Get() const { return m_key; }

 private:
  rsa_public_key m_key;
  bool m_bSet = false;
};

// A key pair read from a DER PKCS #1 RSAPrivateKey.
class CRSAPrivateKey {
 public:
  CRSAPrivateKey();
  ~CRSAPrivateKey();
  CRSAPrivateKey(const CRSAPrivateKey&) = delete;
  CRSAPrivateKey& operator=(const CRSAPrivateKey&) = delete;
  [[nodiscard]] bool ReadDER(const uint8_t* pDer, size_t uiLength);
  int GetSize() const { return m_bSet ? static_cast<int>(m_public.size) : 0; }
  // Blinded decryption of a k-byte ciphertext into exactly iLength bytes.
  // The output is written only when the ciphertext is below the modulus,
  // its padding is right and its secret has that length; otherwise it keeps
  // what the caller put there (a random secret), and nothing about the
  // outcome is returned: the handshake must not tell the cases apart.
  void DecryptInto(const uint8_t* pCipher, int iCipherLength, uint8_t* pOut, int iLength) const;

 private:
  rsa_public_key m_public;
  rsa_private_key m_private;
  bool m_bSet = false;
};

// Base64 text (the stored form of the unit's certificate and key: one line,
// no marker lines; white space is skipped) to bytes; empty for bad text.
std::string DecodeBase64Text(const std::string& sText);

}  // namespace tls
