// The reserved-packets map's time order and its records.
#include "messaging/hub/ReservedPacketsMap.h"

CReservedPacketsMap::CReservedPacketsMap(int iPoolSize) { Reserve(iPoolSize); }

void CReservedPacketsMap::Reserve(int iPoolSize) {
  const size_t uNeeded = iPoolSize > 0 ? static_cast<size_t>(iPoolSize) + 1 : 1;
  if (uNeeded > m_uMade) MakeChunk(uNeeded - m_uMade);
}

void CReservedPacketsMap::MakeChunk(size_t uCount) {
  m_vChunks.emplace_back(new SReservedPacket[uCount]);
  SReservedPacket* pChunk = m_vChunks.back().get();
  m_vFree.reserve(m_uMade + uCount);
  for (size_t i = uCount; i-- > 0;) m_vFree.push_back(&pChunk[i]);
  m_uMade += uCount;
}

SReservedPacket* CReservedPacketsMap::NewRecord(SBinaryPacketFields* pPacket, const SMediaPacketTimeID& key) {
  // More records alive than the pool has packets: the stores hold some the
  // map let go of; a chunk of the same size again.
  if (m_vFree.empty()) MakeChunk(m_uMade);
  SReservedPacket* pRecord = m_vFree.back();
  m_vFree.pop_back();
  *pRecord = SReservedPacket();
  pRecord->m_pPacket = pPacket;
  pRecord->m_key = key;
  return pRecord;
}

bool CReservedPacketsMap::Link(SReservedPacket* pRecord, SReservedPacket** ppExisting) {
  const SMediaPacketTimeID& key = pRecord->m_key;
  // The record to link after: the newest nearly always; otherwise found
  // from the last one linked, so a source whose time stepped back (its
  // packets older than all kept) links each next one at once too.
  SReservedPacket* pOlder = m_pNewest;
  if (pOlder && !(pOlder->m_key < key)) {
    if (m_pLastLinked) pOlder = m_pLastLinked;
    if (pOlder->m_key < key) {
      while (pOlder->m_pNewer && pOlder->m_pNewer->m_key < key) pOlder = pOlder->m_pNewer;
      if (pOlder->m_pNewer && !(key < pOlder->m_pNewer->m_key)) {
        if (ppExisting) *ppExisting = pOlder->m_pNewer;
        return false;
      }
    } else {
      while (pOlder && key < pOlder->m_key) pOlder = pOlder->m_pOlder;
      if (pOlder && !(pOlder->m_key < key)) {
        if (ppExisting) *ppExisting = pOlder;
        return false;
      }
    }
  }
  SReservedPacket* pNewer = pOlder ? pOlder->m_pNewer : m_pOldest;
  pRecord->m_pOlder = pOlder;
  pRecord->m_pNewer = pNewer;
  if (pOlder) pOlder->m_pNewer = pRecord;
  else m_pOldest = pRecord;
  if (pNewer) pNewer->m_pOlder = pRecord;
  else m_pNewest = pRecord;
  pRecord->m_bInMap = true;
  ++m_uSize;
  m_pLastLinked = pRecord;
  return true;
}

SReservedPacket* CReservedPacketsMap::Unlink(SReservedPacket* pRecord) {
  if (!pRecord->m_bInMap) return nullptr;
  SReservedPacket* pNewer = pRecord->m_pNewer;
  if (m_pLastLinked == pRecord) m_pLastLinked = pRecord->m_pOlder ? pRecord->m_pOlder : pNewer;
  if (pRecord->m_pOlder) pRecord->m_pOlder->m_pNewer = pNewer;
  else m_pOldest = pNewer;
  if (pNewer) pNewer->m_pOlder = pRecord->m_pOlder;
  else m_pNewest = pRecord->m_pOlder;
  pRecord->m_pOlder = pRecord->m_pNewer = nullptr;
  pRecord->m_bInMap = false;
  --m_uSize;
  Recycle(pRecord);
  return pNewer;
}

void CReservedPacketsMap::Forget(SReservedPacket* pRecord) {
  pRecord->m_bHeld = false;
  Recycle(pRecord);
}

void CReservedPacketsMap::Recycle(SReservedPacket* pRecord) {
  if (pRecord->m_bInMap || pRecord->m_bHeld) return;
  pRecord->m_pPacket = nullptr;
  m_vFree.push_back(pRecord);
}

SReservedPacket* CReservedPacketsMap::Find(const SMediaPacketTimeID& key) const {
  for (SReservedPacket* p = m_pNewest; p; p = p->m_pOlder) {
    if (p->m_key < key) return nullptr;
    if (!(key < p->m_key)) return p;
  }
  return nullptr;
}
