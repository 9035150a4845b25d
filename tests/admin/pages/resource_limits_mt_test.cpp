// The resource limits changed while the unit serves: input threads stopped
// and started again by the sending scheduler's job, and the packets pool
// rebuilt, while other browsers keep asking for pages. Every request is
// answered and the unit ends with the last count and size asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/Scheduler.h"
#include "core/SystemFunctions.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "support/admin/admin_rig.h"
#include "support/admin/sending_thread.h"

namespace {

TEST(AdminResourceLimitsThreads, InputThreadsAndThePoolChangeWhileRequestsAreServed) {
  if (mu::GetNumProcessors() < 2) GTEST_SKIP() << "one processor";
  vrxtest::CSendingThread sending;
  {
    vrxtest::CAdminRig rig(1);
    ASSERT_TRUE(rig.Started());
    rig.Web().Hub()->SetSendingContextProvider(&sending);
    const std::string sOut = vrxtest::RunPython(
        std::string(vrxtest::kAdminPagesPrelude) +
            "import threading\n"
            "answered = []\n"
            "def browse():\n"
            "    b = requests.Session()\n"
            "    b.cookies.update(s.cookies)\n"
            "    n = 0\n"
            "    for i in range(15):\n"
            "        n += 'Traffic Summary' in b.get(base + 'traffic_summary', timeout=60).text\n"
            "    answered.append(n)\n"
            "browsers = [threading.Thread(target=browse) for i in range(3)]\n"
            "for t in browsers: t.start()\n"
            "changes = []\n"
            "for num, size in ((2, 3000), (1, 5000), (2, 4000)):\n"
            "    changes.append(error(s.get(base + 'set_num_input_threads?num=%d' % num, timeout=60)))\n"
            "    changes.append(error(s.get(base + 'set_packets_pool_size?size=%d' % size, timeout=60)))\n"
            "for t in browsers: t.join()\n"
            "print(answered, sorted(set(changes)))\n",
        std::to_string(rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
    EXPECT_EQ(sOut, "[15, 15, 15] ['ok resource_limits']\n");
    EXPECT_EQ(rig.Web().Hub()->GetNumInputThreads(), 2);
    EXPECT_EQ(rig.Web().Hub()->GetBinaryPacketsPoolSize(), 4000);
    rig.Web().Hub()->SetSendingContextProvider(nullptr);
  }
}

}  // namespace
