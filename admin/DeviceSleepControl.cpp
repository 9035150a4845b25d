// Sleep decisions, sleep commands and wake-up tests (see DeviceSleepControl.h).
#include "admin/DeviceSleepControl.h"

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/XmlLogMessage.h"

namespace {
// Decides when a managed device is told to sleep and notices when it fails to return. Device
// notifications update the device's entry through Change, and ApplySleepManagement then weighs
// backup, port wake-up and alarm before ApplyOnDevice builds and sends the command. The sleep job
// reaches ApplyOnDevice directly, without those checks, so a condition that should hold the
// command back has to remove the job. The received flag, set by the first status extension and
// cleared at disconnect, opens the decision to later statuses. Disconnecting swaps the sleep job
// for a wake-up test, and reconnecting removes that test.
constexpr long long kMicrosecondsPerMinute = 60000000LL;
constexpr long long kMicrosecondsPerSecond = 1000000LL;
}  // namespace

CDeviceSleepControl::CDeviceSleepControl(CSleepableDevicesMap& map, IDeviceSleepOwner& owner, FnLocalNow fnNow)
    : m_Map(map), m_Owner(owner), m_fnNow(std::move(fnNow)) {}

// Passing null removes the pending jobs, which carry a plain pointer to this object and would
// otherwise run on a destroyed one.
CDeviceSleepControl::~CDeviceSleepControl() { SetScheduler(nullptr); }

void CDeviceSleepControl::LocalNow(mu::STimeComponents& now) const {
  if (m_fnNow) {
    m_fnNow(now);
  } else {
    mu::GetCurrentLocalTimeComponents(now);
  }
}

void CDeviceSleepControl::SetScheduler(IScheduler* pScheduler) {
  // Keeps the previous scheduler referenced after the swap, so its jobs can be removed once m_mtx
  // is released. Setting the same scheduler again leaves the pending jobs in place.
  CStickyPtr<IScheduler> pOld;
  {
    CMutexProtection lock(m_mtx);
    pOld = m_pScheduler;
    m_pScheduler = pScheduler;
  }
  // Jobs hold this object as their context: none may outlive the wire.
  if (pOld && pOld.Get() != pScheduler) {
    (void)pOld->RemoveTask(nullptr, &CDeviceSleepControl::TimeToSetDeviceToSleep);
    (void)pOld->RemoveTask(nullptr, &CDeviceSleepControl::DeviceOversleepTime);
  }
}

// Returns a counted pointer, so callers can use the scheduler after the lock is gone even if
// SetScheduler replaces it meanwhile.
CStickyPtr<IScheduler> CDeviceSleepControl::GetScheduler() {
  CMutexProtection lock(m_mtx);
  return m_pScheduler;
}

// The lookup takes the current local time along with the ID. Callers must test the result, since a
// device without an entry gives null.
CStickyPtr<SSleepManagementEntry> CDeviceSleepControl::FindEntry(int iDeviceID) {
  mu::STimeComponents now;
  LocalNow(now);
  return m_Map.GetSleepingStateForDevice(iDeviceID, now);
}

// Names this object and the device, so the same job of other devices stays scheduled.
void CDeviceSleepControl::RemoveJob(PFN_SCHED_TIME_ARRIVED pfnJob, int iDeviceID) {
  CStickyPtr<IScheduler> pScheduler = GetScheduler();
  if (pScheduler) (void)pScheduler->RemoveTask(nullptr, pfnJob, this, iDeviceID);
}

// Removing before scheduling keeps one job per function and device, and a repeated call starts the
// delay afresh. Without a scheduler nothing is queued.
void CDeviceSleepControl::ScheduleJob(PFN_SCHED_TIME_ARRIVED pfnJob, const char* szLabel, long long llDelay,
                                      int iDeviceID) {
  CStickyPtr<IScheduler> pScheduler = GetScheduler();
  if (!pScheduler) return;
  (void)pScheduler->RemoveTask(nullptr, pfnJob, this, iDeviceID);
  // Without memory for the job the device is told again at its next status.
  (void)pScheduler->Schedule(llDelay, szLabel, nullptr, pfnJob, nullptr, this, iDeviceID);
}

int CDeviceSleepControl::GetDailySleepMinutes(int iWakeupDayMinute, int iNowDayMinute) {
  // A wake-up time at least two minutes ahead is taken today; one that is nearer, reached or past
  // is taken tomorrow. With wake-up at 420 (07:00), now 418 gives 2, now 419 gives 1441, and now
  // 1380 (23:00) gives 420 + 1440 - 1380 = 480.
  if (iNowDayMinute + 1 < iWakeupDayMinute) return iWakeupDayMinute - iNowDayMinute;
  return iWakeupDayMinute + 1440 - iNowDayMinute;
}

// Sets bChanged only when a command goes out and otherwise leaves the caller's value alone, so
// callers initialize it themselves.
void CDeviceSleepControl::ApplySleepManagement(int iDeviceID, SSleepManagementEntry& entry, bool& bChanged) {
  FUNC_STATE_ENTRY("DSC::ApplySleep");
  const SSleepManagementFields fields = entry.GetFields();
  if (fields.m_eAction == SMA_UNDEFINED) return;
  if (m_Owner.IsBackingUpDeviceRecordings(iDeviceID)) return;  // the backup's end applies it
  // Negative port wake-up minutes mean that a device woken by a port stays awake with no sleep
  // job; zero falls through to the command at once.
  if (fields.m_bWokenByPort && fields.m_iPortWakeupMinutes < 0) return;
  if (m_Owner.GetNumDeviceInputPortsInAlarmState(iDeviceID) > 0) {
    // A sleep job from an earlier port wake-up must go, because it would send the command without
    // looking at the alarm. The next port value event runs this decision again.
    RemoveJob(&CDeviceSleepControl::TimeToSetDeviceToSleep, iDeviceID);
    return;
  }
  if (fields.m_bWokenByPort && fields.m_iPortWakeupMinutes > 0) {
    // Each pass through here restarts the waiting time, so further statuses or port events push
    // the sleep back. The constant makes the product 64-bit: 36 minutes are 2,160,000,000
    // microseconds, already beyond a 32-bit int.
    ScheduleJob(&CDeviceSleepControl::TimeToSetDeviceToSleep, kSleepJobLabel,
                fields.m_iPortWakeupMinutes * kMicrosecondsPerMinute, iDeviceID);
    return;
  }
  ApplyOnDevice(iDeviceID, entry, bChanged);
}

void CDeviceSleepControl::ApplyOnDevice(int iDeviceID, SSleepManagementEntry& entry, bool& bChanged) {
  FUNC_STATE_ENTRY("DSC::ApplyOnDevice");
  SCaptureDeviceCommand command;
  command.m_iDeviceID = iDeviceID;
  CXMLLogMessage message(L"Apply Device Sleep State");
  message.AddParameter(L"Device ID", iDeviceID);
  mu::STimeComponents now;
  // The time is read before the entry is locked, so a supplied clock function does not run under
  // the entry's lock.
  LocalNow(now);
  bool bSend = false;
  // The command is filled and the shutdown counted in one change, so both come from the same state
  // of the entry. Logging and sending wait until it is over.
  entry.Change([&](SSleepManagementFields& fields) {
    command.m_eOperationLimit = fields.m_eOperationLimit;
    const wchar_t* wszLimit = mu::EnumValueToText(fields.m_eOperationLimit, g_DeviceOperationLimits, 4);
    message.AddParameter(L"Limit", wszLimit ? wszLimit : L"Unknown");
    switch (fields.m_eAction) {
      case SMA_REPEATING:
      case SMA_DAILY:
        command.m_eType = SCaptureDeviceCommand::CMD_SLEEP_MINUTES;
        // m_iMinutes has two meanings: for a daily entry it is the minute of the day to wake at,
        // for a repeating one the length of the sleep itself.
        command.m_iValue = fields.m_eAction == SMA_DAILY
                               ? GetDailySleepMinutes(fields.m_iMinutes, now.GetNumDayMinutes())
                               : fields.m_iMinutes;
        message.AddParameter(L"Minutes", command.m_iValue);
        break;
      case SMA_TEMPORARY:
        command.m_eType = SCaptureDeviceCommand::CMD_SLEEP_UNTIL;
        command.m_wsTime = fields.m_wsTime;
        message.AddParameter(L"Until", command.m_wsTime);
        break;
      case SMA_INDEFINITE:
        command.m_eType = SCaptureDeviceCommand::CMD_SLEEP_INDEFINITELY;
        break;
      default:
        // Leaves only the lambda. bSend stays false, so an action without a command is neither
        // counted, logged nor sent.
        return;
    }
    ++fields.m_iNumShutdowns;
    message.AddParameter(L"Count", fields.m_iNumShutdowns);
    bSend = true;
  });
  if (!bSend) return;
  CStickyPtr<IXMLLogger> pLogger = m_Owner.GetSleepLogger();
  if (pLogger) message.Send(pLogger.Get(), IBaseLogger::Warning);
  // Set before sending because the shutdown count has already changed and needs saving, whatever
  // becomes of the command.
  bChanged = true;
  m_Owner.SendSleepCommand(command);
}

// Runs when the waiting time after a port wake-up is over. The entry is looked up anew, so edits
// made during the wait apply, and an entry that is gone ends it quietly.
void CDeviceSleepControl::SetDeviceToSleep(int iDeviceID) {
  CStickyPtr<SSleepManagementEntry> pEntry = FindEntry(iDeviceID);
  if (!pEntry) return;
  bool bChanged = false;
  ApplyOnDevice(iDeviceID, *pEntry.Get(), bChanged);
  if (bChanged) (void)m_Owner.SaveSleepSettings();
}

void CDeviceSleepControl::HandleDeviceOversleep(int iDeviceID) {
  FUNC_STATE_ENTRY("DSC::Oversleep");
  SCaptureDeviceEvent event;
  event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_OVERSLEEP;
  event.m_iDeviceID = iDeviceID;
  // The event goes out even when the device no longer has an entry; only the late flag depends on
  // one.
  m_Owner.DistributeDeviceEvent(event);
  // The flag reaches the file with the next save.
  CStickyPtr<SSleepManagementEntry> pEntry = FindEntry(iDeviceID);
  if (pEntry) pEntry->Change([](SSleepManagementFields& fields) { fields.m_bLate = true; });
}

// A deadline of 0 means there is nothing to watch. Neither that nor a passed deadline removes an
// earlier test, so callers who need it gone remove it first.
void CDeviceSleepControl::ScheduleWakeupTest(int iDeviceID, const SSleepManagementFields& fields) {
  const long long llDeadline = fields.GetWakeupDeadline();
  if (llDeadline == 0) return;
  mu::STimeComponents now;
  LocalNow(now);
  const long long llNow = now.GetStandardTimeValue();
  if (llDeadline < llNow) return;
  // The difference is in seconds: a deadline 90 seconds away gives a delay of 90,000,000
  // microseconds, and one equal to now gives 0.
  ScheduleJob(&CDeviceSleepControl::DeviceOversleepTime, kWakeupTestLabel,
              (llDeadline - llNow) * kMicrosecondsPerSecond, iDeviceID);
}

void CDeviceSleepControl::ScheduleWakeupTests() {
  FUNC_STATE_ENTRY("DSC::WakeupTests");
  if (!GetScheduler()) return;
  // Entries are copied out first, so the scheduler is called only after the walk over the map has
  // ended.
  std::vector<std::pair<int, SSleepManagementFields>> vEntries;
  m_Map.ForEachEntry(
      [&](int iDeviceID, SSleepManagementEntry& entry) { vEntries.emplace_back(iDeviceID, entry.GetFields()); });
  for (const auto& item : vEntries) ScheduleWakeupTest(item.first, item.second);
}

void CDeviceSleepControl::HandleDeviceStatus(const CCaptureDeviceStatus& status) {
  CStickyPtr<SSleepManagementEntry> pEntry = FindEntry(status.m_iDeviceID);
  if (!pEntry) return;
  bool bApply = false;
  pEntry->Change([&](SSleepManagementFields& fields) {
    fields.m_wsName = status.m_wsName;
    // A device that reports is back, so the mark left by the wake-up test is cleared.
    fields.m_bLate = false;
    fields.m_bWokenByPort = status.m_bPortWakeup;
    // On a fresh connection the flag is still false, so the first status only records the port
    // wake-up; the extension that follows makes the decision with that knowledge.
    bApply = fields.m_bStatusExtensionReceived;
  });
  bool bChanged = true;  // every status of a managed device is saved
  if (bApply) ApplySleepManagement(status.m_iDeviceID, *pEntry.Get(), bChanged);
  (void)m_Owner.SaveSleepSettings();
}

void CDeviceSleepControl::HandleStatusExtension(const CCaptureDeviceStatusExtension& extension) {
  CStickyPtr<SSleepManagementEntry> pEntry = FindEntry(extension.m_iDeviceID);
  if (!pEntry) return;
  bool bChanged = false;
  bool bFirst = false;
  const double dPower = extension.GetPartialBatteryPower();
  pEntry->Change([&](SSleepManagementFields& fields) {
    // A negative power is ignored and keeps the stored value; an unchanged one causes no save.
    if (dPower >= 0.0 && dPower != fields.m_dPartialBatteryPower) {
      fields.m_dPartialBatteryPower = dPower;
      bChanged = true;
    }
    // Reading and setting the flag in one change lets a single extension per connection count as
    // the first, even if two arrive together.
    bFirst = !fields.m_bStatusExtensionReceived;
    fields.m_bStatusExtensionReceived = true;
  });
  if (bFirst) ApplySleepManagement(extension.m_iDeviceID, *pEntry.Get(), bChanged);
  if (bChanged) (void)m_Owner.SaveSleepSettings();
}

void CDeviceSleepControl::HandleBatteryPower(int iDeviceID, double dPartialPower) {
  CStickyPtr<SSleepManagementEntry> pEntry = FindEntry(iDeviceID);
  if (!pEntry) return;
  bool bChanged = false;
  pEntry->Change([&](SSleepManagementFields& fields) {
    // Compared before the assignment, so a report repeating the stored value does not write the
    // settings again.
    bChanged = fields.m_dPartialBatteryPower != dPartialPower;
    fields.m_dPartialBatteryPower = dPartialPower;
  });
  if (bChanged) (void)m_Owner.SaveSleepSettings();
}

void CDeviceSleepControl::HandleDeviceEvent(const SCaptureDeviceEvent& event) {
  FUNC_STATE_ENTRY("DSC::Event");
  const int iDeviceID = event.m_iDeviceID;
  switch (event.m_eType) {
    case SCaptureDeviceEvent::EVT_DEVICE_CONNECTED:
      // The device is back before its deadline, so the test must not raise an oversleep event. The
      // late flag waits for the next status.
      RemoveJob(&CDeviceSleepControl::DeviceOversleepTime, iDeviceID);
      return;
    case SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED: {
      CStickyPtr<SSleepManagementEntry> pEntry = FindEntry(iDeviceID);
      // Done even without an entry, so no sleep command is sent later to a device that has left.
      RemoveJob(&CDeviceSleepControl::TimeToSetDeviceToSleep, iDeviceID);
      if (!pEntry) return;
      mu::STimeComponents now;
      LocalNow(now);
      std::wstring wsNow;
      mu::GetTimeComponentsAsString(now, wsNow);
      // Asked before the change, so m_mtx is not taken while the entry is locked.
      const bool bScheduler = static_cast<bool>(GetScheduler());
      SSleepManagementFields fields;
      pEntry->Change([&](SSleepManagementFields& f) {
        f.m_wsLastSeenTime = wsNow;
        f.m_bStatusExtensionReceived = false;
        if (bScheduler) f.m_bWokenByPort = false;
        // Copied after the edits, so the wake-up test works from the new last-seen time.
        fields = f;
      });
      ScheduleWakeupTest(iDeviceID, fields);
      (void)m_Owner.SaveSleepSettings();
      return;
    }
    case SCaptureDeviceEvent::EVT_DEVICE_RENAME: {
      CStickyPtr<SSleepManagementEntry> pEntry = FindEntry(iDeviceID);
      if (!pEntry) return;
      pEntry->Change([&](SSleepManagementFields& fields) { fields.m_wsName = event.m_wsName; });
      (void)m_Owner.SaveSleepSettings();
      return;
    }
    case SCaptureDeviceEvent::EVT_INPUT_PORT_VALUE_SET: {
      CStickyPtr<SSleepManagementEntry> pEntry = FindEntry(iDeviceID);
      if (!pEntry) return;
      bool bChanged = false;
      // An alarm that starts removes the waiting sleep job, and one that ends lets the sleep
      // action apply again.
      ApplySleepManagement(iDeviceID, *pEntry.Get(), bChanged);
      if (bChanged) (void)m_Owner.SaveSleepSettings();
      return;
    }
    default:
      return;
  }
}

// Works on its own copy and stores it last, so a command sent here is saved with a shutdown count
// of 1 rather than 0.
bool CDeviceSleepControl::HandleSleepManagementEntryChange(int iDeviceID, SSleepManagementFields fields) {
  FUNC_STATE_ENTRY("DSC::EntryChange");
  fields.m_iNumShutdowns = 0;
  fields.m_bLate = false;
  if (m_Owner.HasDevice(iDeviceID)) {
    // The working copy is what the device is told; the count it makes is
    // stored with it.
    CStickyPtr<SSleepManagementEntry> pCopy(new AutoDeleteThreadObjectImpl<SSleepManagementEntry>(fields));
    bool bChanged = false;
    ApplySleepManagement(iDeviceID, *pCopy.Get(), bChanged);
    fields = pCopy->GetFields();
  } else {
    // The old test goes first because the new fields may have no deadline or a passed one, and
    // scheduling would then leave it running.
    RemoveJob(&CDeviceSleepControl::DeviceOversleepTime, iDeviceID);
    ScheduleWakeupTest(iDeviceID, fields);
  }
  fields.m_bLate = false;
  m_Map.ManageSleepForDevice(iDeviceID, fields);
  return m_Owner.SaveSleepSettings();
}

void CDeviceSleepControl::TimeToSetDeviceToSleep(IScheduler*, void* pContext, int iDeviceID, bool& bReschedule) {
  // Makes the job run once; a new wait begins only through ScheduleJob.
  bReschedule = false;
  static_cast<CDeviceSleepControl*>(pContext)->SetDeviceToSleep(iDeviceID);
}

void CDeviceSleepControl::DeviceOversleepTime(IScheduler*, void* pContext, int iDeviceID, bool& bReschedule) {
  bReschedule = false;
  static_cast<CDeviceSleepControl*>(pContext)->HandleDeviceOversleep(iDeviceID);
}

void CDeviceSleepControl::HandleDeviceBackupComplete(int iDeviceID) {
  CStickyPtr<SSleepManagementEntry> pEntry = FindEntry(iDeviceID);
  if (!pEntry) return;
  bool bChanged = false;
  // Repeats the whole decision that the backup had cut short. The owner must already report the
  // backup as over, or this returns without effect again.
  ApplySleepManagement(iDeviceID, *pEntry.Get(), bChanged);
  if (bChanged) (void)m_Owner.SaveSleepSettings();
}
