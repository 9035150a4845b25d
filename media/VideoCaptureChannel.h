// One video channel (input) of the capture: its requested size and rate, and
// the state the demultiplexer keeps while it assembles the channel's picture
// from the lines of multiplexed frames.
#pragma once

#include <atomic>
#include <cstdint>

#include "media/Decimate.h"

// Where a channel's picture is in its life: free, lines queued for it, or
// complete and handed out (free again at Put).
enum EPictureState : int { PICTURE_FREE = 0, PICTURE_LINES_QUEUED = 1, PICTURE_HANDED_OUT = 3 };

struct SVideoCaptureChannelParams {
  EPictureState m_ePictureState = PICTURE_FREE;
  int m_iWidth = 0;       // picture size after the demultiplexing adjustments
  int m_iHeight = 0;
  int m_iLineLength = 0;  // bytes per luma line of the channel's buffer
  int m_iSourceLine = 0;  // line number of the last header read for the channel
  int m_iHorzDecimation = 1;  // 1, 2 or 4
  int m_iVertDecimation = 1;  // 1 (both fields), 2 or 4
  // The run of lines one copy moves: multiplexed line of its first line,
  // target line of that line, step between its lines (multiplexed lines),
  // number of lines and the multiplexed line of its last line.
  int m_iRunStartLine = -1;
  int m_iRunStartTarget = 0;
  int m_iRunLineStep = 1;
  int m_iRunLineCount = 0;
  int m_iRunLastLine = -1;
  int m_iLastTargetLine = -1;
  int m_iLineJumps = 0;     // in the current picture
  std::atomic<int> m_iDemuxedFrames{0};  // pictures completed (read by the report)
  int m_iFrameRate = 0;      // frames per second selected for the channel
  int m_iPicturesToSkip = 0;
  uint32_t m_uLumaPhys = 0, m_uChromaPhys = 0;
  uint8_t* m_pLuma = nullptr;
  uint8_t* m_pChroma = nullptr;
  bool m_bActive = false;
  bool m_bTakingPicture = false;
  bool m_bBlanking = false;
  int m_iField = 0;  // of the last header read
  bool m_bBothFields = false;
  std::atomic<bool> m_bSingleImageRequested{false};  // set by other threads
  CDecimate m_aDecimators[2];  // by field

  void DropRun() {
    m_iRunStartLine = -1;
    m_iRunStartTarget = 0;
    m_iRunLineStep = 1;
    m_iRunLineCount = 0;
    m_iRunLastLine = -1;
  }
};
