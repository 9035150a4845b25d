// The derivations of CStdSecureSession: running handshake hashes, the TLS
// 1.0 and SSL 3.0 PRFs, master secret, key block, keys and Finished values.
#include <nettle/md5.h>
#include <nettle/sha1.h>

#include <cstring>
#include <vector>

#include "core/FunctionState.h"
#include "security/tls/StdSecureSession.h"
#include "security/tls/SecretRandom.h"

// ---- PRFs ----------------------------------------------------------------------------------------

void CStdSecureSession::PHash11(const uint8_t* pSecret, int iSecretLength, const uint8_t* pData, int iDataLength,
                                uint8_t* pOutput, int iOutputLength, const nettle_hash* pHash) {
  // Each A(i) is the HMAC of the one before, and each output block is the HMAC of A(i) followed by
  // the data, until iOutputLength bytes are filled. With SHA-1's 20-byte digest, 104 bytes take
  // six rounds, the last of which gives only 4.
  FUNC_STATE_ENTRY("SSS::PH11");
  if (iOutputLength <= 0 || !pHash) return;
  SHashContext hmac;
  if (!hmac.Init(pHash)) return;
  hmac.SetKey(static_cast<size_t>(iSecretLength), pSecret);
  const int iDigest = static_cast<int>(pHash->digest_size);
  // Room for digests of up to 64 bytes; the two hashes PRF11 passes need 16 (MD5) and 20 (SHA-1).
  uint8_t abyA[64];
  uint8_t abyBlock[64];
  // A(1) = HMAC(secret, data)
  hmac.Update(static_cast<size_t>(iDataLength), pData);
  hmac.Digest(static_cast<size_t>(iDigest), abyA);
  for (int iDone = 0; iDone < iOutputLength;) {
    // SetKey runs once before the loop, so every round relies on Digest leaving the context keyed
    // and ready for a new message.
    hmac.Update(static_cast<size_t>(iDigest), abyA);
    hmac.Update(static_cast<size_t>(iDataLength), pData);
    hmac.Digest(static_cast<size_t>(iDigest), abyBlock);
    const int iTake = iOutputLength - iDone < iDigest ? iOutputLength - iDone : iDigest;
    memcpy(pOutput + iDone, abyBlock, static_cast<size_t>(iTake));
    iDone += iTake;
    hmac.Update(static_cast<size_t>(iDigest), abyA);
    hmac.Digest(static_cast<size_t>(iDigest), abyA);
  }
  tls::WipeSecret(abyA, sizeof(abyA));
  tls::WipeSecret(abyBlock, sizeof(abyBlock));
}

// Expands one half of the secret with MD5 and the other with SHA-1 over the same label and seed,
// then XORs the two streams into pOutput.
void CStdSecureSession::PRF11(const uint8_t* pSecret, int iSecretLength, const char* szLabel, const uint8_t* pSeed,
                              int iSeedLength, uint8_t* pOutput, int iOutputLength) {
  FUNC_STATE_ENTRY("SSS::PRF11");
  if (iOutputLength <= 0) return;
  const int iLabel = static_cast<int>(strlen(szLabel));
  // strlen leaves out the terminator: what gets hashed is the bare label with the seed right
  // behind it.
  std::vector<uint8_t> vLabelSeed(static_cast<size_t>(iLabel + iSeedLength));
  memcpy(vLabelSeed.data(), szLabel, static_cast<size_t>(iLabel));
  if (iSeedLength > 0) memcpy(vLabelSeed.data() + iLabel, pSeed, static_cast<size_t>(iSeedLength));
  // Rounds up, so an odd length makes the halves share the middle byte: 48 bytes split into 0-23
  // and 24-47, but 47 bytes into 0-23 and 23-46.
  const int iHalf = (iSecretLength + 1) / 2;
  std::vector<uint8_t> vSha(static_cast<size_t>(iOutputLength));
  PHash11(pSecret, iHalf, vLabelSeed.data(), static_cast<int>(vLabelSeed.size()), pOutput, iOutputLength,
          &nettle_md5);
  PHash11(pSecret + iSecretLength - iHalf, iHalf, vLabelSeed.data(), static_cast<int>(vLabelSeed.size()),
          vSha.data(), iOutputLength, &nettle_sha1);
  for (int i = 0; i < iOutputLength; ++i) pOutput[i] ^= vSha[static_cast<size_t>(i)];
  // XORed with the output, this stream would give back the MD5 stream, so it is wiped like a
  // secret.
  tls::WipeSecret(vSha.data(), vSha.size());
}

// Each 16-byte block is MD5(secret + SHA1(letters + secret + both randoms)). The caller picks the
// order of the randoms: client first for the master secret, server first for the key block.
void CStdSecureSession::PRFSSL(const uint8_t* pSecret, int iSecretLength, const uint8_t* pFirstRandom,
                               const uint8_t* pSecondRandom, uint8_t* pOutput, int iOutputLength) {
  FUNC_STATE_ENTRY("SSS::PRFSSL");
  uint8_t abySha[SHA1_DIGEST_SIZE];
  uint8_t abyMd5[MD5_DIGEST_SIZE];
  uint8_t abyLetters[26];
  // Round i hashes i copies of the i-th letter: A, BB and CCC for a 48-byte master secret. The
  // letters end at Z, so at most 26 * 16 = 416 bytes are written.
  for (int i = 1, iDone = 0; iDone < iOutputLength && i <= 26; ++i) {
    memset(abyLetters, 'A' + i - 1, static_cast<size_t>(i));
    sha1_ctx sha;
    sha1_init(&sha);
    sha1_update(&sha, static_cast<size_t>(i), abyLetters);
    sha1_update(&sha, static_cast<size_t>(iSecretLength), pSecret);
    sha1_update(&sha, TLS_RANDOM_SIZE, pFirstRandom);
    sha1_update(&sha, TLS_RANDOM_SIZE, pSecondRandom);
    sha1_digest(&sha, sizeof(abySha), abySha);
    md5_ctx md5;
    md5_init(&md5);
    md5_update(&md5, static_cast<size_t>(iSecretLength), pSecret);
    md5_update(&md5, sizeof(abySha), abySha);
    md5_digest(&md5, sizeof(abyMd5), abyMd5);
    const int iTake = iOutputLength - iDone < MD5_DIGEST_SIZE ? iOutputLength - iDone : MD5_DIGEST_SIZE;
    memcpy(pOutput + iDone, abyMd5, static_cast<size_t>(iTake));
    iDone += iTake;
  }
  tls::WipeSecret(abySha, sizeof(abySha));
  tls::WipeSecret(abyMd5, sizeof(abyMd5));
}

// With any minor version other than 1 the output stays as it was, so callers branch on
// IsTLS_Unprotected first and use PRFSSL or the SSL 3.0 Finished hash otherwise.
void CStdSecureSession::PRF_Unprotected(const uint8_t* pSecret, int iSecretLength, const char* szLabel,
                                        const uint8_t* pSeed, int iSeedLength, uint8_t* pOutput,
                                        int iOutputLength) {
  m_mtx.AssertHeld();
  // Minor versions above 1 are never in use (no TLS 1.2 PRF).
  if (m_byMinorVersion == 1) PRF11(pSecret, iSecretLength, szLabel, pSeed, iSeedLength, pOutput, iOutputLength);
}

// ---- Handshake hashes and Finished ---------------------------------------------------------------

void CStdSecureSession::UpdateHandshakeHash_Unprotected(const uint8_t* pData, int iLength) {
  // Both hashes run side by side because the Finished values of TLS 1.0 and SSL 3.0 alike combine
  // MD5 and SHA-1.
  FUNC_STATE_ENTRY("SSS::UHH");
  m_mtx.AssertHeld();
  if (iLength <= 0) return;
  md5_update(&m_md5Handshake, static_cast<size_t>(iLength), pData);
  sha1_update(&m_sha1Handshake, static_cast<size_t>(iLength), pData);
}

// Computes the Finished values of both sides, index 0 for the client and 1 for the server. They
// cover exactly the messages hashed so far, so they must be computed again once another message,
// such as the first Finished, has been added.
void CStdSecureSession::CalculateVerifyHandshakeData_Unprotected() {
  m_mtx.AssertHeld();
  if (IsTLS_Unprotected()) {
    FUNC_STATE_ENTRY("SSS::CVHDTLS");
    // Finishing a nettle hash resets its context. Working on copies keeps the running hashes open
    // for the messages still to come.
    md5_ctx md5 = m_md5Handshake;
    sha1_ctx sha = m_sha1Handshake;
    uint8_t abyHash[MD5_DIGEST_SIZE + SHA1_DIGEST_SIZE];
    md5_digest(&md5, MD5_DIGEST_SIZE, abyHash);
    sha1_digest(&sha, SHA1_DIGEST_SIZE, abyHash + MD5_DIGEST_SIZE);
    PRF_Unprotected(m_abyMasterSecret, TLS_MASTER_SECRET_SIZE, "client finished", abyHash, sizeof(abyHash),
                    m_abyVerifyData[0], TLS_VERIFY_DATA_SIZE);
    PRF_Unprotected(m_abyMasterSecret, TLS_MASTER_SECRET_SIZE, "server finished", abyHash, sizeof(abyHash),
                    m_abyVerifyData[1], TLS_VERIFY_DATA_SIZE);
    return;
  }
  CalculateVerifyPeerHandshakeDataSSL_Unprotected("CLNT", m_abySSLFinished[0]);
  CalculateVerifyPeerHandshakeDataSSL_Unprotected("SRVR", m_abySSLFinished[1]);
}

// Nested hash: the inner one ends the handshake messages with sender, master secret and 0x36
// padding, the outer one covers master secret, 0x5C padding and the inner digest. pOutput needs 36
// bytes, MD5's 16 before SHA-1's 20.
void CStdSecureSession::CalculateVerifyPeerHandshakeDataSSL_Unprotected(const char* szSender, uint8_t* pOutput) {
  FUNC_STATE_ENTRY("SSS::CVPHDSSL");
  m_mtx.AssertHeld();
  uint8_t abyPad[48];
  uint8_t abyInnerMd5[MD5_DIGEST_SIZE];
  uint8_t abyInnerSha[SHA1_DIGEST_SIZE];
  md5_ctx md5 = m_md5Handshake;
  sha1_ctx sha = m_sha1Handshake;
  memset(abyPad, 0x36, sizeof(abyPad));
  md5_update(&md5, 4, reinterpret_cast<const uint8_t*>(szSender));
  md5_update(&md5, TLS_MASTER_SECRET_SIZE, m_abyMasterSecret);
  md5_update(&md5, 48, abyPad);
  md5_digest(&md5, MD5_DIGEST_SIZE, abyInnerMd5);
  sha1_update(&sha, 4, reinterpret_cast<const uint8_t*>(szSender));
  sha1_update(&sha, TLS_MASTER_SECRET_SIZE, m_abyMasterSecret);
  // SSL 3.0 pads SHA-1 with 40 bytes where MD5 takes 48, so only part of abyPad is used here and
  // in the outer hash.
  sha1_update(&sha, 40, abyPad);
  sha1_digest(&sha, SHA1_DIGEST_SIZE, abyInnerSha);
  memset(abyPad, 0x5C, sizeof(abyPad));
  md5_init(&md5);
  md5_update(&md5, TLS_MASTER_SECRET_SIZE, m_abyMasterSecret);
  md5_update(&md5, 48, abyPad);
  md5_update(&md5, MD5_DIGEST_SIZE, abyInnerMd5);
  md5_digest(&md5, MD5_DIGEST_SIZE, pOutput);
  sha1_init(&sha);
  sha1_update(&sha, TLS_MASTER_SECRET_SIZE, m_abyMasterSecret);
  sha1_update(&sha, 40, abyPad);
  sha1_update(&sha, SHA1_DIGEST_SIZE, abyInnerSha);
  sha1_digest(&sha, SHA1_DIGEST_SIZE, pOutput + MD5_DIGEST_SIZE);
}

// ---- Master secret, key block, keys --------------------------------------------------------------

void CStdSecureSession::CalculateMasterSecret_Unprotected() {
  FUNC_STATE_ENTRY("SSS::CMS");
  m_mtx.AssertHeld();
  // Without a pre-master secret the master secret keeps its present value.
  if (!m_bPreMasterSecretKnown) return;
  if (IsTLS_Unprotected()) {
    FUNC_STATE_ENTRY("SSS::CMSTLS");
    uint8_t abySeed[2 * TLS_RANDOM_SIZE];
    // Client random first here; CalculateKeyBlock_Unprotected puts the server random first. Both
    // peers must use the same order or their secrets differ.
    memcpy(abySeed, m_abyClientRandom, TLS_RANDOM_SIZE);
    memcpy(abySeed + TLS_RANDOM_SIZE, m_abyServerRandom, TLS_RANDOM_SIZE);
    PRF_Unprotected(m_mbPreMasterSecret.m_pData, m_iPreMasterSecretLength, "master secret", abySeed,
                    sizeof(abySeed), m_abyMasterSecret, TLS_MASTER_SECRET_SIZE);
    return;
  }
  {
    FUNC_STATE_ENTRY("SSS::CMSSSL");
    // SSL 3.0 knows only 48-byte pre-master secrets; any other leaves the
    // master secret zero, and the Finished exchange fails.
    if (m_iPreMasterSecretLength != TLS_MASTER_SECRET_SIZE) return;
    PRFSSL(m_mbPreMasterSecret.m_pData, m_iPreMasterSecretLength, m_abyClientRandom, m_abyServerRandom,
           m_abyMasterSecret, TLS_MASTER_SECRET_SIZE);
  }
}

// Expands the master secret, which must have been calculated before, into the bytes that
// SetKeysFromKeyBlock_Unprotected cuts up. With 16-byte keys and IVs the length needed is 40 + 2 *
// 16 + 2 * 16 = 104.
void CStdSecureSession::CalculateKeyBlock_Unprotected() {
  FUNC_STATE_ENTRY("SSS::CKB");
  m_mtx.AssertHeld();
  if (m_iKeyBlockLength <= 0 || !m_mbKeyBlock.ResizeIfNeeded(static_cast<unsigned int>(m_iKeyBlockLength))) return;
  if (IsTLS_Unprotected()) {
    FUNC_STATE_ENTRY("SSS::CKBTLS");
    uint8_t abySeed[2 * TLS_RANDOM_SIZE];
    memcpy(abySeed, m_abyServerRandom, TLS_RANDOM_SIZE);
    memcpy(abySeed + TLS_RANDOM_SIZE, m_abyClientRandom, TLS_RANDOM_SIZE);
    PRF_Unprotected(m_abyMasterSecret, TLS_MASTER_SECRET_SIZE, "key expansion", abySeed, sizeof(abySeed),
                    m_mbKeyBlock.m_pData, m_iKeyBlockLength);
    return;
  }
  {
    FUNC_STATE_ENTRY("SSS::CKBSSL");
    PRFSSL(m_abyMasterSecret, TLS_MASTER_SECRET_SIZE, m_abyServerRandom, m_abyClientRandom, m_mbKeyBlock.m_pData,
           m_iKeyBlockLength);
  }
}

bool CStdSecureSession::SetKeysFromKeyBlock_Unprotected() {
  FUNC_STATE_ENTRY("SSS::SKFKB");
  m_mtx.AssertHeld();
  // This only proves that the block holds m_iKeyBlockLength bytes. That length must itself cover
  // 40 bytes plus two keys and two IVs, or the pointers below run past the end.
  if (!m_upEncoder || !m_upDecoder || m_iKeyBlockLength <= 0 || !m_mbKeyBlock.m_pData ||
      m_mbKeyBlock.m_uiLength < static_cast<unsigned int>(m_iKeyBlockLength))
    return false;
  const uint8_t* pBlock = m_mbKeyBlock.m_pData;
  // The first 40 bytes are the client's and the server's 20-byte MAC secrets. The record layer
  // reads them straight from m_mbKeyBlock, so the block must outlive this call. With 16-byte keys
  // and IVs the rest starts at 40, 56, 72 and 88.
  const uint8_t* pClientKey = pBlock + 40;
  const uint8_t* pServerKey = pClientKey + m_iKeySize;
  const uint8_t* pClientIV = pServerKey + m_iKeySize;
  const uint8_t* pServerIV = pClientIV + m_iIVSize;
  // Each side writes with its own key and reads with the peer's, so the roles mirror each other.
  if (m_bServerRole) {
    m_upEncoder->Init(pServerKey, pServerIV);
    m_upDecoder->Init(pClientKey, pClientIV);
  } else {
    m_upEncoder->Init(pClientKey, pClientIV);
    m_upDecoder->Init(pServerKey, pServerIV);
  }
  // Allows encrypted records but does not start them: the switch happens through
  // m_bLocalCipherChanged for sending and m_bPeerCipherChanged for reading.
  m_bKeysSet = true;
  return true;
}
