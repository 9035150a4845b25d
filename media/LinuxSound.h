// The sound device over alsa-lib: capture and playback of interleaved PCM on
// "plughw:0,0", each side opened, configured and recovered on its own, under
// its own lock, so that the capture thread and the playback thread run in
// parallel. A parameter change closes and reopens both sides while readers
// and writers return at once (they test an atomic flag, never wait for it).
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>

#include "core/Locks.h"

class CLinuxSound {
 public:
  // The device both sides open.
  static constexpr const char* kDeviceName = "plughw:0,0";
  // The period asked of the device, and the buffer time it is held to.
  static constexpr snd_pcm_uframes_t kWantedPeriodFrames = 8192;
  static constexpr unsigned int kMaxBufferTimeUs = 100000;
  // Capture starts once this many frames were captured.
  static constexpr snd_pcm_uframes_t kCaptureStartThreshold = 1024;

  CLinuxSound();
  ~CLinuxSound();
  CLinuxSound(const CLinuxSound&) = delete;
  CLinuxSound& operator=(const CLinuxSound&) = delete;

  // Sample rate, channels, bytes per sample (1 to 4). Reopens the enabled
  // sides when any differs from the stored values; true when nothing changed
  // or the reopen succeeded.
  bool SetParameters(int iSampleRate, int iChannels, int iBytesPerSample);
  // Opens the enabled sides (capture first; a failed capture leaves playback
  // alone). True with neither side enabled.
  bool Open();
  // Closes capture, then playback; not initialised afterwards.
  void Close();
  // Switch one side on (open it) or off (close it); true when closing or
  // unchanged, else the open result.
  bool EnableInput(bool bEnable);
  bool EnableOutput(bool bEnable);
  // Close and reopen one side when it is enabled (true when disabled).
  bool RestartInput();
  bool RestartOutput();

  // Fills the buffer with iBytes of captured frames (whole frames only); 1
  // when all were read, 0 when not (sound disabled or changing, a device
  // failure; after a capture reopen the block is incomplete and fails too).
  int Read(unsigned char* pBuffer, int iBytes);
  // Plays iBytes of frames; true when all were written (less than one frame
  // succeeds at once).
  bool Write(const unsigned char* pBuffer, int iBytes);

  int GetSampleRate() const { return m_iSampleRate.load(); }
  int GetNumChannels() const { return m_iChannels.load(); }
  int GetBytesPerSample() const { return m_iBytesPerSample.load(); }
  bool IsInitialized() const { return m_bInitialized.load(); }
  bool IsInputEnabled() const { return m_bInputEnabled.load(); }
  bool IsOutputEnabled() const { return m_bOutputEnabled.load(); }

  // The sizes the device granted at the side's last configuration (frames).
  void GetCaptureSizes(snd_pcm_uframes_t& period, snd_pcm_uframes_t& buffer);
  void GetPlaybackSizes(snd_pcm_uframes_t& period, snd_pcm_uframes_t& buffer);

 private:
  // One direction's handle and parameter objects, guarded by its side's lock.
  struct SSide {
    snd_pcm_t* pPcm = nullptr;
    snd_pcm_hw_params_t* pHwParams = nullptr;
    snd_pcm_sw_params_t* pSwParams = nullptr;
    snd_pcm_uframes_t uPeriodSize = 0;
    snd_pcm_uframes_t uBufferSize = 0;
  };

  bool Open_Unprotected() REQUIRES(m_mtxOutput, m_mtxInput);
  bool OpenAudioIn_Unprotected() REQUIRES(m_mtxInput);
  bool OpenAudioOut_Unprotected() REQUIRES(m_mtxOutput);
  void CloseAudioIn_Unprotected() REQUIRES(m_mtxInput);
  void CloseAudioOut_Unprotected() REQUIRES(m_mtxOutput);
  // Opens, allocates and configures one side (the caller holds its lock).
  bool OpenSide(SSide& side, snd_pcm_stream_t eStream, const char* szName);
  static void CloseSide(SSide& side);
  bool SetHwParams(SSide& side, const char* szName);
  bool SetSwParams(SSide& side, snd_pcm_uframes_t uStartThreshold);
  // Recovery after a negative transfer result: 0 when the PCM may go on.
  static int Recover(snd_pcm_t* pPcm, int iError);

  std::atomic<int> m_iSampleRate{0};
  std::atomic<int> m_iChannels{0};
  std::atomic<int> m_iBytesPerSample{0};
  std::atomic<int> m_iBytesPerFrame{0};
  std::atomic<bool> m_bInitialized{false};
  std::atomic<bool> m_bInputEnabled{false};
  std::atomic<bool> m_bOutputEnabled{false};
  // Set while new parameters are applied; read without a lock.
  std::atomic<bool> m_bParametersChanging{false};

  CMutualExclusion m_mtxInput;
  CMutualExclusion m_mtxOutput;
  SSide m_Capture GUARDED_BY(m_mtxInput);
  SSide m_Playback GUARDED_BY(m_mtxOutput);
};
