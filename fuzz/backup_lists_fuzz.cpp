// A device's recordings lists from arbitrary bytes, walked by one backup
// entry: each "vrx:MonitorCommand" child of the input's root answers the
// directory last asked for (or the one it names), every download the entry
// starts ends at once, and jobs run on a hand clock. Every directory asked
// for and every file fetched is made of names that stay where they are put
// (mu::IsSafeOutsideName), and nothing is written outside the device's
// folder below the downloads root (transfers lists included).
#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "admin/DeviceBackup.h"
#include "core/Paths.h"
#include "core/Scheduler.h"
#include "core/TextConversion.h"

namespace {

constexpr int kDevice = 12;
constexpr int kMaxAnswers = 16;

char g_szBase[] = "/tmp/vrx-fuzz-backup.XXXXXX";

int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*) { return remove(szPath); }
void RemoveBase() { (void)nftw(g_szBase, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// Every '/'-separated part is a name that stays below its folder.
bool IsSafeRelative(const std::wstring& wsPath) {
  if (wsPath.empty()) return true;
  size_t nStart = 0;
  for (;;) {
    const size_t nSlash = wsPath.find(L'/', nStart);
    if (!mu::IsSafeOutsideName(wsPath.substr(nStart, nSlash - nStart))) return false;
    if (nSlash == std::wstring::npos) return true;
    nStart = nSlash + 1;
  }
}

std::set<std::string> Entries(const std::string& sFolder) {
  std::set<std::string> setNames;
  DIR* pDir = opendir(sFolder.c_str());
  if (!pDir) return setNames;
  while (dirent* pEntry = readdir(pDir)) {
    const std::string sName = pEntry->d_name;
    if (sName != "." && sName != "..") setNames.insert(sName);
  }
  closedir(pDir);
  return setNames;
}

class CHandClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow; }
  long long m_llNow = 0;
};

// Each recording asked for ends as soon as the walk has moved on.
class CEndingDownload : public IMediaDownload {
 public:
  void SetRecordingRequest(int, EStorageHostType, EFileTransferCategory, const std::wstring& wsDirectory,
                           const std::wstring& wsName) override {
    if (!IsSafeRelative(wsDirectory) || !mu::IsSafeOutsideName(wsName)) __builtin_trap();
  }
  void SetRecordingTimes(const std::wstring&, const std::wstring&) override {}
  bool StartRecordingDownload() override {
    m_bRunning = true;
    return true;
  }
  void StopRecordingDownload() override { m_bRunning = false; }
  bool m_bRunning = false;
};

class CServices : public IDeviceBackupServices {
 public:
  CServices()
      : m_pSending(new AutoDeleteThreadObjectImpl<CScheduler>(&m_clock)),
        m_pStorage(new AutoDeleteThreadObjectImpl<CScheduler>(&m_clock)) {}
  CStickyPtr<IScheduler> GetSendingScheduler() override { return CStickyPtr<IScheduler>(m_pSending.Get()); }
  CStickyPtr<IScheduler> GetLocalStorageScheduler() override { return CStickyPtr<IScheduler>(m_pStorage.Get()); }
  void SendCommandToDevice(SCaptureDeviceCommand& command) override {
    if (!IsSafeRelative(command.m_wsDirectory)) __builtin_trap();
    m_wsAsked = command.m_wsDirectory;
  }
  CStickyPtr<IMediaDownload> CreateMediaDownloadAgent(IMediaDownloadOwner* pOwner) override {
    m_pOwner = pOwner;
    m_pAgent = CStickyPtr<CEndingDownload>(new AutoDeleteThreadObjectImpl<CEndingDownload>());
    return CStickyPtr<IMediaDownload>(m_pAgent.Get());
  }
  bool GetDeviceDownloadsFolder(int iDeviceID, std::wstring& wsRoot, std::wstring& wsRelative) override {
    const std::string sRoot = std::string(g_szBase) + "/root";
    wsRoot.clear();
    (void)mu::ConvertString(sRoot.data(), static_cast<int>(sRoot.size()), wsRoot);
    wsRelative = L"Device " + std::to_wstring(iDeviceID);
    return true;
  }
  void HandleDeviceBackupComplete(int) override {}

  // Runs the due jobs and ends each download the walk started, a bounded
  // number of times.
  void Run() {
    for (int i = 0; i < 256; ++i) {
      while (m_pSending->Poll() == IScheduler::PollTookEntries || m_pStorage->Poll() == IScheduler::PollTookEntries) {
      }
      if (!m_pAgent || !m_pAgent->m_bRunning) return;
      m_pAgent->m_bRunning = false;
      m_pOwner->HandleMediaDownloadEnd();
    }
  }

  CHandClock m_clock;
  CStickyPtr<CScheduler> m_pSending;
  CStickyPtr<CScheduler> m_pStorage;
  CStickyPtr<CEndingDownload> m_pAgent;
  IMediaDownloadOwner* m_pOwner = nullptr;
  std::wstring m_wsAsked;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  static const bool bMade = [] {
    if (!mkdtemp(g_szBase)) __builtin_trap();
    atexit(RemoveBase);
    return true;
  }();
  (void)bMade;
  if (uSize > (1 << 18)) return 0;
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(reinterpret_cast<const char*>(pData), static_cast<int>(uSize));
  if (!xnRoot.IsValid()) return 0;

  CServices services;
  CStickyPtr<CBackupDeviceEntry> pEntry(new AutoDeleteThreadObjectImpl<CBackupDeviceEntry>(kDevice, &services));
  CCaptureDeviceStatusExtension extension;
  extension.m_iDeviceID = kDevice;
  pEntry->ProcessStatusExtension(extension);
  services.Run();
  int iAnswers = 0;
  for (CEasyXMLNode xnChild = xnRoot.GetFirstChild(); xnChild.IsValid() && iAnswers < kMaxAnswers;
       xnChild = xnChild.GetNextSibling()) {
    std::wstring wsName;
    if (!xnChild.GetName(wsName) || wsName != L"vrx:MonitorCommand") continue;
    ++iAnswers;
    SMonitorMessage message;
    if (!message.SyncXML(xnChild, false)) continue;
    pEntry->ProcessMediaFilesList(message.m_wsDirectory.empty() ? services.m_wsAsked : message.m_wsDirectory,
                                  message.m_vMediaFiles);
    services.Run();
    // A list that is not answered is asked again a minute later.
    services.m_clock.m_llNow += CBackupDeviceEntry::kRetryDelay;
    services.Run();
  }
  pEntry->Deactivate();
  (void)services.m_pSending->AbortAll();
  (void)services.m_pStorage->AbortAll();

  // Only the device's folder below the downloads root, and the root beside
  // nothing else.
  const std::string sBase = g_szBase;
  const std::set<std::string> setBase = Entries(sBase);
  if (setBase.size() > 1 || (setBase.size() == 1 && *setBase.begin() != "root")) __builtin_trap();
  const std::set<std::string> setRoot = Entries(sBase + "/root");
  if (setRoot.size() > 1 || (setRoot.size() == 1 && *setRoot.begin() != "Device 12")) __builtin_trap();
  (void)nftw((sBase + "/root").c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
