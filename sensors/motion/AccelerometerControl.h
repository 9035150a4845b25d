// The accelerometer on the board's I2C bus (address 0x19), driven through
// its kernel driver's register files: wake-on-motion (two interrupt
// thresholds placed around the resting value of one axis, latched and
// placed again by two jobs of the main scheduler), the capture device's web
// interface "Accelerometer", and the diagnostic stream "Raw Acceleration"
// sampled ten times a second by the thread "diagnose accelerations".
//
// Threads: the pages run on the thread that polls the hub, the two jobs on
// the main scheduler's thread, the samples on the diagnostic thread. Each
// register access opens and closes its own file; the diagnostic state is an
// atomic whose step from "starting" to "streaming" is a compare-and-swap, so
// a Terminate that comes while the thread starts is never overwritten.
// Terminate waits at most 1 s for the thread's end; the destructor waits for
// it without limit, so the thread never outlives the extension.
//
// Files: the register folder is given by the owner (under the unit root);
// the saved axis and threshold live in AccelerometerParameters.xml under
// the unit root, replaced whole on every save.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "app/SensorExtensions.h"
#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/SimpleThread.h"
#include "core/ThreadSafety.h"
#include "sensors/motion/ProcessDiagnosis.h"

class CEasyXMLNode;

// The saved wake-on-motion choice: axis 0 X, 1 Y, 2 Z and the threshold in
// units of 15.6 mg; -1 for unset.
struct SAccelerometerUserParameters {
  SAccelerometerUserParameters() = default;
  SAccelerometerUserParameters(int iAxis, int iThreshold) : m_iAxis(iAxis), m_iThreshold(iThreshold) {}
  // Writes or reads the attributes "Axis" and "Threshold"; a missing one
  // leaves its field unchanged.
  void SyncParameters(CEasyXMLNode& xnNode, bool bWrite);
  // Replaces the parameters file; false when it could not be written.
  [[nodiscard]] bool Save() const;
  // True when the file was read and its root "Parameters" found.
  [[nodiscard]] bool Load();
  // The same from the bytes of such a file (the parser under test).
  [[nodiscard]] bool LoadFromText(const char* pText, int iLength);
  // What the page lets a user arm: axis 0..2, threshold 1..128.
  bool IsArmable() const;
  static std::wstring FilePath();

  int m_iAxis = -1;
  int m_iThreshold = -1;
};

// The form of "/set_acc_params": "axis" and "thresh" (-1 when absent) and
// whether "run_acc" is "on".
struct SAccelerometerForm {
  int m_iAxis = -1;
  int m_iThreshold = -1;
  bool m_bRun = false;
  static SAccelerometerForm Parse(const void* pBody, int iLength);
};

class CAccelerometerControl : public CAccelerometerControlExtension, public CProcessDiagnosis {
 public:
  enum EDiagnosticStreamType { DST_RAW_ACCELERATION = 0 };
  enum EDiagnosticState : int { DS_IDLE = 0, DS_STARTING = 1, DS_STREAMING = 2, DS_STOP_REQUESTED = 3 };
  static constexpr int kRegisterAttempts = 3;
  static constexpr unsigned long kRetryWaitMilliseconds = 30;
  static constexpr unsigned long kTerminateWaitMilliseconds = 1000;
  static constexpr long long kLatchDelayMicroseconds = 2000000;
  static constexpr long long kRestartDelayMicroseconds = 3000000;

  // Touches nothing of the chip.
  CAccelerometerControl();
  // Terminates and waits for the diagnostic thread's end.
  ~CAccelerometerControl() override;
  CAccelerometerControl(const CAccelerometerControl&) = delete;
  CAccelerometerControl& operator=(const CAccelerometerControl&) = delete;

  // ---- CAccelerometerControlExtension ------------------------------------
  void SetVariablesPath(const std::string& sPath) override { m_sFolder = sPath; }
  void SetDiagnosticStreamChannel(int iStream, int iChannelIndex) override;
  void SetProtocolManagement(IHubMediaDistribution* pHub) override { CProcessDiagnosis::SetProtocolManagement(pHub); }
  void SetDeviceID(int iDeviceID) override { SetSourceDeviceID(iDeviceID); }
  void SetMainScheduler(IScheduler* pScheduler) override;
  void LatchInterrupts() override { (void)LatchPendingInterrupts(); }
  void CorrectRegisterValuesForHW() override;
  bool RestoreFromSavedSettings() override;
  bool Restart() override;
  void SetRegisterValuesForShutdown() override {}
  void Terminate() override;

  // ---- Registers -----------------------------------------------------------
  [[nodiscard]] bool GetRegisterValue(const char* szName, int& iValue);
  [[nodiscard]] bool SetRegisterValue(const char* szName, int iValue);
  [[nodiscard]] bool SetRegisterValueIfDifferent(const char* szName, int iValue);
  // True when a configured interrupt was pending (reading the sources
  // clears a latched one).
  [[nodiscard]] bool LatchPendingInterrupts();
  // Arms wake-on-motion around the axis's current value.
  [[nodiscard]] bool Run(int iAxis, int iThreshold);
  [[nodiscard]] bool GetAxisAndThreshold(int& iAxis, int& iThreshold);

  // ---- IDiagnosticChannel ----------------------------------------------------
  bool StartStreaming(int iChannel) override;
  bool StopStreaming(int iChannel) override;
  int GetDiagnosticState() const { return m_iDiagnosticState.load(); }

  // ---- IWebServerExtension ---------------------------------------------------
  bool Get(IWebServerExtContext* pContext, const char* szPath, bool bSendBody) override;
  bool Post(IWebServerExtContext* pContext, const char* szPath, const void* pBody, int iLength) override;
  bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override { return false; }
  void ReleasePrivateData(void*) override {}
  void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}

  // Parses the text of a register file as the driver writes it (base 0);
  // false without digits.
  static bool ParseRegisterText(const char* pText, int iLength, int& iValue);

 protected:
  // One read or write of an open register file (a test's seam).
  virtual ssize_t ReadRegisterBytes(int iFile, char* pBuffer, size_t uSize);
  virtual ssize_t WriteRegisterBytes(int iFile, const char* pData, size_t uSize);

 private:
  static void TimeToLatchAndReschedule(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void TimeToRestart(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void MainDiagnostic(void* pArgument);
  void ApplyForm(const SAccelerometerForm& form);
  void SettingsPage(IWebServerExtContext* pContext);
  IScheduler* Scheduler();
  void WaitOnEvent(unsigned long dwMilliseconds) { (void)m_evWait.Wait(dwMilliseconds); }

  std::string m_sFolder;
  CMutualExclusion m_mxScheduler;
  IScheduler* m_pScheduler GUARDED_BY(m_mxScheduler) = nullptr;  // not owned
  std::atomic<bool> m_bTerminate{false};
  CWinEvent m_evWait;
  std::atomic<int> m_iDiagnosticState{DS_IDLE};
  SDiagnosticStreamStatus m_RawStream;

  // The diagnostic thread's presence: set by the start, cleared by its last
  // step under m_mxThread.
  CMutualExclusion m_mxThread;
  bool m_bThreadActive GUARDED_BY(m_mxThread) = false;
  CWinEvent m_evThreadEnded;
  CSimpleThreadDelegate<CAccelerometerControl> m_DiagnosticThread;
};
