// CRevarazAudioStream: the reader and encode threads, the stream's start and
// the width conversion of wide captures.
#include "media/RevarazAudioStream.h"

#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextLogger.h"
#include "media/CodecEngineHold.h"
#include "media/MediaPacket.h"
#include "media/MediaWriter.h"
#include "messaging/hub/HubMediaDistribution.h"
#include "records/CaptureDeviceStatus.h"

namespace {

// Two threads turn microphone PCM into AAC packets. ThreadMain sleeps on m_evWake until a channel
// is wanted, then InternalStart opens the encoders, sizes the blocks and starts EncodeSound, and
// the read loop fills the ring that EncodeSound empties through EncodeBlock into the media writer.
// Start, Stop, Restart and Close only set atomic flags, which both loops check between blocks.
// Every pass ends in FreeTemporaryResources, which waits for the encode thread, so the next start
// may rewrite m_Shape and reopen the encoders without a competing user.
constexpr unsigned long kReadFailureWaitMs = 100;
constexpr unsigned long long kAllocationReportIntervalUs = 10000000;

constexpr IBaseLogger::Severity kAudioSev2 = IBaseLogger::Warning;
constexpr IBaseLogger::Severity kAudioSev3 = IBaseLogger::Error;

// One little-endian signed sample of 3 or 4 bytes, as 64 bits.
int64_t WideSample(const unsigned char* p, int iBytes) {
  // The bytes are joined from the highest down, then the sign is applied by hand because the value
  // sits in a wider integer. The bytes 00 00 80 give 0x800000; bit 23 is set, so 0x1000000 is
  // subtracted and the result is -8388608.
  int64_t llValue = 0;
  for (int i = iBytes - 1; i >= 0; --i) llValue = (llValue << 8) | p[i];
  const int iBits = 8 * iBytes;
  if (llValue & (int64_t{1} << (iBits - 1))) llValue -= int64_t{1} << iBits;
  return llValue;
}

// The result serves as the precision of "%.*s" in the log calls, so a null ring gives 0 and prints
// nothing.
int RingState(CSafeStreamBuffer* pRing, char* szText, int iSize) {
  if (!pRing) {
    szText[0] = 0;
    return 0;
  }
  return pRing->PrintState(szText, iSize, "Audio input buffer");
}

}  // namespace

CRevarazAudioStream::CRevarazAudioStream() : m_EncodeThread(this, &CRevarazAudioStream::EncodeSound) {
  // The array has no initialiser in the class, and before C++20 a default-constructed atomic holds
  // no defined value, so each flag is stored here.
  for (std::atomic<bool>& b : m_abChannelEnabled) b.store(false);
  m_evWake.Reset();
  m_pEncoderDone->Reset();
}

CRevarazAudioStream::~CRevarazAudioStream() {
  LogTextMessageF(mu::g_ptlTextLogger, kAudioSev2, "Audio: freeing permanent resources.");
  // The ring and the encoders outlive single streams: FreeTemporaryResources leaves them in place
  // for the next start, and they go only here.
  m_pInputRing.Reset();
  m_HubReference.Assign(nullptr);
  m_pIdentification.reset();
  for (std::unique_ptr<CRevarazAACEncoder>& pEncoder : m_apEncoders) pEncoder.reset();
}

void CRevarazAudioStream::SetEnv(CCaptureDeviceStatus* pStatus, CMutualExclusion* pCodecMutex, CCodecEngine* pEngine,
                                 CRevarazSound* pSound, CMediaWriter* pWriter, IHubMediaDistribution* pHub) {
  m_pStatus = pStatus;
  m_pCodecMutex = pCodecMutex;
  m_pEngine = pEngine;
  m_pSound = pSound;
  m_pWriter = pWriter;
  m_HubReference.Assign(pHub);
  // Copied once, so that EncodeBlock can stamp packets without touching the status record from the
  // encode thread.
  m_iDeviceID = pStatus ? pStatus->m_iDeviceID : 0;
  // The pointers are already stored at this point; a null sound device makes InternalStart return
  // false on each later attempt.
  if (!pSound) {
    LogTextMessageF(mu::g_ptlTextLogger, kAudioSev3, "Error in %s: parameter error: sound device not defined",
        "void CRevarazAudioStream::SetEnv(CCaptureDeviceStatus*, CMutualExclusion*, CCodecEngine*, CRevarazSound*, "
        "CMediaWriter*, IHubMediaDistribution*)");
    return;
  }
  CMutexProtection lock(m_mtxReport);
  m_iInputBytesPerSample = pSound->GetBytesPerSample();
}

void CRevarazAudioStream::SetupAudioIdentificationAlgorithms() {
  if (!m_pIdentification) m_pIdentification.reset(new CAudioIdentification);
}

bool CRevarazAudioStream::StartThreads() {
  // Reset before the thread exists, since a reset afterwards could wipe out the signal of a reader
  // that ended quickly.
  m_pReaderDone->Reset();
  // Taken before the start because the new thread may run to its Release() before StartThread
  // returns here; a failed start gives it back.
  AddRef();  // the running reader's
  if (!StartThread("Read HW Sound", nullptr, nullptr)) {
    Release();
    return false;
  }
  m_bReaderStarted.store(true);
  return true;
}

bool CRevarazAudioStream::WaitForThreads(unsigned long ulMilliseconds) {
  // Without a started reader nothing would signal the event, and the wait would run its full time.
  if (!m_bReaderStarted.load()) return true;
  const std::shared_ptr<CWinEvent> pDone = m_pReaderDone;
  return pDone->Wait(ulMilliseconds);
}

void CRevarazAudioStream::Start(int iChannel) {
  if (iChannel < 0 || iChannel >= kMaxAudioChannels) return;
  // The old value separates a new channel from a repeated call. With channel 0 running, Start(1)
  // requests a restart so that InternalStart opens the second encoder, while a second Start(0)
  // changes nothing.
  const bool bWasEnabled = m_abChannelEnabled[iChannel].exchange(true);
  m_bAudioWanted.store(true);
  if (!m_bRunning.load()) {
    // The flag is set before the signal. The other way round, the reader could wake, reset the
    // event, still see false and sleep on with no further signal coming.
    m_bRunning.store(true);
    m_evWake.Signal();
  } else if (!bWasEnabled) {
    m_bRestartRequested.store(true);
  }
}

void CRevarazAudioStream::Stop(int iChannel) {
  if (iChannel < 0 || iChannel >= kMaxAudioChannels) return;
  m_abChannelEnabled[iChannel].store(false);
  // The stream ends only with its last channel. While the other one stays enabled, two-channel
  // operation goes on and EncodeBlock skips the stopped side.
  if (m_abChannelEnabled[0].load() || m_abChannelEnabled[1].load()) return;
  m_bAudioWanted.store(false);
  if (m_bRunning.exchange(false)) m_evWake.Signal();
}

void CRevarazAudioStream::Restart(int /*iChannel*/) {
  // m_bRunning stays true, so the reader leaves its read loop and goes straight into
  // InternalStart, and the encode thread works on until the ring yields no more blocks. After Stop
  // or Close it leaves at its next check of m_bRunning instead.
  if (m_bRunning.load()) m_bRestartRequested.store(true);
}

void CRevarazAudioStream::Close() {
  m_bRunning.store(false);
  // A reader that sees m_bRunning false before this store may go to wait once more; the signal
  // that follows both stores wakes it. The flag is not cleared again, so closing is final.
  m_bCloseRequested.store(true);
  m_evWake.Signal();
}

bool CRevarazAudioStream::HasEnabledEncoder() const {
  return m_abChannelEnabled[0].load() || m_abChannelEnabled[1].load();
}

int CRevarazAudioStream::ResourcesReport(char* szBuffer, int iSize) const {
  if (!szBuffer || iSize < 1) return 0;
  // The reader creates the ring and the encoders under this lock, so the report can't meet a
  // pointer that is just being set.
  CMutexProtection lock(m_mtxReport);
  int iLength = snprintf(szBuffer, static_cast<size_t>(iSize),
                         "Audio input: sr=%d sc=%d ne=%d eibl=%d ibl=%d inbps=%d inchs=%d bs=%d\r\n", m_iSampleRate,
                         m_iChannelsPerEncoder, m_iAudioChannels, m_iEncoderInputBlockLength, m_iInputBlockLength,
                         m_iInputBytesPerSample, m_iInputChannels, m_iSamplesPerBlock);
  if (iLength < 0) return 0;
  // snprintf returns the length it wanted, not what it stored. With iSize 64 and 90 characters
  // wanted, 63 are in the buffer, and nothing can be appended.
  if (iLength >= iSize) return iSize - 1;
  if (m_pInputRing) iLength += m_pInputRing->PrintState(szBuffer + iLength, iSize - iLength, "Audio input buffer");
  for (const std::unique_ptr<CRevarazAACEncoder>& pEncoder : m_apEncoders)
    if (pEncoder && iLength < iSize - 1) iLength += pEncoder->Report(szBuffer + iLength, iSize - iLength);
  return iLength;
}

int CRevarazAudioStream::ThreadMain(void*) {
  FUNC_STATE_ENTRY("RAS::ThMain");
  const char* szStage = "start";
  FUNC_STATE_PARAM(szStage);
  m_bReaderRunning.store(true);
  unsigned long long ullLastAllocationReport = 0;
  bool bAllocationReported = false;
  for (;;) {
    if (m_bCloseRequested.load()) break;
    while (!m_bRunning.load()) {
      szStage = "Wait";
      m_evWake.Wait(INFINITE_TIMEOUT);
      // Reset comes before the flags are checked: a request made later leaves the event signalled
      // for the next wait, and one made earlier is seen in the flags.
      m_evWake.Reset();
      // This break leaves only the waiting loop; the same test after it leaves the thread's main
      // loop.
      if (m_bCloseRequested.load()) break;
    }
    if (m_bCloseRequested.load()) break;
    szStage = "start stream";
    // Cleared before the start, not after it, so that a restart requested while InternalStart runs
    // is kept and ends the read loop at once.
    m_bRestartRequested.store(false);
    if (!InternalStart()) {
      // A failed start puts the reader back to waiting for the next Start instead of retrying in a
      // tight loop.
      m_bRunning.store(false);
      FreeTemporaryResources();
      if (m_pSound) m_pSound->EnableInput(false);
      continue;
    }
    szStage = "read";
    CSafeStreamBuffer* pRing = m_pInputRing.Get();
    const int iBlock = m_Shape.iInputBlockLength;
    while (m_bRunning.load() && !m_bRestartRequested.load()) {
      void* pBlock = pRing->AllocateBlock(iBlock);
      if (!pBlock) {
        const unsigned long long ullNow = mu::GetTimestamp();
        // A full ring is tried again every millisecond, but logged at the first failure and then
        // at most once in 10000000 us, which is 10 s. The flag lets the first failure through
        // whatever the clock says.
        if (!bAllocationReported || ullNow - ullLastAllocationReport >= kAllocationReportIntervalUs) {
          char szState[256];
          const int iState = RingState(pRing, szState, sizeof szState);
          LogTextMessageF(mu::g_ptlTextLogger, kAudioSev2, "Audio input buffer allocation failure. size=%d\r\n%.*s", iBlock, iState, szState);
          ullLastAllocationReport = ullNow;
          bAllocationReported = true;
        }
        mu::SleepMS(1);
        continue;
      }
      if (!m_pSound->Read(static_cast<unsigned char*>(pBlock), iBlock)) {
        // The allocated block must go back to the ring even though it holds no sound; committing 0
        // bytes keeps it from the encoder.
        pRing->CommitWrittenBlock(pBlock, 0, iBlock);
        LogTextMessageF(mu::g_ptlTextLogger, kAudioSev3, "Error in %s: Sound Read Failure.", "int CRevarazAudioStream::ThreadMain(void*)");
        // Waiting on the event rather than sleeping lets Stop or Close cut the pause short. The
        // break then leaves m_bRunning as it is, so a stream still wanted is started anew, sound
        // input included.
        m_evWake.Wait(kReadFailureWaitMs);
        m_evWake.Reset();
        break;
      }
      // A block read after every channel stopped is not queued.
      const int iCommit = m_bAudioWanted.load() ? iBlock : 0;
      if (!pRing->CommitWrittenBlock(pBlock, iCommit, iBlock)) {
        char szState[256];
        const int iState = RingState(pRing, szState, sizeof szState);
        LogTextMessageF(mu::g_ptlTextLogger, kAudioSev3, "Error in %s: Failed to commit written block of size %d - %.*s",
            "int CRevarazAudioStream::ThreadMain(void*)", iBlock, iState, szState);
      }
      mu::ThreadContextSwitch("Read HW Sound");
    }
    szStage = "end stream";
    FreeTemporaryResources();
    m_pSound->EnableInput(false);
  }
  szStage = "closing";
  FreeTemporaryResources();
  m_bReaderRunning.store(false);
  // Release() may destroy this object, so the event is kept by a local pointer and no member is
  // touched from there on.
  const std::shared_ptr<CWinEvent> pDone = m_pReaderDone;
  Release();  // the running reader's
  pDone->Signal();
  return 0;
}

// Enables the input, opens an encoder for each enabled channel, derives the block sizes and starts
// the encode thread. On false the input may already be on and encoders open; ThreadMain then
// cleans up and disables the input.
bool CRevarazAudioStream::InternalStart() {
  FUNC_STATE_ENTRY("RAS::IStart");
  if (!m_pSound || !m_pStatus) return false;
  CCaptureDeviceStatus copy;
  const CCaptureDeviceStatus* pStatus = m_pStatus;
  if (m_fnCopyStatus) {
    m_fnCopyStatus(copy);
    pStatus = &copy;
  }
  int iSampleRate = 0, iChannelsPerEncoder = 1, iAudioChannels = 0;
  if (!pStatus->m_vAudioChannels.empty()) {
    // The sample rate and sub-channel count of channel 0 apply to every encoder; only the bit rate
    // is read per channel.
    iSampleRate = pStatus->GetAudioChannelSampleRate(0);
    iChannelsPerEncoder = pStatus->GetNumberOfAudioSubChannels(0);
  }
  iAudioChannels = static_cast<int>(pStatus->m_vAudioChannels.size());
  if (iAudioChannels > kMaxAudioChannels) iAudioChannels = kMaxAudioChannels;
  const int iInputChannels = m_pSound->GetNumChannels();
  const int iInputBytesPerSample = m_pSound->GetBytesPerSample();
  if (!m_pSound->EnableInput(true)) return false;

  int iEncoderBlock = 0;
  bool bAnyOpened = false;
  for (int i = 0; i < iAudioChannels; ++i) {
    if (!m_abChannelEnabled[i].load()) continue;
    const int iBitRate = pStatus->GetAudioBitrate(i);
    {
      CMutexProtection lock(m_mtxReport);
      if (!m_apEncoders[i]) m_apEncoders[i].reset(new CRevarazAACEncoder);
    }
    LogTextMessageF(mu::g_ptlTextLogger, kAudioSev2, "Audio Stream Start iChannels=%d iSampleRate=%d iBitRate=%d.", iChannelsPerEncoder, iSampleRate,
        iBitRate);
    bool bOpened;
    {
      CCodecEngineHold hold(m_pCodecMutex);
      // The codec engine is taken before m_mtxReport, and both are held while the encoder opens,
      // so a report never sees it half open.
      hold.Take();
      CMutexProtection lock(m_mtxReport);
      bOpened = m_apEncoders[i]->Open(m_pEngine ? m_pEngine->GetHandle() : nullptr, iChannelsPerEncoder, 2,
                                      iSampleRate, iBitRate);
    }
    if (bOpened) {
      // One opened encoder is enough to go on, and the last one opened sets the block length for
      // all.
      bAnyOpened = true;
      iEncoderBlock = m_apEncoders[i]->GetInputBufferSize();
    }
  }
  if (!bAnyOpened) {
    LogTextMessageF(mu::g_ptlTextLogger, kAudioSev3, "Error in %s: Failed to open any audio encoder", "bool CRevarazAudioStream::InternalStart()");
    return false;
  }

  SBlockShape shape;
  shape.iAudioChannels = iAudioChannels;
  shape.iEncoderInputBlockLength = iEncoderBlock;
  shape.iSamplesPerBlock = iEncoderBlock / 2;
  shape.iInputBytesPerSample = iInputBytesPerSample;
  // The encoder takes 2-byte samples, so its block is scaled to the device's width and channel
  // count. For 2048 encoder bytes with one channel each, a stereo device with 2-byte samples needs
  // 2048 * 2 * 2 / (1 * 2) = 4096 bytes, or 1024 samples per side. The product is formed in 64
  // bits to keep it from overflowing.
  shape.iInputBlockLength =
      static_cast<int>(static_cast<long long>(iEncoderBlock) * iInputBytesPerSample * iInputChannels /
                       (static_cast<long long>(iChannelsPerEncoder) * 2));
  // A block longer than the ring could never be allocated, and a length of 0 would leave the
  // reader nothing to read.
  if (shape.iInputBlockLength < 1 || shape.iInputBlockLength > kInputRingSize) {
    LogTextMessageF(mu::g_ptlTextLogger, kAudioSev3, "Error in %s: Invalid input block length %d", "bool CRevarazAudioStream::InternalStart()",
        shape.iInputBlockLength);
    return false;
  }
  m_Shape = shape;
  if (iAudioChannels > 1) m_vMonoBlock.assign(static_cast<size_t>(shape.iSamplesPerBlock) * 2, 0);
  {
    CMutexProtection lock(m_mtxReport);
    m_iSampleRate = iSampleRate;
    m_iChannelsPerEncoder = iChannelsPerEncoder;
    m_iAudioChannels = iAudioChannels;
    m_iEncoderInputBlockLength = iEncoderBlock;
    m_iInputBlockLength = shape.iInputBlockLength;
    m_iInputBytesPerSample = iInputBytesPerSample;
    m_iInputChannels = iInputChannels;
    m_iSamplesPerBlock = shape.iSamplesPerBlock;
    if (!m_pInputRing) {
      CSafeStreamBuffer* pRing = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>;
      m_pInputRing.Reset(pRing);
      if (!pRing->SetBufferSize(kInputRingSize)) {
        // Dropping the unusable ring makes the next start create a new one instead of reusing it.
        m_pInputRing.Reset();
        return false;
      }
    } else {
      m_pInputRing->Reset();
    }
  }
  m_iPacketCounter = 0;
  // Event and reference are prepared before the thread starts, as in StartThreads, because the
  // encode thread may finish at any time after that.
  m_pEncoderDone->Reset();
  AddRef();  // the running encoder's
  if (!m_EncodeThread.StartThread("Encode Sound", nullptr, nullptr)) {
    Release();
    return false;
  }
  m_bEncodeThreadStarted.store(true);
  m_iStartCount.fetch_add(1);
  return true;
}

void CRevarazAudioStream::FreeTemporaryResources() {
  CSafeStreamBuffer* pRing = m_pInputRing.Get();
  if (pRing) {
    LogTextMessageF(mu::g_ptlTextLogger, kAudioSev2, "Audio input: ending stream.");
    // The end must be marked before the wait: an encode thread blocked on an empty ring would
    // otherwise never finish, and the reader would wait for it without limit.
    pRing->SetEndOfStream();
    // The exchange allows one wait per started encode thread. ThreadMain calls this method again
    // when closing, and that second call passes straight through.
    if (m_bEncodeThreadStarted.exchange(false)) {
      LogTextMessageF(mu::g_ptlTextLogger, kAudioSev2, "Audio input: waiting for encoder.");
      const std::shared_ptr<CWinEvent> pDone = m_pEncoderDone;
      pDone->Wait(INFINITE_TIMEOUT);
    }
  }
  // Cleared only after the wait, as EncodeBlock writes into this buffer.
  m_vMonoBlock.clear();
}

void CRevarazAudioStream::EncodeSound(void*) {
  FUNC_STATE_ENTRY("RAS::Encode");
  CSafeStreamBuffer* pRing = m_pInputRing.Get();
  const SBlockShape shape = m_Shape;
  {
    // The inner scope ends the hold on the codec engine before the reader is told that this thread
    // is done.
    CCodecEngineHold hold(m_pCodecMutex);
    while (m_bRunning.load()) {
      int iSize = 0;
      void* pBlock = pRing->GetBlockToRead(iSize);
      if (!pBlock || iSize <= 0) {
        LogTextMessageF(mu::g_ptlTextLogger, kAudioSev2, "Audio encoder buffer empty - stopping thread");
        break;
      }
      if (iSize < shape.iInputBlockLength) {
        char szState[256];
        const int iState = RingState(pRing, szState, sizeof szState);
        LogTextMessageF(mu::g_ptlTextLogger, kAudioSev3, "Error in %s: Invalid size available: %d - %.*s", "void CRevarazAudioStream::EncodeSound(void*)",
            iSize, iState, szState);
        // The short piece is consumed whole; left in the ring, it would be offered again on the
        // next pass.
        pRing->CommitReadBlock(pBlock, iSize);
        continue;
      }
      EncodeBlock(static_cast<unsigned char*>(pBlock), m_iPacketCounter++, hold);
      // Only one block is consumed even when iSize was larger; the rest comes with the next pass.
      if (!pRing->CommitReadBlock(pBlock, shape.iInputBlockLength)) {
        char szState[256];
        const int iState = RingState(pRing, szState, sizeof szState);
        LogTextMessageF(mu::g_ptlTextLogger, kAudioSev3, "Error in %s: Failed to commit read block of size %d - %.*s",
            "void CRevarazAudioStream::EncodeSound(void*)", shape.iInputBlockLength, iState, szState);
      }
      hold.AfterItem(pRing->GetReadQueueLength() > 0);
    }
  }
  const std::shared_ptr<CWinEvent> pDone = m_pEncoderDone;
  Release();  // the running encoder's
  pDone->Signal();
}

void CRevarazAudioStream::EncodeBlock(unsigned char* pBlock, int iPacketNumber, CCodecEngineHold& hold) {
  const SBlockShape& shape = m_Shape;
  // One packet is filled for the block and reused, so in two-channel operation both sides carry
  // the same number and timestamp and differ in channel and data.
  SMediaPacket packet;
  packet.iDeviceID = m_iDeviceID;
  packet.eChannelType = SCT_AUDIO;
  packet.iChannel = 0;
  packet.iPacketNumber = iPacketNumber;
  packet.dwFlags = MPF_WHOLE_UNIT;
  packet.ullTimestamp = mu::GetTimestamp();
  packet.dwDestinations = 0;
  hold.Take();
  if (shape.iAudioChannels <= 1) {
    if (shape.iEncoderInputBlockLength < shape.iInputBlockLength)
      ConvertAudioBufferBytesPerSample(pBlock, shape.iSamplesPerBlock, shape.iInputBytesPerSample);
    unsigned char* pFrame = nullptr;
    const int iBytes = m_apEncoders[0] ? m_apEncoders[0]->Write(pBlock, shape.iEncoderInputBlockLength, &pFrame) : 0;
    // The classifier gets the samples after the width conversion, and gets them even when the
    // encoder returned no frame.
    if (m_pIdentification)
      m_pIdentification->AudioProcessing(reinterpret_cast<short*>(pBlock), static_cast<short>(shape.iSamplesPerBlock));
    // Stop may have come while the block was being encoded; its frame is then dropped.
    if (!m_bRunning.load()) return;
    if (iBytes > 0 && m_pWriter) {
      packet.pData = pFrame;
      packet.iDataLength = iBytes;
      m_pWriter->PutBoth(QT_AUDIO, &packet);
    }
    return;
  }
  // Two channels: each encoder gets one side of the stereo block.
  const int16_t* pStereo = reinterpret_cast<const int16_t*>(pBlock);
  int16_t* pMono = reinterpret_cast<int16_t*>(m_vMonoBlock.data());
  const int iMonoSamples = static_cast<int>(m_vMonoBlock.size() / 2);
  for (int iChannel = 0; iChannel < kMaxAudioChannels; ++iChannel) {
    if (!m_abChannelEnabled[iChannel].load() || !m_apEncoders[iChannel] || !m_apEncoders[iChannel]->IsOpen()) continue;
    // Stereo samples alternate, so channel 0 takes samples 0, 2, 4 and channel 1 takes 1, 3, 5.
    for (int i = 0; i < iMonoSamples; ++i) pMono[i] = pStereo[2 * i + iChannel];
    unsigned char* pFrame = nullptr;
    const int iBytes = m_apEncoders[iChannel]->Write(pMono, iMonoSamples * 2, &pFrame);
    if (m_bRunning.load() && iBytes > 0 && m_pWriter) {
      packet.iChannel = iChannel;
      packet.pData = pFrame;
      packet.iDataLength = iBytes;
      m_pWriter->PutBoth(QT_AUDIO, &packet);
    }
  }
}

void CRevarazAudioStream::ConvertAudioBufferBytesPerSample(unsigned char* pBlock, int iSamples, int iBytesPerSample) {
  if (iBytesPerSample != 3 && iBytesPerSample != 4) {
    LogTextMessageF(mu::g_ptlTextLogger, kAudioSev2, "Invalid number of input bytes per sample: %d", iBytesPerSample);
    return;
  }
  // 64-bit values: the smallest 32-bit sample cannot be negated in 32.
  int64_t llMax = 0, llMin = 0;
  for (int i = 0; i < iSamples; ++i) {
    const int64_t llSample = WideSample(pBlock + static_cast<size_t>(i) * iBytesPerSample, iBytesPerSample);
    if (llSample > llMax) llMax = llSample;
    if (llSample < llMin) llMin = llSample;
  }
  // One bit stands for the sign, and one is added for each power of two not above the peak. A peak
  // of 1000 passes the limits 1 to 512, ten of them, and logs 11 bits; silence logs 1.
  int iBits = 1;
  for (int64_t llLimit = 1; llLimit <= llMax || llLimit <= -llMin; llLimit *= 2) ++iBits;
  LogTextMessageF(mu::g_ptlTextLogger, kAudioSev2, "Audio: used bits=%d", iBits);
  for (int i = 0; i < iSamples; ++i) {
    const unsigned char* pSample = pBlock + static_cast<size_t>(i) * iBytesPerSample;
    // The shrinking runs forward in place: with 3-byte samples, sample 1 is read from bytes 4 and
    // 5 and written to bytes 2 and 3, so writing never reaches samples still to be read. The low
    // bits are cut off, turning 0x123456 into 0x1234.
    const unsigned char aUpper[2] = {pSample[iBytesPerSample - 2], pSample[iBytesPerSample - 1]};
    std::memcpy(pBlock + static_cast<size_t>(i) * 2, aUpper, 2);
  }
}
