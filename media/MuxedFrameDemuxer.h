// Cuts the multiplexed frames of a multi-input decoder into one picture per
// channel. The processor reads only the line headers; the picture lines are
// moved by the batch copy device ("/dev/dma_memcpy"), consecutive lines of a
// channel at a constant step merged into one three-dimensional copy and up
// to 20 copies written at once. The scan stops at each completed picture so
// the encoder can work while the rest of the frame waits.
//
// Line numbers come from the hardware: a line whose target row falls outside
// its channel's picture is never copied; it counts as a line jump like any
// line that does not follow the one before.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "media/VideoCaptureChannel.h"
#include "platform/DmaCopy.h"

class CLineJumpsSummary;

class CMuxedFrameDemuxer {
 public:
  static constexpr int MAX_QUEUED_COPIES = 20;
  static constexpr int FLUSH_ABOVE = 17;  // queued copies that force a write

  // 2 inputs scan lines 0..1249, 4 inputs lines 2..2501; any other count
  // scans nothing.
  explicit CMuxedFrameDemuxer(int iNumInputs);

  // The copy device's access; "/dev/dma_memcpy" is opened on first use.
  void SetCopyAccess(IDmaCopyAccess* pAccess) { m_pCopyAccess = pAccess; }
  // Closes the copy device when open (a later run opens it again).
  void CloseCopyDevice();
  bool IsCopyDeviceOpen() const { return m_iCopyFD >= 0; }
  void SetLineJumpsSummary(CLineJumpsSummary* pSummary) { m_pLineJumps = pSummary; }
  void SetDropPartialFrames(bool bDrop) { m_bDropPartialFrames = bDrop; }

  // The frame to scan from the first examined line: processor address,
  // physical address (as the copy device knows it) and size in bytes. Lines
  // beyond the size are not read.
  void StartFrame(const uint8_t* pFrame, uint32_t uPhysical, uint32_t uBytes);
  bool HasFrame() const { return m_pFrame != nullptr; }
  void EndFrame() { m_pFrame = nullptr; }

  // Scans on from the current line: the index of a channel whose picture
  // completed (its copies have run), or -1 when the frame is used up (the
  // pending runs are then queued). iCapturedFrames goes into line-jump
  // records.
  int DemuxFrames(SVideoCaptureChannelParams* pChannels, int iNumChannels, int iCapturedFrames);

  // One text line per examined line of the held frame; 0 without a frame.
  int ReportMuxedFrameStructure(char* szBuffer, int iSize) const;

  void ResetCounters() {
    m_iDemuxedFrameCount = 0;
    m_iPartialFramesRemoved = 0;
  }
  int GetDemuxedFrameCount() const { return m_iDemuxedFrameCount; }
  int GetPartialFramesRemoved() const { return m_iPartialFramesRemoved; }
  int64_t GetDemuxTime() const { return m_llDemuxTime; }
  void ResetDemuxTime() { m_llDemuxTime = 0; }
  int GetFirstLine() const { return m_iFirstLine; }
  int GetNumInputs() const { return m_iNumInputs; }
  // Copies written or queued so far (tests).
  int64_t GetCopiesIssued() const { return m_llCopiesIssued; }

 private:
  void DemuxChannelLines(SVideoCaptureChannelParams& channel);
  void FlushDMAMemCopy();
  void WaitForDMAMemCopy();
  void HandleLineJump(SVideoCaptureChannelParams* pChannels, int iNumChannels, int iChannel, int iField, int iTarget,
                      int iLine, int iCapturedFrames);
  void QueueCopy(const dm365mmap_params& copy);
  bool OpenCopyDevice();

  int m_iNumInputs;
  int m_iFirstLine = 0;
  int m_iLinesEnd = 0;
  int m_iCurrLine = 0;
  int m_iScanEnd = 0;  // m_iLinesEnd cut to the lines the frame holds
  const uint8_t* m_pFrame = nullptr;
  uint32_t m_uFramePhys = 0;
  uint32_t m_uFrameBytes = 0;
  bool m_bDropPartialFrames = true;
  // Read by the resources report on another thread.
  std::atomic<int> m_iDemuxedFrameCount{0};
  std::atomic<int> m_iPartialFramesRemoved{0};
  std::atomic<int64_t> m_llDemuxTime{0};
  int64_t m_llCopiesIssued = 0;
  IDmaCopyAccess* m_pCopyAccess = nullptr;
  int m_iCopyFD = -1;
  CLineJumpsSummary* m_pLineJumps = nullptr;
  std::array<dm365mmap_params, MAX_QUEUED_COPIES> m_aCopies = {};
  int m_iQueuedCopies = 0;
};
