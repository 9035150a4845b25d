// Ports, PTZ engines, controls, web interfaces and diagnostic channels of a
// unit's configuration: their XML entries and accessors.
#include "records/CaptureDeviceConfigPorts.h"

#include "core/FunctionState.h"
#include "records/RecordSync.h"

// Maps the port, control, web interface and diagnostic entries of a configuration to and from XML,
// and answers indexed queries on the lists that hold them. Each entry's SyncXML serves both
// directions: bWrite picks writing or reading, so one list of attribute names covers both. The
// enum tables supply the texts for the enumerated attributes. The getters share one pattern: they
// look the entry up through EntryAt, return false when there is none, and only then assign
// outputs. The five control lists have the same entry type, so their getters forward to two
// file-local helpers and differ only in the list they pass.
const SXMLEnumText g_ValueTypeEnums[4] = {
    {CCaptureDeviceConfigPorts::VT_UNDEFINED, L"Undefined"},
    {CCaptureDeviceConfigPorts::VT_NUMERIC, L"Numeric"},
    {CCaptureDeviceConfigPorts::VT_OPTIONS, L"Options"},
    {CCaptureDeviceConfigPorts::VT_BOOLEAN, L"Boolean"},
};

// The array size is repeated in the header's extern declaration, so adding a value means changing
// both places as well as the enumeration.
const SXMLEnumText g_DiagnosticValueTypes[2] = {
    {CCaptureDeviceConfigPorts::DVT_UNDEFINED, L"Undefined"},
    {CCaptureDeviceConfigPorts::DVT_ANGLE, L"Angle"},
};

// These texts are what SDiagnosticChannelProperties::SyncXML puts in vrx:Encoding, so changing one
// makes documents written with the old text no longer match.
const SXMLEnumText g_DiagnosticValuesEncodings[5] = {
    {CCaptureDeviceConfigPorts::DVE_UNDEFINED, L"Undefined"},
    {CCaptureDeviceConfigPorts::DVE_INT16LE, L"Int16LE"},
    {CCaptureDeviceConfigPorts::DVE_INT24LE, L"Int24LE"},
    {CCaptureDeviceConfigPorts::DVE_INT24BE, L"Int24BE"},
    {CCaptureDeviceConfigPorts::DVE_FLOAT32LE, L"Float32LE"},
};

namespace {

using mu::EntryAt;

// Backs the five Get...Control accessors. The lookup comes before the first assignment, so a bad
// index leaves all three outputs as the caller set them.
bool GetControl(std::vector<CCaptureDeviceConfigPorts::SBasicControl> const& vControls, int iIndex,
                std::wstring& wsName, CCaptureDeviceConfigPorts::EValueType& eType,
                std::wstring& wsDefaultValue) {
  auto const* pControl = EntryAt(vControls, iIndex);
  if (!pControl) return false;
  wsName = pControl->m_wsName;
  eType = pControl->m_eValueType;
  wsDefaultValue = pControl->m_wsDefaultValue;
  return true;
}

// Two lookups in a row: first the control, then the option inside it. Either index being out of
// range gives false with wsOption unchanged. A control without options therefore fails for every
// iOption, including 0.
bool GetControlOption(std::vector<CCaptureDeviceConfigPorts::SBasicControl> const& vControls, int iIndex,
                      int iOption, std::wstring& wsOption) {
  auto const* pControl = EntryAt(vControls, iIndex);
  if (!pControl) return false;
  std::wstring const* pOption = EntryAt(pControl->m_vOptions, iOption);
  if (!pOption) return false;
  wsOption = *pOption;
  return true;
}

}  // namespace

// ---- Entries ---------------------------------------------------------------------

bool CCaptureDeviceConfigPorts::SInPortProperties::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  // The result is collected in b while every attribute is still processed.
  bool b = mu::SyncXMLAttribute(xnEntry, L"vrx:DefaultValue", m_iDefaultValue, bWrite);
  // The call stands left of "&& b" on purpose: with b first, a failure would short-circuit and
  // skip the remaining attributes. For example, if vrx:DefaultValue fails, both channel attributes
  // are still synced and the method returns false.
  b = mu::SyncXMLAttribute(xnEntry, L"vrx:DefaultVideoChannel", m_iDefaultVideoChannel, bWrite) && b;
  b = mu::SyncXMLAttribute(xnEntry, L"vrx:DefaultAudioChannel", m_iDefaultAudioChannel, bWrite) && b;
  return b;
}

bool CCaptureDeviceConfigPorts::SOutPortProperties::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  bool b = mu::SyncXMLAttribute(xnEntry, L"vrx:DefaultValue", m_iDefaultValue, bWrite);
  // The pulse time is kept in milliseconds, as the attribute name says, and is passed through
  // without conversion.
  b = mu::SyncXMLAttribute(xnEntry, L"vrx:PulseTimeMS", m_iPulseTimeMS, bWrite) && b;
  return b;
}

bool CCaptureDeviceConfigPorts::SPtzEngineProperties::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  // The three attributes are independent of each other. The method does not check that the video
  // channel or the protocol index refers to something that exists.
  bool b = mu::SyncXMLAttribute(xnEntry, L"vrx:DeviceID", m_iDeviceID, bWrite);
  b = mu::SyncXMLAttribute(xnEntry, L"vrx:VideoChannel", m_iVideoChannel, bWrite) && b;
  b = mu::SyncXMLAttribute(xnEntry, L"vrx:Protocol", m_iProtocol, bWrite) && b;
  return b;
}

bool CCaptureDeviceConfigPorts::SWebInterfaceProperties::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  // The name is the element's own text rather than an attribute, so the two directions need
  // separate calls here. The access level that follows is an attribute and goes through the shared
  // enum sync.
  bool b = bWrite ? xnEntry.SetTextValue(m_wsName) : xnEntry.GetTextValue(m_wsName);
  b = mu::SyncXMLAttributeEnum(xnEntry, L"vrx:DeviceAccessLevel", m_eRequiredAccessLevel,
                               g_DeviceAccessLevelEnumeration, bWrite) &&
      b;
  return b;
}

// Assigning a default-built object keeps the in-class initialisers as the only place where
// defaults are stated; a new field is reset without a change here.
void CCaptureDeviceConfigPorts::SDiagnosticChannelProperties::Reset() { *this = SDiagnosticChannelProperties(); }

bool CCaptureDeviceConfigPorts::SDiagnosticChannelProperties::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  FUNC_STATE_ENTRY("DCP::SX");
  bool b = mu::SyncXMLAttribute(xnEntry, L"vrx:Name", m_wsName, bWrite);
  // Type and encoding are stored as text through their tables, so the XML does not depend on the
  // numeric values of the enumerators.
  b = mu::SyncXMLAttributeEnum(xnEntry, L"vrx:Type", m_eValueType, g_DiagnosticValueTypes, bWrite) && b;
  b = mu::SyncXMLAttributeEnum(xnEntry, L"vrx:Encoding", m_eValueEncoding, g_DiagnosticValuesEncodings,
                               bWrite) &&
      b;
  b = mu::SyncXMLAttribute(xnEntry, L"vrx:NumValuesPerSample", m_iValuesPerSample, bWrite) && b;
  b = mu::SyncXMLAttribute(xnEntry, L"vrx:SampleRate", m_iSampleRate, bWrite) && b;
  return b;
}

// Also empties m_vOptions, which matters because SyncXML leaves that list alone for types other
// than Options.
void CCaptureDeviceConfigPorts::SBasicControl::Reset() { *this = SBasicControl(); }

bool CCaptureDeviceConfigPorts::SBasicControl::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  FUNC_STATE_ENTRY("BC::SX");
  bool b = mu::SyncXMLAttribute(xnEntry, L"vrx:Name", m_wsName, bWrite);
  // Must come before the options step below, which tests m_eValueType. On a read, testing earlier
  // would use the type left from before the call.
  b = mu::SyncXMLAttributeEnum(xnEntry, L"vrx:Type", m_eValueType, g_ValueTypeEnums, bWrite) && b;
  b = mu::SyncXMLAttribute(xnEntry, L"vrx:DefaultValue", m_wsDefaultValue, bWrite) && b;
  // Only a control of options carries them; the type just read decides.
  if (m_eValueType == VT_OPTIONS) {
    // For other types the list is neither written nor read, and b is then decided by the three
    // attributes alone.
    b = mu::SyncXMLValueListIn(xnEntry, L"vrx:Options", L"vrx:Option", m_vOptions, bWrite) && b;
  }
  return b;
}

// ---- Ports and PTZ engines ---------------------------------------------------------

bool CCaptureDeviceConfigPorts::GetDefaultInputPortValue(int iPort, int& iValue) const {
  // The pointer aims into the vector and is used only within this call; the caller receives a
  // copied number, so later changes to the list do not affect it.
  SInPortProperties const* p = EntryAt(m_vInPorts, iPort);
  if (!p) return false;
  iValue = p->m_iDefaultValue;
  return true;
}

bool CCaptureDeviceConfigPorts::GetDefaultInputPortVideoChannelIndex(int iPort, int& iChannel) const {
  SInPortProperties const* p = EntryAt(m_vInPorts, iPort);
  if (!p) return false;
  // A true result only means that the port exists. The channel may still be -1, which stands for a
  // port with no video channel bound.
  iChannel = p->m_iDefaultVideoChannel;
  return true;
}

bool CCaptureDeviceConfigPorts::GetDefaultInputPortAudioChannelIndex(int iPort, int& iChannel) const {
  SInPortProperties const* p = EntryAt(m_vInPorts, iPort);
  if (!p) return false;
  // As with the video channel, -1 here comes with a true result and means that no audio channel is
  // bound.
  iChannel = p->m_iDefaultAudioChannel;
  return true;
}

bool CCaptureDeviceConfigPorts::GetDefaultOutputPortValue(int iPort, int& iValue) const {
  // Output ports have their own list, so the same iPort can be valid here and out of range for the
  // input port getters, or the reverse.
  SOutPortProperties const* p = EntryAt(m_vOutPorts, iPort);
  if (!p) return false;
  iValue = p->m_iDefaultValue;
  return true;
}

bool CCaptureDeviceConfigPorts::GetOutputPortPulseTime(int iPort, int& iPulseTimeMS) const {
  SOutPortProperties const* p = EntryAt(m_vOutPorts, iPort);
  if (!p) return false;
  // A port whose pulse time was never set reports 0, the in-class default, together with true.
  iPulseTimeMS = p->m_iPulseTimeMS;
  return true;
}

// Scans in list order and stops at the first match. With engines on channels 2, 0 and 2, a search
// for 2 gives index 0 and a search for 1 gives -1. The result indexes m_vPtzEngines; it is not the
// engine's m_iDeviceID.
int CCaptureDeviceConfigPorts::FindCameraControlForVideoChannel(int iVideoChannel) const {
  for (size_t i = 0; i < m_vPtzEngines.size(); ++i) {
    if (m_vPtzEngines[i].m_iVideoChannel == iVideoChannel) return static_cast<int>(i);
  }
  return -1;
}

// ---- Web interfaces ----------------------------------------------------------------

bool CCaptureDeviceConfigPorts::GetWebInterfaceName(int iIndex, std::wstring& wsName) const {
  SWebInterfaceProperties const* p = EntryAt(m_vWebInterfaces, iIndex);
  if (!p) return false;
  wsName = p->m_wsName;
  return true;
}

bool CCaptureDeviceConfigPorts::GetWebInterfaceRequiredAccessLevel(int iIndex,
                                                                   EDeviceAccessLevel& eLevel) const {
  SWebInterfaceProperties const* p = EntryAt(m_vWebInterfaces, iIndex);
  if (!p) return false;
  // Only reports the level; comparing it with the level a user holds is left to the caller.
  eLevel = p->m_eRequiredAccessLevel;
  return true;
}

// Names are not required to be unique. With a repeated name the later entries are reachable only
// by index, through GetWebInterfaceName.
int CCaptureDeviceConfigPorts::GetWebInterfaceIndexByName(std::wstring const& wsName) const {
  for (size_t i = 0; i < m_vWebInterfaces.size(); ++i) {
    if (m_vWebInterfaces[i].m_wsName == wsName) return static_cast<int>(i);
  }
  return -1;
}

// ---- Diagnostic channels -----------------------------------------------------------

bool CCaptureDeviceConfigPorts::GetDiagnosticChannelName(int iIndex, std::wstring& wsName) const {
  SDiagnosticChannelProperties const* p = EntryAt(m_vDiagnosticChannels, iIndex);
  if (!p) return false;
  wsName = p->m_wsName;
  return true;
}

bool CCaptureDeviceConfigPorts::GetDiagnosticChannelValueType(int iIndex, EDiagnosticValueType& eType) const {
  SDiagnosticChannelProperties const* p = EntryAt(m_vDiagnosticChannels, iIndex);
  if (!p) return false;
  // May be DVT_UNDEFINED with a true result, since that is the default of an entry whose type was
  // not set.
  eType = p->m_eValueType;
  return true;
}

bool CCaptureDeviceConfigPorts::GetDiagnosticChannelValueEncoding(int iIndex,
                                                                  EDiagnosticValueEncoding& eEncoding) const {
  SDiagnosticChannelProperties const* p = EntryAt(m_vDiagnosticChannels, iIndex);
  if (!p) return false;
  eEncoding = p->m_eValueEncoding;
  return true;
}

bool CCaptureDeviceConfigPorts::GetDiagnosticChannelValuesPerSample(int iIndex, int& iValues) const {
  SDiagnosticChannelProperties const* p = EntryAt(m_vDiagnosticChannels, iIndex);
  if (!p) return false;
  // The configuration record checks this number against its count limits when it reads XML, but
  // entries put into the list directly do not pass that check.
  iValues = p->m_iValuesPerSample;
  return true;
}

bool CCaptureDeviceConfigPorts::GetDiagnosticChannelSampleRate(int iIndex, int& iRate) const {
  SDiagnosticChannelProperties const* p = EntryAt(m_vDiagnosticChannels, iIndex);
  if (!p) return false;
  iRate = p->m_iSampleRate;
  return true;
}

// ---- Controls ------------------------------------------------------------------------

bool CCaptureDeviceConfigPorts::GetAudioChannelControl(int iIndex, std::wstring& wsName, EValueType& eType,
                                                       std::wstring& wsDefaultValue) const {
  // The list passed here must be the same one as in the matching option getter, because callers
  // use one control index for both calls.
  return GetControl(m_vAudioControls, iIndex, wsName, eType, wsDefaultValue);
}

bool CCaptureDeviceConfigPorts::GetAudioChannelControlOption(int iIndex, int iOption,
                                                             std::wstring& wsOption) const {
  return GetControlOption(m_vAudioControls, iIndex, iOption, wsOption);
}

bool CCaptureDeviceConfigPorts::GetAudioOutChannelControl(int iIndex, std::wstring& wsName, EValueType& eType,
                                                          std::wstring& wsDefaultValue) const {
  return GetControl(m_vAudioOutControls, iIndex, wsName, eType, wsDefaultValue);
}

bool CCaptureDeviceConfigPorts::GetAudioOutChannelControlOption(int iIndex, int iOption,
                                                                std::wstring& wsOption) const {
  return GetControlOption(m_vAudioOutControls, iIndex, iOption, wsOption);
}

bool CCaptureDeviceConfigPorts::GetVideoChannelControl(int iIndex, std::wstring& wsName, EValueType& eType,
                                                       std::wstring& wsDefaultValue) const {
  return GetControl(m_vVideoChannelControls, iIndex, wsName, eType, wsDefaultValue);
}

bool CCaptureDeviceConfigPorts::GetVideoChannelControlOption(int iIndex, int iOption,
                                                             std::wstring& wsOption) const {
  return GetControlOption(m_vVideoChannelControls, iIndex, iOption, wsOption);
}

bool CCaptureDeviceConfigPorts::GetVideoEncoderControl(int iIndex, std::wstring& wsName, EValueType& eType,
                                                       std::wstring& wsDefaultValue) const {
  return GetControl(m_vVideoEncoderControls, iIndex, wsName, eType, wsDefaultValue);
}

bool CCaptureDeviceConfigPorts::GetVideoEncoderControlOption(int iIndex, int iOption,
                                                             std::wstring& wsOption) const {
  return GetControlOption(m_vVideoEncoderControls, iIndex, iOption, wsOption);
}

bool CCaptureDeviceConfigPorts::GetDeviceControl(int iIndex, std::wstring& wsName, EValueType& eType,
                                                 std::wstring& wsDefaultValue) const {
  return GetControl(m_vDeviceControls, iIndex, wsName, eType, wsDefaultValue);
}

bool CCaptureDeviceConfigPorts::GetDeviceControlOption(int iIndex, int iOption,
                                                       std::wstring& wsOption) const {
  return GetControlOption(m_vDeviceControls, iIndex, iOption, wsOption);
}

CCaptureDeviceConfigPorts::CCaptureDeviceConfigPorts() noexcept = default;
CCaptureDeviceConfigPorts::~CCaptureDeviceConfigPorts() = default;
// Member-wise copying duplicates all lists, so a copy shares no entries with its source.
CCaptureDeviceConfigPorts::CCaptureDeviceConfigPorts(CCaptureDeviceConfigPorts const&) = default;
CCaptureDeviceConfigPorts& CCaptureDeviceConfigPorts::operator=(CCaptureDeviceConfigPorts const&) = default;
