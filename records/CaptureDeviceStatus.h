// The live state of one capture device (a field unit): its channels with the
// encoder settings in force, serial, input and output ports, PTZ engines,
// phone text-message targets, network connection and a few unit-wide flags.
// A unit keeps one for itself; servers and monitors keep one per remote unit
// as a mirror that events, monitor messages and rates packets keep current.
// It travels and is stored as the element "vrx:CaptureDeviceStatus".
//
// The record holds no lock: its owner serialises access. Accessors take
// 0-based list positions; an index, destination, control, location or
// preset outside its list gives the stated fallback, or false with the
// outputs untouched. Setters only ever set the caller's changed flag (OR),
// never clear it, and store nothing when an argument is out of range.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/MediaRecorderStatus.h"
#include "records/SharedEnumerations.h"

struct SCaptureDeviceEvent;
struct SMonitorMessage;
struct SDevicesSummaryMessage;
struct SVideoChannelAttributes;
struct SAudioChannelAttributes;
class CCaptureDeviceConfiguration;
class CCaptureDeviceStatusExtension;

// ---- Codecs and video signal states ------------------------------------------

enum EMediaCodec : int {
  MEDIA_CODEC_UNDEFINED = 0,
  MEDIA_CODEC_H264 = 1,
  MEDIA_CODEC_AAC = 2,
  MEDIA_CODEC_PCM = 3,
  MEDIA_CODEC_PCMU = 4,
  MEDIA_CODEC_PCMA = 5,
};
enum { MEDIA_CODEC_ENUMS_COUNT = 6 };
// Value/text rows of the codecs ("Undefined", "H264", "AAC", "PCM", "PCMU",
// "PCMA").
extern const SXMLEnumText g_MediaCodecEnums[MEDIA_CODEC_ENUMS_COUNT];

// What a codec carries: the kind column of the codec table.
enum EMediaCodecKind : int {
  MEDIA_CODEC_KIND_NONE = 0,
  MEDIA_CODEC_KIND_VIDEO = 1,
  MEDIA_CODEC_KIND_AUDIO = 2,
};

enum EVideoDetectionState : int {
  VIDEO_SIGNAL_UNKNOWN = 0,
  VIDEO_SIGNAL_MISSING = 1,
  VIDEO_SIGNAL_DETECTED = 2,
};
enum { VIDEO_DETECTION_STATES_COUNT = 3 };
// "Unknown", "Missing", "Detected".
extern const SXMLEnumText g_VideoDetectionStates[VIDEO_DETECTION_STATES_COUNT];

namespace mu {
// The kind of a codec value; none for a value outside the table.
EMediaCodecKind GetMediaCodecKind(int iCodec);

// A text as a 16-bit little-endian character count followed by the low 16
// bits of each character, little-endian, into a buffer the caller sizes to
// 2 * (length + 1) bytes. Returns the bytes written; -1, writing nothing,
// for a null buffer or a text longer than 65535 characters.
int StringToBinary(std::wstring const& wsText, void* pOut);
// Reads that form from iSize bytes: the bytes consumed, 2 * (count + 1), with
// the text in wsOut (code units widened without sign); -1 with wsOut
// unchanged when the buffer is null or shorter than the count says.
int StringFromBinary(void const* pData, int iSize, std::wstring& wsOut);
}  // namespace mu

// Only the fields of a received binary packet that a rates-change (packet
// type 34) sets in the status: the messaging layer, which owns the packet
// format, copies them out of the packet it read. Records sit below that
// layer and never see the packet itself.
struct SRatesChangePacketFields {
  enum { RATES_CHANGE_PACKET_TYPE = 34 };
  int m_iPacketType = 0;
  int m_iVideoChannelIndex = 0;
  int m_iMediaStreamDestination = 0;  // 0 Broadcast, 1 Recording
  int m_iFrameRate = 0;
  int m_iBitrate = 0;
};

class CCaptureDeviceStatus : public IXMLAble {
 public:
  // ---- Nested records ----------------------------------------------------------

  // What every channel and serial port has.
  struct SMediaChannelStatus {
    bool m_bEnabled = true;
    bool m_bStreaming = false;  // for a serial port: open
    bool m_bVariable = true;    // attributes can change
    std::wstring m_wsName;
    EMediaCodec m_eCodec = MEDIA_CODEC_UNDEFINED;
    std::vector<std::wstring> m_vControlValues;  // by control index
    // Written and read in XML by SSyncMediaChannelStatus.
  };

  struct SVideoChannelStatus : public SMediaChannelStatus {
    // The encoder settings of one destination.
    struct SVideoEncoderParams {
      int m_iWidth = 0;
      int m_iHeight = 0;
      int m_iFrameRate = 0;
      int m_iRequestedFrameRate = 0;
      int m_iBitrate = 0;
      int m_iRequestedBitrate = 0;
      int m_iMaxFrameRate = 0;
      std::vector<std::wstring> m_vControlValues;  // encoder controls

      // The encoder children of a channel element (Broadcast) or of its
      // "vrx:RecordingParameters". Reading empties and refills the control
      // values even when the element is missing. Always true.
      bool SyncXML(CEasyXMLNode& xnNode, bool bWrite);
    };

    // Indexed by EMediaStreamDestination (0 Broadcast, 1 Recording). With
    // the single-encoder flag set the Broadcast entry describes the one
    // encoder that serves both.
    SVideoEncoderParams m_aEncoderParams[2];
    int m_iAttachedAudioChannel = -1;  // -1: none
    bool m_bDeinterlace = false;
    bool m_bDisplayFrameText = false;
    bool m_bWriteLocationText = false;
    bool m_bDetectMotion = false;
    bool m_bMotionDetected = false;
    bool m_bAutoFrameSync = false;
    bool m_bSingleEncoder = true;
    EVideoDetectionState m_eSignalState = VIDEO_SIGNAL_UNKNOWN;

    // The whole "vrx:VideoChannel" element. Always true.
    bool SyncXML(CEasyXMLNode& xnChannel, bool bWrite);
  };

  // Serves audio and audio-out channels.
  struct SAudioChannelStatus : public SMediaChannelStatus {
    int m_iSampleRate = 0;
    int m_iRequestedSampleRate = 0;
    int m_iEncodedSampleRate = 0;
    int m_iNumberOfChannels = 1;
    int m_iBitrate = 0;
    int m_iRequestedBitrate = 0;
    int m_iChannelSampleSize = 0;
    bool m_bNoiseFilter = false;
    bool m_bParallelInOut = false;

    // The whole "vrx:AudioChannel" element. Always true.
    bool SyncXML(CEasyXMLNode& xnChannel, bool bWrite);
    // Copies name, bitrate, sample rate, number of channels, codec and
    // channel sample size into the attributes (not the index).
    void ToChannelAttributes(SAudioChannelAttributes& attributes) const;
    // Stores bitrate, codec, sample rate, number of channels and channel
    // sample size (not the name); sets bChanged when any of them differed.
    void FromChannelAttributes(SAudioChannelAttributes const& attributes, bool& bChanged);
  };

  struct SSerialPortStatus : public SMediaChannelStatus {
    int m_iBaudRate = 0;

    // The whole "vrx:SerialPort" element. Always true.
    bool SyncXML(CEasyXMLNode& xnPort, bool bWrite);
  };

  class CSerialPortStatusVector : public std::vector<SSerialPortStatus> {};

  // Output port.
  struct SPortProperties {
    int m_iValue = 0;
    std::wstring m_wsName;

    bool SyncXML(CEasyXMLNode& xnPort, bool bWrite);
  };

  // What to record, and for how long, when an input port triggers.
  struct SRecordingAction {
    int m_iVideoChannelIndex = -1;
    int m_iAudioChannelIndex = -1;
    int m_iNumberOfSeconds = 0;

    bool SyncXML(CEasyXMLNode& xnAction, bool bWrite);
  };

  // Input port.
  struct SInPortProperties {
    int m_iValue = 0;
    std::wstring m_wsName;
    std::vector<SRecordingAction> m_vRecordingActions;

    bool SyncXML(CEasyXMLNode& xnPort, bool bWrite);
  };

  struct SPtzPresetEntry {
    int m_iNumber = 0;
    std::wstring m_wsName;

    bool SyncXML(CEasyXMLNode& xnPreset, bool bWrite);
  };

  struct SPtzEngineProperties {
    std::wstring m_wsName;
    std::vector<std::wstring> m_vLocationNames;  // by location index
    std::vector<SPtzPresetEntry> m_vPresets;
    int m_iDefaultLocationIndex = -1;
    int m_iDefaultLocationTime = 0;

    bool SyncXML(CEasyXMLNode& xnEngine, bool bWrite);
  };

  // One recipient of the unit's text messages.
  struct STargetPhoneEntry {
    std::wstring m_wsName;
    std::wstring m_wsPhoneNumber;
    bool m_bSendImage = false;

    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  // ---- Construction ------------------------------------------------------------

  // Defined in the .cpp, so that the copies of its many members are compiled
  // once rather than in every file that holds one.
  CCaptureDeviceStatus() noexcept;
  CCaptureDeviceStatus(CCaptureDeviceStatus const&);
  CCaptureDeviceStatus& operator=(CCaptureDeviceStatus const&);
  virtual ~CCaptureDeviceStatus();

  // Back to the empty record; the general control values stay.
  void Reset();

  // ---- XML -----------------------------------------------------------------------

  // Appends "vrx:CaptureDeviceStatus" (system namespace) to the parent and
  // writes the whole record into it.
  bool ToXML(CEasyXMLNode& xnParent) override;
  // Reads the whole record from its element over the current content (no
  // Reset first: missing values stay, lists are replaced).
  bool FromXML(CEasyXMLNode& xnNode) override;
  int GetExtraBinaryData(void*** pppData) override;
  int GetXMLMessageType() override;
  // The whole element; starts with the minimal part.
  bool SyncXML(CEasyXMLNode& xnStatus, bool bWrite);
  // Appends "vrx:CaptureDeviceStatus" and writes only the minimal part (the
  // unit's parameters file).
  bool ToMinConfigXML(CEasyXMLNode& xnParent);
  // Device ID, name, input and output ports, modem, restart period, sleep.
  bool SyncMinConfigXML(CEasyXMLNode& xnStatus, bool bWrite);

  // ---- Video channels --------------------------------------------------------------

  bool IsSingleVideoChannelEncoder(int iChannel) const;  // true when out of range
  int GetVideoBitrate(int iChannel, EMediaStreamDestination eDestination) const;
  int GetVideoRequestedBitrate(int iChannel, EMediaStreamDestination eDestination) const;
  int GetVideoFrameRate(int iChannel, EMediaStreamDestination eDestination) const;
  int GetVideoRequestedFrameRate(int iChannel, EMediaStreamDestination eDestination) const;
  int GetVideoMaxFrameRate(int iChannel, EMediaStreamDestination eDestination) const;
  bool GetVideoImageSize(int iChannel, EMediaStreamDestination eDestination, int& iWidth,
                         int& iHeight) const;
  int GetVideoAttachedAudioChannelIndex(int iChannel) const;  // -1 when out of range
  bool IsVideoChannelEnabled(int iChannel) const;
  bool AreVideoChannelAttributesVariable(int iChannel) const;
  bool IsVideoChannelStreaming(int iChannel) const;
  bool IsInterlacedChannel(int iChannel, bool bDefault) const;  // bDefault when out of range
  bool IsDetectingVisualMotion(int iChannel) const;
  bool IsVisualMotionDetected(int iChannel) const;
  bool IsDisplayingFrameText(int iChannel) const;
  // Location text is only written inside the frame text.
  bool IsWritingLocationText(int iChannel) const;
  bool IsAutoFrameSyncEnabled(int iChannel) const;
  EVideoDetectionState GetVideoSignalState(int iChannel) const;
  EMediaCodec GetVideoCodec(int iChannel) const;
  int GetNumVideoChannelControls(int iChannel) const;
  // Stores the value as bitrate and requested bitrate; changed when it
  // differs from the requested bitrate.
  bool SetVideoBitrate(int iChannel, EMediaStreamDestination eDestination, int iBitrate,
                       bool& bChanged);
  // The same for the frame rate.
  bool SetVideoFrameRate(int iChannel, EMediaStreamDestination eDestination, int iFrameRate,
                         bool& bChanged);
  bool SetVideoImageSize(int iChannel, EMediaStreamDestination eDestination, int iWidth,
                         int iHeight, bool& bChanged);
  bool EnableVideoChannel(int iChannel, bool bEnable, bool& bChanged);
  bool SetVideoCodec(int iChannel, EMediaCodec eCodec, bool& bChanged);

  // ---- Audio and audio-out channels ------------------------------------------------

  int GetAudioBitrate(int iChannel) const;
  int GetAudioOutBitrate(int iChannel) const;
  int GetAudioRequestedBitrate(int iChannel) const;
  EMediaCodec GetAudioCodec(int iChannel) const;
  bool IsAudioChannelEnabled(int iChannel) const;
  bool IsAudioOutChannelEnabled(int iChannel) const;
  bool AreAudioChannelAttributesVariable(int iChannel) const;
  bool IsAudioChannelStreaming(int iChannel) const;
  bool IsAudioOutChannelStreaming(int iChannel) const;
  int GetAudioChannelSampleRate(int iChannel) const;
  int GetAudioOutChannelSampleRate(int iChannel) const;
  int GetAudioChannelEncodedSampleRate(int iChannel) const;
  int GetNumberOfAudioSubChannels(int iChannel) const;
  int GetNumberOfAudioOutSubChannels(int iChannel) const;
  bool IsAudioChannelNoiseFilterEnabled(int iChannel) const;
  bool IsAudioOutChannelNoiseFilterEnabled(int iChannel) const;
  bool IsAudioChannelParallelIOEnabled(int iChannel) const;
  bool IsAudioOutChannelParallelIOEnabled(int iChannel) const;
  int GetNumAudioChannelControls(int iChannel) const;
  int GetNumAudioOutChannelControls(int iChannel) const;
  bool EnableAudioChannel(int iChannel, bool bEnable, bool& bChanged);
  bool SetAudioCodec(int iChannel, EMediaCodec eCodec, bool& bChanged);

  // ---- Serial ports, ports and phone targets ---------------------------------------

  int GetSerialPortBaudRate(int iPort) const;
  bool IsSerialPortEnabled(int iPort) const;
  bool IsSerialPortOpen(int iPort) const;
  bool GetSerialPortName(int iPort, std::wstring& wsName) const;
  bool GetInputPortStatus(int iPort, int& iValue, std::wstring& wsName) const;
  bool GetOutputPortStatus(int iPort, int& iValue, std::wstring& wsName) const;
  bool GetPhoneTextEntry(int iEntry, std::wstring& wsName, std::wstring& wsPhoneNumber,
                         bool& bSendImage) const;

  // ---- Whole-record queries ---------------------------------------------------------

  int GetNumChannelsInMotionDetectionMode() const;
  bool IsDetectingVisualMotion() const;
  int GetNumberOfStreamingVideoChannels() const;
  int GetNumberOfStreamingAudioChannels() const;  // audio-out not counted
  // Frames per second the streaming video encoders produce: the Broadcast
  // rate, plus the Recording rate of channels with two encoders.
  int GetVideoFramesCycle() const;
  // Audio frames (1024 samples) per second of the streaming audio channels.
  int GetAudioFramesCycle() const;
  bool IsImageSMSCompositionRequired() const;
  bool IsChannelEnabled(ESourceChannelType eType, int iChannel) const;

  // ---- Updates of a mirror ------------------------------------------------------------

  // Applies one event of the unit; its device ID is not examined.
  void ApplyEvent(SCaptureDeviceEvent const& event);
  // Types 14, 15 and 25; true when the status changed.
  bool ApplyMonitorMessage(SMonitorMessage const& message);
  // A rates-change packet; true when the status changed.
  bool ApplyBinaryPacket(SRatesChangePacketFields const& packet);
  // Appends this unit's entry to the summary.
  void AddDeviceSummary(CCaptureDeviceConfiguration const& config,
                        CCaptureDeviceStatusExtension const& extension,
                        SDevicesSummaryMessage& summary) const;

  // ---- PTZ engines -------------------------------------------------------------------

  bool GetCameraEngineName(int iEngine, std::wstring& wsName) const;
  int GetNumCameraLocationsForEngine(int iEngine) const;
  // On failure the name is emptied.
  bool GetCameraLocationName(int iEngine, int iLocation, std::wstring& wsName) const;
  int GetCameraLocationIndexByName(int iEngine, std::wstring const& wsName) const;
  bool GetCameraPresetEntry(int iEngine, int iPreset, int& iNumber, std::wstring& wsName) const;
  int GetCameraPresetEntryByValue(int iEngine, int iNumber) const;
  int GetCameraPresetEntryByName(int iEngine, std::wstring const& wsName) const;
  bool GetCameraDefaultLocationSetting(int iEngine, int& iIndex, int& iTime) const;

  // ---- Control values --------------------------------------------------------------------

  bool GetGeneralControlValue(int iControl, std::wstring& wsValue) const;
  bool GetVideoChannelControlValue(int iChannel, int iControl, std::wstring& wsValue) const;
  bool GetAudioChannelControlValue(int iChannel, int iControl, std::wstring& wsValue) const;
  bool GetAudioOutChannelControlValue(int iChannel, int iControl, std::wstring& wsValue) const;
  bool GetVideoEncoderControlValue(int iChannel, EMediaStreamDestination eDestination,
                                   int iControl, std::wstring& wsValue) const;

  // ---- Names and channel attributes ------------------------------------------------------

  bool GetVideoChannelName(int iChannel, std::wstring& wsName) const;
  bool GetAudioChannelName(int iChannel, std::wstring& wsName) const;
  bool GetAudioOutChannelName(int iChannel, std::wstring& wsName) const;
  // An empty text for a codec without a table row.
  bool GetVideoCodecName(int iChannel, std::wstring& wsName) const;
  bool GetAudioCodecName(int iChannel, std::wstring& wsName) const;
  // Single-encoder channels report the Broadcast encoder for either
  // destination. Members the status does not hold (rotation) stay.
  bool GetVideoChannelAttributes(int iChannel, EMediaStreamDestination eDestination,
                                 SVideoChannelAttributes& attributes) const;
  bool GetAudioChannelAttributes(int iChannel, SAudioChannelAttributes& attributes) const;
  bool GetAudioOutChannelAttributes(int iChannel, SAudioChannelAttributes& attributes) const;
  // The attributes' index names an audio channel (never audio-out).
  bool SetAudioChannelAttributes(SAudioChannelAttributes const& attributes, bool& bChanged);

  // ---- Fields ----------------------------------------------------------------------------

  int m_iDeviceID = 0;
  std::wstring m_wsName;
  std::vector<std::wstring> m_vGeneralControlValues;  // kept by Reset
  std::vector<SVideoChannelStatus> m_vVideoChannels;
  std::vector<SAudioChannelStatus> m_vAudioChannels;
  std::vector<SAudioChannelStatus> m_vAudioOutChannels;
  CSerialPortStatusVector m_vSerialPorts;
  SMediaRecorderStatus m_RecorderStatus;
  std::vector<SInPortProperties> m_vInputPorts;
  std::vector<SPortProperties> m_vOutputPorts;
  std::vector<SPtzEngineProperties> m_vPtzEngines;
  std::vector<STargetPhoneEntry> m_vPhoneTargets;
  std::wstring m_wsPhoneText;
  std::wstring m_wsConnectionTechnology;
  std::wstring m_wsConnectionProvider;
  std::wstring m_wsModemIMEI;
  int m_iMaxPacketDataSize = 1000;
  int m_iDefaultVideoChannel = 0;
  int m_iDefaultAudioChannel = 0;  // not part of the XML
  int m_iRestartPeriod = 0;
  bool m_bGPSActive = false;
  bool m_bRecordableStorage = false;
  bool m_bPhoneTextPossible = false;
  bool m_bPhoneTextEnabled = false;
  bool m_bCanSleep = false;
  bool m_bPortWakeup = false;

 private:
  SVideoChannelStatus::SVideoEncoderParams const* FindEncoder(int iChannel,
                                                              EMediaStreamDestination eDestination) const;
  SVideoChannelStatus::SVideoEncoderParams* FindEncoder(int iChannel,
                                                        EMediaStreamDestination eDestination);
};
