// Thread objects that never run, and the real-time thread attributes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include "core/SimpleThread.h"

namespace {

class CIdle : public CSimpleThread {
 public:
  int ThreadMain(void*) override { return 0; }
};

TEST(SimpleThreadObject, NeverStartedHasNothingToReport) {
  CIdle idle;
  char ac[64] = "x";
  EXPECT_EQ(idle.WriteStateReport(ac, sizeof ac), 0);
  EXPECT_STREQ(ac, "x");
  EXPECT_EQ(idle.GetThreadID(), 0u);
  EXPECT_EQ(idle.GetLastError(), 0);
}

TEST(PosixThreadAttributes, FifoSchedulingWithA32KiBStack) {
  ASSERT_TRUE(g_PosixThreadAttributes.Initialize());
  const pthread_attr_t* pAttr = g_PosixThreadAttributes.Get();
  ASSERT_NE(pAttr, nullptr);
  int iValue = -1;
  EXPECT_EQ(pthread_attr_getinheritsched(pAttr, &iValue), 0);
  EXPECT_EQ(iValue, PTHREAD_EXPLICIT_SCHED);
  EXPECT_EQ(pthread_attr_getschedpolicy(pAttr, &iValue), 0);
  EXPECT_EQ(iValue, SCHED_FIFO);
  size_t nStack = 0;
  EXPECT_EQ(pthread_attr_getstacksize(pAttr, &nStack), 0);
  EXPECT_EQ(nStack, 0x8000u);
  EXPECT_TRUE(g_PosixThreadAttributes.Initialize()) << "again";
}

}  // namespace
