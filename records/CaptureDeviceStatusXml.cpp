// The capture-device status as the element "vrx:CaptureDeviceStatus": the
// full form exchanged with servers and monitors and kept per device, and
// the minimal form kept in the unit's parameters file. Each nested record
// has one routine for both directions; reading keeps a value whose node is
// missing and empties every list before refilling it, whether or not its
// list element is there.
#include "core/FunctionState.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MediaChannelStatus.h"
#include "records/RecordSync.h"

namespace {
// The namespace handed to SyncChild and AppendChild throughout, so that elements are looked up on
// reading under the same namespace they were written with.
wchar_t const* const g_wszNS = mu::g_wszSystemNamespaceURI;
}  // namespace

// ---- Channels and serial ports --------------------------------------------------------------

bool CCaptureDeviceStatus::SVideoChannelStatus::SVideoEncoderParams::SyncXML(CEasyXMLNode& xnNode,
                                                                             bool bWrite) {
  FUNC_STATE_ENTRY("CDS::VEP::SX");
  // The image size is kept as two attributes of a child element, while the rates are child
  // elements of their own. Running and requested rates are stored separately, so a difference
  // between them survives a write and a read.
  CEasyXMLNode xnSize = xnNode.SyncChild(L"vrx:ImageSize", g_wszNS, bWrite);
  mu::SyncXMLAttribute(xnSize, L"vrx:Width", m_iWidth, bWrite);
  mu::SyncXMLAttribute(xnSize, L"vrx:Height", m_iHeight, bWrite);
  mu::SyncXMLChild(xnNode, L"vrx:Bitrate", m_iBitrate, bWrite);
  mu::SyncXMLChild(xnNode, L"vrx:RequestedBitrate", m_iRequestedBitrate, bWrite);
  mu::SyncXMLChild(xnNode, L"vrx:FrameRate", m_iFrameRate, bWrite);
  mu::SyncXMLChild(xnNode, L"vrx:RequestedFramerate", m_iRequestedFrameRate, bWrite);
  mu::SyncXMLChild(xnNode, L"vrx:MaxVideoFrameRate", m_iMaxFrameRate, bWrite);
  // Returning early is part of the rule: going on to SyncChild in write mode would bring the
  // element back.
  if (bWrite && m_vControlValues.empty()) {
    // No element for no controls; an old one would read back stale values.
    xnNode.RemoveChildrenByName(L"vrx:EncoderControls");
    return true;
  }
  CEasyXMLNode xnControls = xnNode.SyncChild(L"vrx:EncoderControls", g_wszNS, bWrite);
  // Reading an absent "vrx:EncoderControls" empties the list.
  mu::SyncXMLTextList(xnControls, L"vrx:Control", L"vrx:Value", m_vControlValues, bWrite);
  return true;
}

bool CCaptureDeviceStatus::SVideoChannelStatus::SyncXML(CEasyXMLNode& xnChannel, bool bWrite) {
  FUNC_STATE_ENTRY("CDS::VCS::SX");
  // The same functor handles the shared part of video, audio and serial port records, so a change
  // to it alters the stored form of all three.
  SSyncMediaChannelStatus()(xnChannel, bWrite, *this);
  // Broadcast settings sit in the channel element itself.
  m_aEncoderParams[MSD_BROADCAST].SyncXML(xnChannel, bWrite);
  // The Recording encoder uses the same routine and the same child names as Broadcast. Its own
  // element keeps the two sets of rates, sizes and controls from colliding.
  CEasyXMLNode xnRecording = xnChannel.SyncChild(L"vrx:RecordingParameters", g_wszNS, bWrite);
  m_aEncoderParams[MSD_RECORDING].SyncXML(xnRecording, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:Deinterlace", m_bDeinterlace, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:DisplayFrameText", m_bDisplayFrameText, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:DetectMotion", m_bDetectMotion, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:MotionDetected", m_bMotionDetected, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:AudioChannel", m_iAttachedAudioChannel, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:SyncFrames", m_bAutoFrameSync, bWrite);
  // GetVideoChannelAttributes uses this flag to answer with the Broadcast entry for both
  // destinations. The Recording parameters are still written when it is set.
  mu::SyncXMLChild(xnChannel, L"vrx:UseSingleEncoder", m_bSingleEncoder, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:WriteLocation", m_bWriteLocationText, bWrite);
  // The state goes through the same text table that ApplyEvent uses for signal events. Changing a
  // text there affects both stored files and incoming events.
  mu::SyncXMLAttributeEnum(xnChannel, L"vrx:SignalState", m_eSignalState, g_VideoDetectionStates,
                           bWrite);
  return true;
}

// Serves audio inputs and outputs alike, since both lists hold this record type.
bool CCaptureDeviceStatus::SAudioChannelStatus::SyncXML(CEasyXMLNode& xnChannel, bool bWrite) {
  FUNC_STATE_ENTRY("CDS::ACS::SX");
  SSyncMediaChannelStatus()(xnChannel, bWrite, *this);
  mu::SyncXMLChild(xnChannel, L"vrx:Bitrate", m_iBitrate, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:RequestedBitrate", m_iRequestedBitrate, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:SampleRate", m_iSampleRate, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:RequestedSampleRate", m_iRequestedSampleRate, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:EncodedSampleRate", m_iEncodedSampleRate, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:NumberOfChannels", m_iNumberOfChannels, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:ChannelSampleSize", m_iChannelSampleSize, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:FilterNoise", m_bNoiseFilter, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:EnableParallelInOut", m_bParallelInOut, bWrite);
  return true;
}

bool CCaptureDeviceStatus::SSerialPortStatus::SyncXML(CEasyXMLNode& xnPort, bool bWrite) {
  FUNC_STATE_ENTRY("CDS::SPS::SX");
  SSyncMediaChannelStatus()(xnPort, bWrite, *this);
  mu::SyncXMLChild(xnPort, L"vrx:BaudRate", m_iBaudRate, bWrite);
  return true;
}

// ---- Ports, PTZ engines and phone targets ------------------------------------------------------

bool CCaptureDeviceStatus::SPortProperties::SyncXML(CEasyXMLNode& xnPort, bool bWrite) {
  mu::SyncXMLAttribute(xnPort, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLAttribute(xnPort, L"vrx:Value", m_iValue, bWrite);
  return true;
}

// Each part of the action gets an element of its own, because the video and the audio number are
// both stored under the attribute name "vrx:Index".
bool CCaptureDeviceStatus::SRecordingAction::SyncXML(CEasyXMLNode& xnAction, bool bWrite) {
  FUNC_STATE_ENTRY("CDS::RA::SX");
  CEasyXMLNode xnVideo = xnAction.SyncChild(L"vrx:VideoChannel", g_wszNS, bWrite);
  mu::SyncXMLAttribute(xnVideo, L"vrx:Index", m_iVideoChannelIndex, bWrite);
  CEasyXMLNode xnAudio = xnAction.SyncChild(L"vrx:AudioChannel", g_wszNS, bWrite);
  mu::SyncXMLAttribute(xnAudio, L"vrx:Index", m_iAudioChannelIndex, bWrite);
  CEasyXMLNode xnTime = xnAction.SyncChild(L"vrx:Time", g_wszNS, bWrite);
  mu::SyncXMLAttribute(xnTime, L"vrx:NumberOfSeconds", m_iNumberOfSeconds, bWrite);
  return true;
}

bool CCaptureDeviceStatus::SInPortProperties::SyncXML(CEasyXMLNode& xnPort, bool bWrite) {
  FUNC_STATE_ENTRY("CDS::IPP::SX");
  mu::SyncXMLAttribute(xnPort, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLAttribute(xnPort, L"vrx:Value", m_iValue, bWrite);
  // The actions are stored with the port, so they are also part of the minimal form, which writes
  // the input ports through this routine.
  mu::SyncXMLListIn(xnPort, L"vrx:RecordingActions", L"vrx:RecordingAction", m_vRecordingActions,
                    bWrite);
  return true;
}

bool CCaptureDeviceStatus::SPtzPresetEntry::SyncXML(CEasyXMLNode& xnPreset, bool bWrite) {
  // The preset's number is stored explicitly and is independent of its place in the list.
  // GetCameraPresetEntryByValue searches for this number.
  mu::SyncXMLAttribute(xnPreset, L"vrx:Number", m_iNumber, bWrite);
  mu::SyncXMLAttribute(xnPreset, L"vrx:Name", m_wsName, bWrite);
  return true;
}

bool CCaptureDeviceStatus::SPtzEngineProperties::SyncXML(CEasyXMLNode& xnEngine, bool bWrite) {
  FUNC_STATE_ENTRY("CDS::PEP::SX");
  mu::SyncXMLAttribute(xnEngine, L"vrx:Name", m_wsName, bWrite);
  CEasyXMLNode xnLocations = xnEngine.SyncChild(L"vrx:PtzLocations", g_wszNS, bWrite);
  // Only the names are stored, and their order gives each location its index for
  // GetCameraLocationName. Reordering them changes which location an index means.
  mu::SyncXMLTextList(xnLocations, L"vrx:PtzLocation", L"vrx:Name", m_vLocationNames, bWrite);
  mu::SyncXMLListIn(xnEngine, L"vrx:PtzPresets", L"vrx:PtzPreset", m_vPresets, bWrite);
  CEasyXMLNode xnDefault = xnEngine.SyncChild(L"vrx:DefaultLocation", g_wszNS, bWrite);
  mu::SyncXMLAttribute(xnDefault, L"vrx:Index", m_iDefaultLocationIndex, bWrite);
  mu::SyncXMLAttribute(xnDefault, L"vrx:Time", m_iDefaultLocationTime, bWrite);
  return true;
}

// An entry carries no identifier of its own. The event that removes a phone target names it by
// list position, so the order of the entries matters.
bool CCaptureDeviceStatus::STargetPhoneEntry::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  mu::SyncXMLAttribute(xnEntry, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLAttribute(xnEntry, L"vrx:PhoneNumber", m_wsPhoneNumber, bWrite);
  mu::SyncXMLAttribute(xnEntry, L"vrx:SendImage", m_bSendImage, bWrite);
  return true;
}

// ---- The status element --------------------------------------------------------------------------

bool CCaptureDeviceStatus::SyncMinConfigXML(CEasyXMLNode& xnStatus, bool bWrite) {
  FUNC_STATE_ENTRY("CDS::SMCX");
  // SyncXML relies on this check as well, since it calls this routine first and gives up on false.
  // An invalid element is refused before any member is touched.
  if (!xnStatus.IsValid()) return false;
  mu::SyncXMLAttribute(xnStatus, L"vrx:DeviceID", m_iDeviceID, bWrite);
  mu::SyncXMLChild(xnStatus, L"vrx:Name", m_wsName, bWrite);
  // Port values and names belong to the minimal form, so they are kept in the parameters file
  // along with the device's ID and name.
  mu::SyncXMLListIn(xnStatus, L"vrx:InputPorts", L"vrx:InputPort", m_vInputPorts, bWrite);
  mu::SyncXMLListIn(xnStatus, L"vrx:OutputPorts", L"vrx:OutputPort", m_vOutputPorts, bWrite);
  CEasyXMLNode xnModem = xnStatus.SyncChild(L"vrx:Modem", g_wszNS, bWrite);
  mu::SyncXMLAttribute(xnModem, L"vrx:IMEI", m_wsModemIMEI, bWrite);
  mu::SyncXMLChild(xnStatus, L"vrx:RestartPeriod", m_iRestartPeriod, bWrite);
  mu::SyncXMLAttribute(xnStatus, L"vrx:CanSleep", m_bCanSleep, bWrite);
  return true;
}

bool CCaptureDeviceStatus::SyncXML(CEasyXMLNode& xnStatus, bool bWrite) {
  FUNC_STATE_ENTRY("CDS::SX");
  // The full form is the minimal form plus what follows, on the same element. A field added to the
  // minimal routine appears in both and must not be repeated below. Reading a minimal element
  // through here empties the channel lists, because their elements are missing.
  if (!SyncMinConfigXML(xnStatus, bWrite)) return false;

  mu::SyncXMLListIn(xnStatus, L"vrx:VideoChannels", L"vrx:VideoChannel", m_vVideoChannels, bWrite);
  // The default channel is an attribute of the list element, which the list call does not hand
  // back, so the element is fetched by name. This must come after that call: when writing, the
  // call is what creates the element.
  CEasyXMLNode xnVideo = xnStatus.GetChildByName(L"vrx:VideoChannels");
  mu::SyncXMLAttribute(xnVideo, L"vrx:DefaultChannel", m_iDefaultVideoChannel, bWrite);
  mu::SyncXMLListIn(xnStatus, L"vrx:AudioChannels", L"vrx:AudioChannel", m_vAudioChannels, bWrite);
  // The items have the same element name as audio inputs; only the enclosing list element tells
  // outputs from inputs.
  mu::SyncXMLListIn(xnStatus, L"vrx:AudioOutChannels", L"vrx:AudioChannel", m_vAudioOutChannels,
                    bWrite);
  mu::SyncXMLListIn(xnStatus, L"vrx:SerialPorts", L"vrx:SerialPort", m_vSerialPorts, bWrite);

  // Reading a status without it leaves no recordings.
  CEasyXMLNode xnRecorder = xnStatus.SyncChild(L"vrx:MediaRecorderStatus", g_wszNS, bWrite);
  m_RecorderStatus.SyncXML(xnRecorder, bWrite);
  // The storage flag shares the recorder's element but belongs to this record and not to
  // m_RecorderStatus. It is a plain value, so it is kept when the attribute is missing.
  mu::SyncXMLAttribute(xnRecorder, L"vrx:HasRecordableStorage", m_bRecordableStorage, bWrite);

  mu::SyncXMLListIn(xnStatus, L"vrx:PtzEngines", L"vrx:PtzEngine", m_vPtzEngines, bWrite);

  CEasyXMLNode xnStreaming = xnStatus.SyncChild(L"vrx:Streaming", g_wszNS, bWrite);
  mu::SyncXMLChild(xnStreaming, L"vrx:MaxPacketSize", m_iMaxPacketDataSize, bWrite);
  CEasyXMLNode xnGPS = xnStatus.SyncChild(L"vrx:GPS", g_wszNS, bWrite);
  mu::SyncXMLChild(xnGPS, L"vrx:Active", m_bGPSActive, bWrite);

  CEasyXMLNode xnPhone = xnStatus.SyncChild(L"vrx:PhoneTextMessages", g_wszNS, bWrite);
  mu::SyncXMLAttribute(xnPhone, L"vrx:Active", m_bPhoneTextPossible, bWrite);
  mu::SyncXMLAttribute(xnPhone, L"vrx:Enable", m_bPhoneTextEnabled, bWrite);
  mu::SyncXMLAttribute(xnPhone, L"vrx:Text", m_wsPhoneText, bWrite);
  // The phone entries sit directly in this element beside its attributes, without a list element
  // of their own. The list is therefore emptied by hand before reading; otherwise entries from an
  // earlier read could remain.
  if (!bWrite) m_vPhoneTargets.clear();
  mu::SyncXMLList(xnPhone, L"vrx:PhoneEntry", m_vPhoneTargets, bWrite);

  CEasyXMLNode xnConnection = xnStatus.SyncChild(L"vrx:Connection", g_wszNS, bWrite);
  mu::SyncXMLAttribute(xnConnection, L"vrx:Technology", m_wsConnectionTechnology, bWrite);
  // The provider's element lies inside the connection's, so the connection element has to be
  // obtained first.
  CEasyXMLNode xnProvider = xnConnection.SyncChild(L"vrx:Provider", g_wszNS, bWrite);
  mu::SyncXMLAttribute(xnProvider, L"vrx:Name", m_wsConnectionProvider, bWrite);

  mu::SyncXMLAttribute(xnStatus, L"vrx:PortWakeup", m_bPortWakeup, bWrite);

  CEasyXMLNode xnControls = xnStatus.SyncChild(L"vrx:Controls", g_wszNS, bWrite);
  // Unlike the encoder controls, the element for the general controls is requested even when the
  // list is empty.
  mu::SyncXMLTextList(xnControls, L"vrx:Control", L"vrx:Value", m_vGeneralControlValues, bWrite);
  return true;
}

// A new element is appended on every call and an existing one is not replaced, so writing twice
// under the same parent leaves two. The method cannot be const because the routine beneath it also
// reads into the members.
bool CCaptureDeviceStatus::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("CDS::TX");
  CEasyXMLNode xnStatus = xnParent.AppendChild(L"vrx:CaptureDeviceStatus", g_wszNS);
  return SyncXML(xnStatus, true);
}

// Takes the status element itself, whereas ToXML takes the parent under which it creates one. An
// invalid node gives false and leaves the status as it was.
bool CCaptureDeviceStatus::FromXML(CEasyXMLNode& xnNode) { return SyncXML(xnNode, false); }

bool CCaptureDeviceStatus::ToMinConfigXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("CDS::TMCX");
  // The element has the same name as in the full form, so a reader cannot tell the two apart by
  // name, only by what is inside.
  CEasyXMLNode xnStatus = xnParent.AppendChild(L"vrx:CaptureDeviceStatus", g_wszNS);
  return SyncMinConfigXML(xnStatus, true);
}
