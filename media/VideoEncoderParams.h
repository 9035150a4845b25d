// An encoder entry's settings (SVideoEncoderParams: what the codec runs with
// and the rules that shrink a picture to what its rates can carry) and its
// stream state (SVideoEncodingVars: what the write thread keeps of the
// entry's output).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Locks.h"
#include "core/MemBlock.h"

struct SVideoEncoderParams {
  int32_t m_iWidth = 0;
  int32_t m_iHeight = 0;
  int32_t m_iBitrate = 0;             // bits per second
  int32_t m_iFrameRate = 0;           // frames per second
  int32_t m_iMaxFrameRate = 0;        // the channel's maximum for this destination
  int32_t m_iCaptureMaxWidth = 0;
  int32_t m_iCaptureMaxHeight = 0;
  int32_t m_iCaptureMaxFrameRate = 0;
  int32_t m_iMaxBitrate = 0;          // the configuration's maximum video bit rate
  int32_t m_iChannelIndex = -1;
  bool m_bDecimation = false;         // drop frames above the frame rate
  bool m_bPeriodicIDR = false;        // encoder control 0: an IDR frame every 30 frames
  bool m_bInterlaced = false;
  bool m_bLowResolution = false;      // set by CalculateInternalParameters
  bool m_bFeedsLocal = false;
  bool m_bFeedsRemote = false;
  const char* m_szName = "";          // "local", "remote" or "general"

  bool IsEnabled() const { return m_bFeedsLocal || m_bFeedsRemote; }
  void EnableAll() { m_bFeedsLocal = m_bFeedsRemote = true; }
  void DisableAll() { m_bFeedsLocal = m_bFeedsRemote = false; }
  // Low resolution: narrower than 320 or lower than 128.
  void CalculateInternalParameters();
  // Equal capture maximums, interlacing and low resolution: the codec can
  // stay open.
  bool AreEncoderStaticParamsSimilar(const SVideoEncoderParams& other) const;
  // Equal size, frame rate, bit rate and maximum frame rate.
  bool AreEncoderDynamicParamsSimilar(const SVideoEncoderParams& other) const;
  // Halves the picture (to multiples of 16) until its area is at most
  // (bit rate / frame rate)^2 / 2000; nothing for a frame rate below 1.
  void ChangeImageSizeToFitBitrateFramerate();
  // Halves a width or height above 720 while it is above 704 and not 720.
  void ChangeImageSizeToDisableHD();
};

// The write thread reads and updates the stream fields while the encode
// thread resets them and reads the unit count, so they are guarded by
// m_mtx. The destination flags and the output enable code are set by other
// threads than the writer's and are atomics.
struct SVideoEncodingVars {
  static constexpr int NAL_HISTORY_SIZE = 100;

  std::atomic<bool> m_bFeedsLocal{false};
  std::atomic<bool> m_bFeedsRemote{false};
  // Raised to invalidate encoded data in flight.
  std::atomic<int32_t> m_iOutputEnableCode{0};
  // Set when the entry is built, read afterwards.
  int32_t m_iChannelIndex = 0;
  int32_t m_iDestination = 0;  // 0 remote (broadcast), 1 local (recording)

  mutable CMutualExclusion m_mtx;
  bool m_bPreviousWasPPS GUARDED_BY(m_mtx) = false;
  int32_t m_iPacketCounter GUARDED_BY(m_mtx) = 0;
  int32_t m_iNALUnitCount GUARDED_BY(m_mtx) = 0;
  // Frames given an output buffer since the last feedback measurement.
  int32_t m_iFrameCount GUARDED_BY(m_mtx) = 0;
  // The last parameter sets, each with its start code.
  CMemBlockPtr m_SPS GUARDED_BY(m_mtx);
  CMemBlockPtr m_PPS GUARDED_BY(m_mtx);

  SVideoEncodingVars() = default;
  SVideoEncodingVars(const SVideoEncodingVars&) = delete;
  SVideoEncodingVars& operator=(const SVideoEncodingVars&) = delete;

  // Copies the two destination flags.
  void Enable(const SVideoEncoderParams& params);
  // Clears previous-was-PPS, the packet counter, the unit and frame counts
  // and the type history; the parameter sets, the output enable code, the
  // channel and the destination stay.
  void ResetStreamVars();
  void ResetStreamVars_Unprotected() REQUIRES(m_mtx);
  // Appends a NAL unit type to the history, dropping the oldest of 100.
  void RememberUnitType(uint8_t byType);
  void RememberUnitType_Unprotected(uint8_t byType) REQUIRES(m_mtx);
  int32_t GetNALUnitCount() const;
  // "Channel:%d %s #Frames:%d\r\nNAL Types: " and every held type as "%d "
  // (the history is emptied while printed), then "\r\n". The characters
  // written, or 0 when the first line did not fit.
  int DiagnosticReport(char* szBuffer, int iSize);

 private:
  uint8_t m_abyHistory[NAL_HISTORY_SIZE] GUARDED_BY(m_mtx) = {};
  int m_iHistoryRead GUARDED_BY(m_mtx) = 0;
  int m_iHistoryWrite GUARDED_BY(m_mtx) = 0;
  int m_iHistoryCount GUARDED_BY(m_mtx) = 0;
  bool m_bHistoryNotEmpty GUARDED_BY(m_mtx) = false;
};
