/*
 * Makes temporary folders that vanish with their content, and records system actions as lines of
 * text. Simple actions format a line and hand it to Record, which returns the preset result.
 * RunProgram and StartProgram add their line themselves, because they read the pass-through switch
 * under the same lock, and go on to the machine's implementation when it is on. One mutex guards
 * the lines, the result and the switch; it is released before a real program runs.
 */
#include "support/temp_root.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vrxtest {

TempDir::TempDir() {
  const char* pszTmp = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp.
  std::string sTemplate = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/vrxtest.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable copy with its own
  // terminator.
  std::vector<char> vBuf(sTemplate.begin(), sTemplate.end());
  vBuf.push_back('\0');
  if (mkdtemp(vBuf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << sTemplate;
    // m_sPath stays empty here, which tells the destructor that there is nothing to remove.
    return;
  }
  m_sPath = vBuf.data();
}

TempDir::~TempDir() {
  if (!m_sPath.empty()) RemoveTree(m_sPath);
}

// A non-zero return stops the nftw walk, so the first entry that cannot be removed makes
// RemoveTree return false.
static int RemoveEntry(const char* pszPath, const struct stat*, int, struct FTW*) {
  return ::remove(pszPath);
}

bool RemoveTree(const std::string& sPath) {
  struct stat st;
  // lstat looks at a link itself, so a link whose target is gone is still found and removed.
  if (lstat(sPath.c_str(), &st) != 0) return true;
  // FTW_DEPTH visits a folder after its content, since remove takes only empty folders. FTW_PHYS
  // does not follow links, so a link's target outside the tree survives.
  return nftw(sPath.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS) == 0;
}

// Takes the mutex, which is not recursive: a caller must not hold it already.
int CRecordingSystemActions::Record(const std::string& sLine) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vActions.push_back(sLine);
  return m_iResult;
}

int CRecordingSystemActions::Reboot() { return Record("reboot"); }
int CRecordingSystemActions::PowerOff() { return Record("poweroff"); }

int CRecordingSystemActions::SetSystemClock(const struct timespec& tsUtc) {
  return Record(mu::DescribeSystemClockAction(tsUtc));
}

int CRecordingSystemActions::SetHardwareClock(const struct tm& t) {
  return Record(mu::DescribeHardwareClockAction(t));
}

int CRecordingSystemActions::SetConsoleLogging(bool bOn) {
  return Record(mu::DescribeConsoleLoggingAction(bOn));
}

int CRecordingSystemActions::Mount(const std::string& sSource, const std::string& sTarget, const std::string& sType,
                                   unsigned long ulFlags, const std::string& sData) {
  return Record("mount " + sSource + " " + sTarget + " " + sType + " " + std::to_string(ulFlags) + " " + sData);
}

int CRecordingSystemActions::Unmount(const std::string& sTarget) { return Record("umount " + sTarget); }

int CRecordingSystemActions::MakeDeviceNode(const std::string& sPath, unsigned int uMode, unsigned int uMajor,
                                            unsigned int uMinor) {
  return Record(mu::DescribeDeviceNodeAction(sPath, uMode, uMajor, uMinor));
}

int CRecordingSystemActions::RunProgram(const std::vector<std::string>& vArgs, std::string* pOutput) {
  std::string sLine = "run";
  for (const std::string& s : vArgs) sLine += " " + s;
  bool bReal;
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vActions.push_back(sLine);
    bReal = m_bRunForReal;
    // When only recording, pOutput is left as the caller passed it.
    if (!bReal) return m_iResult;
  }
  // Run through the real machine's implementation for this one call.
  mu::ISystemActions* pMe = mu::SetSystemActions(nullptr);
  int iResult = mu::SystemActions().RunProgram(vArgs, pOutput);
  mu::SetSystemActions(pMe);
  return iResult;
}

int CRecordingSystemActions::StartProgram(const std::vector<std::string>& vArgs, int* pfdStdin,
                                          int* pfdStdout) {
  std::string sLine = "start";
  for (const std::string& s : vArgs) sLine += " " + s;
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vActions.push_back(sLine);
    if (!m_bRunForReal) {
      // Descriptors and return value all say that no child exists; the result given to SetResult
      // plays no part here.
      if (pfdStdin) *pfdStdin = -1;
      if (pfdStdout) *pfdStdout = -1;
      return -1;
    }
  }
  // Asks the machine's implementation directly, so the recorder stays installed, unlike in
  // RunProgram.
  return mu::MachineSystemActions().StartProgram(vArgs, pfdStdin, pfdStdout);
}

int CRecordingSystemActions::WaitProgram(int iPid) {
  // Only real children exist: a recorded start made none.
  return mu::MachineSystemActions().WaitProgram(iPid);
}

// Returns to the caller even with pass-through on, so the test process carries on after the
// recorded line.
int CRecordingSystemActions::ReplaceProcess(const std::vector<std::string>& vArgs) {
  std::string sLine = "exec";
  for (const std::string& s : vArgs) sLine += " " + s;
  return Record(sLine);
}

std::vector<std::string> CRecordingSystemActions::Actions() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vActions;
}

// Drops the lines only; the preset result and the pass-through switch stay as they were set.
void CRecordingSystemActions::Clear() {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vActions.clear();
}

void CRecordingSystemActions::SetResult(int iResult) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_iResult = iResult;
}

void CRecordingSystemActions::SetRunProgramsForReal(bool b) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_bRunForReal = b;
}

CRecordingSystemActions& Recorder() {
  static CRecordingSystemActions s_Recorder;
  return s_Recorder;
}

}  // namespace vrxtest
