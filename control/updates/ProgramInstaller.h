// CProgramInstaller: the hub's software installer. A messaging server that
// offers a software upgrade package gets a writer that stores the download
// in /tmp/upgrade.tgz (made anew: never through a planted link, 0600,
// nothing past the announced size). A complete download is installed on a
// thread of its own, so the main loop keeps pulsing the watchdog while the
// flash is written: the capture device stops its media, the installer's
// administrative slot holds the program, the programming state is entered,
// the package is checked and written (CSoftwareUpgrade), and on success the
// slot asks for a device reset (exit code 2). A failed installation leaves
// the slot holding.
//
// Threads and locks: the hub and the download agents call GetWriter, Write
// and Finish from their threads; m_mtx guards the file and the counts and is
// never held while installing. The state is atomic.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "messaging/hub/HubServices.h"

class CAppAdminControl;

// What the installer needs of the application (all required).
struct SInstallerLinks {
  CAppAdminControl* m_pAdminControl = nullptr;           // not owned
  std::function<void()> m_fnPrepareForProgramming;       // the capture device's
  std::function<void(bool)> m_fnSetProgrammingState;     // the main loop's
  int m_iHardwareVersion = 1;
};

class CProgramInstaller : public ISoftwareInstaller, public IDownloadWriter {
 public:
  enum EInstallerState {
    IS_IDLE = 0,
    IS_RECEIVING = 1,
    IS_INSTALLING = 2,
    IS_RESET_PENDING = 3,  // installed: the reset is asked for
    IS_HOLDING = 4,        // the installation failed
  };

  explicit CProgramInstaller(const SInstallerLinks& links);
  // Waits for an installation still running.
  ~CProgramInstaller() override;
  CProgramInstaller(const CProgramInstaller&) = delete;
  CProgramInstaller& operator=(const CProgramInstaller&) = delete;

  // ISoftwareInstaller: a writer for the announced package; null (logged)
  // while another download or an installation runs or when the file cannot
  // be made.
  IDownloadWriter* GetWriter(const std::wstring& wsFileName, long long llSize, CStickyScope& scope) override;
  // IDownloadWriter: false (the download ends) past the announced size or
  // when the file takes fewer bytes.
  bool Write(const void* pData, int iLength) override;
  // Complete with every announced byte: the installation starts on its own
  // thread, which first has the capture device prepare (never the caller's
  // thread: the download ends on the local-storage thread, which stopping
  // the media waits for). Otherwise the download is dropped and nothing is
  // flashed.
  void Finish(bool bComplete) override;

  EInstallerState GetState() const { return m_eState.load(); }
  // Waits until no installation runs (tests, termination).
  void WaitForInstallation();

  static const char* const kPackagePath;  // the unit path of the download

 private:
  void Install();
  void CloseFile_Unprotected() REQUIRES(m_mtx);

  const SInstallerLinks m_Links;
  std::atomic<EInstallerState> m_eState{IS_IDLE};
  CMutualExclusion m_mtx;
  int m_fd GUARDED_BY(m_mtx) = -1;
  long long m_llAnnounced GUARDED_BY(m_mtx) = 0;
  long long m_llWritten GUARDED_BY(m_mtx) = 0;
  int m_iLastPercent GUARDED_BY(m_mtx) = -1;
  std::thread m_Installer GUARDED_BY(m_mtx);
};
