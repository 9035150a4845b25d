// CMediaRecordersCollection: the unit's recording control. It holds the
// running recordings (one CMediaRecorder each, by recording ID), starts,
// extends and stops them for a set of reasons, stops event recordings after
// the post-event time, hands every media packet to the recorders that want
// it — at once, or through one shared ring drained by jobs on the
// local-storage scheduler — keeps the byte counts that drive old-file
// removal and the storage functional state, and reports the set of
// recordings when it changes.
//
// Threads and locks: m_mtxRecorders guards the map, the ID counter, the
// ring pointer and the job flags (order: this lock, then a recorder's or
// the ring's own). Recorder work that may be slow (writing, flushing,
// closing) runs on a snapshot of referenced recorders with the lock
// released; commands and reports are sent with it released too.
// Created as AutoDeleteThreadObjectImpl of the class or of a subclass.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/Locks.h"
#include "core/SafeStreamBuffer.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/hub/HubServices.h"
#include "messaging/hub/MonitorHandlers.h"
#include "recording/MediaRecorder.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/OldFilesRemover.h"
#include "recording/RecorderServices.h"

class CMediaRecordersCollection;

// The context of a post-event stop job: its collection and reasons.
struct SRecordingTaskParams {
  CMediaRecordersCollection* m_pCollection = nullptr;
  unsigned int m_uReasons = 0;
};

// References on a few recorders, released with the list.
class SMediaRecordersVector {
 public:
  SMediaRecordersVector() { m_vRecorders.reserve(5); }
  void Add(CMediaRecorder* pRecorder) { m_vRecorders.emplace_back(pRecorder); }
  size_t Size() const { return m_vRecorders.size(); }
  CMediaRecorder* operator[](size_t i) const { return m_vRecorders[i].Get(); }

 private:
  std::vector<CStickyPtr<CMediaRecorder>> m_vRecorders;
};

class CMediaRecordersCollection : public IMediaRecordersCollection,
                                  public CMonitorBehaviorBase,
                                  public IOldFilesRemoverOwner {
 public:
  // The largest recording ring the collection makes.
  static constexpr int MAX_BUFFER_SIZE = 64 * 1024 * 1024;

  CMediaRecordersCollection();
  CMediaRecordersCollection(const CMediaRecordersCollection&) = delete;
  CMediaRecordersCollection& operator=(const CMediaRecordersCollection&) = delete;

  // ---- Wiring ----
  // The hub as the recorders use it (a reference is held).
  void SetRecorderHub(IRecorderHub* pHub) EXCLUDES(m_mtxRecorders);
  // The old-files remover (owned); null: nothing is ever removed.
  void SetOldFilesRemover(std::unique_ptr<IOldFilesRemover> pRemover) EXCLUDES(m_mtxRecorders, m_mtxRemover);
  bool HasOldFilesRemover() EXCLUDES(m_mtxRemover);
  // IOldFilesRemoverOwner: the settings a removal reads.
  bool GetOldFilesSettings(SOldFilesSettings& settings) override EXCLUDES(m_mtxConfiguration);
  CMediaRecorderConfiguration* GetConfiguration() { return &m_Configuration; }
  // Runs fnChange on the configuration under the lock the collection reads
  // it with and with every recorder's own lock held, under which they read
  // it (fnChange only reads and sets fields).
  void ChangeConfiguration(const std::function<void(CMediaRecorderConfiguration&)>& fnChange)
      EXCLUDES(m_mtxRecorders, m_mtxConfiguration);
  // Copies of the configuration's encryption and dated folder of a moment
  // (CMediaRecorderConfiguration::GetDirectoryForTime), under its lock.
  SFileEncryption GetFileEncryption() EXCLUDES(m_mtxConfiguration);
  bool GetDirectoryForTime(EFileTransferCategory eCategory, const mu::STimeComponents& tc, int iDeviceID,
                           std::wstring& wsRelative, std::wstring& wsFull) EXCLUDES(m_mtxConfiguration);
  const SRecordingTaskParams& GetTaskParams(unsigned int uReasons) const;

  // ---- Recordings ----
  int SetupRecorder(const SCaptureDeviceCommand& command, unsigned int uReasons) override EXCLUDES(m_mtxRecorders);
  bool StopRecording(int iRecordingID, bool bReport, unsigned int uReasons) override EXCLUDES(m_mtxRecorders);
  // The recorder when it must stop (its reference passes to the caller).
  CMediaRecorder* DetachRecorder(int iRecordingID, bool bReport, unsigned int uReasons) EXCLUDES(m_mtxRecorders);
  void ScheduleRecordingStop(CMediaRecorder* pRecorder, const SRecordingTaskParams& params);
  void AbortScheduleRecordingStop(int iRecordingID, const SRecordingTaskParams& params);
  static void StopRecordingTime(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  CMediaRecorder* FindRecording(int iDeviceID, int iVideoChannel, int iAudioChannel, CStickyScope& scope)
      EXCLUDES(m_mtxRecorders);
  CMediaRecorder* FindVideoRecording(int iDeviceID, int iChannel, CStickyScope& scope) EXCLUDES(m_mtxRecorders);
  CMediaRecorder* FindAudioRecording(int iDeviceID, int iChannel, CStickyScope& scope) EXCLUDES(m_mtxRecorders);
  CMediaRecorder* FindRecordingByID(int iRecordingID, CStickyScope& scope) EXCLUDES(m_mtxRecorders);
  bool GetChannelRecordingStatus(int iDeviceID, ESourceChannelType eType, int iChannel, int& iRecordingID,
                                 unsigned int& uReasons) override
      EXCLUDES(m_mtxRecorders);

  // ---- Media ----
  void HandleMediaPacket(SMediaPacket const& packet) override;
  bool ShouldPacketBeRecorded(const SMediaPacket& packet) EXCLUDES(m_mtxRecorders);
  void BufferMediaPacket(const SMediaPacket& packet) EXCLUDES(m_mtxRecorders);
  void FileMediaPacket(const SMediaPacket& packet) EXCLUDES(m_mtxRecorders);
  // Files up to 10 packets from the ring; the number filed.
  int FileNextBufferedMediaPackets() EXCLUDES(m_mtxRecorders);
  static void TimeToFileMediaPackets(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  // Sizes the ring (0 removes it; above MAX_BUFFER_SIZE is refused).
  bool SetRecordingBuffer(int iSize) EXCLUDES(m_mtxRecorders);
  void SetRecordingBuffer() override;
  CSafeStreamBuffer* GetRecordingBuffer(CStickyScope& scope) EXCLUDES(m_mtxRecorders);
  long long GetBytesRecorded() const { return m_llBytesRecorded; }
  long long GetBytesSinceRemoval() const { return m_llBytesSinceRemoval; }

  // ---- IMediaRecordersCollection ----
  IMonitorHandler* GetMonitorHandler() override { return this; }
  void SetMessagingProtocol(IHubStorage*) override {}
  void SetXMLLogger(IXMLLogger* pLogger) override EXCLUDES(m_mtxRecorders);
  void CloseAllInternalFiles(bool bNow) override;
  void FlushAllFiles() override;
  int FlushAllFilesCount();
  void StopAllRecordings() override EXCLUDES(m_mtxRecorders);
  void ResetConfiguration() override EXCLUDES(m_mtxConfiguration);
  int ReportState(char* szBuffer, int iSize) override EXCLUDES(m_mtxRecorders);
  bool IsWritingFile(const wchar_t* wszDirectory, const wchar_t* wszFileName) override;
  bool GetStatus(SMediaRecorderStatus& status) override EXCLUDES(m_mtxRecorders);
  // Resumes the manual recordings saved before a restart (new IDs); the
  // set's change is reported when any started.
  void StartRecordersFromSavedStatus(const SMediaRecorderStatus& status) override;
  // The number of recordings it made.
  int StartRecordersFromSavedStatusCount(const SMediaRecorderStatus& status);
  bool IsRecordingEvents() override EXCLUDES(m_mtxConfiguration);
  bool IsRecordingLocations() override EXCLUDES(m_mtxConfiguration);
  bool IsRecordingMediaTraffic() override EXCLUDES(m_mtxConfiguration);
  void RemoveOldFiles() override { RemoveOldFilesIfNeeded(); }
  void ReleaseAllResources() override;
  bool AllowToRecordRemoteDevices() override { return false; }
  bool HasSeparateDownloadsDirectory() override EXCLUDES(m_mtxConfiguration);
  bool HasSeparateDeviceFolders() override EXCLUDES(m_mtxConfiguration);
  // Sets the recordings root (a path before mapping onto the unit root).
  // Each time, the MP4 files a kill or a power cut left open under it are
  // completed first (on the caller's thread), except those a recorder is
  // writing.
  void SetRootDirectory(const std::wstring& wsRoot) EXCLUDES(m_mtxConfiguration);
  // A copy of the root of the category's area (a path before mapping).
  std::wstring GetRootDirectory(EFileTransferCategory eCategory) override EXCLUDES(m_mtxConfiguration);
  // A copy of the remote file system to record onto.
  SRemoteFileSystem GetRemoteFileSystem() EXCLUDES(m_mtxConfiguration);

  // ---- Configuration and storage ----
  void HandleConfigurationChange() override EXCLUDES(m_mtxRecorders);
  void RemoveOldFilesIfNeeded();
  bool RemoveAllFiles(const std::wstring& wsPath, EFileTransferCategory eCategory) override;
  bool ExtractMediaSection(const SCaptureDeviceCommand& command, SMonitorMessage& answer) override
      EXCLUDES(m_mtxConfiguration);
  int GetNumFilesDeleted();
  int CalculateTotalBitrate() EXCLUDES(m_mtxRecorders);
  void UpdateRecordingStatusChange(bool bManual);

  // ---- Monitor handler ----
  bool AcceptRemoteCaptureDevices() override { return m_bAcceptRemoteDevices; }
  // A device's new status reaches its recorders, and the triggers look at
  // it in the job "accept device status in recorders collection".
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) override;
  // The triggers of an event, in the job "handle device event in recorders
  // collection" (a copy of the event travels with it).
  void HandleDeviceEvent(SCaptureDeviceEvent const& event) override;
  // The job "media recorders device disconnection": manual recordings of
  // the device stay, the others go.
  void HandleDeviceDisconnection(int iDeviceID) override;
  // The local capture device registered: the recordings its status kept
  // from before the restart resume.
  void AcceptLocalDevice(ICaptureDeviceHandler* pDevice) override;
  // The first location the hub stores of a device (flag 0x100) looks at
  // its geofences; a device's new geofences are looked at once it has a
  // location. Jobs on the local-storage scheduler, like the port ones.
  void HandleLocationPacket(SLocationPacket const& location) override;
  void HandleDeviceGeoFences(int iDeviceID, SGeoFences const& fences) override;
  // A dynamic input port set or gone: the alarm recording of the default
  // channels (port -1) is started or its stop scheduled.
  void HandleDynamicInputPortProperties(int iDeviceID, std::wstring const& wsName, int iValue,
                                        int iDefaultValue) override;
  void HandleDynamicInputPortRemoval(int iDeviceID, std::wstring const& wsName) override;

  // ---- Triggers (RecordingTriggers.cpp), on the local-storage thread ----
  void TimeToHandleNewDeviceStatus(int iDeviceID);
  void TimeToHandleDeviceEvent(const SCaptureDeviceEvent& event);
  void TimeToHandleDeviceDisconnection(int iDeviceID);
  // Asks the device to stream the channels of its recordings made without
  // doing so (resumed before the device was reachable): one command 46 per
  // channel type; each recording is asked for once.
  void OpenChannels(const CCaptureDeviceStatus& status) EXCLUDES(m_mtxRecorders);
  void RecordOnMotionDetection(const CCaptureDeviceStatus& status);
  void StartMotionRecording(int iDeviceID, int iVideoChannel);
  void StopMotionRecording(int iDeviceID, int iVideoChannel);
  // The input-alarm recording of one configured input port (0 and above):
  // started while a port of its channels differs from its default value,
  // its stop scheduled when none does.
  // Port -1 stands for the dynamic input ports and the wake-up flag, which
  // record the default channels.
  void StartStopInPortRecording(int iDeviceID, int iPort);
  // Port -1, then every input port of the status.
  void StartStopInPortRecordings(const CCaptureDeviceStatus& status);
  // The geofence recording of the default channels while a fence's side
  // raises the alarm; without a location of the device (when one is
  // required) or its status, nothing.
  void LookForGeofencingAlarm(int iDeviceID, const SGeoFences& fences, bool bLocationRequired);
  // The same with the geofences the hub holds of the device.
  void HandleDeviceGeoFencingEvent(int iDeviceID, bool bLocationRequired);
  // The post-event stop of a trigger that showed it ended: scheduled once;
  // a stop already pending for that recording and reasons is left to run,
  // so repeated "ended" statuses do not put the stop off for ever.
  void ScheduleTriggerStop(CMediaRecorder* pRecorder, const SRecordingTaskParams& params);

 protected:
  ~CMediaRecordersCollection() override;
  // The hub reference held for the recorders.
  IRecorderHub* GetRecorderHub() EXCLUDES(m_mtxRecorders);

 private:
  void Snapshot(SMediaRecordersVector& vRecorders) EXCLUDES(m_mtxRecorders);
  void ToVectorByPacket(const SMediaPacket& packet, SMediaRecordersVector& vRecorders) EXCLUDES(m_mtxRecorders);
  int CreateNewRecorder(int iDeviceID, CStickyScope& scope) EXCLUDES(m_mtxRecorders);
  void SendStreamingCommand(SCaptureDeviceCommand::ECommandType eType, int iDeviceID, ESourceChannelType eChannel,
                            int iIndex);
  // A command to a device in the recorders' name.
  void SendCommand(SCaptureDeviceCommand& command);
  void ReportWriteFailure();
  // A job of the triggers with one collection reference; false (reference
  // given back) when it could not be scheduled.
  bool ScheduleTriggerJob(const char* szName, PFN_SCHED_TIME_ARRIVED pfnTime, PFN_SCHED_ABORT pfnAbort,
                          void* pContext, int iParam);
  bool IsTriggerDevice(int iDeviceID);
  // An alarm trigger of exact channels: in alarm, the recording gets the
  // reason (its pending stop of that reason cancelled) or is set up; out of
  // alarm, a recording with the reason gets its post-event stop.
  void ApplyAlarmTrigger(int iDeviceID, int iVideo, int iAudio, bool bAlarm, unsigned int uReason,
                         const SRecordingTaskParams& stop);
  void LogSavedEntry(const wchar_t* wszText, const SMediaRecorderStatus::SRecordingEntry& entry);
  static void StatusJob(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void EventJob(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void DisconnectionJob(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void FirstLocationJob(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void GeoFencesJob(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void DynamicPortsJob(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void GeoFencesTaskAbort(IScheduler* pScheduler, void* pContext, int iParam);
  static void GeneralScheduledTaskAbort(IScheduler* pScheduler, void* pContext, int iParam);
  static void DeviceEventTaskAbort(IScheduler* pScheduler, void* pContext, int iParam);
  void LogRing(IBaseLogger::Severity eSeverity, const wchar_t* wszText,
               std::initializer_list<std::pair<const wchar_t*, int>> parameters);

  mutable CMutualExclusion m_mtxRecorders;
  std::map<int, CMediaRecorder*> m_mapRecorders GUARDED_BY(m_mtxRecorders);
  int m_iLastRecordingID GUARDED_BY(m_mtxRecorders) = 0;
  CMutualExclusion m_mtxConfiguration;  // the collection's own reads and writes of the settings
  CMediaRecorderConfiguration m_Configuration;
  // The remover runs with this lock only: its walk asks the recorders
  // (m_mtxRecorders) which files are being written. Order: this lock first.
  CMutualExclusion m_mtxRemover;
  std::unique_ptr<IOldFilesRemover> m_pRemover GUARDED_BY(m_mtxRemover);
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxRecorders);
  CStickyPtr<IRecorderHub> m_pHub GUARDED_BY(m_mtxRecorders);
  CStickyPtr<CSafeStreamBuffer> m_pRing GUARDED_BY(m_mtxRecorders);
  bool m_bAcceptRemoteDevices = false;
  bool m_bBufferFailureReporting GUARDED_BY(m_mtxRecorders) = true;
  bool m_bFileJobPending GUARDED_BY(m_mtxRecorders) = false;
  std::atomic<long long> m_llBytesSinceRemoval{0};
  std::atomic<long long> m_llBytesRecorded{0};
  SRecordingTaskParams m_MotionStop;
  SRecordingTaskParams m_InputAlarmStop;
  SRecordingTaskParams m_GeofenceStop;
  SRecordingTaskParams m_AllReasonsStop;
};
