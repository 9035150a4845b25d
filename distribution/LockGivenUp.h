// Runs a call out with a held lock given up for its length, and taken back
// before returning: the calls out of the splitter's rounds and the upload
// agents' writes into connections are made so.
#pragma once

#include <utility>

#include "core/Locks.h"
#include "core/ThreadSafety.h"

template <class TFunction>
void WithLockGivenUp(CMutualExclusion& rMutex, TFunction&& fn) REQUIRES(rMutex) NO_THREAD_SAFETY_ANALYSIS {
  rMutex.Unlock();
  std::forward<TFunction>(fn)();
  rMutex.Lock(INFINITE_TIMEOUT);
}
