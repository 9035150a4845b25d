// CVideoCapture: the unit's camera input and the encode thread's frame
// source. At construction it finds the V4L2 capture nodes and keeps the best
// one open; it publishes what that node delivers into the capture device's
// configuration and, whenever the streams change, works out which channels
// to capture at which size and rate and sets up the driver (VideoCapture.cpp).
// Behind Get and Put it owns the driver buffers, applies pending requests
// and, for a multi-input decoder, cuts each multiplexed frame into one
// picture per channel (VideoCaptureFrames.cpp, MuxedFrameDemuxer.*).
//
// Threads: Get and Put run on the encode thread, which owns everything that
// is not atomic here. ChangeImageSize, CaptureImageFromChannel, Stop and the
// frame-rate request come from other threads and only set atomic flags and
// signal the status event; the colour controls come from the light
// adjustment's thread and only issue control requests on the open node.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "core/PreciseTimer.h"
#include "media/Buffers.h"
#include "media/CapturedVideoFrame.h"
#include "media/ColorGainController.h"
#include "media/Fifo.h"
#include "media/LightAdjustment.h"
#include "media/LineJumpsSummary.h"
#include "media/MuxedFrameDemuxer.h"
#include "media/VideoCaptureChannel.h"
#include "media/VideoCaptureDevices.h"
#include "media/VideoCaptureHost.h"

class CEdmaResizer;
class IV4L2Access;
class IDmaCopyAccess;

// What is captured: nothing, whole frames of a single-input device, or the
// demultiplexed pictures of a multi-input device.
enum ECaptureMode : int { CAPTURE_NOTHING = 0, CAPTURE_WHOLE_FRAMES = 1, CAPTURE_DEMUXED = 3 };

class CVideoCapture : public IFifo<SCapturedVideoFrameEntry*>, public IColorGainController {
 public:
  static constexpr int CAPTURE_BUFFERS = 3;
  static constexpr int FRAME_ENTRIES = 10;
  static constexpr int32_t DEMUXED_CHANNEL_BYTES = 921600;
  static constexpr int MUXED_CAPTURE_WIDTH = 736;

  // Detects and selects the capture node through pAccess and keeps the
  // copy devices' access for the demultiplexer (null: the unit's own).
  explicit CVideoCapture(IV4L2Access* pAccess = nullptr, IDmaCopyAccess* pCopyAccess = nullptr);
  ~CVideoCapture() override;
  CVideoCapture(const CVideoCapture&) = delete;
  CVideoCapture& operator=(const CVideoCapture&) = delete;

  // ---- The frame source (encode thread) ----
  // Returns a frame: for a demultiplexed picture its channel is freed;
  // otherwise the driver buffer goes back unless the frame was converted.
  // The result is the buffer-return code (0 when nothing failed).
  int Put(SCapturedVideoFrameEntry* const& pEntry) override;
  // Waits for and returns the next frame; false on stop or failure (a
  // failed capture asks for a full reconfiguration at the next call).
  bool Get(SCapturedVideoFrameEntry** ppEntry) override;

  // ---- Colour controls (light adjustment's thread) ----
  bool GetGainValue(int& iValue) override;
  bool SetGainValue(int iValue) override;
  bool GetBlueBalanceValue(int& iValue) override;
  bool SetBlueBalanceValue(int iValue) override;
  bool GetRedBalanceValue(int& iValue) override;
  bool SetRedBalanceValue(int iValue) override;

  // ---- Binding (video stream, before the first Get) ----
  void SetDevice(IVideoCaptureDevice* pDevice) { m_pDevice = pDevice; }
  void SetProtocolManagement(IVideoCaptureStreams* pStreams) { m_pStreams = pStreams; }
  void SetResizer(CEdmaResizer* pResizer) { m_pResizer = pResizer; }

  // ---- Requests (any thread) ----
  void ChangeImageSize(int iGeneration);
  // Channel parameters changed without a size change.
  void RequestFrameRateChange();
  // Captures the channel once even though no stream uses it; false for an
  // invalid channel.
  bool CaptureImageFromChannel(int iChannel);
  // Get returns false from now on, until Resume.
  void Stop();
  // The pipeline starts again: Get delivers frames again.
  void Resume() { m_bStopped = false; }

  // ---- Configuration (video stream's thread) ----
  // Largest width, height and rate the device delivers (a single-input
  // device's width and height both the larger one, room for rotation);
  // false when no device is selected.
  bool GetMaxImageParameters(int& iWidth, int& iHeight, int& iFrameRate) const;
  // Publishes the selected device into the capture device's configuration.
  void SetVideoCaptureDeviceParameters();

  // ---- Reports (any thread) ----
  int ResourcesReport(char* szBuffer, int iSize);
  // One line per examined line of the held multiplexed frame (encode thread).
  int ReportMuxedFrameStructure(char* szBuffer, int iSize) const;

  // ---- State (tests and reports) ----
  ECaptureMode GetCaptureMode() const { return m_eCaptureMode; }
  int GetNumVideoChannels() const { return m_iNumVideoChannels; }
  int GetSelectedDevice() const { return m_iSelectedDevice; }
  const CVideoDevicePropsVector& GetDetectedDevices() const { return m_vDevices; }
  int GetCaptureWidth() const { return m_iCaptureWidth; }
  int GetCaptureHeight() const { return m_iCaptureHeight; }
  uint32_t GetCapturePixelFormat() const { return m_uCapturePixelFormat; }
  int GetField() const { return m_iField; }
  int GetNumActiveChannels() const { return m_iNumActiveChannels; }
  const SVideoCaptureChannelParams* GetChannelParams(int iChannel) const;
  int GetPartialFramesRemoved() const { return m_pDemuxer ? m_pDemuxer->GetPartialFramesRemoved() : 0; }
  int GetDemuxedFrameCount() const { return m_pDemuxer ? m_pDemuxer->GetDemuxedFrameCount() : 0; }
  bool IsHoldingMuxedFrame() const { return m_pDemuxer && m_pDemuxer->HasFrame(); }
  bool IsStreaming() const { return m_bStreaming; }

 private:
  // Whether the HD standard sizes are offered (see the .cpp).
  bool OffersHDSizes() const;
  // What the light adjustment's thread drives: a member of its own, so that
  // the thread never calls through this object's virtual table, which the
  // destructor rewrites before it has ended the thread (members go after).
  class CLightAdjustmentControls : public IColorGainController {
   public:
    explicit CLightAdjustmentControls(CVideoCapture& capture) : m_capture(capture) {}
    bool GetGainValue(int& iValue) override { return m_capture.CVideoCapture::GetGainValue(iValue); }
    bool SetGainValue(int iValue) override { return m_capture.CVideoCapture::SetGainValue(iValue); }
    bool GetBlueBalanceValue(int& iValue) override { return m_capture.CVideoCapture::GetBlueBalanceValue(iValue); }
    bool SetBlueBalanceValue(int iValue) override { return m_capture.CVideoCapture::SetBlueBalanceValue(iValue); }
    bool GetRedBalanceValue(int& iValue) override { return m_capture.CVideoCapture::GetRedBalanceValue(iValue); }
    bool SetRedBalanceValue(int iValue) override { return m_capture.CVideoCapture::SetRedBalanceValue(iValue); }

   private:
    CVideoCapture& m_capture;
  };

  // ---- Configuration (VideoCapture.cpp) ----
  bool InternalChangeImageSize();
  int CalculateVideoChannelParams();
  bool CalculateFrameRateSelection(bool& bChanged);
  bool SetFrameRate();
  bool SetCaptureFrameRate();
  bool PrepareMultipleChannels();
  bool SelectInput(int iInput);
  bool SetFormat();
  bool SetStreaming(bool bOn);
  bool QueryStandard(bool bLog);
  void SetFieldFromStandard(uint64_t ullStandard);
  bool SuperviseStandard(bool& bRetry);
  bool StartCapturing();
  void ReleaseLightAdjustment();
  bool GetControlValue(uint32_t uControl, int& iValue);
  bool SetControlValue(uint32_t uControl, int iValue);
  // The size and rate each destination of the channel asks for; false when
  // the channel has no stream.
  bool GetChannelStreamNeeds(int iChannel, int& iWidth, int& iHeight, int& iFrameRate);

  // ---- Frames and buffers (VideoCaptureFrames.cpp) ----
  bool CaptureCreate();
  void CaptureCleanup();
  bool AllocateCaptureBuffers();
  void UnmapCaptureBuffers();
  bool ResizeVideoBuffers();
  bool FillCaptureDriverBuffersQueue();
  int CaptureGet(plat::Buffer_Handle* phBuffer);
  int CapturePut(plat::Buffer_Handle hBuffer);
  bool CaptureSingleFrameDirectly(SCapturedVideoFrameEntry* pEntry);
  bool CaptureReturnDemuxedFrame(SCapturedVideoFrameEntry* pEntry);
  bool ResizeDemuxedChannelsTable();
  bool StartMuxedFrame();
  void ReturnHeldMuxedFrame();
  plat::Buffer_Handle ReachableFrame(plat::Buffer_Handle hFrame);
  SCapturedVideoFrameEntry* AllocateFrameEntry();
  void FreeFrameEntry(SCapturedVideoFrameEntry* pEntry);

  // One driver buffer: the kernel's record, the table buffer bound to it,
  // and whether it is out of the driver.
  struct SDriverBuffer {
    v4l2_buffer buffer = {};
    plat::Buffer_Handle hBuffer = nullptr;
    bool bDequeued = false;
    void* pMapping = nullptr;
    size_t uMappedLength = 0;
  };

  IV4L2Access* m_pAccess;
  IDmaCopyAccess* m_pCopyAccess;

  ECaptureMode m_eCaptureMode = CAPTURE_NOTHING;
  std::atomic<bool> m_bStopped{false};
  bool m_bChannelsActive = false;
  bool m_bStreaming = false;
  std::atomic<bool> m_bChangeImageSize{true};
  std::atomic<bool> m_bChangeFrameRate{false};
  bool m_bBuffersMapped = false;
  bool m_bRequireStandard = false;
  bool m_bStandardDetected = false;
  bool m_bWaitingForStandardLogged = false;
  bool m_bSingleInputDevice = false;
  int m_iNumVideoChannels = 0;
  int m_iNumActiveChannels = 0;
  std::atomic<int> m_iCapturedFrames{0};  // the report reads these counters
  int m_iCaptureWidth = 0;
  int m_iCaptureHeight = 0;
  // What the driver settled on (it may differ from the size asked for).
  int m_iFrameWidth = 0;
  int m_iFrameHeight = 0;
  std::atomic<int> m_iCaptureFD{-1};
  int m_iSelectedDevice = -1;
  int m_iCurrentInput = -1;
  std::atomic<int> m_iImageSizeGeneration{0};
  std::atomic<int64_t> m_llCaptureTime{0};
  std::atomic<int64_t> m_llLockBufferTime{0};  // kept for the report; nothing adds to it
  std::atomic<uint32_t> m_uCapturePixelFormat;
  const uint32_t m_uTargetPixelFormat;
  int m_iField = V4L2_FIELD_INTERLACED;
  // What the resources report reads of the channel configuration.
  CMutualExclusion m_mtxReport;
  CPreciseTimer m_captureRateTimer GUARDED_BY(m_mtxReport);
  std::vector<int> m_vReportChannels GUARDED_BY(m_mtxReport);  // copy of m_vActiveChannels

  IVideoCaptureDevice* m_pDevice = nullptr;
  IVideoCaptureStreams* m_pStreams = nullptr;
  CEdmaResizer* m_pResizer = nullptr;
  CLightAdjustment* m_pLightAdjustment = nullptr;  // one reference held
  CLightAdjustmentControls m_lightAdjustmentControls{*this};
  std::string m_sDevicePath;
  std::unique_ptr<SVideoCaptureChannelParams[]> m_pChannels;
  std::unique_ptr<CLineJumpsSummary> m_pLineJumps;
  std::unique_ptr<CMuxedFrameDemuxer> m_pDemuxer;
  plat::Buffer_Handle m_hHeldMuxedFrame = nullptr;

  CWinEvent m_evStatus;         // wakes Get when a request arrives
  CWinEvent m_evFrameReturned;  // the conversion frame is free again
  CBuffer m_conversionFrame;
  CBuffer m_stagingFrame;  // a driver frame the copy engine cannot reach
  std::vector<int> m_vActiveChannels;
  CBufferTable m_captureTable;
  CBufferTable m_demuxedTable;
  std::unique_ptr<SDriverBuffer[]> m_pDriverBuffers;
  int m_iDriverBuffers = 0;

  SCapturedVideoFrameEntry m_aEntries[FRAME_ENTRIES];
  bool m_abEntryInUse[FRAME_ENTRIES] = {};
  int m_iNextEntry = 0;
  int m_iEntriesInUse = 0;

  CVideoDevicePropsVector m_vDevices;
};
