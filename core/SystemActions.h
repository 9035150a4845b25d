// The one seam through which the unit acts on the machine itself: restart,
// shut down, set the system clock and the hardware clock, mount and unmount,
// and start external programs. Tests install a recorder in its place and
// check what was asked; nothing else in the system makes these calls.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace mu {

class ISystemActions {
 public:
  virtual ~ISystemActions() = default;

  // The kernel's restart command; 0 on success, else an errno value.
  virtual int Reboot() = 0;
  // The kernel's power-off command; 0 on success, else an errno value.
  virtual int PowerOff() = 0;
  // Sets CLOCK_REALTIME; 0 on success, else an errno value.
  virtual int SetSystemClock(const struct timespec& tsUtc) = 0;
  // Sets the hardware clock (the RTC device) to a broken-down time, as the
  // caller keeps it (the unit keeps its RTC in local time); 0 on success,
  // else an errno value.
  virtual int SetHardwareClock(const struct tm& tmClock) = 0;
  // The kernel's printing of its messages to the console (syslog actions
  // 7 on, 6 off); 0 on success, else an errno value.
  virtual int SetConsoleLogging(bool bOn) = 0;
  // mount(2) / umount(2); 0 on success, else an errno value.
  virtual int Mount(const std::string& sSource, const std::string& sTarget, const std::string& sType,
                    unsigned long ulFlags, const std::string& sData) = 0;
  virtual int Unmount(const std::string& sTarget) = 0;
  // mknod(2) of a device node (uMode holds the type and permissions); 0 on
  // success, else an errno value.
  virtual int MakeDeviceNode(const std::string& sPath, unsigned int uMode, unsigned int uMajor,
                             unsigned int uMinor) = 0;
  // Runs a program with an argument vector (argv[0] is the program path, no
  // shell), waits for it and returns its exit status (0-255), or -1 when it
  // could not be started or ended by a signal. When pOutput is given, the
  // program's standard output is collected into it.
  virtual int RunProgram(const std::vector<std::string>& vArgs, std::string* pOutput) = 0;
  // Starts a program (argv[0] is the program path, no shell) with a pipe on
  // its standard input when pfdStdin is given and on its standard output
  // when pfdStdout is given; the caller gets the other ends (close-on-exec)
  // and must close them. The child keeps only descriptors 0-2. The child's
  // process id, or -1 (no child exists) when it could not be started.
  // Every started child must be reaped with WaitProgram.
  virtual int StartProgram(const std::vector<std::string>& vArgs, int* pfdStdin, int* pfdStdout) = 0;
  // Waits for a child of StartProgram to end and reaps it; its exit status
  // (0-255), or -1 when it ended by a signal or is no child of ours.
  virtual int WaitProgram(int iPid) = 0;
  // Replaces the running process by a new run of a program (argv[0] is the
  // program path, no shell). Returns only on failure, with an errno value.
  virtual int ReplaceProcess(const std::vector<std::string>& vArgs) = 0;
};

// The actions in force: the real machine unless a replacement is installed.
ISystemActions& SystemActions();

// Installs a replacement (null restores the real machine) and returns the
// previous replacement (null when the real machine was in force). The caller
// keeps ownership of the object.
ISystemActions* SetSystemActions(ISystemActions* pActions);

// The real machine itself, whatever stands in for it now.
ISystemActions& MachineSystemActions();

// With the unit root "/" the real machine is put in force; with any other
// root a simulated machine of that root (SimulatedMachine.h). Called once
// at start-up, before any thread runs.
void SelectSystemActionsForUnitRoot();

// The one-line forms in which clock changes are recorded where the machine
// is simulated or recorded: "clock <sec>.<nsec>" and
// "rtc YYYY-MM-DD hh:mm:ss"; the console switch as "console on" or
// "console off"; a device node as "mknod <path> c|b <major> <minor>".
std::string DescribeSystemClockAction(const struct timespec& tsUtc);
std::string DescribeHardwareClockAction(const struct tm& tmClock);
std::string DescribeConsoleLoggingAction(bool bOn);
std::string DescribeDeviceNodeAction(const std::string& sPath, unsigned int uMode, unsigned int uMajor,
                                     unsigned int uMinor);

}  // namespace mu
