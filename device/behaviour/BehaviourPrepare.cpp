// Preparing the device: the status, rules and runtime state rebuilt from the
// configuration (PrepareDevice and its steps). Preparing again (after a
// reconfiguration or a factory reset) must not double anything a first
// preparation made: the web interfaces are rebuilt from the registered
// extensions, the SMS file publisher is made once, and the periodic jobs
// are ScheduleTasks' to keep queued once.
#include <algorithm>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "device/behaviour/PortForwardingAgents.h"
#include "device/behaviour/SMSFilePublisher.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

using SVideoChannel = CCaptureDeviceStatus::SVideoChannelStatus;
using SEncoderParams = SVideoChannel::SVideoEncoderParams;
using SAudioChannel = CCaptureDeviceStatus::SAudioChannelStatus;

// Recordings the unit started by itself; the manual ones stay across a
// preparation.
void RemoveAutomaticEntries(SMediaRecorderStatus& recorders) {
  auto& vEntries = recorders.m_vRecordings;
  // remove_if moves the manual entries to the front in their old order, and erase cuts off what is
  // left behind them. Manual, automatic, manual becomes the two manual entries.
  vEntries.erase(std::remove_if(vEntries.begin(), vEntries.end(),
                                [](const SMediaRecorderStatus::SRecordingEntry& entry) {
                                  return !entry.m_bManual;
                                }),
                 vEntries.end());
}

// One encoder parameter set brought within what the configuration offers.
void FixEncoderParams(const CCaptureDeviceConfiguration& config, SEncoderParams& params) {
  // The requested values are what a preparation keeps, and the working ones are derived from them.
  // The steps have an order: the size decides the highest frame rate, and only then can the frame
  // rate be limited.
  if (params.m_iRequestedBitrate <= 0) params.m_iRequestedBitrate = config.m_iDefaultVideoBitrate;
  params.m_iBitrate = params.m_iRequestedBitrate;
  // One missing dimension replaces both, so that a width is never paired with a height from
  // another size.
  if (params.m_iWidth <= 0 || params.m_iHeight <= 0) {
    params.m_iWidth = config.m_DefaultImageSize.m_iWidth;
    params.m_iHeight = config.m_DefaultImageSize.m_iHeight;
  }
  // A size the configuration does not offer gives way to the default one, and the frame rate limit
  // must come from the size finally chosen.
  const int iSize = config.GetImageSizeIndex(params.m_iWidth, params.m_iHeight);
  if (iSize < 0) {
    params.m_iWidth = config.m_DefaultImageSize.m_iWidth;
    params.m_iHeight = config.m_DefaultImageSize.m_iHeight;
    params.m_iMaxFrameRate = config.m_DefaultImageSize.m_iMaxFrameRate;
  } else {
    params.m_iMaxFrameRate = config.m_vImageSizes[iSize].m_iMaxFrameRate;
  }
  if (params.m_iRequestedFrameRate <= 0)
    params.m_iRequestedFrameRate = config.m_iDefaultVideoFrameRate;
  // A limit of 0 or less means no limit. A request of 30 at a size that allows 25 becomes 25, and
  // the request itself is lowered, so a later preparation with a faster size does not bring the 30
  // back.
  if (params.m_iMaxFrameRate > 0 && params.m_iMaxFrameRate < params.m_iRequestedFrameRate)
    params.m_iRequestedFrameRate = params.m_iMaxFrameRate;
  params.m_iFrameRate = params.m_iRequestedFrameRate;
}

// A parameter set of a channel the configuration adds.
SEncoderParams DefaultEncoderParams(const CCaptureDeviceConfiguration& config) {
  // The control values stay empty here; the later control steps of the preparation find them
  // missing and append the defaults.
  SEncoderParams params;
  params.m_iBitrate = params.m_iRequestedBitrate = config.m_iDefaultVideoBitrate;
  params.m_iFrameRate = params.m_iRequestedFrameRate = config.m_iDefaultVideoFrameRate;
  params.m_iWidth = config.m_DefaultImageSize.m_iWidth;
  params.m_iHeight = config.m_DefaultImageSize.m_iHeight;
  params.m_iMaxFrameRate = config.m_DefaultImageSize.m_iMaxFrameRate;
  return params;
}

// Cuts the values to the controls, or appends the defaults of the missing
// controls; the values kept are not touched.
void FitControlValues(const std::vector<CCaptureDeviceConfiguration::SBasicControl>& vControls,
                      std::vector<std::wstring>& vValues) {
  // Values belong to controls by position. With three controls, five values are cut to the first
  // three, while a single value is kept and gets the defaults of the second and third control
  // behind it.
  if (vValues.size() > vControls.size()) vValues.resize(vControls.size());
  for (size_t u = vValues.size(); u < vControls.size(); ++u)
    vValues.push_back(vControls[u].m_wsDefaultValue);
}

// Counts from the configuration may be negative; converted to size_t, -1 would become a huge
// number and the resize or fill loops would run away, so it becomes 0 first.
int Count(int iValue) { return std::max(iValue, 0); }

}  // namespace

int CCaptureDeviceBehaviorBase::PrepareDevice() {
  // Runs in stages: records are changed under the lock, and the hub, the PTZ steps and the streams
  // are called between those stages with it released. Other threads can therefore see a partly
  // prepared device. The answer is 0, or that of NotifyPortWakeup for a unit that wakes by its
  // ports.
  FUNC_STATE_ENTRY("CDBB::PD");
  CStickyPtr<CMessagingProtocolManagement> pHub;
  CStickyPtr<IXMLLogger> pLogger;
  int iMaxPacketDataSize = 0;
  bool bTimeSynchronization = false;
  std::wstring wsNTPServer;
  {
    CMutexProtection lock(m_mtxState);
    SBehaviourRecords& records = m_Records;
    const int iDeviceID = records.m_Config.m_iDeviceID;
    // The configuration's id is the master; the copy kept outside the records and those in status,
    // rules and extension must all follow it.
    m_iDeviceID.store(iDeviceID);
    records.m_Status.m_iDeviceID = iDeviceID;
    records.m_Rules.m_iDeviceID = iDeviceID;
    records.m_Extension.m_iDeviceID = iDeviceID;
    // One web interface per registered extension, in registration order:
    // a web command by position reaches its own extension at its own level.
    auto& vInterfaces = records.m_Config.m_vWebInterfaces;
    // Cleared first, since RegisterWebExtension has already appended its own entries and a second
    // preparation would otherwise list each interface twice.
    vInterfaces.clear();
    for (const SWebExtensionEntry& extension : m_vWebExtensions) {
      CCaptureDeviceConfiguration::SWebInterfaceProperties entry;
      entry.m_wsName = extension.m_wsName;
      entry.m_eRequiredAccessLevel = extension.m_eLevel;
      vInterfaces.push_back(entry);
    }
    records.m_Config.m_wsSoftwareVersion = SOFTWARE_VERSION_TEXT;
    // Handles and settings are copied here so that the hub can be called below without the lock.
    pHub = m_pHub;
    pLogger = m_pLogger;
    iMaxPacketDataSize = records.m_Status.m_iMaxPacketDataSize;
    bTimeSynchronization = records.m_Rules.m_TimeSync.m_bNTPEnable;
    wsNTPServer = records.m_Rules.m_TimeSync.m_wsNTPServerAddress;
    // SetLogger reaches the publisher only if it exists, so a new one must be given the current
    // logger at once.
    if (!m_pSMSFilePublisher) {
      m_pSMSFilePublisher = std::make_unique<CSMSFilePublisher>();
      m_pSMSFilePublisher->SetOwner(this);
      m_pSMSFilePublisher->SetLogger(pLogger.Get());
    }
  }
  // A unit without a hub is still prepared; only the network settings and the storage figures are
  // left out.
  if (pHub) {
    pHub->SetMaxPacketDataSize(static_cast<unsigned int>(iMaxPacketDataSize));
    pHub->RegisterActiveConnectionsCountProbe(this);
    pHub->SetTimeSynchronization(bTimeSynchronization);
    // The server address matters only with time synchronization on; when it is off, the hub's
    // address is left alone.
    if (bTimeSynchronization) pHub->SetNTPServerAddress(mu::WideStringToNarrow(wsNTPServer));
  }
  if (m_pUDPAgents) m_pUDPAgents->SetLogger(pLogger.Get());
  {
    CMutexProtection lock(m_mtxState);
    RemoveAutomaticEntries(m_Records.m_Status.m_RecorderStatus);
  }
  ResetSessionLimitedVariables();
  // The storage is asked before the lock is taken, so a slow answer does not hold up users of the
  // records.
  const EStorageFunctionalState eStorage =
      pHub ? pHub->GetStorageFunctionalState() : SFS_UNKNOWN;
  const unsigned long long ullStorageSize = pHub ? pHub->GetStorageTotalSize() : 0;
  {
    CMutexProtection lock(m_mtxState);
    // Without a hub the two values above are mere placeholders and must not overwrite what the
    // record holds.
    if (pHub) {
      m_Records.m_Extension.m_Storage.m_llSize = static_cast<int64_t>(ullStorageSize);
      m_Records.m_Extension.m_Storage.m_eFunctionalState = eStorage;
    }
    m_Records.m_Status.m_bCanSleep = true;
    PrepareInputPorts_Unprotected();
    PrepareOutputPorts_Unprotected();
    // The channel lists must have their final length before the control steps run, because those
    // fit the values of the channels they find; a channel added later would be left without
    // control values.
    PrepareVideoChannels_Unprotected();
    PrepareVideoChannelControls_Unprotected();
    PrepareVideoEncoderControls_Unprotected();
    PrepareAudioChannels_Unprotected();
    FitControlValues(m_Records.m_Config.m_vDeviceControls,
                     m_Records.m_Status.m_vGeneralControlValues);
  }
  // The PTZ steps come after the channels are fitted and are called with the lock released.
  PreparePtzProtocols();
  PreparePtzEngines();
  bool bInputStreams = false;
  bool bPortWakeup = false;
  std::vector<CMediaStreamReceiverPtr> vDropped;
  {
    CMutexProtection lock(m_mtxState);
    // Rules come before the input streams, and the number of enabled streams is read last, so the
    // choice below rests on the prepared rules.
    PrepareRules_Unprotected();
    PrepareMediaInputStreams_Unprotected(vDropped);
    PrepareSerialPorts_Unprotected();
    bInputStreams = m_Records.m_Rules.GetNumEnabledInputStreams() > 0;
    bPortWakeup = m_Records.m_Status.m_bPortWakeup;
  }
  // The receivers of dropped slots are let go only now that the lock is free.
  if (!vDropped.empty()) ReleaseMediaStreamReceivers(vDropped);
  ResetGeofencingCalculations();
  // The two are alternatives: with at least one enabled input stream its channels are brought up,
  // otherwise the control of native streams is.
  if (bInputStreams)
    EnableMediaInputStreamChannels();
  else
    EnableNativeMediaStreamsControl();
  // Periodic jobs are queued after the records are complete, so that a job starting at once does
  // not meet half-fitted lists.
  ScheduleTasks();
  if (bPortWakeup) return NotifyPortWakeup();
  return 0;
}

// ---- Ports ------------------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::PrepareInputPorts() {
  // The methods with a plain name take the lock and hand over to their _Unprotected twin.
  // PrepareDevice already holds the lock and calls the twins directly, so several steps appear to
  // other threads as one change.
  CMutexProtection lock(m_mtxState);
  PrepareInputPorts_Unprotected();
}

// Every configured input returns to its default, while ports kept by the resize retain their other
// fields, such as the name. HandleInPortValue compares with this value, so an input that is away
// from its default raises its alarm again at the next report.
void CCaptureDeviceBehaviorBase::PrepareInputPorts_Unprotected() {
  m_mtxState.AssertHeld();
  const auto& vConfigured = m_Records.m_Config.m_vInPorts;
  auto& vPorts = m_Records.m_Status.m_vInputPorts;
  vPorts.resize(vConfigured.size());
  for (size_t u = 0; u < vConfigured.size(); ++u) vPorts[u].m_iValue = vConfigured[u].m_iDefaultValue;
}

void CCaptureDeviceBehaviorBase::PrepareOutputPorts() {
  CMutexProtection lock(m_mtxState);
  PrepareOutputPorts_Unprotected();
}

// Only the records are set; the board is not driven here.
void CCaptureDeviceBehaviorBase::PrepareOutputPorts_Unprotected() {
  m_mtxState.AssertHeld();
  const CCaptureDeviceConfiguration& config = m_Records.m_Config;
  auto& vPorts = m_Records.m_Status.m_vOutputPorts;
  vPorts.resize(config.m_vOutPorts.size());
  // Pulse, reset and power ports start at their idle values; any other port
  // keeps the value it had.
  for (size_t u = 0; u < config.m_vOutPorts.size(); ++u) {
    const int iPort = static_cast<int>(u);
    // A port with a pulse time of 500 and a default of 0 that was recorded as 1 returns to 0, so
    // an interrupted pulse does not live on in the record. An ordinary port recorded as 1 stays at
    // 1.
    if (config.m_vOutPorts[u].m_iPulseTimeMS != 0 || iPort == config.m_iResetOutputPortIndex ||
        iPort == config.m_iPowerOutputPortIndex)
      vPorts[u].m_iValue = config.m_vOutPorts[u].m_iDefaultValue;
  }
}

// ---- Channels ---------------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::PrepareVideoChannels() {
  CMutexProtection lock(m_mtxState);
  PrepareVideoChannels_Unprotected();
}

// Channels already known keep their settings, brought within the configuration, and lose their
// runtime state; surplus ones are then cut and missing ones appended with defaults. Going from
// four channels to two and back gives the last two default settings, not their old ones.
void CCaptureDeviceBehaviorBase::PrepareVideoChannels_Unprotected() {
  m_mtxState.AssertHeld();
  CCaptureDeviceConfiguration& config = m_Records.m_Config;
  const int iCount = Count(config.m_iNumVideoChannels);
  m_vVideoChannelVariables.resize(iCount);
  // Must come before the loop and the new channels, since both take sizes from the default image
  // size.
  config.FixDefaultImageSize();
  const bool bSingleEncoder = config.m_iNumEncodersPerVideoChannel < 2;
  auto& vChannels = m_Records.m_Status.m_vVideoChannels;
  for (SVideoChannel& channel : vChannels) {
    for (SEncoderParams& params : channel.m_aEncoderParams) FixEncoderParams(config, params);
    channel.m_bSingleEncoder = bSingleEncoder;
    // Streaming, motion and signal describe the time before this preparation, so they start over
    // and are reported anew.
    channel.m_bStreaming = false;
    channel.m_bMotionDetected = false;
    channel.m_eSignalState = VIDEO_SIGNAL_UNKNOWN;
  }
  if (static_cast<int>(vChannels.size()) > iCount) vChannels.resize(iCount);
  while (static_cast<int>(vChannels.size()) < iCount) {
    SVideoChannel channel;
    channel.m_bEnabled = true;
    channel.m_bStreaming = false;
    channel.m_eCodec = config.m_eDefaultVideoCodec;
    channel.m_bDeinterlace = config.m_bDefaultInterlacedFrames;
    channel.m_bDisplayFrameText = false;
    channel.m_bDetectMotion = false;
    channel.m_bMotionDetected = false;
    channel.m_bAutoFrameSync = false;
    channel.m_eSignalState = VIDEO_SIGNAL_UNKNOWN;
    channel.m_bSingleEncoder = bSingleEncoder;
    // Both parameter sets are filled even for a single encoder, so neither holds an unset bitrate
    // or size if a second encoder is configured later.
    channel.m_aEncoderParams[0] = DefaultEncoderParams(config);
    channel.m_aEncoderParams[1] = DefaultEncoderParams(config);
    vChannels.push_back(channel);
  }
}

void CCaptureDeviceBehaviorBase::PrepareVideoChannelControls() {
  CMutexProtection lock(m_mtxState);
  PrepareVideoChannelControls_Unprotected();
}

// A channel just added has no values and gets the default of each control; a known channel keeps
// its values and is only cut or extended.
void CCaptureDeviceBehaviorBase::PrepareVideoChannelControls_Unprotected() {
  m_mtxState.AssertHeld();
  for (SVideoChannel& channel : m_Records.m_Status.m_vVideoChannels)
    FitControlValues(m_Records.m_Config.m_vVideoChannelControls, channel.m_vControlValues);
}

void CCaptureDeviceBehaviorBase::PrepareVideoEncoderControls() {
  CMutexProtection lock(m_mtxState);
  PrepareVideoEncoderControls_Unprotected();
}

// The encoder controls belong to a parameter set, not to the channel, so both sets of each channel
// are fitted separately.
void CCaptureDeviceBehaviorBase::PrepareVideoEncoderControls_Unprotected() {
  m_mtxState.AssertHeld();
  for (SVideoChannel& channel : m_Records.m_Status.m_vVideoChannels)
    for (SEncoderParams& params : channel.m_aEncoderParams)
      FitControlValues(m_Records.m_Config.m_vVideoEncoderControls, params.m_vControlValues);
}

void CCaptureDeviceBehaviorBase::PrepareAudioChannels() {
  CMutexProtection lock(m_mtxState);
  PrepareAudioChannels_Unprotected();
}

void CCaptureDeviceBehaviorBase::PrepareAudioChannels_Unprotected() {
  m_mtxState.AssertHeld();
  const CCaptureDeviceConfiguration& config = m_Records.m_Config;
  // The recording side and the output side share one routine with their own counts and lists. The
  // controls follow afterwards because both lists must have their final length by then.
  PrepareAudioChannels_Unprotected(config.m_iNumAudioChannels, config.m_iAudioSubChannels,
                                   m_Records.m_Status.m_vAudioChannels);
  PrepareAudioChannels_Unprotected(config.m_iNumAudioOutChannels, config.m_iAudioOutSubChannels,
                                   m_Records.m_Status.m_vAudioOutChannels);
  PrepareAudioChannelControls_Unprotected();
  PrepareAudioOutChannelControls_Unprotected();
}

void CCaptureDeviceBehaviorBase::PrepareAudioChannels(int iCount, int iSubChannels,
                                                      std::vector<SAudioChannel>& vChannels) {
  // The caller's list is worked on in place under the behaviour lock, which also guards the
  // configuration's defaults read meanwhile.
  CMutexProtection lock(m_mtxState);
  PrepareAudioChannels_Unprotected(iCount, iSubChannels, vChannels);
}

void CCaptureDeviceBehaviorBase::PrepareAudioChannels_Unprotected(
    int iCount, int iSubChannels, std::vector<SAudioChannel>& vChannels) {
  m_mtxState.AssertHeld();
  const CCaptureDeviceConfiguration& config = m_Records.m_Config;
  // The smaller of the two wins: two sub-channels with a default of one give one. A result of 0 or
  // less leaves a known channel's own number unchanged.
  const int iChannelCount = std::min(iSubChannels, config.m_iDefaultNumAudioChannels);
  std::vector<int> vRates;
  config.GetAudioSampleRates(vRates);
  for (SAudioChannel& channel : vChannels) {
    // A default of 0 or less counts as not configured, so it does not replace a missing value here
    // or in the similar checks below.
    if (channel.m_iRequestedBitrate <= 0 && config.m_iDefaultAudioBitrate > 0)
      channel.m_iRequestedBitrate = config.m_iDefaultAudioBitrate;
    channel.m_iBitrate = channel.m_iRequestedBitrate;
    // A rate is replaced only if it is not offered and there is a default. With 8000 and 16000
    // offered and 16000 as the default, a request of 44100 becomes 16000 and one of 8000 stays.
    if (config.m_iDefaultAudioSampleRate > 0 &&
        std::find(vRates.begin(), vRates.end(), channel.m_iRequestedSampleRate) == vRates.end())
      channel.m_iRequestedSampleRate = config.m_iDefaultAudioSampleRate;
    // The working and the encoded rate both start again from the request, so what they were set to
    // before this preparation is dropped.
    channel.m_iSampleRate = channel.m_iRequestedSampleRate;
    channel.m_iEncodedSampleRate = channel.m_iRequestedSampleRate;
    if (channel.m_iNumberOfChannels <= 0 && iChannelCount > 0)
      channel.m_iNumberOfChannels = iChannelCount;
    if (channel.m_eCodec == MEDIA_CODEC_UNDEFINED) channel.m_eCodec = config.m_eDefaultAudioCodec;
    if (channel.m_iChannelSampleSize <= 0 && config.m_iDefaultAudioChannelSampleSize > 0)
      channel.m_iChannelSampleSize = config.m_iDefaultAudioChannelSampleSize;
    channel.m_bStreaming = false;
  }
  // Cutting comes after the corrections and filling comes last; the new channels take the defaults
  // directly and need no correcting.
  const size_t uCount = static_cast<size_t>(Count(iCount));
  if (vChannels.size() > uCount) vChannels.resize(uCount);
  while (vChannels.size() < uCount) {
    SAudioChannel channel;
    channel.m_bEnabled = true;
    channel.m_bStreaming = false;
    channel.m_eCodec = config.m_eDefaultAudioCodec;
    channel.m_iSampleRate = channel.m_iRequestedSampleRate = channel.m_iEncodedSampleRate =
        config.m_iDefaultAudioSampleRate;
    channel.m_iNumberOfChannels = iChannelCount;
    channel.m_iBitrate = channel.m_iRequestedBitrate = config.m_iDefaultAudioBitrate;
    channel.m_iChannelSampleSize = config.m_iDefaultAudioChannelSampleSize;
    channel.m_bNoiseFilter = false;
    channel.m_bParallelInOut = true;
    vChannels.push_back(channel);
  }
}

void CCaptureDeviceBehaviorBase::PrepareControls(
    const std::vector<CCaptureDeviceConfiguration::SBasicControl>& vControls,
    std::vector<std::wstring>& vValues) {
  // The lock guards the values while they are fitted; both lists belong to the caller and are
  // matched by position.
  CMutexProtection lock(m_mtxState);
  FitControlValues(vControls, vValues);
}

void CCaptureDeviceBehaviorBase::PrepareAudioChannelControls() {
  CMutexProtection lock(m_mtxState);
  PrepareAudioChannelControls_Unprotected();
}

// Fits the inputs' values to the audio controls; the list of channels must be final before this
// runs.
void CCaptureDeviceBehaviorBase::PrepareAudioChannelControls_Unprotected() {
  m_mtxState.AssertHeld();
  for (SAudioChannel& channel : m_Records.m_Status.m_vAudioChannels)
    FitControlValues(m_Records.m_Config.m_vAudioControls, channel.m_vControlValues);
}

void CCaptureDeviceBehaviorBase::PrepareAudioOutChannelControls() {
  CMutexProtection lock(m_mtxState);
  PrepareAudioOutChannelControls_Unprotected();
}

// Audio outputs have a control list of their own, so their values must not be fitted to the
// inputs' controls.
void CCaptureDeviceBehaviorBase::PrepareAudioOutChannelControls_Unprotected() {
  m_mtxState.AssertHeld();
  for (SAudioChannel& channel : m_Records.m_Status.m_vAudioOutChannels)
    FitControlValues(m_Records.m_Config.m_vAudioOutControls, channel.m_vControlValues);
}

// ---- Rules, serial ports, input streams -------------------------------------------------------

void CCaptureDeviceBehaviorBase::PrepareRules() {
  CMutexProtection lock(m_mtxState);
  PrepareRules_Unprotected();
}

void CCaptureDeviceBehaviorBase::PrepareRules_Unprotected() {
  m_mtxState.AssertHeld();
  // The rules kept per video channel must match the configured number, and a negative number
  // counts as none.
  m_Records.m_Rules.SetNumVideoChannels(Count(m_Records.m_Config.m_iNumVideoChannels));
  // Only the option No drops the stored rotations. With rotation by the viewers alone they are
  // still needed, and SetVideoFrameRotation goes on accepting new ones.
  if (m_Records.m_Config.m_iVideoRotation == CCaptureDeviceConfiguration::VIDEO_ROTATION_NO)
    m_Records.m_Rules.ResetVideoFrameRotations();
}

void CCaptureDeviceBehaviorBase::PrepareSerialPorts() {
  CMutexProtection lock(m_mtxState);
  PrepareSerialPorts_Unprotected();
}

void CCaptureDeviceBehaviorBase::PrepareSerialPorts_Unprotected() {
  m_mtxState.AssertHeld();
  auto& vPorts = m_Records.m_Status.m_vSerialPorts;
  // A known port keeps its baud rate and other settings; only the streaming mark of the earlier
  // run is cleared. Ports beyond the configured number are cut, and new ones start enabled at the
  // default baud rate.
  for (auto& port : vPorts) port.m_bStreaming = false;
  const size_t uCount = static_cast<size_t>(Count(m_Records.m_Config.m_iNumSerialPorts));
  if (vPorts.size() > uCount) vPorts.resize(uCount);
  while (vPorts.size() < uCount) {
    CCaptureDeviceStatus::SSerialPortStatus port;
    port.m_bEnabled = true;
    port.m_bStreaming = false;
    port.m_bVariable = true;
    port.m_eCodec = MEDIA_CODEC_UNDEFINED;
    port.m_iBaudRate = m_Records.m_Config.m_iDefaultSerialBaudRate;
    vPorts.push_back(port);
  }
}

void CCaptureDeviceBehaviorBase::PrepareMediaInputStreams() {
  // The list lives outside the locked block so that the receivers it collects can be released
  // after the block ends.
  std::vector<CMediaStreamReceiverPtr> vDropped;
  {
    CMutexProtection lock(m_mtxState);
    PrepareMediaInputStreams_Unprotected(vDropped);
  }
  if (!vDropped.empty()) ReleaseMediaStreamReceivers(vDropped);
}

// Fits the receiver slots to the input streams of the rules. The caller must pass vDropped to
// ReleaseMediaStreamReceivers once it has let the lock go, as these receivers are in no slot any
// more.
void CCaptureDeviceBehaviorBase::PrepareMediaInputStreams_Unprotected(
    std::vector<CMediaStreamReceiverPtr>& vDropped) {
  m_mtxState.AssertHeld();
  const size_t uCount = m_Records.m_Rules.m_MediaStreamRules.m_vInputStreams.size();
  // Receivers of slots that go are handed back to be stopped and freed
  // with the lock released.
  for (size_t u = uCount; u < m_vMediaStreamReceivers.size(); ++u)
    if (m_vMediaStreamReceivers[u]) vDropped.push_back(m_vMediaStreamReceivers[u]);
  // Shrinking discards the pointers, so the loop above must have collected them first. With four
  // slots and two streams, the receivers in slots 2 and 3 are handed back and two slots stay; when
  // streams are added, the new slots hold null until a receiver is made.
  m_vMediaStreamReceivers.resize(uCount, nullptr);
}
