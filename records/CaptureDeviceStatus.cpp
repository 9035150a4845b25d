// The capture-device status: tables, construction and the accessors its
// owner and the encoders, recorders and hub read it through.
#include "records/CaptureDeviceStatus.h"

#include <climits>
#include <cstdint>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "records/RecordSync.h"

using mu::EntryAt;

// Rows stand in the order of the enumerators, 0 to 5. A new codec needs a row here, a higher count
// in the header and a case in GetMediaCodecKind; without that case it would be reported as
// carrying nothing.
const SXMLEnumText g_MediaCodecEnums[MEDIA_CODEC_ENUMS_COUNT] = {
    {MEDIA_CODEC_UNDEFINED, L"Undefined"}, {MEDIA_CODEC_H264, L"H264"}, {MEDIA_CODEC_AAC, L"AAC"},
    {MEDIA_CODEC_PCM, L"PCM"},             {MEDIA_CODEC_PCMU, L"PCMU"}, {MEDIA_CODEC_PCMA, L"PCMA"},
};

// One row for each enumerator, in value order 0 to 2. More rows than the count fail to compile,
// while a missing row does not, so enum, count and table have to change together.
const SXMLEnumText g_VideoDetectionStates[VIDEO_DETECTION_STATES_COUNT] = {
    {VIDEO_SIGNAL_UNKNOWN, L"Unknown"},
    {VIDEO_SIGNAL_MISSING, L"Missing"},
    {VIDEO_SIGNAL_DETECTED, L"Detected"},
};

// Takes a plain int, so a raw number can be passed in without first being checked against the
// enum.
EMediaCodecKind mu::GetMediaCodecKind(int iCodec) {
  switch (iCodec) {
    case MEDIA_CODEC_H264:
      return MEDIA_CODEC_KIND_VIDEO;
    case MEDIA_CODEC_AAC:
    case MEDIA_CODEC_PCM:
    case MEDIA_CODEC_PCMU:
    case MEDIA_CODEC_PCMA:
      return MEDIA_CODEC_KIND_AUDIO;
    // MEDIA_CODEC_UNDEFINED ends here too: it has a row in the text table but carries neither
    // video nor audio.
    default:
      return MEDIA_CODEC_KIND_NONE;
  }
}

// Example: "AB" becomes the bytes 02 00 41 00 42 00 and the result is 6. An empty text still
// writes its count, 00 00, and returns 2, so a valid call never returns 0.
int mu::StringToBinary(std::wstring const& wsText, void* pOut) {
  FUNC_STATE_ENTRY("mu::S2B");
  // The count is 16 bits wide; a longer text cannot be told apart from a
  // shorter one on the other side.
  if (!pOut || wsText.size() > 0xFFFF) return -1;
  unsigned char* pBytes = static_cast<unsigned char*>(pOut);
  mu::IntToTwoBytesLE(static_cast<unsigned int>(wsText.size()), pBytes);
  for (size_t i = 0; i < wsText.size(); ++i) {
    // The offset 2 * (i + 1) steps over the count, so character 0 lands at byte 2. Where wchar_t
    // has 32 bits the mask drops the upper half, so a character above 0xFFFF does not survive the
    // round trip.
    mu::IntToTwoBytesLE(static_cast<unsigned int>(wsText[i]) & 0xFFFFu, pBytes + 2 * (i + 1));
  }
  // The length is at most 65535 here, so the result is at most 131072 and fits an int.
  return static_cast<int>(2 * (wsText.size() + 1));
}

// The inverse of StringToBinary. Bytes after the counted text are ignored, and the returned size
// lets a caller step to whatever follows in the same buffer.
int mu::StringFromBinary(void const* pData, int iSize, std::wstring& wsOut) {
  FUNC_STATE_ENTRY("mu::SFB");
  // Two bytes are the least that can hold the count. The test also turns away zero and negative
  // sizes before anything is read.
  if (!pData || iSize < 2) return -1;
  unsigned char const* pBytes = static_cast<unsigned char const*>(pData);
  unsigned int uCount = mu::TwoBytesToIntLE(pBytes);
  int iNeeded = 2 * (static_cast<int>(uCount) + 1);  // at most 131072: no overflow
  // The count comes from the data itself, so it has to be compared with the real size before the
  // loop relies on it. Example: 6 bytes with a count of 3 need 8, so the result is -1.
  if (iSize < iNeeded) return -1;
  // The text is built in a local string, so wsOut keeps its old content if the allocation throws.
  std::wstring wsText(uCount, L'\0');
  for (unsigned int i = 0; i < uCount; ++i) {
    wsText[i] = static_cast<wchar_t>(mu::TwoBytesToIntLE(pBytes + 2 * (i + 1)));
  }
  // Replaces the old content of wsOut rather than appending to it; a count of 0 therefore leaves
  // it empty.
  wsOut.swap(wsText);
  return iNeeded;
}

// ---- Construction -------------------------------------------------------------------

void CCaptureDeviceStatus::Reset() {
  FUNC_STATE_ENTRY("CDS::R");
  // The general control values belong to the unit, not to its user
  // settings: they survive a reset.
  std::vector<std::wstring> vGeneralControlValues;
  // The values must be moved aside before the assignment below, which replaces every field.
  // Swapping hands over the vector's storage without copying the strings.
  vGeneralControlValues.swap(m_vGeneralControlValues);
  *this = CCaptureDeviceStatus();
  // Puts the kept values back in place of the empty list that the fresh record brought. All other
  // fields now have their in-class defaults, for example 0 for the device ID and 1000 for the
  // maximum packet data size.
  m_vGeneralControlValues.swap(vGeneralControlValues);
}

// This record has no binary attachments: the count is 0 and the caller's pointer is not written.
int CCaptureDeviceStatus::GetExtraBinaryData(void*** /*pppData*/) { return 0; }

int CCaptureDeviceStatus::GetXMLMessageType() { return XMT_CAPTURE_DEVICE_STATUS; }

// ---- Video channels ---------------------------------------------------------------------

CCaptureDeviceStatus::SVideoChannelStatus::SVideoEncoderParams const* CCaptureDeviceStatus::FindEncoder(
    int iChannel, EMediaStreamDestination eDestination) const {
  // EntryAt yields null for a position outside the list; the accessors below all rest on that for
  // their fallbacks.
  SVideoChannelStatus const* pChannel = EntryAt(m_vVideoChannels, iChannel);
  int iDestination = static_cast<int>(eDestination);
  // The destination is checked as an int because an enum variable can hold a number outside its
  // enumerators, and the encoder array has just two entries.
  if (!pChannel || iDestination < 0 || iDestination > 1) return nullptr;
  // The single-encoder flag is not consulted: asking for Recording returns entry 1 even when the
  // Broadcast entry describes the shared encoder. Callers that care must check
  // IsSingleVideoChannelEncoder first.
  return &pChannel->m_aEncoderParams[iDestination];
}

// Writable twin of the lookup above, used by the setters. The pointer leads into m_vVideoChannels,
// so it must not be kept across a change to that list's size.
CCaptureDeviceStatus::SVideoChannelStatus::SVideoEncoderParams* CCaptureDeviceStatus::FindEncoder(
    int iChannel, EMediaStreamDestination eDestination) {
  SVideoChannelStatus* pChannel = EntryAt(m_vVideoChannels, iChannel);
  int iDestination = static_cast<int>(eDestination);
  if (!pChannel || iDestination < 0 || iDestination > 1) return nullptr;
  return &pChannel->m_aEncoderParams[iDestination];
}

bool CCaptureDeviceStatus::IsSingleVideoChannelEncoder(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  // An unknown channel counts as single-encoder, which matches the default of the field.
  return p ? p->m_bSingleEncoder : true;
}

int CCaptureDeviceStatus::GetVideoBitrate(int iChannel, EMediaStreamDestination eDestination) const {
  auto const* p = FindEncoder(iChannel, eDestination);
  // A result of 0 can mean a stored 0 or an unknown channel or destination; the caller cannot tell
  // them apart from the value alone. The other numeric getters with a fallback of 0 behave the
  // same way.
  return p ? p->m_iBitrate : 0;
}

int CCaptureDeviceStatus::GetVideoRequestedBitrate(int iChannel,
                                                   EMediaStreamDestination eDestination) const {
  auto const* p = FindEncoder(iChannel, eDestination);
  // Can differ from GetVideoBitrate, since the value in force and the requested one are separate
  // fields; SetVideoBitrate makes them equal again.
  return p ? p->m_iRequestedBitrate : 0;
}

int CCaptureDeviceStatus::GetVideoFrameRate(int iChannel, EMediaStreamDestination eDestination) const {
  auto const* p = FindEncoder(iChannel, eDestination);
  return p ? p->m_iFrameRate : 0;
}

int CCaptureDeviceStatus::GetVideoRequestedFrameRate(int iChannel,
                                                     EMediaStreamDestination eDestination) const {
  auto const* p = FindEncoder(iChannel, eDestination);
  return p ? p->m_iRequestedFrameRate : 0;
}

int CCaptureDeviceStatus::GetVideoMaxFrameRate(int iChannel,
                                               EMediaStreamDestination eDestination) const {
  auto const* p = FindEncoder(iChannel, eDestination);
  return p ? p->m_iMaxFrameRate : 0;
}

bool CCaptureDeviceStatus::GetVideoImageSize(int iChannel, EMediaStreamDestination eDestination,
                                             int& iWidth, int& iHeight) const {
  auto const* p = FindEncoder(iChannel, eDestination);
  // Leaving before either assignment keeps width and height as the caller had them, so defaults
  // set beforehand remain usable.
  if (!p) return false;
  iWidth = p->m_iWidth;
  iHeight = p->m_iHeight;
  return true;
}

int CCaptureDeviceStatus::GetVideoAttachedAudioChannelIndex(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  // The fallback equals the stored mark for "no audio attached", so a caller can handle both cases
  // with one test.
  return p ? p->m_iAttachedAudioChannel : -1;
}

bool CCaptureDeviceStatus::IsVideoChannelEnabled(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  return p && p->m_bEnabled;
}

bool CCaptureDeviceStatus::AreVideoChannelAttributesVariable(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  // An unknown channel is reported as not variable, although a newly created channel starts as
  // variable.
  return p && p->m_bVariable;
}

bool CCaptureDeviceStatus::IsVideoChannelStreaming(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  return p && p->m_bStreaming;
}

bool CCaptureDeviceStatus::IsInterlacedChannel(int iChannel, bool bDefault) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  // The answer is the channel's deinterlace flag; bDefault counts only when the channel does not
  // exist, not when the flag is false.
  return p ? p->m_bDeinterlace : bDefault;
}

bool CCaptureDeviceStatus::IsDetectingVisualMotion(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  return p && p->m_bDetectMotion;
}

bool CCaptureDeviceStatus::IsVisualMotionDetected(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  return p && p->m_bMotionDetected;
}

bool CCaptureDeviceStatus::IsDisplayingFrameText(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  return p && p->m_bDisplayFrameText;
}

bool CCaptureDeviceStatus::IsWritingLocationText(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  // Both flags are needed. The location flag may be set while frame text is off, and then nothing
  // is reported as written.
  return p && p->m_bDisplayFrameText && p->m_bWriteLocationText;
}

bool CCaptureDeviceStatus::IsAutoFrameSyncEnabled(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  return p && p->m_bAutoFrameSync;
}

EVideoDetectionState CCaptureDeviceStatus::GetVideoSignalState(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  return p ? p->m_eSignalState : VIDEO_SIGNAL_UNKNOWN;
}

EMediaCodec CCaptureDeviceStatus::GetVideoCodec(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  return p ? p->m_eCodec : MEDIA_CODEC_UNDEFINED;
}

int CCaptureDeviceStatus::GetNumVideoChannelControls(int iChannel) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  return p ? static_cast<int>(p->m_vControlValues.size()) : 0;
}

bool CCaptureDeviceStatus::SetVideoBitrate(int iChannel, EMediaStreamDestination eDestination,
                                           int iBitrate, bool& bChanged) {
  auto* p = FindEncoder(iChannel, eDestination);
  // False means that the position does not exist, not that the value was already the same; an
  // unchanged value still returns true.
  if (!p) return false;
  // The request is what the user asked for; the current value follows it.
  if (p->m_iRequestedBitrate != iBitrate) bChanged = true;
  // Written even when the request is unchanged. Example: current 300, requested 500, new value
  // 500: the current value becomes 500, yet bChanged is not set. The caller must initialise
  // bChanged, and can pass one flag through several setters to learn whether any of them changed
  // something.
  p->m_iBitrate = iBitrate;
  p->m_iRequestedBitrate = iBitrate;
  return true;
}

bool CCaptureDeviceStatus::SetVideoFrameRate(int iChannel, EMediaStreamDestination eDestination,
                                             int iFrameRate, bool& bChanged) {
  auto* p = FindEncoder(iChannel, eDestination);
  if (!p) return false;
  // Compared with the requested rate, as for the bitrate, so a current rate that had drifted from
  // the request does not count as a change.
  if (p->m_iRequestedFrameRate != iFrameRate) bChanged = true;
  p->m_iFrameRate = iFrameRate;
  p->m_iRequestedFrameRate = iFrameRate;
  return true;
}

bool CCaptureDeviceStatus::SetVideoImageSize(int iChannel, EMediaStreamDestination eDestination,
                                             int iWidth, int iHeight, bool& bChanged) {
  auto* p = FindEncoder(iChannel, eDestination);
  if (!p) return false;
  // The size has no separate requested value, so the comparison is with the size in force; a
  // difference in one dimension is enough.
  if (p->m_iWidth != iWidth || p->m_iHeight != iHeight) bChanged = true;
  p->m_iWidth = iWidth;
  p->m_iHeight = iHeight;
  return true;
}

bool CCaptureDeviceStatus::EnableVideoChannel(int iChannel, bool bEnable, bool& bChanged) {
  SVideoChannelStatus* p = EntryAt(m_vVideoChannels, iChannel);
  if (!p) return false;
  if (p->m_bEnabled != bEnable) bChanged = true;
  // Only the enabled flag changes; the streaming flag is a separate state and stays as it is.
  p->m_bEnabled = bEnable;
  return true;
}

bool CCaptureDeviceStatus::SetVideoCodec(int iChannel, EMediaCodec eCodec, bool& bChanged) {
  SVideoChannelStatus* p = EntryAt(m_vVideoChannels, iChannel);
  if (!p) return false;
  if (p->m_eCodec != eCodec) bChanged = true;
  // The codec belongs to the channel, not to an encoder entry, so Broadcast and Recording share
  // it.
  p->m_eCodec = eCodec;
  return true;
}

// ---- Audio and audio-out channels ---------------------------------------------------------

int CCaptureDeviceStatus::GetAudioBitrate(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  return p ? p->m_iBitrate : 0;
}

int CCaptureDeviceStatus::GetAudioOutBitrate(int iChannel) const {
  // Audio-out channels use the same record type but a list of their own, so index 0 here is a
  // different channel from index 0 in GetAudioBitrate.
  SAudioChannelStatus const* p = EntryAt(m_vAudioOutChannels, iChannel);
  return p ? p->m_iBitrate : 0;
}

int CCaptureDeviceStatus::GetAudioRequestedBitrate(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  return p ? p->m_iRequestedBitrate : 0;
}

EMediaCodec CCaptureDeviceStatus::GetAudioCodec(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  return p ? p->m_eCodec : MEDIA_CODEC_UNDEFINED;
}

bool CCaptureDeviceStatus::IsAudioChannelEnabled(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  return p && p->m_bEnabled;
}

bool CCaptureDeviceStatus::IsAudioOutChannelEnabled(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioOutChannels, iChannel);
  return p && p->m_bEnabled;
}

bool CCaptureDeviceStatus::AreAudioChannelAttributesVariable(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  return p && p->m_bVariable;
}

bool CCaptureDeviceStatus::IsAudioChannelStreaming(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  return p && p->m_bStreaming;
}

bool CCaptureDeviceStatus::IsAudioOutChannelStreaming(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioOutChannels, iChannel);
  return p && p->m_bStreaming;
}

int CCaptureDeviceStatus::GetAudioChannelSampleRate(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  return p ? p->m_iSampleRate : 0;
}

int CCaptureDeviceStatus::GetAudioOutChannelSampleRate(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioOutChannels, iChannel);
  return p ? p->m_iSampleRate : 0;
}

int CCaptureDeviceStatus::GetAudioChannelEncodedSampleRate(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  // Held apart from the sample rate that GetAudioChannelSampleRate returns, and the two may
  // differ.
  return p ? p->m_iEncodedSampleRate : 0;
}

int CCaptureDeviceStatus::GetNumberOfAudioSubChannels(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  // A fresh channel record holds 1, so 0 usually points to an index outside the list.
  return p ? p->m_iNumberOfChannels : 0;
}

int CCaptureDeviceStatus::GetNumberOfAudioOutSubChannels(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioOutChannels, iChannel);
  return p ? p->m_iNumberOfChannels : 0;
}

bool CCaptureDeviceStatus::IsAudioChannelNoiseFilterEnabled(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  return p && p->m_bNoiseFilter;
}

bool CCaptureDeviceStatus::IsAudioOutChannelNoiseFilterEnabled(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioOutChannels, iChannel);
  return p && p->m_bNoiseFilter;
}

bool CCaptureDeviceStatus::IsAudioChannelParallelIOEnabled(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  return p && p->m_bParallelInOut;
}

bool CCaptureDeviceStatus::IsAudioOutChannelParallelIOEnabled(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioOutChannels, iChannel);
  return p && p->m_bParallelInOut;
}

int CCaptureDeviceStatus::GetNumAudioChannelControls(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  return p ? static_cast<int>(p->m_vControlValues.size()) : 0;
}

int CCaptureDeviceStatus::GetNumAudioOutChannelControls(int iChannel) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioOutChannels, iChannel);
  return p ? static_cast<int>(p->m_vControlValues.size()) : 0;
}

// Reaches the audio list only; this class has no matching setter for audio-out channels.
bool CCaptureDeviceStatus::EnableAudioChannel(int iChannel, bool bEnable, bool& bChanged) {
  SAudioChannelStatus* p = EntryAt(m_vAudioChannels, iChannel);
  if (!p) return false;
  if (p->m_bEnabled != bEnable) bChanged = true;
  p->m_bEnabled = bEnable;
  return true;
}

bool CCaptureDeviceStatus::SetAudioCodec(int iChannel, EMediaCodec eCodec, bool& bChanged) {
  SAudioChannelStatus* p = EntryAt(m_vAudioChannels, iChannel);
  if (!p) return false;
  if (p->m_eCodec != eCodec) bChanged = true;
  p->m_eCodec = eCodec;
  return true;
}

// ---- Serial ports, ports and phone targets ------------------------------------------------

int CCaptureDeviceStatus::GetSerialPortBaudRate(int iPort) const {
  // The list is a class derived from std::vector. Naming the element type means the call does not
  // depend on deducing it through the base class.
  SSerialPortStatus const* p = EntryAt<SSerialPortStatus>(m_vSerialPorts, iPort);
  return p ? p->m_iBaudRate : 0;
}

bool CCaptureDeviceStatus::IsSerialPortEnabled(int iPort) const {
  SSerialPortStatus const* p = EntryAt<SSerialPortStatus>(m_vSerialPorts, iPort);
  return p && p->m_bEnabled;
}

bool CCaptureDeviceStatus::IsSerialPortOpen(int iPort) const {
  SSerialPortStatus const* p = EntryAt<SSerialPortStatus>(m_vSerialPorts, iPort);
  // Enabled and open are independent flags: a port can be enabled without being open.
  return p && p->m_bStreaming;
}

bool CCaptureDeviceStatus::GetSerialPortName(int iPort, std::wstring& wsName) const {
  SSerialPortStatus const* p = EntryAt<SSerialPortStatus>(m_vSerialPorts, iPort);
  if (!p) return false;
  wsName = p->m_wsName;
  return true;
}

bool CCaptureDeviceStatus::GetInputPortStatus(int iPort, int& iValue, std::wstring& wsName) const {
  SInPortProperties const* p = EntryAt(m_vInputPorts, iPort);
  // Value and name are written together or not at all, so a false result never leaves a mixture of
  // old and new.
  if (!p) return false;
  iValue = p->m_iValue;
  wsName = p->m_wsName;
  return true;
}

bool CCaptureDeviceStatus::GetOutputPortStatus(int iPort, int& iValue, std::wstring& wsName) const {
  SPortProperties const* p = EntryAt(m_vOutputPorts, iPort);
  if (!p) return false;
  iValue = p->m_iValue;
  wsName = p->m_wsName;
  return true;
}

bool CCaptureDeviceStatus::GetPhoneTextEntry(int iEntry, std::wstring& wsName,
                                             std::wstring& wsPhoneNumber, bool& bSendImage) const {
  STargetPhoneEntry const* p = EntryAt(m_vPhoneTargets, iEntry);
  if (!p) return false;
  wsName = p->m_wsName;
  wsPhoneNumber = p->m_wsPhoneNumber;
  bSendImage = p->m_bSendImage;
  return true;
}

// ---- Whole-record queries -------------------------------------------------------------------

int CCaptureDeviceStatus::GetNumChannelsInMotionDetectionMode() const {
  int iCount = 0;
  for (SVideoChannelStatus const& channel : m_vVideoChannels) {
    // Counts the detection setting, whether or not the channel is enabled, is streaming or
    // currently sees motion.
    if (channel.m_bDetectMotion) ++iCount;
  }
  return iCount;
}

bool CCaptureDeviceStatus::IsDetectingVisualMotion() const {
  // True as soon as one channel has detection switched on; it says nothing about motion having
  // been seen, which IsVisualMotionDetected reports for each channel.
  return GetNumChannelsInMotionDetectionMode() > 0;
}

int CCaptureDeviceStatus::GetNumberOfStreamingVideoChannels() const {
  int iCount = 0;
  for (SVideoChannelStatus const& channel : m_vVideoChannels) {
    if (channel.m_bStreaming) ++iCount;
  }
  return iCount;
}

int CCaptureDeviceStatus::GetNumberOfStreamingAudioChannels() const {
  int iCount = 0;
  for (SAudioChannelStatus const& channel : m_vAudioChannels) {
    if (channel.m_bStreaming) ++iCount;
  }
  return iCount;
}

namespace {
// Rates come from peers: the sums saturate instead of overflowing.
int SaturateToInt(int64_t llValue) {
  // Example: two rates of 2000000000 add up to 4000000000 in 64 bits and come back as 2147483647.
  // Callers must add in int64_t, because a sum that had already overflowed an int could not be
  // mended here.
  if (llValue > INT_MAX) return INT_MAX;
  // Negative rates are not filtered out of the sums, so the lower bound is needed as well.
  if (llValue < INT_MIN) return INT_MIN;
  return static_cast<int>(llValue);
}
}  // namespace

// Example: a single-encoder channel at 25, a two-encoder channel at 30 and 10, and a third that is
// not streaming give 25 + 30 + 10 = 65.
int CCaptureDeviceStatus::GetVideoFramesCycle() const {
  FUNC_STATE_ENTRY("CDS::GVFC");
  int64_t llFrames = 0;
  for (SVideoChannelStatus const& channel : m_vVideoChannels) {
    if (!channel.m_bStreaming) continue;
    llFrames += channel.m_aEncoderParams[MSD_BROADCAST].m_iFrameRate;
    // With a single encoder the Broadcast entry already stands for both destinations, so adding
    // the Recording rate would count the same frames twice.
    if (!channel.m_bSingleEncoder) llFrames += channel.m_aEncoderParams[MSD_RECORDING].m_iFrameRate;
  }
  return SaturateToInt(llFrames);
}

int CCaptureDeviceStatus::GetAudioFramesCycle() const {
  FUNC_STATE_ENTRY("CDS::GAFC");
  // Shifting by 10 divides by the 1024 samples of a frame. Example: 48000 gives 46 rather than
  // 46.875, so two such channels add up to 92, while dividing their sum would give 93. A rate from
  // 0 to 1023 adds nothing.
  int64_t llFrames = 0;
  for (SAudioChannelStatus const& channel : m_vAudioChannels) {
    // Each channel's share is rounded down on its own (shift, not divide).
    if (channel.m_bStreaming) llFrames += channel.m_iSampleRate >> 10;
  }
  return SaturateToInt(llFrames);
}

// Stops at the first target that wants an image; an empty list gives false. The unit-wide phone
// text flags are not looked at, so a caller has to check those separately.
bool CCaptureDeviceStatus::IsImageSMSCompositionRequired() const {
  for (STargetPhoneEntry const& target : m_vPhoneTargets) {
    if (target.m_bSendImage) return true;
  }
  return false;
}

bool CCaptureDeviceStatus::IsChannelEnabled(ESourceChannelType eType, int iChannel) const {
  switch (eType) {
    case SCT_VIDEO:
      return IsVideoChannelEnabled(iChannel);
    case SCT_AUDIO:
      return IsAudioChannelEnabled(iChannel);
    case SCT_AUDIO_OUT:
      return IsAudioOutChannelEnabled(iChannel);
    case SCT_SERIAL_PORT:
      return IsSerialPortEnabled(iChannel);
    // These streams have no channel list in this record, hence no enabled flag to look up: they
    // count as enabled whatever the index is.
    case SCT_ECG_STREAM:
    case SCT_DIAGNOSTIC_STREAM:
    case SCT_TEMPERATURE:
      return true;
    // Any other source type counts as disabled, so a new type stays off until it gets a case here.
    default:
      return false;
  }
}

// The defaults come from the initialisers in the header. A new plain number or flag needs one
// there, or it starts with an indeterminate value, both in a new record and after Reset.
CCaptureDeviceStatus::CCaptureDeviceStatus() noexcept = default;
CCaptureDeviceStatus::CCaptureDeviceStatus(CCaptureDeviceStatus const&) = default;
// Copies member by member, so new fields are included without an edit here. As the copy operations
// and destructor are declared, the class gets no implicit moves: assigning from a temporary, as
// Reset does, also copies.
CCaptureDeviceStatus& CCaptureDeviceStatus::operator=(CCaptureDeviceStatus const&) = default;
CCaptureDeviceStatus::~CCaptureDeviceStatus() = default;
