// One encoded access unit on its way from the encode thread to the write
// thread (SVideoWriterData), and the fixed pool of 40 such items each encoder
// entry owns. The encode thread takes items, the write thread frees them, so
// the pool keeps its slots under its own lock.
#pragma once

#include <cstdint>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "platform/CodecKit.h"

struct SVideoEncodingVars;
class CVideoWriterDataPool;

struct SVideoWriterData {
  SVideoEncodingVars* pEncodingVars = nullptr;  // of the entry that produced it
  plat::Buffer_Handle hOutputBuffer = nullptr;  // bytes used = access unit length
  CVideoWriterDataPool* pPool = nullptr;
  int64_t llTimestamp = 0;  // microseconds: when the encode thread took the frame
  int32_t iOutputEnableCode = 0;
  bool bKeyFrame = false;

  // Gives the slot back to its pool and forgets the pool.
  void Free();
};

class CVideoWriterDataPool {
 public:
  static constexpr int SLOTS = 40;

  CVideoWriterDataPool() = default;
  CVideoWriterDataPool(const CVideoWriterDataPool&) = delete;
  CVideoWriterDataPool& operator=(const CVideoWriterDataPool&) = delete;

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
