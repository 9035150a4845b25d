// The configuration of one field unit: its identity, its passwords, the
// capabilities of its hardware that do not change while it runs (channels,
// image sizes, sample rates, codecs, bit-rate limits, ports, PTZ engines,
// controls, web interfaces, diagnostic channels, serial ports) and a few
// local settings. The unit fills one from its hardware and its parameters
// file; servers and monitors receive it as "vrx:CaptureDeviceConfig" and keep
// a copy per remote unit. A plain value: its owner serialises access.
//
// The XML is three groups of values: common (identity, channel counts, PTZ
// engines, ports, diagnostic types), capabilities and local (settings that
// stay on the unit). The forms:
//   ToXML           common, capabilities, local   generic form, cache file
//   ToMinConfigXML  common, local                 the unit's parameters file
//   ToMinRemoteXML  common, capabilities          message to servers/monitors
//   FromXML/SyncXML reads all three groups
// Secrets are written only where they are needed: the parameters file keeps
// all three (device password, SMS command code, configuration password), and
// the device password goes into the remote form only when the unit presents
// its own configuration to log in. Every other form leaves them out, so the
// configuration forwarded to monitors or cached never carries them.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/CaptureDeviceConfigPorts.h"
#include "records/CaptureDeviceStatus.h"

class CCaptureDeviceConfiguration : public IXMLAble, public CCaptureDeviceConfigPorts {
 public:
  // One offered image size.
  struct SImageSize {
    std::wstring m_wsName;
    int m_iWidth = 0;         // pixels
    int m_iHeight = 0;        // pixels
    int m_iMaxFrameRate = 0;  // frames per second

    SImageSize() = default;
    SImageSize(std::wstring const& wsName, int iWidth, int iHeight, int iMaxFrameRate)
        : m_wsName(wsName), m_iWidth(iWidth), m_iHeight(iHeight), m_iMaxFrameRate(iMaxFrameRate) {}
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  // Values of the video rotation (table g_VideoFrameRoationOptions).
  enum : int { VIDEO_ROTATION_NO = 0, VIDEO_ROTATION_YES = 1, VIDEO_ROTATION_VIEWER_ONLY = 2 };
  // Values of the cellular location mode (table g_CellularLocationModes).
  enum : int { CELLULAR_LOCATION_NONE = 0, CELLULAR_LOCATION_BASE = 1, CELLULAR_LOCATION_ASSISTED = 2 };

  // A peer's channel, port, encoder, PTZ location or sample-value count above
  // this (or negative) refuses the whole document.
  static constexpr int MAX_COUNT = 4096;

  // Defined in the .cpp, so that the copies of its many members are compiled
  // once rather than in every file that holds one.
  CCaptureDeviceConfiguration() noexcept;
  CCaptureDeviceConfiguration(CCaptureDeviceConfiguration const&);
  CCaptureDeviceConfiguration& operator=(CCaptureDeviceConfiguration const&);
  virtual ~CCaptureDeviceConfiguration();

  // ---- XML ----
  // Append "vrx:CaptureDeviceConfig" to the parent and write the form's groups.
  bool ToXML(CEasyXMLNode& xnParent) override;
  bool ToMinConfigXML(CEasyXMLNode& xnParent);
  // bPresentDevicePassword: the unit's own login to its server, the one remote
  // form that carries the device password.
  bool ToMinRemoteXML(CEasyXMLNode& xnParent, bool bPresentDevicePassword = false);
  bool FromXML(CEasyXMLNode& xnNode) override;
  // Writes every group into the element (secrets left out), or reads every
  // group from it. A missing attribute or element leaves its member as it
  // was; every list is emptied and refilled from its list element. Reading
  // is all or nothing: false, with the record unchanged, for an invalid
  // element or a count outside 0..MAX_COUNT.
  bool SyncXML(CEasyXMLNode& xnNode, bool bWrite);
  int GetExtraBinaryData(void*** pppData) override;
  int GetXMLMessageType() override;

  // ---- Image sizes ----
  // Index of the first size with this width and height, -1 when none.
  int GetImageSizeIndex(int iWidth, int iHeight) const;
  bool GetImageSize(int iIndex, std::wstring& wsName, int& iWidth, int& iHeight, int& iFrameRate) const;
  // The largest width, height and frame rate over all sizes, each on its
  // own; with rotation Yes, width and height both become the larger one.
  // False (outputs untouched) when there are no sizes.
  bool GetMaxImageParameters(int& iWidth, int& iHeight, int& iFrameRate) const;
  bool GetMinImageParameters(int& iWidth, int& iHeight) const;
  // Adds a size a stream reported, or raises the frame rate of the size
  // already listed; sets bChanged when it changed something.
  void AddVideoAttributes(wchar_t const* wszName, int iWidth, int iHeight, int iFrameRate, bool& bChanged);
  // Makes the default image size one of the offered sizes (the first) when
  // it is not among them.
  void FixDefaultImageSize();

  // ---- Audio sample rates (Hz) ----
  // The offered rates; 11025, 22050 and 44100 when none are listed.
  void GetAudioSampleRates(std::vector<int>& vRates) const;
  int GetMaxAudioSampleRate() const;  // 44100 when none are listed
  // The offered rate nearest to iRate (the earlier on a tie); iRate itself
  // when none are listed.
  int GetClosestAudioSampleRate(int iRate) const;
  int GetAudioSampleRateIndex(int iRate) const;

  // ---- Codecs ----
  // Appends the codec unless listed already; sets bChanged when appended.
  static void AddCodec(std::vector<EMediaCodec>& vCodecs, EMediaCodec eCodec, bool& bChanged);
  EMediaCodec GetVideoCodec(int iIndex) const;  // Undefined when out of range

  // ---- Other ----
  // Empties the device password and the SMS command code (not the
  // configuration password); true when either was set.
  bool ClearPasswords();
  bool GetDiagnosticInformationTypeName(int iIndex, std::wstring& wsName) const;
  // The construction values; the diagnostic types, web interfaces,
  // diagnostic channels and the default image size's frame rate stay.
  void Reset();

  // ---- Members ----
  std::wstring m_wsDeviceModel;
  std::wstring m_wsSoftwareVersion;
  std::wstring m_wsDevicePassword;
  std::wstring m_wsHardwareID;
  std::wstring m_wsSMSCommandAuthCode;
  std::wstring m_wsConfigPassword;
  std::wstring m_wsProductName;
  int m_iDeviceID = 0;
  int m_iNumVideoChannels = 0;
  int m_iNumAudioChannels = 0;
  int m_iNumAudioOutChannels = 0;
  int m_iAudioSubChannels = 2;
  int m_iAudioOutSubChannels = 2;
  int m_iNumSerialPorts = 0;
  SImageSize m_DefaultImageSize;
  std::vector<SImageSize> m_vImageSizes;
  std::vector<EMediaCodec> m_vVideoCodecs;
  std::vector<EMediaCodec> m_vAudioCodecs;
  EMediaCodec m_eDefaultVideoCodec = MEDIA_CODEC_UNDEFINED;
  EMediaCodec m_eDefaultAudioCodec = MEDIA_CODEC_UNDEFINED;
  int m_iMaxVideoBitrate = 0;
  int m_iMinAudioBitrate = 0;
  int m_iMaxAudioBitrate = 0;
  int m_iDefaultVideoBitrate = 0;
  int m_iDefaultAudioBitrate = 0;
  int m_iMaxVideoFrameRate = 0;
  int m_iDefaultVideoFrameRate = 0;
  int m_iDefaultAudioSampleRate = 0;
  int m_iDefaultNumAudioChannels = 0;
  int m_iDefaultAudioChannelSampleSize = 0;
  int m_iInputPortsBaseAddress = 0;
  int m_iOutputPortsBaseAddress = 0;
  int m_iNumEncodersPerVideoChannel = 1;
  int m_iResetOutputPortIndex = -1;
  int m_iPowerOutputPortIndex = -1;
  int m_iCustomizationCode = 0;
  int m_iDefaultSerialBaudRate = 0;
  bool m_bDefaultInterlacedFrames = false;
  bool m_bHasVideoFrameText = false;
  bool m_bHasVisualMotionDetection = false;
  bool m_bHasFrameSyncDetection = false;
  bool m_bGPSEnable = false;
  bool m_bGPSReset = false;
  bool m_bCanDisableConsole = false;
  bool m_bMotionEstimationEnable = false;
  bool m_bStandaloneGPSEnable = false;
  int m_iVideoRotation = VIDEO_ROTATION_NO;  // g_VideoFrameRoationOptions
  int m_iCellularLocationMode = CELLULAR_LOCATION_NONE;  // g_CellularLocationModes
  std::vector<int> m_vAudioSampleRates;
  int m_iInputPortProbeTime = 0;
  std::vector<std::wstring> m_vPtzProtocols;  // names of the offered PTZ protocols
  int m_iPtzSerialPortNumber = 0;
  int m_iPtzSerialBaudRate = 0;
  int m_iMaxPtzStoredLocations = 0;
  int m_iSelectedPtzProtocol = 0;  // index into m_vPtzProtocols
  std::vector<std::wstring> m_vDiagnosticTypes;
  int m_iTimestamp = 0;  // stored and exchanged; its users give it meaning
  // The port, PTZ engine, control, web interface and diagnostic channel lists
  // are those of CCaptureDeviceConfigPorts.

 private:
  // bSecrets: write the passwords of the group (reading always reads them).
  void SyncCommonXML(CEasyXMLNode& xnNode, bool bWrite, bool bSecrets);
  void SyncConstXML(CEasyXMLNode& xnNode, bool bWrite);
  void SyncLocalXML(CEasyXMLNode& xnNode, bool bWrite, bool bSecrets);
  bool CountsAreValid() const;
};

// Value/text tables. The rotation table has two more rows that reading also
// accepts: "False" for No and "True" for Yes.
extern const SXMLEnumText g_VideoFrameRoationOptions[5];
extern const SXMLEnumText g_CellularLocationModes[3];
