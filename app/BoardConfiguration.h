// What this board offers peers (codecs, rates, channel counts, audio and
// device controls, ports, diagnostic types) by hardware version, and the
// factory defaults of the settings a user may change. Free functions over
// the records they are given; the board's capture device runs them on the
// main thread under the behaviour lock and does the logging and the device
// members around them.
#pragma once

#include <string>
#include <vector>

#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/ConnectionParameters.h"

namespace board {

// The board's facts the constant configuration needs.
struct SBoardFacts {
  int m_iHWVersion = 0;
  bool m_bHasSerialPort = false;
  bool m_bCanDisableConsole = false;
  int m_iOutPortsCount = 0;
  // The ports probe's input count and its last value of each input.
  std::vector<int> m_vLastInputValues;
};

// The 39 diagnostic type names, indexed by diagnostic type number.
extern const wchar_t* const g_vwszDiagnosticTypes[39];

// The capabilities part of the configuration for the board (everything but
// the device model, the hardware identifier and the capture's image sizes).
// Returns whether the unit runs in input-streams mode.
bool SetConstantConfiguration(const SBoardFacts& facts, CCaptureDeviceConfiguration& config,
                              CCaptureDeviceRules& rules);

// The default probe host of the reference connection: a public web server
// on port 80 (a setting; the unit contacts it, tests never do).
extern const wchar_t* const g_wszDefaultProbeHost;

// The factory defaults of the changeable settings that live in the
// configuration, status and connection parameters (the device id and
// product name are set before, by their own calls).
void SetDefaultSoftwareSettings(const std::vector<int>& vLastInputValues,
                                CCaptureDeviceConfiguration& config, CCaptureDeviceStatus& status,
                                SApplicationConnectionParams* pConnection,
                                const std::wstring& wsProbeHost);

}  // namespace board
