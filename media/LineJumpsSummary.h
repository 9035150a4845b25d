// The last line jumps the demultiplexer met, kept for the resources report:
// a ring of 20 records; when full the oldest goes and the overflow count
// grows. The demultiplexer adds on the encode thread, the report reads and
// empties it on another thread, hence its own lock.
#pragma once

#include <array>

#include "core/Locks.h"
#include "core/ThreadSafety.h"

struct SLineJumpRecord {
  int iCapturedFrames = 0;  // frames dequeued since the last reconfiguration
  int iMuxedLineIndex = 0;  // line of the multiplexed frame
  int iChannel = 0;
  int iFrom = 0;  // last target line
  int iTo = 0;    // the target line that did not follow
};

class CLineJumpsSummary {
 public:
  static constexpr int CAPACITY = 20;

  void Add(const SLineJumpRecord& record);
  // Writes "Demux Frame Line Jump ..." for every stored record and removes
  // it; stops at the first line that does not fit (that record stays).
  // Returns the number of characters written.
  int Report(char* szBuffer, int iSize);
  int GetCount();
  int GetOverflowCount();

 private:
  CMutualExclusion m_mtx;
  std::array<SLineJumpRecord, CAPACITY> m_aRecords GUARDED_BY(m_mtx) = {};
  int m_iReadIndex GUARDED_BY(m_mtx) = 0;
  int m_iWriteIndex GUARDED_BY(m_mtx) = 0;
  int m_iCount GUARDED_BY(m_mtx) = 0;
  int m_iOverflowCount GUARDED_BY(m_mtx) = 0;
};
