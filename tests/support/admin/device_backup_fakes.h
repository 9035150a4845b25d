// Fakes for the backup of device recordings: one hand-moved clock for the
// sending and local-storage schedulers, an agent that records what it is
// asked, and services that record the list requests.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/DeviceBackup.h"
#include "core/Scheduler.h"

namespace vrxtest {

// The one device whose list requests TakeLists accepts.
constexpr int kBackupDevice = 12;

// Time stands still until a test moves it. The value is a plain field without a lock, so moving it
// and polling the schedulers belong on one thread.
class CBackupClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow; }
  long long m_llNow = 0;
};

// Records each recording asked for; a transfer starts unless refused, and
// ends when the test says.
class CFakeDownload : public IMediaDownload {
 public:
  explicit CFakeDownload(IMediaDownloadOwner* pOwner) : m_pOwner(pOwner) {}
  void SetRecordingRequest(int iDeviceID, EStorageHostType, EFileTransferCategory, const std::wstring& wsDirectory,
                           const std::wstring& wsName) override {
    m_iDeviceID = iDeviceID;
    // Directory "Day1" and name "clip" give "Day1/clip"; an empty directory gives the bare name,
    // with no leading slash.
    m_wsPath = wsDirectory.empty() ? wsName : wsDirectory + L"/" + wsName;
  }
  void SetRecordingTimes(const std::wstring&, const std::wstring&) override {}
  bool StartRecordingDownload() override {
    // Noted before the refusal is applied, so m_vStarted also holds the attempts that were
    // refused.
    m_vStarted.push_back(m_wsPath);
    m_bRunning = !m_bRefuse;
    return m_bRunning;
  }
  // Does not tell the owner, unlike End, so a test can tell a transfer that was stopped from one
  // that finished.
  void StopRecordingDownload() override {
    m_bRunning = false;
    ++m_iStops;
  }
  void End() {
    // Cleared before the owner is told: if the owner starts the next recording from inside the
    // call, the flag that start sets must not be overwritten.
    m_bRunning = false;
    m_pOwner->HandleMediaDownloadEnd();
  }

  IMediaDownloadOwner* const m_pOwner;
  int m_iDeviceID = 0;
  std::wstring m_wsPath;
  std::vector<std::wstring> m_vStarted;
  bool m_bRunning = false;
  bool m_bRefuse = false;
  int m_iStops = 0;
};

class CFakeServices : public IDeviceBackupServices {
 public:
  // Both schedulers read the same m_clock, so one Advance moves them together.
  CFakeServices()
      : m_pSending(new AutoDeleteThreadObjectImpl<CScheduler>(&m_clock)),
        m_pStorage(new AutoDeleteThreadObjectImpl<CScheduler>(&m_clock)) {}
  CStickyPtr<IScheduler> GetSendingScheduler() override { return CStickyPtr<IScheduler>(m_pSending.Get()); }
  CStickyPtr<IScheduler> GetLocalStorageScheduler() override { return CStickyPtr<IScheduler>(m_pStorage.Get()); }
  // Only stores the request; no answer comes back unless the test supplies one.
  void SendCommandToDevice(SCaptureDeviceCommand& command) override { m_vLists.push_back(command); }
  CStickyPtr<IMediaDownload> CreateMediaDownloadAgent(IMediaDownloadOwner* pOwner) override {
    // Holds the latest agent only; creating another replaces it here, along with its m_vStarted
    // and m_iStops.
    m_pAgent = CStickyPtr<CFakeDownload>(new AutoDeleteThreadObjectImpl<CFakeDownload>(pOwner));
    // Copied at creation: to change the answer of an agent that already exists, set the flag on
    // m_pAgent itself.
    m_pAgent->m_bRefuse = m_bRefuse;
    return CStickyPtr<IMediaDownload>(m_pAgent.Get());
  }
  bool GetDeviceDownloadsFolder(int iDeviceID, std::wstring& wsRoot, std::wstring& wsRelative) override {
    wsRoot = m_wsRoot;
    wsRelative = L"Device " + std::to_wstring(iDeviceID);
    // An empty root, the initial state, stands for a device without a folder. wsRelative is filled
    // in either way, "Device 12" for device 12.
    return !m_wsRoot.empty();
  }
  void HandleDeviceBackupComplete(int iDeviceID) override { m_vComplete.push_back(iDeviceID); }

  // Runs every job that is due now.
  void Run() {
    // Storage is polled only when sending took nothing, and the loop ends once both are idle in
    // the same pass. Jobs that one scheduler's work puts on the other are thus run too. A job that
    // always requeues itself as due now would keep this from returning.
    while (m_pSending->Poll() == IScheduler::PollTookEntries || m_pStorage->Poll() == IScheduler::PollTookEntries) {
    }
  }
  void Advance(long long llMicroseconds) {
    // The clock jumps in one step, so after Advance(5000000) a job due at 1000000 already sees the
    // full 5000000. Use several smaller calls where the times between matter.
    m_clock.m_llNow += llMicroseconds;
    Run();
  }
  // The directories asked for so far, then forgotten.
  std::vector<std::wstring> TakeLists() {
    // Paths come back in the order requested. The EXPECT checks report a wrong command but do not
    // stop the loop, so its directory is still returned.
    std::vector<std::wstring> v;
    for (const auto& command : m_vLists) {
      EXPECT_EQ(command.m_eType, SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST);
      EXPECT_EQ(command.m_iDeviceID, kBackupDevice);
      EXPECT_EQ(command.m_eMachineRole, MR_DEVICE);
      EXPECT_EQ(command.m_eStorageSource, FTC_RECORDING);
      v.push_back(command.m_wsDirectory);
    }
    m_vLists.clear();
    return v;
  }

  // Declared before the schedulers, which hold its address: it is built first and destroyed last.
  CBackupClock m_clock;
  CStickyPtr<CScheduler> m_pSending;
  CStickyPtr<CScheduler> m_pStorage;
  CStickyPtr<CFakeDownload> m_pAgent;
  std::vector<SCaptureDeviceCommand> m_vLists;
  std::vector<int> m_vComplete;
  std::wstring m_wsRoot;
  bool m_bRefuse = false;
};

// The extension is always ".mp4", whatever eType is, and is kept apart from wsName.
inline SMonitorMessage::SMediaFile File(EMediaFileType eType, const std::wstring& wsName, const std::wstring& wsStart = L"") {
  SMonitorMessage::SMediaFile file;
  file.m_eMediaType = eType;
  file.m_wsName = wsName;
  file.m_wsStartingTime = wsStart;
  file.m_wsMediaFileExtension = L".mp4";
  return file;
}

}  // namespace vrxtest
