// The command line of mediaunit.
#pragma once

struct CProgParams {
  bool m_bTrace = false;           // "-trace": the codec engine's trace output
  bool m_bDebug = false;           // "-debug": the hardware watchdog is disabled
  bool m_bVideoSensor = false;     // "-videosensor": watchdog disabled; read by post-loading
  bool m_bLightAdjust = false;     // "-lightadjust"
  bool m_bUSBRoleFromGPIO = true;  // "-nousbroleio" clears it
  bool m_bModemDebug = false;      // "-modemdebug"
  int m_iHardwareVersion = 1;      // "-hwver N": 0..13 name a board; others none
  const char* m_szSingleNetworkInterface = nullptr;  // "-nif NAME" (points into argv)

  // Unknown words are skipped; an option that needs a value but stands last
  // is ignored. "-hwver" takes a base-10 number (a non-number gives 0; a
  // value beyond an int saturates).
  void ParseCommandLine(int argc, char** argv);

  static constexpr int kHighestHardwareVersion = 13;
  // Whether the hardware version names a row of the board tables.
  bool HasKnownHardwareVersion() const {
    return m_iHardwareVersion >= 0 && m_iHardwareVersion <= kHighestHardwareVersion;
  }
};
