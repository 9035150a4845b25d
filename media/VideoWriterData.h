// One encoded access unit on its way from an encoder entry to the write
// thread: the entry's stream state, the output buffer holding the unit
// (bytes used = its length), the frame time, the entry's output enable code
// when it was made, and whether the encoder made an intra-coded picture.
// The pool the item comes from belongs to the encoder entry: 40 items, taken
// by the encode thread and freed by the write thread, so the pool keeps its
// slots under its own lock.
#pragma once

#include <cstdint>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "platform/CodecKit.h"

struct SVideoEncodingVars;
struct SVideoWriterDataPool;

struct SVideoWriterData {
  SVideoEncodingVars* m_pEncodingVars = nullptr;
  plat::Buffer_Handle m_hOutBuf = nullptr;
  SVideoWriterDataPool* m_pPool = nullptr;
  int64_t m_llTimestamp = 0;  // microseconds
  int32_t m_iOutputEnableCode = 0;
  bool m_bKeyFrame = false;

  // Gives the slot back to its pool and forgets the pool.
  void Free();
};

struct SVideoWriterDataPool {
  static constexpr int SLOTS = 40;

  SVideoWriterDataPool() = default;
  SVideoWriterDataPool(const SVideoWriterDataPool&) = delete;
  SVideoWriterDataPool& operator=(const SVideoWriterDataPool&) = delete;

  // A free slot for the entry's variables and the output buffer; null (and
  // one allocation failure counted) when none is free. In strict order only
  // the slot at the next index may be taken.
  SVideoWriterData* Allocate(SVideoEncodingVars* pVars, plat::Buffer_Handle hBuffer);
  // Gives an item of this pool back; items outside it are ignored.
  void Release(SVideoWriterData* pItem);

  int GetInUse() const;
  int GetHighWaterMark() const;
  int GetAllocationFailures() const;

 private:
  mutable CMutualExclusion m_mtx;
  SVideoWriterData m_aItems[SLOTS];
  bool m_abInUse[SLOTS] GUARDED_BY(m_mtx) = {};
  int m_iNext GUARDED_BY(m_mtx) = 0;
  int m_iInUse GUARDED_BY(m_mtx) = 0;
  int m_iHighWaterMark GUARDED_BY(m_mtx) = 0;
  int m_iAllocationFailures GUARDED_BY(m_mtx) = 0;
  const bool m_bStrictOrder = true;
};
