// The administration settings (see ServerParamsStorage.h).
#include "admin/ServerParamsStorage.h"

#include "core/FunctionState.h"
#include "recording/MediaRecorderConfiguration.h"

namespace {

// Turns the administration settings into XML children of one element and back. Saving appends the
// sections in a fixed order under a single hold of m_mtx, while loading walks the children and
// picks a reader by element name, so their order in the text does not matter. The settings record
// uses one routine for both directions, with bWrite choosing which. The document and text
// overloads only wrap the element versions, where the locking and the root check take place.
constexpr const wchar_t* kSettingsName = L"vrx:ServerAdminSettings";
// The text and the "vrx:Enable" flag of a PEM element; read only when the
// element is present, so a text without it keeps both.
void SyncPEMElement(CEasyXMLNode& xnSettings, const wchar_t* wszName, bool& bEnabled, std::wstring& wsPEM,
                    bool bWrite) {
  CEasyXMLNode xn = xnSettings.SyncChild(wszName, mu::g_wszSystemNamespaceURI, bWrite);
  if (!xn.IsValid()) return;
  if (bWrite) {
    (void)xn.SetTextValue(wsPEM);
  } else {
    std::wstring wsText;
    // An element that is present but yields no text clears the PEM, whereas an absent element
    // returned above and left it alone.
    wsPEM = xn.GetTextValue(wsText) ? wsText : std::wstring();
  }
  (void)mu::SyncXMLAttribute(xn, L"vrx:Enable", bEnabled, bWrite);
}

// An attribute of a child that is made when writing and may be absent when
// reading.
template <class T>
void SyncChildAttribute(CEasyXMLNode& xnParent, const wchar_t* wszChild, const wchar_t* wszAttribute, T& value,
                        bool bWrite) {
  CEasyXMLNode xn = xnParent.SyncChild(wszChild, mu::g_wszSystemNamespaceURI, bWrite);
  if (xn.IsValid()) (void)mu::SyncXMLAttribute(xn, wszAttribute, value, bWrite);
}

}  // namespace

// Assigning a fresh record brings back the member initialisers, for example a packets pool of
// 10000 and both connection switches on. The struct has no lock of its own.
void CServerAdminSettings::Reset() { *this = CServerAdminSettings(); }

// The result tells only that the node was valid; the outcome of each single field is dropped, so
// one unreadable value does not stop the others.
bool CServerAdminSettings::SyncXML(CEasyXMLNode& xnSettings, bool bWrite) {
  if (!xnSettings.IsValid()) return false;
  (void)mu::SyncXMLChild(xnSettings, L"vrx:AdminPasswordHash", m_wsAdminPasswordHash, bWrite);
  (void)mu::SyncXMLChild(xnSettings, L"vrx:ConnectPeers", m_bConnectPeers, bWrite);
  SyncPEMElement(xnSettings, L"vrx:Certificate", m_bCertificateEnabled, m_wsCertificate, bWrite);
  SyncPEMElement(xnSettings, L"vrx:PrivateKey", m_bPrivateKeyEnabled, m_wsPrivateKey, bWrite);
  // The connection pool size is nested in this element. Reading a vrx:Size of 20000 with no child
  // inside changes the first size to 20000 and leaves the second, 512 by default, as it was.
  CEasyXMLNode xnPool = xnSettings.SyncChild(L"vrx:PacketsPool", mu::g_wszSystemNamespaceURI, bWrite);
  if (xnPool.IsValid()) {
    (void)mu::SyncXMLAttribute(xnPool, L"vrx:Size", m_iPacketsPoolSize, bWrite);
    SyncChildAttribute(xnPool, L"vrx:ConnectionPacketsPool", L"vrx:Size", m_iConnectionPacketsPoolSize, bWrite);
  }
  CEasyXMLNode xnConnections = xnSettings.SyncChild(L"vrx:Connections", mu::g_wszSystemNamespaceURI, bWrite);
  if (xnConnections.IsValid()) {
    SyncChildAttribute(xnConnections, L"vrx:Secure", L"vrx:Enable", m_bSecureConnections, bWrite);
    SyncChildAttribute(xnConnections, L"vrx:Insecure", L"vrx:Enable", m_bInsecureConnections, bWrite);
  }
  SyncChildAttribute(xnSettings, L"vrx:Users", L"vrx:RootDirectory", m_wsUsersFolder, bWrite);
  CEasyXMLNode xnThreads = xnSettings.SyncChild(L"vrx:Threads", mu::g_wszSystemNamespaceURI, bWrite);
  if (xnThreads.IsValid()) (void)mu::SyncXMLChild(xnThreads, L"vrx:Input", m_iInputThreads, bWrite);
  return true;
}

bool CServerAdminSettings::ToXML(CEasyXMLNode& xnParent) {
  CEasyXMLNode xn = xnParent.AppendChild(kSettingsName, mu::g_wszSystemNamespaceURI);
  return SyncXML(xn, true);
}

// ---- The aggregate ----------------------------------------------------------------------------------

void CServerParamsStorage::SetAccessPermissionTables(CAccessPermissionTables* pTables) {
  CMutexProtection lock(m_mtx);
  m_pAccessTables = pTables;
}

// Save and Load use this pointer with m_mtx held, so once a call with null returns, neither is
// still working on the old object.
void CServerParamsStorage::SetRecorderConfiguration(CMediaRecorderConfiguration* pConfig) {
  CMutexProtection lock(m_mtx);
  m_pRecorderConfig = pConfig;
}

void CServerParamsStorage::SetSoftwareUpdates(ISoftwareUpdates* pUpdates) {
  CMutexProtection lock(m_mtx);
  m_pSoftwareUpdates.Reset(pUpdates);
}

// The lock covers only reading the pointer; the tables must outlive the caller's use of them.
CAccessPermissionTables* CServerParamsStorage::GetAccessPermissionTables() {
  CMutexProtection lock(m_mtx);
  return m_pAccessTables;
}

CServerAdminSettings CServerParamsStorage::GetSettings() {
  CMutexProtection lock(m_mtx);
  return m_Settings;
}

// fnChange runs with m_mtx held, so fields changed in one call are seen together. It must not call
// this object's locking methods or save the parameters file, as both ask for the same lock.
void CServerParamsStorage::ChangeSettings(const std::function<void(CServerAdminSettings&)>& fnChange) {
  CMutexProtection lock(m_mtx);
  fnChange(m_Settings);
}

std::wstring CServerParamsStorage::GetAdminPasswordHash() {
  CMutexProtection lock(m_mtx);
  return m_Settings.m_wsAdminPasswordHash;
}

void CServerParamsStorage::SetRecorderStatus(const SMediaRecorderStatus& status) {
  CMutexProtection lock(m_mtx);
  m_RecorderStatus = status;
}

bool CServerParamsStorage::Save(CEasyXMLNode& xnServerParameters) {
  FUNC_STATE_ENTRY("SPS::Save");
  if (!xnServerParameters.IsValid()) return false;
  CMutexProtection lock(m_mtx);
  bool bOk = m_Settings.ToXML(xnServerParameters);
  // The call stands before "&& bOk" so that short-circuiting cannot skip it: if this section
  // fails, the later ones are still written and the final result is false. An object that is not
  // attached leaves its section out without counting as a failure.
  if (m_pRecorderConfig) bOk = m_pRecorderConfig->ToXML(xnServerParameters) && bOk;
  if (m_pSoftwareUpdates) bOk = m_pSoftwareUpdates->ConfigurationToXML(xnServerParameters) && bOk;
  bOk = m_RecorderStatus.ToXML(xnServerParameters) && bOk;
  if (m_pAccessTables) bOk = m_pAccessTables->ToXML(xnServerParameters) && bOk;
  // The three device maps fill an element made for them here, while the sections above are given
  // the parent.
  CEasyXMLNode xnSleep =
      xnServerParameters.SyncChild(CSleepableDevicesMap::kElementName, mu::g_wszSystemNamespaceURI, true);
  bOk = m_SleepManagement.ToXML(xnSleep) && bOk;
  CEasyXMLNode xnBackup =
      xnServerParameters.SyncChild(CBackupDevicesMap::kElementName, mu::g_wszSystemNamespaceURI, true);
  bOk = m_DeviceBackup.ToXML(xnBackup) && bOk;
  CEasyXMLNode xnGuests =
      xnServerParameters.SyncChild(CGuestDevicesMap::kElementName, mu::g_wszSystemNamespaceURI, true);
  bOk = m_GuestDevices.ToXML(xnGuests) && bOk;
  return bOk;
}

bool CServerParamsStorage::Load(CEasyXMLNode& xnServerParameters) {
  FUNC_STATE_ENTRY("SPS::Load");
  std::wstring wsName;
  // The root is checked before anything is touched, so a foreign document changes nothing.
  if (!xnServerParameters.IsValid() || !xnServerParameters.GetName(wsName) || wsName != ROOT_NAME) return false;
  CMutexProtection lock(m_mtx);
  // Unknown children are passed over and a section missing from the text keeps its current state.
  // Sections take effect one by one, with no way back to the earlier values.
  for (CEasyXMLNode xn = xnServerParameters.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
    if (!xn.GetName(wsName)) continue;
    if (wsName == kSettingsName) {
      (void)m_Settings.FromXML(xn);
    } else if (wsName == L"vrx:MediaRecorderConfig") {
      // A section whose object is not attached yet is dropped, so the setters must run before Load
      // for it to count.
      if (m_pRecorderConfig) (void)m_pRecorderConfig->FromXML(xn);
    } else if (wsName == L"vrx:SoftwareUpdatesConfig") {
      if (m_pSoftwareUpdates) (void)m_pSoftwareUpdates->ConfigurationFromXML(xn);
    } else if (wsName == L"vrx:MediaRecorderStatus") {
      (void)m_RecorderStatus.FromXML(xn);
    } else if (wsName == L"vrx:AccessPermissionTables") {
      if (m_pAccessTables) (void)m_pAccessTables->FromXML(xn);
    } else if (wsName == CSleepableDevicesMap::kElementName) {
      (void)m_SleepManagement.FromXML(xn);
    } else if (wsName == CBackupDevicesMap::kElementName) {
      (void)m_DeviceBackup.FromXML(xn);
    } else if (wsName == CGuestDevicesMap::kElementName) {
      (void)m_GuestDevices.FromXML(xn);
    }
  }
  // True means the root matched; the results of the single sections are not reported.
  return true;
}

bool CServerParamsStorage::Save(CEasyXML& document) {
  CEasyXMLNode xnRoot = document.AddRoot(ROOT_NAME, mu::g_wszSystemNamespaceURI);
  return xnRoot.IsValid() && Save(xnRoot);
}

// The output is cleared first, so a failed section leaves it empty instead of holding the caller's
// old text. The password hash and private key go in as stored, without masking.
bool CServerParamsStorage::Save(std::string& sXML) {
  sXML.clear();
  CEasyXML document;
  return Save(document) && document.GetXML(sXML);
}

bool CServerParamsStorage::Load(const char* pText, int iLength) {
  if (!pText || iLength <= 0) return false;
  CEasyXML document;
  if (!document.LoadFromText(pText, iLength).IsValid()) return false;
  return Load(document);
}

// A document without a root needs no check here, because the element version refuses an invalid
// node.
bool CServerParamsStorage::Load(CEasyXML& document) {
  CEasyXMLNode xnRoot = document.GetRoot();
  return Load(xnRoot);
}
