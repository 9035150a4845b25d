// Failed identifications counted per peer address: once an address has
// failed kMaxFailures times within kWindow, every further attempt from it is
// refused unchecked for kBlockTime. Guessing passwords over the web front or
// the messaging protocol then costs minutes, not milliseconds.
//
// Times are microseconds of the caller's monotonic clock. One mutex guards
// the table; every call takes it for its whole work.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "core/Locks.h"
#include "core/ThreadSafety.h"

class CFailedAttempts {
 public:
  static constexpr int kMaxFailures = 10;
  static constexpr long long kWindow = 60000000LL;     // 60 s
  static constexpr long long kBlockTime = 60000000LL;  // 60 s
  // The most addresses remembered; the oldest entry goes first.
  static constexpr size_t kMaxAddresses = 4096;

  CFailedAttempts() = default;
  CFailedAttempts(const CFailedAttempts&) = delete;
  CFailedAttempts& operator=(const CFailedAttempts&) = delete;

  // True while attempts from the address are refused unchecked.
  [[nodiscard]] bool IsBlocked(const std::string& sAddress, long long llNow);
  // One more failure of the address; true when the address is blocked now.
  bool NoteFailure(const std::string& sAddress, long long llNow);
  // Forgets what is older than the window and the block time.
  void Sweep(long long llNow);

 private:
  struct SEntry {
    std::deque<long long> dqFailures;  // times within the window, oldest first
    long long llBlockedUntil = 0;
    long long llLast = 0;
  };
  static void Trim(SEntry& entry, long long llNow);

  CMutualExclusion m_mtx;
  std::map<std::string, SEntry> m_map GUARDED_BY(m_mtx);
};
