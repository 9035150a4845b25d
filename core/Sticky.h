// Reference counting and scoped holders.
//
// A shared class derives from ISticky (usually as a virtual base, so that an
// object implementing several interfaces has one count) and is never
// instantiated directly: it is wrapped in one of three templates that supply
// the count. The creator allocates the wrapper (count 0) and takes the first
// reference with AddRef; the Release that brings the count to 0 frees the
// object. Nothing calls delete on a counted object.
//
//   AutoDeleteThreadObjectImpl<T>  atomic count, any thread; an
//                                   ILockableSticky T also gets its own
//                                   CMutualExclusion as the object's lock
//   AutoDeleteSimpleObjectImpl<T>  count without a lock; one thread at a time
//   CStaticStickyImpl<T>           no count: embedded objects
//
// CStickyScope holds one reference for a scope, CLockScope one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/Locks.h"

class ISticky {
 public:
  // Adds one reference; returns the new count.
  virtual int AddRef() = 0;
  // Removes one reference and returns the new count; the call that brings
  // the count to 0 destroys the object.
  virtual int Release() = 0;

 protected:
  virtual ~ISticky() = default;
};

class ILockable {
 public:
  // Timeout 0 tries once, any other value waits without limit; true when
  // the lock is held.
  virtual bool Lock(unsigned long ulTimeout) = 0;
  virtual void Unlock() = 0;
  virtual bool IsLocked() = 0;
  virtual bool IsLockedByCurrentThread() = 0;

 protected:
  virtual ~ILockable() = default;
};

// A counted object whose count may change while its own lock is held.
class ILockableSticky : public virtual ISticky, public virtual ILockable {
 public:
  // Count changes for a caller that holds the object's lock. LockedRelease
  // that brings the count to 0 unlocks the object and then destroys it.
  virtual int LockedAddRef() = 0;
  virtual int LockedRelease() = 0;
};

namespace sticky_detail {

// The count of an object that has no lock of its own: atomic, so taking and
// giving back a reference takes no lock.
template <class T>
class CAtomicCounted : public T {
 public:
  template <typename... TArgs>
  explicit CAtomicCounted(TArgs&&... args) : T(std::forward<TArgs>(args)...) {}

  int AddRef() override { return m_iRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  int Release() override {
    // Acquire-release: what the other holders wrote is seen by the destructor.
    const int iCount = m_iRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (iCount == 0) delete this;
    return iCount;
  }

 private:
  std::atomic<int32_t> m_iRefCount{0};
};

// The count of a lockable object and the object's own lock. The count is
// atomic, so taking and giving back a reference waits for no holder of the
// lock; a plain AddRef or Release by the lock's holder still goes through
// the lock once, so that its nested lock is reported and counted as before.
// Members are destroyed before T, so the lock goes before T's destructor
// runs, and T's destructor never uses it.
template <class T>
class CThreadCounted : public T {
 public:
  template <typename... TArgs>
  explicit CThreadCounted(TArgs&&... args) : T(std::forward<TArgs>(args)...) {}

  int AddRef() override {
    ReportHolderRelock();
    return m_iRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  int Release() override {
    ReportHolderRelock();
    const int iCount = m_iRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (iCount == 0) delete this;
    return iCount;
  }

  bool Lock(unsigned long ulTimeout) TRY_ACQUIRE(true, m_mtxObject) override {
    return m_mtxObject.Lock(ulTimeout);
  }
  void Unlock() RELEASE(m_mtxObject) override { m_mtxObject.Unlock(); }
  bool IsLocked() override { return m_mtxObject.IsLocked(); }
  bool IsLockedByCurrentThread() override { return m_mtxObject.IsLockedByCurrentThread(); }
  // Called through ILockableSticky with the object's lock held.
  int LockedAddRef() override {
    m_mtxObject.AssertHeld();
    return m_iRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  int LockedRelease() override {
    m_mtxObject.AssertHeld();
    const int iCount = m_iRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (iCount != 0) return iCount;
    // The last reference: the lock is given back before the object goes.
    m_mtxObject.Unlock();
    delete this;
    return 0;
  }

 private:
  // The holder's nested level, taken and given back at once: the lock
  // reports it.
  void ReportHolderRelock() {
    if (!m_mtxObject.IsLockedByCurrentThread()) return;
    CMutexProtection lock(m_mtxObject, INFINITE_TIMEOUT);
  }

  std::atomic<int32_t> m_iRefCount{0};
  CMutualExclusion m_mtxObject;
};

template <class T, bool bLockable>
struct SThreadCountedFor {
  using TBase = CAtomicCounted<T>;
};
template <class T>
struct SThreadCountedFor<T, true> {
  using TBase = CThreadCounted<T>;
};

}  // namespace sticky_detail

// T with an atomic count; an ILockableSticky T also gets a CMutualExclusion
// as its own lock (Lock, Unlock, LockedAddRef, ...).
template <class T>
class AutoDeleteThreadObjectImpl final
    : public sticky_detail::SThreadCountedFor<T, std::is_base_of<ILockableSticky, T>::value>::TBase {
  using TBase =
      typename sticky_detail::SThreadCountedFor<T, std::is_base_of<ILockableSticky, T>::value>::TBase;

 public:
  template <typename... TArgs>
  explicit AutoDeleteThreadObjectImpl(TArgs&&... args) : TBase(std::forward<TArgs>(args)...) {}
};

// T with a count that no lock guards: one thread at a time changes it.
template <class T>
class AutoDeleteSimpleObjectImpl final : public T {
 public:
  template <typename... TArgs>
  explicit AutoDeleteSimpleObjectImpl(TArgs&&... args) : T(std::forward<TArgs>(args)...) {}

  int AddRef() override { return ++m_iRefCount; }
  int Release() override {
    int iCount = --m_iRefCount;
    if (iCount == 0) delete this;
    return iCount;
  }

 private:
  int m_iRefCount = 0;
};

// T that lives as long as its container: AddRef returns 2, Release 1, and
// nothing is ever destroyed through it.
template <class T>
class CStaticStickyImpl : public T {
 public:
  template <typename... TArgs>
  explicit CStaticStickyImpl(TArgs&&... args) : T(std::forward<TArgs>(args)...) {}

  int AddRef() override { return 2; }
  int Release() override { return 1; }
};

// A counted member held through one typed pointer: it takes a reference on
// what it is given and gives it back when replaced or destroyed, reference
// first, release second, so that an object kept alive only by the old value
// may be assigned. Not thread-safe by itself: guard it like any member.
template <class T>
class CStickyPtr {
 public:
  CStickyPtr() = default;
  explicit CStickyPtr(T* p) { Reset(p); }
  CStickyPtr(const CStickyPtr& other) { Reset(other.m_p); }
  CStickyPtr& operator=(const CStickyPtr& other) {
    Reset(other.m_p);
    return *this;
  }
  // A move hands the reference over without counting.
  CStickyPtr(CStickyPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  CStickyPtr& operator=(CStickyPtr&& other) noexcept {
    CStickyPtr taken(std::move(other));
    Swap(taken);
    return *this;
  }
  CStickyPtr& operator=(T* p) {
    Reset(p);
    return *this;
  }
  ~CStickyPtr() { Reset(nullptr); }

  void Reset(T* p = nullptr) {
    if (p == m_p) return;
    if (p) p->AddRef();
    T* pOld = m_p;
    m_p = p;
    if (pOld) pOld->Release();
  }
  // Exchanges the held references; no count changes.
  void Swap(CStickyPtr& other) { std::swap(m_p, other.m_p); }
  // Hands the held reference to the caller, leaving the pointer empty.
  [[nodiscard]] T* Detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }
  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

// Holds one reference for the length of a scope. Passed by reference, it is
// the out-parameter through which lookups hand out a counted reference.
class CStickyScope {
 public:
  explicit CStickyScope(ISticky* pSticky = nullptr) : m_pSticky(pSticky) {
    if (m_pSticky) m_pSticky->AddRef();
  }
  ~CStickyScope() {
    if (m_pSticky) m_pSticky->Release();
  }
  CStickyScope(const CStickyScope&) = delete;
  CStickyScope& operator=(const CStickyScope&) = delete;

  // Takes a reference on pSticky before giving up the one held, so an object
  // kept alive only by the old one may be assigned.
  void Assign(ISticky* pSticky) {
    if (pSticky == m_pSticky) return;
    if (pSticky) pSticky->AddRef();
    ISticky* pOld = m_pSticky;
    m_pSticky = pSticky;
    if (pOld) pOld->Release();
  }
  ISticky* Get() const { return m_pSticky; }
  // The held object as one of its interfaces (null when it is not one).
  template <class T>
  T* GetAs() const {
    return dynamic_cast<T*>(m_pSticky);
  }

 private:
  ISticky* m_pSticky;
};

// Holds the lock of an ILockable for the length of a scope. Passed by
// reference, it is the out-parameter of lookups that hand out a locked object.
class CLockScope {
 public:
  CLockScope() = default;
  explicit CLockScope(ILockable* pLockable) { Assign(pLockable); }
  ~CLockScope() {
    if (m_pLockable && m_bLocked) m_pLockable->Unlock();
  }
  CLockScope(const CLockScope&) = delete;
  CLockScope& operator=(const CLockScope&) = delete;

  // Locks pLockable (waiting without limit) before unlocking the object held.
  void Assign(ILockable* pLockable) {
    if (pLockable == m_pLockable) return;
    bool bLocked = pLockable ? pLockable->Lock(INFINITE_TIMEOUT) : false;
    ILockable* pOld = m_pLockable;
    bool bOldLocked = m_bLocked;
    m_pLockable = pLockable;
    m_bLocked = bLocked;
    if (pOld && bOldLocked) pOld->Unlock();
  }
  ILockable* Get() const { return m_pLockable; }
  template <class T>
  T* GetAs() const {
    return dynamic_cast<T*>(m_pLockable);
  }
  bool IsLocked() const { return m_bLocked; }

 private:
  ILockable* m_pLockable = nullptr;
  bool m_bLocked = false;
};
