// The nested descriptions of a unit's configuration: digital input and
// output ports, PTZ camera engines, adjustable controls, web interfaces with
// the access level each requires, and diagnostic channels, together with the
// lists that hold them and their read-only accessors. The configuration
// record (CCaptureDeviceConfiguration) derives from this class, so the types
// are reached as CCaptureDeviceConfiguration::SInPortProperties and so on;
// where the lists sit in the record's XML is the record's business.
//
// Accessors take 0-based indexes; an index outside its list gives false (or
// -1) and leaves the outputs untouched.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/AccessPermissionTables.h"

class CCaptureDeviceConfigPorts {
 public:
  enum EValueType : int {
    VT_UNDEFINED = 0,
    VT_NUMERIC = 1,
    VT_OPTIONS = 2,
    VT_BOOLEAN = 3,
  };
  enum EDiagnosticValueType : int {
    DVT_UNDEFINED = 0,
    DVT_ANGLE = 1,
  };
  // Sample layout of a diagnostic stream.
  enum EDiagnosticValueEncoding : int {
    DVE_UNDEFINED = 0,
    DVE_INT16LE = 1,
    DVE_INT24LE = 2,
    DVE_INT24BE = 3,
    DVE_FLOAT32LE = 4,
  };

  // One digital input port ("vrx:InputPort").
  struct SInPortProperties {
    int m_iDefaultValue = -1;
    int m_iDefaultVideoChannel = -1;  // video channel bound to the port, -1 none
    int m_iDefaultAudioChannel = -1;  // audio channel bound to the port, -1 none
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  // One digital output port ("vrx:OutputPort").
  struct SOutPortProperties {
    int m_iDefaultValue = 0;
    int m_iPulseTimeMS = 0;
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  // One PTZ camera on the PTZ serial line ("vrx:PtzEngine").
  struct SPtzEngineProperties {
    int m_iDeviceID = -1;      // the camera's address in its PTZ protocol
    int m_iVideoChannel = -1;  // the video channel the camera feeds
    int m_iProtocol = -1;      // index into the PTZ protocols; -1: the selected one
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  // One web interface of the unit ("vrx:WebInterface", its text the name).
  struct SWebInterfaceProperties {
    std::wstring m_wsName;
    EDeviceAccessLevel m_eRequiredAccessLevel = DAL_ACTIVE;
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  // One diagnostic channel, a stream of measured samples ("vrx:DiagnosticChannel").
  struct SDiagnosticChannelProperties {
    std::wstring m_wsName;
    EDiagnosticValueType m_eValueType = DVT_UNDEFINED;
    EDiagnosticValueEncoding m_eValueEncoding = DVE_UNDEFINED;
    int m_iValuesPerSample = 0;
    int m_iSampleRate = 0;  // samples per second

    SDiagnosticChannelProperties() = default;
    SDiagnosticChannelProperties(std::wstring const& wsName, EDiagnosticValueType eValueType,
                                 EDiagnosticValueEncoding eValueEncoding, int iValuesPerSample,
                                 int iSampleRate)
        : m_wsName(wsName),
          m_eValueType(eValueType),
          m_eValueEncoding(eValueEncoding),
          m_iValuesPerSample(iValuesPerSample),
          m_iSampleRate(iSampleRate) {}
    void Reset();
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  // One adjustable control ("vrx:Control"); the options are kept in the XML
  // only for the value type Options.
  struct SBasicControl {
    std::wstring m_wsName;
    EValueType m_eValueType = VT_UNDEFINED;
    std::wstring m_wsDefaultValue;
    std::vector<std::wstring> m_vOptions;

    SBasicControl() = default;
    SBasicControl(std::wstring const& wsName, EValueType eValueType, std::wstring const& wsDefaultValue)
        : m_wsName(wsName), m_eValueType(eValueType), m_wsDefaultValue(wsDefaultValue) {}
    SBasicControl(SBasicControl const&) = default;
    SBasicControl& operator=(SBasicControl const&) = default;
    ~SBasicControl() = default;
    void Reset();
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  // ---- Ports ----
  bool GetDefaultInputPortValue(int iPort, int& iValue) const;
  bool GetDefaultInputPortVideoChannelIndex(int iPort, int& iChannel) const;
  bool GetDefaultInputPortAudioChannelIndex(int iPort, int& iChannel) const;
  bool GetDefaultOutputPortValue(int iPort, int& iValue) const;
  bool GetOutputPortPulseTime(int iPort, int& iPulseTimeMS) const;

  // ---- PTZ ----
  // Index of the first PTZ engine feeding the video channel, -1 when none.
  int FindCameraControlForVideoChannel(int iVideoChannel) const;

  // ---- Web interfaces ----
  bool GetWebInterfaceName(int iIndex, std::wstring& wsName) const;
  bool GetWebInterfaceRequiredAccessLevel(int iIndex, EDeviceAccessLevel& eLevel) const;
  // Index of the first interface with exactly this name (letter case
  // included), -1 when none.
  int GetWebInterfaceIndexByName(std::wstring const& wsName) const;

  // ---- Diagnostic channels ----
  bool GetDiagnosticChannelName(int iIndex, std::wstring& wsName) const;
  bool GetDiagnosticChannelValueType(int iIndex, EDiagnosticValueType& eType) const;
  bool GetDiagnosticChannelValueEncoding(int iIndex, EDiagnosticValueEncoding& eEncoding) const;
  bool GetDiagnosticChannelValuesPerSample(int iIndex, int& iValues) const;
  bool GetDiagnosticChannelSampleRate(int iIndex, int& iRate) const;

  // ---- Controls: (index; name, value type, default value out) and
  // (control index, option index; option text out) per control list ----
  bool GetAudioChannelControl(int iIndex, std::wstring& wsName, EValueType& eType,
                              std::wstring& wsDefaultValue) const;
  bool GetAudioChannelControlOption(int iIndex, int iOption, std::wstring& wsOption) const;
  bool GetAudioOutChannelControl(int iIndex, std::wstring& wsName, EValueType& eType,
                                 std::wstring& wsDefaultValue) const;
  bool GetAudioOutChannelControlOption(int iIndex, int iOption, std::wstring& wsOption) const;
  bool GetVideoChannelControl(int iIndex, std::wstring& wsName, EValueType& eType,
                              std::wstring& wsDefaultValue) const;
  bool GetVideoChannelControlOption(int iIndex, int iOption, std::wstring& wsOption) const;
  bool GetVideoEncoderControl(int iIndex, std::wstring& wsName, EValueType& eType,
                              std::wstring& wsDefaultValue) const;
  bool GetVideoEncoderControlOption(int iIndex, int iOption, std::wstring& wsOption) const;
  bool GetDeviceControl(int iIndex, std::wstring& wsName, EValueType& eType,
                        std::wstring& wsDefaultValue) const;
  bool GetDeviceControlOption(int iIndex, int iOption, std::wstring& wsOption) const;

  // The lists, owned by the record and filled by its owner.
  std::vector<SOutPortProperties> m_vOutPorts;
  std::vector<SInPortProperties> m_vInPorts;
  std::vector<SPtzEngineProperties> m_vPtzEngines;
  std::vector<SBasicControl> m_vAudioControls;
  std::vector<SBasicControl> m_vAudioOutControls;
  std::vector<SBasicControl> m_vVideoChannelControls;
  std::vector<SBasicControl> m_vVideoEncoderControls;
  std::vector<SBasicControl> m_vDeviceControls;
  std::vector<SWebInterfaceProperties> m_vWebInterfaces;
  std::vector<SDiagnosticChannelProperties> m_vDiagnosticChannels;

 protected:
  // Defined in the .cpp, so that the copies of its many members are compiled
  // once rather than in every file that holds one.
  CCaptureDeviceConfigPorts() noexcept;
  ~CCaptureDeviceConfigPorts();
  CCaptureDeviceConfigPorts(CCaptureDeviceConfigPorts const&);
  CCaptureDeviceConfigPorts& operator=(CCaptureDeviceConfigPorts const&);
};

// Value/text tables of the enumerations above.
extern const SXMLEnumText g_ValueTypeEnums[4];
extern const SXMLEnumText g_DiagnosticValueTypes[2];
extern const SXMLEnumText g_DiagnosticValuesEncodings[5];
