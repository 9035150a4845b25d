// A child process's own network and mount namespaces for the interface
// configuration tests: the routing tables named after the interfaces given
// to "ip" by an rt_tables file bind-mounted on /etc/iproute2, the links made
// with a shell command, and the machine's "ip" linked into the unit root's
// /sbin for the unit's own commands (run with the real machine's actions).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/SystemActions.h"
#include "core/UnitPaths.h"
#include "support/test_tools.h"

namespace vrxtest {

// The child's exit status when the kernel refuses a namespace.
constexpr int kNamespaceSkipped = 77;

inline int NamespaceShell(const std::string& sCommand) { return system(sCommand.c_str()) == 0 ? 0 : 1; }

// 0 once inside with the links made; kNamespaceSkipped, or 2 for a failure
// of the test's own files. sTables: extra rt_tables lines ("104 usb0\n").
inline int EnterUnitNetworkNamespaces(const std::string& sOut, const std::string& sTables,
                                      const std::string& sMakeLinks) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return kNamespaceSkipped;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNamespaceSkipped;
  const std::string sConf = sOut + "/iproute2";
  if (mkdir(sConf.c_str(), 0755) != 0) return 2;
  if (!WriteFile(sConf + "/rt_tables", "255 local\n254 main\n253 default\n0 unspec\n" + sTables)) return 2;
  if (mount(sConf.c_str(), "/etc/iproute2", nullptr, MS_BIND, nullptr) != 0) return kNamespaceSkipped;
  if (NamespaceShell("ip link set lo up && " + sMakeLinks) != 0) return kNamespaceSkipped;
  // The unit's "ip" is the machine's.
  const std::string sSbin = mu::UnitPath(std::string("/sbin"));
  (void)mkdir(sSbin.c_str(), 0755);
  (void)unlink((sSbin + "/ip").c_str());
  if (symlink("/sbin/ip", (sSbin + "/ip").c_str()) != 0) return 2;
  (void)mu::SetSystemActions(nullptr);
  return 0;
}

// Runs fnChild (its exit status the child's) in a forked child; the
// child's exit status, -1 when it did not exit.
template <class F>
int RunChild(F fnChild) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(fnChild());
  int iStatus = 0;
  if (waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus)) return -1;
  return WEXITSTATUS(iStatus);
}

}  // namespace vrxtest
