/*
 * Fills in what a capture board offers its peers by hardware version, and separately puts the
 * user's changeable settings back to their defaults. SetConstantConfiguration writes a common
 * baseline, lets small per-version helpers override parts of it, then applies the input-streams
 * mode on top, so a later write wins. The helpers pass results to each other through the
 * configuration and rules records: the grouping step reads the sub-channel count that the audio
 * controls step may have lowered. SetDefaultSoftwareSettings needs the product name, the device id
 * and the input port list to be in place already.
 */
#include "app/BoardConfiguration.h"

#include <algorithm>

namespace board {

// The position is the diagnostic type number, so 16 is "free" and 20 is "lsof"; inserting a name
// in the middle renumbers those after it. The fixed size rejects a surplus name at compile time,
// but a missing one would leave a null pointer that is later turned into a string.
const wchar_t* const g_vwszDiagnosticTypes[39] = {
    L"Crashes",
    L"Application Log",
    L"System Log",
    L"Resources",
    L"Main Thread Stack",
    L"Media Writer Stack",
    L"Video Thread Stacks",
    L"Audio In Thread Stack",
    L"Modem Model",
    L"Modem Revision",
    L"Modem IMEI",
    L"Hardware Identifier",
    L"NMEA Buffer",
    L"Connections State",
    L"Scheduler",
    L"Storage Scheduler",
    L"free",
    L"mount",
    L"ifconfig",
    L"USB Devices",
    L"lsof",
    L"Broadcast Feedback",
    L"All thread stacks",
    L"Rates reduction reasons",
    L"Local addresses",
    L"Wireless Interfaces",
    L"Wireless Scan",
    L"Voltage Measurements",
    L"Audio Mixer",
    L"Location Estimation History",
    L"Packets Pool",
    L"Reserved Packets Map",
    L"Sending Scheduler",
    L"Resending Statistics",
    L"Temperatures",
    L"Muxed frame structure",
    L"Memory Requirements",
    L"Memory Requirements with one decoder",
    L"Recording State",
};

// The extern declaration in the header gives this constant external linkage; a const object at
// namespace scope would otherwise be private to this file.
const wchar_t* const g_wszDefaultProbeHost = L"www.example.com";

namespace {

using SBasicControl = CCaptureDeviceConfiguration::SBasicControl;

// Defaults are held as text whatever the value type: numbers as decimal digits, booleans as "True"
// or "False". Members not set here keep what SBasicControl's construction gives them.
SBasicControl Control(const wchar_t* wszName, CCaptureDeviceConfigPorts::EValueType eType,
                      const wchar_t* wszDefault) {
  SBasicControl control;
  control.m_wsName = wszName;
  control.m_eValueType = eType;
  control.m_wsDefaultValue = wszDefault;
  return control;
}

SBasicControl Numeric(const wchar_t* wszName, const wchar_t* wszDefault) {
  return Control(wszName, CCaptureDeviceConfigPorts::VT_NUMERIC, wszDefault);
}
SBasicControl Boolean(const wchar_t* wszName, const wchar_t* wszDefault) {
  return Control(wszName, CCaptureDeviceConfigPorts::VT_BOOLEAN, wszDefault);
}

bool In(int iValue, std::initializer_list<int> list) {
  return std::find(list.begin(), list.end(), iValue) != list.end();
}

// Sample rates and the audio defaults that go with them.
void SetSampleRates(int v, CCaptureDeviceConfiguration& config) {
  // Versions 0 and 10 match no branch, so their rate list stays empty and the baseline bitrate and
  // sample rate stand.
  if (v == 1) {
    config.m_vAudioSampleRates = {16000};
  } else if (In(v, {2, 4, 11})) {
    config.m_vAudioSampleRates = {8000, 11025, 16000, 22050, 24000};
  } else if (In(v, {3, 5, 7, 8, 9, 12, 13})) {
    config.m_vAudioSampleRates = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};
    config.m_iDefaultAudioBitrate = 32000;
    config.m_iDefaultAudioSampleRate = 32000;
  } else if (v == 6) {
    config.m_vAudioSampleRates = {32000, 44100, 48000};
    // Version 6 has no audio output; this replaces the baseline's 1, so the helper has to run
    // after the baseline is written.
    config.m_iNumAudioOutChannels = 0;
    config.m_iDefaultAudioSampleRate = 44100;
    config.m_iDefaultAudioBitrate = 64000;
    config.m_iDefaultNumAudioChannels = 2;
  }
}

// Besides the controls, this settles the sub-channel count: versions 1, 2, 3, 4 and 11 drop to
// one, while the others keep the baseline's two. Versions 0, 6 and 10 get no controls.
void SetAudioControls(int v, CCaptureDeviceConfiguration& config) {
  auto& controls = config.m_vAudioControls;
  if (v == 1) {
    controls = {Numeric(L"Gain Amplifier", L"16384")};
    config.m_iAudioSubChannels = 1;
    config.m_iAudioOutSubChannels = 1;
  } else if (In(v, {2, 3, 4, 11})) {
    controls = {Numeric(L"Gain Amplifier", L"40000"), Boolean(L"Auto-Gain", L"False"),
                Boolean(L"Mic", L"True")};
    config.m_iAudioSubChannels = 1;
  } else if (In(v, {5, 7, 8, 9, 13})) {
    controls = {Numeric(L"Gain Amplifier", L"40000"), Boolean(L"Auto-Gain", L"False"),
                Boolean(L"Int Mic", L"True"), Boolean(L"Ext Mic", L"True")};
  } else if (v == 12) {
    controls = {Numeric(L"Gain Amplifier", L"40000"), Boolean(L"Auto-Gain", L"False"),
                Boolean(L"Left Mic", L"True"), Boolean(L"Right Mic", L"True")};
  }
}

void SetAudioOutControls(int v, CCaptureDeviceConfiguration& config) {
  auto& controls = config.m_vAudioOutControls;
  if (In(v, {5, 7, 8, 9, 12, 13})) {
    // "HP DAC" and "HP Out" each appear twice, as a switch and as a level, so a name alone does
    // not identify a control; its value type is needed too.
    controls = {Boolean(L"HP DAC", L"True"),         Numeric(L"HP DAC", L"40000"),
                Boolean(L"HP Out", L"True"),         Numeric(L"HP Out", L"40000"),
                Boolean(L"Enable Speaker", L"False"), Numeric(L"Speaker Gain", L"0"),
                Numeric(L"PCM", L"40000")};
  } else if (In(v, {2, 3})) {
    controls = {Boolean(L"Enable Speaker", L"False"), Numeric(L"Speaker Gain", L"0"),
                Numeric(L"Line DAC", L"56320"), Numeric(L"Line Out", L"65535"),
                Numeric(L"PCM", L"40000")};
  } else if (v == 1) {
    controls = {Numeric(L"Mono DAC", L"56320")};
  }
}

// The rules' grouping follows the sub-channel count; grouping by channels
// turns the sub-channels into channels.
void AlignGrouping(CCaptureDeviceConfiguration& config, CCaptureDeviceRules& rules) {
  // A reference into the rules, so the assignments below change the caller's record. With one
  // sub-channel there is nothing to group and the mode becomes fixed. With two, fixed becomes
  // multiple sub-channels, while multiple channels turns 1 channel of 2 sub-channels into 2
  // channels of 1.
  int& iGrouping = rules.m_AudioChannelRules.m_iAudioChannelsGrouping;
  if (config.m_iAudioSubChannels < 2) {
    iGrouping = ACG_FIXED;
  } else if (iGrouping == ACG_FIXED) {
    iGrouping = ACG_MULTIPLE_SUBCHANNELS;
  } else if (iGrouping == ACG_MULTIPLE_CHANNELS) {
    config.m_iNumAudioChannels = config.m_iAudioSubChannels;
    config.m_iAudioSubChannels = 1;
  }
}

void SetInputPortsFromProbe(const std::vector<int>& vLast, CCaptureDeviceConfiguration& config) {
  for (size_t i = 0; i < config.m_vInPorts.size(); ++i) {
    auto& port = config.m_vInPorts[i];
    // An input without a probed value gets -1. The loop runs over the ports, not the values, so
    // the port list must have its size before this call.
    port.m_iDefaultValue = i < vLast.size() ? vLast[i] : -1;
    port.m_iDefaultVideoChannel = 0;
    port.m_iDefaultAudioChannel = 0;
  }
}

}  // namespace

bool SetConstantConfiguration(const SBoardFacts& facts, CCaptureDeviceConfiguration& config,
                              CCaptureDeviceRules& rules) {
  const int v = facts.m_iHWVersion;
  const bool bInputStreams = rules.GetNumEnabledInputStreams() > 0;

  config.m_vVideoCodecs = {MEDIA_CODEC_H264};
  config.m_iMaxVideoFrameRate = 30;
  config.m_bDefaultInterlacedFrames = false;
  config.m_iNumAudioOutChannels = bInputStreams ? 0 : 1;
  config.m_iDefaultVideoBitrate = 200000;
  config.m_iMaxVideoBitrate = 10000000;
  config.m_iDefaultVideoFrameRate = 10;
  // Rewritten on each call because AlignGrouping may have left 1 here. Without the reset, a second
  // call in multiple-channels mode would see one sub-channel and switch the grouping to fixed.
  config.m_iAudioSubChannels = 2;
  config.m_iMinAudioBitrate = 8000;
  config.m_iMaxAudioBitrate = 64000;
  config.m_iDefaultAudioSampleRate = 16000;
  config.m_iDefaultNumAudioChannels = 1;
  config.m_eDefaultVideoCodec = MEDIA_CODEC_H264;
  config.m_iNumEncodersPerVideoChannel = 2;
  config.m_bHasVideoFrameText = true;
  config.m_bHasVisualMotionDetection = true;
  config.m_iNumAudioChannels = 1;
  config.m_iDefaultAudioBitrate = 16000;

  // These lists are emptied because parts of the code below append or may be skipped; otherwise a
  // repeated call would duplicate entries or keep old ones.
  config.m_vAudioControls.clear();
  config.m_vAudioOutControls.clear();
  config.m_vAudioSampleRates.clear();
  config.m_vDeviceControls.clear();
  config.m_vVideoEncoderControls.clear();

  bool bAudio = true;
  if (!bInputStreams) {
    config.m_vVideoEncoderControls.push_back(Boolean(L"Force IDR Frames", L"False"));
  } else {
    // With input streams, the board's own audio set-up is applied only if the first stream's audio
    // is processed natively; otherwise the rate and control lists stay empty.
    bAudio = rules.GetAudioInputStreamProcessingAction(0) == SPA_NATIVE;
  }
  if (bAudio) {
    SetSampleRates(v, config);
    SetAudioControls(v, config);
    SetAudioOutControls(v, config);
    AlignGrouping(config, rules);
  }

  config.m_vAudioCodecs = {MEDIA_CODEC_AAC};
  config.m_iDefaultAudioChannelSampleSize = 2;
  config.m_eDefaultAudioCodec = MEDIA_CODEC_AAC;
  config.m_vVideoChannelControls.clear();

  if (bInputStreams) {
    // The count is the length of the whole stream list, whereas the mode itself was decided by the
    // number of enabled streams. These values deliberately come after AlignGrouping and replace
    // its channel counts.
    const int n = static_cast<int>(rules.m_MediaStreamRules.m_vInputStreams.size());
    config.m_iAudioSubChannels = 2;
    config.m_iNumVideoChannels = n;
    config.m_iNumAudioChannels = n;
    config.m_iVideoRotation = CCaptureDeviceConfiguration::VIDEO_ROTATION_VIEWER_ONLY;
  }

  config.m_iNumSerialPorts = facts.m_bHasSerialPort ? 1 : 0;
  config.m_iDefaultSerialBaudRate = 115200;

  const size_t nInputs = facts.m_vLastInputValues.size();
  // The ports are rebuilt only when the probe's input count changes, so defaults already set for
  // an unchanged set of inputs survive this call.
  if (config.m_vInPorts.size() != nInputs) {
    config.m_vInPorts.assign(nInputs, CCaptureDeviceConfigPorts::SInPortProperties());
    SetInputPortsFromProbe(facts.m_vLastInputValues, config);
  }
  // A negative count is raised to 0 first, since converting it to size_t would ask for an enormous
  // list. Unlike the inputs, existing entries are kept when the size changes.
  config.m_vOutPorts.resize(static_cast<size_t>(std::max(0, facts.m_iOutPortsCount)));

  config.m_vDiagnosticTypes.assign(std::begin(g_vwszDiagnosticTypes), std::end(g_vwszDiagnosticTypes));
  config.m_bCanDisableConsole = facts.m_bCanDisableConsole;
  config.m_vDeviceControls.push_back(Boolean(L"Power-ON Shutdown", L"True"));
  return bInputStreams;
}

void SetDefaultSoftwareSettings(const std::vector<int>& vLastInputValues,
                                CCaptureDeviceConfiguration& config, CCaptureDeviceStatus& status,
                                SApplicationConnectionParams* pConnection,
                                const std::wstring& wsProbeHost) {
  // Product name "Kestrel-5" with device id 100 gives "Kestrel-5 Device 100", so both must be set
  // before this call.
  status.m_wsName = config.m_wsProductName + L" Device " + std::to_wstring(config.m_iDeviceID);
  config.m_vPtzEngines.clear();
  config.m_iPtzSerialBaudRate = 2400;
  config.m_bGPSEnable = true;
  config.m_bGPSReset = false;
  // Here the input defaults are overwritten even when the port count is unchanged, which is what a
  // return to defaults needs.
  SetInputPortsFromProbe(vLastInputValues, config);
  // Without connection parameters the other settings have still been reset by this point.
  if (!pConnection) return;
  SApplicationConnectionParams& c = *pConnection;
  // Reset comes first so that fields not named below do not carry over earlier settings; after the
  // assignments it would undo them.
  c.Reset();
  c.m_eConnectionType = CT_CONNECTION_AS_SERVER;
  c.m_ePPPAuthType = PPP_AUTH_ANY;
  c.m_eTransportProtocol = TLP_UDP;
  c.m_eModemConfigMethod = MCM_AUTOMATIC;
  c.m_wsAccessPointName = L"internet";
  c.m_wsModemDialString = L"*99***1#";
  c.m_wsReferenceServerAddress = wsProbeHost;
  c.m_iReferenceServerPort = 80;
  c.m_bEnableHardwareReset = true;
  c.m_LocalNetwork.m_eAddressConfigMethod = NACM_UNDEFINED;
}

}  // namespace board
