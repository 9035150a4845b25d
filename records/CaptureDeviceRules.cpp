// The capture-device rules record and its three XML forms; see
// CaptureDeviceRules.h.
#include "records/CaptureDeviceRules.h"

#include <cmath>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "records/RecordSync.h"

// The rules record moves between memory and XML in three forms and, as a mirror, follows a unit's
// events. Each form is a Sync method built from shared groups; bWrite picks the direction, so one
// body holds the names for writing and reading alike. The To methods append an element and run
// their form's Sync method on it, while FromXML runs the full one on any form. ApplyEvent changes
// the same members through the setters, most of which pass the call on to the nested record that
// owns the data. The table below pairs each operation mode with its XML text for
// SyncConfigOnlyXML.
const SXMLEnumText g_DeviceOperationModes[5] = {
    {DOM_ONLINE, L"Online"},
    {DOM_OFFLINE, L"Offline"},
    {DOM_BROADCAST_RECORDING, L"Broadcast Recording"},
    {DOM_OFFLINE_RECORDING, L"Offline Recording"},
    {DOM_LOW_POWER, L"Low Power"},
};

namespace {

// Namespace for the child elements made in this code and for the double attributes when they are
// written. Reading a double attribute looks it up by its name alone.
wchar_t const* const kURI = mu::g_wszSystemNamespaceURI;

// A double attribute: written with the number text of the system (six
// significant digits); read only when it is a finite number, so a peer
// cannot place NaN or infinity into the rules.
bool SyncDoubleAttribute(CEasyXMLNode& xnNode, wchar_t const* wszName, double& dValue, bool bWrite) {
  if (bWrite) {
    std::wstring wsText;
    return xnNode.SetAttributeValue(wszName, kURI, mu::DoubleToString(dValue, wsText));
  }
  std::wstring wsText;
  // A missing attribute returns false before dValue is touched, so the caller keeps the value it
  // had.
  if (!xnNode.GetAttributeValue(wszName, wsText)) return false;
  // The number is parsed into a local first and copied to dValue only after the finite check. A
  // rejected text therefore leaves the old value in place and counts as a failed read.
  double const dRead = mu::StringToDouble(wsText);
  if (!std::isfinite(dRead)) return false;
  dValue = dRead;
  return true;
}

}  // namespace

// ---- Nested records --------------------------------------------------------------------

bool CCaptureDeviceRules::SSMSRules::SyncXML(CEasyXMLNode& xnPhoneTextMessages, bool bWrite) {
  if (!xnPhoneTextMessages.IsValid()) return false;
  // The results are joined with &= and not with &&, because && would stop at the first failure and
  // leave the remaining attributes unsynchronised. The other Sync methods here use the same
  // pattern.
  bool bAll = mu::SyncXMLAttribute(xnPhoneTextMessages, L"vrx:SendOnContactAlarm", m_bSendOnContactAlarm, bWrite);
  bAll &= mu::SyncXMLAttribute(xnPhoneTextMessages, L"vrx:SendOnMotionDetection", m_bSendOnMotionDetection,
                               bWrite);
  bAll &= mu::SyncXMLAttribute(xnPhoneTextMessages, L"vrx:SendOnLocationEvent", m_bSendOnLocationEvent, bWrite);
  bAll &= mu::SyncXMLAttribute(xnPhoneTextMessages, L"vrx:SendOnBatteryEvent", m_bSendOnBatteryEvent, bWrite);
  bAll &= mu::SyncXMLAttribute(xnPhoneTextMessages, L"vrx:SendOnTemperatureEvent", m_bSendOnTemperatureEvent,
                               bWrite);
  // This attribute lacks the "SendOn" prefix of its neighbours but carries the same kind of flag.
  // The name is part of the exchanged format, so both sides have to agree on it.
  bAll &= mu::SyncXMLAttribute(xnPhoneTextMessages, L"vrx:Storage", m_bSendOnStorageEvent, bWrite);
  bAll &= mu::SyncXMLAttribute(xnPhoneTextMessages, L"vrx:MinimalTime", m_iMinimalTime, bWrite);
  return bAll;
}

double CCaptureDeviceRules::SLocationRules::SCentralLocation::GetDistanceFromCenter(double dLatitude,
                                                                                   double dLongitude,
                                                                                   bool& bInside) const {
  double const dY = (dLatitude - m_dLatitude) * 111120.0;
  // Mean of the two latitudes, turned into radians because std::cos expects them.
  double const dMeanLatitude = ((dLatitude + m_dLatitude) * 0.5 * 3.1415927) / 180.0;
  // Meridians draw together towards the poles, so a degree of longitude shrinks with the cosine of
  // the latitude. At a mean latitude of 60 degrees the cosine is 0.5, and 0.01 degrees of
  // longitude is about 555.6 metres instead of 1111.2.
  double const dX = (dLongitude - m_dLongitude) * 111120.0 * std::cos(dMeanLatitude);
  double const dDistance = std::sqrt(dY * dY + dX * dX);
  // The comparison is strict: a position exactly at the distance counts as outside. With a
  // distance of 0 no position is inside.
  bInside = dDistance < static_cast<double>(m_iDistance);
  return dDistance;
}

bool CCaptureDeviceRules::SLocationRules::SCentralLocation::IsFurtherFromCenter(double dLatitude,
                                                                               double dLongitude) const {
  // The enable flag alone decides whether the position is checked; m_bTriggerActive plays no part
  // here.
  if (!m_bEnable) return false;
  bool bInside = false;
  // Only bInside is wanted, so the returned metres are dropped.
  GetDistanceFromCenter(dLatitude, dLongitude, bInside);
  return !bInside;
}

// Synchronises the four settings of the trigger. m_bTriggerActive is left out, so reading rules
// into an existing record does not change the state that ApplyEvent last set.
bool CCaptureDeviceRules::SLocationRules::SCentralLocation::SyncXML(CEasyXMLNode& xnCentralLocation,
                                                                    bool bWrite) {
  if (!xnCentralLocation.IsValid()) return false;
  bool bAll = mu::SyncXMLAttribute(xnCentralLocation, L"vrx:Enable", m_bEnable, bWrite);
  bAll &= SyncDoubleAttribute(xnCentralLocation, L"vrx:Latitude", m_dLatitude, bWrite);
  bAll &= SyncDoubleAttribute(xnCentralLocation, L"vrx:Longitude", m_dLongitude, bWrite);
  bAll &= mu::SyncXMLAttribute(xnCentralLocation, L"vrx:Distance", m_iDistance, bWrite);
  return bAll;
}

// With bZoneOnly the synchronisation and NTP parts are neither written nor looked for, so on
// reading those members keep their values and their absence does not make the result false.
bool CCaptureDeviceRules::STimeSync::SyncXML(CEasyXMLNode& xnTime, bool bWrite, bool bZoneOnly) {
  if (!xnTime.IsValid()) return false;
  bool bAll = true;
  if (!bZoneOnly) {
    CEasyXMLNode xnSync = xnTime.SyncChild(L"vrx:Synchronization", kURI, bWrite);
    // "vrx:NTP" is used twice: here as an attribute of "vrx:Synchronization" for m_bSynchronize,
    // and below as an element of its own under "vrx:Time" for the server settings. The two must
    // not be merged.
    bAll &= mu::SyncXMLAttribute(xnSync, L"vrx:NTP", m_bSynchronize, bWrite);
    CEasyXMLNode xnNTP = xnTime.SyncChild(L"vrx:NTP", kURI, bWrite);
    bAll &= mu::SyncXMLAttribute(xnNTP, L"vrx:Enable", m_bNTPEnable, bWrite);
    bAll &= mu::SyncXMLAttribute(xnNTP, L"vrx:ServerAddress", m_wsNTPServerAddress, bWrite);
    // This element hangs under "vrx:Synchronization", not directly under "vrx:Time", so xnSync has
    // to be obtained first.
    CEasyXMLNode xnLocation = xnSync.SyncChild(L"vrx:Location", kURI, bWrite);
    bAll &= mu::SyncXMLAttribute(xnLocation, L"vrx:Enable", m_bSynchronizeFromLocation, bWrite);
  }
  CEasyXMLNode xnZone = xnTime.SyncChild(L"vrx:Zone", kURI, bWrite);
  bAll &= mu::SyncXMLAttribute(xnZone, L"vrx:Name", m_wsZoneName, bWrite);
  bAll &= mu::SyncXMLAttribute(xnZone, L"vrx:Minutes", m_iZoneOffsetMinutes, bWrite);
  bAll &= mu::SyncXMLAttribute(xnZone, L"vrx:DST", m_bDaylightSaving, bWrite);
  return bAll;
}

// ---- Record ----------------------------------------------------------------------------

void CCaptureDeviceRules::Reset() { *this = CCaptureDeviceRules(); }

// Shared body of the three To methods; pSync selects the form to write. The element has the same
// name for each form, which is why FromXML can take any of them.
bool CCaptureDeviceRules::AppendAndSync(CEasyXMLNode& xnParent,
                                        bool (CCaptureDeviceRules::*pSync)(CEasyXMLNode&, bool)) {
  if (!xnParent.IsValid()) return false;
  CEasyXMLNode xnRules = xnParent.AppendChild(L"vrx:CaptureDeviceRules", kURI);
  // From here on the result is true: what pSync returns is dropped, so success means that the
  // element was appended, not that each attribute was written.
  if (!xnRules.IsValid()) return false;
  (this->*pSync)(xnRules, true);
  return true;
}

bool CCaptureDeviceRules::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("CCDR::TX");
  return AppendAndSync(xnParent, &CCaptureDeviceRules::SyncXML);
}

// Reads with the full form, which covers the groups of the other two. Parts that a shorter form
// lacks make SyncXML return false; that result is ignored on purpose of accepting such forms, and
// only an invalid element gives false.
bool CCaptureDeviceRules::FromXML(CEasyXMLNode& xnRules) {
  FUNC_STATE_ENTRY("CCDR::FX");
  if (!xnRules.IsValid()) return false;
  SyncXML(xnRules, false);
  return true;
}

// The record has no binary data beside its XML, so the count is 0 and pppData is left untouched.
int CCaptureDeviceRules::GetExtraBinaryData(void*** pppData) {
  (void)pppData;
  return 0;
}

bool CCaptureDeviceRules::ToRemoteXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("CCDR::TRX");
  return AppendAndSync(xnParent, &CCaptureDeviceRules::SyncRemoteXML);
}

bool CCaptureDeviceRules::ToConfigXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("CCDR::TCX");
  return AppendAndSync(xnParent, &CCaptureDeviceRules::SyncConfigXML);
}

// The full form: the common, remote-only and configuration-only groups, then the complete time
// settings. A new group has to be called here as well as in its shorter form, otherwise FromXML
// would not read it back.
bool CCaptureDeviceRules::SyncXML(CEasyXMLNode& xnRules, bool bWrite) {
  FUNC_STATE_ENTRY("CCDR::SX");
  if (!xnRules.IsValid()) return false;
  bool bAll = SyncCommonXML(xnRules, bWrite);
  bAll &= SyncRemoteOnlyXML(xnRules, bWrite);
  bAll &= SyncConfigOnlyXML(xnRules, bWrite);
  CEasyXMLNode xnTime = xnRules.SyncChild(L"vrx:Time", kURI, bWrite);
  bAll &= m_TimeSync.SyncXML(xnTime, bWrite, false);
  return bAll;
}

bool CCaptureDeviceRules::SyncRemoteXML(CEasyXMLNode& xnRules, bool bWrite) {
  FUNC_STATE_ENTRY("CCDR::SRX");
  if (!xnRules.IsValid()) return false;
  // The false keeps the stream passwords out. The parameter defaults to true, so leaving it off
  // here would send them.
  bool bAll = SyncCommonXML(xnRules, bWrite, false);
  bAll &= SyncRemoteOnlyXML(xnRules, bWrite);
  CEasyXMLNode xnTime = xnRules.SyncChild(L"vrx:Time", kURI, bWrite);
  // Only the zone goes out in this form; the NTP server and the synchronisation switches stay with
  // the unit. Local control and the audio channel rules are absent too, since the
  // configuration-only group is not called.
  bAll &= m_TimeSync.SyncXML(xnTime, bWrite, true);
  return bAll;
}

// The configuration form: the common group with passwords, local control, audio channel rules and
// complete time settings. SMS, location, motion, video, battery and temperature rules are not part
// of it, so loading it leaves those members as they are.
bool CCaptureDeviceRules::SyncConfigXML(CEasyXMLNode& xnRules, bool bWrite) {
  FUNC_STATE_ENTRY("CCDR::SCX");
  if (!xnRules.IsValid()) return false;
  bool bAll = SyncCommonXML(xnRules, bWrite);
  bAll &= SyncConfigOnlyXML(xnRules, bWrite);
  CEasyXMLNode xnTime = xnRules.SyncChild(L"vrx:Time", kURI, bWrite);
  bAll &= m_TimeSync.SyncXML(xnTime, bWrite, false);
  return bAll;
}

bool CCaptureDeviceRules::SyncCommonXML(CEasyXMLNode& xnRules, bool bWrite, bool bWithPasswords) {
  FUNC_STATE_ENTRY("CCDR::SCmX");
  if (!xnRules.IsValid()) return false;
  bool bAll = mu::SyncXMLAttribute(xnRules, L"vrx:DeviceID", m_iDeviceID, bWrite);
  CEasyXMLNode xnStreams = xnRules.SyncChild(L"vrx:MediaStreams", kURI, bWrite);
  bAll &= m_MediaStreamRules.SyncXML(xnStreams, bWrite, bWithPasswords);

  CEasyXMLNode xnPorts = xnRules.SyncChild(L"vrx:Ports", kURI, bWrite);
  // The wake-up settings are nested: "vrx:Ports" holds "vrx:PortWakeup" with the minutes, and that
  // holds "vrx:CellularModem" with the enable flag. Each node is made or found through the one
  // before it, so the order is fixed.
  CEasyXMLNode xnWakeup = xnPorts.SyncChild(L"vrx:PortWakeup", kURI, bWrite);
  bAll &= mu::SyncXMLAttribute(xnWakeup, L"vrx:Minutes", m_PortRules.m_iWakeupMinutes, bWrite);
  CEasyXMLNode xnModem = xnWakeup.SyncChild(L"vrx:CellularModem", kURI, bWrite);
  bAll &= mu::SyncXMLAttribute(xnModem, L"vrx:Enable", m_PortRules.m_bEnableCellularModemAfterWakeup, bWrite);

  // The helper takes the rules element together with the names of the list and its entries, so no
  // SyncChild call is needed for the list.
  bAll &= mu::SyncXMLMergedListIn(xnRules, L"vrx:ForwardingRules", L"vrx:ForwardingRule",
                                  m_vPortForwardingRules, bWrite);
  return bAll;
}

bool CCaptureDeviceRules::SyncRemoteOnlyXML(CEasyXMLNode& xnRules, bool bWrite) {
  FUNC_STATE_ENTRY("CCDR::SROX");
  if (!xnRules.IsValid()) return false;
  CEasyXMLNode xnPhone = xnRules.SyncChild(L"vrx:PhoneTextMessages", kURI, bWrite);
  bool bAll = m_SMSRules.SyncXML(xnPhone, bWrite);
  CEasyXMLNode xnLocation = xnRules.SyncChild(L"vrx:Location", kURI, bWrite);
  CEasyXMLNode xnCentral = xnLocation.SyncChild(L"vrx:CentralLocation", kURI, bWrite);
  bAll &= m_LocationRules.m_CentralLocation.SyncXML(xnCentral, bWrite);
  CEasyXMLNode xnMotion = xnRules.SyncChild(L"vrx:MotionDetection", kURI, bWrite);
  bAll &= m_MotionDetectionRules.SyncXML(xnMotion, bWrite);
  CEasyXMLNode xnVideo = xnRules.SyncChild(L"vrx:VideoChannelRules", kURI, bWrite);
  bAll &= m_VideoChannelRules.SyncXML(xnVideo, bWrite);

  CEasyXMLNode xnBattery = xnRules.SyncChild(L"vrx:Battery", kURI, bWrite);
  if (bWrite) {
    // An unset limit is expressed by leaving the attribute out; the element itself is still
    // requested. The result is not joined into bAll, because a missing limit is a valid state and
    // not a failure.
    if (m_BatteryRules.m_bMinPartialPowerSet) {
      SyncDoubleAttribute(xnBattery, L"vrx:MinPartialPower", m_BatteryRules.m_dMinPartialPower, true);
    }
  } else if (xnBattery.IsValid()) {
    // Presence of the attribute becomes the flag: 0.25 gives a set limit of 0.25, while no
    // attribute or a non-finite number clears the flag and keeps the old number. When the whole
    // element is absent, as in the configuration form, neither member changes.
    m_BatteryRules.m_bMinPartialPowerSet =
        SyncDoubleAttribute(xnBattery, L"vrx:MinPartialPower", m_BatteryRules.m_dMinPartialPower, false);
  }

  CEasyXMLNode xnTemperatures = xnRules.SyncChild(L"vrx:TemperatureLimits", kURI, bWrite);
  bAll &= m_TemperatureLimits.SyncXML(xnTemperatures, bWrite);
  return bAll;
}

bool CCaptureDeviceRules::SyncConfigOnlyXML(CEasyXMLNode& xnRules, bool bWrite) {
  FUNC_STATE_ENTRY("CCDR::SCOX");
  if (!xnRules.IsValid()) return false;
  CEasyXMLNode xnLocal = xnRules.SyncChild(L"vrx:LocalControl", kURI, bWrite);
  bool bAll = mu::SyncXMLAttribute(xnLocal, L"vrx:Enable", m_LocalControl.m_bEnable, bWrite);
  // On reading, this tests the flag that the line above has just read, so the two steps must stay
  // in this order. While local control is off the mode is neither written nor looked for, and a
  // reader keeps the mode it had.
  if (m_LocalControl.m_bEnable) {
    bAll &= mu::SyncXMLAttributeEnum(xnLocal, L"vrx:InitialOperationMode",
                                     m_LocalControl.m_eInitialOperationMode, g_DeviceOperationModes, bWrite);
  }
  CEasyXMLNode xnAudio = xnRules.SyncChild(L"vrx:AudioChannelRules", kURI, bWrite);
  bAll &= m_AudioChannelRules.SyncXML(xnAudio, bWrite);
  return bAll;
}

// ---- The server-side mirror ------------------------------------------------------------

void CCaptureDeviceRules::ApplyEvent(SCaptureDeviceEvent const& event) {
  FUNC_STATE_ENTRY("CCDR::AE");
  using E = SCaptureDeviceEvent;
  // Events that switch something carry the state in m_iValue: 0 is off, any other number is on.
  bool const bValue = event.m_iValue != 0;
  switch (event.m_eType) {
    case E::EVT_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE:
      // The same finite check as for the XML attribute: an event with NaN or infinity is ignored
      // and the previous limit stays. The range is not checked.
      if (std::isfinite(event.m_dValue)) SetMinPartialBatteryPower(event.m_dValue);
      break;
    case E::EVT_MINIMAL_PARTIAL_BATTERY_POWER_DISABLED:
      UnsetMinPartialBatteryPower();
      break;
    case E::EVT_DISTANCE_TRIGGER_DISABLED:
      // Disabling also ends the active state, since a disabled trigger cannot remain active. The
      // event below does the reverse of neither: it changes the active state and leaves m_bEnable
      // alone.
      m_LocationRules.m_CentralLocation.m_bEnable = false;
      m_LocationRules.m_CentralLocation.m_bTriggerActive = false;
      break;
    case E::EVT_DISTANCE_TRIGGER_ACTIVE:
      m_LocationRules.m_CentralLocation.m_bTriggerActive = bValue;
      break;
    case E::EVT_MEDIA_OUTPUT_STREAM_REMOVED:
      DeleteMediaOutputStream(event.m_iIndex);
      break;
    case E::EVT_MEDIA_OUTPUT_STREAMS_REMOVED:
      DeleteAllMediaOutputStreams();
      break;
    case E::EVT_MINIMAL_TEMPERATURE_CHANGE:
      // The event's name selects the entry and its value is the limit. With bAdd false, an event
      // for an unlisted name adds no entry to the mirror.
      SetMinTemperature(event.m_wsName, event.m_iValue, false);
      break;
    case E::EVT_MINIMAL_TEMPERATURE_REMOVED:
      UnsetMinTemperature(event.m_wsName);
      break;
    case E::EVT_MAXIMAL_TEMPERATURE_CHANGE:
      SetMaxTemperature(event.m_wsName, event.m_iValue, false);
      break;
    case E::EVT_MAXIMAL_TEMPERATURE_REMOVED:
      UnsetMaxTemperature(event.m_wsName);
      break;
    case E::EVT_TEXT_PHONE_MINIMAL_TIME:
      m_SMSRules.m_iMinimalTime = event.m_iValue;
      break;
    case E::EVT_TEXT_PHONE_ON_CONTACT_ALARM:
      m_SMSRules.m_bSendOnContactAlarm = bValue;
      break;
    case E::EVT_TEXT_PHONE_ON_MOTION_DETECTION:
      m_SMSRules.m_bSendOnMotionDetection = bValue;
      break;
    case E::EVT_TEXT_PHONE_ON_LOCATION_EVENT:
      m_SMSRules.m_bSendOnLocationEvent = bValue;
      break;
    case E::EVT_TEXT_PHONE_ON_LOW_BATTERY:
      m_SMSRules.m_bSendOnBatteryEvent = bValue;
      break;
    case E::EVT_TEXT_PHONE_ON_BAD_TEMPERATURE:
      m_SMSRules.m_bSendOnTemperatureEvent = bValue;
      break;
    case E::EVT_TEXT_PHONE_ON_STORAGE_EVENT:
      m_SMSRules.m_bSendOnStorageEvent = bValue;
      break;
    case E::EVT_VIDEO_FRAME_ROTATION_CHANGE:
      // For channel events m_iIndex is the channel and m_iValue the setting, here degrees. The
      // setter's result is dropped, so the sender of the event learns nothing of a refusal.
      SetVideoFrameRotation(event.m_iIndex, event.m_iValue);
      break;
    case E::EVT_VMD_SPACIAL_THRESHOLD_CHANGE:
      // The sign of the value doubles as the enable flag: -1 passes bEnable as false, while 0 is a
      // real threshold and passes true. The light threshold below follows the same rule.
      SetVMDSpacialThreshold(event.m_iIndex, event.m_iValue >= 0, event.m_iValue);
      break;
    case E::EVT_VMD_LIGHT_THRESHOLD_CHANGE:
      SetVMDLightThreshold(event.m_iIndex, event.m_iValue >= 0, event.m_iValue);
      break;
    // Event types that do not concern the rules, such as a device rename or a zone entry, leave
    // the record unchanged.
    default:
      break;
  }
}

// ---- Accessors ------------------------------------------------------------------------------

void CCaptureDeviceRules::SetMinPartialBatteryPower(double dValue) {
  // Storing a value also marks it as set. UnsetMinPartialBatteryPower clears only the flag, so the
  // number survives and the getter still hands it out with a result of false.
  m_BatteryRules.m_dMinPartialPower = dValue;
  m_BatteryRules.m_bMinPartialPowerSet = true;
}

bool CCaptureDeviceRules::GetMinPartialBatteryPower(double& dValue) const {
  dValue = m_BatteryRules.m_dMinPartialPower;
  return m_BatteryRules.m_bMinPartialPowerSet;
}

bool CCaptureDeviceRules::GetPortForwardingRule(int iIndex, SIPForwardingRule& rule) const {
  SIPForwardingRule const* pRule = mu::EntryAt(m_vPortForwardingRules, iIndex);
  // Without an entry at the index the result is false and the caller's rule is not changed;
  // otherwise the caller receives a copy that is independent of the list.
  if (!pRule) return false;
  rule = *pRule;
  return true;
}

void CCaptureDeviceRules::SetNumVideoChannels(int iCount) {
  // A negative count is taken as 0. Converted directly, -1 would become a huge size_t and the
  // resize would fail.
  size_t const nCount = iCount > 0 ? static_cast<size_t>(iCount) : 0;
  // Both lists are resized together so that one channel index fits either. Going from 2 to 4 keeps
  // the first two entries and appends two default ones; going back to 2 drops the last two.
  m_VideoChannelRules.m_vChannels.resize(nCount);
  m_MotionDetectionRules.m_vChannels.resize(nCount);
}

// This and the following channel methods only forward to the record that holds the list: frame
// rotation and camera power go to the video channel rules, the VMD settings to the motion
// detection rules. Index and value checks belong there, not here.
bool CCaptureDeviceRules::SetVideoFrameRotation(int iChannel, int iDegrees) {
  return m_VideoChannelRules.SetVideoFrameRotation(iChannel, iDegrees);
}
int CCaptureDeviceRules::GetVideoFrameRotation(int iChannel) const {
  return m_VideoChannelRules.GetVideoFrameRotation(iChannel);
}
void CCaptureDeviceRules::ResetVideoFrameRotations() { m_VideoChannelRules.ResetVideoFrameRotations(); }
bool CCaptureDeviceRules::IsAnyVideoFrameRotationRequired() const {
  return m_VideoChannelRules.IsAnyRotationRequired();
}
bool CCaptureDeviceRules::SetVideoCameraPowerPort(int iChannel, int iPortIndex, int iPortValue) {
  return m_VideoChannelRules.SetVideoCameraPowerPort(iChannel, iPortIndex, iPortValue);
}
bool CCaptureDeviceRules::GetVideoCameraPowerPort(int iChannel, int& iPortIndex, int& iPortValue) const {
  return m_VideoChannelRules.GetVideoCameraPowerPort(iChannel, iPortIndex, iPortValue);
}
bool CCaptureDeviceRules::SetVMDRectZone(int iChannel, bool bEnable, int iLeft, int iRight, int iTop,
                                         int iBottom) {
  return m_MotionDetectionRules.SetVMDRectZone(iChannel, bEnable, iLeft, iRight, iTop, iBottom);
}
bool CCaptureDeviceRules::GetVMDRectZone(int iChannel, int& iLeft, int& iRight, int& iTop,
                                         int& iBottom) const {
  return m_MotionDetectionRules.GetVMDRectZone(iChannel, iLeft, iRight, iTop, iBottom);
}
bool CCaptureDeviceRules::SetVMDSpacialThreshold(int iChannel, bool bEnable, int iValue) {
  return m_MotionDetectionRules.SetVMDSpacialThreshold(iChannel, bEnable, iValue);
}
bool CCaptureDeviceRules::GetVMDSpacialThreshold(int iChannel, int& iValue) const {
  return m_MotionDetectionRules.GetVMDSpacialThreshold(iChannel, iValue);
}
bool CCaptureDeviceRules::SetVMDLightThreshold(int iChannel, bool bEnable, int iValue) {
  return m_MotionDetectionRules.SetVMDLightThreshold(iChannel, bEnable, iValue);
}
bool CCaptureDeviceRules::GetVMDLightThreshold(int iChannel, int& iValue) const {
  return m_MotionDetectionRules.GetVMDLightThreshold(iChannel, iValue);
}
bool CCaptureDeviceRules::SetVMDOutputPort(int iChannel, int iPortIndex, int iDetectionValue) {
  return m_MotionDetectionRules.SetVMDOutputPort(iChannel, iPortIndex, iDetectionValue);
}
bool CCaptureDeviceRules::GetVMDOutputPort(int iChannel, int& iPortIndex, int& iDetectionValue) const {
  return m_MotionDetectionRules.GetVMDOutputPort(iChannel, iPortIndex, iDetectionValue);
}

// The stream methods forward to m_MediaStreamRules in the same way, with output and input streams
// handled by separate calls.
bool CCaptureDeviceRules::SetMediaOutputStream(int iIndex, bool bEnable, std::wstring const& wsName,
                                               std::wstring const& wsAddress,
                                               std::wstring const& wsUserName,
                                               std::wstring const& wsPassword, int iVideoChannel,
                                               int iAudioChannel,
                                               ETransportLayerProtocol eTransportProtocol) {
  return m_MediaStreamRules.SetMediaOutputStream(iIndex, bEnable, wsName, wsAddress, wsUserName, wsPassword,
                                                 iVideoChannel, iAudioChannel, eTransportProtocol);
}
bool CCaptureDeviceRules::GetMediaOutputStreamParams(int iIndex, bool& bEnable, std::wstring& wsName,
                                                     std::wstring& wsAddress, std::wstring& wsUserName,
                                                     std::wstring& wsPassword, int& iVideoChannel,
                                                     int& iAudioChannel,
                                                     ETransportLayerProtocol& eTransportProtocol) const {
  return m_MediaStreamRules.GetMediaOutputStreamParams(iIndex, bEnable, wsName, wsAddress, wsUserName,
                                                       wsPassword, iVideoChannel, iAudioChannel,
                                                       eTransportProtocol);
}
// Also reached from ApplyEvent, which passes the event's index on unchecked; that index is -1
// unless the event sets it.
bool CCaptureDeviceRules::DeleteMediaOutputStream(int iIndex) {
  return m_MediaStreamRules.DeleteMediaOutputStream(iIndex);
}
void CCaptureDeviceRules::DeleteAllMediaOutputStreams() { m_MediaStreamRules.DeleteAllMediaOutputStreams(); }
bool CCaptureDeviceRules::SetMediaInputStream(int iIndex, bool bEnable, std::wstring const& wsName,
                                              std::wstring const& wsAddress,
                                              std::wstring const& wsUserName,
                                              std::wstring const& wsPassword) {
  return m_MediaStreamRules.SetMediaInputStream(iIndex, bEnable, wsName, wsAddress, wsUserName, wsPassword);
}
bool CCaptureDeviceRules::GetMediaInputStream(int iIndex, bool& bEnable, std::wstring& wsName,
                                              std::wstring& wsAddress, std::wstring& wsUserName,
                                              std::wstring& wsPassword) const {
  return m_MediaStreamRules.GetMediaInputStream(iIndex, bEnable, wsName, wsAddress, wsUserName, wsPassword);
}
bool CCaptureDeviceRules::IsMediaInputStreamEnabled(int iIndex) const {
  return m_MediaStreamRules.IsMediaInputStreamEnabled(iIndex);
}
EStreamProcessingAction CCaptureDeviceRules::GetVideoInputStreamProcessingAction(int iIndex) const {
  return m_MediaStreamRules.GetVideoInputStreamProcessingAction(iIndex);
}
EStreamProcessingAction CCaptureDeviceRules::GetAudioInputStreamProcessingAction(int iIndex) const {
  return m_MediaStreamRules.GetAudioInputStreamProcessingAction(iIndex);
}
int CCaptureDeviceRules::GetNumEnabledInputStreams() const {
  return m_MediaStreamRules.GetNumEnabledInputStreams();
}
bool CCaptureDeviceRules::DeleteMediaInputStream(int iIndex) {
  return m_MediaStreamRules.DeleteMediaInputStream(iIndex);
}
void CCaptureDeviceRules::DeleteAllMediaInputStreams() { m_MediaStreamRules.DeleteAllMediaInputStreams(); }

// The temperature methods go one level deeper, to the m_vLimits member of the limits record, where
// entries are found by name rather than by index.
bool CCaptureDeviceRules::SetMinTemperature(std::wstring const& wsName, int iValue, bool bAdd) {
  return m_TemperatureLimits.m_vLimits.SetMinTemperature(wsName, iValue, bAdd);
}
bool CCaptureDeviceRules::SetMaxTemperature(std::wstring const& wsName, int iValue, bool bAdd) {
  return m_TemperatureLimits.m_vLimits.SetMaxTemperature(wsName, iValue, bAdd);
}
void CCaptureDeviceRules::UnsetMinTemperature(std::wstring const& wsName) {
  m_TemperatureLimits.m_vLimits.UnsetMinTemperature(wsName);
}
void CCaptureDeviceRules::UnsetMaxTemperature(std::wstring const& wsName) {
  m_TemperatureLimits.m_vLimits.UnsetMaxTemperature(wsName);
}
bool CCaptureDeviceRules::GetMinTemperature(std::wstring const& wsName, int& iValue) const {
  return m_TemperatureLimits.m_vLimits.GetMinTemperature(wsName, iValue);
}
bool CCaptureDeviceRules::GetMaxTemperature(std::wstring const& wsName, int& iValue) const {
  return m_TemperatureLimits.m_vLimits.GetMaxTemperature(wsName, iValue);
}

// The initial values come from the member initialisers in the class. Reset assigns a record built
// by this constructor, so a new member with an initialiser is reset and copied without further
// code.
CCaptureDeviceRules::CCaptureDeviceRules() = default;
CCaptureDeviceRules::CCaptureDeviceRules(CCaptureDeviceRules const&) = default;
CCaptureDeviceRules::CCaptureDeviceRules(CCaptureDeviceRules&&) noexcept = default;
CCaptureDeviceRules& CCaptureDeviceRules::operator=(CCaptureDeviceRules const&) = default;
CCaptureDeviceRules& CCaptureDeviceRules::operator=(CCaptureDeviceRules&&) noexcept = default;
CCaptureDeviceRules::~CCaptureDeviceRules() = default;
