// A traffic counter: running totals of bytes and items and the figures of the
// current and the last completed period. CPeriodicSummary has no lock: its
// owner guards it. CConcurrentPeriodicSummary is the same counter for
// senders on many threads that take no lock to count.
#pragma once

#include <atomic>
#include <cstdint>

class CPeriodicSummary {
 public:
  CPeriodicSummary() = default;

  // Every counter back to 0.
  void Reset();
  // One item of iSize bytes: into the totals and the current period.
  void Count(int iSize);
  // The current period becomes the last one and a new period starts at 0.
  // The owner calls it at the end of each of its periods.
  void HandlePeriodComplete();
  // Adds every counter of the other summary to this one.
  CPeriodicSummary& operator+=(const CPeriodicSummary& other);

  int64_t GetTotalBytes() const { return m_llTotalBytes; }
  int64_t GetTotalItems() const { return m_llTotalItems; }
  int32_t GetPeriodBytes() const { return m_iPeriodBytes; }
  int32_t GetPeriodItems() const { return m_iPeriodItems; }
  int32_t GetLastPeriodBytes() const { return m_iLastPeriodBytes; }
  int32_t GetLastPeriodItems() const { return m_iLastPeriodItems; }

 private:
  friend class CConcurrentPeriodicSummary;

  int64_t m_llTotalBytes = 0;
  int64_t m_llTotalItems = 0;
  int32_t m_iPeriodBytes = 0;
  int32_t m_iPeriodItems = 0;
  int32_t m_iLastPeriodBytes = 0;
  int32_t m_iLastPeriodItems = 0;
};

// Each figure is an atomic of its own: counting is a few relaxed additions,
// and a period's end moves the period's figures with exchanges, so no item
// counted meanwhile is lost. A copy read while others count may hold an
// item's bytes before its count; once they stop, it is exact.
class CConcurrentPeriodicSummary {
 public:
  CConcurrentPeriodicSummary() = default;
  CConcurrentPeriodicSummary(const CConcurrentPeriodicSummary&) = delete;
  CConcurrentPeriodicSummary& operator=(const CConcurrentPeriodicSummary&) = delete;

  void Reset();
  void Count(int iSize);
  void HandlePeriodComplete();
  // The figures as a plain summary.
  CPeriodicSummary Get() const;

 private:
  std::atomic<int64_t> m_llTotalBytes{0};
  std::atomic<int64_t> m_llTotalItems{0};
  std::atomic<int32_t> m_iPeriodBytes{0};
  std::atomic<int32_t> m_iPeriodItems{0};
  std::atomic<int32_t> m_iLastPeriodBytes{0};
  std::atomic<int32_t> m_iLastPeriodItems{0};
};
