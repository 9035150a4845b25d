// The still-image encoder: one planar 4:2:0 picture to JPEG through the
// image encoder module and the codec "jpegenc", at quality 75. The encode
// thread sets the engine and the frame size, encodes under the codec-engine
// lock, releases the codec and reads the JPEG from the output buffer, which
// keeps it until the next image. Takes no lock itself.
#pragma once

#include <cstdint>

#include "media/Buffers.h"
#include "media/ImageEncoderModule.h"
#include "platform/ImageEncoderCodec.h"

class CJpeg {
 public:
  static constexpr int32_t QUALITY = 75;

  CJpeg();
  ~CJpeg();
  CJpeg(const CJpeg&) = delete;
  CJpeg& operator=(const CJpeg&) = delete;

  // The engine the next codec is created in.
  void SetEngine(plat::Engine_Handle hEngine) { m_hEngine = hEngine; }
  // New maximums mark the codec for re-creation, a new size for new dynamic
  // parameters; the same values again change nothing.
  void SetFrameSize(int32_t iWidth, int32_t iHeight, int32_t iMaxWidth, int32_t iMaxHeight);
  // Encodes the planar 4:2:0 graphics buffer; false (logged) when the codec
  // or its output buffer cannot be made or encoding failed.
  [[nodiscard]] bool Encode(plat::Buffer_Handle hInBuf);
  // Deletes the codec; the output buffer and its JPEG stay.
  void ReleaseEncoder();
  // The last JPEG: its bytes and length, true; null and 0, false, when
  // there is no output buffer.
  bool GetOutputBuffer(const uint8_t** ppData, int32_t* piBytes) const;
  // "JPEG outbufsize=%d\r\n"; the characters written.
  int ResourcesReport(char* szBuffer, int iSize) const;
  // ReleaseEncoder and deletion of the output buffer.
  void FreeResources();

  bool HasCodec() const { return m_hCodec != nullptr; }
  int32_t GetOutputSize() const { return m_iOutputSize; }
  const plat::IMGENC1_DynamicParams& GetDynamicParams() const { return m_DynamicParams; }

 private:
  Ienc1_Handle m_hCodec = nullptr;
  plat::Engine_Handle m_hEngine = nullptr;
  CBuffer m_OutputBuffer;
  plat::IMGENC1_Params m_StaticParams;
  plat::IMGENC1_DynamicParams m_DynamicParams;
  int32_t m_iWidth = 0;
  int32_t m_iHeight = 0;
  int32_t m_iMaxWidth = 0;
  int32_t m_iMaxHeight = 0;
  int32_t m_iOutputSize = 0;
  bool m_bSizeChanged = false;
  bool m_bMaximumsChanged = false;
};
