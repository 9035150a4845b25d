// The motion and location estimator: the thread "motion estimation" samples
// the accelerometer and the magnetometer 30 times a second, computes the
// tilt-compensated heading (TiltCompass.h) and the horizontal acceleration,
// learns from pairs of GPS fixes how the GPS speed relates to the average
// acceleration and how the GPS course relates to the heading, and while GPS
// is missing moves the last fix once a second along the heading and sends
// it as the unit's location. It is also the device's GPS observer, the web
// interface "Motion Estimation" (its tables and state) and three diagnostic
// channels (the corrected field, the heading, the acceleration).
//
// Threads and locks: the thread samples and integrates, the GPS processing
// calls the observer, the sending scheduler runs the location job, the hub's
// page thread reads the tables. Every number and flag they share is under
// m_mx; the diagnostic sends, the scheduling and the distribution run with
// it released (a distribution may complete the packet at once, and its
// notice takes m_mx). m_mxThread guards the thread's presence: the
// destructor waits for the thread's end, takes the pending location job off
// the sending scheduler and waits for a running one, so nothing calls into
// a gone estimator.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/SensorExtensions.h"
#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "sensors/motion/ProcessDiagnosis.h"

class CLocationTransportRelay;

class CAccMagLocationEstimator : public CAccMagLocationCalculator, public CProcessDiagnosis {
 public:
  enum EDiagnosticStreamType { DST_CORRECTED_FIELD = 0, DST_COMPASS_PSI = 1, DST_ACCELERATION = 2, DST_COUNT = 3 };
  static constexpr int kSampleRate = 30;
  static constexpr int kHistorySize = 100;
  static constexpr int kTableSize = 20;
  static constexpr int kPageTableBytes = 4096;

  struct SVelocityEntry {
    uint64_t ullTime = 0;  // UTC seconds
    double dSpeed = 0;     // m/s, from GPS
    double dAverageAcceleration = 0;  // m/s2
    double dRatio = 0;
  };
  struct SAzimuthEntry {
    uint64_t ullTime = 0;
    double dGPSAzimuth = 0;      // radians from north towards east
    double dCompassHeading = 0;  // radians
  };
  // Both chips' samples of one cycle, raw.
  struct SSample {
    int aiAcc[3] = {0, 0, 0};
    int aiMag[3] = {0, 0, 0};
  };
  // A copy of the estimator's state for the pages and tests.
  struct SState {
    bool bHasFix = false, bEstimating = false, bLearning = true, bHasCompass = false;
    bool bLocationInFlight = false, bCanEstimate = false, bZeroVelocityReset = true;
    double dLatitude = 0, dLongitude = 0, dLastDistance = 0;
    double dPositionX = 0, dPositionY = 0, dVelocityX = 0, dVelocityY = 0;
    double dAccelerationSum = 0;
    int iAccelerationSamples = 0;
    int iLastPsi = 0;
    int iSentEstimations = 0, iInvalidDilutions = 0, iSmallAccelerations = 0, iShortDistances = 0,
        iFastVelocities = 0;
    unsigned long long ullLastUpdate = 0;
  };

  CAccMagLocationEstimator();
  // Ends the thread and waits for it, takes off a pending location job.
  ~CAccMagLocationEstimator() override;
  CAccMagLocationEstimator(const CAccMagLocationEstimator&) = delete;
  CAccMagLocationEstimator& operator=(const CAccMagLocationEstimator&) = delete;

  // ---- CAccMagLocationCalculator -----------------------------------------
  void SetDevice(CCaptureDeviceBehaviorBase* pDevice) override;
  void SetProtocolManagement(IHubMediaDistribution* pHub) override;
  void SetDiagnosticStreamChannel(int iStream, int iChannelIndex) override;
  // Switches both chips on and reads the magnetometer's offsets; false when
  // a write failed or the offsets are missing.
  bool Prepare() override;
  bool StartThread() override;
  // Wakes the thread, which ends at its next wait.
  void Terminate() override;
  int GetPositionsHistory(char* szBuffer, int iSize) override;
  int GetStreamRangeValue(int) override { return kSampleRate; }

  // ---- IDiagnosticChannel ----------------------------------------------------
  bool StartStreaming(int iChannel) override;
  bool StopStreaming(int iChannel) override;

  // ---- IGPSObserver ----------------------------------------------------------
  void HandleGPSStatusChange(const char*) override {}
  void HandleGPSLocation(double dLatitude, double dLongitude, double dHeight, double dDilution) override;
  void HandleSatellitesCount(int) override { HandleMissingGPSInformation(); }
  void HandleEmptyReads(int) override {}
  void HandleMissingGPSInformation() override;

  // ---- IWebServerExtension ---------------------------------------------------
  bool Get(IWebServerExtContext* pContext, const char* szPath, bool bSendBody) override;
  bool Post(IWebServerExtContext*, const char*, const void*, int) override { return false; }
  bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override { return false; }
  void ReleasePrivateData(void*) override {}
  void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}

  // ---- The estimation --------------------------------------------------------
  // One cycle of the thread on both samples: compass, stillness,
  // integration, learning average, estimation, streams.
  void ProcessSample(const SSample& sample);
  // Moves the last fix along the heading by the learnt speed and schedules
  // its sending.
  void EstimateNewLocation();
  // The median learnt ratio times the current average acceleration; counts
  // a small acceleration below 1 m/s2.
  [[nodiscard]] bool CalculateVelocityFromMeasurements(double& dVelocity);
  // The learnt course differences applied to the heading, weighted by
  // closeness to it (radians).
  [[nodiscard]] bool CalculateAzimuthFromMeasurements(double& dAzimuth);
  void LearnNewVelocity(uint64_t ullTime, double dSpeed, double dAverageAcceleration);
  void LearnNewAzimuth(uint64_t ullTime, double dAzimuth);

  int PrintVariablesTable(char* szBuffer, int iSize);
  int PrintVelocitiesTable(char* szBuffer, int iSize);
  int PrintAnglesTable(char* szBuffer, int iSize);

  SState GetState();
  std::vector<SVelocityEntry> GetVelocities();
  std::vector<SAzimuthEntry> GetAzimuths();
  // The diagnostic stream's next sequence number (tests).
  int GetStreamCounter(int iStream) const { return m_aStreams[iStream].m_iSequenceCounter; }

  // The location packet's transport ended.
  bool LocationPacketTransportDone();

 protected:
  // Monotonic microseconds and UTC seconds (a test's clock).
  virtual unsigned long long Now();
  virtual unsigned long long UtcNow();
  // Reads both chips' samples; false unless both gave three values.
  virtual bool ReadSample(SSample& sample);

 private:
  struct SPosition {
    double dX = 0, dY = 0;
  };
  // What a cycle sends once the lock is given back.
  struct SCycleOutput {
    bool bField = false, bPsi = false, bAcceleration = false, bScheduleLocation = false;
    double adField[3] = {0, 0, 0};
    int iPsi = 0;
    double adAcceleration[2] = {0, 0};
  };

  void MainEstimation(void* pArgument);
  void SendCycleOutput(const SCycleOutput& out);
  bool Send3DVector(double dX, double dY, double dZ, SDiagnosticStreamStatus& status);
  bool Send2DVector(double dX, double dY, SDiagnosticStreamStatus& status);
  bool SendAngle(int iAngle, SDiagnosticStreamStatus& status);
  void ScheduleLocationPacket();
  void TimeToSendLocationPacket(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void AbortSendingLocationPacket(IScheduler* pScheduler, void* pContext, int iParam);
  void EndLocationJob();

  bool EstimateNewLocation_Unprotected() REQUIRES(m_mx);
  bool CalculateVelocity_Unprotected(double& dVelocity) REQUIRES(m_mx);
  void LearnFromNewLocation_Unprotected(unsigned long long ullNow, double dLatitude, double dLongitude) REQUIRES(m_mx);
  void LearnNewVelocity_Unprotected(uint64_t ullTime, double dSpeed, double dAverage) REQUIRES(m_mx);
  void LearnNewAzimuth_Unprotected(uint64_t ullTime, double dAzimuth) REQUIRES(m_mx);
  void AppendPosition_Unprotected() REQUIRES(m_mx);
  double MedianRatio_Unprotected() const REQUIRES(m_mx);
  void WritePage(IWebServerExtContext* pContext, const char* szHead, int (CAccMagLocationEstimator::*pfnTable)(char*, int),
                 const char* szTail);

  CMutualExclusion m_mx;
  int m_aiMagOffsets[3] GUARDED_BY(m_mx) = {0, 0, 0};
  SPosition m_aHistory[kHistorySize] GUARDED_BY(m_mx);
  int m_iHistoryCount GUARDED_BY(m_mx) = 0;
  int m_iHistoryNext GUARDED_BY(m_mx) = 0;
  SVelocityEntry m_aVelocities[kTableSize] GUARDED_BY(m_mx);
  int m_iVelocityCount GUARDED_BY(m_mx) = 0;
  SAzimuthEntry m_aAzimuths[kTableSize] GUARDED_BY(m_mx);
  int m_iAzimuthCount GUARDED_BY(m_mx) = 0;
  SState m_State GUARDED_BY(m_mx);
  // The thread's cycle state.
  bool m_bPreviousInWindow GUARDED_BY(m_mx) = false;
  bool m_bFrozen GUARDED_BY(m_mx) = false;
  int m_iStillCount GUARDED_BY(m_mx) = 0;
  SPosition m_RestPosition GUARDED_BY(m_mx);
  bool m_bTimerRunning GUARDED_BY(m_mx) = false;
  unsigned long long m_ullTimerStart GUARDED_BY(m_mx) = 0;
  double m_dRawHx GUARDED_BY(m_mx) = 0;
  double m_dRawHy GUARDED_BY(m_mx) = 0;
  int m_iPhi GUARDED_BY(m_mx) = 0;
  int m_iTheta GUARDED_BY(m_mx) = 0;
  unsigned long long m_ullCycles GUARDED_BY(m_mx) = 0;
  bool m_abStreaming[DST_COUNT] GUARDED_BY(m_mx) = {false, false, false};
  bool m_abResetCounter[DST_COUNT] GUARDED_BY(m_mx) = {false, false, false};
  int m_aiChannelIndex[DST_COUNT] GUARDED_BY(m_mx) = {-1, -1, -1};

  // The streams' statuses belong to the thread (the counters are reset by
  // the thread when a stop asked for it).
  SDiagnosticStreamStatus m_aStreams[DST_COUNT];

  CCaptureDeviceBehaviorBase* m_pDevice = nullptr;  // not owned; set before the thread starts
  IHubMediaDistribution* m_pHub = nullptr;          // not owned
  IScheduler* m_pSendingScheduler = nullptr;        // not owned
  std::unique_ptr<CScheduledTaskMethod<CAccMagLocationEstimator>> m_pLocationTask;
  CStickyPtr<CLocationTransportRelay> m_pRelay;
  // Location jobs scheduled and not yet ended (run or aborted).
  CMutualExclusion m_mxJobs;
  int m_iJobs GUARDED_BY(m_mxJobs) = 0;
  CWinEvent m_evNoJobs;

  CWinEvent m_evWake;
  CMutualExclusion m_mxThread;
  bool m_bThreadActive GUARDED_BY(m_mxThread) = false;
  CWinEvent m_evThreadEnded;
  CSimpleThreadDelegate<CAccMagLocationEstimator> m_Thread;
};
