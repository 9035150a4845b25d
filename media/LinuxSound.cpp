// CLinuxSound: opening, configuring, reading, writing and recovering the two
// PCM sides.
#include "media/LinuxSound.h"

#include <cerrno>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextLogger.h"
#include "platform/SoundDevice.h"

namespace {

// Runs capture and playback as two separate ALSA streams that share one setup path: open the
// handle, narrow and install the hardware parameters, then set when the stream starts and stops.
// Read and Write loop until the whole block has moved and pass errors other than -EAGAIN to
// Recover. Both refuse to work until SetParameters has stored a format and opened the enabled
// sides. Each side has its own mutex, and code that needs both takes the output lock before the
// input lock; the reverse order could deadlock. The format values are shared atomics, changed
// while both locks are held.
constexpr IBaseLogger::Severity kSoundSev2 = IBaseLogger::Warning;
constexpr IBaseLogger::Severity kSoundSev3 = IBaseLogger::Error;

// The three-byte case needs the packed format: S24_3LE takes 3 bytes per sample, so a stereo frame
// is 6 bytes and agrees with m_iBytesPerFrame, while S24_LE would take 4 per sample. For any other
// size eFormat is left unset and the caller must not use it.
bool FormatOfBytesPerSample(int iBytes, snd_pcm_format_t& eFormat) {
  switch (iBytes) {
    case 1: eFormat = SND_PCM_FORMAT_S8; return true;
    case 2: eFormat = SND_PCM_FORMAT_S16_LE; return true;
    case 3: eFormat = SND_PCM_FORMAT_S24_3LE; return true;
    case 4: eFormat = SND_PCM_FORMAT_S32_LE; return true;
    default: return false;
  }
}

void SleepMilliseconds(int iMs) { mu::SleepMS(iMs); }

}  // namespace

CLinuxSound::CLinuxSound() = default;

CLinuxSound::~CLinuxSound() {
  CMutexProtection lockOut(m_mtxOutput);
  CMutexProtection lockIn(m_mtxInput);
  CloseAudioIn_Unprotected();
  CloseAudioOut_Unprotected();
}

// CloseSide keeps the sizes, so a closed side still reports the last granted ones; both are 0
// until a first configuration succeeds.
void CLinuxSound::GetCaptureSizes(snd_pcm_uframes_t& period, snd_pcm_uframes_t& buffer) {
  CMutexProtection lock(m_mtxInput);
  period = m_Capture.uPeriodSize;
  buffer = m_Capture.uBufferSize;
}

void CLinuxSound::GetPlaybackSizes(snd_pcm_uframes_t& period, snd_pcm_uframes_t& buffer) {
  CMutexProtection lock(m_mtxOutput);
  period = m_Playback.uPeriodSize;
  buffer = m_Playback.uBufferSize;
}

bool CLinuxSound::SetParameters(int iSampleRate, int iChannels, int iBytesPerSample) {
  FUNC_STATE_ENTRY("LS::SetParams");
  if (iSampleRate == m_iSampleRate.load() && iChannels == m_iChannels.load() &&
      iBytesPerSample == m_iBytesPerSample.load())
    return true;
  // Raised before waiting for the locks, so that new Read and Write calls return at once. A
  // transfer already in its loop holds its side's lock and ends its block in the old format first.
  m_bParametersChanging.store(true);
  bool bResult;
  {
    CMutexProtection lockOut(m_mtxOutput);
    CMutexProtection lockIn(m_mtxInput);
    CloseAudioIn_Unprotected();
    CloseAudioOut_Unprotected();
    m_bInitialized.store(false);
    m_iSampleRate.store(iSampleRate);
    m_iChannels.store(iChannels);
    m_iBytesPerSample.store(iBytesPerSample);
    m_iBytesPerFrame.store(iChannels * iBytesPerSample);
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Creating sound device with %d channels and %d samples per second", iChannels, iSampleRate);
    bResult = Open_Unprotected();
    m_bInitialized.store(bResult);
  }
  m_bParametersChanging.store(false);
  return bResult;
}

bool CLinuxSound::Open() {
  CMutexProtection lockOut(m_mtxOutput);
  CMutexProtection lockIn(m_mtxInput);
  return Open_Unprotected();
}

bool CLinuxSound::Open_Unprotected() {
  m_mtxOutput.AssertHeld();
  m_mtxInput.AssertHeld();
  if (m_bInputEnabled.load() && !OpenAudioIn_Unprotected()) {
    CloseAudioIn_Unprotected();
    return false;
  }
  if (m_bOutputEnabled.load() && !OpenAudioOut_Unprotected()) {
    CloseAudioOut_Unprotected();
    return false;
  }
  return true;
}

void CLinuxSound::Close() {
  CMutexProtection lockOut(m_mtxOutput);
  CMutexProtection lockIn(m_mtxInput);
  CloseAudioIn_Unprotected();
  CloseAudioOut_Unprotected();
  m_bInitialized.store(false);
}

bool CLinuxSound::EnableInput(bool bEnable) {
  CMutexProtection lock(m_mtxInput);
  if (bEnable == m_bInputEnabled.load()) return true;
  // The flag keeps the request, not the outcome. Before the first SetParameters the sample size is
  // 0 and the open returns false, yet the flag stays set, so SetParameters opens the side once a
  // format is known.
  m_bInputEnabled.store(bEnable);
  if (!bEnable) {
    CloseAudioIn_Unprotected();
    return true;
  }
  return OpenAudioIn_Unprotected();
}

bool CLinuxSound::EnableOutput(bool bEnable) {
  CMutexProtection lock(m_mtxOutput);
  if (bEnable == m_bOutputEnabled.load()) return true;
  m_bOutputEnabled.store(bEnable);
  if (!bEnable) {
    CloseAudioOut_Unprotected();
    return true;
  }
  return OpenAudioOut_Unprotected();
}

bool CLinuxSound::RestartInput() {
  CMutexProtection lock(m_mtxInput);
  if (!m_bInputEnabled.load()) return true;
  CloseAudioIn_Unprotected();
  return OpenAudioIn_Unprotected();
}

bool CLinuxSound::RestartOutput() {
  CMutexProtection lock(m_mtxOutput);
  if (!m_bOutputEnabled.load()) return true;
  CloseAudioOut_Unprotected();
  return OpenAudioOut_Unprotected();
}

bool CLinuxSound::OpenAudioIn_Unprotected() {
  m_mtxInput.AssertHeld();
  if (!OpenSide(m_Capture, SND_PCM_STREAM_CAPTURE, "capture")) return false;
  return SetSwParams(m_Capture, kCaptureStartThreshold);
}

bool CLinuxSound::OpenAudioOut_Unprotected() {
  m_mtxOutput.AssertHeld();
  if (!OpenSide(m_Playback, SND_PCM_STREAM_PLAYBACK, "playback")) return false;
  // A threshold of the whole buffer means playback starts by itself only when the buffer has been
  // filled: 4800 frames at 48000 per second are 100 ms of sound before the first output.
  return SetSwParams(m_Playback, m_Playback.uBufferSize);
}

void CLinuxSound::CloseAudioIn_Unprotected() {
  m_mtxInput.AssertHeld();
  CloseSide(m_Capture);
}

void CLinuxSound::CloseAudioOut_Unprotected() {
  m_mtxOutput.AssertHeld();
  CloseSide(m_Playback);
}

// Creates only what the side lacks, so a repeated call after a failure goes on with the objects
// already held. On failure nothing is released here; the side keeps its objects until CloseSide.
bool CLinuxSound::OpenSide(SSide& side, snd_pcm_stream_t eStream, const char* szName) {
  FUNC_STATE_ENTRY("LS::OpenSide");
  int iErr;
  if (!side.pPcm) {
    iErr = plat::OpenSoundPcm(&side.pPcm, kDeviceName, eStream, 0);
    if (iErr < 0) {
      side.pPcm = nullptr;
      LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_open (%s): %d %s", szName, iErr, snd_strerror(iErr));
      return false;
    }
  }
  if (!side.pHwParams && (iErr = snd_pcm_hw_params_malloc(&side.pHwParams)) < 0) {
    side.pHwParams = nullptr;
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_hw_params_malloc (%s): %d %s", szName, iErr, snd_strerror(iErr));
    return false;
  }
  if (!side.pSwParams && (iErr = snd_pcm_sw_params_malloc(&side.pSwParams)) < 0) {
    side.pSwParams = nullptr;
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_sw_params_malloc (%s): %d %s", szName, iErr, snd_strerror(iErr));
    return false;
  }
  return SetHwParams(side, szName);
}

// Each pointer is cleared after its release, so closing twice does nothing more, and the null
// handle is what Read and Write test before a transfer.
void CLinuxSound::CloseSide(SSide& side) {
  if (side.pPcm) plat::CloseSoundPcm(side.pPcm);
  side.pPcm = nullptr;
  if (side.pHwParams) snd_pcm_hw_params_free(side.pHwParams);
  side.pHwParams = nullptr;
  if (side.pSwParams) snd_pcm_sw_params_free(side.pSwParams);
  side.pSwParams = nullptr;
}

// Starts from all configurations the device offers and narrows them call by call, so each setting
// limits the choices left for the next. Needs the side's handle and pHwParams, which OpenSide
// provides, and stores the sizes only when everything succeeded.
bool CLinuxSound::SetHwParams(SSide& side, const char* szName) {
  FUNC_STATE_ENTRY("LS::SetHwParams");
  snd_pcm_t* pPcm = side.pPcm;
  snd_pcm_hw_params_t* pParams = side.pHwParams;
  int iErr = snd_pcm_hw_params_any(pPcm, pParams);
  if (iErr < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_hw_params_any (%s): %d %s", szName, iErr, snd_strerror(iErr));
    return false;
  }
  if ((iErr = snd_pcm_hw_params_set_access(pPcm, pParams, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_hw_params_set_access (%s): %d %s", szName, iErr, snd_strerror(iErr));
    return false;
  }
  snd_pcm_format_t eFormat;
  // Also refuses the initial 0, so a side cannot be configured before SetParameters has stored a
  // format.
  if (!FormatOfBytesPerSample(m_iBytesPerSample.load(), eFormat)) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Invalid bytes per sample = %d", m_iBytesPerSample.load());
    return false;
  }
  if ((iErr = snd_pcm_hw_params_set_format(pPcm, pParams, eFormat)) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_hw_params_set_format (%s): %d %s", szName, iErr, snd_strerror(iErr));
    return false;
  }
  unsigned int uRate = static_cast<unsigned int>(m_iSampleRate.load());
  if ((iErr = snd_pcm_hw_params_set_rate_near(pPcm, pParams, &uRate, nullptr)) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_hw_params_set_rate_near (%s): %d %s", szName, iErr, snd_strerror(iErr));
    return false;
  }
  if ((iErr = snd_pcm_hw_params_set_channels(pPcm, pParams, static_cast<unsigned int>(m_iChannels.load()))) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_hw_params_set_channels (%s): %d %s", szName, iErr, snd_strerror(iErr));
    return false;
  }
  // These ranges go to the log only. They are read after format, rate and channels were set, so
  // they show what the device allows for this format.
  snd_pcm_uframes_t uMin = 0, uMax = 0;
  int iDir = 0;
  snd_pcm_hw_params_get_period_size_min(pParams, &uMin, &iDir);
  snd_pcm_hw_params_get_period_size_max(pParams, &uMax, &iDir);
  LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "PCM %s period size min=%ld max=%ld", szName, static_cast<long>(uMin), static_cast<long>(uMax));
  snd_pcm_hw_params_get_buffer_size_min(pParams, &uMin);
  snd_pcm_hw_params_get_buffer_size_max(pParams, &uMax);
  LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "PCM %s buffer size min=%ld max=%ld", szName, static_cast<long>(uMin), static_cast<long>(uMax));

  snd_pcm_uframes_t uPeriod = kWantedPeriodFrames;
  iDir = 0;
  if ((iErr = snd_pcm_hw_params_set_period_size_near(pPcm, pParams, &uPeriod, &iDir)) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_hw_params_set_period_size_near (%s): %d %s", szName, iErr, snd_strerror(iErr));
    return false;
  }
  if (uPeriod != kWantedPeriodFrames)
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Failed to set buffer size (%d) , got (%d) on %s\n", static_cast<int>(kWantedPeriodFrames),
             static_cast<int>(uPeriod), kDeviceName);

  unsigned int uBufferTime = 0;
  iDir = 0;
  iErr = snd_pcm_hw_params_get_buffer_time(pParams, &uBufferTime, &iDir);
  LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Sound %s buffer time is now set to %d (status=%d)", szName, static_cast<int>(uBufferTime), iErr);
  // Buffer time is in microseconds: 16384 frames at 48000 per second last 341333, above the limit
  // of 100000, so the nearest possible time to 100000 (4800 frames) is asked for. The period is
  // fixed by then, so the result has to fit it and may differ from the wanted time.
  if (uBufferTime > kMaxBufferTimeUs) {
    unsigned int uWanted = kMaxBufferTimeUs;
    iDir = 0;
    if ((iErr = snd_pcm_hw_params_set_buffer_time_near(pPcm, pParams, &uWanted, &iDir)) < 0) {
      LogTextMessageF(mu::g_ptlTextLogger, kSoundSev3, "Error in %s: snd_pcm_hw_params_set_buffer_time_near (%s): %d %s",
               "bool CLinuxSound::SetHwParams(SSide&, const char*)", szName, iErr, snd_strerror(iErr));
      return false;
    }
    iDir = 0;
    iErr = snd_pcm_hw_params_get_buffer_time(pParams, &uBufferTime, &iDir);
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Sound %s buffer time was set to %d (status=%d)", szName, static_cast<int>(uBufferTime), iErr);
  }
  // Installs the narrowed configuration. ALSA also prepares the stream here, which is why no
  // separate snd_pcm_prepare follows an open.
  if ((iErr = snd_pcm_hw_params(pPcm, pParams)) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev3, "Error in %s: snd_pcm_hw_params (%s): %d %s",
             "bool CLinuxSound::SetHwParams(SSide&, const char*)", szName, iErr, snd_strerror(iErr));
    return false;
  }
  snd_pcm_uframes_t uGrantedPeriod = 0, uGrantedBuffer = 0;
  iDir = 0;
  snd_pcm_hw_params_get_period_size(pParams, &uGrantedPeriod, &iDir);
  snd_pcm_hw_params_get_buffer_size(pParams, &uGrantedBuffer);
  // With one period filling the whole buffer, the device and the program would have no separate
  // parts to work on, so such a grant is refused; 1024 of 4096 frames, for example, leaves four
  // periods.
  if (uGrantedPeriod == uGrantedBuffer) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Can't use period size equal to buf size (%lu == %lu)\n", static_cast<unsigned long>(uGrantedPeriod),
             static_cast<unsigned long>(uGrantedBuffer));
    return false;
  }
  // Set before SetSwParams runs, since it takes its thresholds from these sizes; after a refusal
  // above they still hold the previous grant.
  side.uPeriodSize = uGrantedPeriod;
  side.uBufferSize = uGrantedBuffer;
  return true;
}

bool CLinuxSound::SetSwParams(SSide& side, snd_pcm_uframes_t uStartThreshold) {
  FUNC_STATE_ENTRY("LS::SetSwParams");
  snd_pcm_t* pPcm = side.pPcm;
  snd_pcm_sw_params_t* pParams = side.pSwParams;
  int iErr = snd_pcm_sw_params_current(pPcm, pParams);
  if (iErr < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_sw_params_current: %d %s", iErr, snd_strerror(iErr));
    return false;
  }
  if ((iErr = snd_pcm_sw_params_set_avail_min(pPcm, pParams, side.uPeriodSize)) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_sw_params_set_avail_min: %d %s", iErr, snd_strerror(iErr));
    return false;
  }
  if ((iErr = snd_pcm_sw_params_set_start_threshold(pPcm, pParams, uStartThreshold)) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_sw_params_set_start_threshold %d: %d %s", static_cast<int>(uStartThreshold), iErr,
             snd_strerror(iErr));
    return false;
  }
  // The stream stops when the whole buffer is empty in playback or full in capture. The next
  // transfer then gets -EPIPE, which Recover answers with a prepare.
  if ((iErr = snd_pcm_sw_params_set_stop_threshold(pPcm, pParams, side.uBufferSize)) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_sw_params_set_stop_threshold %d: %d %s", static_cast<int>(side.uBufferSize), iErr,
             snd_strerror(iErr));
    return false;
  }
  if ((iErr = snd_pcm_sw_params(pPcm, pParams)) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_sw_params: %d %s", iErr, snd_strerror(iErr));
    return false;
  }
  return true;
}

// Returns 0 when the caller may repeat the transfer. A suspended stream takes both steps:
// -ESTRPIPE is resumed, then turned into -EPIPE and prepared. An overrun or underrun goes straight
// to the prepare, and any other code, such as -ENODEV, is returned unchanged and negative.
int CLinuxSound::Recover(snd_pcm_t* pPcm, int iError) {
  LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Recovering from underrun: err=%d\n", iError);
  if (iError == -ESTRPIPE) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Calling snd_pcm_resume");
    int iErr = snd_pcm_resume(pPcm);
    if (iErr != 0) LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_resume: %d %s", iErr, snd_strerror(iErr));
    // -EAGAIN means the device is still suspended, so resume is repeated every 10 ms for as long
    // as that answer comes.
    while (iErr == -EAGAIN) {
      SleepMilliseconds(10);
      LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Calling snd_pcm_resume again");
      iErr = snd_pcm_resume(pPcm);
      if (iErr != 0) LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_resume: %d %s", iErr, snd_strerror(iErr));
    }
    iError = -EPIPE;  // prepared as after an overrun, whatever resume said
  }
  if (iError == -EPIPE) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Calling snd_pcm_prepare");
    const int iErr = snd_pcm_prepare(pPcm);
    if (iErr < 0) {
      LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "snd_pcm_prepare: %d %s", iErr, snd_strerror(iErr));
      return iErr;
    }
    return 0;
  }
  LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Unknown sound error: %d %s", iError, snd_strerror(iError));
  return iError;
}

int CLinuxSound::Read(unsigned char* pBuffer, int iBytes) {
  FUNC_STATE_ENTRY("LS::Read");
  if (m_bParametersChanging.load()) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Read: changing sound parameters.");
    return 0;
  }
  // Held until the block ends, so closing or reconfiguring capture waits for it, while Write goes
  // on under the other lock.
  CMutexProtection lock(m_mtxInput);
  if (!m_bInitialized.load() || !m_bInputEnabled.load()) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Read: Sound is disabled.");
    return 0;
  }
  if (!m_Capture.pPcm) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Read: Input sound is null.");
    return 0;
  }
  const int iFrameBytes = m_iBytesPerFrame.load();
  if (!pBuffer || iFrameBytes <= 0) return 0;
  // The division drops a partial frame: 1001 bytes at 4 bytes per frame give 250 frames, and the
  // last byte of the buffer stays untouched.
  snd_pcm_uframes_t uLeft = static_cast<snd_pcm_uframes_t>(iBytes / iFrameBytes);
  unsigned char* pPos = pBuffer;
  while (uLeft > 0) {
    const snd_pcm_sframes_t iRead = plat::ReadSoundPcm(m_Capture.pPcm, pPos, uLeft);
    if (iRead == -EAGAIN || iRead == 0) {
      LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "iSamplesRead == -EAGAIN");
      SleepMilliseconds(10);
      continue;
    }
    if (iRead < 0) {
      if (Recover(m_Capture.pPcm, static_cast<int>(iRead)) < 0) {
        // The block cannot be completed: reopen the capture for the next
        // read, and fail this one.
        CloseAudioIn_Unprotected();
        OpenAudioIn_Unprotected();
        return 0;
      }
      // The recovered stream goes on at the same position, so the block is still filled, but the
      // sound lost in the overrun is missing inside it.
      continue;
    }
    if (static_cast<snd_pcm_uframes_t>(iRead) < uLeft)
      LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "%s: samples toread=%d read=%d", "Read", static_cast<int>(uLeft), static_cast<int>(iRead));
    // A short read only advances the position: 600 of 1000 frames at 4 bytes move pPos by 2400
    // bytes and leave 400 frames to read.
    pPos += iRead * iFrameBytes;
    uLeft -= static_cast<snd_pcm_uframes_t>(iRead);
  }
  return 1;
}

bool CLinuxSound::Write(const unsigned char* pBuffer, int iBytes) {
  FUNC_STATE_ENTRY("LS::Write");
  if (m_bParametersChanging.load()) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Write: changing sound parameters.");
    return false;
  }
  CMutexProtection lock(m_mtxOutput);
  if (!m_bInitialized.load() || !m_bOutputEnabled.load()) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Write: Sound is disabled.");
    return false;
  }
  if (!m_Playback.pPcm) {
    LogTextMessageF(mu::g_ptlTextLogger, kSoundSev2, "Write: Output sound is null.");
    return false;
  }
  const int iFrameBytes = m_iBytesPerFrame.load();
  if (iFrameBytes <= 0) return false;
  snd_pcm_uframes_t uLeft = static_cast<snd_pcm_uframes_t>(iBytes / iFrameBytes);
  // Stands before the null check, so an empty block succeeds even with a null pointer.
  if (uLeft < 1) return true;
  if (!pBuffer) return false;
  const unsigned char* pPos = pBuffer;
  while (uLeft > 0) {
    const snd_pcm_sframes_t iWritten = snd_pcm_writei(m_Playback.pPcm, pPos, uLeft);
    if (iWritten == -EAGAIN) continue;
    if (iWritten < 0) {
      // A failed recovery ends the block with part of it possibly played. Unlike Read, this does
      // not reopen the side; RestartOutput does.
      if (Recover(m_Playback.pPcm, static_cast<int>(iWritten)) < 0) return false;
      continue;
    }
    pPos += iWritten * iFrameBytes;
    uLeft -= static_cast<snd_pcm_uframes_t>(iWritten);
  }
  return true;
}
