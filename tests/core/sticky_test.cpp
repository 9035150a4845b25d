// Reference counting wrappers and the scoped holders on one thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Sticky.h"

namespace {

// Records its destruction in a log the test owns.
class CCounted : public virtual ISticky {
 public:
  // No reference is taken here: an object starts with a count of 0, so the first AddRef returns 1.
  CCounted(std::vector<std::string>* pLog, const char* szName) : m_pLog(pLog), m_sName(szName) {}
  // The entry is written when the object is really destroyed, so the log shows both how often and
  // in what order objects go.
  ~CCounted() override { m_pLog->push_back("~" + m_sName); }

 private:
  // Not owned. The log must outlive every object that writes to it, which is why each test
  // declares it before creating any.
  std::vector<std::string>* m_pLog;
  std::string m_sName;
};

// An object that holds a reference to another one.
class CHolder : public CCounted {
 public:
  CHolder(std::vector<std::string>* pLog, const char* szName, ISticky* pHeld)
      : CCounted(pLog, szName), m_scope(pHeld) {}

 private:
  // Members go before the base destructor runs, so if this scope held the last reference, the held
  // object's entry would come before the holder's own.
  CStickyScope m_scope;
};

class CLockableCounted : public ILockableSticky {
 public:
  explicit CLockableCounted(std::vector<std::string>* pLog) : m_pLog(pLog) {}
  ~CLockableCounted() override { m_pLog->push_back("~lockable"); }

 private:
  std::vector<std::string>* m_pLog;
};

// Runs the same sequence on both counting wrappers: 0, 1, 2, 1, 0, with the object freed only at
// the final step.
TEST(StickyWrappers, LastReleaseFreesTheObjectOnce) {
  std::vector<std::string> vLog;
  ISticky* pThread = new AutoDeleteThreadObjectImpl<CCounted>(&vLog, "thread");
  EXPECT_EQ(pThread->AddRef(), 1);
  EXPECT_EQ(pThread->AddRef(), 2);
  EXPECT_EQ(pThread->Release(), 1);
  EXPECT_TRUE(vLog.empty());
  // The returned 0 is the only thing left to look at; pThread dangles from here on.
  EXPECT_EQ(pThread->Release(), 0);
  EXPECT_EQ(vLog, std::vector<std::string>{"~thread"});

  ISticky* pSimple = new AutoDeleteSimpleObjectImpl<CCounted>(&vLog, "simple");
  EXPECT_EQ(pSimple->AddRef(), 1);
  EXPECT_EQ(pSimple->AddRef(), 2);
  EXPECT_EQ(pSimple->Release(), 1);
  EXPECT_EQ(pSimple->Release(), 0);
  // The log is shared by both halves, so this also shows that "~thread" was not written a second
  // time.
  EXPECT_EQ(vLog, (std::vector<std::string>{"~thread", "~simple"}));
}

// AddRef and Release return the fixed values 2 and 1, so an object embedded in another or on the
// stack can be passed to code that counts references.
TEST(StickyWrappers, StaticStickyNeverCountsOrFrees) {
  std::vector<std::string> vLog;
  {
    CStaticStickyImpl<CCounted> embedded(&vLog, "embedded");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(embedded.AddRef(), 2);
      EXPECT_EQ(embedded.Release(), 1);
      // A second Release with no matching AddRef: a real count would reach 0 here and free a stack
      // object.
      EXPECT_EQ(embedded.Release(), 1);
    }
    // Declared after the object, so it is destroyed first and its Release still reaches a living
    // object.
    CStickyScope scope(&embedded);
    EXPECT_TRUE(vLog.empty());
  }
  EXPECT_EQ(vLog, std::vector<std::string>{"~embedded"}) << "freed by its container only";
}

TEST(StickyScope, AssignTakesTheNewReferenceFirst) {
  std::vector<std::string> vLog;
  // Nobody holds the inner object yet; the holder's scope on the next line brings its count to 1.
  ISticky* pInner = new AutoDeleteThreadObjectImpl<CCounted>(&vLog, "inner");
  ISticky* pOuter = new AutoDeleteThreadObjectImpl<CHolder>(&vLog, "outer", pInner);
  {
    CStickyScope scope(pOuter);
    EXPECT_EQ(scope.Get(), pOuter);
    EXPECT_NE(scope.GetAs<CHolder>(), nullptr);
    // The same pointer changes no count: one AddRef now gives 2.
    scope.Assign(pOuter);
    EXPECT_EQ(pOuter->AddRef(), 2);
    EXPECT_EQ(pOuter->Release(), 1);

    // The inner object lives only through the outer one; moving the scope to
    // it keeps it alive while the outer one goes.
    scope.Assign(pInner);
    // Inner goes from 1 to 2, then outer drops from 1 to 0 and its member scope takes inner back
    // to 1. Releasing outer first would have freed inner before the scope could reference it.
    EXPECT_EQ(vLog, std::vector<std::string>{"~outer"});
    EXPECT_EQ(scope.Get(), pInner);
    // GetAs goes by the object's real type: the inner one is no CHolder, so the result is null
    // although the scope is not empty.
    EXPECT_EQ(scope.GetAs<CHolder>(), nullptr);

    scope.Assign(nullptr);
    EXPECT_EQ(vLog, (std::vector<std::string>{"~outer", "~inner"}));
    EXPECT_EQ(scope.Get(), nullptr);
  }
  CStickyScope empty;
  // Null over null: there is neither an old object to release nor a new one to reference.
  empty.Assign(nullptr);
  EXPECT_EQ(empty.Get(), nullptr);
}

TEST(StickyPtr, HoldsOneReferenceAndReplacesReferenceFirst) {
  std::vector<std::string> vLog;
  auto* pInner = new AutoDeleteThreadObjectImpl<CCounted>(&vLog, "inner");
  auto* pOuter = new AutoDeleteThreadObjectImpl<CHolder>(&vLog, "outer", pInner);
  {
    CStickyPtr<ISticky> ptr(pOuter);
    CStickyPtr<ISticky> copy(ptr);
    // ptr and copy hold one each, and this call adds the third. The Release below must pair with
    // it, or outer would survive the assignment further down.
    EXPECT_EQ(pOuter->AddRef(), 3) << "one reference per holder";
    EXPECT_EQ(pOuter->Release(), 2);
    copy.Reset();
    EXPECT_FALSE(copy);
    // The inner object lives only through the outer one: assigning it keeps
    // it alive while the outer one goes.
    ptr = pInner;
    EXPECT_EQ(vLog, std::vector<std::string>{"~outer"});
    ptr = pInner;
    EXPECT_EQ(ptr.Get(), pInner) << "the same object changes no count";
    // Detach empties the pointer without releasing, so the caller now owns the one reference and
    // has to give it back, as the Release returning 0 shows.
    ISticky* pDetached = ptr.Detach();
    EXPECT_FALSE(ptr);
    EXPECT_EQ(pDetached->Release(), 0);
    EXPECT_EQ(vLog, (std::vector<std::string>{"~outer", "~inner"}));
  }
  EXPECT_EQ(vLog.size(), 2u) << "nothing released twice";
}

TEST(StickyPtr, MovesAndSwapsHandReferencesOverWithoutCounting) {
  std::vector<std::string> vLog;
  auto* pA = new AutoDeleteThreadObjectImpl<CCounted>(&vLog, "a");
  auto* pB = new AutoDeleteThreadObjectImpl<CCounted>(&vLog, "b");
  {
    CStickyPtr<ISticky> a(pA);
    CStickyPtr<ISticky> b(pB);
    // Only the pointers change places; both counts stay at 1.
    a.Swap(b);
    EXPECT_EQ(a.Get(), pB);
    EXPECT_EQ(b.Get(), pA);
    CStickyPtr<ISticky> moved(std::move(b));
    EXPECT_FALSE(b);
    EXPECT_EQ(pA->AddRef(), 2) << "still the one reference, now in moved";
    EXPECT_EQ(pA->Release(), 1);
    // Move-assigning over a held object gives that one back.
    a = std::move(moved);
    // b's object had its single reference in a, so overwriting a frees it at once.
    EXPECT_EQ(vLog, std::vector<std::string>{"~b"});
    EXPECT_EQ(a.Get(), pA);
    EXPECT_FALSE(moved);
    std::vector<CStickyPtr<ISticky>> v;
    // The 40 copies plus a make 41 references, so the AddRef below returns 42. Elements relocated
    // as the vector grows must leave that total unchanged.
    for (int i = 0; i < 40; ++i) v.push_back(a);  // one reference per copy, however the list grows
    EXPECT_EQ(pA->AddRef(), 42);
    EXPECT_EQ(pA->Release(), 41);
  }
  // The vector is destroyed before a, which takes the count from 41 to 1 and then to 0.
  EXPECT_EQ(vLog, (std::vector<std::string>{"~b", "~a"}));
}

TEST(LockScope, AssignLocksTheNewBeforeUnlockingTheOld) {
  std::vector<std::string> vLog;
  auto* pFirst = new AutoDeleteThreadObjectImpl<CLockableCounted>(&vLog);
  auto* pSecond = new AutoDeleteThreadObjectImpl<CLockableCounted>(&vLog);
  // These references keep both objects alive for the whole test, so the lock state can still be
  // queried after the lock scope has let go of them.
  CStickyScope keepFirst(pFirst), keepSecond(pSecond);
  {
    CLockScope scope(pFirst);
    EXPECT_TRUE(scope.IsLocked());
    EXPECT_TRUE(pFirst->IsLockedByCurrentThread());
    // Assigning the object already held must leave it locked.
    scope.Assign(pFirst);
    EXPECT_TRUE(pFirst->IsLocked());

    scope.Assign(pSecond);
    EXPECT_FALSE(pFirst->IsLocked());
    EXPECT_TRUE(pSecond->IsLockedByCurrentThread());
    EXPECT_EQ(scope.GetAs<ILockableSticky>(), pSecond);

    scope.Assign(nullptr);
    EXPECT_FALSE(pSecond->IsLocked());
    EXPECT_FALSE(scope.IsLocked());
    EXPECT_EQ(scope.Get(), nullptr);

    // Locks again so that the destructor at the closing brace has something to unlock.
    scope.Assign(pSecond);
  }
  EXPECT_FALSE(pSecond->IsLocked()) << "the destructor unlocks";
}

TEST(LockableSticky, CountsUnderItsOwnLock) {
  std::vector<std::string> vLog;
  ILockableSticky* p = new AutoDeleteThreadObjectImpl<CLockableCounted>(&vLog);
  EXPECT_EQ(p->AddRef(), 1);
  // LockedAddRef and LockedRelease are meant for a thread that already holds this lock; they
  // change the count without taking it again.
  ASSERT_TRUE(p->Lock(INFINITE_TIMEOUT));
  EXPECT_EQ(p->LockedAddRef(), 2);
  EXPECT_EQ(p->LockedRelease(), 1);
  EXPECT_TRUE(p->IsLockedByCurrentThread());

  // A plain AddRef by the lock holder takes the same lock again: reported.
  testing::internal::CaptureStdout();
  EXPECT_EQ(p->AddRef(), 2);
  std::string sOut = testing::internal::GetCapturedStdout();
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the report open.
  EXPECT_EQ(sOut.rfind("Thread Relocking Error [count=1]\r\n", 0), 0u) << sOut;
  EXPECT_TRUE(p->IsLockedByCurrentThread()) << "the nested level was given back";

  // Balances the plain AddRef above, from 2 to 1. The lock is still held, so the Locked form is
  // used again.
  EXPECT_EQ(p->LockedRelease(), 1);
  EXPECT_TRUE(vLog.empty());
  // The last LockedRelease unlocks, then frees.
  EXPECT_EQ(p->LockedRelease(), 0);
  // No Unlock call follows, because p no longer exists.
  EXPECT_EQ(vLog, std::vector<std::string>{"~lockable"});
}

}  // namespace
