// The HMAC context over nettle's HMAC functions.
#include "security/tls/HashContext.h"
#include "security/tls/SecretRandom.h"

#include <nettle/hmac.h>

#include <cstring>

namespace {

// Each area starts on a 16-byte boundary of the malloc'ed block.
size_t AreaSize(const nettle_hash* pHash) { return (pHash->context_size + 15u) & ~static_cast<size_t>(15u); }


}  // namespace

// Keeps one HMAC computation in a single block of three equal areas: outer key state, inner key
// state and running state. Init binds a hash, SetKey loads the key, Update feeds data and Digest
// writes the result. A copy takes over the running state as well, so both objects can continue
// separately from the same point.
SHashContext::SHashContext(const SHashContext& other) { *this = other; }

SHashContext& SHashContext::operator=(const SHashContext& other) {
  // Without this test, Init would wipe the very areas to be copied.
  if (this == &other) return *this;
  if (!other.IsBound()) {
    Wipe();
    return *this;
  }
  if (!Init(other.m_pHash)) return *this;
  // The areas hold plain data without pointers into themselves, so a byte copy works; the area
  // pointers already refer to this object's own block.
  memcpy(m_mbAreas.m_pData, other.m_mbAreas.m_pData, 3 * m_uiAreaSize);
  return *this;
}

SHashContext::~SHashContext() { Wipe(); }

void SHashContext::Wipe() {
  if (m_mbAreas.m_pData) tls::WipeSecret(m_mbAreas.m_pData, m_mbAreas.m_uiLength);
  m_mbAreas.Destroy();
  m_pOuter = m_pInner = m_pState = nullptr;
  m_pHash = nullptr;
  m_uiAreaSize = 0;
}

void SHashContext::PointAreas() {
  // A 100-byte context rounds up to 112, putting the areas at offsets 0, 112 and 224 of 336 bytes.
  m_pOuter = m_mbAreas.m_pData;
  m_pInner = m_mbAreas.m_pData + m_uiAreaSize;
  m_pState = m_mbAreas.m_pData + 2 * m_uiAreaSize;
}

bool SHashContext::Init(const nettle_hash* pHash) {
  Wipe();
  if (!pHash) return false;
  const size_t uiArea = AreaSize(pHash);
  if (!m_mbAreas.Resize(static_cast<unsigned int>(3 * uiArea))) return false;
  memset(m_mbAreas.m_pData, 0, 3 * uiArea);
  // Set only after the allocation succeeded; until then the other methods see no hash and do
  // nothing.
  m_pHash = pHash;
  m_uiAreaSize = uiArea;
  PointAreas();
  // Unkeyed until SetKey: an empty key, so that a digest is still defined.
  static const uint8_t s_byNoKey = 0;
  hmac_set_key(m_pOuter, m_pInner, m_pState, m_pHash, 0, &s_byNoKey);
  return true;
}

void SHashContext::SetKey(size_t uiLength, const uint8_t* pKey) {
  if (!m_pHash) return;
  // Also restarts the running state, so data fed before is dropped.
  hmac_set_key(m_pOuter, m_pInner, m_pState, m_pHash, uiLength, pKey);
}

void SHashContext::Update(size_t uiLength, const uint8_t* pData) {
  if (!m_pHash || uiLength == 0) return;
  hmac_update(m_pState, m_pHash, uiLength, pData);
}

void SHashContext::Digest(size_t uiLength, uint8_t* pOutput) {
  if (!m_pHash) return;
  // Asking a 32-byte hash for 64 bytes writes 32 and leaves the rest of pOutput untouched.
  if (uiLength > m_pHash->digest_size) uiLength = m_pHash->digest_size;
  // nettle resets the running state here, so the next message can follow under the same key.
  hmac_digest(m_pOuter, m_pInner, m_pState, m_pHash, uiLength, pOutput);
}
