// The machine a unit acts on when its root is not "/": a workstation run or
// a test tree. Restart, power-off, the clocks and the kernel's console
// switch are logged and recorded in <root>/var/log/machine-actions.log, one
// line each, and nothing else happens; mounts are kept as lines of
// <root>/proc/mounts; programs run only from folders under the root.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/SystemActions.h"

namespace mu {

class CSimulatedMachine : public ISystemActions {
 public:
  // The root is used as given (no trailing slash).
  explicit CSimulatedMachine(std::string sRoot);

  int Reboot() override;
  int PowerOff() override;
  int SetSystemClock(const struct timespec& tsUtc) override;
  int SetHardwareClock(const struct tm& tmClock) override;
  int SetConsoleLogging(bool bOn) override;
  int Mount(const std::string& sSource, const std::string& sTarget, const std::string& sType,
            unsigned long ulFlags, const std::string& sData) override;
  int Unmount(const std::string& sTarget) override;
  // Recorded; an empty file with the permissions stands at the path after.
  int MakeDeviceNode(const std::string& sPath, unsigned int uMode, unsigned int uMajor,
                     unsigned int uMinor) override;
  int RunProgram(const std::vector<std::string>& vArgs, std::string* pOutput) override;
  int StartProgram(const std::vector<std::string>& vArgs, int* pfdStdin, int* pfdStdout) override;
  int WaitProgram(int iPid) override;
  int ReplaceProcess(const std::vector<std::string>& vArgs) override;

  // The recorded actions, oldest first ("reboot", "poweroff",
  // "clock <sec>.<nsec>", "rtc YYYY-MM-DD hh:mm:ss", "console on|off").
  std::vector<std::string> RecordedActions() const;
  std::string ActionsLogPath() const { return m_sRoot + "/var/log/machine-actions.log"; }
  std::string MountsPath() const { return m_sRoot + "/proc/mounts"; }
  // Whether the program path names a file under the root (links resolved).
  bool IsUnderRoot(const std::string& sProgram) const;

 private:
  int Record(const std::string& sLine);

  const std::string m_sRoot;
  mutable std::mutex m_mtx;  // the log and the mounts file
};

}  // namespace mu
