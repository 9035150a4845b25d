// The status extension: dynamic port and thermometer lists kept by name,
// the scalar parts, mirroring of events and monitor messages, and XML.
#include "records/CaptureDeviceStatusExtension.h"

#include <cmath>
#include <cwchar>

#include "core/FunctionState.h"
#include "records/CaptureDeviceEvent.h"
#include "records/RecordSync.h"

// Keeps a device's changing ports, thermometers and other status values and moves them between
// direct setters, mirrored notifications and XML. The three lists share one set of templates: a
// set goes through FindOrInsert, a remove through RemoveEntry, and both settle on their entry with
// FindTarget. ApplyMonitorMessage feeds received messages into the same setters and removers, so a
// mirrored change picks its entry by the same rules as a direct one. ToXML and FromXML both run
// SyncXML, where bWrite picks the direction. Indices are plain vector positions, so one returned
// earlier may mean another entry after an insert or remove.
const SXMLEnumText g_BatteryChargingStates[4] = {
    {BCS_UNKNOWN, L"Unknown"},
    {BCS_NOT_CHARGING, L"Not Charging"},
    {BCS_CHARGING, L"Charging"},
    {BCS_FULL, L"Full"},
};

// SyncXML passes this table for vrx:Type, so these texts serve the XML as well as the display.
const SXMLEnumText g_NetworkInterfaceTypeEnums[8] = {
    {NIT_Unknown, L"Unknown"},   {NIT_LocalHost, L"Local host"}, {NIT_Ethernet, L"Ethernet"},
    {NIT_WiFi, L"WiFi"},         {NIT_Cellular, L"Cellular"},    {NIT_VPN, L"VPN"},
    {NIT_USB, L"USB"},           {NIT_Bluetooth, L"Bluetooth"},
};

namespace {

// Linear search with exact comparison; if a name occurs twice, the lower index wins.
template <class TEntry>
int FindByName(std::vector<TEntry> const& vList, std::wstring const& wsName) {
  for (size_t i = 0; i < vList.size(); ++i) {
    if (vList[i].m_wsName == wsName) return static_cast<int>(i);
  }
  return -1;
}

// The entry at iIndex when it has this name, else the first with the name.
template <class TEntry>
int FindTarget(std::vector<TEntry> const& vList, int iIndex, std::wstring const& wsName) {
  // The index is only a hint, because inserts and removes shift positions; the name has to confirm
  // it. Example: [A, B, C] loses A and becomes [B, C]. A request for B with its old index 1 meets
  // C there, falls through to the name search and returns 0.
  TEntry const* pEntry = mu::EntryAt(vList, iIndex);
  if (pEntry && pEntry->m_wsName == wsName) return iIndex;
  return FindByName(vList, wsName);
}

// Inserts a new entry with the name: at iIndex when it is in the list, else
// before the first greater name (so index -1 keeps the list in name order).
template <class TEntry>
int InsertEntry(std::vector<TEntry>& vList, int iIndex, std::wstring const& wsName) {
  // The end is the fallback position: it serves an empty list and a name that no existing entry
  // exceeds.
  size_t uPosition = vList.size();
  if (mu::EntryAt(vList, iIndex)) {
    // Inserting here pushes the old entry at iIndex and all later ones up by one. The list need
    // not stay sorted: Z at index 1 of [A, C] gives [A, Z, C].
    uPosition = static_cast<size_t>(iIndex);
  } else {
    for (size_t i = 0; i < vList.size(); ++i) {
      // The order goes by character code, not by number or language: "Port10" comes before "Port2"
      // because '1' is less than '2'. Equal names do not reach this point through FindOrInsert.
      if (vList[i].m_wsName.compare(wsName) > 0) {
        uPosition = i;
        break;
      }
    }
  }
  // Only the name is filled in; the values keep their defaults until the calling setter assigns
  // them.
  TEntry entry;
  entry.m_wsName = wsName;
  // The insert can reallocate the vector, so references and pointers to entries taken before it
  // must not be used afterwards.
  vList.insert(vList.begin() + static_cast<std::ptrdiff_t>(uPosition), entry);
  return static_cast<int>(uPosition);
}

// The target's index, inserting it when no entry has the name (bInserted).
template <class TEntry>
int FindOrInsert(std::vector<TEntry>& vList, int iIndex, std::wstring const& wsName, bool& bInserted) {
  int iTarget = FindTarget(vList, iIndex, wsName);
  bInserted = iTarget < 0;
  // The result is never negative, which lets the setters index the list without a check. They must
  // reject an empty name beforehand, since it would be inserted like any other.
  return bInserted ? InsertEntry(vList, iIndex, wsName) : iTarget;
}

// An unsigned 64-bit time in an attribute: decimal, or the signed decimal
// of the same bits as the monitor message writes NTP times of this century
// (above 2^63). Text beyond 64 bits saturates. A missing attribute leaves
// the value.
void ReadUnsigned64(CEasyXMLNode const& xnNode, wchar_t const* wszName, uint64_t& ullValue) {
  // Only a missing attribute leaves ullValue alone; text that does not start with a number is
  // stored as 0. As an example of the signed form, "-1" becomes 18446744073709551615.
  std::wstring wsText;
  if (!xnNode.GetAttributeValue(wszName, wsText)) return;
  // wcstoull takes a leading '-' as the negation modulo 2^64.
  ullValue = static_cast<uint64_t>(std::wcstoull(wsText.c_str(), nullptr, 10));
}

template <class TEntry>
int RemoveEntry(std::vector<TEntry>& vList, int iIndex, std::wstring const& wsName) {
  // Without this check an empty name could match an entry whose own name is empty.
  if (wsName.empty()) return -1;
  int iTarget = FindTarget(vList, iIndex, wsName);
  // Erases a single entry, even if the name occurs again later. The entries behind it move down by
  // one, and the returned index is the position held before the removal.
  if (iTarget >= 0) vList.erase(vList.begin() + iTarget);
  return iTarget;
}

}  // namespace

void CCaptureDeviceStatusExtension::Reset() {
  // Battery, GPS, time and storage describe the unit, not a connection's
  // report: they keep what they hold.
  CCaptureDeviceStatusExtension fresh;
  // The assignment below replaces every member, so a field added to the class is reset unless it
  // is also carried over here.
  fresh.m_Battery = m_Battery;
  fresh.m_GPS = m_GPS;
  fresh.m_Time = m_Time;
  fresh.m_Storage = m_Storage;
  *this = fresh;
}

// ---- Dynamic ports and thermometers -------------------------------------------------

int CCaptureDeviceStatusExtension::SetDynamicInputPortProperties(int iIndex, std::wstring const& wsName,
                                                                 int iValue, int iDefaultValue,
                                                                 bool& bChanged) {
  FUNC_STATE_ENTRY("CDSE::SDIPP");
  if (wsName.empty()) return -1;
  bool bInserted = false;
  int iTarget = FindOrInsert(m_vDynamicInputPorts, iIndex, wsName, bInserted);
  // The reference is taken only after FindOrInsert, because an insertion may move the entries.
  SDynamicInPortProperties& port = m_vDynamicInputPorts[static_cast<size_t>(iTarget)];
  // bInserted is tested separately because a new port starts with -1 for both values: defining one
  // as -1/-1 would otherwise look unchanged. bChanged is only ever raised, never cleared, so the
  // caller initialises it and may collect the outcome of several calls in it.
  if (bInserted || port.m_iValue != iValue || port.m_iDefaultValue != iDefaultValue) bChanged = true;
  port.m_iValue = iValue;
  port.m_iDefaultValue = iDefaultValue;
  return iTarget;
}

// Unlike the input port setter, this one does not tell whether anything changed; a caller that
// needs to know must compare the old value first.
int CCaptureDeviceStatusExtension::SetDynamicOutputPortProperties(int iIndex, std::wstring const& wsName,
                                                                  int iValue) {
  FUNC_STATE_ENTRY("CDSE::SDOPP");
  if (wsName.empty()) return -1;
  bool bInserted = false;
  int iTarget = FindOrInsert(m_vDynamicOutputPorts, iIndex, wsName, bInserted);
  m_vDynamicOutputPorts[static_cast<size_t>(iTarget)].m_iValue = iValue;
  return iTarget;
}

int CCaptureDeviceStatusExtension::SetDynamicTemperatureReading(int iIndex, std::wstring const& wsName,
                                                                int iValue, bool& bChanged) {
  FUNC_STATE_ENTRY("CDSE::SDTR");
  if (wsName.empty()) return -1;
  bool bInserted = false;
  int iTarget = FindOrInsert(m_vTemperatureReadings, iIndex, wsName, bInserted);
  SDynamicTemperatureReading& reading = m_vTemperatureReadings[static_cast<size_t>(iTarget)];
  // A new thermometer starts at 0, so a first reading of 0 degrees counts as a change only through
  // bInserted.
  if (bInserted || reading.m_iValue != iValue) bChanged = true;
  reading.m_iValue = iValue;
  return iTarget;
}

int CCaptureDeviceStatusExtension::RemoveDynamicInputPort(int iIndex, std::wstring const& wsName) {
  return RemoveEntry(m_vDynamicInputPorts, iIndex, wsName);
}

int CCaptureDeviceStatusExtension::RemoveDynamicOutputPort(int iIndex, std::wstring const& wsName) {
  return RemoveEntry(m_vDynamicOutputPorts, iIndex, wsName);
}

int CCaptureDeviceStatusExtension::RemoveDynamicTemperatureReading(int iIndex, std::wstring const& wsName) {
  return RemoveEntry(m_vTemperatureReadings, iIndex, wsName);
}

// The index holds only until the list next changes; passing the name along with it lets the
// setters and removers recover from a shift.
int CCaptureDeviceStatusExtension::FindInputPortByName(std::wstring const& wsName) const {
  return FindByName(m_vDynamicInputPorts, wsName);
}

int CCaptureDeviceStatusExtension::FindOutputPortByName(std::wstring const& wsName) const {
  return FindByName(m_vDynamicOutputPorts, wsName);
}

int CCaptureDeviceStatusExtension::FindThermometerByName(std::wstring const& wsName) const {
  return FindByName(m_vTemperatureReadings, wsName);
}

bool CCaptureDeviceStatusExtension::GetInputPortProperties(int iIndex, std::wstring& wsName, int& iValue,
                                                           int& iDefaultValue) const {
  SDynamicInPortProperties const* pPort = mu::EntryAt(m_vDynamicInputPorts, iIndex);
  // Indices have no gaps, so a caller can list all ports by counting up from 0 until this returns
  // false.
  if (!pPort) return false;
  SDynamicInPortProperties const& port = *pPort;
  wsName = port.m_wsName;
  iValue = port.m_iValue;
  iDefaultValue = port.m_iDefaultValue;
  return true;
}

bool CCaptureDeviceStatusExtension::GetOutputPortProperties(int iIndex, std::wstring& wsName,
                                                            int& iValue) const {
  SDynamicOutPortProperties const* pPort = mu::EntryAt(m_vDynamicOutputPorts, iIndex);
  if (!pPort) return false;
  SDynamicOutPortProperties const& port = *pPort;
  wsName = port.m_wsName;
  iValue = port.m_iValue;
  return true;
}

bool CCaptureDeviceStatusExtension::GetTemperatureReading(int iIndex, std::wstring& wsName,
                                                          int& iValue) const {
  SDynamicTemperatureReading const* pReading = mu::EntryAt(m_vTemperatureReadings, iIndex);
  if (!pReading) return false;
  SDynamicTemperatureReading const& reading = *pReading;
  wsName = reading.m_wsName;
  iValue = reading.m_iValue;
  return true;
}

// Counted afresh on each call, so no stored total has to follow the setters. Ports with
// value/default 1/1, 0/1 and -1/-1 give 1: only the second differs.
int CCaptureDeviceStatusExtension::GetNumInputPortsInAlarmState() const {
  int iCount = 0;
  for (SDynamicInPortProperties const& port : m_vDynamicInputPorts) {
    if (port.m_iValue != port.m_iDefaultValue) ++iCount;
  }
  return iCount;
}

// ---- Scalars and mirroring ----------------------------------------------------------------

bool CCaptureDeviceStatusExtension::EnableGPSGlobalTimeSupport(bool bEnable) {
  if (m_GPS.m_bHasGlobalTime == bEnable) return false;
  m_GPS.m_bHasGlobalTime = bEnable;
  return true;
}

// Validity lives in the flag, not in the numbers, so a pair of zeros is a valid pair. Reset keeps
// the pair; reading XML without a vrx:TimestampSync element invalidates it.
void CCaptureDeviceStatusExtension::SetTimestampSync(uint64_t ullTimestamp, uint64_t ullNTPTime) {
  m_Time.m_ullTimestamp = ullTimestamp;
  m_Time.m_ullNTPTime = ullNTPTime;
  m_Time.m_bSyncValid = true;
}

bool CCaptureDeviceStatusExtension::GetTimestampSync(uint64_t& ullTimestamp, uint64_t& ullNTPTime) const {
  if (!m_Time.m_bSyncValid) return false;
  ullTimestamp = m_Time.m_ullTimestamp;
  ullNTPTime = m_Time.m_ullNTPTime;
  return true;
}

bool CCaptureDeviceStatusExtension::ApplyEvent(SCaptureDeviceEvent const& event) {
  FUNC_STATE_ENTRY("CDSE::AE");
  if (event.m_eType != SCaptureDeviceEvent::EVT_GLOBAL_TIME_SUPPORT) return false;
  // Any nonzero value, negative ones included, turns the flag on. Repeating the same event returns
  // false, because only a real change is reported.
  return EnableGPSGlobalTimeSupport(event.m_iValue != 0);
}

bool CCaptureDeviceStatusExtension::ApplyMonitorMessage(SMonitorMessage const& message) {
  FUNC_STATE_ENTRY("CDSE::AMM");
  // Must start as false, since the setters only raise it; a definition with an empty name
  // therefore returns false.
  bool bChanged = false;
  switch (message.m_iType) {
    case SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_DEFINITION:
      // The message's index doubles as the insertion position. If this list is [A, C] and B
      // arrives with index 1, B lands before C. An index beyond the end, such as 2 here, falls
      // back to name order.
      SetDynamicInputPortProperties(message.m_iIndex, message.m_wsName, message.m_iValue,
                                    message.m_iDefaultValue, bChanged);
      return bChanged;
    case SMonitorMessage::MMT_DYNAMIC_OUTPUT_PORT_DEFINITION:
      // No comparison is made for output ports, so true is returned even for a repeated value or
      // an empty name.
      SetDynamicOutputPortProperties(message.m_iIndex, message.m_wsName, message.m_iValue);
      return true;
    case SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_REMOVED:
      // The index returned by the remover is dropped, so true is returned even when no port had
      // the name. The other removals below behave alike.
      RemoveDynamicInputPort(message.m_iIndex, message.m_wsName);
      return true;
    case SMonitorMessage::MMT_DYNAMIC_OUTPUT_PORT_REMOVED:
      RemoveDynamicOutputPort(message.m_iIndex, message.m_wsName);
      return true;
    case SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING:
      SetDynamicTemperatureReading(message.m_iIndex, message.m_wsName, message.m_iValue, bChanged);
      return bChanged;
    case SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING_REMOVED:
      RemoveDynamicTemperatureReading(message.m_iIndex, message.m_wsName);
      return true;
    case SMonitorMessage::MMT_DEVICE_TIMESTAMP_SYNC:
      // The message carries signed fields; the casts keep their bits. NTP seconds count from 1900
      // and have had their top bit set since 1968, so a current NTP time arrives as a negative
      // number and becomes the intended unsigned one here.
      SetTimestampSync(static_cast<uint64_t>(message.m_llTimestamp), static_cast<uint64_t>(message.m_llNTPTime));
      return true;
    case SMonitorMessage::MMT_DEVICE_STORAGE_CONDITIONS:
      m_Storage.m_llSize = message.m_llSize;
      m_Storage.m_eFunctionalState = message.m_eFunctionalState;
      return true;
    default:
      return false;
  }
}

// ---- XML ------------------------------------------------------------------------------------

bool CCaptureDeviceStatusExtension::SDynamicInPortProperties::SyncXML(CEasyXMLNode& xnPort, bool bWrite) {
  // The result is true whatever the attributes hold, so no entry is rejected at this level.
  mu::SyncXMLAttribute(xnPort, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLAttribute(xnPort, L"vrx:Value", m_iValue, bWrite);
  mu::SyncXMLAttribute(xnPort, L"vrx:DefaultValue", m_iDefaultValue, bWrite);
  return true;
}

bool CCaptureDeviceStatusExtension::SDynamicOutPortProperties::SyncXML(CEasyXMLNode& xnPort, bool bWrite) {
  mu::SyncXMLAttribute(xnPort, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLAttribute(xnPort, L"vrx:Value", m_iValue, bWrite);
  return true;
}

bool CCaptureDeviceStatusExtension::SDynamicTemperatureReading::SyncXML(CEasyXMLNode& xnReading,
                                                                        bool bWrite) {
  mu::SyncXMLAttribute(xnReading, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLAttribute(xnReading, L"vrx:Value", m_iValue, bWrite);
  return true;
}

bool CCaptureDeviceStatusExtension::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("CDSE::TX");
  if (!xnParent.IsValid()) return false;
  CEasyXMLNode xnExtension =
      xnParent.AppendChild(L"vrx:CaptureDeviceStatusExtension", mu::g_wszSystemNamespaceURI);
  return SyncXML(xnExtension, true);
}

// Expects the extension element itself, whereas ToXML takes the parent and creates that element.
bool CCaptureDeviceStatusExtension::FromXML(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("CDSE::FX");
  return xnNode.IsValid() && SyncXML(xnNode, false);
}

bool CCaptureDeviceStatusExtension::SyncXML(CEasyXMLNode& xnExtension, bool bWrite) {
  FUNC_STATE_ENTRY("CDSE::SX");
  if (!xnExtension.IsValid()) return false;
  wchar_t const* const wszURI = mu::g_wszSystemNamespaceURI;
  mu::SyncXMLAttribute(xnExtension, L"vrx:DeviceID", m_iDeviceID, bWrite);
  mu::SyncXMLListIn(xnExtension, L"vrx:DynamicInputPorts", L"vrx:InputPort", m_vDynamicInputPorts, bWrite);
  mu::SyncXMLListIn(xnExtension, L"vrx:DynamicOutputPorts", L"vrx:OutputPort", m_vDynamicOutputPorts,
                    bWrite);

  CEasyXMLNode xnBattery = xnExtension.SyncChild(L"vrx:Battery", wszURI, bWrite);
  // Synchronised through a copy, so that a value read from XML reaches the record only after the
  // finite check. A negative number passes it and keeps its meaning of not known.
  double dPower = m_Battery.m_dPartialPower;
  // A peer's power that is not a finite number is not taken.
  if (mu::SyncXMLAttribute(xnBattery, L"vrx:PartialPower", dPower, bWrite) && !bWrite &&
      std::isfinite(dPower)) {
    m_Battery.m_dPartialPower = dPower;
  }
  mu::SyncXMLAttributeEnum(xnBattery, L"vrx:ChargingState", m_Battery.m_eChargingState,
                           g_BatteryChargingStates, bWrite);

  mu::SyncXMLListIn(xnExtension, L"vrx:Temperatures", L"vrx:Temperature", m_vTemperatureReadings, bWrite);

  CEasyXMLNode xnGPS = xnExtension.SyncChild(L"vrx:GPS", wszURI, bWrite);
  mu::SyncXMLAttribute(xnGPS, L"vrx:HasGlobalTime", m_GPS.m_bHasGlobalTime, bWrite);

  CEasyXMLNode xnTime = xnExtension.SyncChild(L"vrx:Time", wszURI, bWrite);
  if (bWrite) {
    // Old pairs go first, so writing again into the same element leaves at most one pair, and none
    // once the record holds no valid pair.
    xnTime.RemoveChildrenByName(L"vrx:TimestampSync");
    if (m_Time.m_bSyncValid) {
      CEasyXMLNode xnSync = xnTime.AppendChild(L"vrx:TimestampSync", wszURI);
      // Written as unsigned decimal; ReadUnsigned64 accepts this form as well as the signed one.
      xnSync.SetAttributeValue(L"vrx:NTPTime", wszURI, std::to_wstring(m_Time.m_ullNTPTime));
      xnSync.SetAttributeValue(L"vrx:Timestamp", wszURI, std::to_wstring(m_Time.m_ullTimestamp));
    }
  } else {
    CEasyXMLNode xnSync = xnTime.GetChildByName(L"vrx:TimestampSync");
    // The element's presence is the validity flag in XML. When it is absent the old numbers may
    // stay in the record, but GetTimestampSync no longer hands them out.
    m_Time.m_bSyncValid = xnSync.IsValid();
    ReadUnsigned64(xnSync, L"vrx:NTPTime", m_Time.m_ullNTPTime);
    ReadUnsigned64(xnSync, L"vrx:Timestamp", m_Time.m_ullTimestamp);
  }

  CEasyXMLNode xnConnection = xnExtension.SyncChild(L"vrx:Connection", wszURI, bWrite);
  mu::SyncXMLAttributeEnum(xnConnection, L"vrx:Type", m_eConnectionType, g_NetworkInterfaceTypeEnums, bWrite);

  CEasyXMLNode xnStorage = xnExtension.SyncChild(L"vrx:Storage", wszURI, bWrite);
  // On platforms where int64_t is long, a long long reference cannot bind to the field, so the
  // size passes through a local. It is copied back only when reading succeeded.
  long long llSize = m_Storage.m_llSize;
  if (mu::SyncXMLAttribute(xnStorage, L"vrx:Size", llSize, bWrite) && !bWrite) m_Storage.m_llSize = llSize;
  mu::SyncXMLAttributeEnum(xnStorage, L"vrx:FunctionalState", m_Storage.m_eFunctionalState,
                           g_StorageFunctionalStates, bWrite);
  return true;
}

CCaptureDeviceStatusExtension::CCaptureDeviceStatusExtension() noexcept = default;
CCaptureDeviceStatusExtension::CCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const&) = default;
// Memberwise assignment duplicates the lists, so after Reset the record shares nothing with its
// temporary.
CCaptureDeviceStatusExtension& CCaptureDeviceStatusExtension::operator=(CCaptureDeviceStatusExtension const&) = default;
CCaptureDeviceStatusExtension::~CCaptureDeviceStatusExtension() = default;
