// The part of a capture device's run-time state that its basic status does
// not hold: input and output ports and thermometers that the device defines
// while it runs, the battery, whether its GPS supplies global time, one time
// synchronisation pair, the kind of network link of its connection and its
// storage. Element "vrx:CaptureDeviceStatusExtension", message type 14.
//
// The record holds no lock: its owner (the unit's device behaviour, or the
// hub's entry of a remote device) serialises access.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/TransportInterfaces.h"
#include "core/XmlDocument.h"
#include "records/MonitorMessage.h"

struct SCaptureDeviceEvent;

enum EBatteryChargingState : int {
  BCS_UNKNOWN = 0,
  BCS_NOT_CHARGING = 1,
  BCS_CHARGING = 2,
  BCS_FULL = 3,
};
// "Unknown", "Not Charging", "Charging", "Full".
extern const SXMLEnumText g_BatteryChargingStates[4];
// The display texts of ENetworkInterfaceType: "Unknown", "Local host",
// "Ethernet", "WiFi", "Cellular", "VPN", "USB", "Bluetooth".
extern const SXMLEnumText g_NetworkInterfaceTypeEnums[8];

class CCaptureDeviceStatusExtension : public IXMLAble {
 public:
  struct SBatteryState {
    double m_dPartialPower = -1.0;  // fraction of full charge; negative: not known
    EBatteryChargingState m_eChargingState = BCS_UNKNOWN;
  };
  struct SDynamicInPortProperties {
    int m_iValue = -1;
    int m_iDefaultValue = -1;
    std::wstring m_wsName;
    // In alarm state while its value differs from its default value.
    bool SyncXML(CEasyXMLNode& xnPort, bool bWrite);
  };
  struct SDynamicOutPortProperties {
    int m_iValue = -1;
    std::wstring m_wsName;
    bool SyncXML(CEasyXMLNode& xnPort, bool bWrite);
  };
  struct SDynamicTemperatureReading {
    std::wstring m_wsName;
    int m_iValue = 0;  // whole degrees Celsius
    bool SyncXML(CEasyXMLNode& xnReading, bool bWrite);
  };
  struct SGPSProperties {
    bool m_bHasGlobalTime = false;
  };
  struct STimeProperties {
    bool m_bSyncValid = false;
    uint64_t m_ullNTPTime = 0;    // NTP timestamp: seconds since 1900 << 32 | fraction
    uint64_t m_ullTimestamp = 0;  // the device's own clock at that time, microseconds
  };
  struct SStorageProperties {
    int64_t m_llSize = 0;
    EStorageFunctionalState m_eFunctionalState = SFS_UNKNOWN;
  };

  // Defined in the .cpp, so that the copies of its many members are compiled
  // once rather than in every file that holds one.
  CCaptureDeviceStatusExtension() noexcept;
  CCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const&);
  CCaptureDeviceStatusExtension& operator=(CCaptureDeviceStatusExtension const&);
  virtual ~CCaptureDeviceStatusExtension();

  // Device ID 0, the three lists empty, connection type 0; battery, GPS,
  // time and storage keep what they hold.
  void Reset();

  // ---- IXMLAble ----------------------------------------------------------------
  // Appends "vrx:CaptureDeviceStatusExtension" to the parent and writes it.
  bool ToXML(CEasyXMLNode& xnParent) override;
  // Reads the record from its own element; false for a missing element.
  bool FromXML(CEasyXMLNode& xnNode) override;
  int GetExtraBinaryData(void*** /*pppData*/) override { return 0; }
  int GetXMLMessageType() override { return XMT_CAPTURE_DEVICE_STATUS_EXTENSION; }
  // Both directions; reading empties the three lists whether or not their
  // elements are present. False only for an invalid element.
  bool SyncXML(CEasyXMLNode& xnExtension, bool bWrite);

  // ---- Dynamic ports and thermometers --------------------------------------------
  // A set finds its target by position (when iIndex is in range and the
  // entry there has this name), else by name, else inserts a new entry (at
  // iIndex when in range, else in name order) and sets bChanged; it sets
  // bChanged when a value differs too. Result: the entry's index, -1 for an
  // empty name (nothing changes). Names compare exactly.
  int SetDynamicInputPortProperties(int iIndex, std::wstring const& wsName, int iValue,
                                    int iDefaultValue, bool& bChanged);
  int SetDynamicOutputPortProperties(int iIndex, std::wstring const& wsName, int iValue);
  int SetDynamicTemperatureReading(int iIndex, std::wstring const& wsName, int iValue,
                                   bool& bChanged);
  // A remove takes the entry at iIndex when it has this name, else the
  // first with this name; result its index, or -1 (nothing removed).
  int RemoveDynamicInputPort(int iIndex, std::wstring const& wsName);
  int RemoveDynamicOutputPort(int iIndex, std::wstring const& wsName);
  int RemoveDynamicTemperatureReading(int iIndex, std::wstring const& wsName);
  // Index of the first entry with the name, or -1.
  int FindInputPortByName(std::wstring const& wsName) const;
  int FindOutputPortByName(std::wstring const& wsName) const;
  int FindThermometerByName(std::wstring const& wsName) const;
  // False, outputs untouched, for an index outside the list.
  bool GetInputPortProperties(int iIndex, std::wstring& wsName, int& iValue,
                              int& iDefaultValue) const;
  bool GetOutputPortProperties(int iIndex, std::wstring& wsName, int& iValue) const;
  bool GetTemperatureReading(int iIndex, std::wstring& wsName, int& iValue) const;
  int GetNumInputPortsInAlarmState() const;

  // ---- Scalars ---------------------------------------------------------------------
  bool IsGPSGlobalTimeSupported() const { return m_GPS.m_bHasGlobalTime; }
  // True when the flag changed.
  bool EnableGPSGlobalTimeSupport(bool bEnable);
  void SetTimestampSync(uint64_t ullTimestamp, uint64_t ullNTPTime);
  // False, outputs untouched, while no pair is stored.
  bool GetTimestampSync(uint64_t& ullTimestamp, uint64_t& ullNTPTime) const;
  void SetPartialBatteryPower(double dPower) { m_Battery.m_dPartialPower = dPower; }
  double GetPartialBatteryPower() const { return m_Battery.m_dPartialPower; }
  void SetBatteryChargingState(EBatteryChargingState eState) { m_Battery.m_eChargingState = eState; }
  EBatteryChargingState GetBatteryChargingState() const { return m_Battery.m_eChargingState; }

  // ---- Mirroring ---------------------------------------------------------------------
  // Event 33 ("Global time support"): the global-time flag from the event's
  // value; true when it changed. Other events: false.
  bool ApplyEvent(SCaptureDeviceEvent const& event);
  // Monitor message types 17-22, 24 and 31; true when the extension may
  // have changed.
  bool ApplyMonitorMessage(SMonitorMessage const& message);

  // ---- Fields ----------------------------------------------------------------------
  int m_iDeviceID = 0;
  SBatteryState m_Battery;
  std::vector<SDynamicInPortProperties> m_vDynamicInputPorts;
  std::vector<SDynamicOutPortProperties> m_vDynamicOutputPorts;
  std::vector<SDynamicTemperatureReading> m_vTemperatureReadings;
  SGPSProperties m_GPS;
  STimeProperties m_Time;
  ENetworkInterfaceType m_eConnectionType = NIT_Unknown;  // set directly by its writers
  SStorageProperties m_Storage;  // set directly by its writers
};
