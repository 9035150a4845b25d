// The recorder configuration in XML and the folder layout of the storage
// areas.
#include "recording/MediaRecorderConfiguration.h"

#include <cwchar>

#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/UnitPaths.h"
#include "records/RecordSync.h"

// Carries a recorder's configuration to and from an XML node and works out from it the dated
// folders for recordings and downloads. SyncXML serves both directions, with bWrite choosing, so
// one list of names covers writing and reading; ToXML and FromXML are thin entries to it. A root
// read from XML has to pass IsAcceptableRoot before it replaces the field. The folder functions
// compute their paths from the current fields at each call, so a changed configuration shows in
// the next path asked for.
const SXMLEnumText g_MediaFileFormatEnums[6] = {
    {MFF_ANY, L"Any"}, {MFF_RAW, L"Raw"}, {MFF_FLV, L"FLV"},
    {MFF_AVI, L"AVI"}, {MFF_MP4, L"MP4"}, {MFF_WAV, L"WAV"},
};

const SXMLEnumText g_RemoteFileSystemTypeEnums[4] = {
    {RFST_NONE, L"None"}, {RFST_SMB, L"SMB"}, {RFST_NFS, L"NFS"}, {RFST_USB, L"USB"},
};

// ---- Parts ------------------------------------------------------------------------------------

bool SRemoteFileSystem::SyncXML(CEasyXMLNode& xnRemote, bool bWrite) {
  FUNC_STATE_ENTRY("RFS::SX");
  if (!xnRemote.IsValid()) return false;
  // A false result ends the function only when writing; when reading, the code goes on with
  // whatever m_eType then holds.
  if (!mu::SyncXMLChildEnum(xnRemote, L"vrx:RemoteFileSystemType", m_eType, g_RemoteFileSystemTypeEnums,
                            bWrite) &&
      bWrite) {
    return true;  // a type without text: nothing further is written
  }
  // Without a remote system the address and credentials are neither written nor read, so on
  // reading the fields keep their earlier values.
  if (m_eType == RFST_NONE) return true;
  mu::SyncXMLChild(xnRemote, L"vrx:Address", m_wsAddress, bWrite);
  mu::SyncXMLChild(xnRemote, L"vrx:UserName", m_wsUserName, bWrite);
  mu::SyncXMLChild(xnRemote, L"vrx:Password", m_wsPassword, bWrite);
  return true;
}

bool SFileEncryption::SyncXML(CEasyXMLNode& xnEncryption, bool bWrite) {
  FUNC_STATE_ENTRY("FE::SX");
  if (!xnEncryption.IsValid()) return false;
  mu::SyncXMLAttribute(xnEncryption, L"vrx:Enable", m_bEnable, bWrite);
  // The flag must be synchronised first, because on reading this test uses the value just taken
  // from the node. With encryption off no key is written, and a key already held in the field
  // survives a read.
  if (m_bEnable) mu::SyncXMLAttribute(xnEncryption, L"vrx:Key", m_wsKey, bWrite);
  return true;
}

// ---- XML --------------------------------------------------------------------------------------

bool CMediaRecorderConfiguration::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("MRC::ToXML");
  if (!xnParent.IsValid()) return false;
  CEasyXMLNode xnConfig = xnParent.AppendChild(L"vrx:MediaRecorderConfig", mu::g_wszSystemNamespaceURI);
  return SyncXML(xnConfig, true);
}

// Expects the configuration element itself, whereas ToXML takes the parent and appends that
// element.
bool CMediaRecorderConfiguration::FromXML(CEasyXMLNode& xnNode) { return SyncXML(xnNode, false); }

// This record has no binary parts; the caller's pointer is still set to null so that it doesn't
// keep an old value. A null pppData is allowed.
int CMediaRecorderConfiguration::GetExtraBinaryData(void*** pppData) {
  if (pppData) *pppData = nullptr;
  return 0;
}

// Accepts an empty root, which stands for "not set", or an absolute path. The part after the
// leading slash goes through the relative path check: "/data/rec" is tested as "data/rec", while
// "data/rec" itself is refused. "/" returns earlier, since nothing would be left to check.
bool CMediaRecorderConfiguration::IsAcceptableRoot(std::wstring const& wsRoot) {
  if (wsRoot.empty()) return true;
  if (wsRoot[0] != L'/') return false;
  if (wsRoot.size() == 1) return true;  // the file system's own root
  return mu::IsSafeOutsideRelativePath(wsRoot.substr(1));
}

namespace {

// A root from the document replaces the field only when it is acceptable.
void SyncRoot(std::wstring& wsField, CEasyXMLNode& xnNode, bool bAttribute, bool bWrite) {
  if (bWrite) {
    if (bAttribute)
      mu::SyncXMLAttribute(xnNode, L"vrx:RootDirectory", wsField, true);
    else
      mu::SyncXMLChild(xnNode, L"vrx:RootDirectory", wsField, true);
    return;
  }
  // Read into a local first, so a missing or refused root leaves the field as it was. An empty
  // value reported as found is acceptable and clears the field.
  std::wstring wsRead;
  bool bFound = bAttribute ? xnNode.GetAttributeValue(L"vrx:RootDirectory", wsRead)
                           : xnNode.GetChildByName(L"vrx:RootDirectory").GetTextValue(wsRead);
  if (bFound && CMediaRecorderConfiguration::IsAcceptableRoot(wsRead)) wsField = wsRead;
}

}  // namespace

// The result tells only whether the node was valid; the results of the single fields are not
// passed on, so true does not mean that each element was present.
bool CMediaRecorderConfiguration::SyncXML(CEasyXMLNode& xn, bool bWrite) {
  FUNC_STATE_ENTRY("MRC::SX");
  if (!xn.IsValid()) return false;
  SyncRoot(m_wsRootDirectory, xn, false, bWrite);
  mu::SyncXMLChild(xn, L"vrx:FileSizeSplitThreshold", m_llFileSizeSplitThreshold, bWrite);
  mu::SyncXMLChild(xn, L"vrx:FileTimeSplitThreshold", m_iFileTimeSplitThreshold, bWrite);
  mu::SyncXMLChild(xn, L"vrx:BufferSize", m_iBufferSize, bWrite);
  mu::SyncXMLChild(xn, L"vrx:EnableFileSystemOptimizations", m_bEnableFileSystemOptimizations, bWrite);
  mu::SyncXMLChild(xn, L"vrx:VerifyWrites", m_bVerifyWrites, bWrite);
  mu::SyncXMLChild(xn, L"vrx:RecordIfMotionDetected", m_bRecordIfMotionDetected, bWrite);
  mu::SyncXMLChild(xn, L"vrx:DeleteOldFiles", m_bDeleteOldFiles, bWrite);
  mu::SyncXMLChild(xn, L"vrx:SignFiles", m_bSignFiles, bWrite);
  mu::SyncXMLChild(xn, L"vrx:RecordLocations", m_bRecordLocations, bWrite);
  mu::SyncXMLChild(xn, L"vrx:RecordEvents", m_bRecordEvents, bWrite);
  mu::SyncXMLChild(xn, L"vrx:RecordVideoOnAlarm", m_bRecordVideoOnAlarm, bWrite);
  mu::SyncXMLChild(xn, L"vrx:RecordAudioOnAlarm", m_bRecordAudioOnAlarm, bWrite);
  mu::SyncXMLChild(xn, L"vrx:RecordingEventTime", m_iRecordingEventTime, bWrite);
  mu::SyncXMLChild(xn, L"vrx:UseNamesInFiles", m_bUseNamesInFiles, bWrite);
  mu::SyncXMLChild(xn, L"vrx:RecordMediaTraffic", m_bRecordMediaTraffic, bWrite);

  mu::SyncXMLChildEnum(xn, L"vrx:AudioFileFormat", m_eAudioFileFormat, g_MediaFileFormatEnums, bWrite);
  mu::SyncXMLChildEnum(xn, L"vrx:VideoFileFormat", m_eVideoFileFormat, g_MediaFileFormatEnums, bWrite);
  mu::SyncXMLChildEnum(xn, L"vrx:AudioVideoFileFormat", m_eAudioVideoFileFormat, g_MediaFileFormatEnums,
                       bWrite);

  CEasyXMLNode xnEncryption = xn.SyncChild(L"vrx:Encryption", mu::g_wszSystemNamespaceURI, bWrite);
  m_Encryption.SyncXML(xnEncryption, bWrite);
  CEasyXMLNode xnRemote = xn.SyncChild(L"vrx:RemoteFileSystem", mu::g_wszSystemNamespaceURI, bWrite);
  m_RemoteFileSystem.SyncXML(xnRemote, bWrite);

  mu::SyncXMLAttribute(xn, L"vrx:SeparateDeviceFolders", m_bSeparateDeviceFolders, bWrite);
  CEasyXMLNode xnDownloads = xn.SyncChild(L"vrx:Downloads", mu::g_wszSystemNamespaceURI, bWrite);
  // SyncRoot does not test its node, so the test is made here. Unlike the main root, which is a
  // child element, the downloads root is an attribute, hence the true for bAttribute.
  if (xnDownloads.IsValid()) {
    SyncRoot(m_wsDownloadsRootDirectory, xnDownloads, true, bWrite);
    mu::SyncXMLAttribute(xnDownloads, L"vrx:SeparateDeviceFolders", m_bSeparateDownloadsDeviceFolders, bWrite);
  }
  return true;
}

// ---- Storage areas ----------------------------------------------------------------------------

std::wstring CMediaRecorderConfiguration::GetRootDir(EFileTransferCategory eCategory) const {
  // Downloads share the recordings root until they have one of their own; other categories get the
  // recordings root too.
  if (eCategory == FTC_DOWNLOADS && !m_wsDownloadsRootDirectory.empty()) return m_wsDownloadsRootDirectory;
  return m_wsRootDirectory;
}

// Compares the text of the paths, so "/rec" and "/rec/" count as different.
bool CMediaRecorderConfiguration::HasSeparateDownloadsDirectory() const {
  return !m_wsDownloadsRootDirectory.empty() && m_wsDownloadsRootDirectory != m_wsRootDirectory;
}

// ID 7 gives "Device 7/"; an ID of 0 or below, or bSeparate off, gives an empty string. The
// closing slash lets callers append the date directly.
void CMediaRecorderConfiguration::GetDeviceFolder(int iDeviceID, bool bSeparate, std::wstring& wsFolder) {
  wsFolder.clear();
  if (!bSeparate || iDeviceID <= 0) return;
  wsFolder = L"Device " + std::to_wstring(iDeviceID) + L"/";
}

void CMediaRecorderConfiguration::GetDeviceRecordingsPrefixFolder(int iDeviceID, std::wstring& wsFolder) const {
  GetDeviceFolder(iDeviceID, m_bSeparateDeviceFolders, wsFolder);
}

void CMediaRecorderConfiguration::GetDeviceDownloadsPrefixFolder(int iDeviceID, std::wstring& wsFolder) const {
  GetDeviceFolder(iDeviceID, m_bSeparateDownloadsDeviceFolders, wsFolder);
}

void CMediaRecorderConfiguration::GetDevicePrefixFolder(int iDeviceID, EFileTransferCategory eCategory,
                                                        std::wstring& wsFolder) const {
  // Each area has its own flag, so device folders may be on for recordings and off for downloads.
  if (eCategory == FTC_RECORDING)
    GetDeviceRecordingsPrefixFolder(iDeviceID, wsFolder);
  else if (eCategory == FTC_DOWNLOADS)
    GetDeviceDownloadsPrefixFolder(iDeviceID, wsFolder);
}

// Only computes the paths and creates nothing. For device 7 with separate folders on 5 March 2024,
// wsRelative becomes "Device 7/2024/03 ", the month's name and "/05", without a closing slash;
// wsFull puts the mapped root in front. Without a root it returns false and leaves both outputs
// untouched.
bool CMediaRecorderConfiguration::GetDirectoryForTime(EFileTransferCategory eCategory, mu::STimeComponents const& tc,
                                                      int iDeviceID, std::wstring& wsRelative,
                                                      std::wstring& wsFull) const {
  std::wstring wsRoot = GetRootDir(eCategory);
  if (wsRoot.empty()) return false;
  // The configured roots are fixed paths of the unit, like every other one.
  std::wstring wsDirectory = mu::UnitPath(wsRoot);
  // Adds the separator only where it is missing, so a root already ending in one does not get two.
  if (wsDirectory.empty() || !mu::IsFolderSeparator(wsDirectory.back())) wsDirectory += L'/';
  GetDevicePrefixFolder(iDeviceID, eCategory, wsRelative);
  wchar_t wszDate[96];
  // swprintf takes its limit in wide characters, not bytes, hence the division.
  std::swprintf(wszDate, sizeof(wszDate) / sizeof(wszDate[0]), L"%04d%lc%02d %ls%lc%02d", tc.m_iYear, L'/',
                tc.m_iMonth, mu::GetMonthName(tc.m_iMonth), L'/', tc.m_iDay);
  wsRelative += wszDate;
  wsFull = wsDirectory + wsRelative;
  return true;
}

bool CMediaRecorderConfiguration::CreateDirectoryForNewFile(EFileTransferCategory eCategory,
                                                            mu::STimeComponents const& tc, int iDeviceID,
                                                            std::wstring& wsRelative, std::wstring& wsFull) const {
  // False means either no root or a failed creation; in the second case both paths are already
  // filled in.
  if (!GetDirectoryForTime(eCategory, tc, iDeviceID, wsRelative, wsFull)) return false;
  return mu::CreateDirectoriesPath(wsFull.c_str());
}

CMediaRecorderConfiguration::CMediaRecorderConfiguration() noexcept = default;
// Copies member by member, so the encryption key and the remote credentials go into each copy.
CMediaRecorderConfiguration::CMediaRecorderConfiguration(CMediaRecorderConfiguration const&) = default;
CMediaRecorderConfiguration& CMediaRecorderConfiguration::operator=(CMediaRecorderConfiguration const&) = default;
CMediaRecorderConfiguration::~CMediaRecorderConfiguration() = default;
