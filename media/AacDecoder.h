// AAC decoding on the codec engine for the audio output: the "Adec1" module
// (Adec1_*), a thin C layer over the engine's AUDDEC1 interface, and
// CAACDecoder, the thread "AAC Decoder" that takes the records of the
// pre-decode ring (4-byte little-endian length, then one AAC frame), decodes
// them and writes the PCM to its output writer (the sound device's
// playback). The decoder is created on the first frame and recreated after
// a decoding failure; a frame that fails again before any success is
// dropped. Created as AutoDeleteThreadObjectImpl<CAACDecoder>; the running
// thread holds a reference.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Locks.h"
#include "core/SafeStreamBuffer.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "media/Buffers.h"
#include "media/CodecEngine.h"
#include "platform/AudioDecoderCodec.h"

class CCodecEngineHold;

struct SAdec1Object {
  plat::AUDDEC1_Handle hCodec = nullptr;
  int32_t iSampleRate = 0;
  plat::XDM_AlgBufInfo bufInfo = {};
  int iChannels = 0;
};
typedef SAdec1Object* Adec1_Handle;

// Null (traced) for null arguments or when the codec cannot be created or
// configured.
Adec1_Handle Adec1_create(plat::Engine_Handle hEngine, const char* szCodecName, const plat::IAUDDEC1_Params* pParams,
                          const plat::IAUDDEC1_DynamicParams* pDynParams);
void Adec1_delete(Adec1_Handle hDecoder);
// Decodes the input buffer's bytes used into the output buffer as iChannels
// interleaved channels: 0 with the input's bytes used = bytes consumed and
// the output's = the PCM bytes; 4 for a non-fatal codec error, -1 for a
// fatal one (both logged).
int Adec1_process(Adec1_Handle hDecoder, plat::Buffer_Handle hInBuf, plat::Buffer_Handle hOutBuf, int iChannels);
int32_t Adec1_getInBufSize(Adec1_Handle hDecoder);
int32_t Adec1_getOutBufSize(Adec1_Handle hDecoder);
int32_t Adec1_getSampleRate(Adec1_Handle hDecoder);
int Adec1_getNumChannels(Adec1_Handle hDecoder);
plat::AUDDEC1_Handle Adec1_getVisaHandle(Adec1_Handle hDecoder);

class CAACDecoder : public CSimpleThread, public virtual ISticky {
 public:
  CAACDecoder() = default;
  ~CAACDecoder() override;
  CAACDecoder(const CAACDecoder&) = delete;
  CAACDecoder& operator=(const CAACDecoder&) = delete;

  // Set before the thread starts. The writer and ring are counted (the new
  // one taken, the old one released).
  void SetMutex(CMutualExclusion* pMutex) { m_pCodecMutex = pMutex; }
  void SetCodecEngine(CCodecEngine* pEngine) { m_pEngine = pEngine; }
  void SetOutput(IStreamWriter* pWriter);
  void SetInputBuffer(CSafeStreamBuffer* pRing);
  // The playback's sample rate and channel count (any thread).
  void SetHWParams(int iSampleRate, int iChannels);

  // Creates what is missing: the decoder, its output buffer and the input
  // buffer object. False (logged) when one cannot be made.
  bool Open();
  // Deletes both buffer objects and the decoder, releases the input ring.
  void Close();
  // Deletes the decoder only.
  void CloseEncoder();
  int GetSampleRate() const { return m_iHwSampleRate.load(); }
  int GetNumberOfChannels() const { return m_iHwChannels.load(); }
  // Passes the end of the stream to the output writer and releases it.
  void SetEndOfStream();
  // "AAC Decoder in-size=%d out-size=%d\r\n".
  int ResourcesReport(char* szBuffer, int iSize) const;

  // Drops what the input ring holds, on the decoder's own thread before it
  // takes its next record: a reset from another thread would let the
  // writer overwrite the record being decoded.
  void RequestInputFlush() { m_bFlushInput.store(true); }

  // Starts the thread "AAC Decoder" with its own reference.
  bool StartDecoderThread();
  // True from the start until the thread has left its loop.
  bool IsThreadRunning() const { return m_bThreadRunning.load(); }
  int ThreadMain(void* pArgument) override;

  // One record of the ring, as the thread handles it: false when the record
  // is corrupt (the thread then ends). The codec-engine lock is taken
  // through the hold.
  bool ProcessRecord(const unsigned char* pBlock, int iSize, CCodecEngineHold& hold, int* piRecordSize);

 private:
  bool DecodeFrame(const unsigned char* pFrame, int iLength, CCodecEngineHold& hold);

  CCodecEngine* m_pEngine = nullptr;
  CMutualExclusion* m_pCodecMutex = nullptr;
  Adec1_Handle m_hDecoder = nullptr;
  plat::Buffer_Handle m_hInputBuffer = nullptr;  // reference buffer pointed at the frame
  CBuffer m_OutputBuffer;
  CStickyPtr<IStreamWriter> m_pOutput;
  CStickyPtr<CSafeStreamBuffer> m_pInput;
  std::atomic<bool> m_bFlushInput{false};
  std::atomic<int> m_iHwSampleRate{0};
  std::atomic<int> m_iHwChannels{0};
  std::atomic<int32_t> m_iInBufSize{0};
  std::atomic<int32_t> m_iOutBufSize{0};
  int m_iLastSampleRate = 0;
  int m_iLastChannels = 0;
  bool m_bDecodedSinceCreate = false;
  std::atomic<bool> m_bThreadRunning{false};
};
