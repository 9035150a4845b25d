// The python monitor (tests/messaging/hub/xml_monitor.py) as a test drives
// it: started on a hub's port of 127.0.0.1 with a login and the messages
// it sends, its received bytes kept in a file of its own temporary folder.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"
#include "support/transport/socket_test_support.h"

namespace vrxtest {

// A port of 127.0.0.1 free for TCP and UDP a moment ago. It lies below the
// system's range of ephemeral ports, so that no outgoing connection of a
// test running beside this one takes it before the caller binds it, and
// each process begins its walk at a place of its own.
inline int FreeTcpPort() {
  constexpr unsigned kFirst = 12000, kCount = 20000;
  static std::atomic<unsigned> s_uNext{static_cast<unsigned>(getpid()) * 7919u};
  for (int iTry = 0; iTry < 500; ++iTry) {
    const int iPort = static_cast<int>(kFirst + s_uNext.fetch_add(1) % kCount);
    int iBound = iPort;
    const int iTcp = BindLoopback(SOCK_STREAM, iBound);
    if (iTcp < 0) continue;
    iBound = iPort;
    const int iUdp = BindLoopback(SOCK_DGRAM, iBound);
    close(iTcp);
    if (iUdp < 0) continue;
    close(iUdp);
    return iPort;
  }
  int iPort = 0;
  const int iSocket = BindLoopback(SOCK_STREAM, iPort);
  if (iSocket >= 0) close(iSocket);
  return iPort;
}

// The children of a message text a hub built: what the python peer wraps
// in its own message.
inline std::string Children(const std::string& sMessage) {
  const size_t nOpen = sMessage.find('>', sMessage.find("<vrx:Message"));
  const size_t nClose = sMessage.rfind("</vrx:Message>");
  if (nOpen == std::string::npos || nClose == std::string::npos || nClose < nOpen) return "";
  return sMessage.substr(nOpen + 1, nClose - nOpen - 1);
}

// The python monitor: started on the hub's port, its received bytes in a
// file; it ends when the hub closes its connection (or is killed when the
// test is done with it first).
class CXmlMonitor {
 public:
  CXmlMonitor() = default;
  CXmlMonitor(const CXmlMonitor&) = delete;
  CXmlMonitor& operator=(const CXmlMonitor&) = delete;
  bool Start(int iPort, const std::string& sUser, const std::string& sPassword,
             const std::vector<std::string>& vExtra = {}) {
    std::vector<std::string> vArgs = {"/usr/bin/python3",
                                      std::string(VRX_SOURCE_DIR) + "/tests/messaging/hub/xml_monitor.py",
                                      std::to_string(iPort),
                                      Narrow(mu::g_wszSystemNamespaceURI),
                                      sUser,
                                      sPassword,
                                      m_temp.File("received")};
    vArgs.insert(vArgs.end(), vExtra.begin(), vExtra.end());
    m_pid = SpawnWithOutput(vArgs, m_temp.File("stdout"));
    return m_pid > 0;
  }
  ~CXmlMonitor() {
    if (m_pid <= 0) return;
    int iStatus = 0;
    if (waitpid(m_pid, &iStatus, WNOHANG) == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &iStatus, 0);
    }
  }
  bool Started() const { return m_pid > 0; }
  std::string Received() const { return ReadFile(m_temp.File("received")); }
  bool Has(const std::string& sMarker) const { return Received().find(sMarker) != std::string::npos; }
  // The message that holds back the messages after it until Go (sName).
  std::string Wait(const std::string& sName) const { return "@WAIT=" + m_temp.File("go-" + sName); }
  void Go(const std::string& sName) const { WriteFile(m_temp.File("go-" + sName), ""); }

 private:
  TempDir m_temp;
  pid_t m_pid = -1;
};

}  // namespace vrxtest
