// The audio output (talk-back): AAC frames received as audio-out packets go
// into an 8 KiB pre-decode ring (4-byte little-endian length, then the
// frame), and the thread "AAC Decoder" decodes them and plays the PCM
// through CSoundWriter on the sound device's playback side. Playback itself
// is switched on and off by the capture device through the sound device.
#pragma once

#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"
#include "media/AacDecoder.h"
#include "media/CodecEngine.h"
#include "media/MediaPacket.h"
#include "media/RevarazSound.h"

// The sound device's playback as a stream writer.
class CSoundWriter : public IStreamWriter {
 public:
  void SetEnv(CRevarazSound* pSound) { m_pSound = pSound; }
  // The bytes played, or 0 when the sound device refused them.
  int Write(const void* pData, int iSize) override;
  void SetEndOfStream() override {}

 private:
  CRevarazSound* m_pSound = nullptr;
};

class CRevarazAudioOutStream {
 public:
  static constexpr int kPreDecodeRingSize = 8192;

  CRevarazAudioOutStream();
  ~CRevarazAudioOutStream();
  CRevarazAudioOutStream(const CRevarazAudioOutStream&) = delete;
  CRevarazAudioOutStream& operator=(const CRevarazAudioOutStream&) = delete;

  // Creates the writer and the decoder and starts "AAC Decoder"; false
  // (logged) without a sound device.
  bool SetEnv(CMutualExclusion* pCodecMutex, CCodecEngine* pEngine, CRevarazSound* pSound);
  // Stores one frame; dropped without a message when the ring has no room.
  void HandlePacket(const SMediaPacket& packet);
  // Empties the ring (audio output starts).
  void ResetBuffer();
  // Gives the decoder the sound device's sample rate and channels.
  void UpdateSoundParameters();
  // Ends the ring; the decoder thread ends once it has taken the rest.
  void Terminate();
  int ResourcesReport(char* szBuffer, int iSize) const;
  void ReleaseResources();

  CSafeStreamBuffer* GetRing() { return m_pRing.Get(); }
  bool IsDecoderRunning() const { return m_pDecoder && m_pDecoder->IsThreadRunning(); }

 private:
  CStickyPtr<CSafeStreamBuffer> m_pRing;
  CRevarazSound* m_pSound = nullptr;
  CStickyPtr<CAACDecoder> m_pDecoder;
  CStickyPtr<CSoundWriter> m_pWriter;
};
