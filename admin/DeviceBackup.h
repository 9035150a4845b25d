// Automatic backup of a managed device's recordings: while the device is
// connected (on the chosen kind of interface) its recordings area is walked
// directory by directory, depth first; each list is asked of the device,
// its media files fetched one after the other into the downloads area, and
// after a whole pass the walk rests 60 s and starts again from the root.
// Kept in the administration settings as "vrx:DeviceBackupSettings".
//
// Threads and locks: notifications arrive on the hub's input threads, the
// list job runs on the sending scheduler, the download job on the
// local-storage scheduler and the agent's calls on the transfer's thread.
// Each entry's m_mtx guards its walk; no entry or map lock is held while a
// command is sent, a job scheduled or removed, or the agent stopped. A
// deactivated entry lets its agent go once its stop has returned, and so
// once no agent callback is still inside the entry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/XmlDocument.h"
#include "messaging/hub/MediaDownloads.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MonitorMessage.h"

// What the entries use of the unit.
class IDeviceBackupServices {
 public:
  virtual CStickyPtr<IScheduler> GetSendingScheduler() = 0;
  virtual CStickyPtr<IScheduler> GetLocalStorageScheduler() = 0;
  virtual void SendCommandToDevice(SCaptureDeviceCommand& command) = 0;
  // A new agent reporting to pOwner; null when none can be made.
  virtual CStickyPtr<IMediaDownload> CreateMediaDownloadAgent(IMediaDownloadOwner* pOwner) = 0;
  // The downloads root (mapped onto the unit root) and the device's folder
  // below it; false when the unit keeps no downloads.
  virtual bool GetDeviceDownloadsFolder(int iDeviceID, std::wstring& wsRoot, std::wstring& wsRelative) = 0;
  // A whole pass over the device's recordings ended.
  virtual void HandleDeviceBackupComplete(int iDeviceID) = 0;

 protected:
  ~IDeviceBackupServices() = default;
};

enum EBackupState : int {
  BS_INACTIVE = 0,
  BS_READING_FILE_LIST = 1,
  BS_DOWNLOADING = 2,
  BS_RESTING = 3,
};

class CBackupDeviceEntry : public virtual ISticky, public IMediaDownloadOwner {
 public:
  static constexpr const char* kListJobLabel = "request device recordings list";
  static constexpr const char* kDownloadJobLabel = "download media file";
  static constexpr long long kRetryDelay = 60000000;  // a list not answered, and the rest between passes
  static constexpr int kMaxListRequests = 3;
  static const char* const m_vszBackupStateNames[4];

  // The stored fields.
  struct SFields {
    ENetworkInterfaceType m_eInterfaceType = NIT_Unknown;  // Unknown: any
    bool m_bNewerFilesFirst = false;
    bool m_bEnable = true;
    std::wstring m_wsName;
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  CBackupDeviceEntry(int iDeviceID, IDeviceBackupServices* pServices);
  CBackupDeviceEntry(const CBackupDeviceEntry&) = delete;
  CBackupDeviceEntry& operator=(const CBackupDeviceEntry&) = delete;

  int GetDeviceID() const { return m_iDeviceID; }
  SFields GetFields() EXCLUDES(m_mtx);
  void SetFields(const SFields& fields) EXCLUDES(m_mtx);
  EBackupState GetState() EXCLUDES(m_mtx);
  std::wstring GetDirectory() EXCLUDES(m_mtx);
  std::wstring GetCurrentFile() EXCLUDES(m_mtx);
  double GetProgress() EXCLUDES(m_mtx);
  std::string GetStateDescription() EXCLUDES(m_mtx);

  // ---- Notifications ----
  void ApplyDeviceStatus(const CCaptureDeviceStatus& status, bool& bChanged) EXCLUDES(m_mtx);
  void ProcessStatusExtension(const CCaptureDeviceStatusExtension& extension) EXCLUDES(m_mtx);
  void SetName(const std::wstring& wsName, bool& bChanged) EXCLUDES(m_mtx);
  // A device's list of one directory; ignored unless it is the one asked.
  void ProcessMediaFilesList(const std::wstring& wsDirectory, const std::vector<SMonitorMessage::SMediaFile>& vFiles)
      EXCLUDES(m_mtx);

  void Activate() EXCLUDES(m_mtx);
  void Deactivate() EXCLUDES(m_mtx);
  // Reading a list or downloading (not resting, not inactive).
  bool IsActive() EXCLUDES(m_mtx);

  // ---- The agent's calls ----
  void HandleMediaDownloadEnd() override EXCLUDES(m_mtx);
  void HandleMediaDownloadProgress(uint64_t ullDone, uint64_t ullTotal) override EXCLUDES(m_mtx);

 protected:
  ~CBackupDeviceEntry() override;

 private:
  // What a step asks for once the lock is released.
  struct SNextStep {
    bool bSendList = false;
    long long llListDelay = -1;  // >= 0: schedule the list job
    bool bRemoveListJob = false;
    bool bScheduleDownload = false;
    bool bComplete = false;
    SCaptureDeviceCommand command;
  };
  void Apply(SNextStep& step) EXCLUDES(m_mtx);
  void ScheduleRequestRecordingsList(long long llDelay);
  void ScheduleDownloadMediaFile();
  void TimeToRequestRecordingsList(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule)
      EXCLUDES(m_mtx);
  void TimeToDownloadMediaFile(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule)
      EXCLUDES(m_mtx);
  void AbortTask(IScheduler* pScheduler, void* pContext, int iParam);
  void RequestDeviceRecordingsList_Unprotected(SNextStep& step) REQUIRES(m_mtx);
  void DirectoryDone_Unprotected(SNextStep& step) REQUIRES(m_mtx);
  // The walk after the last file of the list: the next folder, or up.
  void ListDone_Unprotected(SNextStep& step) REQUIRES(m_mtx);
  void WriteTransferListFile_Unprotected() REQUIRES(m_mtx);
  static bool IsMediaKind(EMediaFileType eType) { return eType >= MFT_AUDIO_FILE && eType <= MFT_MIXED_FILE; }

  const int m_iDeviceID;
  IDeviceBackupServices* const m_pServices;
  CScheduledTaskMethod<CBackupDeviceEntry> m_stDownload{this, &CBackupDeviceEntry::TimeToDownloadMediaFile,
                                                        &CBackupDeviceEntry::AbortTask};
  CScheduledTaskMethod<CBackupDeviceEntry> m_stList{this, &CBackupDeviceEntry::TimeToRequestRecordingsList,
                                                    &CBackupDeviceEntry::AbortTask};

  CMutualExclusion m_mtx;
  SFields m_Fields GUARDED_BY(m_mtx);
  bool m_bActive GUARDED_BY(m_mtx) = false;
  int m_iAttempts GUARDED_BY(m_mtx) = 0;
  double m_dProgress GUARDED_BY(m_mtx) = 0;
  EBackupState m_eState GUARDED_BY(m_mtx) = BS_INACTIVE;
  CStickyPtr<IMediaDownload> m_pAgent GUARDED_BY(m_mtx);
  std::vector<SMonitorMessage::SMediaFile> m_vFiles GUARDED_BY(m_mtx);
  size_t m_nNextFile GUARDED_BY(m_mtx) = 0;
  std::wstring m_wsDirectory GUARDED_BY(m_mtx);
  std::wstring m_wsFinishedSubDirectory GUARDED_BY(m_mtx);
  std::wstring m_wsCurrentFile GUARDED_BY(m_mtx);
};

class CBackupDevicesMap {
 public:
  static constexpr const wchar_t* kElementName = L"vrx:DeviceBackupSettings";
  static constexpr const wchar_t* kEntryName = L"vrx:BackupDeviceEntry";

  CBackupDevicesMap() = default;
  ~CBackupDevicesMap();
  CBackupDevicesMap(const CBackupDevicesMap&) = delete;
  CBackupDevicesMap& operator=(const CBackupDevicesMap&) = delete;

  // Given once after loading; entries made later use them.
  void SetServices(IDeviceBackupServices* pServices) EXCLUDES(m_mtx);
  int GetNumDevices() EXCLUDES(m_mtx);
  void Clear() EXCLUDES(m_mtx);
  // Every walk stopped; the entries stay.
  void DeactivateAll() EXCLUDES(m_mtx);
  CStickyPtr<CBackupDeviceEntry> GetDeviceEntry(int iDeviceID) EXCLUDES(m_mtx);
  CStickyPtr<CBackupDeviceEntry> GetOrAddDeviceEntry(int iDeviceID) EXCLUDES(m_mtx);
  // References on the entries, in ascending device ID.
  std::vector<CStickyPtr<CBackupDeviceEntry>> GetEntries() EXCLUDES(m_mtx);
  void RemoveDevice(int iDeviceID) EXCLUDES(m_mtx);
  bool ToXML(CEasyXMLNode& xnSettings) EXCLUDES(m_mtx);
  // Replaces the map; the first element of an ID wins. Walks start inactive.
  bool FromXML(CEasyXMLNode& xnSettings) EXCLUDES(m_mtx);

 private:
  CMutualExclusion m_mtx;
  IDeviceBackupServices* m_pServices GUARDED_BY(m_mtx) = nullptr;
  std::map<int, CStickyPtr<CBackupDeviceEntry>> m_Entries GUARDED_BY(m_mtx);
};
