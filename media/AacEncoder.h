// AAC encoding on the codec engine: the "aacenc" module (AacEnc_*), a thin C
// layer over the engine's AUDENC1 interface that keeps the codec's buffer
// needs, and CRevarazAACEncoder, one channel's encoder as the audio input
// uses it: opened with the stream's parameters (recreated only when they
// change), one PCM block in, one ADTS frame out. Used by one thread at a
// time, under the codec-engine lock.
#pragma once

#include <cstdint>

#include "media/Buffers.h"
#include "platform/AudioEncoderCodec.h"
#include "platform/CodecKit.h"

struct SAacEncObject {
  plat::AUDENC1_Handle hCodec = nullptr;
  int32_t iMinInBufSize = 0;
  int32_t iMinOutBufSize = 0;
  int bytesPerSample = 0;
  int numChannels = 0;
};
typedef SAacEncObject* AacEnc_Handle;

// Creates the codec and reads its buffer needs; null (logged) on failure.
AacEnc_Handle AacEnc_create(plat::Engine_Handle hEngine, const char* szCodecName, const plat::SAacEncoderParams* pParams);
void AacEnc_delete(AacEnc_Handle hEncoder);
// Encodes the input buffer's bytes used into the output buffer; 0 with the
// output's bytes used = the bytes generated, -1 (logged, output bytes used
// 0) on failure.
int AacEnc_process(AacEnc_Handle hEncoder, plat::Buffer_Handle hInBuf, plat::Buffer_Handle hOutBuf);
int32_t AacEnc_getInBufSize(AacEnc_Handle hEncoder);
int32_t AacEnc_getOutBufSize(AacEnc_Handle hEncoder);
plat::AUDENC1_Handle AacEnc_getVisaHandle(AacEnc_Handle hEncoder);

class CRevarazAACEncoder {
 public:
  CRevarazAACEncoder() = default;
  ~CRevarazAACEncoder() { Close(); }
  CRevarazAACEncoder(const CRevarazAACEncoder&) = delete;
  CRevarazAACEncoder& operator=(const CRevarazAACEncoder&) = delete;

  // Opens (or keeps, when channels, sample rate and bit rate are unchanged)
  // the encoder; true on success.
  bool Open(plat::Engine_Handle hEngine, int iChannels, int iBytesPerSample, int iSampleRate, int iBitRate);
  // Encodes one block; the frame's bytes through *ppOut and their count, 0
  // without an encoder or when encoding failed (never a previous frame).
  int Write(const void* pPcm, int iSize, unsigned char** ppOut);
  void Close();
  // "AAC Encoder in-size=%d out-size=%d\r\n"; the characters written.
  int Report(char* szBuffer, int iSize) const;

  bool IsOpen() const { return m_hEncoder != nullptr; }
  int32_t GetInputBufferSize() const { return m_iInBufSize; }
  int32_t GetOutputBufferSize() const { return m_iOutBufSize; }

 private:
  void FillParams();

  CBuffer m_OutputBuffer;
  AacEnc_Handle m_hEncoder = nullptr;
  plat::Buffer_Handle m_hInputBuffer = nullptr;  // reference: points at the caller's PCM
  plat::SAacEncoderParams m_Params = {};
  int32_t m_iInBufSize = 0;
  int32_t m_iOutBufSize = 0;
  int m_iBytesPerSample = 0;
  int m_iSampleRate = 0;
  int m_iBitRate = 0;
  int m_iChannels = 0;
};
