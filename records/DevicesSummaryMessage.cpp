// The devices summary in XML: entries carry their values as child elements.
#include "records/DevicesSummaryMessage.h"

#include <cmath>

#include "core/FunctionState.h"
#include "records/CaptureDeviceStatus.h"
#include "records/RecordSync.h"

// Turns the devices summary into XML and back with one routine per record, where bWrite picks the
// direction, so that apart from the battery each name is stated once for both ways. ToXML appends
// the summary element and FromXML takes the one it is given; both go on to the message's SyncXML,
// whose list helper works through the devices. The device routine in turn passes its channel and
// port lists to the small routines for those records. No state is kept outside the records.
bool SDevicesSummaryMessage::SMediaChannelSummary::SyncXML(CEasyXMLNode& xnChannel, bool bWrite) {
  mu::SyncXMLChild(xnChannel, L"vrx:Index", m_iIndex, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:Streaming", m_bStreaming, bWrite);
  // State 0 (and a state without text) is told by the attribute's absence.
  if (!bWrite || m_iSignalState != VIDEO_SIGNAL_UNKNOWN) {
    mu::SyncXMLAttributeEnum(xnChannel, L"vrx:SignalState", m_iSignalState, g_VideoDetectionStates, bWrite);
  }
  return true;
}

bool SDevicesSummaryMessage::SInputPortSummary::SyncXML(CEasyXMLNode& xnPort, bool bWrite) {
  mu::SyncXMLChild(xnPort, L"vrx:Index", m_iIndex, bWrite);
  mu::SyncXMLChild(xnPort, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLChild(xnPort, L"vrx:Value", m_iValue, bWrite);
  mu::SyncXMLChild(xnPort, L"vrx:DefaultValue", m_iDefaultValue, bWrite);
  return true;
}

bool SDevicesSummaryMessage::SOutputPortSummary::SyncXML(CEasyXMLNode& xnPort, bool bWrite) {
  mu::SyncXMLChild(xnPort, L"vrx:Index", m_iIndex, bWrite);
  mu::SyncXMLChild(xnPort, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLChild(xnPort, L"vrx:Value", m_iValue, bWrite);
  return true;
}

// True for every valid element, whatever is missing inside it: the results of the single reads are
// dropped, so a caller learns of absent values only from the fields themselves.
bool SDevicesSummaryMessage::SSingleDeviceSummary::SyncXML(CEasyXMLNode& xnDevice, bool bWrite) {
  FUNC_STATE_ENTRY("SDSM::SSDS::SX");
  if (!xnDevice.IsValid()) return false;
  mu::SyncXMLAttribute(xnDevice, L"vrx:DeviceID", m_iDeviceID, bWrite);
  mu::SyncXMLChild(xnDevice, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLListIn(xnDevice, L"vrx:VideoChannels", L"vrx:VideoChannel", m_vVideoChannels, bWrite);
  mu::SyncXMLListIn(xnDevice, L"vrx:AudioChannels", L"vrx:AudioChannel", m_vAudioChannels, bWrite);
  mu::SyncXMLListIn(xnDevice, L"vrx:InputPorts", L"vrx:InputPort", m_vInputPorts, bWrite);
  mu::SyncXMLListIn(xnDevice, L"vrx:OutputPorts", L"vrx:OutputPort", m_vOutputPorts, bWrite);

  // Created on writing before either battery value is looked at, so a device with both unknown
  // still gets the element, without attributes.
  CEasyXMLNode xnBattery = xnDevice.SyncChild(L"vrx:Battery", mu::g_wszSystemNamespaceURI, bWrite);
  if (bWrite) {
    // Unknown values are left out; NaN is not "0 or more" either.
    if (m_dPartialBatteryPower >= 0.0) {
      xnBattery.SetAttributeValue(L"vrx:PartialPower", mu::g_wszSystemNamespaceURI, m_dPartialBatteryPower);
    }
    if (m_eBatteryChargingState != BCS_UNKNOWN) {
      mu::SyncXMLAttributeEnum(xnBattery, L"vrx:ChargingState", m_eBatteryChargingState,
                               g_BatteryChargingStates, true);
    }
    return true;
  }
  // Read into a local first, so that an absent or non-finite value leaves the field alone; in a
  // fresh record it then stays at -1.0, which means not known.
  double dPower = 0.0;
  if (xnBattery.GetAttributeValue(L"vrx:PartialPower", dPower) && std::isfinite(dPower)) {
    m_dPartialBatteryPower = dPower;
  }
  mu::SyncXMLAttributeEnum(xnBattery, L"vrx:ChargingState", m_eBatteryChargingState, g_BatteryChargingStates,
                           false);
  return true;
}

// Adds a new summary element on each call; a second call on the same parent gives a second one
// beside the first.
bool SDevicesSummaryMessage::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("SDSM::TX");
  if (!xnParent.IsValid()) return false;
  CEasyXMLNode xnSummary = xnParent.AppendChild(L"vrx:DevicesSummary", mu::g_wszSystemNamespaceURI);
  return SyncXML(xnSummary, true);
}

// No search by name takes place: the caller must pass the summary element itself, not its parent.
bool SDevicesSummaryMessage::FromXML(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("SDSM::FX");
  return xnNode.IsValid() && SyncXML(xnNode, false);
}

bool SDevicesSummaryMessage::SyncXML(CEasyXMLNode& xnSummary, bool bWrite) {
  FUNC_STATE_ENTRY("SDSM::SX");
  if (!xnSummary.IsValid()) return false;
  mu::SyncXMLListIn(xnSummary, L"vrx:CaptureDevices", L"vrx:CaptureDevice", m_vDevices, bWrite);
  return true;
}
