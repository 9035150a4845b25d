// The hub's software installer (see ProgramInstaller.h).
#include "control/updates/ProgramInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/AppAdminControl.h"
#include "control/updates/ProgramFiles.h"
#include "control/updates/SoftwareUpgrade.h"
#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"

// Receives one upgrade package into a file and then flashes it on a separate thread, with m_eState
// deciding what may happen next. GetWriter goes from idle or holding to receiving, Write appends
// and counts, and Finish either falls back to idle or goes to installing and starts Install, which
// ends in reset pending or holding. The object is its own writer, so there is one file and one set
// of counts, both under m_mtx. Install takes no lock and reports through the atomic state and the
// application's links.
const char* const CProgramInstaller::kPackagePath = "/tmp/upgrade.tgz";

CProgramInstaller::CProgramInstaller(const SInstallerLinks& links) : m_Links(links) {}

// The wait comes before the lock because WaitForInstallation takes m_mtx itself. What is closed
// afterwards is the file of a download that never reached Finish.
CProgramInstaller::~CProgramInstaller() {
  WaitForInstallation();
  CMutexProtection lock(m_mtx);
  CloseFile_Unprotected();
}

void CProgramInstaller::WaitForInstallation() {
  std::thread installer;
  {
    CMutexProtection lock(m_mtx);
    // The thread is moved out under the lock and joined without it, so other calls are not held up
    // for the length of an installation. A second caller finds no thread and returns at once.
    installer.swap(m_Installer);
  }
  if (installer.joinable()) installer.join();
}

void CProgramInstaller::CloseFile_Unprotected() {
  m_mtx.AssertHeld();
  if (m_fd >= 0) (void)close(m_fd);
  m_fd = -1;
}

IDownloadWriter* CProgramInstaller::GetWriter(const std::wstring& /*wsFileName*/, long long llSize,
                                              CStickyScope& scope) {
  FUNC_STATE_ENTRY("PI::GW");
  static const char* const kFunction = "virtual IRandomPositionWriter* CProgramInstaller::GetWriter(const wchar_t*, uint64)";
  const std::string sPath = mu::UnitPath(std::string(kPackagePath));
  CMutexProtection lock(m_mtx);
  const EInstallerState eState = m_eState.load();
  // Holding is not refused, so a new package can be downloaded after a failed installation.
  if (eState == IS_RECEIVING || eState == IS_INSTALLING || eState == IS_RESET_PENDING || llSize < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to write to file \"%s\"",
                    kFunction, kPackagePath);
    return nullptr;
  }
  CloseFile_Unprotected();
  m_fd = upg::CreateFileAnew(sPath);
  if (m_fd < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to write to file \"%s\"",
                    kFunction, kPackagePath);
    return nullptr;
  }
  m_llAnnounced = llSize;
  m_llWritten = 0;
  m_iLastPercent = -1;
  m_eState = IS_RECEIVING;
  scope.Assign(static_cast<IDownloadWriter*>(this));
  return this;
}

bool CProgramInstaller::Write(const void* pData, int iLength) {
  CMutexProtection lock(m_mtx);
  // Checked before anything is written: with 1000 bytes announced and 900 stored, 100 more are
  // taken and 101 are refused whole.
  if (m_fd < 0 || iLength < 0 || m_llWritten + iLength > m_llAnnounced) return false;
  if (!upg::WriteWhole(m_fd, pData, iLength)) return false;
  m_llWritten += iLength;
  // An announced size of 0 gives -1, which equals the starting m_iLastPercent, so nothing is
  // printed. Otherwise a line appears only when the whole percentage changes: 300 of 1000 bytes is
  // 30.
  const int iPercent = m_llAnnounced > 0 ? static_cast<int>(m_llWritten * 100 / m_llAnnounced) : -1;
  if (iPercent != m_iLastPercent) {
    m_iLastPercent = iPercent;
    std::printf("Download update %d%%\r", iPercent);
  }
  return true;
}

void CProgramInstaller::Finish(bool bComplete) {
  FUNC_STATE_ENTRY("PI::HTE");
  CMutexProtection lock(m_mtx);
  // Only the first Finish of a download acts; a repeated call finds another state and cannot start
  // a second installation.
  if (m_eState.load() != IS_RECEIVING) return;
  const bool bWhole = bComplete && m_llWritten == m_llAnnounced;
  // fsync can report a storage error that the writes did not, and such a file is dropped like an
  // incomplete one.
  const bool bSynced = m_fd >= 0 && fsync(m_fd) == 0;
  CloseFile_Unprotected();
  if (!bWhole || !bSynced) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Update Aborted",
                    "virtual void CProgramInstaller::HandleTransferEnd(EFileTransferEndReason)");
    m_eState = IS_IDLE;
    return;
  }
  std::printf("\nUpdate Download Complete!\n");
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Program file write complete. Upgrading with \"%s\"",
                  kPackagePath);
  // Set before the thread starts, so that it cannot overwrite the final state Install stores.
  m_eState = IS_INSTALLING;
  // A previous installation's thread has ended (its state left installing).
  if (m_Installer.joinable()) m_Installer.join();
  m_Installer = std::thread(&CProgramInstaller::Install, this);
}

void CProgramInstaller::Install() {
  CFunctionSwitch fs("PI::Inst");
  // The download ends on the local-storage thread, which the media writer's
  // local queue runs: stopping the media there would wait for that very
  // thread. Here the media stop as on the USB road, off the caller's thread.
  if (m_Links.m_fnPrepareForProgramming) m_Links.m_fnPrepareForProgramming();
  CSoftwareUpgrade upgrade(m_Links.m_iHardwareVersion);
  if (m_Links.m_pAdminControl) m_Links.m_pAdminControl->SetInterest(DAC_INSTALLER, ACI_HOLD, "starting Upgrade");
  if (m_Links.m_fnSetProgrammingState) m_Links.m_fnSetProgrammingState(true);
  const std::string sPath = mu::UnitPath(std::string(kPackagePath));
  const bool bOk = upgrade.Upgrade(sPath.c_str());
  if (bOk) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Upgrade Done.");
    // Stored before the reset is requested, so GetWriter already refuses a new package while the
    // reset is on its way.
    m_eState = IS_RESET_PENDING;
    if (m_Links.m_pAdminControl)
      m_Links.m_pAdminControl->SetInterest(DAC_INSTALLER, ACI_RESET_DEVICE, "Upgrade done");
  } else {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Upgrade Failed !",
                    "virtual void CProgramInstaller::HandleTransferEnd(EFileTransferEndReason)");
    m_eState = IS_HOLDING;
  }
  if (m_Links.m_fnSetProgrammingState) m_Links.m_fnSetProgrammingState(false);
}
