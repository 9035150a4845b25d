// CVideoStream: the video pipeline of the board's capture device. It owns
// the capture (frame source), the encode thread "Encode Video", the write
// thread "Write Video" and the two 20-slot fifos between encoder and writer
// (encoded data one way, free output buffers the other). Its own thread,
// "Video Stream", only starts, stops and restarts the pipeline when other
// threads ask; media never passes through it.
//
// The pipeline objects are made once by Prepare and survive every stop and
// restart. A start first waits until the encode and write threads of the
// previous run have ended; when no encode thread ran the stream sends the
// end-of-stream marker to the writer itself, so two threads never work on
// one object.
//
// Threads and locks: Restart, StartStreaming, StopStreaming, ChangeParams,
// the encoder controls and Close come from the capture device's threads;
// they set atomic flags and signal the event the stream thread waits on.
// The parameter generation is atomic too. Reports read atomics and the
// fifos' counts under their own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "records/SharedEnumerations.h"
#include "media/VideoFifo.h"

class CCodecEngine;
class CEdmaResizer;
class CMediaWriter;
class IHubMediaDistribution;
class CVideoCapture;
class CVideoDecode;
class CVideoEncode;
class CVideoWrite;
class IDmaCopyAccess;
class IV4L2Access;
class IVideoCaptureStreams;
class IVideoDecodeDevice;
class IVideoEncodeDevice;

class CVideoStream : public CSimpleThread, public virtual ISticky {
 public:
  // How long a start waits for the previous run's encode and write threads.
  static constexpr unsigned long THREAD_END_WAIT_MS = 5000;

  // The capture reaches the camera through pAccess and the copy devices
  // through pCopyAccess (null: the unit's own).
  explicit CVideoStream(IV4L2Access* pAccess = nullptr, IDmaCopyAccess* pCopyAccess = nullptr);
  ~CVideoStream() override;
  CVideoStream(const CVideoStream&) = delete;
  CVideoStream& operator=(const CVideoStream&) = delete;

  // ---- Wiring, in the order the capture device uses it ----
  void SetCodecEngineLock(CMutualExclusion* pLock) { m_pCodecEngineLock = pLock; }
  void SetMediaWriter(CMediaWriter* pWriter) { m_pMediaWriter = pWriter; }
  void SetDevice(IVideoEncodeDevice* pDevice);
  // Input-streams mode: the count of software input streams; the first call
  // makes their decoders (contexts for the "Transcode" channels come with
  // Prepare), which then feed the encoder in place of the capture.
  void SetSoftwareInputStreamsMode(int iChannels);
  // What the decoders ask of the capture device (channels' processing
  // actions, the decoded size); set before Prepare.
  void SetDecodeDevice(IVideoDecodeDevice* pDevice) { m_pDecodeDevice = pDevice; }
  // The decoders (null unless in input-streams mode).
  CVideoDecode* GetDecode() { return m_pDecode.get(); }
  void SetVideoCaptureDeviceParameters();
  void SetCodecEngine(CCodecEngine* pEngine) { m_pCodecEngine = pEngine; }
  // The hub's protocol management (kept, handed to the encoder and writer)
  // and the side the capture and encoder read the channels' streams from.
  void SetProtocol(IHubMediaDistribution* pProtocol, IVideoCaptureStreams* pStreams);
  // Makes the fifos, the encoder and the writer once; false when the
  // writer has no output buffers (nothing is encoded then).
  bool Prepare();
  // Starts "Video Stream", which holds a reference on the stream while it
  // runs; false when it could not start.
  bool StartStreamThread();

  // ---- Control (capture device's threads) ----
  void Restart();
  void StartStreaming();
  void StopStreaming();
  void ChangeParams(int iChannel, bool bImageSizeChanged);
  void RefreshEncoder(int iChannel, EMediaStreamDestination eDestination);
  bool SetEncoderControlValue(int iChannel, EMediaStreamDestination eDestination, int iControl,
                              const std::wstring& wsValue);
  bool SetChannelControlValue(int iChannel, int iControl, const std::wstring& wsValue);
  bool SendImageSMS(int iChannel);
  // Data of a software input stream; dropped while no decoders exist.
  void HandleSoftwareStreamH264VideoData(int iChannel, const uint8_t* pData, int iLength);
  void Close();

  // ---- Reports ----
  int WriteThreadStateReports(char* szBuffer, int iSize);
  int ReportMuxedFrameStructure(char* szBuffer, int iSize);
  void ResourcesReport(std::string& sReport);

  // ---- State (tests, diagnostics) ----
  // Waits up to ulMilliseconds for the stream thread to end after Close.
  bool WaitForThreadEnd(unsigned long ulMilliseconds);
  bool IsRunning() const { return m_bRunning.load(); }
  bool IsRestartRequested() const { return m_bRestartRequested.load(); }
  int GetParamsGeneration() const { return m_iParamsGeneration.load(); }
  int GetStartCount() const { return m_iStarts.load(); }
  // The objects (null before Prepare and after Cleanup), each held by the
  // copy returned.
  CStickyPtr<CVideoCapture> GetCapture() const { return Capture(); }
  CStickyPtr<CVideoEncode> GetEncoder() const { return Encoder(); }
  CStickyPtr<CVideoWrite> GetWriter() const;
  CStickyPtr<CBufferPtrFifo> GetFreeBufferFifo() const;
  CStickyPtr<CVideoWriterDataFifo> GetEncodedDataFifo() const;

  int ThreadMain(void* pArgument) override;

 private:
  bool InternalStart();
  void InternalStop();
  void Cleanup();
  // Waits for the previous run's threads; false when one is still running.
  bool WaitForPreviousThreads();

  // Copies of the object pointers for the control calls, which then work
  // without the lock (Cleanup clears them on the stream thread).
  CStickyPtr<CVideoCapture> Capture() const;
  CStickyPtr<CVideoEncode> Encoder() const;

  // The pointers are set by Prepare and cleared by Cleanup; the control
  // calls of other threads read them under this lock.
  mutable CMutualExclusion m_mtxObjects;
  CStickyPtr<CVideoCapture> m_pCapture GUARDED_BY(m_mtxObjects);
  CStickyPtr<CVideoWriterDataFifo> m_pEncodedData GUARDED_BY(m_mtxObjects);
  CStickyPtr<CBufferPtrFifo> m_pFreeBuffers GUARDED_BY(m_mtxObjects);
  CStickyPtr<CVideoEncode> m_pEncoder GUARDED_BY(m_mtxObjects);
  CStickyPtr<CVideoWrite> m_pWriter GUARDED_BY(m_mtxObjects);
  IHubMediaDistribution* m_pProtocol = nullptr;
  IVideoCaptureStreams* m_pStreams = nullptr;
  IVideoEncodeDevice* m_pDevice = nullptr;
  CMutualExclusion* m_pCodecEngineLock = nullptr;
  CMediaWriter* m_pMediaWriter = nullptr;
  // Its address ends the write thread; never read or written as data.
  uintptr_t m_uEndOfStreamMarker = 0;
  CEdmaResizer* m_pResizer = nullptr;
  CCodecEngine* m_pCodecEngine = nullptr;
  CWinEvent m_evStatus;
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bCloseRequested{false};
  std::atomic<bool> m_bRestartRequested{false};
  int32_t m_iDeviceID = 0;
  int32_t m_iSoftwareInputStreams = 0;
  // Made by the first SetSoftwareInputStreamsMode, before any thread runs;
  // its threads are stopped at the cleanup, the object goes with the stream.
  std::unique_ptr<CVideoDecode> m_pDecode;
  IVideoDecodeDevice* m_pDecodeDevice = nullptr;
  std::atomic<int32_t> m_iParamsGeneration{0};
  std::atomic<int> m_iStarts{0};
  // The encode thread of the last start sends the end-of-stream marker.
  bool m_bEncodeThreadStarted = false;  // stream thread only
  // Signalled by the stream thread after it gave up its reference on the
  // stream, so that whoever waits for it may free what the stream uses.
  struct SThreadEnd : public virtual ISticky {
    CWinEvent m_evEnded;
    std::atomic<bool> m_bRunning{false};
  };
  CStickyPtr<SThreadEnd> m_pThreadEnd;
};
