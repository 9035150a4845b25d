// The last known configuration, status and geofences of remote capture
// devices, kept so that they can be looked up while a device is
// disconnected. The cache is a local monitor of the messaging hub: the hub
// delivers the devices' records to it like to any monitor, and lookups ask
// the hub first and fall back to the cache. With a root folder set, each
// device's records are also stored as "Status.xml", "Config.xml" and
// "Fences.xml" in a folder named by its device ID, and read back on demand.
// Sixty seconds after a device disconnects (or after its cached facts were
// last looked up) its entry is written to disk and dropped from memory.
//
// The cache is a local monitor (CMonitorBehaviorBase) and asks the hub
// through its IMessagingHub face (MonitorHandlers.h).
//
// Locks: the map mutex guards the map's structure; each entry's mutex guards
// its records and states for a whole entry operation, file access included.
// Order: the map mutex before an entry mutex, never the reverse.
#pragma once

#include <map>
#include <string>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "records/GeoFences.h"
#include "messaging/hub/MonitorHandlers.h"

// ---- The cache ----------------------------------------------------------------------

// The state of one cached record.
enum EDataCacheState : int {
  DATA_CACHE_EMPTY = 0,     // never received nor loaded
  DATA_CACHE_RECEIVED = 1,  // received from the hub, not yet written to its file
  DATA_CACHE_STORED = 2,    // equal to its file: loaded from it or written to it
};

// What is cached of one device. Counted
// (AutoDeleteThreadObjectImpl<CDeviceInformationEntry>); the map holds one
// reference, a lookup holds another while it works. Every operation holds
// the entry mutex throughout. The folder operations take the device ID and
// the root folder; the device folder is <root>/<ID in decimal>.
class CDeviceInformationEntry : public virtual ISticky {
 public:
  CDeviceInformationEntry() = default;

  void SetStatus(CCaptureDeviceStatus const& status, EDataCacheState eState);
  void SetConfig(CCaptureDeviceConfiguration const& config, EDataCacheState eState);
  void SetFences(SGeoFences const& fences, EDataCacheState eState);
  // False when the record was never received nor loaded.
  bool GetStatus(CCaptureDeviceStatus& status);
  bool GetConfig(CCaptureDeviceConfiguration& config);
  bool GetFences(SGeoFences& fences);
  // The status's device name.
  bool GetName(std::wstring& wsName);
  // False also for an index outside the fences.
  bool GetZoneName(int iIndex, std::wstring& wsName);
  // True when no record is held.
  bool IsEmpty();
  // True when a record was received and not yet written to its file.
  bool HasUnsavedItems();

  // Load the record from its file when none is held yet (false when that
  // fails), then give it out.
  bool GetORLoadStatus(int iDeviceID, CCaptureDeviceStatus& status, std::wstring const& wsRoot);
  bool GetORLoadConfig(int iDeviceID, CCaptureDeviceConfiguration& config, std::wstring const& wsRoot);
  bool GetORLoadFences(int iDeviceID, SGeoFences& fences, std::wstring const& wsRoot);
  bool GetORLoadName(int iDeviceID, std::wstring const& wsRoot, std::wstring& wsName);
  bool GetORLoadZoneName(int iDeviceID, int iIndex, std::wstring const& wsRoot, std::wstring& wsName);

  // Write a record received and not yet written to its file (state 1), and
  // mark it stored on success; a failure keeps state 1 for the next save.
  void SaveStatus(int iDeviceID, std::wstring const& wsRoot);
  void SaveConfig(int iDeviceID, std::wstring const& wsRoot);
  void SaveFences(int iDeviceID, std::wstring const& wsRoot);

 protected:
  ~CDeviceInformationEntry() override = default;

 private:
  // Entry mutex held. Read the file into the record: false, record and state
  // unchanged, for a missing, unreadable or invalid file.
  bool LoadStatus(int iDeviceID, std::wstring const& wsRoot);
  bool LoadConfig(int iDeviceID, std::wstring const& wsRoot);
  bool LoadFences(int iDeviceID, std::wstring const& wsRoot);

  CMutualExclusion m_mtxEntry;
  EDataCacheState m_eConfigState = DATA_CACHE_EMPTY;
  EDataCacheState m_eStatusState = DATA_CACHE_EMPTY;
  EDataCacheState m_eFencesState = DATA_CACHE_EMPTY;
  CCaptureDeviceConfiguration m_Config;
  CCaptureDeviceStatus m_Status;
  SGeoFences m_Fences;
};

// Device ID to entry, in ascending ID order. A found entry is handed out
// through a CStickyScope, so it stays alive while the caller works even when
// it is taken out of the map meanwhile.
class CDeviceInformationMap {
 public:
  CDeviceInformationMap() = default;
  ~CDeviceInformationMap();  // RemoveAll
  CDeviceInformationMap(CDeviceInformationMap const&) = delete;
  CDeviceInformationMap& operator=(CDeviceInformationMap const&) = delete;

  // The device's entry or null.
  CDeviceInformationEntry* FindEntry(int iDeviceID, CStickyScope& scope);
  // The device's entry, made empty when there is none.
  CDeviceInformationEntry* FindOrAddDeviceEntry(int iDeviceID, CStickyScope& scope);

  // A delivery from the hub (state 1).
  void HandleNewDeviceStatus(CCaptureDeviceStatus const& status);
  void HandleNewDeviceConfig(CCaptureDeviceConfiguration const& config);
  void HandleNewDeviceFences(int iDeviceID, SGeoFences const& fences);

  // From memory only; false without an entry.
  bool GetLastStatus(int iDeviceID, CCaptureDeviceStatus& status);
  bool GetLastConfig(int iDeviceID, CCaptureDeviceConfiguration& config);
  bool GetLastFences(int iDeviceID, SGeoFences& fences);
  bool GetLastName(int iDeviceID, std::wstring& wsName);
  bool GetLastZoneName(int iDeviceID, int iIndex, std::wstring& wsName);

  // From memory or, when not held, from the device's file under wsRoot. An
  // entry made for the lookup is dropped again when it stays empty (nothing
  // could be loaded), so unknown IDs leave nothing behind.
  bool GetORLoadLastStatus(int iDeviceID, CCaptureDeviceStatus& status, std::wstring const& wsRoot);
  bool GetORLoadLastConfig(int iDeviceID, CCaptureDeviceConfiguration& config, std::wstring const& wsRoot);
  bool GetORLoadLastFences(int iDeviceID, SGeoFences& fences, std::wstring const& wsRoot);
  bool GetORLoadLastName(int iDeviceID, std::wstring const& wsRoot, std::wstring& wsName);
  bool GetORLoadZoneName(int iDeviceID, int iIndex, std::wstring const& wsRoot, std::wstring& wsName);

  // The entry's save; nothing without an entry.
  void SaveStatus(int iDeviceID, std::wstring const& wsRoot);
  void SaveConfig(int iDeviceID, std::wstring const& wsRoot);

  // Take entries out without saving.
  void Remove(int iDeviceID);
  void RemoveAll();
  // Save the entry's configuration, status and fences (map mutex released),
  // then take it out unless something is still unsaved (a failed save, or a
  // delivery meanwhile), which keeps it for the next save.
  void SaveAndRemove(int iDeviceID, std::wstring const& wsRoot);
  // Save and take out every entry in ascending ID order, map mutex held.
  void SaveAndRemoveAll(std::wstring const& wsRoot);

  // The number of entries.
  int GetCount();

 private:
  // Takes the entry out when it is still the device's entry and holds nothing.
  void RemoveIfEmpty(int iDeviceID, CDeviceInformationEntry* pEntry);

  CMutualExclusion m_mtxMap;
  std::map<int, CDeviceInformationEntry*> m_mapEntries;  // one counted reference each
};

class CDeviceRemovalTask;

// The cache as a local monitor and lookup. Counted
// (AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>). Its owner
// gives it the hub (SetMessagingProtocol) and the root folder
// (SetDevicesRootDir) before registering it with the hub.
class CCaptureDeviceInformationExchange : public CMonitorBehaviorBase, public IHasLastDeviceStatus {
 public:
  // Delay from a device's disconnection or last lookup to its removal.
  static constexpr long long REMOVE_DEVICE_DELAY_US = 60000000LL;

  CCaptureDeviceInformationExchange();

  // Takes the hub's local-storage scheduler (when the hub is set) for the
  // removal jobs. A non-empty path becomes the root folder (a folder of the
  // unit, mapped with mu::UnitPath; it must exist) and enables the files; an
  // empty one disables them.
  void SetDevicesRootDir(std::wstring const& wsPath);

  // Deliveries from the hub.
  void AcceptCaptureDeviceConfiguration(CCaptureDeviceConfiguration const& config) override;
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) override;
  void HandleDeviceGeoFences(int iDeviceID, SGeoFences const& fences) override;
  // Removes the device 60 s later (at once without a scheduler).
  void HandleDeviceDisconnection(int iDeviceID) override;

  // Lookups: the hub first, then the cache (loading the device's file when
  // the files are enabled). A status, name or configuration served by the
  // cache pushes the device's removal back to 60 s from now.
  bool GetLastDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) override;
  bool GetLastDeviceName(int iDeviceID, std::wstring& wsName) override;
  bool GetLastDeviceGeoFences(int iDeviceID, SGeoFences& fences) override;
  bool GetLastDeviceZoneName(int iDeviceID, int iZoneIndex, std::wstring& wsName) override;
  bool GetLastDeviceConfig(int iDeviceID, CCaptureDeviceConfiguration& config);

  // The removal job: at most one per device; each call replaces it with one
  // due 60 s from now. Nothing without a removal scheduler.
  void RescheduleDeviceRemove(int iDeviceID);
  // Saves (files enabled) and drops the device's entry.
  void RemoveDevice(int iDeviceID);
  // The removal job's callback (parameter: the device ID); runs once.
  void TimeToRemoveDevice(IScheduler* pScheduler, void* pContext, int iDeviceID, bool& bReschedule);

  void SaveDeviceStatus(int iDeviceID);
  void SaveDeviceConfig(int iDeviceID);
  // Scheduler callbacks (context: the exchange, parameter: the device ID).
  static void TimeToSaveStatus(IScheduler* pScheduler, void* pContext, int iDeviceID, bool& bReschedule);
  static void TimeToSaveConfig(IScheduler* pScheduler, void* pContext, int iDeviceID, bool& bReschedule);

  // Saves and drops every entry when the files are enabled.
  void SaveAndRemoveAll();

  // The map (tests look at what is held).
  CDeviceInformationMap& GetMap() { return *m_pDeviceInformationMap; }

 protected:
  // Cancels the pending removal jobs (waiting for one that is running), saves
  // and drops every entry when the files are enabled, then gives up the hub.
  ~CCaptureDeviceInformationExchange() override;

 private:
  // The settings as one consistent copy.
  void GetSettings(std::wstring& wsRoot, bool& bFilesEnabled, CStickyScope& scheduler);

  CMutualExclusion m_mtxSettings;  // guards the three settings below
  std::wstring m_wsDevicesRootDir;
  bool m_bCacheFilesEnabled = false;
  CDeviceInformationMap* m_pDeviceInformationMap;
  IScheduler* m_pRemovalScheduler = nullptr;  // counted reference, null when none
  CMutualExclusion m_mtxRemovals;             // one replacement of a removal job at a time
  CDeviceRemovalTask* m_pRemovalTask;         // the jobs' task; counted, shared with them
};
