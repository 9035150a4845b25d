// The board's properties by hardware version (the "-hwver" option): which
// GPIO pins drive the modem, the watchdog, the LEDs, the power and the
// output ports, which GPIO register layout the SoC has, and which features
// the board carries. Computed once at start-up by SetHWVer; a version
// outside 0..13 gets the defaults of a board newer than the table.
#pragma once

#include <cstdint>

class CHardwareContext {
 public:
  static constexpr int kKnownVersions = 14;  // 0..13
  static constexpr int32_t kSmallCaptureBufferSize = 1842944;  // 0x1C1F00
  static constexpr int32_t kLargeCaptureBufferSize = 4177920;  // 0x3FC000

  CHardwareContext();

  // Stores the version, marks the context valid and computes every property.
  void SetHWVer(int iHWVer);

  bool IsValid() const { return m_bValid; }
  int GetHWVer() const { return m_iHWVer; }
  bool HasConsoleDisableAbility() const { return m_bConsoleDisableAbility; }
  bool HasHDCapacity() const { return m_bHDCapacity; }
  bool HasLongTimeWDog() const { return m_bLongTimeWDog; }
  bool HasAudioPlayback() const { return m_bAudioPlayback; }
  bool HasSleepSupport() const { return m_bSleepSupport; }
  bool HasAudioMixing() const { return m_bAudioMixing; }
  bool GetVideoFormat() const { return m_bVideoFormat; }
  bool HasECG() const { return m_bECG; }
  bool HasSerialPort() const { return m_bSerialPort; }
  int GetModemPortA() const { return m_iModemPortA; }
  int GetModemPortB() const { return m_iModemPortB; }
  int GetWDogEnablePort() const { return m_iWDogEnablePort; }
  int GetWDogPulsePort() const { return m_iWDogPulsePort; }
  int GetBatteryLEDPortIndex() const { return m_iBatteryLEDPort; }
  // iIndex 0 or 1; -1 for any other index.
  int GetApplicationLEDPortIndex(int iIndex) const;
  int GetOutPortsCount() const { return m_iOutPortsCount; }
  int GetOutPortsKind() const { return m_iOutPortsKind; }
  // The GPIO register layout (platform/GpioLayouts.h); -1 before SetHWVer.
  int GetPlatformIndex() const { return m_iPlatformIndex; }
  int GetPIRClearPortIndex() const { return m_iPIRClearPort; }
  int GetPowerPortIndex() const { return m_iPowerPort; }
  int GetSecondPowerPortIndex() const { return m_iSecondPowerPort; }
  int32_t GetVideoCaptureBufferSize() const { return m_iVideoCaptureBufferSize; }
  int GetAudioHardwareFormat() const { return m_iAudioHardwareFormat; }
  int GetActionButtonPortIndex() const { return m_iActionButtonPort; }
  int GetGPSReceiverPortIndex() const { return m_iGPSReceiverPort; }
  int GetPowerCatchPortIndex() const { return m_iPowerCatchPort; }
  // iIndex 0 (the indication) or 1 (its complement); -1 for any other index.
  int GetRecordingIndicationPortIndex(int iIndex) const;

 private:
  // Each computes its property from the stored version.
  void CalcConsoleDisableAbility();
  void CalcHDCapacity();
  void CalcLongTimeWDog();
  void CalcAudioPlaybackProp();
  void CalcSleepSupport();
  void CalcAudioMixingProp();
  void CalcVideoFormat();
  void CalcECG();
  void CalcSerialPort();
  void CalcModemPorts();
  void CalcWDogPorts();
  void CalcBatteryLEDPortIndex();
  void CalcApplicationLEDPortIndex();
  void CalcOutPorts();
  void CalcPlatformIndex();
  void CalcPIRClearPortIndex();
  void CalcPowerPortIndex();
  void CalcVideoCaptureBufferSize();
  void CalcAudioHardwareFormat();
  void CalcActionButtonPortIndex();
  void CalcGPSReceiver();
  void CalcPowerCatchPortIndex();
  void CalcRecordingIndicationPortIndices();
  // The version's column of the table; -1 outside 0..13.
  int Column() const;

  bool m_bValid;
  bool m_bConsoleDisableAbility;
  bool m_bHDCapacity;
  bool m_bLongTimeWDog;
  bool m_bAudioPlayback;
  bool m_bSleepSupport;
  bool m_bAudioMixing;
  bool m_bVideoFormat;
  bool m_bECG;
  bool m_bSerialPort;
  int32_t m_iHWVer;
  int32_t m_iModemPortA;
  int32_t m_iModemPortB;
  int32_t m_iWDogEnablePort;
  int32_t m_iWDogPulsePort;
  int32_t m_iBatteryLEDPort;
  int32_t m_aiApplicationLEDPorts[2];
  int32_t m_iOutPortsCount;
  int32_t m_iOutPortsKind;
  int32_t m_iPlatformIndex;
  int32_t m_iPIRClearPort;
  int32_t m_iPowerPort;
  int32_t m_iSecondPowerPort;
  int32_t m_iVideoCaptureBufferSize;
  int32_t m_iAudioHardwareFormat;
  int32_t m_iActionButtonPort;
  int32_t m_iGPSReceiverPort;
  int32_t m_iPowerCatchPort;
  int32_t m_aiRecordingIndicationPorts[2];
};
