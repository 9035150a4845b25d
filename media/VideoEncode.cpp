// The "Encode Video" thread: frames into access units for the writer.
#include "media/VideoEncode.h"

#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextLogger.h"
#include "media/CodecEngine.h"
#include "media/EdmaResizer.h"
#include "media/VideoEncodeHost.h"
#include "messaging/hub/HubServices.h"
#include "records/CaptureDeviceConfiguration.h"

namespace {

// Turns captured frames into encoded access units on a thread of its own, with up to two encoders
// per channel: a broadcast entry and a recording entry. ThreadMain takes a frame from the source
// queue, ProcessFrame does motion detection, stills and overlay text on it, and Encode fills a
// buffer from the free queue and passes it to the writer. Calls from other threads mostly leave
// flags and counters that the encode thread picks up at its next frame. The channel array is
// guarded by m_mtxChannels, and InitializeEncoders rebuilds the encoder settings from the device.
// Initialize and SetQueues have to come before the thread starts.
void LogError(const char* szFormat, const char* szFunction) {
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, szFormat, szFunction);
}

// Halves a size to a multiple of 16 (rounded up).
int32_t HalfTo16(int32_t iSize) { return (iSize / 2 + 15) & ~15; }

}  // namespace

// ---- SVideoEncoderEntry ----

bool SVideoEncoderEntry::InitializeEncoder() {
  // Also used to reopen: FixDimensions calls it after a size change and SetEncoderParameters after
  // new settings. The stream variables start over each time, while the CVideoEncoder object is
  // created once and kept.
  FUNC_STATE_ENTRY("VEE::InitEnc");
  m_params.CalculateInternalParameters();
  m_vars.ResetStreamVars();
  // Until output is seen again, Encode bypasses decimation, so a freshly opened encoder gets every
  // eligible frame.
  m_bHasOutput = false;
  m_iFramesSinceOpen = 0;
  // The failure counter runs on across opens. Remembering its value here lets ResizeAndEncode log
  // just the first failure after this open.
  m_iResizeFailuresAtOpen = m_iResizeFailures.load();
  if (!m_pEncoder) m_pEncoder.reset(new CVideoEncoder(m_hEngine, m_pCodecEngineLock));
  m_bEncoderOpened = m_pEncoder->Open(m_params);
  if (!m_bEncoderOpened) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to create video encoder: %d %s",
                    "bool SVideoEncoderEntry::InitializeEncoder()", m_params.m_iChannelIndex, m_params.m_szName);
  }
  m_resizeAttrs.colorSpace = plat::ColorSpace_YUV420PSEMI;
  // The last value is the line length. It equals the width because the luma plane has one byte per
  // pixel and the resized picture is packed without padding.
  m_resizeAttrs.dim = plat::BufferGfx_Dimensions{0, 0, m_params.m_iWidth, m_params.m_iHeight, m_params.m_iWidth};
  if (m_params.m_bDecimation && m_params.m_iFrameRate > 0) m_decimate.Initialize(m_params.m_iFrameRate);
  return m_bEncoderOpened;
}

// Keeps the encoder object and the parameters, so a later InitializeEncoder can open it again.
// With m_bEncoderOpened false, Encode skips the entry.
void SVideoEncoderEntry::CloseEncoder() {
  FUNC_STATE_ENTRY("VEE::ClEnc");
  if (m_pEncoder) m_pEncoder->Close();
  m_bEncoderOpened = false;
}

// Has a side effect: a true answer under decimation also books the frame as processed, so ask once
// per frame.
bool SVideoEncoderEntry::IsSendFrame() {
  if (!m_params.m_bDecimation) return true;
  if (!m_decimate.IsTimeToProcessFrame()) return false;
  m_decimate.FrameProcessed();
  return true;
}

// Fits the encoder to what the resizer can deliver, which is the captured size halved a whole
// number of times. The ratios are worked out afresh for each frame. A difference from the
// configured size is written into m_params and reopens the encoder, so the next frame of the same
// size finds nothing to change.
bool SVideoEncoderEntry::FixDimensions(plat::Buffer_Handle hBuffer) {
  FUNC_STATE_ENTRY("VEE::FxDim");
  if (!hBuffer) {
    LogError("Error in %s: no buffer.", "bool SVideoEncoderEntry::FixDimensions(Buffer_Handle)");
    return false;
  }
  plat::BufferGfx_Dimensions dim{};
  if (plat::Buffer_getType(hBuffer) != plat::Buffer_Type_GRAPHICS || plat::BufferGfx_getDimensions(hBuffer, &dim) != 0) {
    LogError("Error in %s: no graphics buffer.", "bool SVideoEncoderEntry::FixDimensions(Buffer_Handle)");
    return false;
  }
  int32_t iWidth = dim.width;
  int32_t iHeight = dim.height;
  m_iWidthRatio = 1;
  m_iHeightRatio = 1;
  // Halving stops within 16 pixels of the target or below it. With a 1920x1088 frame and a 640x480
  // target, the width goes 1920, 960, 480 and the height 1088, 544, 272, so both ratios are 4 and
  // the encoder becomes 480x272. For a 1080 target, a height of 1088 is not halved and the encoder
  // height becomes 1088.
  while (iWidth > m_params.m_iWidth + 16) {
    iWidth = HalfTo16(iWidth);
    m_iWidthRatio *= 2;
  }
  while (iHeight > m_params.m_iHeight + 16) {
    iHeight = HalfTo16(iHeight);
    m_iHeightRatio *= 2;
  }
  bool bChanged = false;
  if (iWidth != m_params.m_iWidth) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Changing channel %d:%s encoder width from %d to %d",
                    m_params.m_iChannelIndex, m_params.m_szName, m_params.m_iWidth, iWidth);
    m_params.m_iWidth = iWidth;
    bChanged = true;
  }
  if (iHeight != m_params.m_iHeight) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Changing channel %d:%s encoder height from %d to %d",
                    m_params.m_iChannelIndex, m_params.m_szName, m_params.m_iHeight, iHeight);
    m_params.m_iHeight = iHeight;
    bChanged = true;
  }
  // A failed reopening still returns true here. It shows in m_bEncoderOpened, which
  // ResizeAndEncode tests next.
  if (bChanged) InitializeEncoder();
  return true;
}

// Encodes the captured buffer directly when both ratios are 1, otherwise a reduced copy.
// FixDimensions must have run for this frame, since it sets the ratios and the size used here.
// False means that nothing was encoded into the item.
bool SVideoEncoderEntry::ResizeAndEncode(plat::Buffer_Handle hBuffer, SCapturedVideoFrameEntry* pFrame,
                                         SVideoWriterData* pItem, int iMaxWidth, int iMaxHeight) {
  FUNC_STATE_ENTRY("VidEnc::Enc");
  const char* szStage = "start";
  FUNC_STATE_PARAM(szStage);
  if (!m_bEncoderOpened || !m_pEncoder) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video encoder not initialized!");
    return false;
  }
  ++m_iFramesSinceOpen;
  if (m_iWidthRatio == 1 && m_iHeightRatio == 1) {
    szStage = "process direct encoding";
    return m_pEncoder->Encode(hBuffer, pFrame, pItem);
  }
  if (!m_pResizeBuffer) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Missing encoder resize buffer!");
    return false;
  }
  // The resize buffer is shared by the entries of every channel, so it is created at the first
  // need and sized for the largest capture image, not for this entry. YUV 4:2:0 takes one and a
  // half bytes per pixel: 1920 x 1088 x 3 / 2 = 3133440 bytes.
  if (m_pResizeBuffer->IsEmpty()) {
    const int32_t iSize = iMaxWidth * iMaxHeight * 3 / 2;
    if (!m_pResizeBuffer->Initialize(iSize, *plat::BufferGfx_getBufferAttrs(&m_resizeAttrs))) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "Failed to create resize buffer for video encoder with size %d", iSize);
      return false;
    }
  }
  // Set again for every frame, because another entry with a different size may have used the
  // shared buffer last.
  plat::BufferGfx_setColorSpace(m_pResizeBuffer->GetHandle(), plat::ColorSpace_YUV420PSEMI);
  m_pResizeBuffer->SetDimensions(m_resizeAttrs.dim);
  // Logs the ratios once per open instead of for every frame.
  if (m_iFramesSinceOpen == 1) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "EDMA Resize 420SP ratio width %d height %d",
                    m_iWidthRatio, m_iHeightRatio);
  }
  szStage = "execute image resize";
  if (!m_pResizer || !m_pResizer->Resize420SP(hBuffer, m_pResizeBuffer->GetHandle(), m_iWidthRatio, m_iHeightRatio)) {
    // Nothing was written into the resize buffer: encoding it would send an
    // old or black picture as this frame. Logged once per open, all counted.
    if (m_iResizeFailures.fetch_add(1) == m_iResizeFailuresAtOpen)
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video buffer resize failed.");
    return false;
  }
  szStage = "process video encoder on resized image";
  // The plane pointers belong to the full-size captured picture, not to the resized one being
  // encoded, so they are cleared for the call. They are put back because the same frame goes on to
  // the recording entry and then back to capture.
  uint8_t* pLuma = pFrame->pLumaData;
  const uintptr_t pChroma = pFrame->pChromaData;
  pFrame->pLumaData = nullptr;
  pFrame->pChromaData = 0;
  const bool bResult = m_pEncoder->Encode(m_pResizeBuffer->GetHandle(), pFrame, pItem);
  pFrame->pLumaData = pLuma;
  pFrame->pChromaData = pChroma;
  return bResult;
}

// ---- CVideoEncode ----

CVideoEncode::CVideoEncode() : m_pJpeg(new CJpeg()) {
  m_stillImageAttrs.colorSpace = plat::ColorSpace_YUV420P;
  // No thread runs yet, so the ended event starts out signalled. StartEncodeThread resets it.
  m_evThreadEnded.Signal();
}

// The encode thread must have ended before this, as it uses the queues and channels that are
// released here.
CVideoEncode::~CVideoEncode() { FreeResources(); }

// The channel array is built last, because its entries copy the engine handle, codec lock and
// resizer set above it.
void CVideoEncode::Initialize(CMutualExclusion* pCodecEngineLock, CCodecEngine* pEngine, IVideoEncodeDevice* pDevice,
                              IVideoCaptureStreams* pStreams, CEdmaResizer* pResizer, bool bDecimation) {
  m_pCodecEngineLock = pCodecEngineLock;
  m_hEngine = pEngine ? pEngine->GetHandle() : nullptr;
  m_pDevice = pDevice;
  m_pStreams = pStreams;
  m_pResizer = pResizer;
  m_bDecimation = bDecimation;
  InitVideoChannelsVector();
}

// Two loops meet here: captured frames come from pSource and go back through pReturn, while empty
// output buffers come from pFreeBuffers and leave filled through pEncodedData.
void CVideoEncode::SetQueues(IFifo<SCapturedVideoFrameEntry*>* pReturn, IFifo<SCapturedVideoFrameEntry*>* pSource,
                             IFifo<SVideoWriterData*>* pEncodedData, IFifo<plat::Buffer_Handle>* pFreeBuffers) {
  m_pFrameReturn = pReturn;
  m_pFrameSource = pSource;
  m_pEncodedData = pEncodedData;
  m_pFreeBuffers = pFreeBuffers;
}

// Rebuilds the channel array when the configured channel count differs from the current one, and
// returns the count. An unchanged count leaves the entries with their encoders and settings; a
// rebuild starts them all from scratch, and a count of zero or less drops the array.
int CVideoEncode::InitVideoChannelsVector() {
  FUNC_STATE_ENTRY("VidEnc::IVCV");
  const int iCount = m_pDevice ? m_pDevice->GetDeviceConfig().m_iNumVideoChannels : 0;
  if (iCount == m_iNumChannels.load()) return iCount;
  CMutexProtection lock(m_mtxChannels);
  m_pChannels.reset(iCount > 0 ? new SEncoderChannelVariables[static_cast<size_t>(iCount)] : nullptr);
  for (int c = 0; c < iCount; ++c) {
    for (SVideoEncoderEntry& entry : m_pChannels[static_cast<size_t>(c)].m_aEntries) {
      entry.m_pResizer = m_pResizer;
      entry.m_pResizeBuffer = &m_resizeBuffer;
      entry.m_hEngine = m_hEngine;
      entry.m_pCodecEngineLock = m_pCodecEngineLock;
    }
  }
  m_iNumChannels = iCount;
  return iCount;
}

// Brings every channel's two encoders in line with the device's configuration and the stream's
// current targets. It runs on the encode thread for a parameter change and after a still image.
// Locks are taken in the order codec engine, then channels.
void CVideoEncode::InitializeEncoders() {
  FUNC_STATE_ENTRY("VidEnc::InitEncs");
  // Stands in when no codec engine lock was given, so that the guard below has something to lock.
  CMutualExclusion dummy;
  CMutexProtection codecLock(m_pCodecEngineLock ? *m_pCodecEngineLock : dummy);
  // Takes m_mtxChannels itself and may replace the array, so it comes before the lock and before
  // any entry is referenced.
  InitVideoChannelsVector();
  if (!m_pDevice) return;
  CMutexProtection lock(m_mtxChannels);
  // The maxima are read once, while the width is still zero, and then kept. The shared resize
  // buffer and the still image buffer are sized from them.
  if (m_iMaxWidth == 0) {
    if (m_pDevice->IsInputStreamsMode()) {
      m_iMaxWidth = 1920;
      m_iMaxHeight = 1088;
      m_iMaxFrameRate = 30;
    } else {
      m_pDevice->GetDeviceConfig().GetMaxImageParameters(m_iMaxWidth, m_iMaxHeight, m_iMaxFrameRate);
    }
    m_iMaxBitrate = m_pDevice->GetDeviceConfig().m_iMaxVideoBitrate;
  }
  CStickyPtr<IStreamingMap> pMap = m_pStreams ? m_pStreams->GetStreamingMap() : CStickyPtr<IStreamingMap>();
  const int iDeviceID = m_pDevice->GetDeviceID();
  for (int c = 0; c < m_iNumChannels.load(); ++c) {
    SEncoderChannelVariables& channel = m_pChannels[static_cast<size_t>(c)];
    SVideoEncoderEntry& remote = channel.m_aEntries[MSD_BROADCAST];
    SVideoEncoderEntry& local = channel.m_aEntries[MSD_RECORDING];
    CStickyScope scope;
    SStreamSource source;
    source.m_iDeviceID = iDeviceID;
    source.m_eChannelType = SCT_VIDEO;
    source.m_iChannelIndex = c;
    IMediaStream* pStream = pMap ? pMap->GetMediaStream(source, scope) : nullptr;
    channel.m_motionDetect.Initialize(m_pDevice->GetMotionDetectionHost(), c);
    remote.m_vars.m_iChannelIndex = c;
    local.m_vars.m_iChannelIndex = c;
    remote.m_vars.m_iDestination = MSD_BROADCAST;
    local.m_vars.m_iDestination = MSD_RECORDING;
    const bool bSingle = m_pDevice->IsSingleVideoChannelEncoder(c);
    // Without a media stream nobody takes the output, so both entries are switched off and their
    // encoders closed below.
    if (!pStream) {
      if (remote.m_params.IsEnabled() || local.m_params.IsEnabled())
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video Encoding: No media stream.");
      remote.m_params.DisableAll();
      local.m_params.DisableAll();
    } else if (bSingle) {
      // In single mode the broadcast entry does the work for both destinations and the recording
      // entry is off. The test serves the log line, so repeated calls in the same mode stay quiet.
      const bool bAlready = !local.m_params.IsEnabled() && remote.m_params.IsEnabled();
      if (!bAlready)
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Channel %d video encoding: single encoder mode.", c);
      local.m_params.DisableAll();
      remote.m_params.EnableAll();
    } else {
      CStreamTargetsVector vTargets;
      pStream->GetTargets(vTargets);
      int iLocal = 0;
      int iRemote = 0;
      // A target of type STT_UNDEFINED counts as local, any other type as remote. One undefined
      // target and two others give iLocal = 1 and iRemote = 2, so both encoders run; with
      // undefined targets alone, the broadcast entry is disabled.
      for (const SStreamTarget& target : vTargets) (target.m_eType == STT_UNDEFINED ? iLocal : iRemote)++;
      const bool bLocal = iLocal > 0;
      const bool bRemote = iRemote > 0;
      const bool bChanged = local.m_params.m_bFeedsLocal != bLocal || local.m_params.m_bFeedsRemote ||
                            remote.m_params.m_bFeedsRemote != bRemote || remote.m_params.m_bFeedsLocal;
      local.m_params.m_bFeedsLocal = bLocal;
      local.m_params.m_bFeedsRemote = false;
      remote.m_params.m_bFeedsRemote = bRemote;
      remote.m_params.m_bFeedsLocal = false;
      if (bChanged)
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Channel %d video encoding: local=%d remote=%d", c,
                        bLocal ? 1 : 0, bRemote ? 1 : 0);
    }
    remote.m_vars.Enable(remote.m_params);
    local.m_vars.Enable(local.m_params);
    // Atomic copies of the enabled state for the feedback status, the report and IsEntryEnabled.
    remote.m_bEnabled = remote.m_params.IsEnabled();
    local.m_bEnabled = local.m_params.IsEnabled();
    if (!remote.m_params.IsEnabled()) remote.CloseEncoder();
    if (!local.m_params.IsEnabled()) local.CloseEncoder();
    if (pStream) {
      m_pDevice->StartMediaFeedbackSession();
      {
        // The encoders are about to be reopened, so the frame rate measurement starts a new
        // period.
        CMutexProtection feedbackLock(m_mtxFeedback);
        m_feedbackTimer.StartTimer();
      }
      SetEncoderParameters("local", c, MSD_RECORDING);
      SetEncoderParameters(bSingle ? "general" : "remote", c, MSD_BROADCAST);
    }
  }
}

// Collects one entry's settings from the device and opens its encoder. The caller holds
// m_mtxChannels and has set the entry's enabled flags; a disabled entry is left as it is.
void CVideoEncode::SetEncoderParameters(const char* szName, int iChannel, EMediaStreamDestination eDestination) {
  FUNC_STATE_ENTRY("VidEnc::SEP");
  SVideoEncoderEntry& entry = m_pChannels[static_cast<size_t>(iChannel)].m_aEntries[eDestination];
  SVideoEncoderParams& params = entry.m_params;
  if (!params.IsEnabled()) return;
  params.m_bDecimation = m_bDecimation;
  int iWidth = 0;
  int iHeight = 0;
  m_pDevice->GetVideoImageSize(iChannel, eDestination, iWidth, iHeight);
  // A quarter turn exchanges width and height: 90 and 270 degrees give the odd values 1 and 3,
  // while 0 and 180 give 0 and 2 and keep the size.
  if (m_pDevice->GetDeviceConfig().m_iVideoRotation == 1 && (m_pDevice->GetVideoFrameRotation(iChannel) / 90) % 2 != 0)
    std::swap(iWidth, iHeight);
  params.m_iWidth = iWidth;
  params.m_iHeight = iHeight;
  params.m_iBitrate = m_pDevice->GetVideoBitrate(iChannel, eDestination);
  params.m_iFrameRate = m_pDevice->GetVideoFrameRate(iChannel, eDestination);
  params.m_iMaxFrameRate = m_pDevice->GetVideoMaxFrameRate(iChannel, eDestination);
  params.m_iCaptureMaxWidth = m_iMaxWidth;
  params.m_iCaptureMaxHeight = m_iMaxHeight;
  params.m_iCaptureMaxFrameRate = m_iMaxFrameRate;
  params.m_iMaxBitrate = m_iMaxBitrate;
  params.m_iChannelIndex = iChannel;
  params.m_bInterlaced = m_pDevice->IsInterlacedChannel(iChannel, false);
  params.m_szName = szName;
  params.m_bPeriodicIDR = mu::StringToBool(m_pDevice->GetVideoEncoderControlValue(iChannel, eDestination, 0));
  // Remembered so that SetEncoderControlValue can tell a real change from a repeated value.
  entry.m_bPeriodicIDRApplied = params.m_bPeriodicIDR;
  // Works on the size, bitrate and frame rate, so it has to follow their assignment and precede
  // the opening of the encoder.
  params.ChangeImageSizeToFitBitrateFramerate();
  if (m_pDevice->IsInputStreamsMode()) params.ChangeImageSizeToDisableHD();
  entry.InitializeEncoder();
}

// The entries stay enabled and keep their parameters. EncodeCaptureBufferToJPG relies on this to
// bring them back with InitializeEncoders.
void CVideoEncode::CloseEncoders() {
  CMutexProtection lock(m_mtxChannels);
  for (int c = 0; c < m_iNumChannels.load(); ++c)
    for (SVideoEncoderEntry& entry : m_pChannels[static_cast<size_t>(c)].m_aEntries) entry.CloseEncoder();
}

// ---- Requests ----

void CVideoEncode::ChangeParams(int iGeneration) {
  // The generation is stored before the flag, so the encode thread that sees the flag also finds
  // the new generation. Frames still queued with another generation are then dropped by Encode.
  m_iParamsGeneration = iGeneration;
  m_bParamsChanged = true;
}

// Leaves a request that Encode takes at the entry's next encoded frame. Several requests before
// that frame count as one.
void CVideoEncode::RefreshEncoder(int iChannel, EMediaStreamDestination eDestination) {
  CMutexProtection lock(m_mtxChannels);
  if (!IsValidChannel(iChannel) || eDestination < MSD_BROADCAST || eDestination > MSD_RECORDING) return;
  m_pChannels[static_cast<size_t>(iChannel)].m_aEntries[eDestination].m_bRefreshRequested = true;
}

// Control 0, the periodic IDR switch, is the one control accepted. The value is compared but not
// stored: SetEncoderParameters reads it from the device again, so the device must already report
// the new value. True means accepted, even if nothing changed.
bool CVideoEncode::SetEncoderControlValue(int iChannel, EMediaStreamDestination eDestination, int iControl,
                                          const std::wstring& wsValue) {
  CMutexProtection lock(m_mtxChannels);
  if (!IsValidChannel(iChannel) || iControl != 0 || eDestination < MSD_BROADCAST || eDestination > MSD_RECORDING)
    return false;
  const bool bValue = mu::StringToBool(wsValue);
  if (bValue != m_pChannels[static_cast<size_t>(iChannel)].m_aEntries[eDestination].m_bPeriodicIDRApplied.load())
    m_bParamsChanged = true;
  return true;
}

void CVideoEncode::DisableCurrentStreamOutput(int iChannel, EMediaStreamDestination eDestination) {
  CMutexProtection lock(m_mtxChannels);
  if (!IsValidChannel(iChannel) || eDestination < MSD_BROADCAST || eDestination > MSD_RECORDING) return;
  // Encode stamps each item with this code, so items made before the call carry a different code
  // from those made after it.
  ++m_pChannels[static_cast<size_t>(iChannel)].m_aEntries[eDestination].m_vars.m_iOutputEnableCode;
}

// ProcessFrame serves the request at the channel's next valid frame, because the still is made
// from the buffer in hand at that moment.
void CVideoEncode::SetSendSMSImage(int iChannel) {
  CMutexProtection lock(m_mtxChannels);
  if (IsValidChannel(iChannel)) m_pChannels[static_cast<size_t>(iChannel)].m_bSendSMSImage = true;
}

// ---- The thread ----

bool CVideoEncode::StartEncodeThread() {
  // The state is set before the thread starts, so that a waiter finds a running thread and an
  // event not yet signalled. A failed start undoes this, or WaitForThreadEnd would wait for a
  // thread that does not exist.
  m_evThreadEnded.Reset();
  m_bThreadRunning = true;
  m_bStopped = false;
  if (StartThread("Encode Video", nullptr, nullptr)) return true;
  m_bThreadRunning = false;
  m_evThreadEnded.Signal();
  return false;
}

// True at once when no thread runs; otherwise the result of waiting for the event that ThreadMain
// signals as its last step.
bool CVideoEncode::WaitForThreadEnd(unsigned long ulMilliseconds) {
  if (!m_bThreadRunning.load()) return true;
  return m_evThreadEnded.Wait(ulMilliseconds);
}

// Handles one frame at a time until stopped. The stop flag is tested after the queue's Get has
// returned, so a frame already taken is still processed and returned before the thread leaves.
int CVideoEncode::ThreadMain(void*) {
  FUNC_STATE_ENTRY("VidEnc::thMain");
  const char* szStage = "Wait for capture (beginning)";
  FUNC_STATE_PARAM(szStage);
  int iNumFrames = 0;
  FUNC_STATE_PARAM(iNumFrames);
  // m_bStopped was cleared by StartEncodeThread: clearing it here would lose
  // a Stop that came before this thread got going.
  for (;;) {
    SCapturedVideoFrameEntry* pFrame = nullptr;
    if (!m_pFrameSource || !m_pFrameSource->Get(&pFrame)) {
      szStage = "sleep after handle capture get failure";
      if (m_pDevice) {
        // Pauses between failed attempts, so that a missing or failing source does not make this
        // loop spin.
        m_pDevice->WaitForTermination(1000);
      } else {
        mu::SleepMS(10);
      }
      if (m_bStopped.load()) break;
      continue;
    }
    ++iNumFrames;
    szStage = "process captured frame";
    ProcessFrame(pFrame);
    szStage = "Return buf to capture";
    // The frame goes back whether or not it was encoded; a frame kept here would be lost to
    // capture.
    if (m_pFrameReturn) m_pFrameReturn->Put(pFrame);
    m_hCapBuf = nullptr;
    szStage = "Wait for capture";
    if (m_bStopped.load()) break;
  }
  szStage = "Send eos";
  if (m_pEncodedData) {
    // The marker follows the items through the same queue, so the writer meets it after the frames
    // already sent. It is recognised by its address and is not an item from an entry's pool.
    SVideoWriterData* pMarker = static_cast<SVideoWriterData*>(const_cast<void*>(m_pEndOfStreamMarker));
    if (m_pEncodedData->Put(pMarker) != 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Error on sending buffer to writer thread %d",
                      "virtual unsigned int CVideoEncode::ThreadMain(void*)", -1);
    }
  }
  m_bThreadRunning = false;
  m_evThreadEnded.Signal();
  return 0;
}

// Runs the per-frame steps in a fixed order: pending parameter changes, motion detection, still
// image, overlay text, then the two encodings. Motion detection and stills thus work on the
// picture before the text is drawn, while both encoders see the text.
void CVideoEncode::ProcessFrame(SCapturedVideoFrameEntry* pFrame) {
  FUNC_STATE_ENTRY("VidEnc::PrFr");
  int iChIndex = pFrame ? pFrame->iChannel : -1;
  FUNC_STATE_PARAM(iChIndex);
  const char* szStage = "start";
  FUNC_STATE_PARAM(szStage);
  if (!pFrame) return;
  // EncodeCaptureBufferToJPG takes its picture from this member; ThreadMain clears it once the
  // frame has been returned.
  m_hCapBuf = pFrame->hBuffer;
  const plat::Buffer_Handle hCapBuf = pFrame->hBuffer;
  m_llFrameTime = static_cast<long long>(pFrame->ullCaptureTime ? pFrame->ullCaptureTime : mu::GetTimestamp());
  // Several changes since the last frame are served by one pass. This comes before the channel
  // check because the number of channels may change with it.
  if (m_bParamsChanged.exchange(false)) {
    ++m_iNumParamChanges;
    szStage = "Chg Params";
    InitializeEncoders();
  }
  if (!IsValidChannel(iChIndex) || !hCapBuf || !m_pDevice) return;
  SEncoderChannelVariables& channel = m_pChannels[static_cast<size_t>(iChIndex)];
  szStage = "Get buffer dimensions";
  plat::BufferGfx_Dimensions dim{};
  plat::BufferGfx_getDimensions(hCapBuf, &dim);
  uint8_t* pLuma = pFrame->pLumaData ? pFrame->pLumaData : reinterpret_cast<uint8_t*>(plat::Buffer_getUserPtr(hCapBuf));
  const bool bMotion = m_pDevice->IsDetectingVisualMotion(iChIndex);
  if (bMotion) {
    szStage = "Detect motion";
    channel.m_motionDetect.SetParams(dim.width, dim.height, dim.lineLength);
    channel.m_motionDetect.Run(pLuma);
    if (channel.m_motionDetect.IsNotifyRequired()) SendSMSImage("Motion_");
  } else if (m_bMotionDetectionWasOn) {
    channel.m_motionDetect.ResetDetectionParams();
  }
  if (channel.m_bSendSMSImage.exchange(false)) {
    szStage = "Send Image SMS";
    SendSMSImage("Image_");
  }
  if (m_pDevice->IsDisplayingFrameText(iChIndex)) {
    // The text is drawn straight into the captured luma plane. The length is capped at
    // FRAME_TEXT_CHARS, in case the device reports more than the buffer holds.
    const int iLength = m_pDevice->GetFrameText(iChIndex, m_wszFrameText, FRAME_TEXT_CHARS);
    m_frameText.SetImageResolution(dim.width, dim.height, dim.lineLength);
    if (iLength > 0) m_frameText.DrawString(pLuma, m_wszFrameText, iLength < FRAME_TEXT_CHARS ? iLength : FRAME_TEXT_CHARS);
  }
  m_bMotionDetectionWasOn = bMotion;
  szStage = "Encode frame";
  // Encode clears bOddField for an interlaced entry. If the broadcast entry is interlaced and the
  // recording one is not, a woven odd-field frame would reach the second call looking like the
  // other field and be skipped, so the value is put back between the calls.
  const bool bOddField = pFrame->bOddField;
  Encode(channel.m_aEntries[MSD_BROADCAST], pFrame);
  pFrame->bOddField = bOddField;
  Encode(channel.m_aEntries[MSD_RECORDING], pFrame);
  pFrame->bOddField = bOddField;
}

// Decides whether this entry encodes the frame, then passes one item with one output buffer to the
// writer. The tests that drop a frame come before the output buffer is taken, so those exits have
// nothing to give back.
void CVideoEncode::Encode(SVideoEncoderEntry& entry, SCapturedVideoFrameEntry* pFrame) {
  FUNC_STATE_ENTRY("VidEnc::Enc");
  const char* szStage = "Check generation";
  FUNC_STATE_PARAM(szStage);
  const int iGeneration = m_iParamsGeneration.load();
  // The frame was captured under other image size parameters than the current ones, so it is
  // dropped for this entry.
  if (pFrame->iParamsGeneration != iGeneration) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Image size parameters changed (changes=%d) - image will not be encoded (changes=%d).", iGeneration,
                    pFrame->iParamsGeneration);
    return;
  }
  if (!entry.m_params.IsEnabled() || !entry.m_bEncoderOpened) return;
  szStage = "Check Field";
  // A progressive entry takes a woven frame just on its odd field, so the pair is not encoded
  // twice. An interlaced entry takes both and has the field mark cleared.
  if (!entry.m_params.m_bInterlaced) {
    if (pFrame->bWovenFields && !pFrame->bOddField) return;
  } else {
    pFrame->bOddField = false;
  }
  szStage = "Check time";
  // The order matters: before the first output IsSendFrame is not called at all, so the decimator
  // neither drops nor books these frames.
  if (entry.m_bHasOutput && !entry.IsSendFrame()) return;
  szStage = "Check Dimensions";
  {
    // FixDimensions may change the size and reopen the encoder, while GetEntrySize and
    // ResourcesReport read the same fields from other threads under this lock.
    CMutexProtection lock(m_mtxChannels);
    if (!entry.FixDimensions(pFrame->hBuffer)) return;
  }
  if (entry.m_bRefreshRequested.exchange(false) && entry.m_pEncoder) entry.m_pEncoder->SetParametersChanged();
  szStage = "Get output buffer";
  plat::Buffer_Handle hOutput = nullptr;
  // From here on hOutput must either reach the writer inside an item or return to the free queue,
  // or the buffer is lost to later frames.
  if (!m_pFreeBuffers || !m_pFreeBuffers->Get(&hOutput) || !hOutput) {
    LogError("Error in %s: Failed to get buffer from writer thread.",
             "void CVideoEncode::Encode(SVideoEncoderEntry&, SCapturedVideoFrameEntry*)");
    return;
  }
  {
    // Counted after a buffer was obtained, so frames dropped for want of one show up as a
    // shortfall in GetFrameRateFeedbackStatus. The count is shared with that method, hence the
    // lock.
    CMutexProtection lock(entry.m_vars.m_mtx);
    ++entry.m_vars.m_iFrameCount;
  }
  szStage = "Request writer data";
  SVideoWriterData* pItem = entry.m_pool.Allocate(&entry.m_vars, hOutput);
  if (!pItem) {
    LogError("Error in %s: Failed to allocate writer data.",
             "void CVideoEncode::Encode(SVideoEncoderEntry&, SCapturedVideoFrameEntry*)");
    // The buffer is not lost: it goes back for the next frame.
    m_pFreeBuffers->Put(hOutput);
    return;
  }
  pItem->m_iOutputEnableCode = entry.m_vars.m_iOutputEnableCode.load();
  // Both entries get the time ProcessFrame set for this frame, so the broadcast and recording
  // copies carry the same timestamp.
  pItem->m_llTimestamp = m_llFrameTime;
  szStage = "Resize and Encode";
  // A failed encoding leaves the buffer empty, so none of an earlier
  // frame's bytes go out again.
  plat::Buffer_setNumBytesUsed(hOutput, 0);
  // The result is not needed here: after a failure the item still goes to the writer with an empty
  // buffer.
  entry.ResizeAndEncode(pFrame->hBuffer, pFrame, pItem, m_iMaxWidth, m_iMaxHeight);
  // The encoder has produced its first unit, so decimation applies from the next frame on.
  if (entry.m_vars.GetNALUnitCount() > 0) entry.m_bHasOutput = true;
  szStage = "Pass writer data";
  const int iResult = m_pEncodedData ? m_pEncodedData->Put(pItem) : -1;
  // The writer did not take the item, so both parts are released here: the item to its pool and
  // the buffer to the free queue. A missing queue counts as a failure too.
  if (iResult != 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Error on sending buffer to writer thread %d",
                    "void CVideoEncode::Encode(SVideoEncoderEntry&, SCapturedVideoFrameEntry*)", iResult);
    pItem->Free();
    m_pFreeBuffers->Put(hOutput);
  }
}

// Sums over both entries of every channel, disabled ones included. Reopening an encoder keeps its
// count; rebuilding the channel array starts again from zero.
int CVideoEncode::GetResizeFailures() {
  CMutexProtection lock(m_mtxChannels);
  int iFailures = 0;
  for (int c = 0; c < m_iNumChannels.load(); ++c) {
    for (const SVideoEncoderEntry& entry : m_pChannels[static_cast<size_t>(c)].m_aEntries)
      iFailures += entry.m_iResizeFailures.load();
  }
  return iFailures;
}

// ---- Still images ----

bool CVideoEncode::SendSMSImage(const char* szPrefix) {
  // Runs inside ProcessFrame, while m_hCapBuf is set and the device pointer has been checked. The
  // JPEG bytes are fetched after the JPEG encoder was released, so they have to outlive that
  // release.
  FUNC_STATE_ENTRY("VidEnc::SdSMSIm");
  if (!EncodeCaptureBufferToJPG()) return false;
  const uint8_t* pData = nullptr;
  int iBytes = 0;
  if (!m_pJpeg->GetOutputBuffer(&pData, &iBytes) || !pData || iBytes <= 0) return false;
  wchar_t wszName[64];
  swprintf(wszName, sizeof(wszName) / sizeof(wszName[0]), L"%s%d.jpg", szPrefix, m_pDevice->GetDeviceID());
  return m_pDevice->SendSMSFile(wszName, pData, iBytes);
}

// Makes a still of the current frame at its full captured size. The H.264 encoders are closed for
// the JPEG encoding and reopened afterwards, so each still restarts the video streams.
bool CVideoEncode::EncodeCaptureBufferToJPG() {
  FUNC_STATE_ENTRY("VidEnc::ECBTJPG");
  const char* szStage = "start";
  FUNC_STATE_PARAM(szStage);
  int iWidth = 0;
  int iHeight = 0;
  FUNC_STATE_PARAM(iWidth);
  FUNC_STATE_PARAM(iHeight);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Preparing still image.");
  plat::BufferGfx_Dimensions capDim{};
  const plat::Buffer_Handle hCapBuf = m_hCapBuf.load();
  if (!hCapBuf || plat::BufferGfx_getDimensions(hCapBuf, &capDim) != 0) return false;
  iWidth = capDim.width;
  iHeight = capDim.height;
  m_pJpeg->SetEngine(m_hEngine);
  m_pJpeg->SetFrameSize(iWidth, iHeight, m_iMaxWidth, m_iMaxHeight);
  m_stillImageAttrs.dim =
      plat::BufferGfx_Dimensions{0, 0, iWidth, iHeight, plat::BufferGfx_calcLineLength(iWidth, plat::ColorSpace_YUV420P)};
  // Created once for the largest image and reused with new dimensions. The member is set after
  // Initialize succeeds, so a failed attempt leaves it empty and the next still tries again.
  if (!m_pStillImage) {
    szStage = "create buffer";
    std::unique_ptr<CBuffer> pBuffer(new CBuffer());
    if (!pBuffer->Initialize(m_iMaxWidth * m_iMaxHeight * 3 / 2, *plat::BufferGfx_getBufferAttrs(&m_stillImageAttrs))) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to create 420P buffer. width=%d height=%d",
                      "bool CVideoEncode::EncodeCaptureBufferToJPG()", iWidth, iHeight);
      return false;
    }
    m_pStillImage = std::move(pBuffer);
  }
  m_pStillImage->SetDimensions(m_stillImageAttrs.dim);
  szStage = "create format";
  // Converted while the video encoders are still open: a failure here returns without having
  // interrupted them.
  if (!m_pResizer || !m_pResizer->Convert420SPto420P(hCapBuf, m_pStillImage->GetHandle())) return false;
  szStage = "release h264 encoders";
  CloseEncoders();
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Encoding JPEG image.");
  bool bResult = false;
  {
    // The block ends the hold on the codec engine lock before InitializeEncoders, which takes it
    // again.
    szStage = "lock codec engine";
    CMutualExclusion dummy;
    CMutexProtection codecLock(m_pCodecEngineLock ? *m_pCodecEngineLock : dummy);
    szStage = "encode jpeg";
    bResult = m_pJpeg->Encode(m_pStillImage->GetHandle());
    szStage = "release jpeg";
    m_pJpeg->ReleaseEncoder();
    szStage = "unlock codec engine";
  }
  szStage = "recreate h264 encoders";
  // Runs whether or not the JPEG succeeded, as otherwise the channels would stay without encoders.
  InitializeEncoders();
  return bResult;
}

// ---- Feedback and reports ----

int CVideoEncode::GetFrameRateFeedbackStatus() {
  // Returns 1 when at least one encoder met its rate and none fell short, 3 when at least one fell
  // short and none met it, and 2 for a mixed, unclear or premature result.
  CMutexProtection lock(m_mtxChannels);
  const int iChannels = m_iNumChannels.load();
  for (int c = 0; c < iChannels; ++c) {
    for (SVideoEncoderEntry& entry : m_pChannels[static_cast<size_t>(c)].m_aEntries) {
      if (!entry.m_bEnabled.load()) continue;
      CMutexProtection varsLock(entry.m_vars.m_mtx);
      if (entry.m_vars.m_iFrameCount < FEEDBACK_MIN_FRAMES) return 2;
    }
  }
  double dPeriod = 0;
  {
    CMutexProtection feedbackLock(m_mtxFeedback);
    // Too early to judge: the timer and the counts run on, so the next call sees the longer
    // period.
    if (m_feedbackTimer.GetTime() < FEEDBACK_PERIOD_US) return 2;
    dPeriod = static_cast<double>(m_feedbackTimer.GetTime()) / 1000000.0;
    m_feedbackTimer.StartTimer();
  }
  bool bMet = false;
  bool bShort = false;
  for (int c = 0; c < iChannels; ++c) {
    for (int d = MSD_BROADCAST; d <= MSD_RECORDING; ++d) {
      SVideoEncoderEntry& entry = m_pChannels[static_cast<size_t>(c)].m_aEntries[d];
      if (!entry.m_bEnabled.load()) continue;
      CMutexProtection varsLock(entry.m_vars.m_mtx);
      if (entry.m_vars.m_iFrameCount == 0) continue;
      // At 30 frames per second over 10 seconds 300 frames are expected: 300 or more meet the
      // rate, fewer than 240 fall short, and 250 does neither.
      const int iExpected = static_cast<int>(
          m_pDevice->GetVideoFrameRate(c, static_cast<EMediaStreamDestination>(d)) * dPeriod);
      if (entry.m_vars.m_iFrameCount >= iExpected) bMet = true;
      if (entry.m_vars.m_iFrameCount < 0.8 * iExpected) bShort = true;
      // Cleared together with the timer restart above, so that counts and period cover the same
      // time.
      entry.m_vars.m_iFrameCount = 0;
    }
  }
  if (!bShort && bMet) return 1;
  if (bShort && !bMet) return 3;
  return 2;
}

// Appends to sReport without clearing it. Disabled entries are left out, and each snprintf line is
// cut to the size of szLine.
void CVideoEncode::ResourcesReport(std::string& sReport) {
  char szLine[400];
  snprintf(szLine, sizeof(szLine), "Video Encode m_hCapBuf=%p m_bStopped=%d\r\n", static_cast<void*>(m_hCapBuf.load()),
           m_bStopped.load() ? 1 : 0);
  sReport += szLine;
  {
    CMutexProtection lock(m_mtxChannels);
    for (int c = 0; c < m_iNumChannels.load(); ++c) {
      for (int d = MSD_BROADCAST; d <= MSD_RECORDING; ++d) {
        SVideoEncoderEntry& entry = m_pChannels[static_cast<size_t>(c)].m_aEntries[d];
        if (!entry.m_bEnabled.load()) continue;
        snprintf(szLine, sizeof(szLine), "Channel %d video encoder %d:\r\n", c, d);
        sReport += szLine;
        snprintf(szLine, sizeof(szLine), "Video Encoder %d %s %s WidthRatio=%d HeightRatio=%d width=%d height=%d\r\n", c,
                 entry.m_params.m_szName, entry.m_bEncoderOpened ? "initialized" : "not initialized",
                 entry.m_iWidthRatio, entry.m_iHeightRatio, entry.m_params.m_iWidth, entry.m_params.m_iHeight);
        sReport += szLine;
        const int iLength = entry.m_vars.DiagnosticReport(szLine, sizeof(szLine));
        if (iLength > 0) sReport.append(szLine, static_cast<size_t>(iLength));
      }
    }
  }
  char szJpeg[100];
  // The JPEG object is gone after FreeResources, so its part is left out then.
  const int iLength = m_pJpeg ? m_pJpeg->ResourcesReport(szJpeg, sizeof(szJpeg)) : 0;
  if (iLength > 0) sReport.append(szJpeg, static_cast<size_t>(iLength));
}

// The channel is checked, the destination is not: pass MSD_BROADCAST or MSD_RECORDING.
bool CVideoEncode::IsEntryEnabled(int iChannel, EMediaStreamDestination eDestination) const {
  CMutexProtection lock(m_mtxChannels);
  return IsValidChannel(iChannel) && m_pChannels[static_cast<size_t>(iChannel)].m_aEntries[eDestination].m_bEnabled.load();
}

// Gives the size in use, which FixDimensions may have moved away from the configured one. For an
// invalid channel the outputs stay untouched.
bool CVideoEncode::GetEntrySize(int iChannel, EMediaStreamDestination eDestination, int& iWidth, int& iHeight,
                                int& iWidthRatio, int& iHeightRatio) const {
  CMutexProtection lock(m_mtxChannels);
  if (!IsValidChannel(iChannel)) return false;
  const SVideoEncoderEntry& entry = m_pChannels[static_cast<size_t>(iChannel)].m_aEntries[eDestination];
  iWidth = entry.m_params.m_iWidth;
  iHeight = entry.m_params.m_iHeight;
  iWidthRatio = entry.m_iWidthRatio;
  iHeightRatio = entry.m_iHeightRatio;
  return true;
}

// SetEncoderParameters stores string literals as names, so such a pointer stays valid after the
// lock is released.
const char* CVideoEncode::GetEntryName(int iChannel, EMediaStreamDestination eDestination) const {
  CMutexProtection lock(m_mtxChannels);
  if (!IsValidChannel(iChannel)) return "";
  return m_pChannels[static_cast<size_t>(iChannel)].m_aEntries[eDestination].m_params.m_szName;
}

// Meant for after the encode thread has ended, since that thread uses the queues without a lock.
// The JPEG object is created in the constructor alone, so no still can be made afterwards.
void CVideoEncode::FreeResources() {
  FUNC_STATE_ENTRY("VidEncode::FreeRes");
  const char* szState = "free capture FIFO";
  FUNC_STATE_PARAM(szState);
  m_pFrameReturn.Reset();
  m_pFrameSource.Reset();
  szState = "free writer FIFO";
  m_pEncodedData.Reset();
  m_pFreeBuffers.Reset();
  szState = "free jpeg";
  m_pJpeg.reset();
  szState = "free 420P buffer";
  m_pStillImage.reset();
  szState = "free channels";
  {
    CMutexProtection lock(m_mtxChannels);
    m_pChannels.reset();
    m_iNumChannels = 0;
  }
  szState = "free resize buffer";
  // Destroyed after the channels, whose entries point to it.
  m_resizeBuffer.Destroy();
  szState = "final";
}
