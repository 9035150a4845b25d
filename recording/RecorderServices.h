// What the recorders and the recording control use of the layers around
// them, declared here so that both can be driven without a whole hub: the
// device records the hub keeps (statuses, locations, geofences), its
// local-storage scheduler, commands to devices, the storage functional
// state and the recording status reports
// (whose messages belong to the storage layer), the streams' MP4 headers,
// and the old-files remover. The application implements IRecorderHub over
// the messaging hub (CHubRecorderServices); tests implement both directly.
#pragma once

#include "core/MultipleLoggers.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeoFences.h"
#include "records/LocationPacket.h"
#include "records/MediaRecorderStatus.h"
#include "records/MonitorMessage.h"
#include "recording/writers/WriterServices.h"

class IRecorderHub : public virtual ISticky {
 public:
  // Copies of the device's records; false, outputs untouched, when unknown.
  virtual bool GetDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) = 0;
  virtual bool GetDeviceConfig(int iDeviceID, CCaptureDeviceConfiguration& config) = 0;
  virtual bool GetDeviceRules(int iDeviceID, CCaptureDeviceRules& rules) = 0;
  // What the geofence and input-alarm triggers read: the device's last
  // stored location, its geofences and its status extension (dynamic
  // ports). False, outputs untouched, when the hub holds none.
  virtual bool GetDeviceLocation(int iDeviceID, SLocationPacket& location) = 0;
  virtual bool GetDeviceGeoFences(int iDeviceID, SGeoFences& fences) = 0;
  virtual bool GetDeviceStatusExtension(int iDeviceID, CCaptureDeviceStatusExtension& extension) = 0;
  // The device is this unit's own capture device.
  virtual bool IsLocalDevice(int iDeviceID) = 0;
  // The device is reachable now (local, or known through a connection), so
  // that its channels can be asked for.
  virtual bool HasDevice(int iDeviceID) = 0;
  // The scheduler of the local-storage thread (no reference for the caller);
  // null while there is none.
  virtual IScheduler* GetLocalStorageScheduler() = 0;
  // Sends the command in the recorders' name; false when not delivered.
  virtual bool SendCommandToDevice(SCaptureDeviceCommand& command) = 0;
  // Where MP4 writers find the streams' decoder configurations (no
  // reference for the caller; a writer takes its own).
  virtual IMP4StreamHeaderSource* GetMP4StreamHeaderSource() = 0;
  // The storage functional state of the recordings storage, and its change.
  virtual EStorageFunctionalState GetStorageFunctionalState() = 0;
  virtual void SetStorageFunctionalState(EStorageFunctionalState eState) = 0;
  // The set of running recordings changed: the status goes to the monitors
  // and the local capture devices learn whether a manual recording changed.
  virtual void DistributeRecordingStatusChange(const SMediaRecorderStatus& status, bool bManualChange) = 0;
  // What signs the files when the configuration asks for it (no reference
  // for the caller; a writer takes its own); null where nothing signs.
  virtual IMediaSignatureService* GetMediaSignatureService() { return nullptr; }

 protected:
  ~IRecorderHub() override = default;
};

// The remover of the oldest recordings when the storage runs short.
class IOldFilesRemover {
 public:
  virtual ~IOldFilesRemover() = default;
  // Removes old files as the configuration asks; the number removed.
  virtual int RemoveOldFiles() = 0;
  // Removes every file of the area below the path; false on failure.
  virtual bool RemoveAllFiles(const std::wstring& wsPath, EFileTransferCategory eCategory) = 0;
  virtual int GetNumFilesDeleted() = 0;
  virtual void SetXMLLogger(IXMLLogger* pLogger) = 0;
};
