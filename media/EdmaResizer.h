// Moves pixels between contiguous frame buffers with the copy engine rather
// than the processor: 4:2:2 capture frames to NV12 (with rotation), NV12
// shrunk by whole ratios for the encoders, NV12 to planar 4:2:0 for JPEG.
// Every transfer is one request to "/dev/dm365mmap"; one object is shared by
// the capture, the encode thread and the JPEG path, and its lock makes each
// request exclusive. The processor writes at most the two fill seeds.
#pragma once

#include <cstdint>

#include "core/Locks.h"
#include "platform/CodecKit.h"
#include "platform/DmaCopy.h"

class CEdmaResizer {
 public:
  // Opens the copy device when bOpen is set; a failed open is logged and
  // every copy then fails.
  explicit CEdmaResizer(bool bOpen);
  ~CEdmaResizer();
  CEdmaResizer(const CEdmaResizer&) = delete;
  CEdmaResizer& operator=(const CEdmaResizer&) = delete;

  // True only for a "YUYV" or "UYVY" source and an "NV12" target.
  static bool IsConvertibleFormat(const char* szSourceFormat, const char* szTargetFormat);

  // One copy request, exclusive; false (logged) when the device refused it.
  bool EDMAMemCopy(dm365mmap_params* pParams);

  // A YUYV or UYVY frame to NV12; UYVY may be rotated by 90, 180 or 270
  // degrees clockwise (the rotated picture is then the source's height
  // wide). False for any other pair of formats (nothing copied) or when a
  // copy failed.
  bool ConvertFormat(plat::Buffer_Handle hSrc, const char* szSourceFormat, plat::Buffer_Handle hDst,
                     const char* szTargetFormat, int iRotation);
  // Takes every iHorzRatio-th column of every iVertRatio-th row of an NV12
  // frame into the destination's dimensions; what the source cannot fill is
  // black (luma 0, chroma 128). Bytes used become the destination picture's.
  bool Resize420SP(plat::Buffer_Handle hSrc, plat::Buffer_Handle hDst, int iHorzRatio, int iVertRatio);
  // NV12 to planar 4:2:0 (Cb after the luma, Cr a quarter of it further).
  bool Convert420SPto420P(plat::Buffer_Handle hSrc, plat::Buffer_Handle hDst);

  bool IsOpen() const { return m_iFd >= 0; }

 private:
  bool EDMAMemCopy_Unprotected(dm365mmap_params* pParams) REQUIRES(m_mutex);
  // Writes one seed byte at that offset into the buffer and replicates it
  // over iColumns bytes of iRows rows iLineLength apart.
  bool Fill_Unprotected(plat::Buffer_Handle hBuf, int64_t llOffset, uint8_t byValue, int32_t iLineLength,
                        int32_t iColumns, int32_t iRows) REQUIRES(m_mutex);

  int m_iFd = -1;
  int m_iCopies GUARDED_BY(m_mutex) = 0;
  CMutualExclusion m_mutex;
};
