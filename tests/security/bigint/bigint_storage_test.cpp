// The big integer's storage rules: the capacity of a new value, the two
// inline areas that keep values of up to 319 digits off the heap (counted by
// a replaced global operator new), expandTo's order, and the capacities that
// copies and assignments keep.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "security/bigint/BigInt.h"

namespace {
std::atomic<long> g_lAllocations{0};
}

// The replacements pair malloc with free themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Every allocation of the program counts; the tests read the difference
// around the code they watch. The replacements are never inlined, so a tool
// that puts its own allocator in their place (memcheck, which another test
// of this program runs) replaces every one of them.
#define VRX_REPLACED __attribute__((noinline, used))
VRX_REPLACED void* operator new(size_t uiSize) {
  g_lAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = malloc(uiSize ? uiSize : 1)) return p;
  throw std::bad_alloc();
}
VRX_REPLACED void* operator new[](size_t uiSize) { return operator new(uiSize); }
VRX_REPLACED void* operator new(size_t uiSize, const std::nothrow_t&) noexcept {
  g_lAllocations.fetch_add(1, std::memory_order_relaxed);
  return malloc(uiSize ? uiSize : 1);
}
VRX_REPLACED void* operator new[](size_t uiSize, const std::nothrow_t& rTag) noexcept {
  return operator new(uiSize, rTag);
}
VRX_REPLACED void operator delete(void* p) noexcept { free(p); }
VRX_REPLACED void operator delete[](void* p) noexcept { free(p); }
VRX_REPLACED void operator delete(void* p, size_t) noexcept { free(p); }
VRX_REPLACED void operator delete[](void* p, size_t) noexcept { free(p); }
VRX_REPLACED void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
VRX_REPLACED void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

namespace {

std::string Digits(size_t n) {
  std::string s(n, '7');
  s[0] = '9';
  return s;
}

class CAllocationCount {
 public:
  CAllocationCount() : m_lStart(g_lAllocations.load()) {}
  long Made() const { return g_lAllocations.load() - m_lStart; }

 private:
  long m_lStart;
};

TEST(BigIntStorage, CapacityOfANewValue) {
  struct SCase {
    size_t uiDigits;
    uint32_t uiCapacity;
  };
  const SCase aCases[] = {{1, 2}, {2, 4}, {10, 17}, {309, 495}, {319, 511}, {320, 513}, {700, 1121}};
  for (const SCase& c : aCases) {
    const std::string s = Digits(c.uiDigits);
    EXPECT_EQ(BigInt(s).Capacity(), c.uiCapacity) << c.uiDigits;
    EXPECT_EQ(BigInt(("-" + s).c_str()).Capacity(), c.uiCapacity) << c.uiDigits;
  }
  EXPECT_EQ(BigInt().Capacity(), 10u);
  EXPECT_EQ(BigInt("-000").Capacity(), 2u);
  EXPECT_EQ(BigInt(4294967295UL).Capacity(), 17u);
  EXPECT_EQ(BigInt(7UL).Capacity(), 2u);
}

TEST(BigIntStorage, ValuesUpTo319DigitsStayInline) {
  // The texts are made first: a long std::string is on the heap itself.
  const std::string s319 = Digits(319), s320 = Digits(320), s155 = Digits(155);
  // The thread's function-state record is allocated on its first traced
  // call, once per thread: made here, before the count.
  (void)(BigInt("7") / BigInt("2"));
  {
    CAllocationCount count;
    BigInt a(s319.c_str());
    BigInt b(a);
    BigInt c;
    c = a;
    BigInt d(4294967295UL);
    EXPECT_TRUE(a.IsInline() && b.IsInline() && c.IsInline() && d.IsInline());
    // Arithmetic on 1024-bit sized values: sums, products up to 512
    // digits, division and remainder.
    BigInt e(s155.c_str());
    BigInt f = e * e + a - d;
    BigInt g = f / e;
    BigInt h = f % e;
    EXPECT_TRUE(f.IsInline() && g.IsInline() && h.IsInline());
    EXPECT_EQ(count.Made(), 0);
  }
  CAllocationCount count;
  BigInt big(s320.c_str());
  EXPECT_FALSE(big.IsInline());
  EXPECT_EQ(count.Made(), 1);
}

TEST(BigIntStorage, ExpandToMovesAreaAToAreaBWithoutTheHeap) {
  BigInt bi(Digits(300).c_str());  // capacity 481, area A
  ASSERT_TRUE(bi.IsInline());
  const std::string sBefore = bi.ToString();
  CAllocationCount count;
  bi.expandTo(512);
  EXPECT_EQ(bi.Capacity(), 512u);
  EXPECT_TRUE(bi.IsInline());
  // Growing within 512 digits by arithmetic stays inline too.
  bi.shiftLeft(150);
  EXPECT_TRUE(bi.IsInline());
  EXPECT_EQ(bi.Length(), 450u);
  bi.shiftRight(150);
  EXPECT_EQ(count.Made(), 0);
  EXPECT_EQ(bi.ToString(), sBefore);
  // Past 512 digits the heap takes over, and back again when asked.
  CAllocationCount countHeap;
  bi.expandTo(600);
  EXPECT_FALSE(bi.IsInline());
  EXPECT_EQ(countHeap.Made(), 1);
  bi.expandTo(400);
  EXPECT_TRUE(bi.IsInline());
  EXPECT_EQ(bi.ToString(), sBefore);
  // A capacity below the length keeps every digit.
  bi.expandTo(3);
  EXPECT_EQ(bi.Capacity(), 300u);
  EXPECT_EQ(bi.ToString(), sBefore);
}

TEST(BigIntStorage, CopiesAndAssignmentsKeepCapacityBetweenLengthPlus2And4TimesLength) {
  // Copy: the source's capacity while it lies in [length + 2, 4 x length].
  BigInt a(Digits(10).c_str());  // capacity 17
  a.expandTo(40);
  EXPECT_EQ(BigInt(a).Capacity(), 40u);
  a.expandTo(41);
  EXPECT_EQ(BigInt(a).Capacity(), 17u);  // above 4 x 10: replaced
  a.expandTo(11);
  EXPECT_EQ(BigInt(a).Capacity(), 17u);  // below 10 + 2: replaced
  a.expandTo(12);
  EXPECT_EQ(BigInt(a).Capacity(), 12u);

  // Assignment: the target's own capacity under the same rule.
  BigInt t(Digits(20).c_str());  // capacity 33
  t = BigInt(Digits(10).c_str());
  EXPECT_EQ(t.Capacity(), 33u);
  t = BigInt(Digits(8).c_str());  // 33 > 4 x 8
  EXPECT_EQ(t.Capacity(), 13u);
  t = BigInt(Digits(12).c_str());  // 13 < 12 + 2
  EXPECT_EQ(t.Capacity(), 20u);
  EXPECT_EQ(t.ToString(), Digits(12));
  // An assignment that replaces its storage gives the old area back first.
  BigInt u(Digits(300).c_str());
  const std::string s310 = Digits(310), s100 = Digits(100);
  CAllocationCount count;
  u.expandTo(500);
  u = BigInt(s310.c_str());
  EXPECT_TRUE(u.IsInline());
  u = BigInt(s100.c_str());
  EXPECT_TRUE(u.IsInline());
  EXPECT_EQ(count.Made(), 0);
  EXPECT_EQ(u.ToString(), Digits(100));
}

}  // namespace
