// The standing rules by which a field unit acts on its own
// ("vrx:CaptureDeviceRules", message type 5): which events send an SMS, the
// distance trigger around a central location, motion detection, camera power
// and rotation per video channel, audio channel grouping, media streams to
// and from outside servers, the minimal battery power, temperature limits,
// wake-up by input port, port forwarding, local control with the initial
// operation mode, and time synchronisation.
//
// The unit stores its rules in the parameters file (full form) and in the
// minimal configuration (configuration form) and sends them to servers and
// monitors (remote form, without the stream passwords, which must not reach
// every monitor). Servers keep a mirror that follows the unit's events
// through ApplyEvent. Every form is read back with FromXML.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/CaptureDeviceEvent.h"
#include "records/ChannelRules.h"
#include "records/ConnectionParameters.h"
#include "records/MediaStreamRules.h"
#include "records/TemperatureLimits.h"

enum EDeviceOperationMode : int {
  DOM_ONLINE = 0,
  DOM_OFFLINE = 1,
  DOM_BROADCAST_RECORDING = 2,
  DOM_OFFLINE_RECORDING = 3,
  DOM_LOW_POWER = 4,
};
extern const SXMLEnumText g_DeviceOperationModes[5];

class CCaptureDeviceRules : public IXMLAble {
 public:
  using SVideoChannelRules = cdr::SVideoChannelRules;
  using SVisualMotionDetectionRules = cdr::SVisualMotionDetectionRules;
  using SAudioChannelRules = cdr::SAudioChannelRules;
  using SMediaStreamRules = cdr::SMediaStreamRules;
  using STemperatureLimits = cdr::STemperatureLimits;

  // Which events send an SMS to the target phones.
  struct SSMSRules {
    bool m_bSendOnContactAlarm = true;
    bool m_bSendOnMotionDetection = true;
    bool m_bSendOnLocationEvent = false;
    bool m_bSendOnBatteryEvent = false;
    bool m_bSendOnTemperatureEvent = false;
    bool m_bSendOnStorageEvent = false;
    int m_iMinimalTime = 60;  // seconds between messages

    // The attributes of "vrx:PhoneTextMessages".
    bool SyncXML(CEasyXMLNode& xnPhoneTextMessages, bool bWrite);
  };

  struct SLocationRules {
    // The distance trigger.
    struct SCentralLocation {
      double m_dLatitude = 0.0;   // degrees
      double m_dLongitude = 0.0;  // degrees
      int m_iDistance = 1000;     // metres
      bool m_bEnable = false;
      bool m_bTriggerActive = false;  // mirrored from the unit's events, not stored

      // Metres from the centre on a flat-earth approximation; bInside tells
      // whether that is below the distance.
      double GetDistanceFromCenter(double dLatitude, double dLongitude, bool& bInside) const;
      // False while the trigger is disabled; otherwise true when the
      // position is not inside.
      bool IsFurtherFromCenter(double dLatitude, double dLongitude) const;
      // The attributes of "vrx:CentralLocation".
      bool SyncXML(CEasyXMLNode& xnCentralLocation, bool bWrite);
    };
    SCentralLocation m_CentralLocation;
  };

  struct SBatteryRules {
    bool m_bMinPartialPowerSet = false;
    double m_dMinPartialPower = 0.3;  // fraction of full charge
  };

  struct SPortRules {
    int m_iWakeupMinutes = -1;  // -1: no wake-up by port
    bool m_bEnableCellularModemAfterWakeup = true;
  };

  struct SLocalControl {
    bool m_bEnable = false;
    EDeviceOperationMode m_eInitialOperationMode = DOM_ONLINE;
  };

  struct STimeSync {
    bool m_bNTPEnable = true;
    bool m_bSynchronize = true;
    bool m_bSynchronizeFromLocation = false;
    bool m_bDaylightSaving = false;
    std::wstring m_wsZoneName;
    std::wstring m_wsNTPServerAddress = L"pool.ntp.org";
    int m_iZoneOffsetMinutes = 0;

    // On "vrx:Time": everything, or the zone alone. Reading is true only
    // when every attribute looked for was there.
    bool SyncXML(CEasyXMLNode& xnTime, bool bWrite, bool bZoneOnly);
  };

  // Defined in the .cpp, so that the copies of its many members are compiled
  // once rather than in every file that holds one.
  CCaptureDeviceRules();
  CCaptureDeviceRules(CCaptureDeviceRules const&);
  CCaptureDeviceRules(CCaptureDeviceRules&&) noexcept;
  CCaptureDeviceRules& operator=(CCaptureDeviceRules const&);
  CCaptureDeviceRules& operator=(CCaptureDeviceRules&&) noexcept;
  ~CCaptureDeviceRules();
  void Reset();

  // IXMLAble: the full form on a "vrx:CaptureDeviceRules" element.
  bool ToXML(CEasyXMLNode& xnParent) override;
  bool FromXML(CEasyXMLNode& xnRules) override;
  int GetExtraBinaryData(void*** pppData) override;
  int GetXMLMessageType() override { return XMT_CAPTURE_DEVICE_RULES; }

  bool SyncXML(CEasyXMLNode& xnRules, bool bWrite);
  // The form sent to servers and monitors.
  bool ToRemoteXML(CEasyXMLNode& xnParent);
  bool SyncRemoteXML(CEasyXMLNode& xnRules, bool bWrite);
  // The form kept in the minimal configuration.
  bool ToConfigXML(CEasyXMLNode& xnParent);
  bool SyncConfigXML(CEasyXMLNode& xnRules, bool bWrite);
  // The groups the forms are made of. The stream passwords are written only
  // with bWithPasswords (never in the remote form).
  bool SyncCommonXML(CEasyXMLNode& xnRules, bool bWrite, bool bWithPasswords = true);
  bool SyncRemoteOnlyXML(CEasyXMLNode& xnRules, bool bWrite);
  bool SyncConfigOnlyXML(CEasyXMLNode& xnRules, bool bWrite);

  // The server-side mirror: applies one of the unit's events to the rules.
  void ApplyEvent(SCaptureDeviceEvent const& event);

  // ---- This record's own members -----------------------------------------------------
  STimeSync& GetTimeSync() { return m_TimeSync; }
  SLocalControl& GetLocalControl() { return m_LocalControl; }
  void EnableLocalControl(bool bEnable) { m_LocalControl.m_bEnable = bEnable; }
  EDeviceOperationMode GetInitialDeviceOperationMode() const {
    return m_LocalControl.m_eInitialOperationMode;
  }
  void SetPortWakeupTime(int iMinutes) { m_PortRules.m_iWakeupMinutes = iMinutes; }
  int GetPortWakeupTime() const { return m_PortRules.m_iWakeupMinutes; }
  void EnableCellularModemOnPortWakeup(bool bEnable) {
    m_PortRules.m_bEnableCellularModemAfterWakeup = bEnable;
  }
  bool CanEnableCellularModemAfterPortWakeup() const {
    return m_PortRules.m_bEnableCellularModemAfterWakeup;
  }
  void SetMinPartialBatteryPower(double dValue);
  void UnsetMinPartialBatteryPower() { m_BatteryRules.m_bMinPartialPowerSet = false; }
  // Always gives the stored value; returns whether it is set.
  bool GetMinPartialBatteryPower(double& dValue) const;
  int GetNumPortForwardingRules() const { return static_cast<int>(m_vPortForwardingRules.size()); }
  bool GetPortForwardingRule(int iIndex, SIPForwardingRule& rule) const;

  // ---- Video channels, motion detection -------------------------------------------------
  // Resizes the video channel and motion detection lists.
  void SetNumVideoChannels(int iCount);
  bool SetVideoFrameRotation(int iChannel, int iDegrees);
  int GetVideoFrameRotation(int iChannel) const;
  void ResetVideoFrameRotations();
  bool IsAnyVideoFrameRotationRequired() const;
  bool SetVideoCameraPowerPort(int iChannel, int iPortIndex, int iPortValue);
  bool GetVideoCameraPowerPort(int iChannel, int& iPortIndex, int& iPortValue) const;
  bool SetVMDRectZone(int iChannel, bool bEnable, int iLeft, int iRight, int iTop, int iBottom);
  bool GetVMDRectZone(int iChannel, int& iLeft, int& iRight, int& iTop, int& iBottom) const;
  bool SetVMDSpacialThreshold(int iChannel, bool bEnable, int iValue);
  bool GetVMDSpacialThreshold(int iChannel, int& iValue) const;
  bool SetVMDLightThreshold(int iChannel, bool bEnable, int iValue);
  bool GetVMDLightThreshold(int iChannel, int& iValue) const;
  bool SetVMDOutputPort(int iChannel, int iPortIndex, int iDetectionValue);
  bool GetVMDOutputPort(int iChannel, int& iPortIndex, int& iDetectionValue) const;

  // ---- Media streams ---------------------------------------------------------------------
  bool SetMediaOutputStream(int iIndex, bool bEnable, std::wstring const& wsName,
                            std::wstring const& wsAddress, std::wstring const& wsUserName,
                            std::wstring const& wsPassword, int iVideoChannel, int iAudioChannel,
                            ETransportLayerProtocol eTransportProtocol);
  bool GetMediaOutputStreamParams(int iIndex, bool& bEnable, std::wstring& wsName,
                                  std::wstring& wsAddress, std::wstring& wsUserName,
                                  std::wstring& wsPassword, int& iVideoChannel, int& iAudioChannel,
                                  ETransportLayerProtocol& eTransportProtocol) const;
  int GetNumMediaOutputStreams() const { return m_MediaStreamRules.GetNumMediaOutputStreams(); }
  bool DeleteMediaOutputStream(int iIndex);
  void DeleteAllMediaOutputStreams();
  bool SetMediaInputStream(int iIndex, bool bEnable, std::wstring const& wsName,
                           std::wstring const& wsAddress, std::wstring const& wsUserName,
                           std::wstring const& wsPassword);
  bool GetMediaInputStream(int iIndex, bool& bEnable, std::wstring& wsName, std::wstring& wsAddress,
                           std::wstring& wsUserName, std::wstring& wsPassword) const;
  bool IsMediaInputStreamEnabled(int iIndex) const;
  EStreamProcessingAction GetVideoInputStreamProcessingAction(int iIndex) const;
  EStreamProcessingAction GetAudioInputStreamProcessingAction(int iIndex) const;
  int GetNumEnabledInputStreams() const;
  bool DeleteMediaInputStream(int iIndex);
  void DeleteAllMediaInputStreams();

  // ---- Temperature limits (bAdd false: only names already listed) -----------------------
  bool SetMinTemperature(std::wstring const& wsName, int iValue, bool bAdd);
  bool SetMaxTemperature(std::wstring const& wsName, int iValue, bool bAdd);
  void UnsetMinTemperature(std::wstring const& wsName);
  void UnsetMaxTemperature(std::wstring const& wsName);
  bool GetMinTemperature(std::wstring const& wsName, int& iValue) const;
  bool GetMaxTemperature(std::wstring const& wsName, int& iValue) const;

  // ---- Members, in declaration order ----------------------------------------------------
  int m_iDeviceID = 0;
  SSMSRules m_SMSRules;
  SLocationRules m_LocationRules;
  SVisualMotionDetectionRules m_MotionDetectionRules;
  SVideoChannelRules m_VideoChannelRules;
  SAudioChannelRules m_AudioChannelRules;
  SMediaStreamRules m_MediaStreamRules;
  SBatteryRules m_BatteryRules;
  STemperatureLimits m_TemperatureLimits;
  SPortRules m_PortRules;
  std::vector<SIPForwardingRule> m_vPortForwardingRules;
  STimeSync m_TimeSync;
  SLocalControl m_LocalControl;

 private:
  bool AppendAndSync(CEasyXMLNode& xnParent, bool (CCaptureDeviceRules::*pSync)(CEasyXMLNode&, bool));
};
