// The magnetometer's calibration: the capture device's web interface
// "Magnetometer". While the user turns the unit in all directions the
// "Calibrate" thread collects up to 100 field samples from the chip's sysfs
// file, fits a sphere through them (SphereFit.h) and keeps its centre as the
// hard-iron offsets in the offsets file, which the motion estimator
// subtracts from every sample.
//
// Threads and state: the pages run on the thread that polls the hub (one or
// several page threads), the collection on the "Calibrate" thread. The
// running flag, the thread's presence and the sample count are atomics; the
// offsets and their valid flag are under m_mxOffsets; the samples belong to
// the thread while it runs. The destructor clears the running flag, wakes
// the thread and waits for its end, so the thread never outlives the
// extension.
//
// Paths: the chip's folder "/sys/bus/i2c/devices/1-000e/" and the offsets
// file are taken under the unit root. The register file is written in place
// (a sysfs attribute cannot be renamed over); the offsets file is replaced
// whole.
#pragma once

#include <atomic>
#include <string>

#include "app/SensorExtensions.h"
#include "core/Locks.h"
#include "core/SimpleThread.h"
#include "core/ThreadSafety.h"
#include "sensors/motion/SphereFit.h"

class CURLParamsMap;

class CMagnetometerCalibrationExtension : public CMagnetometerControlExtension {
 public:
  static constexpr int kMaxSamples = 100;

  // Reads the offsets file; the offsets are valid when it holds three integers.
  CMagnetometerCalibrationExtension();
  ~CMagnetometerCalibrationExtension() override;
  CMagnetometerCalibrationExtension(const CMagnetometerCalibrationExtension&) = delete;
  CMagnetometerCalibrationExtension& operator=(const CMagnetometerCalibrationExtension&) = delete;

  // Reads up to three blank-separated integers of a small text file (at most
  // 49 bytes are read) into a, b and c; values not matched keep theirs.
  // Returns how many matched (0..3, negative for an empty file), or the
  // negative result of a failed open or read, which is logged.
  static int Read3(const char* szPath, int& a, int& b, int& c);

  // ---- IWebServerExtension -----------------------------------------------
  bool Get(IWebServerExtContext* pContext, const char* szPath, bool bSendBody) override;
  bool Post(IWebServerExtContext*, const char*, const void*, int) override { return false; }
  bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override { return false; }
  void ReleasePrivateData(void*) override {}
  void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}

  // ---- State, for the owner and tests ------------------------------------
  bool IsCalibrationRunning() const { return m_bCalibrationRunning.load(); }
  bool AreOffsetsValid();
  // The offsets held in memory (also when not valid).
  void GetOffsets(int& iX, int& iY, int& iZ);
  int GetSampleCount() const { return m_iSampleCount.load(); }
  // Clears the running flag, wakes the thread and waits until it has ended
  // (it still fits what it collected). Safe when no thread runs.
  void StopCalibrationThread();

 protected:
  // The pause between two samples: 100 ms, cut short by a stop. A test's
  // subclass paces the collection here; such a subclass calls
  // StopCalibrationThread in its own destructor.
  virtual void PauseBetweenSamples();

 private:
  // The body of the thread "Calibrate".
  void Calibrate(void* pArgument);
  // The sphere fit over the collected samples; false when it has no centre.
  [[nodiscard]] bool CalcOffsetsWithMatrices(double& dX, double& dY, double& dZ);
  // Keeps the fitted centre and writes the offsets file; a centre that is no
  // int offset keeps the previous offsets and valid flag.
  void StoreOffsets(double dX, double dY, double dZ);

  void MagRootPage(IWebServerExtContext* pContext);
  void MainMagPage(IWebServerExtContext* pContext);
  void StartCalibrationPage(IWebServerExtContext* pContext);
  void StopCalibrationPage(IWebServerExtContext* pContext);
  void DeleteCalibrationPage(IWebServerExtContext* pContext);
  void CalibrationPage(IWebServerExtContext* pContext);

  std::string m_sControlRegisterPath;
  std::string m_sSamplesPath;
  std::wstring m_wsOffsetsPath;

  CMutualExclusion m_mxOffsets;
  bool m_bOffsetsValid GUARDED_BY(m_mxOffsets) = false;
  int m_iOffsetX GUARDED_BY(m_mxOffsets) = 0;
  int m_iOffsetY GUARDED_BY(m_mxOffsets) = 0;
  int m_iOffsetZ GUARDED_BY(m_mxOffsets) = 0;

  std::atomic<bool> m_bCalibrationRunning{false};
  std::atomic<int> m_iSampleCount{0};
  // The thread's samples, in collection order.
  magnetometer::SFieldSample m_aSamples[kMaxSamples];

  // The thread's presence: set by the start, cleared by the thread's last
  // step under m_mxThread, so the destructor frees nothing it still touches.
  CMutualExclusion m_mxThread;
  bool m_bThreadActive GUARDED_BY(m_mxThread) = false;
  CWinEvent m_evThreadEnded;
  CWinEvent m_evStop;
  CSimpleThreadDelegate<CMagnetometerCalibrationExtension> m_Thread;
};
