// The real machine behind ISystemActions (see SystemActions.h).
#include "core/SystemActions.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/rtc.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/UnitPaths.h"

// Carries out machine actions as direct system calls and keeps the switch that decides who
// receives them. Callers reach an action through SystemActions(), which yields the installed
// replacement or, when that pointer is null, the one stateless real object. Child programs run
// either to completion in RunProgram, or in two steps, where StartProgram hands back a process id
// that WaitProgram later reaps. The Describe functions only format text and touch nothing on the
// machine.
extern char** environ;

namespace mu {
namespace {

class CRealSystemActions : public ISystemActions {
 public:
  int Reboot() override {
    // reboot(2) does not flush file systems itself, so unwritten data would be lost without this
    // call first.
    sync();
    return reboot(RB_AUTOBOOT) == 0 ? 0 : errno;
  }
  int PowerOff() override {
    sync();
    return reboot(RB_POWER_OFF) == 0 ? 0 : errno;
  }
  int SetSystemClock(const struct timespec& tsUtc) override {
    return clock_settime(CLOCK_REALTIME, &tsUtc) == 0 ? 0 : errno;
  }
  int SetHardwareClock(const struct tm& tmClock) override {
    int fd = open(UnitPath(std::string("/dev/rtc0")).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    // Both structures count years from 1900 and months from 0, so the fields copy over unchanged:
    // March 2024 is year 124, month 2 in each.
    struct rtc_time rt = {};
    rt.tm_sec = tmClock.tm_sec;
    rt.tm_min = tmClock.tm_min;
    rt.tm_hour = tmClock.tm_hour;
    rt.tm_mday = tmClock.tm_mday;
    rt.tm_mon = tmClock.tm_mon;
    rt.tm_year = tmClock.tm_year;
    rt.tm_wday = tmClock.tm_wday;
    rt.tm_yday = tmClock.tm_yday;
    // The error number is saved before close, which could overwrite errno.
    int iResult = ioctl(fd, RTC_SET_TIME, &rt) == 0 ? 0 : errno;
    close(fd);
    return iResult;
  }
  int SetConsoleLogging(bool bOn) override {
    return klogctl(bOn ? 7 : 6, nullptr, 0) == 0 ? 0 : errno;
  }
  int Mount(const std::string& sSource, const std::string& sTarget, const std::string& sType,
            unsigned long ulFlags, const std::string& sData) override {
    // An empty data string is passed as a null pointer, meaning no mount options.
    return mount(sSource.c_str(), sTarget.c_str(), sType.c_str(), ulFlags,
                 sData.empty() ? nullptr : sData.c_str()) == 0
               ? 0
               : errno;
  }
  int Unmount(const std::string& sTarget) override {
    return umount(sTarget.c_str()) == 0 ? 0 : errno;
  }
  int MakeDeviceNode(const std::string& sPath, unsigned int uMode, unsigned int uMajor,
                     unsigned int uMinor) override {
    return mknod(sPath.c_str(), static_cast<mode_t>(uMode), makedev(uMajor, uMinor)) == 0 ? 0 : errno;
  }
  int RunProgram(const std::vector<std::string>& vArgs, std::string* pOutput) override {
    if (vArgs.empty()) return -1;
    std::vector<char*> vArgv;
    // The vector borrows the strings' own buffers, so vArgs must stay unchanged until the spawn
    // returns. The null entry added after the loop marks the end of the list.
    for (const std::string& s : vArgs) vArgv.push_back(const_cast<char*>(s.c_str()));
    vArgv.push_back(nullptr);

    int aPipe[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pOutput) {
      if (pipe2(aPipe, O_CLOEXEC) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return -1;
      }
      // dup2 clears close-on-exec on the copy, so the child keeps descriptor 1 while both original
      // pipe ends vanish at its exec.
      posix_spawn_file_actions_adddup2(&fa, aPipe[1], STDOUT_FILENO);
    }
    pid_t pid = -1;
    int iSpawn = posix_spawn(&pid, vArgv[0], &fa, nullptr, vArgv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (pOutput) {
      // The parent must drop its write end before reading; otherwise read would never see end of
      // file and the loop would hang.
      close(aPipe[1]);
      if (iSpawn == 0) {
        pOutput->clear();
        char acBuf[4096];
        // Output is drained before waitpid, since a child blocked on a full pipe would never exit.
        // Reading lasts until the last holder of the write end closes it, and an interrupted read
        // is retried.
        for (;;) {
          ssize_t n = read(aPipe[0], acBuf, sizeof(acBuf));
          if (n > 0) {
            pOutput->append(acBuf, static_cast<size_t>(n));
          } else if (n == 0 || errno != EINTR) {
            break;
          }
        }
      }
      close(aPipe[0]);
    }
    if (iSpawn != 0) return -1;
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    // An exit code of 3 returns 3, while a child killed by a signal returns -1.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  }
  int StartProgram(const std::vector<std::string>& vArgs, int* pfdStdin, int* pfdStdout) override {
    if (pfdStdin) *pfdStdin = -1;
    if (pfdStdout) *pfdStdout = -1;
    if (vArgs.empty()) return -1;
    std::vector<char*> vArgv;
    for (const std::string& s : vArgs) vArgv.push_back(const_cast<char*>(s.c_str()));
    vArgv.push_back(nullptr);

    // Both ends close-on-exec: no other child started meanwhile inherits
    // them; the child's own ends reach it through the dup2 onto 0 and 1.
    int aIn[2] = {-1, -1};
    int aOut[2] = {-1, -1};
    // Entries still at -1 were never opened and are skipped, so this also serves when the second
    // pipe fails after the first succeeded.
    auto closeAll = [&]() {
      for (int fd : {aIn[0], aIn[1], aOut[0], aOut[1]})
        if (fd >= 0) close(fd);
    };
    if ((pfdStdin && pipe2(aIn, O_CLOEXEC) != 0) || (pfdStdout && pipe2(aOut, O_CLOEXEC) != 0)) {
      closeAll();
      return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order they are added: the dup2 calls must precede the closing of
    // everything from 3 upwards, which would otherwise take the pipe ends away first.
    if (pfdStdin) posix_spawn_file_actions_adddup2(&fa, aIn[0], STDIN_FILENO);
    if (pfdStdout) posix_spawn_file_actions_adddup2(&fa, aOut[1], STDOUT_FILENO);
    // Whatever else the unit has open (sockets, devices, log files opened
    // without close-on-exec) stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t sigsEmpty;
    sigemptyset(&sigsEmpty);
    sigset_t sigsDefault;
    sigemptyset(&sigsDefault);
    // Ignored signals and the blocked mask survive exec. The child therefore gets SIGPIPE back at
    // its default and an empty mask, whatever the calling thread has set.
    sigaddset(&sigsDefault, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &sigsEmpty);
    posix_spawnattr_setsigdefault(&attr, &sigsDefault);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // An exec failure comes back here as the result: no child is left.
    const int iSpawn = posix_spawn(&pid, vArgv[0], &fa, &attr, vArgv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (iSpawn != 0) {
      closeAll();
      // posix_spawn returns its error instead of setting errno; storing it after closeAll keeps
      // the closes from overwriting it.
      errno = iSpawn;
      return -1;
    }
    if (pfdStdin) {
      // The parent gives up the child's ends. Keeping the write end of the output pipe would stop
      // the caller from ever reading end of file.
      close(aIn[0]);
      *pfdStdin = aIn[1];
    }
    if (pfdStdout) {
      close(aOut[1]);
      *pfdStdout = aOut[0];
    }
    return static_cast<int>(pid);
  }
  int WaitProgram(int iPid) override {
    // waitpid treats 0 and negative ids as process groups or any child, so passing one on could
    // reap a child that belongs to another caller.
    if (iPid <= 0) return -1;
    int iStatus = 0;
    while (waitpid(static_cast<pid_t>(iPid), &iStatus, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  }
  int ReplaceProcess(const std::vector<std::string>& vArgs) override {
    if (vArgs.empty()) return EINVAL;
    std::vector<char*> vArgv;
    for (const std::string& s : vArgs) vArgv.push_back(const_cast<char*>(s.c_str()));
    vArgv.push_back(nullptr);
    execv(vArgv[0], vArgv.data());
    return errno;
  }
};

CRealSystemActions g_RealActions;
// Null means the real machine is in force. The release on exchange pairs with the acquire on load,
// so a thread that sees a new pointer also sees the object behind it fully built.
std::atomic<ISystemActions*> g_pReplacement{nullptr};

}  // namespace

ISystemActions& SystemActions() {
  ISystemActions* p = g_pReplacement.load(std::memory_order_acquire);
  return p ? *p : g_RealActions;
}

ISystemActions& MachineSystemActions() { return g_RealActions; }

ISystemActions* SetSystemActions(ISystemActions* pActions) {
  return g_pReplacement.exchange(pActions, std::memory_order_acq_rel);
}

std::string DescribeSystemClockAction(const struct timespec& tsUtc) {
  char acLine[64];
  // Nanoseconds are padded to nine digits so the fraction reads correctly: 5 s and 7 ns give
  // "clock 5.000000007".
  snprintf(acLine, sizeof(acLine), "clock %lld.%09ld", static_cast<long long>(tsUtc.tv_sec),
           static_cast<long>(tsUtc.tv_nsec));
  return acLine;
}

std::string DescribeHardwareClockAction(const struct tm& tmClock) {
  char acLine[64];
  snprintf(acLine, sizeof(acLine), "rtc %04d-%02d-%02d %02d:%02d:%02d", tmClock.tm_year + 1900,
           tmClock.tm_mon + 1, tmClock.tm_mday, tmClock.tm_hour, tmClock.tm_min, tmClock.tm_sec);
  return acLine;
}

std::string DescribeConsoleLoggingAction(bool bOn) { return bOn ? "console on" : "console off"; }

std::string DescribeDeviceNodeAction(const std::string& sPath, unsigned int uMode, unsigned int uMajor,
                                     unsigned int uMinor) {
  // Only the block type bits in uMode give "b"; any other mode is written as "c".
  return "mknod " + sPath + (S_ISBLK(uMode) ? " b " : " c ") + std::to_string(uMajor) + " " + std::to_string(uMinor);
}

}  // namespace mu
