// A vector allocator that serves the first allocation of up to N elements
// from room inside the allocator itself, so short lists that live on the
// stack (snapshots of connections, loggers, channels) allocate nothing; larger
// ones come from the heap.
//
// The room belongs to one container: a container using this allocator must
// not be moved or swapped (its elements could point into the source's room),
// and a copied allocator starts with its own empty room.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

template <class T, std::size_t N>
class PredictedAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;
  template <class U>
  struct rebind {
    using other = PredictedAllocator<U, N>;
  };

  PredictedAllocator() noexcept {}
  PredictedAllocator(const PredictedAllocator&) noexcept {}
  template <class U>
  PredictedAllocator(const PredictedAllocator<U, N>&) noexcept {}
  PredictedAllocator& operator=(const PredictedAllocator&) noexcept { return *this; }

  T* allocate(std::size_t n) {
    if (n <= N && !m_bRoomInUse) {
      m_bRoomInUse = true;
      return reinterpret_cast<T*>(m_aRoom);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (p == reinterpret_cast<T*>(m_aRoom))
      m_bRoomInUse = false;
    else
      ::operator delete(p);
  }

  // True while the room inside is handed out.
  bool IsRoomInUse() const { return m_bRoomInUse; }

  // Each allocator frees only what it handed out itself.
  bool operator==(const PredictedAllocator& other) const noexcept { return this == &other; }
  bool operator!=(const PredictedAllocator& other) const noexcept { return this != &other; }

 private:
  alignas(T) unsigned char m_aRoom[N * sizeof(T)];
  bool m_bRoomInUse = false;
};
