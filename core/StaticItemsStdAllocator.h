// CStaticItemsStdAllocator: a fixed node pool for one standard node-based
// container (std::map, std::set, std::list). The pool is made with its
// capacity; the container's node storage is taken once, when the container
// is built with the allocator, and its nodes are then taken from and given
// back to a free list, so inserting and erasing allocate nothing. A request
// the pool cannot serve (more than one item at once, or the pool is full)
// goes to the heap, so a container never fails for the pool's sake; the
// owner sizes the pool so that this does not happen.
//
// The pool is not locked: it belongs to the container, which its owner
// guards. The pool must outlive the container.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

class CStaticItemsPool {
 public:
  explicit CStaticItemsPool(size_t uCapacity) : m_uCapacity(uCapacity) {}
  ~CStaticItemsPool() { free(m_pStorage); }
  CStaticItemsPool(const CStaticItemsPool&) = delete;
  CStaticItemsPool& operator=(const CStaticItemsPool&) = delete;

  // Makes the storage for items of that size and alignment. A larger item
  // remakes it while no item is out (the container's nodes are larger than
  // its values); otherwise the storage stays.
  void Prepare(size_t uSize, size_t uAlign) {
    if (m_uCapacity == 0) return;
    if (uSize < sizeof(void*)) uSize = sizeof(void*);
    if (uAlign < alignof(void*)) uAlign = alignof(void*);
    if (m_pStorage && (m_uUsed > 0 || (uSize <= m_uStride && uAlign <= m_uAlign))) return;
    free(m_pStorage);
    m_pStorage = nullptr;
    m_pFree = nullptr;
    m_uStride = (uSize + uAlign - 1) / uAlign * uAlign;
    m_uAlign = uAlign;
    // aligned_alloc wants a size that is a multiple of the alignment.
    m_pStorage = static_cast<unsigned char*>(aligned_alloc(uAlign, m_uStride * m_uCapacity));
    if (!m_pStorage) return;
    for (size_t i = m_uCapacity; i-- > 0;) Push(m_pStorage + i * m_uStride);
  }
  // An item of at most the prepared size, or null when none is left.
  void* Take(size_t uSize, size_t uAlign) {
    if (!m_pFree || uSize > m_uStride || uAlign > m_uAlign) return nullptr;
    void* p = m_pFree;
    m_pFree = *static_cast<void**>(p);
    ++m_uUsed;
    return p;
  }
  // Gives an item back; false for memory that is not the pool's.
  bool Give(void* p) {
    if (!Owns(p)) return false;
    Push(p);
    --m_uUsed;
    return true;
  }
  bool Owns(const void* p) const {
    const unsigned char* pByte = static_cast<const unsigned char*>(p);
    return m_pStorage && pByte >= m_pStorage && pByte < m_pStorage + m_uStride * m_uCapacity;
  }
  size_t GetCapacity() const { return m_uCapacity; }
  size_t GetUsed() const { return m_uUsed; }

 private:
  void Push(void* p) {
    *static_cast<void**>(p) = m_pFree;
    m_pFree = p;
  }
  size_t m_uCapacity;
  size_t m_uStride = 0;
  size_t m_uAlign = 0;
  size_t m_uUsed = 0;
  unsigned char* m_pStorage = nullptr;
  void* m_pFree = nullptr;
};

template <class T>
class CStaticItemsStdAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = CStaticItemsStdAllocator<U>;
  };

  explicit CStaticItemsStdAllocator(CStaticItemsPool* pPool) noexcept : m_pPool(pPool) {
    if (m_pPool) m_pPool->Prepare(sizeof(T), alignof(T));
  }
  // The container's node allocator is made from the one it was given: the
  // pool learns the node's size here.
  template <class U>
  CStaticItemsStdAllocator(const CStaticItemsStdAllocator<U>& other) noexcept
      : m_pPool(other.GetPool()) {
    if (m_pPool) m_pPool->Prepare(sizeof(T), alignof(T));
  }

  T* allocate(size_t n) {
    if (n == 1 && m_pPool)
      if (void* p = m_pPool->Take(sizeof(T), alignof(T))) return static_cast<T*>(p);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept {
    if (m_pPool && m_pPool->Give(p)) return;
    ::operator delete(p);
  }

  CStaticItemsPool* GetPool() const { return m_pPool; }
  template <class U>
  bool operator==(const CStaticItemsStdAllocator<U>& other) const noexcept {
    return m_pPool == other.GetPool();
  }
  template <class U>
  bool operator!=(const CStaticItemsStdAllocator<U>& other) const noexcept {
    return m_pPool != other.GetPool();
  }

 private:
  CStaticItemsPool* m_pPool;
};
