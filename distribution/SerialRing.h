// CSerialRing: entries by 32-bit serial in ascending order, in a ring of a
// fixed number of slots made once, with the few map operations a resend
// store needs. A live stream keeps its newest serial at the end and drops
// its oldest at the front, both in one step with nothing to rebalance; an
// entry placed or erased inside moves the shorter side by one slot, and a
// lookup is a binary search.
//
// Unlike a map's, its iterators are positions: any insert or erase other
// than through the iterator it returns moves the entries behind it. The
// owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

template <class TValue>
class CSerialRing {
 public:
  using value_type = std::pair<uint32_t, TValue>;

  template <class TRing, class TEntry>
  class TIterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = CSerialRing::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = TEntry*;
    using reference = TEntry&;

    TIterator() = default;
    TIterator(TRing* pRing, size_t uIndex) : m_pRing(pRing), m_uIndex(uIndex) {}
    // An iterator converts to its const kind.
    operator TIterator<const TRing, const TEntry>() const { return {m_pRing, m_uIndex}; }

    reference operator*() const { return m_pRing->At(m_uIndex); }
    pointer operator->() const { return &m_pRing->At(m_uIndex); }
    TIterator& operator++() {
      ++m_uIndex;
      return *this;
    }
    TIterator operator++(int) {
      TIterator it = *this;
      ++m_uIndex;
      return it;
    }
    TIterator& operator--() {
      --m_uIndex;
      return *this;
    }
    TIterator operator--(int) {
      TIterator it = *this;
      --m_uIndex;
      return it;
    }
    bool operator==(const TIterator& other) const { return m_uIndex == other.m_uIndex && m_pRing == other.m_pRing; }
    bool operator!=(const TIterator& other) const { return !(*this == other); }
    size_t Index() const { return m_uIndex; }

   private:
    TRing* m_pRing = nullptr;
    size_t m_uIndex = 0;  // from the oldest entry
  };
  using iterator = TIterator<CSerialRing, value_type>;
  using const_iterator = TIterator<const CSerialRing, const value_type>;
  using reverse_iterator = std::reverse_iterator<iterator>;

  explicit CSerialRing(size_t uSlots) : m_vSlots(uSlots > 0 ? uSlots : 1) {}

  size_t size() const { return m_uCount; }
  bool empty() const { return m_uCount == 0; }
  size_t max_size() const { return m_vSlots.size(); }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, m_uCount}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, m_uCount}; }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }

  // The first entry whose serial is not below dwSerial.
  iterator lower_bound(uint32_t dwSerial) { return {this, LowerIndex(dwSerial)}; }
  iterator find(uint32_t dwSerial) {
    const size_t i = LowerIndex(dwSerial);
    return i < m_uCount && At(i).first == dwSerial ? iterator(this, i) : end();
  }
  const_iterator find(uint32_t dwSerial) const {
    const size_t i = LowerIndex(dwSerial);
    return i < m_uCount && At(i).first == dwSerial ? const_iterator(this, i) : end();
  }
  size_t count(uint32_t dwSerial) const {
    const size_t i = LowerIndex(dwSerial);
    return i < m_uCount && At(i).first == dwSerial ? 1 : 0;
  }

  // Places the entry in order; false (the entry kept) for a serial present,
  // false with end() when every slot is taken.
  std::pair<iterator, bool> emplace(uint32_t dwSerial, const TValue& value) {
    const size_t i = m_uCount > 0 && At(m_uCount - 1).first < dwSerial ? m_uCount : LowerIndex(dwSerial);
    if (i < m_uCount && At(i).first == dwSerial) return {iterator(this, i), false};
    if (m_uCount == m_vSlots.size()) return {end(), false};
    if (i < m_uCount - i) {
      // The front side moves one slot back.
      m_uHead = m_uHead == 0 ? m_vSlots.size() - 1 : m_uHead - 1;
      ++m_uCount;
      for (size_t j = 0; j < i; ++j) At(j) = std::move(At(j + 1));
    } else {
      ++m_uCount;
      for (size_t j = m_uCount - 1; j > i; --j) At(j) = std::move(At(j - 1));
    }
    At(i) = value_type(dwSerial, value);
    return {iterator(this, i), true};
  }

  // Erases the entry; the one that followed it.
  iterator erase(iterator it) {
    const size_t i = it.Index();
    if (i >= m_uCount) return end();
    if (i < m_uCount - 1 - i) {
      // The front side moves one slot on.
      for (size_t j = i; j > 0; --j) At(j) = std::move(At(j - 1));
      At(0) = value_type();
      m_uHead = m_uHead + 1 == m_vSlots.size() ? 0 : m_uHead + 1;
    } else {
      for (size_t j = i; j + 1 < m_uCount; ++j) At(j) = std::move(At(j + 1));
      At(m_uCount - 1) = value_type();
    }
    --m_uCount;
    return {this, i};
  }

  void clear() {
    for (size_t i = 0; i < m_uCount; ++i) At(i) = value_type();
    m_uHead = 0;
    m_uCount = 0;
  }

 private:
  value_type& At(size_t i) { return m_vSlots[Slot(i)]; }
  const value_type& At(size_t i) const { return m_vSlots[Slot(i)]; }
  size_t Slot(size_t i) const {
    const size_t u = m_uHead + i;
    return u < m_vSlots.size() ? u : u - m_vSlots.size();
  }
  size_t LowerIndex(uint32_t dwSerial) const {
    size_t uLow = 0, uHigh = m_uCount;
    while (uLow < uHigh) {
      const size_t uMiddle = uLow + (uHigh - uLow) / 2;
      if (At(uMiddle).first < dwSerial) uLow = uMiddle + 1;
      else uHigh = uMiddle;
    }
    return uLow;
  }

  std::vector<value_type> m_vSlots;
  size_t m_uHead = 0;  // the slot of the oldest entry
  size_t m_uCount = 0;
};
