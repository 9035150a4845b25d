// Test support: temporary folders, the per-process unit root and the
// recorder that stands in for the machine's own actions.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/SystemActions.h"

namespace vrxtest {

// A fresh folder under $TMPDIR (or /tmp), removed with its content when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_sPath; }
  std::string File(const std::string& sName) const { return m_sPath + "/" + sName; }

 private:
  std::string m_sPath;
};

// Removes a file or a whole tree; true when nothing is left.
bool RemoveTree(const std::string& sPath);

// Records every action asked of the machine and performs none of them,
// except RunProgram and StartProgram when pass-through is switched on.
class CRecordingSystemActions : public mu::ISystemActions {
 public:
  int Reboot() override;
  int PowerOff() override;
  int SetSystemClock(const struct timespec& tsUtc) override;
  int SetHardwareClock(const struct tm& tmClock) override;
  int SetConsoleLogging(bool bOn) override;
  int Mount(const std::string& sSource, const std::string& sTarget, const std::string& sType,
            unsigned long ulFlags, const std::string& sData) override;
  int Unmount(const std::string& sTarget) override;
  int MakeDeviceNode(const std::string& sPath, unsigned int uMode, unsigned int uMajor,
                     unsigned int uMinor) override;
  int RunProgram(const std::vector<std::string>& vArgs, std::string* pOutput) override;
  int StartProgram(const std::vector<std::string>& vArgs, int* pfdStdin, int* pfdStdout) override;
  int WaitProgram(int iPid) override;
  int ReplaceProcess(const std::vector<std::string>& vArgs) override;

  // Each action as one line: "reboot", "poweroff", "clock <sec>.<nsec>",
  // "rtc YYYY-MM-DD hh:mm:ss", "console on|off", "mount <src> <target> <type> <flags> <data>",
  // "umount <target>", "run <arg0> <arg1> ...", "start <arg0> <arg1> ...",
  // "exec <arg0> <arg1> ...".
  std::vector<std::string> Actions() const;
  void Clear();
  // Result returned by every recorded action (0 by default).
  void SetResult(int iResult);
  // Really run and start programs (still recorded); without it a start
  // fails (-1) and starts no child.
  void SetRunProgramsForReal(bool b);

 private:
  int Record(const std::string& sLine);
  mutable std::mutex m_mtx;
  std::vector<std::string> m_vActions;
  int m_iResult = 0;
  bool m_bRunForReal = false;
};

// The recorder that test_main installs for every test process.
CRecordingSystemActions& Recorder();

// The per-process unit root (a TempDir made by test_main).
const std::string& UnitRoot();

}  // namespace vrxtest
