// Keeping a mirror of a unit's status current (its events, channel-setting
// monitor messages and rates-change packets), condensing it into a devices
// summary entry, and the lookups by name, number or index that servers and
// monitors ask of it.
#include "core/FunctionState.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/DevicesSummaryMessage.h"
#include "records/MediaChannelAttributes.h"
#include "records/MonitorMessage.h"
#include "records/RecordSync.h"

using mu::EntryAt;

namespace {

// Index of the first text equal to wsText (same length, same characters);
// -1 when none.
int FindExactText(std::vector<std::wstring> const& vTexts, std::wstring const& wsText) {
  for (size_t i = 0; i < vTexts.size(); ++i) {
    // The comparison is exact, so case counts. With duplicates the first one wins: in {"Gate",
    // "Yard", "Yard"} the text "Yard" gives 1 and "yard" gives -1.
    if (vTexts[i] == wsText) return static_cast<int>(i);
  }
  return -1;
}

// The control value at iControl into wsValue; false, untouched, outside.
bool GetControlValue(std::vector<std::wstring> const* pControls, int iControl, std::wstring& wsValue) {
  // A null list stands for a channel or encoder that was not found. Callers can pass on a failed
  // lookup as it is, and it ends in the same false as an index outside the list.
  std::wstring const* pValue = pControls ? EntryAt(*pControls, iControl) : nullptr;
  if (!pValue) return false;
  wsValue = *pValue;
  return true;
}

}  // namespace

// ---- PTZ engines ------------------------------------------------------------------------------------

bool CCaptureDeviceStatus::GetCameraEngineName(int iEngine, std::wstring& wsName) const {
  SPtzEngineProperties const* p = EntryAt(m_vPtzEngines, iEngine);
  // On failure wsName keeps whatever the caller had in it, so the result must be checked before
  // the name is used.
  if (!p) return false;
  wsName = p->m_wsName;
  return true;
}

// An unknown engine counts as one with no locations, so a loop over the count simply does not run.
// The two cases cannot be told apart from the result.
int CCaptureDeviceStatus::GetNumCameraLocationsForEngine(int iEngine) const {
  SPtzEngineProperties const* p = EntryAt(m_vPtzEngines, iEngine);
  return p ? static_cast<int>(p->m_vLocationNames.size()) : 0;
}

// Both indexes are positions counted from 0. The second lookup runs only when the engine exists,
// so either index being outside leads to the same failure path.
bool CCaptureDeviceStatus::GetCameraLocationName(int iEngine, int iLocation, std::wstring& wsName) const {
  SPtzEngineProperties const* p = EntryAt(m_vPtzEngines, iEngine);
  std::wstring const* pName = p ? EntryAt(p->m_vLocationNames, iLocation) : nullptr;
  if (!pName) {
    // This lookup empties its output on failure, where the other name getters leave theirs alone.
    // A caller that ignores the result sees an empty name and not that of an earlier location.
    wsName.clear();
    return false;
  }
  wsName = *pName;
  return true;
}

// The result is a position that GetCameraLocationName accepts as iLocation. An unknown engine and
// an unknown name both give -1.
int CCaptureDeviceStatus::GetCameraLocationIndexByName(int iEngine, std::wstring const& wsName) const {
  SPtzEngineProperties const* p = EntryAt(m_vPtzEngines, iEngine);
  return p ? FindExactText(p->m_vLocationNames, wsName) : -1;
}

// iPreset is the position in the engine's list, not the number the preset carries. With presets
// numbered 5 and 9, position 1 gives iNumber 9. The number and the name are set together or not at
// all.
bool CCaptureDeviceStatus::GetCameraPresetEntry(int iEngine, int iPreset, int& iNumber,
                                                std::wstring& wsName) const {
  SPtzEngineProperties const* p = EntryAt(m_vPtzEngines, iEngine);
  SPtzPresetEntry const* pPreset = p ? EntryAt(p->m_vPresets, iPreset) : nullptr;
  if (!pPreset) return false;
  iNumber = pPreset->m_iNumber;
  wsName = pPreset->m_wsName;
  return true;
}

// The reverse of GetCameraPresetEntry: it turns a preset's own number into its list position. With
// presets numbered 5 and 9, the number 9 gives 1, while the number 1 gives -1 although a position
// 1 exists.
int CCaptureDeviceStatus::GetCameraPresetEntryByValue(int iEngine, int iNumber) const {
  SPtzEngineProperties const* p = EntryAt(m_vPtzEngines, iEngine);
  if (!p) return -1;
  for (size_t i = 0; i < p->m_vPresets.size(); ++i) {
    if (p->m_vPresets[i].m_iNumber == iNumber) return static_cast<int>(i);
  }
  return -1;
}

// Nothing here demands that preset names differ, so the first exact match is returned. An empty
// wsName finds the first preset without a name, if there is one.
int CCaptureDeviceStatus::GetCameraPresetEntryByName(int iEngine, std::wstring const& wsName) const {
  SPtzEngineProperties const* p = EntryAt(m_vPtzEngines, iEngine);
  if (!p) return -1;
  for (size_t i = 0; i < p->m_vPresets.size(); ++i) {
    if (p->m_vPresets[i].m_wsName == wsName) return static_cast<int>(i);
  }
  return -1;
}

// The index and time are handed out as stored, without a check against the engine's location list.
// GetCameraLocationName answers false when that index has no location.
bool CCaptureDeviceStatus::GetCameraDefaultLocationSetting(int iEngine, int& iIndex, int& iTime) const {
  SPtzEngineProperties const* p = EntryAt(m_vPtzEngines, iEngine);
  if (!p) return false;
  iIndex = p->m_iDefaultLocationIndex;
  iTime = p->m_iDefaultLocationTime;
  return true;
}

// ---- Control values ------------------------------------------------------------------------------------

bool CCaptureDeviceStatus::GetGeneralControlValue(int iControl, std::wstring& wsValue) const {
  // The general list belongs to the unit itself and is never null here, so only an index outside
  // it can fail.
  return GetControlValue(&m_vGeneralControlValues, iControl, wsValue);
}

bool CCaptureDeviceStatus::GetVideoChannelControlValue(int iChannel, int iControl,
                                                       std::wstring& wsValue) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  // A missing channel is turned into a null list, which GetControlValue answers with false. The
  // caller cannot tell a missing channel from a missing control.
  return GetControlValue(p ? &p->m_vControlValues : nullptr, iControl, wsValue);
}

bool CCaptureDeviceStatus::GetAudioChannelControlValue(int iChannel, int iControl,
                                                       std::wstring& wsValue) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  return GetControlValue(p ? &p->m_vControlValues : nullptr, iControl, wsValue);
}

bool CCaptureDeviceStatus::GetAudioOutChannelControlValue(int iChannel, int iControl,
                                                          std::wstring& wsValue) const {
  // Audio outputs use the same record type as audio inputs but live in their own list, so index 0
  // here is a different channel from index 0 in GetAudioChannelControlValue.
  SAudioChannelStatus const* p = EntryAt(m_vAudioOutChannels, iChannel);
  return GetControlValue(p ? &p->m_vControlValues : nullptr, iControl, wsValue);
}

bool CCaptureDeviceStatus::GetVideoEncoderControlValue(int iChannel, EMediaStreamDestination eDestination,
                                                       int iControl, std::wstring& wsValue) const {
  // These are the controls of one encoder, chosen by channel and destination. They are kept apart
  // from the channel's own list, which GetVideoChannelControlValue reads.
  SVideoChannelStatus::SVideoEncoderParams const* p = FindEncoder(iChannel, eDestination);
  return GetControlValue(p ? &p->m_vControlValues : nullptr, iControl, wsValue);
}

// ---- Names -------------------------------------------------------------------------------------------------

bool CCaptureDeviceStatus::GetVideoChannelName(int iChannel, std::wstring& wsName) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  // False means that the channel does not exist. A channel whose name is empty still gives true.
  if (!p) return false;
  wsName = p->m_wsName;
  return true;
}

bool CCaptureDeviceStatus::GetAudioChannelName(int iChannel, std::wstring& wsName) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  if (!p) return false;
  wsName = p->m_wsName;
  return true;
}

bool CCaptureDeviceStatus::GetAudioOutChannelName(int iChannel, std::wstring& wsName) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioOutChannels, iChannel);
  if (!p) return false;
  wsName = p->m_wsName;
  return true;
}

namespace {
void CodecName(EMediaCodec eCodec, std::wstring& wsName) {
  wchar_t const* wszText = mu::EnumValueToText(eCodec, g_MediaCodecEnums, MEDIA_CODEC_ENUMS_COUNT);
  // A codec without a text in the table yields null, and building a wstring from a null pointer is
  // undefined behaviour, so an empty name is used in its place.
  wsName = wszText ? wszText : L"";
}
}  // namespace

bool CCaptureDeviceStatus::GetVideoCodecName(int iChannel, std::wstring& wsName) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  if (!p) return false;
  // The result reports only that the channel exists. A codec value missing from the table still
  // returns true, with wsName emptied.
  CodecName(p->m_eCodec, wsName);
  return true;
}

bool CCaptureDeviceStatus::GetAudioCodecName(int iChannel, std::wstring& wsName) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  if (!p) return false;
  CodecName(p->m_eCodec, wsName);
  return true;
}

// ---- Rates-change packets ---------------------------------------------------------------------------------

bool CCaptureDeviceStatus::ApplyBinaryPacket(SRatesChangePacketFields const& packet) {
  FUNC_STATE_ENTRY("CDS::ABP");
  // False covers a packet of another type, a destination or encoder that does not exist, and rates
  // that are already known. The caller learns only whether the mirror changed.
  if (packet.m_iPacketType != SRatesChangePacketFields::RATES_CHANGE_PACKET_TYPE) return false;
  // The destination arrives as a plain number, so it is checked against both ends of the enum
  // before the cast. A number outside never reaches FindEncoder.
  if (packet.m_iMediaStreamDestination < MSD_BROADCAST || packet.m_iMediaStreamDestination > MSD_RECORDING) {
    return false;
  }
  SVideoChannelStatus::SVideoEncoderParams* p = FindEncoder(
      packet.m_iVideoChannelIndex, static_cast<EMediaStreamDestination>(packet.m_iMediaStreamDestination));
  if (!p) return false;
  // The encoder reports what it really runs at; the requests stay.
  bool bChanged = false;
  // Zero leaves the stored rate as it is, and each rate is judged by itself. With 25 and 4000
  // stored, a packet of 0 and 3000 keeps the 25, sets the bitrate to 3000 and returns true. The
  // same packet again returns false.
  if (packet.m_iFrameRate != 0 && packet.m_iFrameRate != p->m_iFrameRate) {
    p->m_iFrameRate = packet.m_iFrameRate;
    bChanged = true;
  }
  if (packet.m_iBitrate != 0 && packet.m_iBitrate != p->m_iBitrate) {
    p->m_iBitrate = packet.m_iBitrate;
    bChanged = true;
  }
  return bChanged;
}

// ---- Events ---------------------------------------------------------------------------------------------

void CCaptureDeviceStatus::ApplyEvent(SCaptureDeviceEvent const& event) {
  FUNC_STATE_ENTRY("CDS::AE");
  int const iIndex = event.m_iIndex;
  int const iValue = event.m_iValue;
  // Events carry flags as numbers; anything other than 0 counts as true.
  bool const bValue = iValue != 0;
  std::wstring const& wsName = event.m_wsName;
  // The one index is looked up in every list an event may address, before the event's type is
  // known. Each case then uses only the pointer that fits its kind, and a null pointer means the
  // event is dropped without effect. The pointers stay valid through the switch because no case
  // adds to or removes from these lists.
  SVideoChannelStatus* pVideo = EntryAt(m_vVideoChannels, iIndex);
  SAudioChannelStatus* pAudio = EntryAt(m_vAudioChannels, iIndex);
  SAudioChannelStatus* pAudioOut = EntryAt(m_vAudioOutChannels, iIndex);
  SSerialPortStatus* pSerial = EntryAt<SSerialPortStatus>(m_vSerialPorts, iIndex);
  SInPortProperties* pInput = EntryAt(m_vInputPorts, iIndex);
  SPortProperties* pOutput = EntryAt(m_vOutputPorts, iIndex);

  switch (event.m_eType) {
    case SCaptureDeviceEvent::EVT_ACTIVE_LOCATION_EXISTENCE:
      m_bGPSActive = bValue;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_BITRATE_CHANGE:
      // Only the actual bitrate follows the event; the requested one stays. The video bitrate
      // event further down sets both.
      if (pAudio) pAudio->m_iBitrate = iValue;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_CHANNEL_ENABLED:
      if (pAudio) pAudio->m_bEnabled = bValue;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_CHANNEL_NAME_CHANGE:
      if (pAudio) pAudio->m_wsName = wsName;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_CHANNEL_OPEN:
      if (pAudio) pAudio->m_bStreaming = bValue;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_SAMPLE_RATE_CHANGE:
      if (pAudio) pAudio->m_iSampleRate = iValue;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_ENCODED_SAMPLE_RATE_CHANGE:
      if (pAudio) pAudio->m_iEncodedSampleRate = iValue;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_NUMBER_OF_CHANNELS_CHANGE:
      if (pAudio) pAudio->m_iNumberOfChannels = iValue;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT:
      // The index names the video channel and the value names the audio channel to attach. Index 2
      // with value 0 attaches audio channel 0 to video channel 2. The value is stored without a
      // lookup in the audio list.
      if (pVideo) pVideo->m_iAttachedAudioChannel = iValue;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_DEFAULT_CHANNEL_CHANGE:
      // The new default comes in the event's index, not its value. The pointer serves only to show
      // that such a channel exists, so an unknown index leaves the old default in force.
      if (pAudio) m_iDefaultAudioChannel = iIndex;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_OUT_BITRATE_CHANGE:
      if (pAudioOut) pAudioOut->m_iBitrate = iValue;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_OUT_CHANNEL_ENABLED:
      if (pAudioOut) pAudioOut->m_bEnabled = bValue;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_OUT_CHANNEL_NAME_CHANGE:
      if (pAudioOut) pAudioOut->m_wsName = wsName;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_OUT_CHANNEL_OPEN:
      if (pAudioOut) pAudioOut->m_bStreaming = bValue;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_OUT_SAMPLE_RATE_CHANGE:
      if (pAudioOut) pAudioOut->m_iSampleRate = iValue;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_OUT_NUMBER_OF_CHANNELS_CHANGE:
      if (pAudioOut) pAudioOut->m_iNumberOfChannels = iValue;
      break;
    case SCaptureDeviceEvent::EVT_CONNECTION_TECHNOLOGY_CHANGE:
      // This is a setting of the whole unit, so the event's index plays no part.
      m_wsConnectionTechnology = wsName;
      break;
    case SCaptureDeviceEvent::EVT_CONNECTION_PROVIDER_NAME:
      m_wsConnectionProvider = wsName;
      break;
    case SCaptureDeviceEvent::EVT_DEVICE_RENAME:
      m_wsName = wsName;
      break;
    case SCaptureDeviceEvent::EVT_INPUT_PORT_RENAME:
      if (pInput) pInput->m_wsName = wsName;
      break;
    case SCaptureDeviceEvent::EVT_INPUT_PORT_VALUE_SET:
      if (pInput) pInput->m_iValue = iValue;
      break;
    case SCaptureDeviceEvent::EVT_MAX_PACKET_DATA_SIZE_CHANGE:
      m_iMaxPacketDataSize = iValue;
      break;
    case SCaptureDeviceEvent::EVT_PHONE_TEXT_MESSAGE_CHANGE:
      m_wsPhoneText = wsName;
      break;
    case SCaptureDeviceEvent::EVT_PHONE_TEXT_SENDING_ENABLE:
      m_bPhoneTextEnabled = bValue;
      break;
    case SCaptureDeviceEvent::EVT_PHONE_TEXT_SENDING_POSSIBLE:
      m_bPhoneTextPossible = bValue;
      break;
    case SCaptureDeviceEvent::EVT_SERIAL_PORT_ENABLE:
      if (pSerial) pSerial->m_bEnabled = bValue;
      break;
    case SCaptureDeviceEvent::EVT_SERIAL_PORT_OPEN:
      if (pSerial) pSerial->m_bStreaming = bValue;
      break;
    case SCaptureDeviceEvent::EVT_SERIAL_PORT_NAME_CHANGE:
      if (pSerial) pSerial->m_wsName = wsName;
      break;
    case SCaptureDeviceEvent::EVT_SERIAL_PORT_BAUD_RATE_CHANGE:
      if (pSerial) pSerial->m_iBaudRate = iValue;
      break;
    case SCaptureDeviceEvent::EVT_RECORDABLE_STORAGE_EXISTENCE:
      m_bRecordableStorage = bValue;
      break;
    case SCaptureDeviceEvent::EVT_RESTART_PERIOD_CHANGE:
      // A negative period is ignored and the previous one stays; zero is accepted.
      if (iValue >= 0) m_iRestartPeriod = iValue;
      break;
    case SCaptureDeviceEvent::EVT_TARGET_PHONE_TEXT_ENTRY_REMOVED:
      // The lookup guards the erase, since erasing at a position outside the vector is undefined.
      // The entries behind the removed one move down: after removing 1 of 0, 1, 2, the former
      // entry 2 is entry 1. A later removal event must therefore count in the shortened list.
      if (EntryAt(m_vPhoneTargets, iIndex)) m_vPhoneTargets.erase(m_vPhoneTargets.begin() + iIndex);
      break;
    case SCaptureDeviceEvent::EVT_VIDEO_CHANNEL_ENABLED:
      if (pVideo) pVideo->m_bEnabled = bValue;
      break;
    case SCaptureDeviceEvent::EVT_VIDEO_CHANNEL_NAME_CHANGE:
      if (pVideo) pVideo->m_wsName = wsName;
      break;
    case SCaptureDeviceEvent::EVT_VIDEO_CHANNEL_OPEN:
      if (pVideo) pVideo->m_bStreaming = bValue;
      break;
    case SCaptureDeviceEvent::EVT_VIDEO_BITRATE_CHANGE:
      // Events speak of the Broadcast encoder only.
      if (pVideo) {
        // The event sets the running and the requested bitrate alike, whereas ApplyBinaryPacket
        // and ApplyMonitorMessage touch only the running one. The value is taken as it comes, zero
        // included.
        pVideo->m_aEncoderParams[MSD_BROADCAST].m_iBitrate = iValue;
        pVideo->m_aEncoderParams[MSD_BROADCAST].m_iRequestedBitrate = iValue;
      }
      break;
    case SCaptureDeviceEvent::EVT_VIDEO_FRAMERATE_CHANGE:
      if (pVideo) {
        // As with the bitrate, both the running and the requested rate follow the event, and the
        // Recording entry keeps its own.
        pVideo->m_aEncoderParams[MSD_BROADCAST].m_iFrameRate = iValue;
        pVideo->m_aEncoderParams[MSD_BROADCAST].m_iRequestedFrameRate = iValue;
      }
      break;
    case SCaptureDeviceEvent::EVT_VIDEO_SIGNAL_STATE:
      if (pVideo) {
        int iState = 0;
        // The state arrives as text in the event's name field. A text that is not in the table
        // leaves the last known state in place.
        if (mu::EnumTextToValue(wsName, g_VideoDetectionStates, VIDEO_DETECTION_STATES_COUNT, iState)) {
          pVideo->m_eSignalState = static_cast<EVideoDetectionState>(iState);
        }
      }
      break;
    case SCaptureDeviceEvent::EVT_VISUAL_MOTION_DETECTED:
      // This flag says whether motion is seen now, and the next case says whether detection is
      // switched on. Each event sets its own flag and leaves the other.
      if (pVideo) pVideo->m_bMotionDetected = bValue;
      break;
    case SCaptureDeviceEvent::EVT_VISUAL_MOTION_DETECTION_ENABLED:
      if (pVideo) pVideo->m_bDetectMotion = bValue;
      break;
    case SCaptureDeviceEvent::EVT_VIDEO_DEFAULT_CHANNEL_CHANGE:
      // As for audio, the index carries the new default, and it is taken only when that video
      // channel exists.
      if (pVideo) m_iDefaultVideoChannel = iIndex;
      break;
    case SCaptureDeviceEvent::EVT_OUTPUT_PORT_RENAME:
      if (pOutput) pOutput->m_wsName = wsName;
      break;
    case SCaptureDeviceEvent::EVT_OUTPUT_PORT_VALUE_SET:
      if (pOutput) pOutput->m_iValue = iValue;
      break;
    default:
      // The other events concern the rules, the extension or nobody's
      // state here; Recording encoder settings, image sizes and codecs
      // never change through events.
      break;
  }
}

// ---- Monitor messages -------------------------------------------------------------------------------------

namespace {
// Stores the text into the control entry; true when it differed.
bool ReplaceControlValue(std::vector<std::wstring>* pControls, int iControl, std::wstring const& wsValue) {
  std::wstring* pEntry = pControls ? EntryAt(*pControls, iControl) : nullptr;
  // A missing list, an index outside it and an equal text all give false, so false means "nothing
  // changed" and not necessarily an error. The list never grows here.
  if (!pEntry || *pEntry == wsValue) return false;
  *pEntry = wsValue;
  return true;
}
}  // namespace

// True is returned only when the mirror really changed. Unknown message types, missing channels or
// encoders and repeated values all give false.
bool CCaptureDeviceStatus::ApplyMonitorMessage(SMonitorMessage const& message) {
  FUNC_STATE_ENTRY("CDS::AMM");
  switch (message.m_iType) {
    case SMonitorMessage::MMT_CHANNEL_CONTROL_VALUE_CHANGE: {
      // The inner switch only picks the list. It stays null for an unknown media type or a missing
      // channel, and ReplaceControlValue turns that into false, so one return serves all cases.
      std::vector<std::wstring>* pControls = nullptr;
      switch (message.m_eMediaType) {
        case SCT_VIDEO: {
          SVideoChannelStatus* p = EntryAt(m_vVideoChannels, message.m_iIndex);
          pControls = p ? &p->m_vControlValues : nullptr;
          break;
        }
        case SCT_AUDIO: {
          SAudioChannelStatus* p = EntryAt(m_vAudioChannels, message.m_iIndex);
          pControls = p ? &p->m_vControlValues : nullptr;
          break;
        }
        case SCT_AUDIO_OUT: {
          SAudioChannelStatus* p = EntryAt(m_vAudioOutChannels, message.m_iIndex);
          pControls = p ? &p->m_vControlValues : nullptr;
          break;
        }
        case SCT_GENERAL:
          // General controls belong to the unit, so the message's channel index is not looked at.
          pControls = &m_vGeneralControlValues;
          break;
        default:
          break;
      }
      return ReplaceControlValue(pControls, message.m_iControl, message.m_wsValue);
    }
    case SMonitorMessage::MMT_CHANNEL_RATES_CHANGE: {
      // Running rates are mirrored for video encoders only; the same message for another media
      // type is ignored.
      if (message.m_eMediaType != SCT_VIDEO) return false;
      SVideoChannelStatus::SVideoEncoderParams* p =
          FindEncoder(message.m_iIndex, message.m_eMediaStreamDestination);
      if (!p) return false;
      // Zero or negative rates in a message mean "not reported".
      bool bChanged = false;
      // Only the running rates change; the requested ones stay. With 30 and 2000 stored, a message
      // of 15 and -1 gives 15 and 2000 and returns true.
      if (message.m_iFrameRate > 0 && message.m_iFrameRate != p->m_iFrameRate) {
        p->m_iFrameRate = message.m_iFrameRate;
        bChanged = true;
      }
      if (message.m_iBitrate > 0 && message.m_iBitrate != p->m_iBitrate) {
        p->m_iBitrate = message.m_iBitrate;
        bChanged = true;
      }
      return bChanged;
    }
    case SMonitorMessage::MMT_ENCODER_CONTROL_VALUE_CHANGE: {
      if (message.m_eMediaType != SCT_VIDEO) return false;
      SVideoChannelStatus::SVideoEncoderParams* p =
          FindEncoder(message.m_iIndex, message.m_eMediaStreamDestination);
      // The control index counts in the chosen encoder's own list. The channel-wide list is
      // changed by MMT_CHANNEL_CONTROL_VALUE_CHANGE.
      return ReplaceControlValue(p ? &p->m_vControlValues : nullptr, message.m_iControl, message.m_wsValue);
    }
    default:
      return false;
  }
}

// ---- Devices summary ----------------------------------------------------------------------------------------

void CCaptureDeviceStatus::AddDeviceSummary(CCaptureDeviceConfiguration const& config,
                                            CCaptureDeviceStatusExtension const& extension,
                                            SDevicesSummaryMessage& summary) const {
  FUNC_STATE_ENTRY("CDS::ADS");
  SDevicesSummaryMessage::SSingleDeviceSummary device;
  device.m_iDeviceID = m_iDeviceID;
  device.m_wsName = m_wsName;
  for (size_t i = 0; i < m_vVideoChannels.size(); ++i) {
    SVideoChannelStatus const& channel = m_vVideoChannels[i];
    // Disabled channels are left out, so a place in the summary need not equal the channel number.
    // With channels 0 and 2 enabled, the two entries carry the indexes 0 and 2, which is why
    // m_iIndex is stored.
    if (!channel.m_bEnabled) continue;
    SDevicesSummaryMessage::SMediaChannelSummary entry;
    entry.m_iIndex = static_cast<int>(i);
    entry.m_wsName = channel.m_wsName;
    entry.m_bStreaming = channel.m_bStreaming;
    entry.m_iSignalState = channel.m_eSignalState;
    device.m_vVideoChannels.push_back(entry);
  }
  for (size_t i = 0; i < m_vAudioChannels.size(); ++i) {
    SAudioChannelStatus const& channel = m_vAudioChannels[i];
    if (!channel.m_bEnabled) continue;
    SDevicesSummaryMessage::SMediaChannelSummary entry;
    entry.m_iIndex = static_cast<int>(i);
    entry.m_wsName = channel.m_wsName;
    entry.m_bStreaming = channel.m_bStreaming;
    // Audio channels share the entry type with video but have no signal state to report here, so
    // the field gets a fixed 0.
    entry.m_iSignalState = 0;
    device.m_vAudioChannels.push_back(entry);
  }
  // Ports the configuration does not know end the list.
  for (size_t i = 0; i < m_vInputPorts.size(); ++i) {
    SDevicesSummaryMessage::SInputPortSummary entry;
    // The call fills the default value and also decides whether the port is listed, so it comes
    // before the rest. Because the loop stops here, every later port is dropped too: with four
    // ports and defaults for the first two, entries 0 and 1 remain.
    if (!config.GetDefaultInputPortValue(static_cast<int>(i), entry.m_iDefaultValue)) break;
    entry.m_iIndex = static_cast<int>(i);
    entry.m_iValue = m_vInputPorts[i].m_iValue;
    entry.m_wsName = m_vInputPorts[i].m_wsName;
    device.m_vInputPorts.push_back(entry);
  }
  // Output ports carry no default value in the summary, so the configuration is not asked and
  // every one of them is listed.
  for (size_t i = 0; i < m_vOutputPorts.size(); ++i) {
    SDevicesSummaryMessage::SOutputPortSummary entry;
    entry.m_iIndex = static_cast<int>(i);
    entry.m_iValue = m_vOutputPorts[i].m_iValue;
    entry.m_wsName = m_vOutputPorts[i].m_wsName;
    device.m_vOutputPorts.push_back(entry);
  }
  // The battery figures are held by the extension and not by this status, so the caller must pass
  // the extension of the same unit.
  device.m_dPartialBatteryPower = extension.GetPartialBatteryPower();
  device.m_eBatteryChargingState = extension.GetBatteryChargingState();
  // The entry is appended without a search for one with the same device ID. Calling this twice for
  // one unit on the same summary gives two entries.
  summary.m_vDevices.push_back(device);
}

// ---- Channel attributes -----------------------------------------------------------------------------------------

bool CCaptureDeviceStatus::GetVideoChannelAttributes(int iChannel, EMediaStreamDestination eDestination,
                                                     SVideoChannelAttributes& attributes) const {
  SVideoChannelStatus const* p = EntryAt(m_vVideoChannels, iChannel);
  int iDestination = static_cast<int>(eDestination);
  // The destination is used as an array index below, so it must be checked first. The check also
  // applies to a channel with a single encoder, where the number would not be used. On failure the
  // attributes are left untouched.
  if (!p || iDestination < MSD_BROADCAST || iDestination > MSD_RECORDING) return false;
  // One encoder serves both destinations: the Broadcast entry describes it.
  SVideoChannelStatus::SVideoEncoderParams const& encoder =
      p->m_aEncoderParams[p->m_bSingleEncoder ? static_cast<int>(MSD_BROADCAST) : iDestination];
  attributes.m_iIndex = iChannel;
  attributes.m_wsName = p->m_wsName;
  attributes.m_eCodec = p->m_eCodec;
  // The rates reported are the running ones, not the requested ones. For a channel with a single
  // encoder, asking for Recording gives the Broadcast rates and image size.
  attributes.m_iBitrate = encoder.m_iBitrate;
  attributes.m_ImageSize.m_iWidth = encoder.m_iWidth;
  attributes.m_ImageSize.m_iHeight = encoder.m_iHeight;
  attributes.m_iFrameRate = encoder.m_iFrameRate;
  attributes.m_bDeinterlace = p->m_bDeinterlace;
  return true;
}

// Fills everything but m_iIndex: the record does not know its place in the list, so the caller
// sets the index.
void CCaptureDeviceStatus::SAudioChannelStatus::ToChannelAttributes(SAudioChannelAttributes& attributes) const {
  attributes.m_wsName = m_wsName;
  attributes.m_iBitrate = m_iBitrate;
  attributes.m_iSampleRate = m_iSampleRate;
  attributes.m_iNumberOfChannels = m_iNumberOfChannels;
  attributes.m_eCodec = m_eCodec;
  attributes.m_iChannelSampleSize = m_iChannelSampleSize;
}

// bChanged is only ever raised and never cleared, so one flag can collect changes over several
// channels; the caller must set it to false beforehand. The name in the attributes is neither
// stored nor counted as a change.
void CCaptureDeviceStatus::SAudioChannelStatus::FromChannelAttributes(SAudioChannelAttributes const& attributes,
                                                                      bool& bChanged) {
  // The comparison has to come before the assignments, since afterwards no difference would be
  // left to find.
  if (m_iBitrate != attributes.m_iBitrate || m_eCodec != attributes.m_eCodec ||
      m_iSampleRate != attributes.m_iSampleRate || m_iNumberOfChannels != attributes.m_iNumberOfChannels ||
      m_iChannelSampleSize != attributes.m_iChannelSampleSize) {
    bChanged = true;
  }
  m_iBitrate = attributes.m_iBitrate;
  m_eCodec = attributes.m_eCodec;
  m_iSampleRate = attributes.m_iSampleRate;
  m_iNumberOfChannels = attributes.m_iNumberOfChannels;
  m_iChannelSampleSize = attributes.m_iChannelSampleSize;
}

bool CCaptureDeviceStatus::GetAudioChannelAttributes(int iChannel, SAudioChannelAttributes& attributes) const {
  SAudioChannelStatus const* p = EntryAt(m_vAudioChannels, iChannel);
  if (!p) return false;
  // The index is set here because ToChannelAttributes leaves it out. SetAudioChannelAttributes
  // later finds the channel by it.
  attributes.m_iIndex = iChannel;
  p->ToChannelAttributes(attributes);
  return true;
}

bool CCaptureDeviceStatus::GetAudioOutChannelAttributes(int iChannel, SAudioChannelAttributes& attributes) const {
  // Reads the output list, so the index it puts into the attributes counts among outputs.
  // SetAudioChannelAttributes would take the same number as an input channel.
  SAudioChannelStatus const* p = EntryAt(m_vAudioOutChannels, iChannel);
  if (!p) return false;
  attributes.m_iIndex = iChannel;
  p->ToChannelAttributes(attributes);
  return true;
}

// The channel is chosen by the index inside the attributes, and only input channels are reached.
// The result says whether the channel exists, while bChanged says whether its format differed.
// With false, bChanged is left as it was.
bool CCaptureDeviceStatus::SetAudioChannelAttributes(SAudioChannelAttributes const& attributes, bool& bChanged) {
  SAudioChannelStatus* p = EntryAt(m_vAudioChannels, attributes.m_iIndex);
  if (!p) return false;
  p->FromChannelAttributes(attributes, bChanged);
  return true;
}
