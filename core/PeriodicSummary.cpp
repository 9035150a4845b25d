// Traffic counter with per-period figures (see PeriodicSummary.h).
#include "core/PeriodicSummary.h"

#include <type_traits>

namespace {

// Counters wrap around like the fixed-width fields they are, never trap.
template <class T>
T WrappingAdd(T a, T b) {
  using U = typename std::make_unsigned<T>::type;
  // Adding as unsigned makes the overflow well defined, where a signed overflow would be undefined
  // behaviour. For int32_t, 2147483647 + 1 comes back as -2147483648.
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

}  // namespace

// Assigning a fresh object takes the zeros from the field initialisers in the class, so a field
// added there is reset without a change here.
void CPeriodicSummary::Reset() { *this = CPeriodicSummary(); }

void CPeriodicSummary::Count(int iSize) {
  // The type is spelled out because iSize is an int: deduction would find two different types for
  // T and fail.
  m_llTotalBytes = WrappingAdd<int64_t>(m_llTotalBytes, iSize);
  m_llTotalItems = WrappingAdd<int64_t>(m_llTotalItems, 1);
  m_iPeriodBytes = WrappingAdd<int32_t>(m_iPeriodBytes, iSize);
  m_iPeriodItems = WrappingAdd<int32_t>(m_iPeriodItems, 1);
}

void CPeriodicSummary::HandlePeriodComplete() {
  // The copy must come before the zeroing. After Count(100) and Count(50) the last period reads
  // 150 bytes and 2 items, the current one 0 and 0; the totals are not touched.
  m_iLastPeriodBytes = m_iPeriodBytes;
  m_iLastPeriodItems = m_iPeriodItems;
  m_iPeriodBytes = 0;
  m_iPeriodItems = 0;
}

CPeriodicSummary& CPeriodicSummary::operator+=(const CPeriodicSummary& other) {
  m_llTotalBytes = WrappingAdd(m_llTotalBytes, other.m_llTotalBytes);
  m_llTotalItems = WrappingAdd(m_llTotalItems, other.m_llTotalItems);
  m_iPeriodBytes = WrappingAdd(m_iPeriodBytes, other.m_iPeriodBytes);
  m_iPeriodItems = WrappingAdd(m_iPeriodItems, other.m_iPeriodItems);
  m_iLastPeriodBytes = WrappingAdd(m_iLastPeriodBytes, other.m_iLastPeriodBytes);
  m_iLastPeriodItems = WrappingAdd(m_iLastPeriodItems, other.m_iLastPeriodItems);
  return *this;
}

// Atomic integers add in two's complement: they wrap like the plain ones.
void CConcurrentPeriodicSummary::Reset() {
  // Six separate stores, not one step: the result is all zeros for certain only when no thread
  // counts meanwhile.
  m_llTotalBytes.store(0, std::memory_order_relaxed);
  m_llTotalItems.store(0, std::memory_order_relaxed);
  m_iPeriodBytes.store(0, std::memory_order_relaxed);
  m_iPeriodItems.store(0, std::memory_order_relaxed);
  m_iLastPeriodBytes.store(0, std::memory_order_relaxed);
  m_iLastPeriodItems.store(0, std::memory_order_relaxed);
}

void CConcurrentPeriodicSummary::Count(int iSize) {
  // Relaxed order is enough because no other data is published through these counters; each
  // addition only has to be whole.
  m_llTotalBytes.fetch_add(iSize, std::memory_order_relaxed);
  m_llTotalItems.fetch_add(1, std::memory_order_relaxed);
  m_iPeriodBytes.fetch_add(iSize, std::memory_order_relaxed);
  m_iPeriodItems.fetch_add(1, std::memory_order_relaxed);
}

void CConcurrentPeriodicSummary::HandlePeriodComplete() {
  // The exchange reads and zeroes in one step; a load followed by a store of 0 would drop what was
  // added in between. Bytes and items move separately, so an item counted between the two lines
  // can have its bytes in the new period and its count in the old one.
  m_iLastPeriodBytes.store(m_iPeriodBytes.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  m_iLastPeriodItems.store(m_iPeriodItems.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

CPeriodicSummary CConcurrentPeriodicSummary::Get() const {
  CPeriodicSummary summary;
  summary.m_llTotalBytes = m_llTotalBytes.load(std::memory_order_relaxed);
  summary.m_llTotalItems = m_llTotalItems.load(std::memory_order_relaxed);
  summary.m_iPeriodBytes = m_iPeriodBytes.load(std::memory_order_relaxed);
  summary.m_iPeriodItems = m_iPeriodItems.load(std::memory_order_relaxed);
  summary.m_iLastPeriodBytes = m_iLastPeriodBytes.load(std::memory_order_relaxed);
  summary.m_iLastPeriodItems = m_iLastPeriodItems.load(std::memory_order_relaxed);
  return summary;
}
