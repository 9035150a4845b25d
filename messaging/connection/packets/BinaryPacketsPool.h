// CBinaryPacketsPool: the fixed set of binary packets the messaging hub
// receives into and sends from. Every packet is bound once to a 1600-byte
// piece of one shared buffer, so taking and giving back a packet costs no
// allocation: both are constant-time operations on a free list, the most
// recently returned slot first.
//
// Every operation on the slot table runs under the pool mutex and is safe
// from any thread. Lock order: the hub's pool mutex, then a packet's mutex,
// then this pool's mutex. Nobody may hold the mutex of a packet that is
// free: a resize destroys the free packets (a "Send Once" packet is given
// back by its transport completion just after it lets go of its mutex).
//
// Each thread that takes or gives back packets of a big pool (64 packets or
// more) keeps a small stack of free packets of its own, taken and given back
// under that stack's lock only, filled from and emptied into the free list in
// batches. A packet on such a stack counts as free for every count; a thread
// that finds the free list and its stack empty takes the other threads'
// stacks back first, so the pool answers null only when no packet is free. A
// thread that ends gives its stack back. A resize or a forced recovery
// first empties every stack into the free list and keeps them closed while
// it waits, so it finds every free packet on the free list. Lock
// order: the pool mutex before a stack's; a stack's holder never takes the
// pool mutex while holding its stack's.
//
// A forced recovery (ReturnAllMissingPackets) does not take a packet away
// from its holder: the holder keeps that packet object and its memory, and
// the slot gets another packet. So a holder that comes back after the
// recovery writes only into its own packet, and its return frees nothing
// that someone else now holds. A recovered packet given back becomes a
// spare for the next recovery; all of them live as long as the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"  // IXMLLogger
#include "messaging/connection/packets/BinaryPacket.h"

namespace packets_pool_detail {
struct SThreadCache;
struct SPoolAnchor;
class CThreadCaches;
}  // namespace packets_pool_detail

class CBinaryPacketsPool {
 public:
  static constexpr int PACKET_BLOCK_SIZE = 1600;

  // A pool of iCount packets (none when below 1 or when memory fails).
  explicit CBinaryPacketsPool(int iCount);
  ~CBinaryPacketsPool();
  CBinaryPacketsPool(const CBinaryPacketsPool&) = delete;
  CBinaryPacketsPool& operator=(const CBinaryPacketsPool&) = delete;

  // Asks for a new size: at once while no packet is out, else when the last
  // one comes back; until then the old slots serve.
  void SetNumPackets(int iCount);

  // Takes the free packet of the lowest free index (given-back slots
  // first; with stacks, in the order the calling thread gave them back);
  // null when none is free. Type, status and fields stay as they were: the
  // caller sets them.
  SBinaryPacketFields* GetAvailable();
  // Takes between iMinimum and iWanted packets into ppOut; returns how many,
  // 0 (taking nothing) when fewer than iMinimum are free.
  int GetMultipleAvailable(int iMinimum, int iWanted, SBinaryPacketFields** ppOut);
  // Gives a packet back: status 0 and MinimalReset, then the slot is free
  // again when it was in use here. A packet of another pool, or one already
  // free, only gets the status and the reset.
  void ReturnPacket(SBinaryPacketFields* pPacket);
  // Forces every packet whose status is not 0 back into the pool; returns
  // their number. Each slot in use gets another packet, free at once; the
  // former holder keeps its packet, whose later return changes no count (a
  // "Send Res." packet becomes "Send Once", so its last send gives it back).
  int ReturnAllMissingPackets();
  // Recovered packets not given back yet by their former holders.
  int GetNumRecoveredPacketsOut();

  int GetNumPackets() const { return m_iCapacity.load(std::memory_order_relaxed); }
  // Free packets, those on the threads' stacks included. While other threads
  // move packets the figure is a snapshot within the capacity; once they
  // stop it is exact.
  int GetNumAvailablePackets();
  int GetNumUsedPackets();
  // The highest used count the pool saw; with threads' stacks it is read at
  // the pool's own steps (a batch taken from the free list), so a high that
  // lasted less than a stack's worth of packets may not show.
  int GetPeakPacketsUsed();
  // Free packets waiting on the stacks of living threads.
  int GetNumCachedPackets();

  // Diagnostics; each stops at the first line that does not fit and returns
  // the characters written (the text stays zero-terminated).
  int DumpHTML(char* szBuffer, int iSize);
  int DumpAll(char* szBuffer, int iSize);
  // One "Pool Packet" XML log message per slot (parameters "Index", "Type",
  // "Status"), severity 2, when the logger takes that severity and the pool
  // has slots. The slots are read under the pool mutex, the messages sent
  // after it is released.
  void DumpAll(IXMLLogger* pLogger);

  // "Avail", "Lock", "Send Res.", "Send Once", "Reserved"; "?" for others.
  static const char* GetStatusName(int iStatus);

 private:
  friend class packets_pool_detail::CThreadCaches;
  using SThreadCache = packets_pool_detail::SThreadCache;

  // A packet with a block of its own, made for a slot whose packet a
  // recovery left with its holder.
  struct SPacketCell {
    SBinaryPacketFields m_Packet;
    unsigned char m_abyBlock[PACKET_BLOCK_SIZE];
  };
  struct SPacketSlot {
    int32_t m_iPrevious = -1;
    int32_t m_iNext = -1;
    // Cleared exactly once per hand-out, by whoever gives the packet back
    // (a stack's holder without the pool mutex): a second return finds it clear.
    std::atomic<bool> m_bInUse{false};
    SBinaryPacketFields* m_pPacket = nullptr;
    SPacketCell* m_pCell = nullptr;  // null: the packet is one of the first set
  };
  // A packet a recovery left with its holder (m_pCell null: one of a first set).
  struct SRecoveredPacket {
    SBinaryPacketFields* m_pPacket;
    SPacketCell* m_pCell;
  };
  // A first set of packets and its buffer, kept past a resize while a
  // recovered packet of it is still out.
  struct SPacketsSet {
    SBinaryPacketFields* m_pPackets;
    unsigned char* m_pBuffer;
  };

  // Builds m_iWantedPackets slots over a new shared buffer; false (the old
  // slots and buffer kept) when memory fails.
  bool AllocatePackets_Unprotected() REQUIRES(m_mtxPool);
  // The slot index of a packet of this pool, -1 for any other pointer.
  int SlotOf_Unprotected(const SBinaryPacketFields* pPacket) const REQUIRES(m_mtxPool);
  SBinaryPacketFields* TakeHead_Unprotected() REQUIRES(m_mtxPool);
  // The head slot off the free list, its in-use flag left clear (for a stack).
  SBinaryPacketFields* PopFree_Unprotected() REQUIRES(m_mtxPool);
  void PushFree_Unprotected(int iSlot) REQUIRES(m_mtxPool);
  // A free packet (in-use clear) back onto the free list.
  void LinkFree_Unprotected(int iSlot) REQUIRES(m_mtxPool);

  // ---- Threads' stacks ----
  // The calling thread's stack of this pool, null when it has none (yet).
  SThreadCache* ThisThreadCache() const;
  // Makes and registers the calling thread's stack; null when the pool keeps
  // none, the thread is ending or memory fails.
  SThreadCache* AddThreadCache_Unprotected() REQUIRES(m_mtxPool);
  // The slot of a packet of this pool that is in use, -1 otherwise; for a
  // stack's holder that saw the stacks open (no resize or recovery can run).
  int SlotOfWhileOpen(const SBinaryPacketFields* pPacket) const NO_THREAD_SAFETY_ANALYSIS;
  // A slot's in-use flag, for the same callers.
  std::atomic<bool>& InUseWhileOpen(int iSlot) const NO_THREAD_SAFETY_ANALYSIS;
  bool CachesOpen() const { return m_bCachesOpen.load(std::memory_order_acquire); }
  // Every stack emptied into the free list, its bottom (oldest) first so the
  // free list keeps their order.
  void GatherCaches_Unprotected() REQUIRES(m_mtxPool);
  // Stacks closed and emptied (for a resize or a recovery), and opened again
  // when the pool keeps them and no resize waits.
  void CloseCaches_Unprotected() REQUIRES(m_mtxPool);
  void OpenCaches_Unprotected() REQUIRES(m_mtxPool);
  int CachedCount_Unprotected() const REQUIRES(m_mtxPool);
  int UsedCount_Unprotected() const REQUIRES(m_mtxPool);
  void RaisePeak_Unprotected() REQUIRES(m_mtxPool);
  // A thread that ends: its stack's packets back onto the free list.
  void GiveBackCache(SThreadCache* pCache);
  // Status 0, MinimalReset, and the slot freed; true when it was in use here.
  bool ReturnPacket_Unprotected(SBinaryPacketFields* pPacket) REQUIRES(m_mtxPool);
  void ResizeWhenIdle_Unprotected() REQUIRES(m_mtxPool);
  // A spare cell bound to the slot, or null when memory fails.
  SPacketCell* TakeCell_Unprotected(int iSlot) REQUIRES(m_mtxPool);
  // A recovered packet came back: its cell becomes a spare.
  bool TakeBackRecovered_Unprotected(SBinaryPacketFields* pPacket) REQUIRES(m_mtxPool);

  // Guards the slot table, its free list, the counts and the shared buffer.
  CMutualExclusion m_mtxPool;
  int32_t m_iFreeHead GUARDED_BY(m_mtxPool);
  std::atomic<int32_t> m_iCapacity;  // also read without the lock
  // Packets off the free list: held, or free on a thread's stack.
  int32_t m_iOut GUARDED_BY(m_mtxPool);
  int32_t m_iPeakUsed GUARDED_BY(m_mtxPool);
  // Changed only while the stacks are closed and empty; a stack's holder
  // that saw them open reads it without the pool mutex.
  SPacketSlot* m_pSlots GUARDED_BY(m_mtxPool);
  SBinaryPacketFields* m_pPackets GUARDED_BY(m_mtxPool);  // the first set of the slots
  unsigned char* m_pSharedBuffer GUARDED_BY(m_mtxPool);
  int32_t m_iWantedPackets GUARDED_BY(m_mtxPool);
  std::vector<SPacketCell*> m_vCells GUARDED_BY(m_mtxPool);        // every cell made
  std::vector<SPacketCell*> m_vSpareCells GUARDED_BY(m_mtxPool);   // free, in no slot
  std::vector<SRecoveredPacket> m_vRecovered GUARDED_BY(m_mtxPool);
  std::vector<SPacketsSet> m_vOldSets GUARDED_BY(m_mtxPool);

  // Lives as long as the pool or a thread that has a stack of it; tells an
  // ending thread whether the pool is still there.
  const std::shared_ptr<packets_pool_detail::SPoolAnchor> m_pAnchor;
  std::vector<std::shared_ptr<SThreadCache>> m_vCaches GUARDED_BY(m_mtxPool);
  // Packets a stack takes from the free list at once (0: no stacks), and
  // whether the stacks serve (cleared while a resize waits or a recovery
  // runs). Written under the pool mutex, read by the stacks' holders.
  std::atomic<int32_t> m_iCacheBatch;
  alignas(64) std::atomic<bool> m_bCachesOpen;
};
