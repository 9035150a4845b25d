// The parameters file of the device application and the parameter documents
// of the binary control channel.
#include "app/AppParamsStorage.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "core/FileAccess.h"
#include "core/FileReplacement.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/Paths.h"
#include "app/LinksWifiVpn.h"
#include "core/SecretMask.h"
#include "core/SystemFunctions.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "core/XmlTree.h"
#include "recording/MediaRecorderConfiguration.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/ConnectionParameters.h"
#include "records/GeoFences.h"

namespace {

constexpr wchar_t kFolder[] = L"/etc/velmarix/data/VRX";
constexpr wchar_t kFileName[] = L"DeviceApplicationParameters.xml";
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

}  // namespace

// ---- Construction and ties --------------------------------------------------------------------

CRevarazAppParamsStorage::CRevarazAppParamsStorage() { InitFilePath(); }

// Runs once, from the constructor, and nothing changes the paths afterwards, which is why the
// other methods read them without a lock.
void CRevarazAppParamsStorage::InitFilePath() {
  FUNC_STATE_ENTRY("DAPS::IFP");
  std::wstring wsFolder = mu::UnitPath(std::wstring(kFolder));
  if (mu::CreateDirectoriesPath(wsFolder.c_str())) {
    // The file holds passwords: only the unit's own user may look inside.
    chmod(mu::WideStringToNarrow(wsFolder).c_str(), kFolderMode);
  }
  mu::AddFolderSeparator(wsFolder);
  m_wsFilePath = wsFolder + kFileName;
  m_wsBackupPath = m_wsFilePath + L".bak";
}

// Swaps one tie under m_mtxTies. A step that has already copied the ties goes on with the old
// pointer, and setting null does not wait for it, so the object has to stay alive until such steps
// have ended.
#define VRX_SET_TIE(member, value)      \
  do {                                  \
    CMutexProtection lock(m_mtxTies);   \
    m_Ties.member = value;              \
  } while (false)

void CRevarazAppParamsStorage::SetDeviceConfigurationRef(CCaptureDeviceConfiguration* p) { VRX_SET_TIE(pConfig, p); }
void CRevarazAppParamsStorage::SetDeviceStatusRef(CCaptureDeviceStatus* p) { VRX_SET_TIE(pStatus, p); }
void CRevarazAppParamsStorage::SetDeviceRulesRef(CCaptureDeviceRules* p) { VRX_SET_TIE(pRules, p); }
void CRevarazAppParamsStorage::SetDeviceGeoFences(SGeoFences* p) { VRX_SET_TIE(pFences, p); }
void CRevarazAppParamsStorage::SetConnectionParamsRef(SApplicationConnectionParams* p) { VRX_SET_TIE(pConnection, p); }
void CRevarazAppParamsStorage::SetRecorderConfig(CMediaRecorderConfiguration* p) { VRX_SET_TIE(pRecorder, p); }
void CRevarazAppParamsStorage::SetServerParameters(IServerParametersStore* p) { VRX_SET_TIE(pServer, p); }
void CRevarazAppParamsStorage::SetVPNParams(IParamsFileSection* p) { VRX_SET_TIE(pVPN, p); }
void CRevarazAppParamsStorage::SetTLSSwitches(IParamsFileSection* p) { VRX_SET_TIE(pTLS, p); }
void CRevarazAppParamsStorage::SetStreamingSettings(IParamsFileSection* p) { VRX_SET_TIE(pStreaming, p); }
void CRevarazAppParamsStorage::SetRecordsGuard(IParamsRecordsGuard* p) { VRX_SET_TIE(pGuard, p); }

#undef VRX_SET_TIE

void CRevarazAppParamsStorage::SetLogger(ITextLogger* pLogger) { m_Logger.Set(pLogger); }

// Steps work on this copy, so m_mtxTies is not held while the tied objects run their own code and
// take their own locks.
CRevarazAppParamsStorage::STies CRevarazAppParamsStorage::CopyTies() const {
  CMutexProtection lock(m_mtxTies);
  return m_Ties;
}

bool CRevarazAppParamsStorage::GetLastSaveResult() const {
  CMutexProtection lock(m_mtxTies);
  return m_bLastSaveResult;
}

// The guard comes from the same copy of the ties as the records the step touches, so a tie changed
// meanwhile cannot pair them with another lock.
void CRevarazAppParamsStorage::RunWithRecordsLocked(STies const& ties, const std::function<void()>& fnStep) {
  if (ties.pGuard) {
    ties.pGuard->RunWithRecordsLocked(fnStep);
    return;
  }
  CMutexProtection lock(m_mtxRecords);
  fnStep();
}

// ---- Documents --------------------------------------------------------------------------------

bool CRevarazAppParamsStorage::BuildDocument(EDocumentForm eForm, CEasyXML& document) {
  // The form decides how much each object writes. DF_FULL takes the full configuration, status and
  // rules plus the fences; DF_MINIMAL takes the short versions and no fences; DF_FILE mixes them,
  // with the minimal configuration but full status, rules and fences. An untied object simply has
  // no element. Secrets are still in the clear here, so masking is up to the caller.
  FUNC_STATE_ENTRY("DAPS::BD");
  CEasyXMLNode xnRoot =
      document.AddRoot(eForm == DF_FILE ? FILE_ROOT_NAME : EXCHANGE_ROOT_NAME, mu::g_wszSystemNamespaceURI);
  if (!xnRoot.IsValid()) return false;
  const STies ties = CopyTies();
  RunWithRecordsLocked(ties, [&]() {
    if (ties.pConnection) ties.pConnection->ToXML(xnRoot);
    if (ties.pConfig) {
      if (eForm == DF_FULL)
        ties.pConfig->ToXML(xnRoot);
      else
        ties.pConfig->ToMinConfigXML(xnRoot);
    }
    if (ties.pStatus) {
      if (eForm == DF_MINIMAL)
        ties.pStatus->ToMinConfigXML(xnRoot);
      else
        ties.pStatus->ToXML(xnRoot);
    }
    if (ties.pRules) {
      if (eForm == DF_MINIMAL)
        ties.pRules->ToConfigXML(xnRoot);
      else
        ties.pRules->ToXML(xnRoot);
    }
    if (ties.pFences && eForm != DF_MINIMAL) {
      // The flag gives the direction: true writes the fences into the element, false in
      // ReadChildren reads them from it.
      CEasyXMLNode xnFences = xnRoot.AppendChild(L"vrx:Fences", mu::g_wszSystemNamespaceURI);
      ties.pFences->SyncXML(xnFences, true);
    }
    if (ties.pRecorder) ties.pRecorder->ToXML(xnRoot);
  });
  // The other objects keep their own locks.
  if (ties.pVPN) ties.pVPN->ToXML(xnRoot);
  // The server, TLS and streaming sections go into the file form alone, so neither exchanged form
  // carries them.
  if (ties.pServer && eForm == DF_FILE) {
    CEasyXMLNode xnServer = xnRoot.AppendChild(L"vrx:ServerParameters", mu::g_wszSystemNamespaceURI);
    ties.pServer->SaveServerParameters(xnServer);
  }
  if (ties.pTLS && eForm == DF_FILE) ties.pTLS->ToXML(xnRoot);
  if (ties.pStreaming && eForm == DF_FILE) ties.pStreaming->ToXML(xnRoot);
  return true;
}

bool CRevarazAppParamsStorage::CreateXML(CEasyXML& document) { return BuildDocument(DF_FULL, document); }

bool CRevarazAppParamsStorage::CreateMinConfigXML(CEasyXML& document) {
  return BuildDocument(DF_MINIMAL, document);
}

// Masking works on the freshly built document, not on the tied records, which keep their real
// values. It has to come before the text is made, since that text is given out.
bool CRevarazAppParamsStorage::GetMaskedXML(EDocumentForm eForm, std::string& sXML) {
  CEasyXML document;
  if (!BuildDocument(eForm, document)) return false;
  mu::MaskStoredDocument(document.GetRoot());
  (void)MaskVPNSecrets(document.GetRoot());
  return document.GetXML(sXML);
}

bool CRevarazAppParamsStorage::GetXML(std::string& sXML) { return GetMaskedXML(DF_FULL, sXML); }

bool CRevarazAppParamsStorage::GetMinConfigXML(std::string& sXML) { return GetMaskedXML(DF_MINIMAL, sXML); }

// Rebuilds what the unit would have given out: for each exchanged form it makes a clear document
// and a masked copy, then compares the incoming one against both to find masks and put the clear
// values back. It must run before the document is applied or merged, or the masks would be stored
// as passwords. A form that cannot be built is skipped.
void CRevarazAppParamsStorage::RestoreMaskedSecrets(CEasyXML& document) {
  FUNC_STATE_ENTRY("DAPS::RMS");
  CVariablesSubTree* pIncoming = document.GetRoot().GetSubTree();
  if (!pIncoming) return;
  // A document that came from either form may carry that form's masks.
  for (EDocumentForm eForm : {DF_FULL, DF_MINIMAL}) {
    CEasyXML plain;
    if (!BuildDocument(eForm, plain)) continue;
    CEasyXML masked;
    std::wstring wsPlain;
    // The masked copy is made by way of text, so masking it leaves the clear tree as it was.
    if (!plain.GetXML(wsPlain) || !masked.LoadFromText(wsPlain.c_str()).IsValid()) continue;
    mu::MaskStoredDocument(masked.GetRoot());
    (void)MaskVPNSecrets(masked.GetRoot());
    CVariablesSubTree* pPlain = plain.GetRoot().GetSubTree();
    CVariablesSubTree* pMasked = masked.GetRoot().GetSubTree();
    if (pPlain && pMasked && pIncoming->m_wsName == pPlain->m_wsName) mu::RestoreMaskedValues(pIncoming, pPlain, pMasked);
  }
}

// Goes over the children twice. Records that share the records' lock are read in the first pass;
// the objects with locks of their own follow once that lock is released, so the two are not nested
// here. Unknown elements and those of untied objects are passed over, and an object whose element
// is missing is not called and keeps its values.
void CRevarazAppParamsStorage::ReadChildren(CEasyXMLNode& xnRoot) {
  FUNC_STATE_ENTRY("DAPS::RC");
  const STies ties = CopyTies();
  RunWithRecordsLocked(ties, [&]() {
    std::wstring wsName;
    for (CEasyXMLNode xn = xnRoot.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
      if (!xn.GetName(wsName)) continue;
      if (wsName == L"vrx:ConnectionParameters") {
        if (ties.pConnection) ties.pConnection->FromXML(xn);
      } else if (wsName == L"vrx:CaptureDeviceConfig") {
        if (ties.pConfig) ties.pConfig->FromXML(xn);
      } else if (wsName == L"vrx:CaptureDeviceStatus") {
        if (ties.pStatus) ties.pStatus->FromXML(xn);
      } else if (wsName == L"vrx:CaptureDeviceRules") {
        if (ties.pRules) ties.pRules->FromXML(xn);
      } else if (wsName == L"vrx:Fences") {
        if (ties.pFences) ties.pFences->SyncXML(xn, false);
      } else if (wsName == L"vrx:MediaRecorderConfig") {
        if (ties.pRecorder) ties.pRecorder->FromXML(xn);
      }
    }
  });
  std::wstring wsName;
  for (CEasyXMLNode xn = xnRoot.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
    if (!xn.GetName(wsName)) continue;
    if (wsName == L"vrx:ServerParameters" && ties.pServer) ties.pServer->LoadServerParameters(xn);
    if (wsName == L"vrx:VPNParams" && ties.pVPN) ties.pVPN->FromXML(xn);
    if (wsName == L"vrx:TLSProtocolOptions" && ties.pTLS) ties.pTLS->FromXML(xn);
    if (wsName == L"vrx:StreamingFront" && ties.pStreaming) ties.pStreaming->FromXML(xn);
  }
}

bool CRevarazAppParamsStorage::ApplyXML(CEasyXML& document) {
  FUNC_STATE_ENTRY("DAPS::ApXML");
  CEasyXMLNode xnRoot = document.GetRoot();
  std::wstring wsName;
  // A document with the file's root is refused here; Load checks for that root itself and calls
  // ReadChildren directly.
  if (!xnRoot.IsValid() || !xnRoot.GetName(wsName) || wsName != EXCHANGE_ROOT_NAME) return false;
  ReadChildren(xnRoot);
  return true;
}

// True means the root was accepted and its children were handed to the tied records; the result of
// Save is not part of it.
bool CRevarazAppParamsStorage::SetXML(char const* szText, int iLength) {
  FUNC_STATE_ENTRY("DAPS::Sxml");
  if (!szText || iLength <= 0) return false;
  CEasyXML document;
  if (!document.LoadFromText(szText, iLength).IsValid()) return false;
  RestoreMaskedSecrets(document);
  if (!ApplyXML(document)) return false;
  Save();
  return true;
}

bool CRevarazAppParamsStorage::MergeXML(char const* szText, int iLength) {
  FUNC_STATE_ENTRY("DAPS::MXML");
  if (!szText || iLength <= 0) return false;
  CEasyXML incoming;
  if (!incoming.LoadFromText(szText, iLength).IsValid()) return false;
  // Masks are resolved before the merge because the current form is built in the clear, and a
  // merged mask would replace a real secret. The whole merged form is then applied, not just the
  // incoming elements.
  RestoreMaskedSecrets(incoming);
  CEasyXML current;
  if (!CreateXML(current)) return false;
  if (!current.GetRoot().MergeWith(incoming.GetRoot())) return false;
  if (!ApplyXML(current)) return false;
  Save();
  return true;
}

// ---- The file ---------------------------------------------------------------------------------

bool CRevarazAppParamsStorage::Load() {
  // The backup is tried only when the file itself gives no valid root. Nothing is applied before
  // the root name is checked, so a false return leaves the tied records as they were.
  FUNC_STATE_ENTRY("DAPS::Load");
  CEasyXML document;
  CEasyXMLNode xnRoot = document.LoadFromFile(m_wsFilePath.c_str());
  if (xnRoot.IsValid()) {
    m_Logger.LogF(IBaseLogger::Warning, "Successfully loaded parameters.");
  } else {
    m_Logger.LogF(IBaseLogger::Warning, "Failed to load parameters from file \"%ls\". Trying file \"%ls\".",
                  m_wsFilePath.c_str(), m_wsBackupPath.c_str());
    xnRoot = document.LoadFromFile(m_wsBackupPath.c_str());
    if (!xnRoot.IsValid()) {
      m_Logger.LogF(IBaseLogger::Warning, "Failed to load parameters from file \"%ls\".", m_wsBackupPath.c_str());
      return false;
    }
    m_Logger.LogF(IBaseLogger::Warning, "Successfully load parameters from file \"%ls\".", m_wsBackupPath.c_str());
  }
  std::wstring wsName;
  if (!xnRoot.GetName(wsName) || wsName != FILE_ROOT_NAME) return false;
  ReadChildren(xnRoot);
  return true;
}

// The backup comes first because the old content has to be read before it is replaced. A backup
// that cannot be written does not stop the save; the result depends on the second replacement
// alone.
bool CRevarazAppParamsStorage::WriteFile(std::string const& sXML) {
  const std::string sFile = mu::WideStringToNarrow(m_wsFilePath);
  const std::string sBackup = mu::WideStringToNarrow(m_wsBackupPath);
  // The previous content becomes the backup; the file itself is replaced
  // whole, so a failed write leaves the old one as it was.
  std::string sOld;
  // An empty or unreadable file is not copied, so it cannot push out an earlier backup.
  if (mu::FileExists(m_wsFilePath.c_str()) && CFileAccess::GetStrFileContent(sFile.c_str(), sOld) &&
      !sOld.empty()) {
    // An existing file is narrowed to 0600 before the write as well as after it, so the final mode
    // does not depend on how the replacement creates the file.
    if (mu::FileExists(m_wsBackupPath.c_str())) chmod(sBackup.c_str(), kFileMode);
    mu::SFilePiece old{sOld.data(), static_cast<int>(sOld.size())};
    if (mu::ReplaceFileContent(m_wsBackupPath.c_str(), &old, 1)) chmod(sBackup.c_str(), kFileMode);
  }
  if (mu::FileExists(m_wsFilePath.c_str())) chmod(sFile.c_str(), kFileMode);
  mu::SFilePiece piece{sXML.data(), static_cast<int>(sXML.size())};
  if (!mu::ReplaceFileContent(m_wsFilePath.c_str(), &piece, 1)) return false;
  chmod(sFile.c_str(), kFileMode);
  return true;
}

bool CRevarazAppParamsStorage::Save() {
  FUNC_STATE_ENTRY("DAPS::Save");
  // Held from building to writing, so an older document cannot land on top of a newer one.
  CMutexProtection lock(m_mtxSave);
  // While a software upgrade is being programmed nothing is written.
  if (!mu::g_bEnableFileSystemSync.load()) return false;
  CEasyXML document;
  std::string sXML;
  // Stops at the first failure, so a document that could not be built or turned into text never
  // reaches the file.
  bool bResult = BuildDocument(DF_FILE, document) && document.GetXML(sXML) && WriteFile(sXML);
  if (!bResult) m_Logger.LogF(IBaseLogger::Error, "Failed to save parameters to file \"%ls\".", m_wsFilePath.c_str());
  {
    // Reached only when a save was really tried: during an upgrade the method returns earlier and
    // the last result stays as it was. The flag has m_mtxTies as its lock, so GetLastSaveResult
    // need not wait for a running save.
    CMutexProtection tiesLock(m_mtxTies);
    m_bLastSaveResult = bResult;
  }
  return bResult;
}
