// Test support for the links tests that run in namespaces of their own: a
// child process does the work (and unshares), the test waits for it; the
// DHCP client's script recording each event, bind-mounted over the
// machine's in the child's private mount namespace.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_root.h"
#include "support/test_tools.h"

namespace vrxtest {

// The exit status a child gives when the kernel refuses a namespace.
constexpr int kNamespaceSkipped = 77;

// Runs fn(folder) in a child; its status 0 passes, kNamespaceSkipped skips,
// anything else fails with the folder's "report" file.
inline void ExpectChildPasses(const std::function<int(const std::string&)>& fn) {
  TempDir out;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(fn(out.Path()));
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(iStatus));
  if (WEXITSTATUS(iStatus) == kNamespaceSkipped) GTEST_SKIP() << "no namespace here";
  EXPECT_EQ(WEXITSTATUS(iStatus), 0) << ReadFile(out.File("report"));
}

// In a private mount namespace: the udhcpc script that takes the address
// and appends "<event> <address>" to sOut/events. 0, kNamespaceSkipped when
// the mount is refused, 2 when the script cannot be written.
inline int BindRecordingDHCPScript(const std::string& sOut) {
  const std::string sScript = sOut + "/default.script";
  // The address first, then the event the test waits for.
  if (!WriteFile(sScript, "#!/bin/sh\n[ \"$1\" = bound ] && ip addr add $ip/${mask:-24} dev $interface\n"
                          "echo \"$1 $ip\" >> " + sOut + "/events\nexit 0\n") ||
      chmod(sScript.c_str(), 0755) != 0)
    return 2;
  if (mount(sScript.c_str(), "/etc/udhcpc/default.script", nullptr, MS_BIND, nullptr) != 0) return kNamespaceSkipped;
  return 0;
}

}  // namespace vrxtest
