// What makes a board this unit: its platform row (platform type, model name,
// model code) by hardware version, the hardware identifier read from the
// flash's factory area, the device id and product name derived from them,
// the default SMS command code, the codec SDK start-up sequence and the
// start actions of the initial operation mode.
//
// Free functions over what they read (hardware version, factory area,
// records), so the board's capture device calls them with its own members
// and tests call them with small fixtures. All run on the main thread; the
// records passed in belong to the caller, who holds whatever lock guards them.
#pragma once

#include <string>

#include "core/TextLogger.h"
#include "platform/FactoryArea.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MaintenanceMessage.h"

namespace board {

// One row of the platform table.
struct SBoardPlatform {
  EHWSWPlatformType m_ePlatform;
  const wchar_t* m_wszModelName;  // the default product name
  const wchar_t* m_wszModelCode;  // reported as the configuration's device model
};

constexpr int MIN_HW_VERSION = 0;
constexpr int MAX_HW_VERSION = 13;

// The row of a hardware version; false (row untouched) outside 0..13.
[[nodiscard]] bool GetBoardPlatform(int iHWVersion, SBoardPlatform& row);

// The configuration's product name: the row's model name (empty for version
// 0), "Unknown" for a version outside the table.
void SetDefaultProductName(int iHWVersion, CCaptureDeviceConfiguration& config);

// Reads the hardware identifier from the factory area. Version 1: the first
// 8 bytes as 16 lower-case hex digits. Other versions: the first block of 16
// bytes (each with its complement beside it, in the version's layout) among
// the 512 bytes at offset 237, as 32 upper-case hex digits. The area is
// closed on every path. Failures (open, factory select, short read, no valid
// block) are logged as warnings to pLog, or to standard error when pLog is
// null, and leave wsID unchanged.
[[nodiscard]] bool GetFlashFactoryID(int iHWVersion, IFactoryArea& area, std::wstring& wsID, ITextLogger* pLog);

// The device id of a hardware identifier: 100 for 8 characters or fewer;
// else 8 hex digits from its start (version 1: its end), the other end when
// those give 0, read as a signed 32-bit value and made positive. A value
// that stays 0 or negative (0, 0x80000000) gives 100 as well.
[[nodiscard]] int DeriveDeviceID(int iHWVersion, const std::wstring& wsHardwareID);

// Puts the device id of config.m_wsHardwareID into the configuration, the
// status and the rules, and returns it for the capture device's own field.
int SetDefaultDeviceID(int iHWVersion, CCaptureDeviceConfiguration& config, CCaptureDeviceStatus& status,
                       CCaptureDeviceRules& rules);

// A fresh SMS command code: 8 upper-case hex digits from the kernel's
// generator, unrelated to the hardware identifier; empty when the generator
// cannot be read.
std::wstring MakeDefaultSMSCommandCode();

// Gives an empty SMS command code of the configuration a fresh one. True
// when it did: the caller then saves the parameters file, so the unit keeps
// that code from then on.
[[nodiscard]] bool SetDefaultSMSCommandCode(CCaptureDeviceConfiguration& config);

// The codec SDK's start-up calls, as the board (or its stand-in) provides
// them. Each Init/Register returns 0 on success or the SDK's error code.
class ICodecSdk {
 public:
  // Starts the codec runtime (the engine runtime, then the media layer) and
  // creates the codec engine object.
  virtual void StartRuntimeAndEngine() = 0;
  virtual int InitContiguousMemory() = 0;
  virtual int InitResourceManager() = 0;
  virtual int RegisterEdma3Protocol() = 0;
  virtual int RegisterVicpProtocol() = 0;
  virtual int RegisterHdvicpProtocol() = 0;  // one resource
  virtual int RegisterMemtcmProtocol() = 0;
  // Routes the runtime's trace lines to LogCodecTrace with this mask.
  virtual void RouteTrace(const char* szMask) = 0;

 protected:
  ~ICodecSdk() = default;
};

// Runs the SDK start-up: every step runs whatever failed before it; each
// failure is logged and counted, then the outcome, then the trace is routed
// with the mask "*=67". Returns the number of failures.
int InitSDKFeatures(ICodecSdk& sdk, ITextLogger* pLog);

// The trace hook: one line of the codec runtime to the global text logger
// as a warning, when it takes warnings.
void LogCodecTrace(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// What the initial operation mode asks for at start.
struct SOperationModeStart {
  bool m_bScheduleLocalRecording = false;
  bool m_bClearRecorderEntries = false;  // empty the local recorder's recording entries
  bool m_bShowNotRecording = false;      // "not recording" on the recording output port
  int m_iNotificationToggles = 0;        // toggles of the user notification port
};

// Without an action button (iActionButtonPin < 0) local control is switched
// off in the rules, eMode stays and nothing is asked. Otherwise local
// control is switched on, eMode becomes the rules' initial mode, and the
// result names its start actions.
SOperationModeStart InitDeviceOperationMode(int iActionButtonPin, CCaptureDeviceRules& rules,
                                            EDeviceOperationMode& eMode);

}  // namespace board
