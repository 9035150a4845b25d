// The resource limits page through the running extension: the pool options
// for an injected memory size, the refusals (among them a pool or a thread
// count one GET would otherwise make the unit spend its memory or threads
// on), a pool and a connection limit that reach the hub and the settings,
// and a thread count changed by a job of the sending scheduler that has
// the new "VRX Polling" threads running before the browser's answer leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "admin/pages/ResourceLimitsPages.h"
#include "core/SystemFunctions.h"
#include "core/TextHelpers.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "support/admin/admin_rig.h"
#include "support/admin/sending_thread.h"

namespace {

// The tests check the limits from two sides: the option functions are called directly, while the
// pages are asked for by a Python script and the hub and the stored settings are then read from
// C++. The fixture builds a new rig for each test, so hub, settings and saver state carry over
// between scripts of one test but not to the next test. A script's printed lines are compared as
// one string, so the order of its requests is part of the expectation.
constexpr long long kMiB = 1048576;

// The expected maxima are the memory divided by 1600 bytes, rounded down, with 20000 as the floor:
// 256 MiB is 268435456 bytes and gives 167772, while 16 MiB would give 10485 and is raised to
// 20000. The options follow 1, 2, 5 steps and stop at the last step not above the maximum, so
// 167772 ends at 100000. The 320000000 case lands exactly on 200000 and shows that a step equal to
// the maximum is kept.
TEST(PacketsPoolOptions, EndAtTheMemorysWorthOfPacketsButNeverBelow20000) {
  struct SCase {
    long long llMemory;
    int iMax;
    int iLast;
  };
  const SCase kCases[] = {{256 * kMiB, 167772, 100000}, {16 * kMiB, 20000, 20000}, {0, 20000, 20000},
                          {320000000, 200000, 200000}, {8000 * kMiB, 5242880, 5000000}};
  for (const SCase& c : kCases) {
    EXPECT_EQ(admin::MaxPacketsPoolSize(c.llMemory), c.iMax) << c.llMemory;
    const std::vector<int> vOptions = admin::PacketsPoolOptions(c.llMemory);
    // A fatal check, because back() on an empty vector is undefined.
    ASSERT_FALSE(vOptions.empty());
    EXPECT_EQ(vOptions.back(), c.iLast) << c.llMemory;
  }
  const std::vector<int> vWanted = {1000, 2000, 5000, 10000, 20000, 50000, 100000};
  EXPECT_EQ(admin::PacketsPoolOptions(256 * kMiB), vWanted);
  // The byte text comes from the same helper, so this pins the amount, 5000 times 1600 bytes, and
  // not how the helper formats it.
  std::string sBytes;
  mu::GetByteCountString(8000000ULL, sBytes);
  EXPECT_EQ(admin::PacketsPoolOptionText(5000), "5000 - " + sBytes);
}

class AdminResourceLimits : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no script is run against a rig that
  // did not start.
  void SetUp() override { ASSERT_TRUE(m_rig.Started()); }
  void TearDown() override { Hub()->SetSendingContextProvider(nullptr); }
  // The script gets this process's pid because the threads it counts belong to the unit running
  // here, not to the interpreter. A thread may end between the glob and the open, hence the
  // ignored OSError. polling_settles tries 2000 times with 10 ms pauses, about 20 seconds, and
  // then returns the last count, so a wrong number shows up in the output instead of hanging the
  // test.
  std::string Python(const std::string& sScript) {
    return vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) +
                                  "pid = " + std::to_string(getpid()) + "\n"
                                  "import glob, time\n"
                                  "def polling():\n"
                                  "    n = 0\n"
                                  "    for f in glob.glob('/proc/%d/task/*/comm' % pid):\n"
                                  "        try:\n"
                                  "            n += open(f).read().strip() == 'VRX Polling'\n"
                                  "        except OSError:\n"
                                  "            pass\n"
                                  "    return n\n"
                                  "def polling_settles(n):\n"
                                  "    # a new thread names itself as it starts\n"
                                  "    for i in range(2000):\n"
                                  "        if polling() == n: return n\n"
                                  "        time.sleep(0.01)\n"
                                  "    return polling()\n" +
                                  sScript,
                              std::to_string(m_rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
  }
  CMessagingProtocolManagement* Hub() { return m_rig.Web().Hub(); }
  CServerAdminSettings Settings() { return m_rig.Extension()->GetParamsStorage()->GetSettings(); }

  vrxtest::CAdminRig m_rig{1};
};

TEST_F(AdminResourceLimits, RefusalsChangeNothingAndTheUnitKeepsServing) {
  const int iPool = Hub()->GetBinaryPacketsPoolSize();
  const int iConnection = Hub()->GetConnectionPacketsPoolSize();
  // 2147483647 still fits an int and is refused for being above the pool maximum, while
  // 99999999999 does not fit at all. The last request has a valid count but no sending context
  // provider was set, so it gets past the checks and ends with the scheduler problem, leaving one
  // polling thread.
  const std::string sOut = Python(
      "for q in ('set_packets_pool_size', 'set_packets_pool_size?size=0', 'set_packets_pool_size?size=-5',\n"
      "          'set_packets_pool_size?size=2147483647', 'set_packets_pool_size?size=99999999999',\n"
      "          'set_connection_pool_size?size=0', 'set_connection_pool_size?size=x',\n"
      "          'set_num_input_threads', 'set_num_input_threads?num=0', 'set_num_input_threads?num=10000',\n"
      "          'set_num_input_threads?num=1'):\n"
      "    print(error(s.get(base + q)))\n"
      "print(polling(), 'Resource Limits' in s.get(base + 'resource_limits').text)\n");
  EXPECT_EQ(sOut,
            "Invalid packets pool size\nInvalid packets pool size\nInvalid packets pool size\n"
            "Invalid packets pool size\nInvalid packets pool size\nInvalid connection packets pool size\n"
            "Invalid connection packets pool size\nInvalid number of input threads\n"
            "Invalid number of input threads\nInvalid number of input threads\n"
            "problem: scheduler not found\n1 True\n");
  EXPECT_EQ(Hub()->GetBinaryPacketsPoolSize(), iPool);
  EXPECT_EQ(Hub()->GetConnectionPacketsPoolSize(), iConnection);
  // Only the last one passed its checks: the thread count was saved.
  EXPECT_EQ(Settings().m_iInputThreads, 1);
  EXPECT_EQ(Settings().m_iPacketsPoolSize, CServerAdminSettings().m_iPacketsPoolSize);
}

TEST_F(AdminResourceLimits, PoolAndConnectionLimitReachTheHubAndTheSettings) {
  // The pool is set first because the connection limit is compared with it: 300 is below 5000 and
  // is taken, 5000 is not. The page still shows 300 afterwards, so it displays the hub's value and
  // not the stored one. The search takes the first selected option on the page, which must
  // therefore be the pool's and not the thread count's.
  const std::string sOut = Python(
      "print(error(s.get(base + 'set_packets_pool_size?size=5000')))\n"
      "r = s.get(base + 'resource_limits')\n"
      "print(re.search(\"<option value='(\\\\d+)' selected='true'>\", r.text).group(1))\n"
      "print(error(s.get(base + 'set_connection_pool_size?size=300')))\n"
      "print(\"id='connection_pool_size' value='300'\" in s.get(base + 'resource_limits').text)\n"
      "print(error(s.get(base + 'set_connection_pool_size?size=5000')))\n"
      "print(\"id='connection_pool_size' value='300'\" in s.get(base + 'resource_limits').text)\n");
  EXPECT_EQ(sOut, "ok resource_limits\n5000\nok resource_limits\nTrue\nok resource_limits\nTrue\n");
  EXPECT_EQ(Hub()->GetBinaryPacketsPoolSize(), 5000);
  EXPECT_EQ(Hub()->GetCurrentBinaryPacketsPoolSize(), 5000);
  EXPECT_EQ(Hub()->GetConnectionPacketsPoolSize(), 300);
  // A limit not below the pool is stored but not taken by the hub.
  EXPECT_EQ(Settings().m_iConnectionPacketsPoolSize, 5000);
  EXPECT_EQ(Settings().m_iPacketsPoolSize, 5000);

  // With saving made to fail, the hub keeps 5000, so a new size must be saved before it is
  // applied. The thread request reports the save failure although no scheduler is set, which shows
  // that saving also comes before the scheduler is looked up.
  m_rig.Saver().m_bFail.store(true);
  EXPECT_EQ(Python("print(error(s.get(base + 'set_packets_pool_size?size=10000')))\n"
                   "print(error(s.get(base + 'set_num_input_threads?num=1')))\n"),
            "Settings could not be saved\nSettings could not be saved\n");
  EXPECT_EQ(Hub()->GetBinaryPacketsPoolSize(), 5000);
}

TEST_F(AdminResourceLimits, NewInputThreadsRunBeforeTheAnswerLeaves) {
  if (mu::GetNumProcessors() < 2) GTEST_SKIP() << "one processor";
  vrxtest::CSendingThread sending;
  Hub()->SetSendingContextProvider(&sending);
  // Python evaluates the print arguments from left to right, so counting starts after the answer
  // has arrived. Going from 1 to 2 and back to 1 covers both starting an extra thread and ending
  // one.
  const std::string sOut = Python(
      "print(polling(), \"<option value='1' selected='true'>1</option>\" in s.get(base + 'resource_limits').text)\n"
      "print(error(s.get(base + 'set_num_input_threads?num=2')), polling_settles(2))\n"
      "print(\"<option value='2' selected='true'>2</option>\" in s.get(base + 'resource_limits').text)\n"
      "print(error(s.get(base + 'set_num_input_threads?num=1')), polling_settles(1))\n");
  EXPECT_EQ(sOut, "1 True\nok resource_limits 2\nTrue\nok resource_limits 1\n");
  EXPECT_EQ(Hub()->GetNumInputThreads(), 1);
  EXPECT_EQ(Settings().m_iInputThreads, 1);
}

}  // namespace
