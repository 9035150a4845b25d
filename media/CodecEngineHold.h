// The codec-engine lock as a thread working through a backlog holds it: taken
// before a codec call unless already held, kept for the next item while
// more is waiting and less than a second has passed since it was taken, so
// the lock is not given up and taken again for every frame. Used by one
// thread; the lock itself is shared with the other codec users.
#pragma once

#include "core/Locks.h"
#include "core/PreciseTimer.h"

class CCodecEngineHold {
 public:
  static constexpr unsigned long long kMaxHoldMicroseconds = 1000000;

  explicit CCodecEngineHold(CMutualExclusion* pMutex) : m_pMutex(pMutex) {}
  ~CCodecEngineHold() { Release(); }
  CCodecEngineHold(const CCodecEngineHold&) = delete;
  CCodecEngineHold& operator=(const CCodecEngineHold&) = delete;

  // Takes the lock unless held (no lock: nothing to take).
  void Take() NO_THREAD_SAFETY_ANALYSIS {
    if (m_bHeld || !m_pMutex) return;
    m_pMutex->Lock(INFINITE_TIMEOUT);
    m_bHeld = true;
    m_ullTakenAt = mu::GetTimestamp();
  }
  void Release() NO_THREAD_SAFETY_ANALYSIS {
    if (!m_bHeld) return;
    m_bHeld = false;
    m_pMutex->Unlock();
  }
  // After an item: keeps the lock while more is waiting and the hold is
  // younger than a second, else gives it back.
  void AfterItem(bool bMoreWaiting) {
    if (m_bHeld && (!bMoreWaiting || mu::GetTimestamp() - m_ullTakenAt >= kMaxHoldMicroseconds)) Release();
  }
  bool IsHeld() const { return m_bHeld; }

 private:
  CMutualExclusion* const m_pMutex;
  bool m_bHeld = false;
  unsigned long long m_ullTakenAt = 0;
};
