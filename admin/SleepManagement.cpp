// Sleep-management entries and their map (see SleepManagement.h).
#include "admin/SleepManagement.h"

#include "admin/DeviceEntriesXml.h"
#include "core/FunctionState.h"

// The length 5 is repeated in the header's declaration and in both the type sync of SyncXML and
// here, so a new action has to change all of them.
const SXMLEnumText g_SleepManagementActions[5] = {
    {SMA_UNDEFINED, L"Undefined"}, {SMA_REPEATING, L"Repeating"},   {SMA_DAILY, L"Daily"},
    {SMA_TEMPORARY, L"Temporary"}, {SMA_INDEFINITE, L"Indefinite"},
};

namespace {

// Seconds of a local time text, 0 when it cannot be read.
long long LocalTextSeconds(const std::wstring& wsText) {
  mu::STimeComponents tc;
  // 0 doubles as "no time" for GetWakeupDeadline, which tests for it before adding anything.
  if (wsText.empty() || !mu::GetTimeComponentsFromString(wsText, tc)) return 0;
  return tc.GetStandardTimeValue();
}

}  // namespace

// Changes only the action; m_wsTime keeps its text. The comparison is strict: an entry set to
// 08:00:00 is still kept at 08:00:00 and becomes Undefined at 08:00:01.
bool SSleepManagementFields::ValidateFutureTime(const mu::STimeComponents& now) {
  if (m_eAction != SMA_TEMPORARY) return false;
  mu::STimeComponents tc;
  if (mu::GetTimeComponentsFromString(m_wsTime, tc) && !(tc < now)) return false;
  m_eAction = SMA_UNDEFINED;
  return true;
}

// Expected wake-up plus grace. A Repeating device last seen at second 1000, with 30 minutes of
// sleep and 5 of grace, gives 1000 + 1800 + 300 = 3100. Daily, Indefinite and Undefined entries
// give 0.
long long SSleepManagementFields::GetWakeupDeadline() const {
  if (m_iMaxWakeupMinutes <= 0) return 0;
  long long llExpected = 0;
  if (m_eAction == SMA_REPEATING) {
    llExpected = LocalTextSeconds(m_wsLastSeenTime);
    // An unreadable time must stay 0, or the sleep minutes alone would pass for a deadline. 60LL
    // makes the product 64 bits wide.
    if (llExpected != 0) llExpected += m_iMinutes * 60LL;
  } else if (m_eAction == SMA_TEMPORARY) {
    llExpected = LocalTextSeconds(m_wsTime);
  }
  if (llExpected == 0) return 0;
  return llExpected + m_iMaxWakeupMinutes * 60LL;
}

// One routine for both directions, so reading and writing use the same names. Single attribute
// results are dropped; only an invalid node gives false.
bool SSleepManagementFields::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  if (!xnEntry.IsValid()) return false;
  (void)mu::SyncXMLAttributeEnum(xnEntry, L"vrx:Type", m_eAction, g_SleepManagementActions, 5, bWrite);
  (void)mu::SyncXMLAttribute(xnEntry, L"vrx:Name", m_wsName, bWrite);
  // The type has to be synced before this test, because on reading m_eAction comes from it.
  // Undefined and Indefinite entries write neither minutes nor time.
  if (m_eAction == SMA_REPEATING || m_eAction == SMA_DAILY) {
    (void)mu::SyncXMLAttribute(xnEntry, L"vrx:Minutes", m_iMinutes, bWrite);
  } else if (m_eAction == SMA_TEMPORARY) {
    (void)mu::SyncXMLAttribute(xnEntry, L"vrx:Time", m_wsTime, bWrite);
  }
  (void)mu::SyncXMLAttribute(xnEntry, L"vrx:MaxWakeupMinutes", m_iMaxWakeupMinutes, bWrite);
  (void)mu::SyncXMLAttribute(xnEntry, L"vrx:NumShutdowns", m_iNumShutdowns, bWrite);
  (void)mu::SyncXMLAttribute(xnEntry, L"vrx:LastSeenTime", m_wsLastSeenTime, bWrite);
  (void)mu::SyncXMLAttribute(xnEntry, L"vrx:Late", m_bLate, bWrite);
  (void)mu::SyncXMLAttributeEnum(xnEntry, L"vrx:OperationLimit", m_eOperationLimit, g_DeviceOperationLimits, 4,
                                 bWrite);
  // This child has its own vrx:Minutes, separate from the entry's attribute of that name.
  CEasyXMLNode xnPort = xnEntry.SyncChild(L"vrx:PortWakeup", mu::g_wszSystemNamespaceURI, bWrite);
  if (xnPort.IsValid()) (void)mu::SyncXMLAttribute(xnPort, L"vrx:Minutes", m_iPortWakeupMinutes, bWrite);
  CEasyXMLNode xnBattery = xnEntry.SyncChild(L"vrx:Battery", mu::g_wszSystemNamespaceURI, bWrite);
  if (xnBattery.IsValid())
    (void)mu::SyncXMLAttribute(xnBattery, L"vrx:PartialPower", m_dPartialBatteryPower, bWrite);
  return true;
}

// ---- Entry ----------------------------------------------------------------------------------

SSleepManagementFields SSleepManagementEntry::GetFields() {
  CMutexProtection lock(m_mtx);
  return m_Fields;
}

// Replaces the whole record, the unstored flags included. Changes made by others between a
// GetFields and a SetFields are lost; use Change to alter single fields.
void SSleepManagementEntry::SetFields(const SSleepManagementFields& fields) {
  CMutexProtection lock(m_mtx);
  m_Fields = fields;
}

void SSleepManagementEntry::Change(const std::function<void(SSleepManagementFields&)>& fnChange) {
  CMutexProtection lock(m_mtx);
  fnChange(m_Fields);
}

// ---- Map ------------------------------------------------------------------------------------

int CSleepableDevicesMap::GetNumDevices() {
  CMutexProtection lock(m_mtx);
  return static_cast<int>(m_Entries.size());
}

void CSleepableDevicesMap::Clear() {
  CMutexProtection lock(m_mtx);
  Clear_Unprotected();
}

// Split from Clear so that FromXML can empty the map under the lock it already holds.
void CSleepableDevicesMap::Clear_Unprotected() {
  m_mtx.AssertHeld();
  m_Entries.clear();
}

// Takes the two locks one after the other: the pointer is copied under the map's lock, then the
// entry is checked under its own. An expired Temporary action is changed in the shared entry
// itself, not just for this caller.
CStickyPtr<SSleepManagementEntry> CSleepableDevicesMap::GetSleepingStateForDevice(int iDeviceID,
                                                                                   const mu::STimeComponents& now) {
  CStickyPtr<SSleepManagementEntry> pEntry;
  {
    CMutexProtection lock(m_mtx);
    auto it = m_Entries.find(iDeviceID);
    if (it == m_Entries.end()) return pEntry;
    pEntry = it->second;
  }
  pEntry->Change([&](SSleepManagementFields& fields) { (void)fields.ValidateFutureTime(now); });
  return pEntry;
}

void CSleepableDevicesMap::ManageSleepForDevice(int iDeviceID, const SSleepManagementFields& fields) {
  CMutexProtection lock(m_mtx);
  auto it = m_Entries.find(iDeviceID);
  if (it != m_Entries.end()) {
    // Here the entry's lock is taken inside the map's lock. Code holding an entry's lock must
    // therefore not call into the map, or two threads could block each other.
    it->second->SetFields(fields);
    return;
  }
  m_Entries.emplace(iDeviceID, CStickyPtr<SSleepManagementEntry>(
                                   new AutoDeleteThreadObjectImpl<SSleepManagementEntry>(fields)));
}

void CSleepableDevicesMap::RemoveSleepManagementForDevice(int iDeviceID) {
  // Locals are destroyed in reverse order, so this must stay declared before the lock.
  CStickyPtr<SSleepManagementEntry> pGone;  // released after the lock
  CMutexProtection lock(m_mtx);
  auto it = m_Entries.find(iDeviceID);
  if (it == m_Entries.end()) return;
  pGone = std::move(it->second);
  m_Entries.erase(it);
}

void CSleepableDevicesMap::ForEachEntry(const std::function<void(int, SSleepManagementEntry&)>& fnVisit) {
  CMutexProtection lock(m_mtx);
  // The visitor must not add or remove entries: erasing the visited one would invalidate the
  // loop's iterator.
  for (auto& item : m_Entries) fnVisit(item.first, *item.second.Get());
}

bool CSleepableDevicesMap::ToXML(CEasyXMLNode& xnActions) {
  FUNC_STATE_ENTRY("SDM::ToXML");
  if (!xnActions.IsValid()) return false;
  CMutexProtection lock(m_mtx);
  return admin::WriteDeviceEntries(xnActions, kEntryName, m_Entries);
}

bool CSleepableDevicesMap::FromXML(CEasyXMLNode& xnActions) {
  FUNC_STATE_ENTRY("SDM::FromXML");
  if (!xnActions.IsValid()) return false;
  CMutexProtection lock(m_mtx);
  // An invalid node has left the map untouched; a valid one without entries empties it. The lock
  // spans clearing and reading, so other threads never see a half-filled map.
  Clear_Unprotected();
  admin::ReadDeviceEntries<SSleepManagementFields>(
      xnActions, kEntryName, m_Entries, [](int, const SSleepManagementFields& fields) {
        return CStickyPtr<SSleepManagementEntry>(new AutoDeleteThreadObjectImpl<SSleepManagementEntry>(fields));
      });
  return true;
}
