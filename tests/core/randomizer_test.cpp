// The randomizer and its secret bytes, the periodic traffic summary and the
// sets of disconnectable objects.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "core/Disconnectables.h"
#include "core/PeriodicSummary.h"
#include "core/PreciseTimer.h"
#include "core/Randomizer.h"

namespace {

// Numbers its calls from 1 through m_iNext, so a test can tell its answers from real ones and also
// see whether GetRandomNumber was called at all.
class CCountingRandomizer : public IRandomizer {
 public:
  int GetRandomNumber() override { return ++m_iNext; }
  int GetTimeBasedRandomNumber() override { return 1234; }
  int GetRandomFromRandom(int) override { return 1; }
  int m_iNext = 0;
};

TEST(Randomizer, OneInstanceAndItsThreeNumbers) {
  CRandomizer* pRandomizer = CRandomizer::Get();
  ASSERT_NE(pRandomizer, nullptr);
  EXPECT_EQ(pRandomizer, CRandomizer::Get());
  IRandomizer* pInterface = pRandomizer->GetInterface();
  EXPECT_EQ(pInterface, static_cast<IRandomizer*>(pRandomizer));

  EXPECT_EQ(pInterface->GetRandomFromRandom(7), 7);
  EXPECT_EQ(pInterface->GetRandomFromRandom(INT_MIN), INT_MIN);

  // The C library's generator: the same seed gives the same numbers.
  srand(42);
  // The two declarators are evaluated in order, so a is the first draw after seeding and b the
  // second. Seeding again and calling rand() directly shows that each call passes on one rand()
  // result unchanged, with no extra draw between them.
  int a = pInterface->GetRandomNumber(), b = pInterface->GetRandomNumber();
  srand(42);
  EXPECT_EQ(a, rand());
  EXPECT_EQ(b, rand());

  // The unit's calendar clock, read before and after through the same core
  // function (time() reads a coarser clock that may lag a second behind).
  long long llBefore = static_cast<long long>(mu::GetCurrentTimestampInteger());
  long long llNumber = pInterface->GetTimeBasedRandomNumber();
  long long llAfter = static_cast<long long>(mu::GetCurrentTimestampInteger());
  EXPECT_GE(llNumber, llBefore);
  EXPECT_LE(llNumber, llAfter);
}

TEST(Randomizer, ReplacementStandsInUntilRemoved) {
  CCountingRandomizer replacement;
  CRandomizer::Get()->SetReplacement(&replacement);
  IRandomizer* pInterface = CRandomizer::Get()->GetInterface();
  EXPECT_EQ(pInterface, &replacement);
  EXPECT_EQ(pInterface->GetRandomNumber(), 1);
  EXPECT_EQ(pInterface->GetRandomNumber(), 2);
  EXPECT_EQ(pInterface->GetTimeBasedRandomNumber(), 1234);
  // The randomizer is one instance shared by every test in the process and holds on to the
  // replacement, a local here, so it must be taken out before this test returns.
  CRandomizer::Get()->SetReplacement(nullptr);
  EXPECT_EQ(CRandomizer::Get()->GetInterface(), static_cast<IRandomizer*>(CRandomizer::Get()));
}

TEST(Randomizer, SecretBytesComeFromTheKernelNotTheReplacement) {
  CCountingRandomizer replacement;
  CRandomizer::Get()->SetReplacement(&replacement);
  // Far more than one getrandom call may return at a time on some kernels.
  std::vector<unsigned char> v1(1 << 20, 0), v2(1 << 20, 0);
  ASSERT_TRUE(CRandomizer::GetSecretBytes(v1.data(), static_cast<int>(v1.size())));
  ASSERT_TRUE(CRandomizer::GetSecretBytes(v2.data(), static_cast<int>(v2.size())));
  CRandomizer::Get()->SetReplacement(nullptr);
  // The counter would have moved if the secret bytes had been drawn through the replacement's
  // GetRandomNumber.
  EXPECT_EQ(replacement.m_iNext, 0);
  EXPECT_NE(v1, v2);
  // Every byte value shows up in a megabyte of good random bytes, and none
  // dominates (expected 4096 each).
  std::vector<int> vCounts(256, 0);
  for (unsigned char c : v1) ++vCounts[c];
  for (int i = 0; i < 256; ++i) {
    // With 1048576 draws over 256 values the count of one value has a standard deviation of about
    // 64, so both bounds lie some 17 deviations from 4096 and chance alone will not cross them.
    EXPECT_GT(vCounts[i], 3000) << i;
    EXPECT_LT(vCounts[i], 5200) << i;
  }

  // A length of 0 succeeds and leaves the buffer alone, which the 0x5A marker shows. A negative
  // length, or a null buffer with bytes to fill, is refused.
  unsigned char c = 0x5A;
  EXPECT_TRUE(CRandomizer::GetSecretBytes(&c, 0));
  EXPECT_EQ(c, 0x5A);
  EXPECT_FALSE(CRandomizer::GetSecretBytes(&c, -1));
  EXPECT_FALSE(CRandomizer::GetSecretBytes(nullptr, 4));
}

TEST(PeriodicSummary, CountsTotalsAndPeriods) {
  CPeriodicSummary summary;
  for (int i = 0; i < 3; ++i) summary.Count(1500);
  EXPECT_EQ(summary.GetPeriodBytes(), 4500);
  EXPECT_EQ(summary.GetPeriodItems(), 3);
  EXPECT_EQ(summary.GetLastPeriodBytes(), 0);
  // Ending a period moves its figures into the last period and starts the running ones again from
  // 0. The totals keep what was counted.
  summary.HandlePeriodComplete();
  EXPECT_EQ(summary.GetTotalBytes(), 4500);
  EXPECT_EQ(summary.GetTotalItems(), 3);
  EXPECT_EQ(summary.GetLastPeriodBytes(), 4500);
  EXPECT_EQ(summary.GetLastPeriodItems(), 3);
  EXPECT_EQ(summary.GetPeriodBytes(), 0);
  EXPECT_EQ(summary.GetPeriodItems(), 0);

  summary.Count(100);
  CPeriodicSummary sum;
  sum.Count(1);
  // Adding sums the total, running and last-period figures separately. By now summary holds 4600
  // bytes in 4 items in total, 100 bytes in the running period and 4500 in the last. Added twice
  // to a sum that had counted 1 byte, that gives 9201, 201 and 9000.
  sum += summary;
  sum += summary;
  EXPECT_EQ(sum.GetTotalBytes(), 1 + 2 * 4600);
  EXPECT_EQ(sum.GetTotalItems(), 1 + 2 * 4);
  EXPECT_EQ(sum.GetPeriodBytes(), 1 + 2 * 100);
  EXPECT_EQ(sum.GetPeriodItems(), 1 + 2 * 1);
  EXPECT_EQ(sum.GetLastPeriodBytes(), 2 * 4500);
  EXPECT_EQ(sum.GetLastPeriodItems(), 2 * 3);

  sum.Reset();
  EXPECT_EQ(sum.GetTotalBytes(), 0);
  EXPECT_EQ(sum.GetTotalItems(), 0);
  EXPECT_EQ(sum.GetLastPeriodBytes(), 0);
  EXPECT_EQ(sum.GetPeriodItems(), 0);
}

TEST(PeriodicSummary, HugePeriodsWrapInsteadOfTrapping) {
  CPeriodicSummary summary;
  summary.Count(INT_MAX);
  summary.Count(INT_MAX);
  EXPECT_EQ(summary.GetTotalBytes(), 2LL * INT_MAX);
  // Twice 2147483647 is 4294967294, which the 64-bit total holds. The period's bytes are kept to
  // 32 bits, where the same pattern reads as -2.
  EXPECT_EQ(summary.GetPeriodBytes(), -2);
}

// The lock-free sibling gives the plain counter's figures for the same
// counts, period ends, wrap-arounds and resets.
TEST(PeriodicSummary, ConcurrentSummaryGivesThePlainFigures) {
  // A step: a count of that many bytes, or -1 a period's end, -2 a reset.
  const std::vector<std::vector<int>> vCases = {
      {1500, 1500, 1500, -1, 100},
      {INT_MAX, INT_MAX, -1, INT_MAX, 7},
      {40, -1, -1, 60, -2, 5, -1},
      {},
  };
  // The second case wraps in both periods: the first ends at -2 and the running one stands at
  // 2147483647 + 7, read as -2147483642. The third ends two periods in a row, so an empty period
  // replaces the last one, then resets in mid-period. The empty case compares fresh counters.
  for (const auto& vSteps : vCases) {
    CPeriodicSummary plain;
    CConcurrentPeriodicSummary concurrent;
    for (int iStep : vSteps) {
      if (iStep == -1) {
        plain.HandlePeriodComplete();
        concurrent.HandlePeriodComplete();
      } else if (iStep == -2) {
        plain.Reset();
        concurrent.Reset();
      } else {
        plain.Count(iStep);
        concurrent.Count(iStep);
      }
    }
    const CPeriodicSummary copy = concurrent.Get();
    EXPECT_EQ(copy.GetTotalBytes(), plain.GetTotalBytes());
    EXPECT_EQ(copy.GetTotalItems(), plain.GetTotalItems());
    EXPECT_EQ(copy.GetPeriodBytes(), plain.GetPeriodBytes());
    EXPECT_EQ(copy.GetPeriodItems(), plain.GetPeriodItems());
    EXPECT_EQ(copy.GetLastPeriodBytes(), plain.GetLastPeriodBytes());
    EXPECT_EQ(copy.GetLastPeriodItems(), plain.GetLastPeriodItems());
  }
}

// A disconnectable that counts what is done to it and notes, when it is
// disconnected, the order and whether its owner's set was already empty.
class CFakeConnection : public IDisconnectable {
 public:
  // The count never deletes the object. The fakes are locals of the tests, so their counters can
  // still be read after the set or vector has let go of them.
  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }
  void Disconnect() override {
    ++m_iDisconnects;
    if (m_pOwner) m_bOwnerEmptyAtDisconnect = m_pOwner->IsEmpty();
    if (m_pOrder) m_pOrder->push_back(this);
  }
  int m_iRefs = 0;
  int m_iDisconnects = 0;
  CDisconnectablesSet* m_pOwner = nullptr;
  bool m_bOwnerEmptyAtDisconnect = false;
  std::vector<CFakeConnection*>* m_pOrder = nullptr;
};

TEST(DisconnectablesSet, SecondAddOfTheSameObjectChangesNothing) {
  CFakeConnection c;
  {
    CDisconnectablesSet set;
    set.AddConnection(&c);
    set.AddConnection(&c);
    set.AddConnection(nullptr);
    // The set takes one reference, on the first add. A second one here would never be given back,
    // and the null pointer is ignored.
    EXPECT_EQ(c.m_iRefs, 1);
    CDisconnectablesVector v;
    set.ToVector(v);
    EXPECT_EQ(v.size(), 1u);
    EXPECT_TRUE(set.IsEmpty());
    EXPECT_EQ(c.m_iRefs, 1);  // the reference moved into the vector
  }
  EXPECT_EQ(c.m_iRefs, 0);
  EXPECT_EQ(c.m_iDisconnects, 0);  // the vector only released it
}

TEST(DisconnectablesSet, DestroyingDisconnectsEachOnceInAddressOrderAfterEmptying) {
  CFakeConnection ac[3];
  std::vector<CFakeConnection*> vOrder;
  {
    CDisconnectablesSet set;
    // Added out of order on purpose: array elements have rising addresses, so the expected order
    // 0, 1, 2 cannot come from the order of adding.
    for (CFakeConnection* p : {&ac[2], &ac[0], &ac[1]}) {
      p->m_pOwner = &set;
      p->m_pOrder = &vOrder;
      set.AddConnection(p);
    }
  }
  EXPECT_EQ(vOrder, (std::vector<CFakeConnection*>{&ac[0], &ac[1], &ac[2]}));
  for (CFakeConnection& c : ac) {
    EXPECT_EQ(c.m_iDisconnects, 1);
    EXPECT_EQ(c.m_iRefs, 0);
    // The set is emptied before the first Disconnect call, so an object that looks at its owner
    // from inside that call finds nothing left there, even while others still wait their turn.
    EXPECT_TRUE(c.m_bOwnerEmptyAtDisconnect);
  }
}

TEST(DisconnectablesSet, DisconnectEverythingLeavesAReusableSet) {
  CFakeConnection a, b;
  CDisconnectablesSet set;
  set.AddConnection(&a);
  set.DisconnectEverything();
  EXPECT_TRUE(set.IsEmpty());
  EXPECT_EQ(a.m_iDisconnects, 1);
  EXPECT_EQ(a.m_iRefs, 0);
  set.AddConnection(&b);
  // An object that was disconnected and released may be added again and gets a fresh reference.
  // The second of the two calls below finds an empty set, so the counts stay at 2 and 1.
  set.AddConnection(&a);
  EXPECT_EQ(a.m_iRefs, 1);
  set.DisconnectEverything();
  set.DisconnectEverything();
  EXPECT_EQ(a.m_iDisconnects, 2);
  EXPECT_EQ(b.m_iDisconnects, 1);
  EXPECT_EQ(b.m_iRefs, 0);
}

TEST(DisconnectablesVector, KeepsThreeInsideAndReleasesAll) {
  // Tells whether the elements lie within the bytes of the vector object itself, that is, in its
  // built-in room and not on the heap.
  auto IsInside = [](const CDisconnectablesVector& v) {
    const char* p = reinterpret_cast<const char*>(v.data());
    const char* pObject = reinterpret_cast<const char*>(&v);
    return p >= pObject && p < pObject + sizeof(v);
  };
  CFakeConnection ac[5];
  std::vector<CFakeConnection*> vOrder;
  {
    CDisconnectablesSet set;
    for (CFakeConnection& c : ac) {
      c.m_pOrder = &vOrder;
      set.AddConnection(&c);
    }
    CDisconnectablesVector vSmall;
    vSmall.reserve(3);
    EXPECT_TRUE(IsInside(vSmall));

    CDisconnectablesVector v;
    set.ToVector(v);
    EXPECT_FALSE(IsInside(v));
    ASSERT_EQ(v.size(), 5u);
    // Disconnecting through the vector keeps both the elements and their references. ReleaseAll
    // then drops the references and empties it, so the destructors at the end of the block have
    // nothing left to disconnect or release.
    v.DisconnectEverything();
    EXPECT_EQ(vOrder.size(), 5u);
    for (CFakeConnection& c : ac) EXPECT_EQ(c.m_iRefs, 1);
    v.ReleaseAll();
    EXPECT_TRUE(v.empty());
    for (CFakeConnection& c : ac) EXPECT_EQ(c.m_iRefs, 0);
  }
  for (CFakeConnection& c : ac) EXPECT_EQ(c.m_iDisconnects, 1);
}

TEST(DisconnectablesVector, GrowsFromInsideToTheHeapAndKeepsItsElements) {
  CFakeConnection ac[4];
  CDisconnectablesVector v;
  for (int i = 0; i < 4; ++i) {
    // push_back takes no reference of its own, yet the vector releases each element when
    // destroyed, so every pointer has to bring one with it.
    ac[i].AddRef();
    v.push_back(&ac[i]);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], &ac[i]);
  // The room inside is free again and serves the next small vector's first
  // allocation only, which a copy of the allocator never shares.
  PredictedAllocator<int, 3> alloc;
  int* p1 = alloc.allocate(3);
  // The room is taken by p1, so this second request has to be met elsewhere although 2 elements
  // would fit.
  int* p2 = alloc.allocate(2);
  EXPECT_NE(p1, p2);
  PredictedAllocator<int, 3> copy(alloc);
  EXPECT_FALSE(copy.IsRoomInUse());
  EXPECT_TRUE(alloc.IsRoomInUse());
  alloc.deallocate(p2, 2);
  // Giving back p1, the block that lies in the room, is what makes the room free again.
  alloc.deallocate(p1, 3);
  EXPECT_FALSE(alloc.IsRoomInUse());
}

}  // namespace
