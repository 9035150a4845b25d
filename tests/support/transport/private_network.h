// Test helper: runs part of a test on a thread of its own inside a fresh
// network namespace whose one link, loopback, it brings up. Sockets that the
// code under test binds to every address (a multicast listener's) are then
// reachable from nowhere but that thread's namespace, which goes away with
// the thread once they are closed. Inside it a test may make links and
// addresses of its own with `ip`.
#pragma once

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/test_tools.h"

namespace vrxtest {

// The ip program of iproute2, or null when it is not installed.
inline const char* FindIpProgram() {
  for (const char* sz : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(sz, X_OK) == 0) return sz;
  return nullptr;
}

// Runs `ip` with the arguments (in the calling thread's namespace, which a
// spawned child inherits); true when it exited with 0.
inline bool Ip(const std::vector<std::string>& vArgs) {
  const char* szIp = FindIpProgram();
  if (!szIp) return false;
  std::vector<std::string> vAll = {szIp};
  vAll.insert(vAll.end(), vArgs.begin(), vArgs.end());
  return RunTool(vAll) == 0;
}

// True when the calling thread sees no interface but "lo".
inline bool SeesOnlyLoopback() {
  struct ifaddrs* pList = nullptr;
  if (getifaddrs(&pList) != 0) return false;
  bool bOnly = true;
  for (struct ifaddrs* p = pList; p; p = p->ifa_next)
    if (!p->ifa_name || strcmp(p->ifa_name, "lo") != 0) bOnly = false;
  freeifaddrs(pList);
  return bOnly;
}

// "" once fn has run in the namespace; otherwise why it could not (and fn
// did not run). Gtest assertions in fn are reported as usual.
inline std::string RunInPrivateNetwork(const std::function<void()>& fn) {
  std::string sWhy;
  std::thread worker([&] {
    // Only this thread enters the new namespace.
    if (unshare(CLONE_NEWNET) != 0) {
      sWhy = std::string("cannot make a network namespace: ") + strerror(errno);
      return;
    }
    int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool bUp = iSocket >= 0 && ioctl(iSocket, SIOCGIFFLAGS, &request) == 0;
    if (bUp) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      bUp = ioctl(iSocket, SIOCSIFFLAGS, &request) == 0;
    }
    if (iSocket >= 0) close(iSocket);
    if (!bUp) {
      sWhy = "cannot bring loopback up in the test namespace";
      return;
    }
    fn();
  });
  worker.join();
  return sWhy;
}

// Runs fnScenario in a private network where it may make links with `ip`:
// "" once it ran; otherwise why the test is skipped (no namespace, no ip
// program, or whatever fnScenario put in its sSkip). A namespace that
// holds more than loopback is a failure, and nothing is made there.
inline std::string RunWithLinksInPrivateNetwork(
    const std::function<void(std::string& sSkip)>& fnScenario) {
  std::string sSkip;
  const std::string sWhy = RunInPrivateNetwork([&] {
    if (!FindIpProgram()) {
      sSkip = "the ip program (iproute2) is not installed";
      return;
    }
    if (!SeesOnlyLoopback()) {
      ADD_FAILURE() << "the new network namespace is not empty; nothing was changed";
      return;
    }
    fnScenario(sSkip);
  });
  return sWhy.empty() ? sSkip : sWhy;
}

// A second network namespace held by a thread of its own, for a peer the
// test's namespace reaches over a veth pair: Id is the thread's id (for
// `ip link set LINK netns ID`; -1 when no namespace could be made), Run
// runs fn on that thread, inside the namespace (children it spawns stay
// there), and the namespace goes with the object.
class CNetworkNamespaceThread {
 public:
  CNetworkNamespaceThread() {
    m_thread = std::thread([this] {
      if (unshare(CLONE_NEWNET) != 0) {
        m_tid.set_value(-1);
        return;
      }
      m_tid.set_value(static_cast<long>(syscall(SYS_gettid)));
      for (;;) {
        std::function<bool()> fn = m_work.get_future().get();
        if (!fn) return;
        m_work = std::promise<std::function<bool()>>();
        m_result.set_value(fn());
      }
    });
    m_lId = m_tid.get_future().get();
  }
  ~CNetworkNamespaceThread() {
    if (m_lId > 0) m_work.set_value(nullptr);
    m_thread.join();
  }
  CNetworkNamespaceThread(const CNetworkNamespaceThread&) = delete;
  CNetworkNamespaceThread& operator=(const CNetworkNamespaceThread&) = delete;

  long Id() const { return m_lId; }
  // fn's result; false without a namespace.
  bool Run(const std::function<bool()>& fn) {
    if (m_lId <= 0) return false;
    std::future<bool> result = m_result.get_future();
    m_work.set_value(fn);
    const bool b = result.get();
    m_result = std::promise<bool>();
    return b;
  }

 private:
  std::promise<long> m_tid;
  std::promise<std::function<bool()>> m_work;
  std::promise<bool> m_result;
  long m_lId = -1;
  std::thread m_thread;
};

}  // namespace vrxtest
