// A compact list of capture devices, each with its name, enabled channels,
// ports and battery, for clients that show many devices at once. Element
// "vrx:DevicesSummary", message type 12; the unit produces it (the status
// record of each device appends its entry) and never receives it.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/CaptureDeviceStatusExtension.h"

struct SDevicesSummaryMessage final : public IXMLAble {
  struct SMediaChannelSummary {
    int m_iIndex = -1;  // position among all channels of its kind on the device
    std::wstring m_wsName;
    bool m_bStreaming = false;
    int m_iSignalState = 0;  // EVideoDetectionState; 0 for audio

    bool SyncXML(CEasyXMLNode& xnChannel, bool bWrite);
  };
  struct SInputPortSummary {
    int m_iIndex = -1;
    int m_iValue = -1;
    int m_iDefaultValue = -1;
    std::wstring m_wsName;

    bool SyncXML(CEasyXMLNode& xnPort, bool bWrite);
  };
  struct SOutputPortSummary {
    int m_iIndex = -1;
    int m_iValue = -1;
    std::wstring m_wsName;

    bool SyncXML(CEasyXMLNode& xnPort, bool bWrite);
  };
  struct SSingleDeviceSummary {
    int m_iDeviceID = 0;
    std::wstring m_wsName;
    std::vector<SMediaChannelSummary> m_vVideoChannels;
    std::vector<SMediaChannelSummary> m_vAudioChannels;
    std::vector<SInputPortSummary> m_vInputPorts;
    std::vector<SOutputPortSummary> m_vOutputPorts;
    double m_dPartialBatteryPower = -1.0;  // fraction of full charge; negative: not known
    EBatteryChargingState m_eBatteryChargingState = BCS_UNKNOWN;

    // On the device's "vrx:CaptureDevice" element.
    bool SyncXML(CEasyXMLNode& xnDevice, bool bWrite);
  };

  std::vector<SSingleDeviceSummary> m_vDevices;  // in the order added

  void Reset() { *this = SDevicesSummaryMessage(); }

  // ---- IXMLAble ----------------------------------------------------------------
  // Appends "vrx:DevicesSummary" to the parent and writes the summary.
  bool ToXML(CEasyXMLNode& xnParent) override;
  // Reads the summary from its own element; false for a missing element.
  bool FromXML(CEasyXMLNode& xnNode) override;
  int GetExtraBinaryData(void*** /*pppData*/) override { return 0; }
  int GetXMLMessageType() override { return XMT_DEVICES_SUMMARY_MESSAGE; }
  // Writing replaces the "vrx:CaptureDevice" children of
  // "vrx:CaptureDevices"; reading empties the list and rebuilds it from
  // them. False only for an invalid element.
  bool SyncXML(CEasyXMLNode& xnSummary, bool bWrite);
};
