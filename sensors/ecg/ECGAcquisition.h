// CECGAcquisition: the board's ECG front-end as the capture device drives it
// (the app's CECG) and as monitors stream it (its "ECG" diagnostic
// channel). One run is three threads: the reader (SCHED_FIFO 99) waits for
// each 2 ms frame, filters glitches and queues one sample; the processing
// thread (SCHED_OTHER) runs the sample chain, sends each 33-sample block as
// an ECG Stream and/or Diagnostic Stream packet from the hub's pool and
// fills the analysis windows; the detection thread (SCHED_IDLE) turns each
// completed 6 s window into a heart rate, handed to the heart-rate sink.
//
// Locks, in order: m_mxControl (the control operations: flags, start and
// stop of a run; a stop joins the run's threads under it, so two runs never
// share the state), then m_mxQueue (priority inheritance: the sample queue
// and the SPI bus, which the reader holds while it reads a frame and a
// command transfer holds while it sends), and m_mxWindows (the window
// counters and the recognition flag). The heart-rate sink and the hub are
// called with no lock of this object held. The destructor stops the run
// and waits for its threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/SensorExtensions.h"
#include "core/ThreadSafety.h"
#include "records/SharedEnumerations.h"
#include "sensors/ecg/EcgFrames.h"
#include "sensors/ecg/EcgSampleChain.h"
#include "sensors/ecg/HeartRateDetection.h"
#include "sensors/ecg/PeaksFinder.h"

class CGpio;
class IEcgFrontEndAccess;
class IHubPacketSupply;
class IHubMediaDistribution;

namespace ecg {

// A POSIX mutex with priority inheritance (the attributes as they are when
// the protocol cannot be set).
class CAPABILITY("mutex") CInheritingMutex {
 public:
  CInheritingMutex();
  ~CInheritingMutex();
  CInheritingMutex(const CInheritingMutex&) = delete;
  CInheritingMutex& operator=(const CInheritingMutex&) = delete;
  void Lock() ACQUIRE() { pthread_mutex_lock(&m_mutex); }
  void Unlock() RELEASE() { pthread_mutex_unlock(&m_mutex); }
  pthread_mutex_t* Native() { return &m_mutex; }

 private:
  pthread_mutex_t m_mutex;
};

class SCOPED_CAPABILITY CInheritingLock {
 public:
  explicit CInheritingLock(CInheritingMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~CInheritingLock() RELEASE() { m_mutex.Unlock(); }
  CInheritingLock(const CInheritingLock&) = delete;
  CInheritingLock& operator=(const CInheritingLock&) = delete;

 private:
  CInheritingMutex& m_mutex;
};

// A mutex the lock checks know, that a std::condition_variable_any waits on.
class CAPABILITY("mutex") CWaitableMutex {
 public:
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
  std::mutex m_mutex;
};

class SCOPED_CAPABILITY CWaitableLock {
 public:
  explicit CWaitableLock(CWaitableMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~CWaitableLock() RELEASE() { m_mutex.unlock(); }
  CWaitableLock(const CWaitableLock&) = delete;
  CWaitableLock& operator=(const CWaitableLock&) = delete;

 private:
  CWaitableMutex& m_mutex;
};

// Receives each new non-zero average heart rate.
using FnHeartRate = std::function<void(int iBeatsPerMinute)>;

class CECGAcquisition final : public CECG {
 public:
  // Opens the front-end through pAccess (the platform's choice when null).
  // pHub, pGpio and fnHeartRate are required: the factory makes none
  // without them.
  CECGAcquisition(IHubMediaDistribution* pHub, CGpio* pGpio, FnHeartRate fnHeartRate, int iSourceID,
                  IEcgFrontEndAccess* pAccess = nullptr);
  ~CECGAcquisition() override;
  CECGAcquisition(const CECGAcquisition&) = delete;
  CECGAcquisition& operator=(const CECGAcquisition&) = delete;

  bool IsValid() const { return m_iSPIFile >= 0 && m_iProcECG >= 0; }
  bool IsInitialized() override { return m_bInitialized.load(); }
  bool Initialize() override;
  bool Start() override;
  void Stop() override;
  void Reset() override { (void)ResetAcquisition(); }
  // Reset's result: false when not valid or not initialised.
  bool ResetAcquisition();
  bool StartStreaming(int iChannel) override;
  bool StopStreaming(int iChannel) override;

  // The register set of the 6-byte version of the front-end (nothing in
  // the unit selects it).
  void ConfigureRegisters6Bytes();

  // Figures of the current run.
  int GetFrameCounter() const { return m_iFrameCounter.load(); }
  int GetStatusErrors() const { return m_iStatusErrors.load(); }
  bool IsRunning() const;
  // The run's threads' kernel ids (0 when not running): reader,
  // processing, detection.
  void GetThreadIDs(int aiTids[3]) const;
  // The queue's drops, and the samples processed, since construction.
  long long GetDroppedSamples() const { return m_llDropped.load(); }
  long long GetProcessedSamples() const { return m_llProcessed.load(); }

 private:
  static constexpr int kQueueCapacity = 45000;
  static constexpr int kWindows = 32;
  static constexpr int kWindowRing = kWindows * kPeaksWindow;

  void ConfigureRegisters9Bytes();
  void WriteCommand(const uint8_t* pbData, int iLength);
  void WriteCommandByte(uint8_t b) { WriteCommand(&b, 1); }
  void WriteCommand_Unprotected(const uint8_t* pbData, int iLength) REQUIRES(m_mxQueue);
  bool InternalStart() REQUIRES(m_mxControl);
  void InternalStop() REQUIRES(m_mxControl);
  void JoinRun() REQUIRES(m_mxControl);
  void LogNotValid(const char* szFunction) const;

  void ReadSamplesTask();
  void WaitAndRead();
  void ReadFrame() REQUIRES(m_mxQueue);
  void SamplesProcessingTask();
  void SendBlock(ESourceChannelType eType, int iChannel, unsigned long long ullTimestamp);
  void StoreWindowSample(double dValue);
  void ECGDetectionTask();

  IHubMediaDistribution* const m_pHub;
  CGpio* const m_pGpio;
  const FnHeartRate m_fnHeartRate;
  const int m_iSourceID;
  IEcgFrontEndAccess* const m_pAccess;
  int m_iSPIFile = -1;
  int m_iProcECG = -1;
  const int m_iGpioLine = 25;

  mutable CWaitableMutex m_mxControl;
  std::atomic<bool> m_bStarted{false};
  std::atomic<bool> m_bStreaming{false};
  std::atomic<bool> m_bInitialized{false};
  std::atomic<int> m_iDiagnosticChannel{-1};
  std::atomic<bool> m_bRunEnding{false};  // the run's threads leave their loops
  bool m_bRunning GUARDED_BY(m_mxControl) = false;
  std::thread m_thReader GUARDED_BY(m_mxControl);
  std::thread m_thProcessing GUARDED_BY(m_mxControl);
  std::thread m_thDetection GUARDED_BY(m_mxControl);
  std::atomic<int> m_aiThreadIDs[3] = {};

  // The reader's state, kept across runs but for the two counters.
  CEcgGlitchFilter m_glitchFilter;
  std::atomic<int> m_iFrameCounter{0};
  std::atomic<int> m_iStatusErrors{0};
  std::atomic<bool> m_bReaderHoldsLine{false};

  // The sample queue, and the SPI bus (m_mxQueue).
  CInheritingMutex m_mxQueue;
  pthread_cond_t m_cvQueue;
  std::unique_ptr<int[]> m_piQueue;  // kQueueCapacity
  int m_iQueueRead GUARDED_BY(m_mxQueue) = 0;
  int m_iQueueCount GUARDED_BY(m_mxQueue) = 0;
  std::atomic<long long> m_llDropped{0};
  std::atomic<long long> m_llProcessed{0};

  // The processing thread's (cleared by InternalStart, before the threads).
  SEcgCarryState m_carry;
  CEcgSampleChain m_chain{m_carry};

  // The analysis windows: the processing thread writes the ring, the
  // detection thread reads the window just completed.
  std::unique_ptr<double[]> m_pdWindows;  // kWindowRing
  int m_iWindowWrite = 0;                 // the processing thread's
  CWaitableMutex m_mxWindows;
  std::condition_variable_any m_cvWindows;
  uint16_t m_wInWindow GUARDED_BY(m_mxWindows) = 0;
  uint16_t m_wWindowCounter GUARDED_BY(m_mxWindows) = 0;
  bool m_bWindowReady GUARDED_BY(m_mxWindows) = false;
  bool m_bECGDetected GUARDED_BY(m_mxWindows) = false;

  // The detection thread's, across runs.
  SHeartRateAverages m_averages;
};

}  // namespace ecg
