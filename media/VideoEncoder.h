// One H.264 encoder of an encoder entry: turns the entry's settings into the
// codec's static and dynamic parameters, opens "h264enc" through the H.264
// encoder module, keeps an open codec when only dynamic parameters change,
// forces IDR frames (after every open, and every 30 frames with periodic IDR
// on) and encodes one frame, field or sub-frame into an item's output
// buffer, telling whether it is an intra-coded picture.
//
// Used by the encode thread. Every encode call holds the codec-engine lock
// (shared with every codec user of the board); Open is called under it by
// the thread's encoder set-up, or without it on the same thread. Only the
// parameters-changed flag is set from other threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Locks.h"
#include "media/CapturedVideoFrame.h"
#include "media/H264EncoderModule.h"
#include "media/VideoEncoderParams.h"
#include "media/VideoWriterData.h"
#include "platform/VideoEncoderCodec.h"

class CVideoEncoder {
 public:
  // Frames from one forced IDR frame to the next with periodic IDR on.
  static constexpr int PERIODIC_IDR_INTERVAL = 30;

  CVideoEncoder(plat::Engine_Handle hEngine, CMutualExclusion* pCodecEngineLock);
  ~CVideoEncoder();
  CVideoEncoder(const CVideoEncoder&) = delete;
  CVideoEncoder& operator=(const CVideoEncoder&) = delete;

  // Applies the settings: a new codec when the static ones changed (or none
  // is open), else new dynamic parameters on the open codec. False (logged,
  // encoder closed) when no codec could be created.
  [[nodiscard]] bool Open(const SVideoEncoderParams& params);
  // Encodes the input buffer (or the frame entry's own planes when it sets
  // them) into the item's output buffer and sets the item's key frame flag.
  // False when not open or when encoding failed even with a fresh codec.
  bool Encode(plat::Buffer_Handle hInBuf, const SCapturedVideoFrameEntry* pFrameEntry, SVideoWriterData* pItem);
  // Deletes the codec; the settings stay for the next Open.
  void Close();

  // The next encode re-applies the capture width and forces an IDR frame.
  // Any thread.
  void SetParametersChanged() { m_bParametersChanged = true; }
  bool IsParametersChanged() const { return m_bParametersChanged; }
  bool IsOpen() const { return m_hCodec != nullptr; }
  int32_t GetLastResult() const { return m_iLastResult; }
  const SVideoEncoderParams& GetCurrentParams() const { return m_CurrentParams; }
  const plat::VIDENC1_Params& GetStaticParams() const { return m_StaticParams; }
  const plat::VIDENC1_DynamicParams& GetDynamicParams() const { return m_DynamicParams; }
  int32_t GetCaptureLineLength() const { return m_iCaptureLineLength; }
  int32_t GetPlaneInputSize(int iPlane) const { return iPlane == 0 ? m_iPlane0InputSize : m_iPlane1InputSize; }

  // True for the frame types that hold an intra or IDR picture.
  static bool IsKeyFrameType(int32_t iFrameType);

 private:
  // Creates the codec with the stored parameters and reads the plane sizes.
  bool CreateCodec();
  int32_t EncodeProcess1(plat::Buffer_Handle hInBuf, const SCapturedVideoFrameEntry* pFrameEntry,
                         SVideoWriterData* pItem, bool bChanged);

  Venc1_Handle m_hCodec = nullptr;
  plat::Engine_Handle m_hEngine = nullptr;
  CMutualExclusion* m_pCodecEngineLock = nullptr;
  // Taken instead when no codec-engine lock was given.
  CMutualExclusion m_mtxOwnCodecLock;
  int32_t m_iLastResult = 0;
  int32_t m_iFramesSinceForcedIDR = 0;
  int32_t m_iCaptureLineLength = 0;
  int32_t m_iPlane0InputSize = 0;
  int32_t m_iPlane1InputSize = 0;
  std::atomic<bool> m_bParametersChanged{false};
  plat::VIDENC1_Params m_StaticParams;
  plat::VIDENC1_DynamicParams m_DynamicParams;
  SVideoEncoderParams m_CurrentParams;
};
