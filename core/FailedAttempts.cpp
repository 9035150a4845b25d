// Failed identifications per address (see FailedAttempts.h).
#include "core/FailedAttempts.h"

// Keeps recent failure times and a block deadline for each address. NoteFailure trims expired
// times, adds the new one and starts a block at the limit, while IsBlocked only compares the clock
// with the deadline. Sweep drops entries that have neither recent failures nor a running block.
// Trim takes no lock itself: its callers already hold the mutex.
void CFailedAttempts::Trim(SEntry& entry, long long llNow) {
  while (!entry.dqFailures.empty() && entry.dqFailures.front() + kWindow <= llNow)
    entry.dqFailures.pop_front();
}

bool CFailedAttempts::IsBlocked(const std::string& sAddress, long long llNow) {
  CMutexProtection lock(m_mtx);
  auto it = m_map.find(sAddress);
  return it != m_map.end() && llNow < it->second.llBlockedUntil;
}

bool CFailedAttempts::NoteFailure(const std::string& sAddress, long long llNow) {
  CMutexProtection lock(m_mtx);
  auto it = m_map.find(sAddress);
  if (it == m_map.end()) {
    if (m_map.size() >= kMaxAddresses) {
      auto itOldest = m_map.begin();
      for (auto itEntry = m_map.begin(); itEntry != m_map.end(); ++itEntry)
        if (itEntry->second.llLast < itOldest->second.llLast) itOldest = itEntry;
      m_map.erase(itOldest);
    }
    it = m_map.emplace(sAddress, SEntry()).first;
  }
  SEntry& entry = it->second;
  entry.llLast = llNow;
  Trim(entry, llNow);
  entry.dqFailures.push_back(llNow);
  // The tenth failure within 60 s sets the deadline and empties the list, so counting starts again
  // from zero.
  if (static_cast<int>(entry.dqFailures.size()) >= kMaxFailures) {
    entry.llBlockedUntil = llNow + kBlockTime;
    entry.dqFailures.clear();
  }
  return llNow < entry.llBlockedUntil;
}

void CFailedAttempts::Sweep(long long llNow) {
  CMutexProtection lock(m_mtx);
  for (auto it = m_map.begin(); it != m_map.end();) {
    Trim(it->second, llNow);
    if (it->second.dqFailures.empty() && it->second.llBlockedUntil <= llNow)
      it = m_map.erase(it);
    else
      ++it;
  }
}
