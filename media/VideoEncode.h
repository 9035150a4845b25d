// CVideoEncode: the "Encode Video" thread of the video pipeline. For every
// captured frame it runs the channel's motion detection, makes requested
// still images (JPEG, for text messages), draws the frame text and encodes
// the frame with up to two H.264 encoders per channel (index 0 feeds remote
// broadcast, index 1 local recording, or index 0 alone as the "general"
// encoder feeding both). Each access unit goes to the write thread as an
// SVideoWriterData item in an output buffer taken from the free-buffer
// fifo. In input-streams mode the decoders call ProcessFrame directly.
//
// Threads and locks: the frames are processed on one thread. Requests from
// the capture device's threads (ChangeParams, RefreshEncoder, the encoder
// controls, still images, output disabling, Stop) set atomics or, for an
// entry's output code, change it under its encoding variables' lock; the
// next frame applies them. m_mtxChannels guards the channel array's shape
// and the entry fields the report and the feedback read; it is taken after
// the codec-engine lock, never before it, and never held across an encode.
// An output buffer taken from the free-buffer fifo always goes on, to the
// writer or back into that fifo.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "core/PreciseTimer.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "media/Buffers.h"
#include "media/CapturedVideoFrame.h"
#include "media/Decimate.h"
#include "media/Fifo.h"
#include "media/FrameText.h"
#include "media/Jpeg.h"
#include "media/MotionDetect.h"
#include "media/VideoEncoder.h"
#include "media/VideoWriterData.h"
#include "platform/CodecKit.h"
#include "records/SharedEnumerations.h"

class CCodecEngine;
class CEdmaResizer;
class IVideoCaptureStreams;
class IVideoEncodeDevice;

// Frames handed to the encoder by direct calls (the video decoders).
class IVideoFramesProcessor {
 public:
  virtual ~IVideoFramesProcessor() = default;
  virtual void ProcessFrame(SCapturedVideoFrameEntry* pFrame) = 0;
  // The parameter generation frames must carry to be encoded (any thread).
  virtual int GetParamsGeneration() const = 0;
};

// One H.264 encoder of a channel and destination.
struct SVideoEncoderEntry {
  SVideoEncoderParams m_params;
  SVideoEncodingVars m_vars;
  SVideoWriterDataPool m_pool;
  CDecimate m_decimate;
  bool m_bEncoderOpened = false;
  bool m_bHasOutput = false;
  int32_t m_iWidthRatio = 1;
  int32_t m_iHeightRatio = 1;
  int32_t m_iFramesSinceOpen = 0;
  std::unique_ptr<CVideoEncoder> m_pEncoder;
  CEdmaResizer* m_pResizer = nullptr;
  CBuffer* m_pResizeBuffer = nullptr;
  plat::Engine_Handle m_hEngine = nullptr;
  CMutualExclusion* m_pCodecEngineLock = nullptr;
  plat::BufferGfx_Attrs m_resizeAttrs = plat::BufferGfx_Attrs_DEFAULT;
  // Copies other threads read: whether the entry runs, and its periodic-IDR
  // option as last applied.
  std::atomic<bool> m_bEnabled{false};
  std::atomic<bool> m_bPeriodicIDRApplied{false};
  // RefreshEncoder's request, applied before the entry's next frame.
  std::atomic<bool> m_bRefreshRequested{false};
  // Frames the copy device would not resize (never encoded), all told, and
  // the count at the last open, so each open logs its first failure.
  std::atomic<int> m_iResizeFailures{0};
  int m_iResizeFailuresAtOpen = 0;

  // Re-applies the parameters: resets the stream state, opens the encoder
  // (made on first use) and sets the resize buffer's shape. The result of
  // the open.
  bool InitializeEncoder();
  void CloseEncoder();
  // Halves the encoded size until the captured picture fits within 16
  // pixels; re-opens the encoder when that changed the size.
  bool FixDimensions(plat::Buffer_Handle hBuffer);
  // Decimation: whether this frame is due (and marks it taken).
  bool IsSendFrame();
  bool ResizeAndEncode(plat::Buffer_Handle hBuffer, SCapturedVideoFrameEntry* pFrame, SVideoWriterData* pItem,
                       int iMaxWidth, int iMaxHeight);
};

struct SEncoderChannelVariables {
  SVideoEncoderEntry m_aEntries[2];  // by EMediaStreamDestination
  CMotionDetect m_motionDetect;
  std::atomic<bool> m_bSendSMSImage{false};
};

class CVideoEncode : public CStickyThread, public IVideoFramesProcessor {
 public:
  static constexpr int FRAME_TEXT_CHARS = 80;
  static constexpr int FEEDBACK_MIN_FRAMES = 30;
  static constexpr long long FEEDBACK_PERIOD_US = 5000000;

  CVideoEncode();
  ~CVideoEncode() override;
  CVideoEncode(const CVideoEncode&) = delete;
  CVideoEncode& operator=(const CVideoEncode&) = delete;

  // ---- Wiring (before the thread starts) ----
  void Initialize(CMutualExclusion* pCodecEngineLock, CCodecEngine* pEngine, IVideoEncodeDevice* pDevice,
                  IVideoCaptureStreams* pStreams, CEdmaResizer* pResizer, bool bDecimation);
  void SetQueues(IFifo<SCapturedVideoFrameEntry*>* pReturn, IFifo<SCapturedVideoFrameEntry*>* pSource,
                 IFifo<SVideoWriterData*>* pEncodedData, IFifo<plat::Buffer_Handle>* pFreeBuffers);
  void SetEndOfStreamMarker(const void* pMarker) { m_pEndOfStreamMarker = pMarker; }
  // Configures every channel's entries from the device and its streams
  // (encode thread, or before it starts).
  void InitializeEncoders();

  // ---- The thread ----
  bool StartEncodeThread();
  // Waits up to ulMilliseconds for a started thread to end; true when none runs.
  bool WaitForThreadEnd(unsigned long ulMilliseconds);
  bool IsThreadRunning() const { return m_bThreadRunning.load(); }
  int ThreadMain(void* pArgument) override;
  void ProcessFrame(SCapturedVideoFrameEntry* pFrame) override;
  int GetParamsGeneration() const override { return m_iParamsGeneration.load(); }

  // ---- Requests (any thread) ----
  void ChangeParams(int iGeneration);
  void RefreshEncoder(int iChannel, EMediaStreamDestination eDestination);
  bool SetEncoderControlValue(int iChannel, EMediaStreamDestination eDestination, int iControl,
                              const std::wstring& wsValue);
  void DisableCurrentStreamOutput(int iChannel, EMediaStreamDestination eDestination);
  void SetSendSMSImage(int iChannel);
  void Stop() { m_bStopped = true; }
  int GetVideoFramesCycleLength() const { return 30; }
  // 1 every entry met its rate, 3 one fell short and none met it, else 2.
  int GetFrameRateFeedbackStatus();

  // ---- Reports and state ----
  void ResourcesReport(std::string& sReport);
  int GetNumChannels() const { return m_iNumChannels.load(); }
  int GetNumParamChanges() const { return m_iNumParamChanges.load(); }
  // Frames an entry did not encode because the copy device refused their
  // resize, over all channels.
  int GetResizeFailures();
  // Entry state for tests: copies taken under the channels' lock.
  bool IsEntryEnabled(int iChannel, EMediaStreamDestination eDestination) const;
  bool GetEntrySize(int iChannel, EMediaStreamDestination eDestination, int& iWidth, int& iHeight,
                    int& iWidthRatio, int& iHeightRatio) const;
  const char* GetEntryName(int iChannel, EMediaStreamDestination eDestination) const;

 private:
  int InitVideoChannelsVector();
  void SetEncoderParameters(const char* szName, int iChannel, EMediaStreamDestination eDestination);
  void Encode(SVideoEncoderEntry& entry, SCapturedVideoFrameEntry* pFrame);
  void CloseEncoders();
  bool SendSMSImage(const char* szPrefix);
  bool EncodeCaptureBufferToJPG();
  void FreeResources();
  bool IsValidChannel(int iChannel) const { return iChannel >= 0 && iChannel < m_iNumChannels.load(); }

  CStickyPtr<IFifo<SCapturedVideoFrameEntry*>> m_pFrameReturn;
  CStickyPtr<IFifo<SCapturedVideoFrameEntry*>> m_pFrameSource;
  CStickyPtr<IFifo<SVideoWriterData*>> m_pEncodedData;
  CStickyPtr<IFifo<plat::Buffer_Handle>> m_pFreeBuffers;
  IVideoEncodeDevice* m_pDevice = nullptr;
  IVideoCaptureStreams* m_pStreams = nullptr;
  CMutualExclusion* m_pCodecEngineLock = nullptr;
  // The frame being processed; the report reads it.
  std::atomic<plat::Buffer_Handle> m_hCapBuf{nullptr};
  std::unique_ptr<CBuffer> m_pStillImage;
  const void* m_pEndOfStreamMarker = nullptr;
  std::unique_ptr<CJpeg> m_pJpeg;
  CEdmaResizer* m_pResizer = nullptr;
  CBuffer m_resizeBuffer;
  mutable CMutualExclusion m_mtxChannels;
  // Replaced only under m_mtxChannels; the encode thread reads it freely.
  std::unique_ptr<SEncoderChannelVariables[]> m_pChannels;
  plat::Engine_Handle m_hEngine = nullptr;
  plat::BufferGfx_Attrs m_stillImageAttrs = plat::BufferGfx_Attrs_DEFAULT;
  CFrameText m_frameText;
  CMutualExclusion m_mtxFeedback;
  CPreciseTimer m_feedbackTimer GUARDED_BY(m_mtxFeedback);
  long long m_llFrameTime = 0;
  std::atomic<bool> m_bStopped{true};
  std::atomic<bool> m_bParamsChanged{true};
  bool m_bMotionDetectionWasOn = false;
  bool m_bDecimation = false;
  std::atomic<int> m_iNumChannels{0};
  int32_t m_iMaxWidth = 0;
  int32_t m_iMaxHeight = 0;
  int32_t m_iMaxFrameRate = 0;
  int32_t m_iMaxBitrate = 0;
  std::atomic<int32_t> m_iNumParamChanges{0};
  std::atomic<int32_t> m_iParamsGeneration{0};
  wchar_t m_wszFrameText[FRAME_TEXT_CHARS] = {};

  std::atomic<bool> m_bThreadRunning{false};
  CWinEvent m_evThreadEnded;
};
