// RSA for the key exchange: nettle's PKCS #1 v1.5 encryption and its
// blinded, constant-flow decryption.
#include "security/tls/RSAKeyExchange.h"

#include <nettle/bignum.h>

#include "core/TextConversion.h"
#include "security/tls/SecretRandom.h"

namespace tls {

CRSAPublicKey::CRSAPublicKey() { rsa_public_key_init(&m_key); }

CRSAPublicKey::~CRSAPublicKey() { rsa_public_key_clear(&m_key); }

bool CRSAPublicKey::Set(const std::string& sModulus, const std::string& sExponent) {
  m_bSet = false;
  if (sModulus.empty() || sExponent.empty()) return false;
  nettle_mpz_set_str_256_u(m_key.n, sModulus.size(), reinterpret_cast<const uint8_t*>(sModulus.data()));
  nettle_mpz_set_str_256_u(m_key.e, sExponent.size(), reinterpret_cast<const uint8_t*>(sExponent.data()));
  if (mpz_sizeinbase(m_key.n, 2) > MAX_RSA_MODULUS_BITS) return false;
  m_bSet = rsa_public_key_prepare(&m_key) != 0;
  return m_bSet;
}

bool CRSAPublicKey::Encrypt(const uint8_t* pSecret, int iLength, std::string& sCipher) const {
  sCipher.clear();
  const int k = GetSize();
  // The padding needs at least 8 non-zero bytes and its three markers.
  if (k == 0 || iLength <= 0 || k - iLength < 11) return false;
  mpz_t c;
  mpz_init(c);
  const bool bDone = rsa_encrypt(&m_key, nullptr, NettleSecretRandom, static_cast<size_t>(iLength), pSecret, c) != 0;
  if (bDone) {
    sCipher.assign(static_cast<size_t>(k), '\0');
    // Exactly k bytes: a result with leading zero bytes keeps them.
    nettle_mpz_get_str_256(static_cast<size_t>(k), reinterpret_cast<uint8_t*>(&sCipher[0]), c);
  }
  mpz_clear(c);
  return bDone;
}

CRSAPrivateKey::CRSAPrivateKey() {
  rsa_public_key_init(&m_public);
  rsa_private_key_init(&m_private);
}

CRSAPrivateKey::~CRSAPrivateKey() {
  rsa_private_key_clear(&m_private);
  rsa_public_key_clear(&m_public);
}

bool CRSAPrivateKey::ReadDER(const uint8_t* pDer, size_t uiLength) {
  m_bSet = false;
  if (!pDer || uiLength == 0) return false;
  // 0: no limit on the modulus size when reading; the unit's keys are
  // provisioned and checked by the one who provisions them.
  if (!rsa_keypair_from_der(&m_public, &m_private, 0, uiLength, pDer)) return false;
  m_bSet = m_public.size > 0 && m_private.size > 0;
  return m_bSet;
}

void CRSAPrivateKey::DecryptInto(const uint8_t* pCipher, int iCipherLength, uint8_t* pOut, int iLength) const {
  if (!m_bSet || iCipherLength != GetSize() || iLength <= 0) return;
  mpz_t c;
  mpz_init(c);
  nettle_mpz_set_str_256_u(c, static_cast<size_t>(iCipherLength), pCipher);
  // rsa_sec_decrypt refuses a value not below the modulus and writes the
  // output only on success, choosing without a branch on the padding.
  (void)rsa_sec_decrypt(&m_public, &m_private, nullptr, NettleSecretRandom, static_cast<size_t>(iLength), pOut, c);
  mpz_clear(c);
}

std::string DecodeBase64Text(const std::string& sText) {
  std::string sClean;
  sClean.reserve(sText.size());
  for (char c : sText) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    sClean += c;
  }
  if (sClean.empty() || sClean.size() % 4 != 0) return std::string();
  for (char c : sClean)
    if (c != '=' && mu::base64_charvalue(static_cast<unsigned char>(c)) < 0) return std::string();
  std::string sOut(sClean.size() / 4 * 3 + 1, '\0');
  const int iLength = mu::base64_decode(sClean.data(), static_cast<int>(sClean.size()), &sOut[0],
                                    static_cast<int>(sOut.size()));
  if (iLength <= 0) return std::string();
  sOut.resize(static_cast<size_t>(iLength));
  return sOut;
}

}  // namespace tls
