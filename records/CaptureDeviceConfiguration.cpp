// The configuration record of a field unit: defaults, its XML groups and the
// operations on image sizes, sample rates and codecs.
#include "records/CaptureDeviceConfiguration.h"

#include <algorithm>
#include <cstdint>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "records/RecordSync.h"

// Builds, reads, writes and queries the configuration record of a unit. The XML is split into
// three groups, common, const and local, and each public writer chooses which groups to include
// and whether passwords go along. Reading takes all three groups into a copy, checks the counts
// and only then replaces the record. Reset and SyncXML both work through whole-object assignment,
// so they depend on the member-wise copy defined at the end. The remaining methods search or
// extend the lists of image sizes, sample rates and codecs, with fallbacks for empty lists.
const SXMLEnumText g_VideoFrameRoationOptions[5] = {
    {CCaptureDeviceConfiguration::VIDEO_ROTATION_NO, L"No"},
    {CCaptureDeviceConfiguration::VIDEO_ROTATION_YES, L"Yes"},
    {CCaptureDeviceConfiguration::VIDEO_ROTATION_VIEWER_ONLY, L"Viewer Only"},
    {CCaptureDeviceConfiguration::VIDEO_ROTATION_NO, L"False"},
    {CCaptureDeviceConfiguration::VIDEO_ROTATION_YES, L"True"},
};

// Texts for the vrx:Mode attribute of the cellular element, used by SyncLocalXML in both
// directions.
const SXMLEnumText g_CellularLocationModes[3] = {
    {CCaptureDeviceConfiguration::CELLULAR_LOCATION_NONE, L"None"},
    {CCaptureDeviceConfiguration::CELLULAR_LOCATION_BASE, L"Base"},
    {CCaptureDeviceConfiguration::CELLULAR_LOCATION_ASSISTED, L"Assisted"},
};

namespace {

// Shared by the three writers, so full and reduced documents have the same element name and
// FromXML can be given any of them.
const wchar_t* const kRecordElement = L"vrx:CaptureDeviceConfig";

// Both ends are included: 0 and MAX_COUNT pass, while -1 and MAX_COUNT + 1 are refused.
bool CountIsValid(int iCount) { return iCount >= 0 && iCount <= CCaptureDeviceConfiguration::MAX_COUNT; }

}  // namespace

// ---- Construction and reset ----------------------------------------------------

void CCaptureDeviceConfiguration::Reset() {
  FUNC_STATE_ENTRY("CDC::Rst");
  // What the unit itself describes stays: its diagnostic types, web
  // interfaces and diagnostic channels, and the default image size's frame
  // rate.
  CCaptureDeviceConfiguration fresh;
  // Swapping takes the lists over without copying their entries. The record holds the empty lists
  // of the fresh object until the final assignment restores them, so that assignment must not be
  // skipped.
  fresh.m_vDiagnosticTypes.swap(m_vDiagnosticTypes);
  fresh.m_vWebInterfaces.swap(m_vWebInterfaces);
  fresh.m_vDiagnosticChannels.swap(m_vDiagnosticChannels);
  // Only the frame rate is carried over; the name, width and height of the default size return to
  // their defaults.
  fresh.m_DefaultImageSize.m_iMaxFrameRate = m_DefaultImageSize.m_iMaxFrameRate;
  *this = fresh;
}

// ---- XML ---------------------------------------------------------------------------

bool CCaptureDeviceConfiguration::SImageSize::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  // Serves both the entries of vrx:ImageSizes and the single vrx:DefaultImageSize element. Each
  // call stands before "&& b", so one failing attribute does not keep the others from being
  // synced.
  bool b = mu::SyncXMLAttribute(xnEntry, L"vrx:Name", m_wsName, bWrite);
  b = mu::SyncXMLAttribute(xnEntry, L"vrx:Width", m_iWidth, bWrite) && b;
  b = mu::SyncXMLAttribute(xnEntry, L"vrx:Height", m_iHeight, bWrite) && b;
  b = mu::SyncXMLAttribute(xnEntry, L"vrx:MaxVideoFrameRate", m_iMaxFrameRate, bWrite) && b;
  return b;
}

bool CCaptureDeviceConfiguration::ToXML(CEasyXMLNode& xnParent) {
  CEasyXMLNode xn = xnParent.AppendChild(kRecordElement, mu::g_wszSystemNamespaceURI);
  // No check is needed here, because SyncXML returns false for an invalid node. This route writes
  // all three groups but leaves the passwords out.
  return SyncXML(xn, true);
}

// Writes the common and local groups. The const group is left out, so image sizes, codecs,
// bitrates and control lists do not appear in this form.
bool CCaptureDeviceConfiguration::ToMinConfigXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("CDC::TMC");
  CEasyXMLNode xn = xnParent.AppendChild(kRecordElement, mu::g_wszSystemNamespaceURI);
  if (!xn.IsValid()) return false;
  // The unit's own parameters file: the one place that keeps the secrets.
  SyncCommonXML(xn, true, true);
  // Has to follow the common group: the port elements are shared, and this step adds its
  // attributes to the elements that already hold the port lists.
  SyncLocalXML(xn, true, true);
  return true;
}

// Writes the common and const groups without the local one, so the SMS code, the configuration
// password and the GPS and port address settings do not appear. bPresentDevicePassword decides
// only about the device password.
bool CCaptureDeviceConfiguration::ToMinRemoteXML(CEasyXMLNode& xnParent, bool bPresentDevicePassword) {
  FUNC_STATE_ENTRY("CDC::TMR");
  CEasyXMLNode xn = xnParent.AppendChild(kRecordElement, mu::g_wszSystemNamespaceURI);
  if (!xn.IsValid()) return false;
  SyncCommonXML(xn, true, bPresentDevicePassword);
  SyncConstXML(xn, true);
  return true;
}

// On false the record is unchanged; the cause is either an invalid node or a count outside its
// range.
bool CCaptureDeviceConfiguration::FromXML(CEasyXMLNode& xnNode) { return SyncXML(xnNode, false); }

bool CCaptureDeviceConfiguration::SyncXML(CEasyXMLNode& xnNode, bool bWrite) {
  FUNC_STATE_ENTRY("CDC::SX");
  if (!xnNode.IsValid()) return false;
  if (bWrite) {
    // The false arguments here and for the local group keep the device password, the SMS code and
    // the configuration password out of the ordinary document.
    SyncCommonXML(xnNode, true, false);
    SyncConstXML(xnNode, true);
    SyncLocalXML(xnNode, true, false);
    return true;
  }
  // Read into a copy so that a refused document changes nothing.
  CCaptureDeviceConfiguration read(*this);
  // The copy starts with the current values, so whatever the groups do not set stays as it was.
  // The syncs inside the groups do not report failures; the count check below is the only test of
  // what was read.
  read.SyncCommonXML(xnNode, false, true);
  read.SyncConstXML(xnNode, false);
  read.SyncLocalXML(xnNode, false, true);
  // Checked on the copy, before the assignment. With vrx:Quantity="-1" for the video channels, the
  // read ends here and the live record keeps its old number.
  if (!read.CountsAreValid()) return false;
  *this = read;
  return true;
}

// The record has no binary data to add to its XML: it reports 0 blocks and does not touch the
// pointer argument.
int CCaptureDeviceConfiguration::GetExtraBinaryData(void*** /*pppData*/) { return 0; }

int CCaptureDeviceConfiguration::GetXMLMessageType() { return XMT_CAPTURE_DEVICE_CONFIGURATION; }

// Covers the nine count fields and the values per sample of each diagnostic channel. A new count
// field read from XML must be added to the array, otherwise it passes unchecked.
bool CCaptureDeviceConfiguration::CountsAreValid() const {
  int const aiCounts[] = {
      m_iNumVideoChannels,           m_iNumAudioChannels,      m_iNumAudioOutChannels,
      m_iAudioSubChannels,           m_iAudioOutSubChannels,   m_iNumSerialPorts,
      m_iNumEncodersPerVideoChannel, m_iMaxPtzStoredLocations, m_iDefaultNumAudioChannels};
  for (int iCount : aiCounts) {
    if (!CountIsValid(iCount)) return false;
  }
  for (SDiagnosticChannelProperties const& channel : m_vDiagnosticChannels) {
    if (!CountIsValid(channel.m_iValuesPerSample)) return false;
  }
  return true;
}

// Fields found in every form of the document: identity, channel numbers, PTZ engines and ports.
// bSecrets matters only when writing.
void CCaptureDeviceConfiguration::SyncCommonXML(CEasyXMLNode& xn, bool bWrite, bool bSecrets) {
  FUNC_STATE_ENTRY("CDC::SCm");
  wchar_t const* const wszNS = mu::g_wszSystemNamespaceURI;
  mu::SyncXMLAttribute(xn, L"vrx:DeviceModel", m_wsDeviceModel, bWrite);
  mu::SyncXMLAttribute(xn, L"vrx:SoftwareVersion", m_wsSoftwareVersion, bWrite);
  mu::SyncXMLAttribute(xn, L"vrx:DeviceID", m_iDeviceID, bWrite);
  mu::SyncXMLAttribute(xn, L"vrx:HardwareID", m_wsHardwareID, bWrite);
  // A read always takes the password if there is one; a write includes it only when asked to.
  if (!bWrite || bSecrets) mu::SyncXMLAttribute(xn, L"vrx:Password", m_wsDevicePassword, bWrite);

  CEasyXMLNode xnVideo = xn.SyncChild(L"vrx:VideoChannels", wszNS, bWrite);
  mu::SyncXMLAttribute(xnVideo, L"vrx:Quantity", m_iNumVideoChannels, bWrite);
  mu::SyncXMLAttribute(xnVideo, L"vrx:NumEncodersPerChannel", m_iNumEncodersPerVideoChannel, bWrite);

  CEasyXMLNode xnAudio = xn.SyncChild(L"vrx:AudioChannels", wszNS, bWrite);
  mu::SyncXMLAttribute(xnAudio, L"vrx:Quantity", m_iNumAudioChannels, bWrite);
  mu::SyncXMLAttribute(xnAudio, L"vrx:SubChannels", m_iAudioSubChannels, bWrite);

  mu::SyncXMLListIn(xn, L"vrx:PtzEngines", L"vrx:PtzEngine", m_vPtzEngines, bWrite);
  // Opens the same element that the engine list uses, so the serial line settings become
  // attributes beside the vrx:PtzEngine entries.
  CEasyXMLNode xnPtz = xn.SyncChild(L"vrx:PtzEngines", wszNS, bWrite);
  mu::SyncXMLAttribute(xnPtz, L"vrx:PortNumber", m_iPtzSerialPortNumber, bWrite);
  mu::SyncXMLAttribute(xnPtz, L"vrx:SerialComBaudRate", m_iPtzSerialBaudRate, bWrite);
  mu::SyncXMLAttribute(xnPtz, L"vrx:MaxNumberOfPtzStoredLocations", m_iMaxPtzStoredLocations, bWrite);

  mu::SyncXMLListIn(xn, L"vrx:InputPorts", L"vrx:InputPort", m_vInPorts, bWrite);
  mu::SyncXMLListIn(xn, L"vrx:OutputPorts", L"vrx:OutputPort", m_vOutPorts, bWrite);
  mu::SyncXMLValueListIn(xn, L"vrx:DiagnosticTypes", L"vrx:DiagnosticType", m_vDiagnosticTypes, bWrite);
}

// Describes abilities and defaults such as sizes, codecs, rates and controls. It has no secrets
// parameter because none of its fields is a password.
void CCaptureDeviceConfiguration::SyncConstXML(CEasyXMLNode& xn, bool bWrite) {
  FUNC_STATE_ENTRY("CDC::SCo");
  wchar_t const* const wszNS = mu::g_wszSystemNamespaceURI;
  CEasyXMLNode xnAudioOut = xn.SyncChild(L"vrx:AudioOutChannels", wszNS, bWrite);
  mu::SyncXMLAttribute(xnAudioOut, L"vrx:Quantity", m_iNumAudioOutChannels, bWrite);
  mu::SyncXMLAttribute(xnAudioOut, L"vrx:SubChannels", m_iAudioOutSubChannels, bWrite);

  CEasyXMLNode xnDefaultSize = xn.SyncChild(L"vrx:DefaultImageSize", wszNS, bWrite);
  // With an invalid node the default size keeps its current values.
  if (xnDefaultSize.IsValid()) m_DefaultImageSize.SyncXML(xnDefaultSize, bWrite);
  mu::SyncXMLListIn(xn, L"vrx:ImageSizes", L"vrx:ImageSize", m_vImageSizes, bWrite);
  mu::SyncXMLValueListIn(xn, L"vrx:AudioSampleRates", L"vrx:SampleRate", m_vAudioSampleRates, bWrite);
  // Video and audio entries have the same element name and the same codec table; only the parent
  // element separates the two lists.
  mu::SyncXMLEnumListIn(xn, L"vrx:VideoCompressionAlgorithms", L"vrx:CompressionAlgorithm", m_vVideoCodecs,
                        g_MediaCodecEnums, bWrite);
  mu::SyncXMLEnumListIn(xn, L"vrx:AudioCompressionAlgorithms", L"vrx:CompressionAlgorithm", m_vAudioCodecs,
                        g_MediaCodecEnums, bWrite);
  mu::SyncXMLChildEnum(xn, L"vrx:DefaultVideoCompressionAlgorithm", m_eDefaultVideoCodec, g_MediaCodecEnums,
                       bWrite);
  mu::SyncXMLChildEnum(xn, L"vrx:DefaultAudioCompressionAlgorithm", m_eDefaultAudioCodec, g_MediaCodecEnums,
                       bWrite);

  mu::SyncXMLChild(xn, L"vrx:MaxVideoBitrate", m_iMaxVideoBitrate, bWrite);
  mu::SyncXMLChild(xn, L"vrx:MinAudioBitrate", m_iMinAudioBitrate, bWrite);
  mu::SyncXMLChild(xn, L"vrx:MaxAudioBitrate", m_iMaxAudioBitrate, bWrite);
  mu::SyncXMLChild(xn, L"vrx:DefaultVideoBitrate", m_iDefaultVideoBitrate, bWrite);
  mu::SyncXMLChild(xn, L"vrx:DefaultAudioBitrate", m_iDefaultAudioBitrate, bWrite);
  mu::SyncXMLChild(xn, L"vrx:MaxVideoFrameRate", m_iMaxVideoFrameRate, bWrite);
  mu::SyncXMLChild(xn, L"vrx:DefaultVideoFrameRate", m_iDefaultVideoFrameRate, bWrite);

  mu::SyncXMLChild(xn, L"vrx:DefaultInterlacedFrames", m_bDefaultInterlacedFrames, bWrite);
  mu::SyncXMLChild(xn, L"vrx:HasVideoFrameText", m_bHasVideoFrameText, bWrite);
  mu::SyncXMLChild(xn, L"vrx:HasVisualMotionDetection", m_bHasVisualMotionDetection, bWrite);
  mu::SyncXMLChild(xn, L"vrx:HasFrameSyncDetection", m_bHasFrameSyncDetection, bWrite);

  mu::SyncXMLChild(xn, L"vrx:DefaultAudioSampleRate", m_iDefaultAudioSampleRate, bWrite);
  mu::SyncXMLChild(xn, L"vrx:DefaultNumberOfAudioChannels", m_iDefaultNumAudioChannels, bWrite);
  mu::SyncXMLChild(xn, L"vrx:DefaultAudioChannelSampleSize", m_iDefaultAudioChannelSampleSize, bWrite);

  // Kept for older readers; it carries nothing.
  xn.SyncChild(L"vrx:Capabilities", wszNS, bWrite);
  mu::SyncXMLAttributeEnum(xn, L"vrx:VideoRotation", m_iVideoRotation, g_VideoFrameRoationOptions, bWrite);
  mu::SyncXMLChild(xn, L"vrx:Timestamp", m_iTimestamp, bWrite);

  // All five control lists use vrx:Control entries, so the parent name alone tells which list a
  // control belongs to. Exchanging two names would move controls to the wrong list without an
  // error.
  mu::SyncXMLListIn(xn, L"vrx:AudioControls", L"vrx:Control", m_vAudioControls, bWrite);
  mu::SyncXMLListIn(xn, L"vrx:AudioOutControls", L"vrx:Control", m_vAudioOutControls, bWrite);
  mu::SyncXMLListIn(xn, L"vrx:VideoControls", L"vrx:Control", m_vVideoChannelControls, bWrite);
  mu::SyncXMLListIn(xn, L"vrx:VideoEncoderControls", L"vrx:Control", m_vVideoEncoderControls, bWrite);
  mu::SyncXMLListIn(xn, L"vrx:DeviceControls", L"vrx:Control", m_vDeviceControls, bWrite);
  mu::SyncXMLListIn(xn, L"vrx:WebInterfaces", L"vrx:WebInterface", m_vWebInterfaces, bWrite);
  mu::SyncXMLListIn(xn, L"vrx:DiagnosticChannels", L"vrx:DiagnosticChannel", m_vDiagnosticChannels, bWrite);

  CEasyXMLNode xnSerial = xn.SyncChild(L"vrx:SerialPorts", wszNS, bWrite);
  mu::SyncXMLAttribute(xnSerial, L"vrx:Quantity", m_iNumSerialPorts, bWrite);
  mu::SyncXMLAttribute(xnSerial, L"vrx:DefaultBaudRate", m_iDefaultSerialBaudRate, bWrite);
}

// Settings of the unit's own installation. SyncXML and ToMinConfigXML include this group, while
// ToMinRemoteXML omits it.
void CCaptureDeviceConfiguration::SyncLocalXML(CEasyXMLNode& xn, bool bWrite, bool bSecrets) {
  FUNC_STATE_ENTRY("CDC::SLo");
  wchar_t const* const wszNS = mu::g_wszSystemNamespaceURI;
  // Same rule as for the device password: always read, written only on request.
  if (!bWrite || bSecrets) {
    mu::SyncXMLAttribute(xn, L"vrx:SMSCommandAuthCode", m_wsSMSCommandAuthCode, bWrite);
    mu::SyncXMLAttribute(xn, L"vrx:ConfigPassword", m_wsConfigPassword, bWrite);
  }
  mu::SyncXMLAttribute(xn, L"vrx:ProductName", m_wsProductName, bWrite);
  mu::SyncXMLAttribute(xn, L"vrx:CanDisableConsole", m_bCanDisableConsole, bWrite);
  mu::SyncXMLAttribute(xn, L"vrx:CustomizationCode", m_iCustomizationCode, bWrite);

  CEasyXMLNode xnGPS = xn.SyncChild(L"vrx:GPS", wszNS, bWrite);
  mu::SyncXMLAttribute(xnGPS, L"vrx:Enable", m_bGPSEnable, bWrite);
  mu::SyncXMLAttribute(xnGPS, L"vrx:Reset", m_bGPSReset, bWrite);
  // Nested under vrx:GPS, as is the cellular element, so its vrx:Enable is separate from the one
  // on the GPS element itself.
  CEasyXMLNode xnStandalone = xnGPS.SyncChild(L"vrx:Standalone", wszNS, bWrite);
  mu::SyncXMLAttribute(xnStandalone, L"vrx:Enable", m_bStandaloneGPSEnable, bWrite);
  CEasyXMLNode xnCellular = xnGPS.SyncChild(L"vrx:Cellular", wszNS, bWrite);
  mu::SyncXMLAttributeEnum(xnCellular, L"vrx:Mode", m_iCellularLocationMode, g_CellularLocationModes, bWrite);

  CEasyXMLNode xnMotion = xn.SyncChild(L"vrx:MotionEstimation", wszNS, bWrite);
  mu::SyncXMLAttribute(xnMotion, L"vrx:Enable", m_bMotionEstimationEnable, bWrite);

  // Shared with the common group's port lists when that group is present.
  CEasyXMLNode xnIn = xn.SyncChild(L"vrx:InputPorts", wszNS, bWrite);
  mu::SyncXMLAttribute(xnIn, L"vrx:BaseAddress", m_iInputPortsBaseAddress, bWrite);
  mu::SyncXMLAttribute(xnIn, L"vrx:ProbeTime", m_iInputPortProbeTime, bWrite);
  CEasyXMLNode xnOut = xn.SyncChild(L"vrx:OutputPorts", wszNS, bWrite);
  mu::SyncXMLAttribute(xnOut, L"vrx:BaseAddress", m_iOutputPortsBaseAddress, bWrite);
  mu::SyncXMLAttribute(xnOut, L"vrx:ResetIndex", m_iResetOutputPortIndex, bWrite);
  mu::SyncXMLAttribute(xnOut, L"vrx:PowerIndex", m_iPowerOutputPortIndex, bWrite);

  mu::SyncXMLValueListIn(xn, L"vrx:PtzProtocols", L"vrx:Protocol", m_vPtzProtocols, bWrite);
  CEasyXMLNode xnProtocols = xn.SyncChild(L"vrx:PtzProtocols", wszNS, bWrite);
  // The selected protocol is an attribute on the element that holds the protocol list, and it is
  // not checked against the length of that list.
  mu::SyncXMLAttribute(xnProtocols, L"vrx:Index", m_iSelectedPtzProtocol, bWrite);
}

// ---- Image sizes -------------------------------------------------------------------

int CCaptureDeviceConfiguration::GetImageSizeIndex(int iWidth, int iHeight) const {
  for (size_t i = 0; i < m_vImageSizes.size(); ++i) {
    if (m_vImageSizes[i].m_iWidth == iWidth && m_vImageSizes[i].m_iHeight == iHeight) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool CCaptureDeviceConfiguration::GetImageSize(int iIndex, std::wstring& wsName, int& iWidth, int& iHeight,
                                               int& iFrameRate) const {
  SImageSize const* pSize = mu::EntryAt(m_vImageSizes, iIndex);
  if (!pSize) return false;
  wsName = pSize->m_wsName;
  iWidth = pSize->m_iWidth;
  iHeight = pSize->m_iHeight;
  iFrameRate = pSize->m_iMaxFrameRate;
  return true;
}

// Each maximum is taken on its own, so the result need not be a size from the list. With 1920x1080
// at 25 and 640x480 at 60 it gives 1920, 1080 and 60. An empty list gives false and leaves the
// outputs untouched.
bool CCaptureDeviceConfiguration::GetMaxImageParameters(int& iWidth, int& iHeight, int& iFrameRate) const {
  if (m_vImageSizes.empty()) return false;
  int iMaxWidth = m_vImageSizes[0].m_iWidth;
  int iMaxHeight = m_vImageSizes[0].m_iHeight;
  int iMaxRate = m_vImageSizes[0].m_iMaxFrameRate;
  for (SImageSize const& size : m_vImageSizes) {
    iMaxWidth = std::max(iMaxWidth, size.m_iWidth);
    iMaxHeight = std::max(iMaxHeight, size.m_iHeight);
    iMaxRate = std::max(iMaxRate, size.m_iMaxFrameRate);
  }
  // A rotating unit may deliver either orientation.
  if (m_iVideoRotation == VIDEO_ROTATION_YES) {
    // The larger side is used for both, so 1920x1080 becomes 1920x1920. VIDEO_ROTATION_VIEWER_ONLY
    // does not enter this branch.
    iMaxWidth = iMaxHeight = std::max(iMaxWidth, iMaxHeight);
  }
  iWidth = iMaxWidth;
  iHeight = iMaxHeight;
  iFrameRate = iMaxRate;
  return true;
}

// The smallest width and height are found separately: 1280x720 and 960x1280 together give 960x720.
// Rotation plays no part here.
bool CCaptureDeviceConfiguration::GetMinImageParameters(int& iWidth, int& iHeight) const {
  if (m_vImageSizes.empty()) return false;
  int iMinWidth = m_vImageSizes[0].m_iWidth;
  int iMinHeight = m_vImageSizes[0].m_iHeight;
  for (SImageSize const& size : m_vImageSizes) {
    iMinWidth = std::min(iMinWidth, size.m_iWidth);
    iMinHeight = std::min(iMinHeight, size.m_iHeight);
  }
  iWidth = iMinWidth;
  iHeight = iMinHeight;
  return true;
}

void CCaptureDeviceConfiguration::AddVideoAttributes(wchar_t const* wszName, int iWidth, int iHeight,
                                                     int iFrameRate, bool& bChanged) {
  FUNC_STATE_ENTRY("CDC::AVA");
  // A size is identified by width and height, so a known size is updated in place instead of being
  // listed twice, and its name stays even if wszName differs.
  int iIndex = GetImageSizeIndex(iWidth, iHeight);
  if (iIndex >= 0) {
    SImageSize& size = m_vImageSizes[static_cast<size_t>(iIndex)];
    // The rate can only rise. For a size at 15, a call with 30 stores 30, and a later call with 10
    // changes nothing.
    if (size.m_iMaxFrameRate < iFrameRate) {
      size.m_iMaxFrameRate = iFrameRate;
      bChanged = true;
    }
    return;
  }
  std::wstring wsName;
  if (wszName && *wszName) {
    wsName = wszName;
  } else {
    wchar_t wszSize[51];
    // Without a given name the size names itself, for example "640x480". Two ints with signs and
    // the "x" take at most 23 characters, well within the 51. If formatting fails, the name stays
    // empty and the size is still added.
    if (mu::SWPrintF(wszSize, 51, L"%dx%d", iWidth, iHeight) > 0) wsName = wszSize;
  }
  m_vImageSizes.emplace_back(wsName, iWidth, iHeight, iFrameRate);
  // The flag is only ever set, never cleared, so a caller can start with false and collect the
  // outcome of several calls.
  bChanged = true;
}

void CCaptureDeviceConfiguration::FixDefaultImageSize() {
  if (m_vImageSizes.empty()) return;
  // A default that matches a listed size by width and height is kept whole, even if its name or
  // rate differs from the list entry.
  if (GetImageSizeIndex(m_DefaultImageSize.m_iWidth, m_DefaultImageSize.m_iHeight) >= 0) return;
  // Copies the complete first entry, including its name and frame rate.
  m_DefaultImageSize = m_vImageSizes[0];
}

// ---- Audio sample rates ----------------------------------------------------------

void CCaptureDeviceConfiguration::GetAudioSampleRates(std::vector<int>& vRates) const {
  if (m_vAudioSampleRates.empty()) {
    vRates = {11025, 22050, 44100};
  } else {
    vRates = m_vAudioSampleRates;
  }
}

int CCaptureDeviceConfiguration::GetMaxAudioSampleRate() const {
  if (m_vAudioSampleRates.empty()) return 44100;
  return *std::max_element(m_vAudioSampleRates.begin(), m_vAudioSampleRates.end());
}

int CCaptureDeviceConfiguration::GetClosestAudioSampleRate(int iRate) const {
  // Without a list there is nothing to choose from, so the requested rate is returned unchanged.
  if (m_vAudioSampleRates.empty()) return iRate;
  int iBest = m_vAudioSampleRates[0];
  // 64-bit differences: rates from a peer may be anywhere in the int range.
  int64_t llBestDiff = INT64_MAX;
  for (int iEntry : m_vAudioSampleRates) {
    int64_t llDiff = static_cast<int64_t>(iEntry) - iRate;
    if (llDiff < 0) llDiff = -llDiff;
    // The strict comparison keeps the earlier entry on a tie: with 8000 and 16000 listed, 12000
    // gives 8000 because both differ by 4000. The INT64_MAX start value lets the first entry
    // through.
    if (llDiff < llBestDiff) {
      llBestDiff = llDiff;
      iBest = iEntry;
    }
  }
  return iBest;
}

// Looks only in the stored list, so with an empty list even the fallback rates of
// GetAudioSampleRates give -1.
int CCaptureDeviceConfiguration::GetAudioSampleRateIndex(int iRate) const {
  auto it = std::find(m_vAudioSampleRates.begin(), m_vAudioSampleRates.end(), iRate);
  return it == m_vAudioSampleRates.end() ? -1 : static_cast<int>(it - m_vAudioSampleRates.begin());
}

// ---- Codecs --------------------------------------------------------------------------

void CCaptureDeviceConfiguration::AddCodec(std::vector<EMediaCodec>& vCodecs, EMediaCodec eCodec,
                                           bool& bChanged) {
  // Keeps codecs unique and in the order they were added. A repeated codec leaves bChanged as it
  // was, so the flag can be shared across calls.
  if (std::find(vCodecs.begin(), vCodecs.end(), eCodec) != vCodecs.end()) return;
  vCodecs.push_back(eCodec);
  bChanged = true;
}

EMediaCodec CCaptureDeviceConfiguration::GetVideoCodec(int iIndex) const {
  EMediaCodec const* pCodec = mu::EntryAt(m_vVideoCodecs, iIndex);
  // MEDIA_CODEC_UNDEFINED stands for an index outside the list, which spares the caller a separate
  // success flag.
  return pCodec ? *pCodec : MEDIA_CODEC_UNDEFINED;
}

// ---- Other ---------------------------------------------------------------------------

bool CCaptureDeviceConfiguration::ClearPasswords() {
  // Has to be evaluated before the clearing, since both strings are empty afterwards. True tells
  // the caller that something was removed.
  bool bWasSet = !m_wsDevicePassword.empty() || !m_wsSMSCommandAuthCode.empty();
  m_wsDevicePassword.clear();
  m_wsSMSCommandAuthCode.clear();
  return bWasSet;
}

bool CCaptureDeviceConfiguration::GetDiagnosticInformationTypeName(int iIndex, std::wstring& wsName) const {
  std::wstring const* pName = mu::EntryAt(m_vDiagnosticTypes, iIndex);
  if (!pName) return false;
  wsName = *pName;
  return true;
}

CCaptureDeviceConfiguration::CCaptureDeviceConfiguration() noexcept = default;
CCaptureDeviceConfiguration::CCaptureDeviceConfiguration(CCaptureDeviceConfiguration const&) = default;
// Copies the base class lists along with the record's own fields, which is what lets SyncXML
// commit a read and Reset restore defaults in one assignment.
CCaptureDeviceConfiguration& CCaptureDeviceConfiguration::operator=(CCaptureDeviceConfiguration const&) = default;
CCaptureDeviceConfiguration::~CCaptureDeviceConfiguration() = default;
