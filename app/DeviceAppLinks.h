// What the application hands the board's capture device: its start
// parameters, administrative control, pins, logs, socket listener, binary
// control channels and recording control. All borrowed; each outlives the
// device. Set on the main thread before start-up; the administrative
// control is read from the power jobs and the behaviour's threads as well.
#pragma once

#include <atomic>

class CAppAdminControl;
class CDailyDebugLog;
class CGpio;
class CLimitedTextLogger;
class CMediaRecordersCollection;
class CSocketTrafficListener;
class IConnectionProtocolManagement;
struct CProgParams;

struct SDeviceAppLinks {
  const CProgParams* m_pProgParams = nullptr;
  std::atomic<CAppAdminControl*> m_pAdminControl{nullptr};
  CGpio* m_pGPIO = nullptr;
  CLimitedTextLogger* m_pTextLog = nullptr;
  CDailyDebugLog* m_pDailyDebugLog = nullptr;
  CSocketTrafficListener* m_pSocketListener = nullptr;
  IConnectionProtocolManagement* m_pBinaryControl = nullptr;
  // The storage pages read the recordings root from it.
  CMediaRecordersCollection* m_pRecordingControl = nullptr;
};
