// The microphone input as AAC packets. Thread "Read HW Sound" reads blocks of
// PCM from the sound device into a 16 KiB byte ring; thread "Encode Sound"
// encodes each block with one AAC encoder per audio channel (two channels
// share one stereo capture, one side each) and puts every frame into both
// media queues. The capture device starts and stops channels by index,
// restarts the stream when parameters change and closes it at termination;
// those calls only set flags and signal the wake event.
//
// Created as AutoDeleteThreadObjectImpl<CRevarazAudioStream>; each running
// thread holds a reference. The encoders and the stream's parameters belong
// to the reader thread while no encode thread runs, and to the encode thread
// while it runs (the reader waits for its end before starting again); the
// report reads them under m_mtxReport.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "core/Locks.h"
#include "core/SafeStreamBuffer.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "media/AacEncoder.h"
#include "media/AudioIdentification.h"
#include "media/CodecEngine.h"
#include "media/RevarazSound.h"

class CCaptureDeviceStatus;
class CMediaWriter;
class IHubMediaDistribution;

class CRevarazAudioStream : public CSimpleThread, public virtual ISticky {
 public:
  static constexpr int kInputRingSize = 16384;
  static constexpr int kMaxAudioChannels = 2;

  CRevarazAudioStream();
  ~CRevarazAudioStream() override;
  CRevarazAudioStream(const CRevarazAudioStream&) = delete;
  CRevarazAudioStream& operator=(const CRevarazAudioStream&) = delete;

  // The environment (none is owned; the hub gets a reference). Without a
  // sound device the error is logged and a later start fails.
  void SetEnv(CCaptureDeviceStatus* pStatus, CMutualExclusion* pCodecMutex, CCodecEngine* pEngine,
              CRevarazSound* pSound, CMediaWriter* pWriter, IHubMediaDistribution* pHub);
  // Where each start reads the channels' status when other threads change
  // it (a copy made under the owner's lock); without one the status given
  // to SetEnv is read as it stands. Set before StartThreads.
  using StatusCopier = std::function<void(CCaptureDeviceStatus&)>;
  void SetStatusCopier(StatusCopier fnCopy) { m_fnCopyStatus = std::move(fnCopy); }
  // Creates the sound-type classifier once.
  void SetupAudioIdentificationAlgorithms();
  // Starts "Read HW Sound"; false when the thread did not start.
  bool StartThreads();
  // Channel 0 or 1 (others are ignored).
  void Start(int iChannel);
  void Stop(int iChannel);
  // Restarts the stream when it runs.
  void Restart(int iChannel);
  // Ends both threads (after their current step).
  void Close();
  // Waits up to ulMilliseconds for "Read HW Sound" to end after Close (it
  // waits for "Encode Sound" first); true when none runs.
  bool WaitForThreads(unsigned long ulMilliseconds);
  bool HasEnabledEncoder() const;
  int ResourcesReport(char* szBuffer, int iSize) const;

  // The classifier fed in single-channel operation (null until set up).
  CAudioIdentification* GetAudioIdentification() { return m_pIdentification.get(); }
  // Counts the streams started (tests wait on it).
  int GetStartCount() const { return m_iStartCount.load(); }
  // True while the reader thread runs.
  bool IsReaderRunning() const { return m_bReaderRunning.load(); }

  // "Read HW Sound".
  int ThreadMain(void* pArgument) override;

  // Reduces each of iSamples samples of iBytesPerSample (3 or 4) bytes to its
  // upper 16 bits in place and logs the bits the block uses; other widths
  // are logged and left alone.
  static void ConvertAudioBufferBytesPerSample(unsigned char* pBlock, int iSamples, int iBytesPerSample);

 private:
  // "Encode Sound".
  void EncodeSound(void* pArgument);
  bool InternalStart();
  void FreeTemporaryResources();
  void EncodeBlock(unsigned char* pBlock, int iPacketNumber, class CCodecEngineHold& hold);

  CSimpleThreadDelegate<CRevarazAudioStream> m_EncodeThread;

  // Environment, set once before the threads start.
  CCaptureDeviceStatus* m_pStatus = nullptr;
  CMutualExclusion* m_pCodecMutex = nullptr;
  CCodecEngine* m_pEngine = nullptr;
  CRevarazSound* m_pSound = nullptr;
  CMediaWriter* m_pWriter = nullptr;
  CStickyScope m_HubReference;
  int m_iDeviceID = 0;
  std::unique_ptr<CAudioIdentification> m_pIdentification;

  std::atomic<bool> m_abChannelEnabled[kMaxAudioChannels];
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bCloseRequested{false};
  std::atomic<bool> m_bRestartRequested{false};
  std::atomic<bool> m_bAudioWanted{false};
  std::atomic<bool> m_bEncodeThreadStarted{false};
  std::atomic<bool> m_bReaderRunning{false};
  std::atomic<int> m_iStartCount{0};
  CWinEvent m_evWake;
  // Signalled by each thread after it gave back its reference: a waiter
  // holds the event, and the thread's release is then never the last one
  // while the owner waits.
  std::shared_ptr<CWinEvent> m_pEncoderDone = std::make_shared<CWinEvent>();
  std::shared_ptr<CWinEvent> m_pReaderDone = std::make_shared<CWinEvent>();
  std::atomic<bool> m_bReaderStarted{false};
  StatusCopier m_fnCopyStatus;

  // The reader's and then the encoder's (see above); the report's reads
  // and the reader's writes of the figures go under m_mtxReport.
  mutable CMutualExclusion m_mtxReport;
  std::unique_ptr<CRevarazAACEncoder> m_apEncoders[kMaxAudioChannels];
  CStickyPtr<CSafeStreamBuffer> m_pInputRing;
  std::vector<unsigned char> m_vMonoBlock;
  int m_iSampleRate GUARDED_BY(m_mtxReport) = 0;
  int m_iChannelsPerEncoder GUARDED_BY(m_mtxReport) = 1;
  int m_iAudioChannels GUARDED_BY(m_mtxReport) = 1;
  int m_iEncoderInputBlockLength GUARDED_BY(m_mtxReport) = 0;
  int m_iInputBlockLength GUARDED_BY(m_mtxReport) = 0;
  int m_iInputBytesPerSample GUARDED_BY(m_mtxReport) = 2;
  int m_iInputChannels GUARDED_BY(m_mtxReport) = 1;
  int m_iSamplesPerBlock GUARDED_BY(m_mtxReport) = 0;
  // Copies for the encode thread, fixed at each start.
  struct SBlockShape {
    int iAudioChannels = 1;
    int iEncoderInputBlockLength = 0;
    int iInputBlockLength = 0;
    int iInputBytesPerSample = 2;
    int iSamplesPerBlock = 0;
  } m_Shape;
  int m_iPacketCounter = 0;  // the encode thread's
};
