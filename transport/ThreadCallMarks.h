// CThreadCallMark: the objects whose callbacks the current thread is inside,
// innermost first. An object that waits for its callbacks on other threads
// to end (a listener's parser calls, a connection's manager calls) counts
// the ones on its own thread apart, so that a wait started from inside one
// of them does not wait for itself.
#pragma once

class CThreadCallMark {
 public:
  // Marks the thread as inside a callback of pOwner until the scope ends.
  explicit CThreadCallMark(const void* pOwner);
  ~CThreadCallMark();
  CThreadCallMark(const CThreadCallMark&) = delete;
  CThreadCallMark& operator=(const CThreadCallMark&) = delete;

  // How many callbacks of pOwner the current thread is inside.
  static int CountOnThisThread(const void* pOwner);

 private:
  const void* const m_pOwner;
  const CThreadCallMark* const m_pOuter;
};
