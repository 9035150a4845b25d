// Session cookies: sliding 600 s validity, the sweep, logout, and cookie
// texts from the kernel's generator.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "web/http/SessionCookies.h"

namespace {

// Tests the session cookie map on clocks moved by hand, so that 600 s pass without waiting. The
// map reads its time, in microseconds, from the clock given at construction, and a successful
// check restarts a cookie's validity. This clock just returns its field; the one further down also
// runs a callback between reading the time and returning it, which lets a single thread play out
// two overlapping uses.
class CManualClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow; }
  long long m_llNow = 5000000LL;
};

class SessionCookies : public ::testing::Test {
 protected:
  // Declared before the map, which is given its address, so that the clock is built first and
  // destroyed last.
  CManualClock m_clock;
  CStickyPtr<CUserSessionCookiesMap> m_pMap{new AutoDeleteThreadObjectImpl<CUserSessionCookiesMap>(&m_clock)};
};

TEST_F(SessionCookies, UseWithinValidityKeepsTheSessionAlive) {
  std::string sCookie;
  ASSERT_TRUE(m_pMap->CreateCookie(sCookie, L"alice"));
  // Sixteen Base64 characters with two pads stand for ten bytes: 4 groups of 3, less 2.
  EXPECT_EQ(sCookie.size(), 16u);
  EXPECT_EQ(sCookie.substr(14), "==");
  std::wstring wsUser;
  for (int i = 0; i < 5; ++i) {
    // Five such steps make 2995 s, so the later checks pass only if each use restarts the 600 s.
    m_clock.m_llNow += CUserSessionCookiesMap::kValidity - 1000000;  // 599 s
    ASSERT_TRUE(m_pMap->RevalidateCookie(sCookie, wsUser)) << i;
    EXPECT_EQ(wsUser, L"alice");
  }
  // Exactly 600 s is already too old, and the failed check also removes the entry, hence the count
  // of 0.
  m_clock.m_llNow += CUserSessionCookiesMap::kValidity;  // 600 s unused
  EXPECT_FALSE(m_pMap->RevalidateCookie(sCookie, wsUser));
  EXPECT_EQ(m_pMap->GetCount(), 0);
}

TEST_F(SessionCookies, SweepForgetsExpiredSessionsOnly) {
  std::string sOld, sNew;
  ASSERT_TRUE(m_pMap->CreateCookie(sOld, L"old"));
  m_clock.m_llNow += 300000000LL;
  ASSERT_TRUE(m_pMap->CreateCookie(sNew, L"new"));
  m_clock.m_llNow += 300000000LL;  // old: 600 s, new: 300 s
  bool bReschedule = false;
  // The timer's callback is called directly; it must ask to be scheduled again, or sweeping would
  // end after one run.
  m_pMap->TimeToFindExpiredCookies(nullptr, nullptr, 0, bReschedule);
  EXPECT_TRUE(bReschedule);
  // Counted before any check, since a failed check removes an expired entry itself.
  EXPECT_EQ(m_pMap->GetCount(), 1);
  std::wstring wsUser;
  EXPECT_TRUE(m_pMap->RevalidateCookie(sNew, wsUser));
  EXPECT_FALSE(m_pMap->RevalidateCookie(sOld, wsUser));
}

TEST_F(SessionCookies, LogoutAndUnknownValues) {
  std::string sCookie;
  ASSERT_TRUE(m_pMap->CreateCookie(sCookie, L"bob"));
  std::wstring wsUser;
  for (const char* szValue : {"", "AAAAAAAAAAAAAA==", "not a cookie; usid=x", "\xff\xfe"})
    EXPECT_FALSE(m_pMap->RevalidateCookie(szValue, wsUser)) << szValue;
  // Failed lookups neither add entries nor harm bob's.
  EXPECT_EQ(m_pMap->GetCount(), 1);
  m_pMap->ExpireCookie(sCookie);
  EXPECT_FALSE(m_pMap->RevalidateCookie(sCookie, wsUser));
  m_pMap->ExpireCookie("unknown");
}

TEST_F(SessionCookies, CookiesDiffer) {
  std::set<std::string> setCookies;
  for (int i = 0; i < 200; ++i) {
    std::string sCookie;
    ASSERT_TRUE(m_pMap->CreateCookie(sCookie, L"u"));
    setCookies.insert(sCookie);
  }
  EXPECT_EQ(setCookies.size(), 200u);
}

// A clock that once lets another use of a cookie happen between its reading
// and the caller's lock, as a thread switch there does.
class CInterleavingClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override {
    const long long llNow = m_llNow;
    if (m_fnBetween) {
      // Moved out and cleared before the call, because the callback reads this clock again and
      // would otherwise call itself without end.
      std::function<void()> fn = std::move(m_fnBetween);
      m_fnBetween = nullptr;
      fn();
    }
    return llNow;
  }
  long long m_llNow = 5000000LL;
  std::function<void()> m_fnBetween;
};

TEST(SessionCookiesInterleaved, AnEarlierUseLockedLaterDoesNotTakeTheLastUseBack) {
  CInterleavingClock clock;
  CStickyPtr<CUserSessionCookiesMap> pMap(new AutoDeleteThreadObjectImpl<CUserSessionCookiesMap>(&clock));
  std::string sCookie;
  ASSERT_TRUE(pMap->CreateCookie(sCookie, L"alice"));
  const long long llStart = clock.m_llNow;
  std::wstring wsUser;
  bool bLaterUse = false;
  // This use reads the start time; before it locks, another use 500 s on.
  clock.m_fnBetween = [&] {
    clock.m_llNow = llStart + 500000000LL;
    bLaterUse = pMap->RevalidateCookie(sCookie, wsUser);
  };
  // This call returns to the map with the start time after the inner use has stored start + 500 s.
  // Writing the older time over it would make the session 650 s old below, past its 600 s.
  ASSERT_TRUE(pMap->RevalidateCookie(sCookie, wsUser));
  ASSERT_TRUE(bLaterUse);
  // 650 s after the start, 150 s after the last use: still valid.
  clock.m_llNow = llStart + 650000000LL;
  EXPECT_TRUE(pMap->RevalidateCookie(sCookie, wsUser));
  clock.m_llNow += CUserSessionCookiesMap::kValidity;
  EXPECT_FALSE(pMap->RevalidateCookie(sCookie, wsUser));
}

}  // namespace
