// Reference counts changed by several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/Sticky.h"

namespace {

class CShared : public virtual ISticky {
 public:
  explicit CShared(std::atomic<int>* piFreed) : m_piFreed(piFreed) {}
  ~CShared() override { m_piFreed->fetch_add(1); }
  int m_iPayload = 0;

 private:
  std::atomic<int>* m_piFreed;
};

class CSharedLockable : public ILockableSticky {
 public:
  explicit CSharedLockable(std::atomic<int>* piFreed) : m_piFreed(piFreed) {}
  ~CSharedLockable() override { m_piFreed->fetch_add(1); }
  long m_lGuarded = 0;

 private:
  std::atomic<int>* m_piFreed;
};

TEST(StickyThreads, ConcurrentHoldersFreeOnTheLastRelease) {
  std::atomic<int> iFreed{0};
  ISticky* p = new AutoDeleteThreadObjectImpl<CShared>(&iFreed);
  p->AddRef();  // the creator's
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> v;
  for (int i = 0; i < kThreads; ++i) {
    p->AddRef();  // each thread's, given back at its end
    v.emplace_back([p] {
      for (int r = 0; r < kRounds; ++r) {
        CStickyScope scope(p);
      }
      p->Release();
    });
  }
  // The creator lets go while the threads still work; the last of them frees it.
  p->Release();
  for (std::thread& t : v) t.join();
  EXPECT_EQ(iFreed.load(), 1);
}

TEST(StickyThreads, LockedCountChangesAndTheLastLockedRelease) {
  std::atomic<int> iFreed{0};
  auto* p = new AutoDeleteThreadObjectImpl<CSharedLockable>(&iFreed);
  p->AddRef();
  constexpr int kThreads = 4, kRounds = 1000;
  std::vector<std::thread> v;
  for (int i = 0; i < kThreads; ++i)
    v.emplace_back([p] {
      for (int r = 0; r < kRounds; ++r) {
        CLockScope lock(p);
        p->LockedAddRef();
        ++p->m_lGuarded;
        p->LockedRelease();
      }
    });
  for (std::thread& t : v) t.join();
  EXPECT_EQ(p->m_lGuarded, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(iFreed.load(), 0);
  // Another thread frees it with the lock held: the lock is given up first.
  std::thread([p] {
    p->Lock(INFINITE_TIMEOUT);
    EXPECT_EQ(p->LockedRelease(), 0);
  }).join();
  EXPECT_EQ(iFreed.load(), 1);
}

}  // namespace
