// CVideoCapture: detection, publishing and the channel configuration.
#include "media/VideoCapture.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "media/MuxedLineHeader.h"
#include "messaging/hub/HubServices.h"
#include "platform/DmaCopy.h"
#include "platform/V4L2Access.h"
#include "records/CaptureDeviceConfiguration.h"

namespace {

// Picks one V4L2 capture device at construction and configures it for whatever the streams need.
// Requests from outside set a flag and signal m_evStatus; InternalChangeImageSize then stops
// streaming, gathers the wanted channels and sizes, chooses input and pixel format, and starts
// capturing. A single-input device that lists no frame sizes can't start until a video standard is
// found, so SuperviseStandard takes over the start there and returns to waiting when the signal is
// lost. Multiplexed devices instead capture one tall picture for the demuxer, with a fixed number
// of lines per channel.
struct SStandardField {
  uint64_t ullStandard;
  int iField;
};
// The six high identifiers are the front end's extended (HD) standards.
const SStandardField g_aStandardFields[] = {
    {0xB000ULL, V4L2_FIELD_INTERLACED},
    {0xFFULL, V4L2_FIELD_INTERLACED},
    {0x0001000000000000ULL, V4L2_FIELD_NONE},
    {0x0002000000000000ULL, V4L2_FIELD_NONE},
    {0x0004000000000000ULL, V4L2_FIELD_NONE},
    {0x0008000000000000ULL, V4L2_FIELD_NONE},
    {0x0010000000000000ULL, V4L2_FIELD_INTERLACED},
    {0x0020000000000000ULL, V4L2_FIELD_INTERLACED},
    {0x0040000000000000ULL, V4L2_FIELD_NONE},
    {0x0080000000000000ULL, V4L2_FIELD_NONE},
};

}  // namespace

CVideoCapture::CVideoCapture(IV4L2Access* pAccess, IDmaCopyAccess* pCopyAccess)
    : m_pAccess(pAccess ? pAccess : plat::GetV4L2Access()),
      m_pCopyAccess(pCopyAccess ? pCopyAccess : plat::GetDmaCopyAccess()),
      m_uCapturePixelFormat(mu::FOURCC_NV12),
      m_uTargetPixelFormat(mu::FOURCC_NV12) {
  // Both access objects are set in the initialiser list before this call, with the platform's own
  // standing in for null arguments.
  m_vDevices = mu::DetectCaptureDevices(*m_pAccess, m_uTargetPixelFormat);
  m_iSelectedDevice = mu::SelectCaptureDevice(m_vDevices);
  // With no usable device the channel array and the demuxer stay null and the descriptor is not
  // taken over, which is why later methods test the index or the array first.
  if (m_iSelectedDevice >= 0) {
    const SVideoDeviceProps& props = m_vDevices[static_cast<size_t>(m_iSelectedDevice)];
    m_iCaptureFD = props.m_iFD;
    m_sDevicePath = props.m_szPath;
    m_iNumVideoChannels = props.m_iNumInputs;
    m_bSingleInputDevice = m_iNumVideoChannels == 1;
    m_pChannels.reset(new SVideoCaptureChannelParams[static_cast<size_t>(m_iNumVideoChannels)]);
    if (m_iNumVideoChannels > 1) m_iField = V4L2_FIELD_NONE;
    m_pDemuxer.reset(new CMuxedFrameDemuxer(m_iNumVideoChannels));
    m_pDemuxer->SetCopyAccess(m_pCopyAccess);
    if (m_iNumVideoChannels > 1) {
      // Made here, before any other thread can ask for the report.
      m_pLineJumps.reset(new CLineJumpsSummary());
      m_pDemuxer->SetLineJumpsSummary(m_pLineJumps.get());
    }
  }
  // Runs after the selected device's descriptor was copied, as the detected devices are passed on
  // with the index of the one to keep.
  mu::CloseUnusedCaptureDevices(*m_pAccess, m_vDevices, m_iSelectedDevice);
  m_evFrameReturned.Signal();
}

CVideoCapture::~CVideoCapture() {
  FUNC_STATE_ENTRY("~VidCap");
  const char* szState = "free light adjustment";
  FUNC_STATE_PARAM(szState);
  // Goes first because the light adjustment's thread calls back into this object, and everything
  // released below must still exist while it can.
  ReleaseLightAdjustment();
  szState = "capture cleanup";
  CaptureCleanup();
  szState = "delete line jumps summary";
  m_pLineJumps.reset();
  szState = "delete dma memcopy parameters";
  m_pDemuxer.reset();
  szState = "delete channel params";
  m_pChannels.reset();
}

const SVideoCaptureChannelParams* CVideoCapture::GetChannelParams(int iChannel) const {
  // Covers the object without a device as well, where no channel array exists; the pointer
  // returned stays owned by this object.
  if (!m_pChannels || iChannel < 0 || iChannel >= m_iNumVideoChannels) return nullptr;
  return &m_pChannels[iChannel];
}

// ---- Requests ----

void CVideoCapture::ChangeImageSize(int iGeneration) {
  // The value is stored before the flag and the event is signalled last, so that the thread woken
  // by it finds the request complete.
  m_iImageSizeGeneration = iGeneration;
  m_bChangeImageSize = true;
  m_evStatus.Signal();
}

void CVideoCapture::RequestFrameRateChange() {
  m_bChangeFrameRate = true;
  m_evStatus.Signal();
}

bool CVideoCapture::CaptureImageFromChannel(int iChannel) {
  FUNC_STATE_ENTRY("VC::CIFC");
  FUNC_STATE_PARAM_NAMED("iChIndex", iChannel);
  if (!m_pChannels || iChannel < 0 || iChannel >= m_iNumVideoChannels) return false;
  // An active channel is being captured already and needs no change. An inactive one is marked,
  // and a reconfiguration under the same generation lets CalculateVideoChannelParams include it
  // although no stream asks for it.
  if (!m_pChannels[iChannel].m_bActive) {
    m_pChannels[iChannel].m_bSingleImageRequested = true;
    ChangeImageSize(m_iImageSizeGeneration);
  }
  return true;
}

void CVideoCapture::Stop() {
  m_bStopped = true;
  m_evStatus.Signal();
}

// ---- Published capabilities ----

bool CVideoCapture::GetMaxImageParameters(int& iWidth, int& iHeight, int& iFrameRate) const {
  if (m_iSelectedDevice < 0) return false;
  const SVideoDeviceProps& props = m_vDevices[static_cast<size_t>(m_iSelectedDevice)];
  // A driver that lists no sizes gets fixed limits: 1920x1088 where HD sizes are offered, else
  // 704x576, both at 30 frames per second.
  if (props.m_vFrameSizes.empty()) {
    const bool bHD = OffersHDSizes();
    iWidth = bHD ? 1920 : 704;
    iHeight = bHD ? 1088 : 576;
    iFrameRate = 30;
  } else {
    iWidth = iHeight = iFrameRate = 0;
    for (const auto& size : props.m_vFrameSizes) {
      // Each maximum is taken separately, so the result may match no single size: 1280x720 at 30
      // and 1024x768 at 15 give 1280x768 at 30. A size without listed rates counts as 5 frames per
      // second.
      iWidth = std::max(iWidth, size.m_iWidth);
      iHeight = std::max(iHeight, size.m_iHeight);
      const int iRate =
          size.m_vFrameRates.empty() ? 5 : *std::max_element(size.m_vFrameRates.begin(), size.m_vFrameRates.end());
      iFrameRate = std::max(iFrameRate, iRate);
    }
  }
  // Single-input devices offer rotation, which can turn the longer side upright, so both limits
  // become the longer one: 1280x768 becomes 1280x1280.
  if (m_bSingleInputDevice) iWidth = iHeight = std::max(iWidth, iHeight);
  return true;
}

// A multiplexer's channel is demultiplexed into a buffer of
// DEMUXED_CHANNEL_BYTES, which an HD picture does not fit: only a single-input
// device offers the HD sizes, and only on a board with the HD capacity.
bool CVideoCapture::OffersHDSizes() const {
  return m_pDevice != nullptr && m_iNumVideoChannels <= 1 && m_pDevice->HasHDCapacity();
}

void CVideoCapture::SetVideoCaptureDeviceParameters() {
  if (m_pDevice == nullptr) return;
  CCaptureDeviceConfiguration& config = m_pDevice->GetDeviceConfig();
  // Cleared before the device test, so that a unit without a capture device publishes an empty
  // list rather than an old one.
  config.m_vImageSizes.clear();
  if (m_iSelectedDevice < 0) return;
  const SVideoDeviceProps& props = m_vDevices[static_cast<size_t>(m_iSelectedDevice)];
  config.m_iNumVideoChannels = m_iNumVideoChannels;
  if (props.m_vFrameSizes.empty()) {
    config.m_vImageSizes = mu::GetStandardImageSizes(OffersHDSizes());
  } else {
    // A driver that lists its sizes is run without interlacing, and no standard is queried for it
    // that could change the field later.
    m_iField = V4L2_FIELD_NONE;
    for (const auto& size : props.m_vFrameSizes) {
      wchar_t wszName[32];
      // swprintf takes the capacity in wide characters, not bytes, hence the division.
      swprintf(wszName, sizeof(wszName) / sizeof(wszName[0]), L"%dx%d", size.m_iWidth, size.m_iHeight);
      const int iRate =
          size.m_vFrameRates.empty() ? 5 : *std::max_element(size.m_vFrameRates.begin(), size.m_vFrameRates.end());
      config.m_vImageSizes.emplace_back(wszName, size.m_iWidth, size.m_iHeight, iRate);
    }
  }
  // A first choice only: PrepareMultipleChannels may replace it on a single-input device when
  // rotation matters and the flag is not set.
  m_uCapturePixelFormat = m_pDevice->IsVideoFormatFlagSet() ? mu::FOURCC_UYVY : props.m_uPixelFormat;
  config.m_iVideoRotation = m_bSingleInputDevice ? CCaptureDeviceConfiguration::VIDEO_ROTATION_YES
                                                 : CCaptureDeviceConfiguration::VIDEO_ROTATION_VIEWER_ONLY;
}

// ---- Channels ----

bool CVideoCapture::GetChannelStreamNeeds(int iChannel, int& iWidth, int& iHeight, int& iFrameRate) {
  // The caller must have checked m_pStreams, m_pDevice and the map, which are used here without a
  // test. False means that the channel has no media stream, and the three results are then left as
  // they were.
  CStickyPtr<IStreamingMap> pMap = m_pStreams->GetStreamingMap();
  SStreamSource source;
  source.m_iDeviceID = m_pDevice->GetDeviceID();
  source.m_eChannelType = SCT_VIDEO;
  source.m_iChannelIndex = iChannel;
  CStickyScope scope;
  IMediaStream* pStream = pMap->GetMediaStream(source, scope);
  if (pStream == nullptr) return false;
  int iRemoteWidth = 0, iRemoteHeight = 0, iLocalWidth = 0, iLocalHeight = 0;
  m_pDevice->GetVideoImageSize(iChannel, MSD_BROADCAST, iRemoteWidth, iRemoteHeight);
  const int iRemoteRate = m_pDevice->GetVideoFrameRate(iChannel, MSD_BROADCAST);
  const int iLog = iChannel + 1;
  // With a single encoder the broadcast settings serve every target, so the targets need not be
  // counted.
  if (m_pDevice->IsSingleVideoChannelEncoder(iChannel)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video capture ch%d: single encoder mode. width=%d height=%d", iLog, iRemoteWidth,
        iRemoteHeight);
    iWidth = iRemoteWidth, iHeight = iRemoteHeight, iFrameRate = iRemoteRate;
    return true;
  }
  CStreamTargetsVector vTargets;
  pStream->GetTargets(vTargets);
  int iLocal = 0, iRemote = 0;
  // Targets of type STT_UNDEFINED count as local ones, which use the recording settings; the
  // others count as remote and use the broadcast settings.
  for (const auto& target : vTargets) (target.m_eType == STT_UNDEFINED ? iLocal : iRemote)++;
  m_pDevice->GetVideoImageSize(iChannel, MSD_RECORDING, iLocalWidth, iLocalHeight);
  const int iLocalRate = m_pDevice->GetVideoFrameRate(iChannel, MSD_RECORDING);
  // This also catches a stream with no targets at all, which therefore gets the broadcast
  // settings.
  if (iLocal == 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video capture ch%d: remote encoder mode. width=%d height=%d", iLog, iRemoteWidth,
        iRemoteHeight);
    iWidth = iRemoteWidth, iHeight = iRemoteHeight, iFrameRate = iRemoteRate;
  } else if (iRemote == 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video capture ch%d: local encoder mode. width=%d height=%d", iLog, iLocalWidth,
        iLocalHeight);
    iWidth = iLocalWidth, iHeight = iLocalHeight, iFrameRate = iLocalRate;
  } else {
    // One capture feeds both encoders, so it must cover the larger need in each dimension: 640x480
    // at 15 remote and 1280x720 at 5 local give 1280x720 at 15.
    iWidth = std::max(iRemoteWidth, iLocalWidth);
    iHeight = std::max(iRemoteHeight, iLocalHeight);
    iFrameRate = std::max(iRemoteRate, iLocalRate);
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video capture ch%d: dual encoders mode. width=%d height=%d", iLog, iWidth, iHeight);
  }
  return true;
}

int CVideoCapture::CalculateVideoChannelParams() {
  FUNC_STATE_ENTRY("VC::CVCP");
  const char* szStage = "streaming map";
  FUNC_STATE_PARAM(szStage);
  // Declared outside the loop because the function state refers to it by name from here on.
  int iChannelIndex = -1;
  FUNC_STATE_PARAM(iChannelIndex);
  FUNC_STATE_PARAM(m_iNumVideoChannels);
  if (m_pStreams == nullptr || m_pDevice == nullptr || !m_pStreams->GetStreamingMap()) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video capture: no streaming map.");
    m_bChannelsActive = false;
    SetStreaming(false);
    // The caller takes 0 as nothing to capture, not as an error.
    return 0;
  }
  szStage = "channels";
  m_iCaptureWidth = m_iCaptureHeight = 0;
  m_vActiveChannels.clear();
  for (iChannelIndex = 0; iChannelIndex < m_iNumVideoChannels; ++iChannelIndex) {
    SVideoCaptureChannelParams& channel = m_pChannels[iChannelIndex];
    int iWidth = 0, iHeight = 0, iRate = 0;
    const int iLog = iChannelIndex + 1;
    // A channel without a stream is still captured for motion detection or a requested single
    // image, using the broadcast size. The rate found here isn't kept; CalculateFrameRateSelection
    // asks for it again.
    if (!GetChannelStreamNeeds(iChannelIndex, iWidth, iHeight, iRate)) {
      if (m_pDevice->IsDetectingVisualMotion(iChannelIndex)) {
        m_pDevice->GetVideoImageSize(iChannelIndex, MSD_BROADCAST, iWidth, iHeight);
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
            "Video capture ch%d: stream for detecting visual motion only. width=%d height=%d", iLog, iWidth, iHeight);
      } else if (channel.m_bSingleImageRequested) {
        m_pDevice->GetVideoImageSize(iChannelIndex, MSD_BROADCAST, iWidth, iHeight);
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video capture ch%d: stream for sending a single image only. width=%d height=%d",
            iLog, iWidth, iHeight);
      } else {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video capture ch%d: no target stream.", iLog);
        // Switched off together with the camera's power. The channel stays out of
        // m_vActiveChannels and doesn't influence the capture size.
        channel.m_bActive = false;
        m_pDevice->EnableCameraPower(iChannelIndex, false);
        continue;
      }
    }
    // The capture must hold the largest active channel, so width and height grow independently
    // across the loop.
    m_iCaptureWidth = std::max(m_iCaptureWidth, iWidth);
    m_iCaptureHeight = std::max(m_iCaptureHeight, iHeight);
    channel.m_iWidth = iWidth;
    channel.m_iHeight = iHeight;
    channel.m_bActive = true;
    // The position among the active channels, not the channel number: with channels 0 and 3
    // active, they get 0 and 1. It has to be read before the channel is appended.
    channel.m_iPicturesToSkip = static_cast<int>(m_vActiveChannels.size());
    m_vActiveChannels.push_back(iChannelIndex);
    m_pDevice->EnableCameraPower(iChannelIndex, true);
  }
  {
    // The working list is used without the lock; the report gets its own copy, replaced under it.
    CMutexProtection lock(m_mtxReport);
    m_vReportChannels = m_vActiveChannels;
  }
  return static_cast<int>(m_vActiveChannels.size());
}

bool CVideoCapture::CalculateFrameRateSelection(bool& bChanged) {
  for (const int iChannel : m_vActiveChannels) {
    SVideoCaptureChannelParams& channel = m_pChannels[iChannel];
    int iWidth = 0, iHeight = 0, iRate = 0;
    // The map is tested first, since GetChannelStreamNeeds relies on it. Without a stream, motion
    // detection gets 1 frame per second and a single-image request gets 0.
    if (m_pStreams == nullptr || !m_pStreams->GetStreamingMap() ||
        !GetChannelStreamNeeds(iChannel, iWidth, iHeight, iRate)) {
      iRate = m_pDevice->IsDetectingVisualMotion(iChannel) ? 1 : 0;
    }
    // bChanged is both input and result. Once one channel differs, the channels after it are
    // initialised again too, and a caller passing true refreshes all of them.
    if (iRate != channel.m_iFrameRate || bChanged) {
      channel.m_iFrameRate = iRate;
      channel.m_aDecimators[0].Initialize(iRate);
      channel.m_aDecimators[1].Initialize(iRate);
      bChanged = true;
    }
  }
  return true;
}

bool CVideoCapture::SetFrameRate() {
  bool bChanged = false;
  CalculateFrameRateSelection(bChanged);
  // The driver is asked only where the device reported frame intervals. Elsewhere the rate takes
  // effect only through the channels' decimators, and a refusal by the driver doesn't fail this
  // method either.
  if (bChanged && m_iSelectedDevice >= 0 && m_vDevices[static_cast<size_t>(m_iSelectedDevice)].m_bHasFrameIntervals) {
    SetCaptureFrameRate();
  }
  return true;
}

bool CVideoCapture::SetCaptureFrameRate() {
  FUNC_STATE_ENTRY("VC::SCFR");
  if (m_vActiveChannels.empty()) return false;
  // The device has one rate for all inputs, and the first active channel decides it.
  const int iRate = m_pChannels[m_vActiveChannels.front()].m_iFrameRate;
  // A channel captured only for a single image has rate 0, which would become the denominator
  // below.
  if (iRate <= 0) return false;
  v4l2_streamparm parm = {};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // V4L2 wants the time per frame, not the rate: 15 frames per second go in as 1/15 of a second.
  parm.parm.capture.timeperframe.numerator = 1;
  parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(iRate);
  if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_S_PARM, &parm) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to set frame rate to %d fps: (%d) %s", iRate, errno, strerror(errno));
    return false;
  }
  return true;
}

bool CVideoCapture::PrepareMultipleChannels() {
  FUNC_STATE_ENTRY("VC::PMC");
  // Needs a selected device: the index is used without a test. InternalChangeImageSize gets this
  // far only with an active channel, which requires one.
  const SVideoDeviceProps& props = m_vDevices[static_cast<size_t>(m_iSelectedDevice)];
  bool bResult = true;
  if (m_bSingleInputDevice) {
    m_eCaptureMode = CAPTURE_WHOLE_FRAMES;
    bResult = SelectInput(m_vActiveChannels.empty() ? 0 : m_vActiveChannels.front());
    // Without listed sizes, the picture format depends on the incoming signal, so
    // InternalChangeImageSize returns before capturing and leaves the start to SuperviseStandard.
    m_bRequireStandard = props.m_vFrameSizes.empty();
  } else {
    m_eCaptureMode = CAPTURE_DEMUXED;
    // Both selections are needed by the decoder's driver to run all inputs.
    bResult = SelectInput(0) && SelectInput(2);
    // Replaces the size worked out by CalculateVideoChannelParams: the multiplexer delivers the
    // channels in one picture, whose height is the lines per channel times the number of inputs,
    // active or not.
    m_iCaptureWidth = MUXED_CAPTURE_WIDTH;
    m_iCaptureHeight = mux::LINES_PER_CHANNEL * m_iNumVideoChannels;
    // The table is resized first in the expression, so that a failed input selection doesn't skip
    // it.
    bResult = ResizeDemuxedChannelsTable() && bResult;
    m_bRequireStandard = false;
  }
  if (m_bSingleInputDevice && props.m_bTargetFormatFound && props.m_bCompatibleFormatFound &&
      !m_pDevice->IsVideoFormatFlagSet()) {
    // Only for a device that can deliver both formats: UYVY when some channel needs its frames
    // rotated, otherwise the target format directly.
    m_uCapturePixelFormat = m_pDevice->IsAnyVideoFrameRotationRequired() ? mu::FOURCC_UYVY : m_uTargetPixelFormat;
  }
  return bResult;
}

bool CVideoCapture::SelectInput(int iInput) {
  FUNC_STATE_ENTRY("VC::SelInp");
  // Spares the driver a repeated selection. On a multiplexer the current input is 2 after both
  // calls of PrepareMultipleChannels, so the next preparation issues both again.
  if (iInput == m_iCurrentInput) return true;
  int iValue = iInput;
  if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_S_INPUT, &iValue) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to select input %d: (%d) %s", iInput, errno, strerror(errno));
    return false;
  }
  // Recorded only after the driver accepted it, so a failed selection is tried again on the next
  // call.
  m_iCurrentInput = iInput;
  return true;
}

bool CVideoCapture::SetFormat() {
  v4l2_format fmt = {};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Reading the current format first fills the fields that aren't set below with the driver's own
  // values, and gives the comparison that can skip the change.
  if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_G_FMT, &fmt) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to get video format in %s: (%d) %s", m_sDevicePath.c_str(), errno,
        strerror(errno));
    return false;
  }
  char szFormat[5];
  mu::FourCCText(m_uCapturePixelFormat, szFormat);
  if (fmt.fmt.pix.width == static_cast<uint32_t>(m_iCaptureWidth) &&
      fmt.fmt.pix.height == static_cast<uint32_t>(m_iCaptureHeight) &&
      fmt.fmt.pix.pixelformat == m_uCapturePixelFormat && fmt.fmt.pix.field == static_cast<uint32_t>(m_iField)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video image format needs not change: %dx%d %s field=%d", m_iCaptureWidth,
        m_iCaptureHeight, szFormat, m_iField);
    return true;
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Setting new video image format: %dx%d %s field=%d", m_iCaptureWidth, m_iCaptureHeight,
      szFormat, m_iField);
  fmt.fmt.pix.width = static_cast<uint32_t>(m_iCaptureWidth);
  fmt.fmt.pix.height = static_cast<uint32_t>(m_iCaptureHeight);
  fmt.fmt.pix.pixelformat = m_uCapturePixelFormat;
  fmt.fmt.pix.field = static_cast<uint32_t>(m_iField);
  // Line length and image size are zeroed because the old values belong to the old format; the
  // driver fills in its own.
  fmt.fmt.pix.bytesperline = 0;
  fmt.fmt.pix.sizeimage = 0;
  if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_S_FMT, &fmt) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to set video format in %s: (%d) %s", m_sDevicePath.c_str(), errno,
        strerror(errno));
    return false;
  }
  return true;
}

bool CVideoCapture::SetStreaming(bool bOn) {
  // Makes repeated calls harmless, and lets SetStreaming(false) succeed when no device was ever
  // opened.
  if (bOn == m_bStreaming) return true;
  if (m_iCaptureFD < 0) return false;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, bOn ? "Starting to stream video" : "Ending video stream");
  int iType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (m_pAccess->Ioctl(m_iCaptureFD, bOn ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &iType) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to %s streaming: (%d) %s", bOn ? "start" : "stop", errno, strerror(errno));
    return false;
  }
  // Changed only after the driver agreed, so a failed stop still counts as streaming and can be
  // tried again.
  m_bStreaming = bOn;
  if (!bOn && m_pDriverBuffers) {
    // The driver takes every buffer back when streaming ends.
    for (int i = 0; i < m_iDriverBuffers; ++i) m_pDriverBuffers[i].bDequeued = false;
  }
  return true;
}

bool CVideoCapture::QueryStandard(bool bLog) {
  FUNC_STATE_ENTRY("VC::QStd");
  v4l2_std_id std = 0;
  // A failed query is not logged here; SuperviseStandard turns it into a missing-signal state.
  if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_QUERYSTD, &std) < 0) return false;
  if (bLog) {
    // The PAL bits are tested first, so a value with bits from both masks is logged as PAL. This
    // choice affects only the log; the field is picked from the full value below.
    if ((std & 0xFFULL) != 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Found PAL TV standard!");
    } else if ((std & 0xB000ULL) != 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Found NTSC TV standard!");
    } else {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Found unknown standard: 0x%016llX", static_cast<unsigned long long>(std));
    }
  }
  SetFieldFromStandard(std);
  return true;
}

void CVideoCapture::SetFieldFromStandard(uint64_t ullStandard) {
  FUNC_STATE_ENTRY("VC::SFFS");
  for (const auto& row : g_aStandardFields) {
    // The whole value must match a row, unlike the masks in QueryStandard. A value without a row
    // leaves m_iField as it was. A change here reaches the driver with the next SetFormat.
    if (row.ullStandard != ullStandard) continue;
    if (row.iField != m_iField) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Changing field parameter from %d to %d", m_iField, row.iField);
      m_iField = row.iField;
    }
    return;
  }
}

bool CVideoCapture::StartCapturing() {
  // The order matters: the buffers depend on the format, and the driver can stream only once it
  // has buffers. The frame rate is a wish whose failure doesn't stop the start.
  if (!SetFormat()) return false;
  SetFrameRate();
  if (!ResizeVideoBuffers()) return false;
  if (!SetStreaming(true)) return false;
  // Taken only now, so that the lock isn't held during the driver calls above.
  CMutexProtection lock(m_mtxReport);
  m_captureRateTimer.StartTimer();
  return true;
}

// The light adjustment calls back into this object from its thread: it
// loses the controller, is stopped and its thread has ended before the
// reference goes.
void CVideoCapture::ReleaseLightAdjustment() {
  if (m_pLightAdjustment == nullptr) return;
  m_pLightAdjustment->SetGainController(nullptr);
  m_pLightAdjustment->Stop();
  if (!m_pLightAdjustment->WaitForThreadEnd(5000)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Light adjustment thread did not end in time");
  }
  m_pLightAdjustment->Release();
  // Null allows InternalChangeImageSize to create a new one later.
  m_pLightAdjustment = nullptr;
}

// Rebuilds the whole capture configuration from a stopped state. False comes only from a failed
// StartCapturing; having nothing to capture, or still waiting for a standard, counts as success.
bool CVideoCapture::InternalChangeImageSize() {
  FUNC_STATE_ENTRY("VidCap::ICIS");
  const char* szStage = "light adjustment";
  FUNC_STATE_PARAM(szStage);
  if (m_pLightAdjustment != nullptr) {
    // An existing light adjustment is only stopped here, and started again once capturing runs
    // with the new frame size.
    m_pLightAdjustment->Stop();
  } else if (m_pDevice != nullptr && m_pDevice->IsLightAdjustmentEnabled()) {
    m_pLightAdjustment = new AutoDeleteThreadObjectImpl<CLightAdjustment>();
    m_pLightAdjustment->AddRef();
    m_pLightAdjustment->SetGainController(&m_lightAdjustmentControls);
  }
  szStage = "return captured muxed channels frame";
  // A frame still held from the demultiplexed capture goes back before streaming stops and the
  // buffers are resized.
  ReturnHeldMuxedFrame();
  m_bChannelsActive = false;
  szStage = "stop streaming";
  SetStreaming(false);
  m_bStandardDetected = false;
  // SuperviseStandard counts its 64-frame interval on this number, so the count starts anew with
  // every configuration.
  m_iCapturedFrames = 0;
  m_bRequireStandard = false;
  m_bWaitingForStandardLogged = false;
  if (m_pStreams == nullptr) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video capture: no management protocol.");
    return true;
  }
  m_llCaptureTime = m_llLockBufferTime = 0;
  if (m_pDemuxer) m_pDemuxer->ResetDemuxTime();
  szStage = "calculate video channel parameters";
  m_iNumActiveChannels = CalculateVideoChannelParams();
  // Streaming was already stopped above, so only the state is left to settle. The signal state
  // becomes unknown because nobody queries it while nothing is captured.
  if (m_iNumActiveChannels == 0) {
    if (m_bSingleInputDevice && m_pDevice) m_pDevice->SetVideoSignalState(0, VIDEO_SIGNAL_UNKNOWN);
    m_eCaptureMode = CAPTURE_NOTHING;
    return true;
  }
  m_bChannelsActive = true;
  szStage = "prepare multiple channels";
  PrepareMultipleChannels();
  if (m_bRequireStandard) return true;
  szStage = "start capturing";
  if (!StartCapturing()) return false;
  if (m_pLightAdjustment != nullptr) {
    m_pLightAdjustment->SetFrameParams(m_pChannels[0].m_iWidth, m_pChannels[0].m_iHeight);
    m_pLightAdjustment->Start();
  }
  return true;
}

// Queries the standard while one is required, and once found every 64
// frames; bRetry asks the caller to loop again.
bool CVideoCapture::SuperviseStandard(bool& bRetry) {
  bRetry = false;
  const bool bRequired = m_bRequireStandard;
  // Multiplexed devices and drivers with listed sizes have neither flag set and leave here. For
  // the others, a count of 0, 64 or 128 triggers the query, one of 65 doesn't.
  if (!bRequired && !(m_bStandardDetected && m_iCapturedFrames % 64 == 0)) return true;
  if (bRequired && !m_bWaitingForStandardLogged) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Waiting for video signal standard detection.");
    m_bWaitingForStandardLogged = true;
  }
  // The standard is logged only while one is awaited, so the periodic checks stay quiet. The query
  // also sets m_iField, which StartCapturing needs for the format.
  const bool bFound = QueryStandard(bRequired);
  if (m_pDevice) m_pDevice->SetVideoSignalState(0, bFound ? VIDEO_SIGNAL_DETECTED : VIDEO_SIGNAL_MISSING);
  if (!bFound) {
    // A signal lost while streaming: streaming stops, so that the restart
    // once a standard is back queues every buffer afresh.
    SetStreaming(false);
    m_bStandardDetected = false;
    m_bRequireStandard = true;
    // Spaces the retries about a second apart while there is no signal, and waits on the device's
    // termination rather than sleeping blindly.
    if (m_pDevice) m_pDevice->WaitForTermination(1000);
    bRetry = true;
    return true;
  }
  m_bStandardDetected = true;
  if (bRequired) {
    m_bRequireStandard = false;
    if (!StartCapturing()) {
      // A failed start counts as still waiting, so that the next pass queries the standard and
      // starts once more.
      m_bRequireStandard = true;
      bRetry = true;
    }
  }
  return true;
}

// ---- Colour controls ----

bool CVideoCapture::GetControlValue(uint32_t uControl, int& iValue) {
  FUNC_STATE_ENTRY("VC::GCV");
  v4l2_control control = {};
  control.id = uControl;
  if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_G_CTRL, &control) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to get control value %u: (%d) %s", uControl, errno, strerror(errno));
    return false;
  }
  // Written only on success; after a failure the caller's variable holds what it held before.
  iValue = control.value;
  return true;
}

bool CVideoCapture::SetControlValue(uint32_t uControl, int iValue) {
  FUNC_STATE_ENTRY("VC::SCV");
  v4l2_control control = {};
  control.id = uControl;
  control.value = iValue;
  if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_S_CTRL, &control) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to set 0x%08X value to %d: (%d) %s", uControl, iValue, errno, strerror(errno));
    return false;
  }
  return true;
}

// These accessors only bind a V4L2 control to the two methods above. When matching log lines, note
// that a failed read prints the control in decimal and a failed write in hexadecimal: the gain
// appears as 9963795 and as 0x00980913.
bool CVideoCapture::GetGainValue(int& iValue) { return GetControlValue(V4L2_CID_GAIN, iValue); }
bool CVideoCapture::SetGainValue(int iValue) { return SetControlValue(V4L2_CID_GAIN, iValue); }
bool CVideoCapture::GetBlueBalanceValue(int& iValue) { return GetControlValue(V4L2_CID_BLUE_BALANCE, iValue); }
bool CVideoCapture::SetBlueBalanceValue(int iValue) { return SetControlValue(V4L2_CID_BLUE_BALANCE, iValue); }
bool CVideoCapture::GetRedBalanceValue(int& iValue) { return GetControlValue(V4L2_CID_RED_BALANCE, iValue); }
bool CVideoCapture::SetRedBalanceValue(int iValue) { return SetControlValue(V4L2_CID_RED_BALANCE, iValue); }
