// One run of the python3 device peer of the recordings backup
// (tests/e2e/backup_device_peer.py) against the running unit; killed when
// the object goes, whichever way the test leaves.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "core/XmlDocument.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace vrxtest {

class CBackupPeerRun {
 public:
  // Registers as sDevice with sPassword on the unit's messaging port; its
  // files and what it receives are in sFolder (see the script).
  CBackupPeerRun(int iPort, const std::string& sDevice, const std::string& sPassword, const std::string& sFolder)
      : m_pid(SpawnWithOutput({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/backup_device_peer.py",
                               std::to_string(iPort), Narrow(mu::g_wszSystemNamespaceURI), sDevice, sPassword,
                               sFolder},
                              sFolder + "/stdout")) {}
  ~CBackupPeerRun() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    (void)waitpid(m_pid, nullptr, 0);
  }
  CBackupPeerRun(const CBackupPeerRun&) = delete;
  CBackupPeerRun& operator=(const CBackupPeerRun&) = delete;

  bool Started() const { return m_pid > 0; }

 private:
  const pid_t m_pid;
};

}  // namespace vrxtest
