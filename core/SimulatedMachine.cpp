// The simulated machine of a unit whose root is not "/" (see
// SimulatedMachine.h).
#include "core/SimulatedMachine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "core/TextLogger.h"
#include "core/UnitPaths.h"

namespace mu {
namespace {

// Makes each folder above the last slash, outermost first; the last component is the file itself
// and is left to the caller. For "/r/var/log/a" it makes "/r", "/r/var" and "/r/var/log". The
// search starts at 1 so that the leading slash does not give an empty name. Folders that already
// exist only make mkdir fail with EEXIST, so its result is not looked at.
void MakeParents(const std::string& sPath) {
  for (size_t u = sPath.find('/', 1); u != std::string::npos; u = sPath.find('/', u + 1))
    mkdir(sPath.substr(0, u).c_str(), 0755);
}

// Resolves links, "." and "..". The path must exist: otherwise the result is empty, which
// IsUnderRoot takes as a refusal.
std::string Canonical(const std::string& sPath) {
  char* psz = realpath(sPath.c_str(), nullptr);
  if (!psz) return "";
  std::string s(psz);
  free(psz);
  return s;
}

// The mount options as the kernel lists them for a share: without the
// password. An escaped comma (",,") belongs to its value.
std::string WithoutSecretOptions(const std::string& sData) {
  std::vector<std::string> vOptions(1);
  for (size_t i = 0; i < sData.size(); ++i) {
    // Both commas are kept and the second is skipped, so it cannot start a new option.
    // "user=a,password=x,,y,ro" splits into "user=a", "password=x,,y" and "ro", and the result is
    // "user=a,ro"; split at each comma, the password's tail "y" would stay in the list.
    if (sData[i] == ',' && i + 1 < sData.size() && sData[i + 1] == ',') {
      vOptions.back() += ",,";
      ++i;
    } else if (sData[i] == ',') {
      vOptions.emplace_back();
    } else {
      vOptions.back() += sData[i];
    }
  }
  std::string sOut;
  for (const std::string& sOption : vOptions) {
    const std::string sKey = sOption.substr(0, sOption.find('='));
    if (sKey == "password" || sKey == "pass" || sKey == "password2") continue;
    if (!sOut.empty()) sOut += ',';
    sOut += sOption;
  }
  return sOut;
}

}  // namespace

CSimulatedMachine::CSimulatedMachine(std::string sRoot) : m_sRoot(std::move(sRoot)) {}

int CSimulatedMachine::Record(const std::string& sLine) {
  {
    // The stream is declared after the lock and so closes before it is released: the line is in
    // the file before another holder of the lock reads it.
    std::lock_guard<std::mutex> lock(m_mtx);
    const std::string sPath = ActionsLogPath();
    MakeParents(sPath);
    std::ofstream out(sPath, std::ios::app);
    out << sLine << "\n";
  }
  LogTextMessageF(g_ptlTextLogger, IBaseLogger::Warning, "Simulated machine: %s", sLine.c_str());
  return 0;
}

int CSimulatedMachine::Reboot() { return Record("reboot"); }

int CSimulatedMachine::MakeDeviceNode(const std::string& sPath, unsigned int uMode, unsigned int uMajor,
                                      unsigned int uMinor) {
  // O_EXCL makes an existing path, even a dangling link, fail with EEXIST. The action is recorded
  // only once the file has been created.
  const int iFd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, uMode & 0777);
  if (iFd < 0) return errno;
  close(iFd);
  return Record(DescribeDeviceNodeAction(sPath, uMode, uMajor, uMinor));
}
int CSimulatedMachine::PowerOff() { return Record("poweroff"); }

int CSimulatedMachine::SetSystemClock(const struct timespec& tsUtc) {
  return Record(DescribeSystemClockAction(tsUtc));
}

int CSimulatedMachine::SetHardwareClock(const struct tm& tmClock) {
  return Record(DescribeHardwareClockAction(tmClock));
}

int CSimulatedMachine::SetConsoleLogging(bool bOn) { return Record(DescribeConsoleLoggingAction(bOn)); }

// Keeps a mount as one line of the table. Source "/a b", target "/mnt", type "cifs", flags 1 and
// data "user=u,pass=p" give "/a\040b /mnt cifs ro,user=u 0 0".
int CSimulatedMachine::Mount(const std::string& sSource, const std::string& sTarget,
                             const std::string& sType, unsigned long ulFlags,
                             const std::string& sData) {
  // One word per field, as the kernel writes them (spaces escaped).
  auto field = [](const std::string& s) {
    std::string sOut;
    for (char c : s) {
      if (c == ' ') sOut += "\\040";
      else if (c == '\n') sOut += "\\012";
      else sOut += c;
    }
    // An empty field still needs a word: without it the later fields would move up and the target
    // would no longer be the second one, where Mount and Unmount look for it.
    return sOut.empty() ? std::string("none") : sOut;
  };
  // A share's password is neither kept in the table nor logged.
  const std::string sListed = WithoutSecretOptions(sData);
  std::ostringstream line;
  line << field(sSource) << ' ' << field(sTarget) << ' ' << field(sType) << ' '
       << ((ulFlags & 1UL) ? "ro" : "rw") << (sListed.empty() ? "" : "," + field(sListed)) << " 0 0";
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    const std::string sPath = MountsPath();
    MakeParents(sPath);
    // A mount over the same point takes the place of the entry there, so a
    // mount made at every start (debugfs) is listed once, not once a start.
    std::vector<std::string> vKept;
    {
      std::ifstream in(sPath);
      const std::string sTargetField = field(sTarget);
      std::string sLine;
      while (std::getline(in, sLine)) {
        std::istringstream fields(sLine);
        std::string sSourceField, sListedTarget;
        fields >> sSourceField >> sListedTarget;
        // Compared in escaped form, as the table holds it. A table that does not exist yet reads
        // as empty.
        if (sListedTarget != sTargetField) vKept.push_back(sLine);
      }
    }
    vKept.push_back(line.str());
    // Written whole to a new file and renamed over the table: a reader
    // never sees it half written.
    const std::string sNew = sPath + ".new";
    {
      // The inner scope closes the file before the rename. An error return here or at the rename
      // leaves the old table in place.
      std::ofstream out(sNew, std::ios::trunc);
      for (const std::string& s : vKept) out << s << "\n";
      if (!out) return EIO;
    }
    if (rename(sNew.c_str(), sPath.c_str()) != 0) return EIO;
  }
  LogTextMessageF(g_ptlTextLogger, IBaseLogger::Warning, "Simulated machine: mount %s",
                  line.str().c_str());
  return 0;
}

int CSimulatedMachine::Unmount(const std::string& sTarget) {
  std::lock_guard<std::mutex> lock(m_mtx);
  std::ifstream in(MountsPath());
  std::vector<std::string> vKept;
  bool bFound = false;
  std::string sLine;
  while (std::getline(in, sLine)) {
    std::istringstream fields(sLine);
    std::string sSource, sTargetField;
    fields >> sSource >> sTargetField;
    std::string sEscaped;
    for (char c : sTarget) sEscaped += (c == ' ') ? std::string("\\040") : std::string(1, c);
    if (!bFound && sTargetField == sEscaped) {
      bFound = true;  // the latest mount on a target goes first; one at a time
      continue;
    }
    vKept.push_back(sLine);
  }
  in.close();
  // Returns before the table is opened for writing, so an unknown target leaves it untouched.
  if (!bFound) return EINVAL;
  std::ofstream out(MountsPath(), std::ios::trunc);
  for (const std::string& s : vKept) out << s << "\n";
  return out ? 0 : EIO;
}

// Both paths are resolved first, so a link or ".." under the root that leads outside it does not
// count as under it. A program that does not exist gives false.
bool CSimulatedMachine::IsUnderRoot(const std::string& sProgram) const {
  const std::string sRoot = Canonical(m_sRoot.empty() ? "/" : m_sRoot);
  const std::string sFile = Canonical(sProgram);
  if (sRoot.empty() || sFile.empty()) return false;
  // The prefix test below would look for "//" here and match nothing.
  if (sRoot == "/") return true;
  // The slash is part of the comparison: root "/srv/u" takes "/srv/u/bin/x" but not "/srv/u2/x".
  return sFile.compare(0, sRoot.size() + 1, sRoot + "/") == 0;
}

int CSimulatedMachine::RunProgram(const std::vector<std::string>& vArgs, std::string* pOutput) {
  // The empty check must come first, as vArgs[0] does not exist in an empty list.
  if (vArgs.empty() || !IsUnderRoot(vArgs[0])) {
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::Warning,
                    "Simulated machine: refused to run %s (not under the unit root)",
                    vArgs.empty() ? "nothing" : vArgs[0].c_str());
    return -1;
  }
  return MachineSystemActions().RunProgram(vArgs, pOutput);
}

int CSimulatedMachine::StartProgram(const std::vector<std::string>& vArgs, int* pfdStdin,
                                    int* pfdStdout) {
  if (vArgs.empty() || !IsUnderRoot(vArgs[0])) {
    // A refused start still sets both descriptors, so the caller does not go on with stale values.
    if (pfdStdin) *pfdStdin = -1;
    if (pfdStdout) *pfdStdout = -1;
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::Warning,
                    "Simulated machine: refused to run %s (not under the unit root)",
                    vArgs.empty() ? "nothing" : vArgs[0].c_str());
    return -1;
  }
  return MachineSystemActions().StartProgram(vArgs, pfdStdin, pfdStdout);
}

// StartProgram starts its programs through the same MachineSystemActions, so the wait goes there
// too.
int CSimulatedMachine::WaitProgram(int iPid) { return MachineSystemActions().WaitProgram(iPid); }

int CSimulatedMachine::ReplaceProcess(const std::vector<std::string>& vArgs) {
  if (vArgs.empty() || !IsUnderRoot(vArgs[0])) {
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::Warning,
                    "Simulated machine: refused to run %s (not under the unit root)",
                    vArgs.empty() ? "nothing" : vArgs[0].c_str());
    // A refusal is an error number here, unlike the -1 of RunProgram and StartProgram.
    return EACCES;
  }
  return MachineSystemActions().ReplaceProcess(vArgs);
}

std::vector<std::string> CSimulatedMachine::RecordedActions() const {
  // The same lock as in Record, so no line is read half written. A missing log gives an empty
  // list.
  std::lock_guard<std::mutex> lock(m_mtx);
  std::vector<std::string> v;
  std::ifstream in(ActionsLogPath());
  std::string sLine;
  while (std::getline(in, sLine)) v.push_back(sLine);
  return v;
}

void SelectSystemActionsForUnitRoot() {
  const std::string sRoot = GetUnitRoot();
  if (sRoot.empty()) {
    SetSystemActions(nullptr);
    return;
  }
  // One per root, made once and kept for the process: threads may still
  // hold an earlier root's, so none is freed, and each stays reachable.
  static auto* s_pMachines = new std::vector<std::unique_ptr<CSimulatedMachine>>();
  static std::string s_sMachineRoot;
  // Only the latest root is compared: selecting A, A, B, A makes three machines, the second call
  // reusing the first one.
  if (s_pMachines->empty() || s_sMachineRoot != sRoot) {
    s_pMachines->push_back(std::make_unique<CSimulatedMachine>(sRoot));
    s_sMachineRoot = sRoot;
  }
  SetSystemActions(s_pMachines->back().get());
}

}  // namespace mu
