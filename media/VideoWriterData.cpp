// The encoder entries' pools of encoded-data items.
#include "media/VideoWriterData.h"

#include "core/FunctionState.h"

// Hands out item slots in a ring and takes them back from another thread. Allocate picks a slot
// under the pool's lock and resets the item in it. Free clears the item's pool pointer before it
// calls Release, because the slot may be refilled as soon as it is released.
void SVideoWriterData::Free() {
  SVideoWriterDataPool* pOwner = m_pPool;
  m_pPool = nullptr;
  if (pOwner) pOwner->Release(this);
}

SVideoWriterData* SVideoWriterDataPool::Allocate(SVideoEncodingVars* pVars, plat::Buffer_Handle hBuffer) {
  FUNC_STATE_ENTRY("VidEnc::GWD");
  CMutexProtection lock(m_mtx);
  if (m_iInUse >= SLOTS) {
    ++m_iAllocationFailures;
    return nullptr;
  }
  int iSlot = -1;
  // After slot 39 the index wraps to 0. If slot 0 is still held, the call fails even with slots 1
  // to 39 free.
  if (m_bStrictOrder) {
    if (!m_abInUse[m_iNext]) iSlot = m_iNext;
  } else {
    for (int i = 0; i < SLOTS && iSlot < 0; ++i) {
      const int iCandidate = (m_iNext + i) % SLOTS;
      if (!m_abInUse[iCandidate]) iSlot = iCandidate;
    }
  }
  if (iSlot < 0) {
    ++m_iAllocationFailures;
    return nullptr;
  }
  m_abInUse[iSlot] = true;
  m_iNext = (iSlot + 1) % SLOTS;
  ++m_iInUse;
  if (m_iInUse > m_iHighWaterMark) m_iHighWaterMark = m_iInUse;
  SVideoWriterData& item = m_aItems[iSlot];
  item = SVideoWriterData();
  item.m_pEncodingVars = pVars;
  item.m_hOutBuf = hBuffer;
  item.m_pPool = this;
  return &item;
}

void SVideoWriterDataPool::Release(SVideoWriterData* pItem) {
  if (pItem < m_aItems || pItem >= m_aItems + SLOTS) return;
  const int iSlot = static_cast<int>(pItem - m_aItems);
  CMutexProtection lock(m_mtx);
  // A slot already free is left alone, so m_iInUse drops once per allocation.
  if (!m_abInUse[iSlot]) return;
  m_abInUse[iSlot] = false;
  --m_iInUse;
}

int SVideoWriterDataPool::GetInUse() const {
  CMutexProtection lock(m_mtx);
  return m_iInUse;
}

int SVideoWriterDataPool::GetHighWaterMark() const {
  CMutexProtection lock(m_mtx);
  return m_iHighWaterMark;
}

int SVideoWriterDataPool::GetAllocationFailures() const {
  CMutexProtection lock(m_mtx);
  return m_iAllocationFailures;
}
