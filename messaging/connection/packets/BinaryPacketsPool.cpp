// The binary packets pool: slot table with a doubly linked free list over
// one shared buffer of 1600-byte packet blocks, and the threads' stacks of
// free packets in front of it.
#include "messaging/connection/packets/BinaryPacketsPool.h"

#include <cstdarg>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/XmlLogMessage.h"

namespace packets_pool_detail {

// The most packets a stack takes from the free list at once, and the pool
// size per packet of batch: a pool below 64 packets keeps no stacks.
constexpr int kMaxCacheBatch = 16;
constexpr int kPacketsPerBatchPacket = 64;
constexpr int kMaxCached = 2 * kMaxCacheBatch;

// One thread's stack of free packets of one pool. Its own lock keeps the
// pool's gathering apart from the holder; the count is also read without it
// for the pool's figures. Aligned so two threads' stacks share no line.
struct alignas(64) SThreadCache {
  CMutualExclusion m_mtxCache;
  std::atomic<int32_t> m_iCount{0};
  SBinaryPacketFields* m_apPackets[kMaxCached] GUARDED_BY(m_mtxCache) = {};
};

struct SPoolAnchor {
  CMutualExclusion m_mtxAnchor;
  CBinaryPacketsPool* m_pPool GUARDED_BY(m_mtxAnchor);
  std::atomic<bool> m_bAlive{true};
  explicit SPoolAnchor(CBinaryPacketsPool* pPool) : m_pPool(pPool) {}
};

// The calling thread's last used stack, for the common path: plain
// thread-locals with constant initial values need no wrapper on access.
// The anchor it names is kept alive by the thread's CThreadCaches.
thread_local const SPoolAnchor* t_pLastAnchor = nullptr;
thread_local SThreadCache* t_pLastCache = nullptr;
// Set once the thread's stacks were given back: it makes no new one.
thread_local bool t_bCachesEnded = false;

// Every stack of the calling thread, one per pool it used; given back when
// the thread ends.
class CThreadCaches {
 public:
  CThreadCaches() = default;
  CThreadCaches(const CThreadCaches&) = delete;
  CThreadCaches& operator=(const CThreadCaches&) = delete;
  ~CThreadCaches() {
    t_pLastAnchor = nullptr;
    t_pLastCache = nullptr;
    t_bCachesEnded = true;
    for (SCacheRef& ref : m_vRefs) {
      // The pool's destructor takes the anchor's lock before anything else,
      // so the pool stays while it is held here.
      CMutexProtection lock(ref.m_pAnchor->m_mtxAnchor);
      if (ref.m_pAnchor->m_pPool) ref.m_pAnchor->m_pPool->GiveBackCache(ref.m_pCache.get());
    }
  }
  SThreadCache* Find(const SPoolAnchor* pAnchor) {
    for (SCacheRef& ref : m_vRefs) {
      if (ref.m_pAnchor.get() != pAnchor) continue;
      t_pLastAnchor = pAnchor;
      t_pLastCache = ref.m_pCache.get();
      return t_pLastCache;
    }
    return nullptr;
  }
  // The stacks of pools that are gone are dropped here.
  void Add(std::shared_ptr<SPoolAnchor> pAnchor, std::shared_ptr<SThreadCache> pCache) {
    for (size_t i = 0; i < m_vRefs.size();) {
      if (m_vRefs[i].m_pAnchor->m_bAlive.load(std::memory_order_acquire)) {
        ++i;
        continue;
      }
      if (t_pLastAnchor == m_vRefs[i].m_pAnchor.get()) {
        t_pLastAnchor = nullptr;
        t_pLastCache = nullptr;
      }
      m_vRefs[i] = std::move(m_vRefs.back());
      m_vRefs.pop_back();
    }
    t_pLastAnchor = pAnchor.get();
    t_pLastCache = pCache.get();
    m_vRefs.push_back({std::move(pAnchor), std::move(pCache)});
  }

 private:
  struct SCacheRef {
    std::shared_ptr<SPoolAnchor> m_pAnchor;
    std::shared_ptr<SThreadCache> m_pCache;
  };
  std::vector<SCacheRef> m_vRefs;
};

thread_local CThreadCaches t_threadCaches;

}  // namespace packets_pool_detail

using packets_pool_detail::kMaxCacheBatch;
using packets_pool_detail::SPoolAnchor;

namespace {

// Appends one formatted line when it fits whole (with its terminating zero);
// false once the buffer is full.
bool AppendLine(char* szBuffer, int iSize, int& iPos, const char* szFormat, ...)
    __attribute__((format(printf, 4, 5)));

bool AppendLine(char* szBuffer, int iSize, int& iPos, const char* szFormat, ...) {
  if (!szBuffer || iPos >= iSize) return false;
  va_list args;
  va_start(args, szFormat);
  const int iNeeded = mu::VSNPrintF(szBuffer + iPos, iSize - iPos, szFormat, args);
  va_end(args);
  if (iNeeded < 0 || iNeeded >= iSize - iPos) {
    szBuffer[iPos] = '\0';  // drop the cut line
    return false;
  }
  iPos += iNeeded;
  return true;
}

}  // namespace

CBinaryPacketsPool::CBinaryPacketsPool(int iCount)
    : m_iFreeHead(-1),
      m_iCapacity(0),
      m_iOut(0),
      m_iPeakUsed(0),
      m_pSlots(nullptr),
      m_pPackets(nullptr),
      m_pSharedBuffer(nullptr),
      m_iWantedPackets(iCount),
      m_pAnchor(std::make_shared<SPoolAnchor>(this)),
      m_iCacheBatch(0),
      m_bCachesOpen(false) {
  FUNC_STATE_ENTRY("BPP::BPP");
  CMutexProtection lock(m_mtxPool);
  AllocatePackets_Unprotected();
  OpenCaches_Unprotected();
}

CBinaryPacketsPool::~CBinaryPacketsPool() {
  {
    // First, so that no ending thread comes back to a pool going away.
    CMutexProtection lockAnchor(m_pAnchor->m_mtxAnchor);
    m_pAnchor->m_pPool = nullptr;
    m_pAnchor->m_bAlive.store(false, std::memory_order_release);
  }
  CMutexProtection lock(m_mtxPool);
  m_bCachesOpen.store(false, std::memory_order_release);
  for (const std::shared_ptr<SThreadCache>& pCache : m_vCaches) {
    CMutexProtection lockCache(pCache->m_mtxCache);
    pCache->m_iCount.store(0, std::memory_order_relaxed);
  }
  m_vCaches.clear();
  delete[] m_pSlots;
  delete[] m_pPackets;
  free(m_pSharedBuffer);
  for (SPacketsSet& set : m_vOldSets) {
    delete[] set.m_pPackets;
    free(set.m_pBuffer);
  }
  for (SPacketCell* pCell : m_vCells) delete pCell;
}

const char* CBinaryPacketsPool::GetStatusName(int iStatus) {
  switch (iStatus) {
    case SBinaryPacketFields::PPS_AVAILABLE: return "Avail";
    case SBinaryPacketFields::PPS_LOCKED: return "Lock";
    case SBinaryPacketFields::PPS_SEND_RESERVE: return "Send Res.";
    case SBinaryPacketFields::PPS_SEND_ONCE: return "Send Once";
    case SBinaryPacketFields::PPS_RESERVED: return "Reserved";
    default: return "?";
  }
}

bool CBinaryPacketsPool::AllocatePackets_Unprotected() {
  m_mtxPool.AssertHeld();
  FUNC_STATE_ENTRY("BPP::AP");
  const int iWanted = m_iWantedPackets > 0 ? m_iWantedPackets : 0;
  FUNC_STATE_PARAM_AS(iWanted, FSP_INT32);
  unsigned char* pNewBuffer = nullptr;
  SPacketSlot* pNewSlots = nullptr;
  SBinaryPacketFields* pNewPackets = nullptr;
  if (iWanted > 0) {
    // Build the new set first: a failure leaves the old one serving.
    pNewBuffer = static_cast<unsigned char*>(
        malloc(static_cast<size_t>(iWanted) * static_cast<size_t>(PACKET_BLOCK_SIZE)));
    if (!pNewBuffer) return false;
    pNewSlots = new (std::nothrow) SPacketSlot[static_cast<size_t>(iWanted)];
    pNewPackets = new (std::nothrow) SBinaryPacketFields[static_cast<size_t>(iWanted)];
    if (!pNewSlots || !pNewPackets) {
      delete[] pNewSlots;
      delete[] pNewPackets;
      free(pNewBuffer);
      return false;
    }
  }
  // The cells of the old slots are free now: spares for later recoveries.
  const int iOldCapacity = m_iCapacity.load(std::memory_order_relaxed);
  for (int i = 0; i < iOldCapacity; ++i)
    if (m_pSlots[i].m_pCell) m_vSpareCells.push_back(m_pSlots[i].m_pCell);
  // A recovered packet of the old first set may still be in its holder's
  // hands: that set then stays until the pool goes.
  bool bSetStillHeld = false;
  for (const SRecoveredPacket& recovered : m_vRecovered)
    if (!recovered.m_pCell && recovered.m_pPacket >= m_pPackets &&
        recovered.m_pPacket < m_pPackets + iOldCapacity)
      bSetStillHeld = true;
  if (bSetStillHeld) {
    m_vOldSets.push_back({m_pPackets, m_pSharedBuffer});
  } else {
    delete[] m_pPackets;
    free(m_pSharedBuffer);
  }
  delete[] m_pSlots;
  m_pSlots = pNewSlots;
  m_pPackets = pNewPackets;
  m_pSharedBuffer = pNewBuffer;
  for (int i = 0; i < iWanted; ++i) {
    SPacketSlot& slot = m_pSlots[i];
    slot.m_iPrevious = i - 1;
    slot.m_iNext = i + 1 < iWanted ? i + 1 : -1;
    slot.m_bInUse = false;
    slot.m_pPacket = &m_pPackets[i];
    slot.m_pCell = nullptr;
    slot.m_pPacket->BindStaticBlock(m_pSharedBuffer + static_cast<size_t>(i) * PACKET_BLOCK_SIZE,
                                    PACKET_BLOCK_SIZE, this);
    slot.m_pPacket->m_iPoolSlot = i;
  }
  m_iFreeHead = iWanted > 0 ? 0 : -1;
  m_iOut = 0;
  m_iPeakUsed = 0;
  m_iCapacity.store(iWanted, std::memory_order_relaxed);
  int iBatch = iWanted / packets_pool_detail::kPacketsPerBatchPacket;
  m_iCacheBatch.store(iBatch < kMaxCacheBatch ? iBatch : kMaxCacheBatch, std::memory_order_relaxed);
  return true;
}

int CBinaryPacketsPool::SlotOf_Unprotected(const SBinaryPacketFields* pPacket) const {
  m_mtxPool.AssertHeld();
  const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
  if (!pPacket || !m_pSlots || pPacket->m_pOwningPool != this) return -1;
  const int iSlot = pPacket->m_iPoolSlot;
  if (iSlot < 0 || iSlot >= iCapacity) return -1;
  return m_pSlots[iSlot].m_pPacket == pPacket ? iSlot : -1;
}

SBinaryPacketFields* CBinaryPacketsPool::PopFree_Unprotected() {
  m_mtxPool.AssertHeld();
  if (m_iFreeHead < 0) return nullptr;
  SPacketSlot& slot = m_pSlots[m_iFreeHead];
  m_iFreeHead = slot.m_iNext;
  if (m_iFreeHead >= 0) m_pSlots[m_iFreeHead].m_iPrevious = -1;
  slot.m_iNext = -1;
  slot.m_iPrevious = -1;
  ++m_iOut;
  return slot.m_pPacket;
}

SBinaryPacketFields* CBinaryPacketsPool::TakeHead_Unprotected() {
  m_mtxPool.AssertHeld();
  SBinaryPacketFields* pPacket = PopFree_Unprotected();
  if (pPacket) m_pSlots[pPacket->m_iPoolSlot].m_bInUse.store(true, std::memory_order_relaxed);
  return pPacket;
}

void CBinaryPacketsPool::LinkFree_Unprotected(int iSlot) {
  m_mtxPool.AssertHeld();
  SPacketSlot& slot = m_pSlots[iSlot];
  slot.m_iPrevious = -1;
  slot.m_iNext = m_iFreeHead;
  if (m_iFreeHead >= 0) m_pSlots[m_iFreeHead].m_iPrevious = iSlot;
  m_iFreeHead = iSlot;
  --m_iOut;
}

void CBinaryPacketsPool::PushFree_Unprotected(int iSlot) {
  m_mtxPool.AssertHeld();
  m_pSlots[iSlot].m_bInUse.store(false, std::memory_order_relaxed);
  LinkFree_Unprotected(iSlot);
}

void CBinaryPacketsPool::ResizeWhenIdle_Unprotected() {
  m_mtxPool.AssertHeld();
  if (m_iCapacity.load(std::memory_order_relaxed) == (m_iWantedPackets > 0 ? m_iWantedPackets : 0))
    return;
  // No stack serves while the resize waits: the last packet back comes here.
  CloseCaches_Unprotected();
  if (m_iOut == 0) {
    AllocatePackets_Unprotected();
    OpenCaches_Unprotected();
  }
}

// ---- Threads' stacks --------------------------------------------------------

CBinaryPacketsPool::SThreadCache* CBinaryPacketsPool::ThisThreadCache() const {
  if (packets_pool_detail::t_pLastAnchor == m_pAnchor.get()) return packets_pool_detail::t_pLastCache;
  if (m_iCacheBatch.load(std::memory_order_relaxed) == 0 || packets_pool_detail::t_bCachesEnded)
    return nullptr;
  return packets_pool_detail::t_threadCaches.Find(m_pAnchor.get());
}

CBinaryPacketsPool::SThreadCache* CBinaryPacketsPool::AddThreadCache_Unprotected() {
  m_mtxPool.AssertHeld();
  if (m_iCacheBatch.load(std::memory_order_relaxed) == 0 || packets_pool_detail::t_bCachesEnded)
    return nullptr;
  std::shared_ptr<SThreadCache> pCache(new (std::nothrow) SThreadCache);
  if (!pCache) return nullptr;
  m_vCaches.push_back(pCache);
  packets_pool_detail::t_threadCaches.Add(m_pAnchor, pCache);
  return pCache.get();
}

int CBinaryPacketsPool::SlotOfWhileOpen(const SBinaryPacketFields* pPacket) const {
  // The slot table changes only while the stacks are closed and empty, after
  // every stack's lock was taken; the caller holds its stack's lock and saw
  // them open (acquire), so the table it reads is the current one.
  if (pPacket->m_pOwningPool != this) return -1;
  const int iSlot = pPacket->m_iPoolSlot;
  if (iSlot < 0 || iSlot >= m_iCapacity.load(std::memory_order_relaxed)) return -1;
  return m_pSlots[iSlot].m_pPacket == pPacket ? iSlot : -1;
}

std::atomic<bool>& CBinaryPacketsPool::InUseWhileOpen(int iSlot) const {
  // As SlotOfWhileOpen: the table stays while the caller's stack is open.
  return m_pSlots[iSlot].m_bInUse;
}

void CBinaryPacketsPool::GatherCaches_Unprotected() {
  m_mtxPool.AssertHeld();
  for (const std::shared_ptr<SThreadCache>& pCache : m_vCaches) {
    CMutexProtection lockCache(pCache->m_mtxCache);
    const int iCount = pCache->m_iCount.load(std::memory_order_relaxed);
    for (int i = 0; i < iCount; ++i) LinkFree_Unprotected(pCache->m_apPackets[i]->m_iPoolSlot);
    pCache->m_iCount.store(0, std::memory_order_relaxed);
  }
}

void CBinaryPacketsPool::CloseCaches_Unprotected() {
  m_mtxPool.AssertHeld();
  if (!m_bCachesOpen.load(std::memory_order_relaxed)) return;
  // Each holder reads the flag under its stack's lock, which the gathering
  // takes next: once it is done no stack serves.
  m_bCachesOpen.store(false, std::memory_order_release);
  GatherCaches_Unprotected();
}

void CBinaryPacketsPool::OpenCaches_Unprotected() {
  m_mtxPool.AssertHeld();
  const int iWanted = m_iWantedPackets > 0 ? m_iWantedPackets : 0;
  if (m_iCacheBatch.load(std::memory_order_relaxed) > 0 &&
      m_iCapacity.load(std::memory_order_relaxed) == iWanted)
    m_bCachesOpen.store(true, std::memory_order_release);
}

int CBinaryPacketsPool::CachedCount_Unprotected() const {
  m_mtxPool.AssertHeld();
  int iCached = 0;
  for (const std::shared_ptr<SThreadCache>& pCache : m_vCaches)
    iCached += pCache->m_iCount.load(std::memory_order_relaxed);
  return iCached;
}

int CBinaryPacketsPool::UsedCount_Unprotected() const {
  m_mtxPool.AssertHeld();
  // A packet moving from one stack to another between two reads may show on
  // both: the figure stays within the capacity.
  const int iUsed = m_iOut - CachedCount_Unprotected();
  return iUsed < 0 ? 0 : iUsed;
}

void CBinaryPacketsPool::RaisePeak_Unprotected() {
  m_mtxPool.AssertHeld();
  // The stacks are summed only when the packets off the free list could
  // make a new peak.
  if (m_iOut <= m_iPeakUsed) return;
  const int iUsed = UsedCount_Unprotected();
  if (iUsed > m_iPeakUsed) m_iPeakUsed = iUsed;
}

void CBinaryPacketsPool::GiveBackCache(SThreadCache* pCache) {
  CMutexProtection lock(m_mtxPool);
  {
    CMutexProtection lockCache(pCache->m_mtxCache);
    const int iCount = pCache->m_iCount.load(std::memory_order_relaxed);
    for (int i = 0; i < iCount; ++i) LinkFree_Unprotected(pCache->m_apPackets[i]->m_iPoolSlot);
    pCache->m_iCount.store(0, std::memory_order_relaxed);
  }
  for (size_t i = 0; i < m_vCaches.size(); ++i) {
    if (m_vCaches[i].get() != pCache) continue;
    m_vCaches[i] = std::move(m_vCaches.back());
    m_vCaches.pop_back();
    break;
  }
}

int CBinaryPacketsPool::GetNumCachedPackets() {
  CMutexProtection lock(m_mtxPool);
  return CachedCount_Unprotected();
}

// ---- Taking and giving back -------------------------------------------------

SBinaryPacketFields* CBinaryPacketsPool::GetAvailable() {
  // The common path, a packet from the thread's own stack, takes only that
  // stack's lock and opens no function-state entry.
  SThreadCache* pCache = ThisThreadCache();
  if (pCache) {
    CMutexProtection lockCache(pCache->m_mtxCache);
    const int iCount = pCache->m_iCount.load(std::memory_order_relaxed);
    if (iCount > 0 && CachesOpen()) {
      SBinaryPacketFields* pPacket = pCache->m_apPackets[iCount - 1];
      pCache->m_iCount.store(iCount - 1, std::memory_order_relaxed);
      InUseWhileOpen(pPacket->m_iPoolSlot).store(true, std::memory_order_relaxed);
      return pPacket;
    }
  }
  FUNC_STATE_ENTRY("BPP::GA");
  CMutexProtection lock(m_mtxPool);
  SBinaryPacketFields* pPacket = TakeHead_Unprotected();
  if (!pPacket && m_bCachesOpen.load(std::memory_order_relaxed)) {
    // The free list ran dry: the packets on the threads' stacks are free too.
    GatherCaches_Unprotected();
    pPacket = TakeHead_Unprotected();
  }
  if (!pPacket) return nullptr;
  const int iBatch = m_iCacheBatch.load(std::memory_order_relaxed);
  if (iBatch > 1 && m_bCachesOpen.load(std::memory_order_relaxed)) {
    if (!pCache) pCache = AddThreadCache_Unprotected();
    if (pCache) {
      // The next ones of the free list, so the stack hands them out in the
      // free list's order.
      SBinaryPacketFields* apBatch[kMaxCacheBatch];
      int iTaken = 0;
      while (iTaken < iBatch - 1) {
        SBinaryPacketFields* pNext = PopFree_Unprotected();
        if (!pNext) break;
        apBatch[iTaken++] = pNext;
      }
      CMutexProtection lockCache(pCache->m_mtxCache);
      int iCount = pCache->m_iCount.load(std::memory_order_relaxed);
      while (iTaken > 0 && iCount < 2 * iBatch) pCache->m_apPackets[iCount++] = apBatch[--iTaken];
      pCache->m_iCount.store(iCount, std::memory_order_relaxed);
      while (iTaken > 0) LinkFree_Unprotected(apBatch[--iTaken]->m_iPoolSlot);
    }
  }
  RaisePeak_Unprotected();
  return pPacket;
}

int CBinaryPacketsPool::GetMultipleAvailable(int iMinimum, int iWanted,
                                             SBinaryPacketFields** ppOut) {
  if (!ppOut || iWanted <= 0) return 0;
  SThreadCache* pCache = iMinimum <= iWanted ? ThisThreadCache() : nullptr;
  if (pCache) {
    CMutexProtection lockCache(pCache->m_mtxCache);
    int iCount = pCache->m_iCount.load(std::memory_order_relaxed);
    if (iCount >= iWanted && CachesOpen()) {
      for (int i = 0; i < iWanted; ++i) {
        ppOut[i] = pCache->m_apPackets[--iCount];
        InUseWhileOpen(ppOut[i]->m_iPoolSlot).store(true, std::memory_order_relaxed);
      }
      pCache->m_iCount.store(iCount, std::memory_order_relaxed);
      return iWanted;
    }
  }
  FUNC_STATE_ENTRY("BPP::GMA");
  FUNC_STATE_PARAM(iMinimum);
  FUNC_STATE_PARAM(iWanted);
  CMutexProtection lock(m_mtxPool);
  if (m_iCapacity.load(std::memory_order_relaxed) - m_iOut < iMinimum &&
      m_bCachesOpen.load(std::memory_order_relaxed))
    GatherCaches_Unprotected();
  const int iFree = m_iCapacity.load(std::memory_order_relaxed) - m_iOut;
  if (iFree < iMinimum) return 0;
  int iTaken = 0;
  while (iTaken < iWanted) {
    SBinaryPacketFields* pPacket = TakeHead_Unprotected();
    if (!pPacket) break;
    ppOut[iTaken++] = pPacket;
  }
  if (iTaken >= iMinimum) {
    RaisePeak_Unprotected();
    return iTaken;
  }
  while (iTaken > 0) PushFree_Unprotected(SlotOf_Unprotected(ppOut[--iTaken]));
  return 0;
}

void CBinaryPacketsPool::ReturnPacket(SBinaryPacketFields* pPacket) {
  if (!pPacket) return;
  // The common path, onto the thread's own stack while it has room.
  SThreadCache* pCache = ThisThreadCache();
  if (pCache) {
    CMutexProtection lockCache(pCache->m_mtxCache);
    const int iCount = pCache->m_iCount.load(std::memory_order_relaxed);
    if (iCount < 2 * m_iCacheBatch.load(std::memory_order_relaxed) && CachesOpen()) {
      const int iSlot = SlotOfWhileOpen(pPacket);
      if (iSlot >= 0 && InUseWhileOpen(iSlot).exchange(false, std::memory_order_relaxed)) {
        pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_AVAILABLE, std::memory_order_relaxed);
        pPacket->MinimalReset();
        pCache->m_apPackets[iCount] = pPacket;
        pCache->m_iCount.store(iCount + 1, std::memory_order_relaxed);
        return;
      }
      // Not in use here (given back twice, another pool's, recovered): the
      // pool's own path says what it is.
    }
  }
  FUNC_STATE_ENTRY("BPP::RP");
  CMutexProtection lock(m_mtxPool);
  const int iBatch = m_iCacheBatch.load(std::memory_order_relaxed);
  if (iBatch > 0 && m_bCachesOpen.load(std::memory_order_relaxed)) {
    if (!pCache) pCache = AddThreadCache_Unprotected();
    if (pCache) {
      CMutexProtection lockCache(pCache->m_mtxCache);
      const int iSlot = SlotOf_Unprotected(pPacket);
      if (iSlot >= 0 && m_pSlots[iSlot].m_bInUse.exchange(false, std::memory_order_relaxed)) {
        pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_AVAILABLE, std::memory_order_relaxed);
        pPacket->MinimalReset();
        int iCount = pCache->m_iCount.load(std::memory_order_relaxed);
        if (iCount >= 2 * iBatch) {
          // A full stack gives its oldest batch to the free list, oldest
          // first, so the free list keeps the order of the returns.
          for (int i = 0; i < iBatch; ++i) LinkFree_Unprotected(pCache->m_apPackets[i]->m_iPoolSlot);
          for (int i = iBatch; i < iCount; ++i) pCache->m_apPackets[i - iBatch] = pCache->m_apPackets[i];
          iCount -= iBatch;
        }
        pCache->m_apPackets[iCount] = pPacket;
        pCache->m_iCount.store(iCount + 1, std::memory_order_relaxed);
        return;
      }
    }
  }
  if (ReturnPacket_Unprotected(pPacket)) ResizeWhenIdle_Unprotected();
}

bool CBinaryPacketsPool::ReturnPacket_Unprotected(SBinaryPacketFields* pPacket) {
  m_mtxPool.AssertHeld();
  pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_AVAILABLE, std::memory_order_relaxed);
  pPacket->MinimalReset();
  const int iSlot = SlotOf_Unprotected(pPacket);
  if (iSlot < 0) {
    if (pPacket->m_pOwningPool == this) TakeBackRecovered_Unprotected(pPacket);
    return false;
  }
  // A holder giving it back on its stack at the same time clears it first.
  if (!m_pSlots[iSlot].m_bInUse.exchange(false, std::memory_order_relaxed)) return false;
  LinkFree_Unprotected(iSlot);
  return true;
}

bool CBinaryPacketsPool::TakeBackRecovered_Unprotected(SBinaryPacketFields* pPacket) {
  m_mtxPool.AssertHeld();
  for (size_t i = 0; i < m_vRecovered.size(); ++i) {
    if (m_vRecovered[i].m_pPacket != pPacket) continue;
    if (m_vRecovered[i].m_pCell) m_vSpareCells.push_back(m_vRecovered[i].m_pCell);
    m_vRecovered[i] = m_vRecovered.back();
    m_vRecovered.pop_back();
    return true;
  }
  return false;
}

CBinaryPacketsPool::SPacketCell* CBinaryPacketsPool::TakeCell_Unprotected(int iSlot) {
  m_mtxPool.AssertHeld();
  SPacketCell* pCell = nullptr;
  if (!m_vSpareCells.empty()) {
    pCell = m_vSpareCells.back();
    m_vSpareCells.pop_back();
  } else {
    pCell = new (std::nothrow) SPacketCell;
    if (!pCell) return nullptr;
    m_vCells.push_back(pCell);
  }
  pCell->m_Packet.BindStaticBlock(pCell->m_abyBlock, PACKET_BLOCK_SIZE, this);
  pCell->m_Packet.Reset();
  pCell->m_Packet.m_iPoolSlot = iSlot;
  return pCell;
}

int CBinaryPacketsPool::ReturnAllMissingPackets() {
  FUNC_STATE_ENTRY("BPP::RAMP");
  CMutexProtection lock(m_mtxPool);
  // Slots change packets below: no stack may serve meanwhile.
  CloseCaches_Unprotected();
  int iReturned = 0;
  const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
  for (int i = 0; i < iCapacity; ++i) {
    SPacketSlot& slot = m_pSlots[i];
    SBinaryPacketFields& packet = *slot.m_pPacket;
    if (packet.m_iPoolStatus.load(std::memory_order_relaxed) ==
        SBinaryPacketFields::PPS_AVAILABLE)
      continue;
    if (!slot.m_bInUse) {  // nobody holds it: only its marks go
      ++iReturned;
      packet.m_iPoolStatus.store(SBinaryPacketFields::PPS_AVAILABLE, std::memory_order_relaxed);
      packet.MinimalReset();
      continue;
    }
    // The holder keeps its packet; the slot takes another one. Without
    // memory for it the slot stays with its holder.
    SPacketCell* pCell = TakeCell_Unprotected(i);
    if (!pCell) continue;
    ++iReturned;
    int32_t iSending = SBinaryPacketFields::PPS_SEND_RESERVE;
    packet.m_iPoolStatus.compare_exchange_strong(iSending, SBinaryPacketFields::PPS_SEND_ONCE);
    m_vRecovered.push_back({&packet, slot.m_pCell});
    slot.m_pPacket = &pCell->m_Packet;
    slot.m_pCell = pCell;
    PushFree_Unprotected(i);
  }
  ResizeWhenIdle_Unprotected();
  OpenCaches_Unprotected();
  return iReturned;
}

int CBinaryPacketsPool::GetNumRecoveredPacketsOut() {
  CMutexProtection lock(m_mtxPool);
  return static_cast<int>(m_vRecovered.size());
}

void CBinaryPacketsPool::SetNumPackets(int iCount) {
  FUNC_STATE_ENTRY("BPP::SNP");
  FUNC_STATE_PARAM(iCount);
  CMutexProtection lock(m_mtxPool);
  if (iCount == m_iWantedPackets) return;
  m_iWantedPackets = iCount;
  ResizeWhenIdle_Unprotected();
}

int CBinaryPacketsPool::GetNumAvailablePackets() {
  CMutexProtection lock(m_mtxPool);
  return m_iCapacity.load(std::memory_order_relaxed) - UsedCount_Unprotected();
}

int CBinaryPacketsPool::GetNumUsedPackets() {
  CMutexProtection lock(m_mtxPool);
  return UsedCount_Unprotected();
}

int CBinaryPacketsPool::GetPeakPacketsUsed() {
  CMutexProtection lock(m_mtxPool);
  // Packets taken from a stack raise it here at the latest.
  RaisePeak_Unprotected();
  return m_iPeakUsed;
}

int CBinaryPacketsPool::DumpHTML(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("BPP::DH");
  CMutexProtection lock(m_mtxPool);
  int iPos = 0;
  if (szBuffer && iSize > 0) szBuffer[0] = '\0';
  const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
  const int iUsed = UsedCount_Unprotected();
  if (!AppendLine(szBuffer, iSize, iPos,
                  "Used: %d; Available: %d<br/><table border='1'><tr><th>index</th><th>Type</th>"
                  "<th>Status</th><th>Size</th><th>Device</th></tr>",
                  iUsed, iCapacity - iUsed))
    return iPos;
  for (int i = 0; i < iCapacity; ++i) {
    const SBinaryPacketFields& packet = *m_pSlots[i].m_pPacket;
    if (!AppendLine(szBuffer, iSize, iPos,
                    "<tr><td>%d</td><td>%d</td><td>%s</td><td>%d</td><td>%d</td></tr>", i,
                    static_cast<int>(packet.m_bptPacketType),
                    GetStatusName(packet.m_iPoolStatus.load(std::memory_order_relaxed)),
                    packet.m_iPacketLength.Load(), static_cast<int>(packet.m_dwDeviceID.Load())))
      return iPos;
  }
  AppendLine(szBuffer, iSize, iPos, "</table><br/>");
  return iPos;
}

int CBinaryPacketsPool::DumpAll(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("BPP::DA");
  CMutexProtection lock(m_mtxPool);
  int iPos = 0;
  if (szBuffer && iSize > 0) szBuffer[0] = '\0';
  const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
  const int iUsed = UsedCount_Unprotected();
  if (!AppendLine(szBuffer, iSize, iPos, "Used: %d; Available: %d\r\n", iUsed,
                  iCapacity - iUsed))
    return iPos;
  int aiCounts[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < iCapacity; ++i) {
    const SBinaryPacketFields& packet = *m_pSlots[i].m_pPacket;
    const int iStatus = packet.m_iPoolStatus.load(std::memory_order_relaxed);
    if (iStatus >= 0 && iStatus < 5) ++aiCounts[iStatus];
    if (!AppendLine(szBuffer, iSize, iPos, "Packet #%d: type=%d status=%s size=%d device=%d\r\n",
                    i, static_cast<int>(packet.m_bptPacketType), GetStatusName(iStatus),
                    packet.m_iPacketLength.Load(), static_cast<int>(packet.m_dwDeviceID.Load())))
      return iPos;
  }
  if (!AppendLine(szBuffer, iSize, iPos, "\r\n")) return iPos;
  for (int iStatus = 0; iStatus < 5; ++iStatus) {
    if (!AppendLine(szBuffer, iSize, iPos, "%s: %d\r\n", GetStatusName(iStatus),
                    aiCounts[iStatus]))
      break;
  }
  return iPos;
}

void CBinaryPacketsPool::DumpAll(IXMLLogger* pLogger) {
  FUNC_STATE_ENTRY("BPP::DAX");
  if (!mu::IsLoggerAccepting(pLogger, IBaseLogger::Warning)) return;
  struct SRow {
    int iType;
    int iStatus;
  };
  std::vector<SRow> vRows;
  {
    CMutexProtection lock(m_mtxPool);
    const int iCapacity = m_iCapacity.load(std::memory_order_relaxed);
    if (iCapacity <= 0) return;
    vRows.reserve(static_cast<size_t>(iCapacity));
    for (int i = 0; i < iCapacity; ++i) {
      const SBinaryPacketFields& packet = *m_pSlots[i].m_pPacket;
      vRows.push_back({static_cast<int>(packet.m_bptPacketType),
                       packet.m_iPoolStatus.load(std::memory_order_relaxed)});
    }
  }
  // The logger may take locks of its own: it is not called under ours.
  for (size_t i = 0; i < vRows.size(); ++i) {
    CXMLLogMessage::SendIfWanted(pLogger, IBaseLogger::Warning, L"Pool Packet", [&](CXMLLogMessage& msg) {
      msg.AddParameter(L"Index", static_cast<int>(i));
      msg.AddParameter(L"Type", vRows[i].iType);
      msg.AddParameter(L"Status", std::string(GetStatusName(vRows[i].iStatus)));
    });
  }
}
