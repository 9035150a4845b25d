// One run of a python3 device peer (tests/e2e/backup_device_peer.py,
// tests/support/e2e/web_device_peer.py) against the running unit, killed
// when the object goes, whichever way the test leaves.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace vrxtest {

class CDevicePeerRun {
 public:
  // Runs the script (a path under the source tree) with the unit's
  // messaging port, the namespace, the device ID and password, then
  // vMore; what it prints goes to sOutput.
  CDevicePeerRun(const std::string& sScript, int iPort, const std::string& sDevice, const std::string& sPassword,
                 const std::vector<std::string>& vMore, const std::string& sOutput)
      : m_pid(SpawnWithOutput(Arguments(sScript, iPort, sDevice, sPassword, vMore), sOutput)) {}
  ~CDevicePeerRun() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    (void)waitpid(m_pid, nullptr, 0);
  }
  CDevicePeerRun(const CDevicePeerRun&) = delete;
  CDevicePeerRun& operator=(const CDevicePeerRun&) = delete;

  bool Started() const { return m_pid > 0; }

 private:
  static std::vector<std::string> Arguments(const std::string& sScript, int iPort, const std::string& sDevice,
                                            const std::string& sPassword, const std::vector<std::string>& vMore) {
    std::vector<std::string> v = {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/" + sScript,
                                  std::to_string(iPort), Narrow(mu::g_wszSystemNamespaceURI), sDevice, sPassword};
    v.insert(v.end(), vMore.begin(), vMore.end());
    return v;
  }

  const pid_t m_pid;
};

}  // namespace vrxtest
