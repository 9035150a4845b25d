// CRelaxedAtomic<T>: a field its holder writes while another thread may
// read it at any moment for a report (the packets pool's dumps), where the
// report needs a value someone stored, not an order between them. Loads and
// stores are relaxed atomics: plain moves on the unit's processors, never
// torn, never a data race. Copying copies the value, so a record holding
// such fields can still be reset by assigning a fresh one.
//
// Read-modify-write operators are a load and a store: only the holder
// writes, so they need no atomic exchange.
#pragma once

#include <atomic>

template <typename T>
class CRelaxedAtomic {
 public:
  CRelaxedAtomic(T value = T()) noexcept : m_value(value) {}  // NOLINT: stands for a plain T
  CRelaxedAtomic(const CRelaxedAtomic& other) noexcept : m_value(other.Load()) {}
  CRelaxedAtomic& operator=(const CRelaxedAtomic& other) noexcept {
    Store(other.Load());
    return *this;
  }
  CRelaxedAtomic& operator=(T value) noexcept {
    Store(value);
    return *this;
  }
  operator T() const noexcept { return Load(); }  // NOLINT: reads like the plain field

  T Load() const noexcept { return m_value.load(std::memory_order_relaxed); }
  void Store(T value) noexcept { m_value.store(value, std::memory_order_relaxed); }

  CRelaxedAtomic& operator+=(T value) noexcept {
    Store(static_cast<T>(Load() + value));
    return *this;
  }
  CRelaxedAtomic& operator-=(T value) noexcept {
    Store(static_cast<T>(Load() - value));
    return *this;
  }

 private:
  std::atomic<T> m_value;
};
