// Sleep management of the devices this unit relays: one entry per managed
// device (its sleep action, the operation limit it keeps asleep, what it
// last reported and the counters of its commands) and the map of them, kept
// in the administration settings as "vrx:SleepManagementActions".
//
// Locks: each entry locks its own fields (notification threads, pages and
// the main scheduler touch one entry at once); fields go in and out as one
// copied record. The map's lock guards its structure and is held across
// ToXML, FromXML and ForEachEntry, never while an entry's owner sends or
// schedules anything.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/TimeComponents.h"
#include "core/XmlDocument.h"
#include "records/CaptureDeviceCommand.h"

enum ESleepManagementAction : int {
  SMA_UNDEFINED = 0,   // stays awake
  SMA_REPEATING = 1,   // sleeps m_iMinutes, again after each report
  SMA_DAILY = 2,       // sleeps until minute m_iMinutes of the day
  SMA_TEMPORARY = 3,   // sleeps until m_wsTime (local)
  SMA_INDEFINITE = 4,  // sleeps until an input port wakes it
};
extern const SXMLEnumText g_SleepManagementActions[5];

// The fields of one entry, copied in and out whole.
struct SSleepManagementFields {
  ESleepManagementAction m_eAction = SMA_UNDEFINED;
  EDeviceOperationLimit m_eOperationLimit = DOL_COMPLETE_SHUTDOWN;
  int m_iMinutes = 0;
  int m_iNumShutdowns = 0;
  // Below 0: a device an input port woke stays awake; 0: it is sent to
  // sleep at once; above 0: that many minutes later.
  int m_iPortWakeupMinutes = 0;
  // Grace after the expected wake-up; 0 or below: no wake-up test.
  int m_iMaxWakeupMinutes = -1;
  double m_dPartialBatteryPower = -1.0;  // below 0: unknown
  std::wstring m_wsName;
  std::wstring m_wsTime;          // Temporary: "YYYY/MM/DD hh:mm:ss" local
  std::wstring m_wsLastSeenTime;  // local time of the last disconnection
  bool m_bLate = false;
  // Not stored:
  bool m_bWokenByPort = false;
  bool m_bStatusExtensionReceived = false;

  // A Temporary action whose time has passed (or cannot be read) becomes
  // Undefined; true when it did.
  bool ValidateFutureTime(const mu::STimeComponents& now);
  // Seconds (local components read as UTC) before which the device must be
  // back, or 0 when no wake-up test applies.
  long long GetWakeupDeadline() const;
  bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
};

class SSleepManagementEntry : public virtual ISticky {
 public:
  SSleepManagementEntry() = default;
  explicit SSleepManagementEntry(const SSleepManagementFields& fields) : m_Fields(fields) {}
  SSleepManagementEntry(const SSleepManagementEntry&) = delete;
  SSleepManagementEntry& operator=(const SSleepManagementEntry&) = delete;

  SSleepManagementFields GetFields();
  void SetFields(const SSleepManagementFields& fields);
  // fnChange runs with the entry's lock held: it must call nothing outside.
  void Change(const std::function<void(SSleepManagementFields&)>& fnChange);

 protected:
  ~SSleepManagementEntry() override = default;

 private:
  CMutualExclusion m_mtx;
  SSleepManagementFields m_Fields GUARDED_BY(m_mtx);
};

class CSleepableDevicesMap {
 public:
  static constexpr const wchar_t* kElementName = L"vrx:SleepManagementActions";
  static constexpr const wchar_t* kEntryName = L"vrx:SleepManagementAction";

  CSleepableDevicesMap() = default;
  CSleepableDevicesMap(const CSleepableDevicesMap&) = delete;
  CSleepableDevicesMap& operator=(const CSleepableDevicesMap&) = delete;

  int GetNumDevices();
  void Clear();
  // The shared entry of the device (null when it has none), its wake-up
  // time checked against now first.
  CStickyPtr<SSleepManagementEntry> GetSleepingStateForDevice(int iDeviceID, const mu::STimeComponents& now);
  // A new entry for a new ID; otherwise the existing entry takes the fields
  // and stays the same object.
  void ManageSleepForDevice(int iDeviceID, const SSleepManagementFields& fields);
  void RemoveSleepManagementForDevice(int iDeviceID);
  // In ascending ID, with the map's lock held.
  void ForEachEntry(const std::function<void(int, SSleepManagementEntry&)>& fnVisit);

  // The entries as children of the "vrx:SleepManagementActions" element,
  // replacing those it had; reading replaces the map, the first element of
  // an ID winning.
  bool ToXML(CEasyXMLNode& xnActions);
  bool FromXML(CEasyXMLNode& xnActions);

 private:
  void Clear_Unprotected() REQUIRES(m_mtx);

  CMutualExclusion m_mtx;
  std::map<int, CStickyPtr<SSleepManagementEntry>> m_Entries GUARDED_BY(m_mtx);
};
