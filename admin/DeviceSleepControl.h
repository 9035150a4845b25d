// CDeviceSleepControl: applies the sleep entries of CSleepableDevicesMap to
// the devices the unit relays. After a device's first status extension
// (and at each later status while it stays) it is sent its sleep command,
// unless an input port is in alarm, its recordings are being backed up or
// an input port woke it and it may stay awake a while; once it leaves, a
// wake-up test on the main scheduler raises "Device Oversleep" when it is
// not back in time.
//
// Threads and locks: notifications arrive on the hub's input threads and
// pages, the two jobs run on the main scheduler. m_mtx guards the
// scheduler pointer only; entries lock themselves. No lock of this object
// or of an entry is held while a command is sent, an event distributed,
// a job scheduled or removed, or the settings saved.
#pragma once

#include <functional>

#include "admin/SleepManagement.h"
#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/hub/DeviceStateQueries.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"

// What the control asks of the administration extension that owns it: the
// hub's answers about the device, and the rest.
class IDeviceSleepOwner : public IDeviceStateQueries {
 public:
  // Hands the command to the hub for the device, acknowledged.
  virtual void SendSleepCommand(SCaptureDeviceCommand& command) = 0;
  virtual bool IsBackingUpDeviceRecordings(int iDeviceID) = 0;
  // A stored field changed: the settings are to be saved; whether they were.
  virtual bool SaveSleepSettings() = 0;
  virtual CStickyPtr<IXMLLogger> GetSleepLogger() = 0;

 protected:
  ~IDeviceSleepOwner() = default;
};

class CDeviceSleepControl {
 public:
  static constexpr const char* kSleepJobLabel = "set device to sleep";
  static constexpr const char* kWakeupTestLabel = "device wakeup test";
  // Reads the current local time.
  using FnLocalNow = std::function<void(mu::STimeComponents&)>;

  // map and owner are borrowed and outlive the control; fnNow null: the
  // system's local time.
  CDeviceSleepControl(CSleepableDevicesMap& map, IDeviceSleepOwner& owner, FnLocalNow fnNow = nullptr);
  ~CDeviceSleepControl();
  CDeviceSleepControl(const CDeviceSleepControl&) = delete;
  CDeviceSleepControl& operator=(const CDeviceSleepControl&) = delete;

  // The main scheduler (null detaches; the pending jobs are removed first).
  void SetScheduler(IScheduler* pScheduler);
  CStickyPtr<IScheduler> GetScheduler();
  // A wake-up test for every entry that has one due.
  void ScheduleWakeupTests();

  // ---- Device notifications (each does nothing for a device without entry) ----
  void HandleDeviceStatus(const CCaptureDeviceStatus& status);
  void HandleStatusExtension(const CCaptureDeviceStatusExtension& extension);
  void HandleDeviceEvent(const SCaptureDeviceEvent& event);
  // A battery report's partial power (0..1), compared exactly.
  void HandleBatteryPower(int iDeviceID, double dPartialPower);

  // ---- What the pages and jobs call ----
  // The sleep decision for the device with this entry.
  void ApplySleepManagement(int iDeviceID, SSleepManagementEntry& entry, bool& bChanged);
  // Sends the entry's sleep command without further checks.
  void ApplyOnDevice(int iDeviceID, SSleepManagementEntry& entry, bool& bChanged);
  void SetDeviceToSleep(int iDeviceID);
  void HandleDeviceOversleep(int iDeviceID);
  // A backup pass of the device ended: its sleep action applies now.
  void HandleDeviceBackupComplete(int iDeviceID);
  // The administrator's edited fields stored (shutdowns counted from 0,
  // not late) and applied at once or watched by a wake-up test; whether the
  // settings were saved (the change is in force either way).
  bool HandleSleepManagementEntryChange(int iDeviceID, SSleepManagementFields fields);
  // Minutes a Daily entry sleeps from now: at least 2, up to 1441.
  static int GetDailySleepMinutes(int iWakeupDayMinute, int iNowDayMinute);

 private:
  CStickyPtr<SSleepManagementEntry> FindEntry(int iDeviceID);
  void ScheduleWakeupTest(int iDeviceID, const SSleepManagementFields& fields);
  void RemoveJob(PFN_SCHED_TIME_ARRIVED pfnJob, int iDeviceID);
  void ScheduleJob(PFN_SCHED_TIME_ARRIVED pfnJob, const char* szLabel, long long llDelay, int iDeviceID);
  void LocalNow(mu::STimeComponents& now) const;
  static void TimeToSetDeviceToSleep(IScheduler* pScheduler, void* pContext, int iDeviceID, bool& bReschedule);
  static void DeviceOversleepTime(IScheduler* pScheduler, void* pContext, int iDeviceID, bool& bReschedule);

  CSleepableDevicesMap& m_Map;
  IDeviceSleepOwner& m_Owner;
  const FnLocalNow m_fnNow;
  CMutualExclusion m_mtx;
  CStickyPtr<IScheduler> m_pScheduler GUARDED_BY(m_mtx);
};
