// CFifo: the fixed ring behind the video pipeline's two fifos, the encoded
// data going from the encode thread to the write thread and the free output
// buffers going back. One producer and one consumer per fifo; Put never
// waits, Get waits for an item in steps of 500 ms and gives up once the
// fifo is no longer open. The ring never allocates after construction.
#pragma once

#include <cstdint>
#include <memory>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "media/Fifo.h"
#include "platform/CodecKit.h"

struct SVideoWriterData;

template <typename T, uint32_t N>
class CFifo : public IFifo<T> {
 public:
  static constexpr uint32_t CAPACITY = N;
  static constexpr unsigned long GET_WAIT_STEP_MS = 500;

  CFifo() : m_pItems(new T[N]()) {}
  // Clears the open flag and wakes a waiting reader under the lock.
  ~CFifo() override {
    CMutexProtection lock(m_mtx);
    m_bOpen = false;
    m_evItem.Signal();
  }
  CFifo(const CFifo&) = delete;
  CFifo& operator=(const CFifo&) = delete;

  int Put(const T& item) override {
    CMutexProtection lock(m_mtx);
    if (m_iWrite == m_iRead && m_bNotEmpty) return -1;
    m_pItems[m_iWrite] = item;
    m_iWrite = Next(m_iWrite);
    m_bNotEmpty = true;
    ++m_iUsed;
    m_evItem.Signal();
    return 0;
  }

  bool Get(T* pItem) override {
    for (;;) {
      {
        CMutexProtection lock(m_mtx);
        if (!m_bOpen) return false;
        if (m_bNotEmpty) {
          *pItem = m_pItems[m_iRead];
          m_iRead = Next(m_iRead);
          if (m_iRead == m_iWrite) m_bNotEmpty = false;
          --m_iUsed;
          return true;
        }
      }
      if (m_evItem.Wait(GET_WAIT_STEP_MS)) m_evItem.Reset();
    }
  }

  int GetUsed() const {
    CMutexProtection lock(m_mtx);
    return m_iUsed;
  }
  uint32_t GetCapacity() const { return N; }
  // Never raised by these fifos; printed by the stream's report.
  int GetAllocationErrors() const { return 0; }

 private:
  static int32_t Next(int32_t iIndex) { return iIndex + 1 == static_cast<int32_t>(N) ? 0 : iIndex + 1; }

  std::unique_ptr<T[]> m_pItems;
  mutable CMutualExclusion m_mtx;
  int32_t m_iRead GUARDED_BY(m_mtx) = 0;
  int32_t m_iWrite GUARDED_BY(m_mtx) = 0;
  int32_t m_iUsed GUARDED_BY(m_mtx) = 0;
  bool m_bNotEmpty GUARDED_BY(m_mtx) = false;
  bool m_bOpen GUARDED_BY(m_mtx) = true;
  CWinEvent m_evItem;
};

// Encoded access units from the encode thread to the write thread; the
// stream's end-of-stream marker ends the write thread.
class CVideoWriterDataFifo : public CFifo<SVideoWriterData*, 20> {};
// Free output buffers from the write thread back to the encode thread.
class CBufferPtrFifo : public CFifo<plat::Buffer_Handle, 20> {};
