// SHashContext: an HMAC (RFC 2104) over any of nettle's hashes, keyed once
// and reused: each Digest ends one message and starts the next under the
// same key. One block holds the outer, inner and running hash contexts, so a
// copy continues the source's keyed and running state.
//
// Used by one thread at a time. The key schedule is wiped on destruction,
// rebinding and SetKey.
#pragma once

#include <nettle/nettle-meta.h>

#include <cstddef>
#include <cstdint>

#include "core/MemBlock.h"

struct SHashContext {
  // Unbound: no areas.
  SHashContext() = default;
  SHashContext(const SHashContext& other);
  SHashContext& operator=(const SHashContext& other);
  ~SHashContext();

  // Binds the context to a hash (nettle_md5, nettle_sha1, ...); false when
  // the areas cannot be had (the context is then unbound).
  bool Init(const nettle_hash* pHash);
  bool IsBound() const { return m_pHash != nullptr; }
  const nettle_hash* GetHash() const { return m_pHash; }
  // The HMAC key; nothing on an unbound context.
  void SetKey(size_t uiLength, const uint8_t* pKey);
  // Adds data to the running message.
  void Update(size_t uiLength, const uint8_t* pData);
  // Writes the first uiLength bytes (at most the hash's digest size) of the
  // HMAC of the running message, and restarts the message under the same key.
  void Digest(size_t uiLength, uint8_t* pOutput);

 private:
  void Wipe();
  void PointAreas();

  CMemBlockPtr m_mbAreas;
  void* m_pOuter = nullptr;
  void* m_pInner = nullptr;
  void* m_pState = nullptr;
  const nettle_hash* m_pHash = nullptr;
  size_t m_uiAreaSize = 0;
};
