// One run of the python3 device peer of the recordings backup
// (tests/e2e/backup_device_peer.py) against the running unit; killed when
// the object goes, whichever way the test leaves.
#pragma once

#include <string>

#include "support/e2e/device_peer_run.h"

namespace vrxtest {

class CBackupPeerRun : public CDevicePeerRun {
 public:
  // Registers as sDevice with sPassword on the unit's messaging port; its
  // files and what it receives are in sFolder (see the script).
  CBackupPeerRun(int iPort, const std::string& sDevice, const std::string& sPassword, const std::string& sFolder)
      : CDevicePeerRun("tests/e2e/backup_device_peer.py", iPort, sDevice, sPassword, {sFolder},
                       sFolder + "/stdout") {}
};

}  // namespace vrxtest
