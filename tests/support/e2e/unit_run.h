// One run of the built mediaunit on a unit root, serving monitors on a port
// of the test's choice; killed when the object goes if it is still running.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace vrxtest {

// The value of the first attribute of that name in an XML text the unit
// wrote (its parameters file); empty when none.
inline std::string AttributeValue(const std::string& sText, const std::string& sName) {
  const std::string sKey = sName + "=\"";
  const size_t n = sText.find(sKey);
  if (n == std::string::npos) return "";
  const size_t nEnd = sText.find('"', n + sKey.size());
  return nEnd == std::string::npos ? "" : sText.substr(n + sKey.size(), nEnd - n - sKey.size());
}

// Each text in the file replaced at its first place, in order; false when
// one is missing (the file is then left as it was).
inline bool ReplaceInFile(const std::string& sPath,
                          const std::vector<std::pair<std::string, std::string>>& vChanges) {
  std::string s = ReadFile(sPath);
  for (const auto& change : vChanges) {
    const size_t n = s.find(change.first);
    if (n == std::string::npos) return false;
    s.replace(n, change.first.size(), change.second);
  }
  return WriteFile(sPath, s);
}

// A provisioned TLS key (a 2048-bit one, made quickly) where the unit reads
// it under its root, unless the root has one; the unit then makes only its
// certificate at start instead of a 4096-bit key (seconds of a processor).
inline bool ProvisionKey(const std::string& sRoot) {
  const std::string sKey = sRoot + "/etc/velmarix/data/VRX/ServerPrivateKey.pem";
  struct stat st = {};
  if (stat(sKey.c_str(), &st) == 0) return true;
  MakeParentFolders(sKey);
  return RunTool({"/usr/bin/openssl", "genrsa", "-traditional", "-out", sKey, "2048"}) == 0 &&
         chmod(sKey.c_str(), 0600) == 0;
}

// A provisioned key and a self-signed certificate for the name.
inline bool ProvisionCredentials(const std::string& sRoot, const std::string& sName) {
  const std::string sFolder = sRoot + "/etc/velmarix/data/VRX";
  return ProvisionKey(sRoot) &&
         RunTool({"/usr/bin/openssl", "req", "-x509", "-new", "-key", sFolder + "/ServerPrivateKey.pem", "-subj",
                  "/CN=" + sName, "-addext", "subjectAltName=DNS:" + sName, "-days", "2", "-out",
                  sFolder + "/ServerCertificate.pem"}) == 0;
}

class CUnitRun {
 public:
  static constexpr const char* kLogFile = "/etc/velmarix/data/VRX/mediaunit.log";
  // The unit's TLS key: provisioned before the start (ProvisionKey), or
  // made by the unit itself at its first start as on a new board.
  enum EKey { ProvisionedKey, OwnKey };

  CUnitRun(const std::string& sRoot, int iPort, const std::string& sOutput,
           const std::vector<std::string>& vOptions = {}, EKey eKey = ProvisionedKey)
      : m_sRoot(sRoot), m_sOutput(sOutput) {
    // Not started when the key cannot be provisioned.
    if (eKey == ProvisionedKey && !ProvisionKey(sRoot)) return;
    std::vector<std::string> vArgs = {VRX_MEDIAUNIT_PATH};
    vArgs.insert(vArgs.end(), vOptions.begin(), vOptions.end());
    setenv("VRX_ROOT", sRoot.c_str(), 1);
    setenv("VRX_MESSAGING_PORT", std::to_string(iPort).c_str(), 1);
    m_pid = SpawnWithOutput(vArgs, sOutput);
    unsetenv("VRX_ROOT");
    unsetenv("VRX_MESSAGING_PORT");
  }
  ~CUnitRun() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  CUnitRun(const CUnitRun&) = delete;
  CUnitRun& operator=(const CUnitRun&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  const std::string& Root() const { return m_sRoot; }
  // The log is written right after the main loop starts; the log of an
  // earlier run is in the same file, so count the loop lines.
  bool WaitForLoop(size_t nRun) const {
    return WaitUntil(
        [&] {
          const std::string sLog = ReadFile(m_sRoot + kLogFile);
          size_t nCount = 0;
          for (size_t n = sLog.find("[Main Thread Loop]"); n != std::string::npos;
               n = sLog.find("[Main Thread Loop]", n + 1))
            ++nCount;
          return nCount >= nRun;
        },
        60);
  }
  // Started and at its nRun-th main loop (see WaitForLoop); the failure
  // says which was missing and carries the program's output.
  [[nodiscard]] ::testing::AssertionResult ReachedLoop(size_t nRun) const {
    if (!Started()) return ::testing::AssertionFailure() << "the unit did not start";
    if (!WaitForLoop(nRun))
      return ::testing::AssertionFailure() << "no main loop of run " << nRun << "; output:\n" << ReadFile(m_sOutput);
    return ::testing::AssertionSuccess();
  }
  // SIGTERM; the exit status, -1 when it did not exit.
  int Terminate() {
    if (m_pid <= 0 || kill(m_pid, SIGTERM) != 0) return -1;
    return Wait();
  }
  // Waits for the program to end by itself; its exit status, -1 when it did
  // not exit.
  int Wait() {
    if (m_pid <= 0) return -1;
    int iStatus = 0;
    const pid_t pid = waitpid(m_pid, &iStatus, 0);
    m_pid = -1;
    return pid > 0 && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  }
  // Whether the program has ended (reaped); its exit status then in
  // *piStatus (-1 when it did not exit by itself, a signal ended it).
  bool HasEnded(int* piStatus) {
    if (m_pid <= 0) return true;
    int iStatus = 0;
    const pid_t pid = waitpid(m_pid, &iStatus, WNOHANG);
    if (pid == 0) return false;
    m_pid = -1;
    *piStatus = pid > 0 && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    return true;
  }

 private:
  const std::string m_sRoot;
  const std::string m_sOutput;
  pid_t m_pid = -1;
};

// The first start of a new root: the unit writes its factory settings (and
// the board's models) and ends on SIGTERM; true when all of it went so.
inline bool WriteFactorySettings(const std::string& sRoot, int iPort, const std::string& sOutput,
                                 const std::vector<std::string>& vOptions) {
  CUnitRun run(sRoot, iPort, sOutput, vOptions);
  return run.Started() && run.WaitForLoop(1) && run.Terminate() == 2;
}

}  // namespace vrxtest
