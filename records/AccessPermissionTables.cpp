// The permission model: logins of users and devices, and the level a user
// holds on a device.
#include "records/AccessPermissionTables.h"

#include <algorithm>

#include "core/Digests.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextHelpers.h"
#include "records/RecordSync.h"

const SXMLEnumText g_DeviceAccessLevelEnumeration[9] = {
    {DAL_UNDEFINED, L"Undefined"},     {DAL_FORBIDDEN, L"Forbidden"},
    {DAL_SEARCHABLE, L"Searchable"},   {DAL_AWARE, L"Aware"},
    {DAL_LOCATION_AWARE, L"Location Aware"}, {DAL_PASSIVE, L"Passive"},
    {DAL_ACTIVE, L"Active"},           {DAL_ADVANCED, L"Advanced"},
    {DAL_ADMINISTRATIVE, L"Administrative"},
};

namespace {

// Equality of two secrets in a time that depends only on their lengths, so
// that a login attempt cannot learn how many leading characters it got right.
bool SecretsEqual(std::wstring const& ws1, std::wstring const& ws2) {
  size_t nLength = std::max(ws1.size(), ws2.size());
  unsigned long ulDiff = ws1.size() ^ ws2.size();
  for (size_t i = 0; i < nLength; ++i) {
    wchar_t wc1 = i < ws1.size() ? ws1[i] : 0;
    wchar_t wc2 = i < ws2.size() ? ws2[i] : 0;
    ulDiff |= static_cast<unsigned long>(wc1 ^ wc2);
  }
  return ulDiff == 0;
}

std::wstring PasswordDigest(std::wstring const& wsPassword) {
  std::wstring wsHex;
  mu::GetMD5Hash(wsPassword, mu::eLetterCaseUpper, wsHex);
  return wsHex;
}

// The check of one stored password: by its digest when it has one.
bool PasswordPasses(std::wstring const& wsStoredPlain, std::wstring const& wsStoredHash,
                    std::wstring const& wsGiven) {
  if (!wsStoredHash.empty()) return SecretsEqual(wsStoredHash, PasswordDigest(wsGiven));
  return SecretsEqual(wsStoredPlain, wsGiven);
}

using mu::EntryAt;

template <class T>
bool EraseAt(std::vector<T>& vList, int iIndex) {
  if (!EntryAt(vList, iIndex)) return false;
  vList.erase(vList.begin() + iIndex);
  return true;
}

// Password attributes are left out while empty; reading a fresh entry
// leaves an absent one empty.
void SyncPasswordAttributes(CEasyXMLNode& xnEntry, std::wstring& wsPassword, std::wstring& wsHash,
                            bool bWrite) {
  if (!bWrite || !wsPassword.empty()) mu::SyncXMLAttribute(xnEntry, L"vrx:Password", wsPassword, bWrite);
  if (!bWrite || !wsHash.empty()) mu::SyncXMLAttribute(xnEntry, L"vrx:PasswordHash", wsHash, bWrite);
}

}  // namespace

// ---- Entries -------------------------------------------------------------------

bool CAccessPermissionTables::SUserPasswordEntry::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  mu::SyncXMLAttribute(xnEntry, L"vrx:UserName", m_wsUserName, bWrite);
  SyncPasswordAttributes(xnEntry, m_wsPassword, m_wsPasswordHash, bWrite);
  return true;
}

bool CAccessPermissionTables::SDevicePasswordEntry::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  mu::SyncXMLAttribute(xnEntry, L"vrx:DeviceID", m_iDeviceID, bWrite);
  SyncPasswordAttributes(xnEntry, m_wsPassword, m_wsPasswordHash, bWrite);
  return true;
}

bool CAccessPermissionTables::SDefaultDeviceAccessPermissionEntry::SyncXML(CEasyXMLNode& xnEntry,
                                                                         bool bWrite) {
  mu::SyncXMLAttribute(xnEntry, L"vrx:DeviceID", m_iDeviceID, bWrite);
  mu::SyncXMLAttributeEnum(xnEntry, L"vrx:DeviceAccessLevel", m_eLevel, g_DeviceAccessLevelEnumeration,
                           bWrite);
  return true;
}

bool CAccessPermissionTables::SDefaultUserAccessPermissionEntry::SyncXML(CEasyXMLNode& xnEntry,
                                                                       bool bWrite) {
  mu::SyncXMLAttribute(xnEntry, L"vrx:UserName", m_wsUserName, bWrite);
  mu::SyncXMLAttributeEnum(xnEntry, L"vrx:DeviceAccessLevel", m_eLevel, g_DeviceAccessLevelEnumeration,
                           bWrite);
  return true;
}

// Here the user and the device are child elements and only the level is an
// attribute.
bool CAccessPermissionTables::SUserDeviceAccessPermissionEntry::SyncXML(CEasyXMLNode& xnEntry,
                                                                      bool bWrite) {
  mu::SyncXMLChild(xnEntry, L"vrx:UserName", m_wsUserName, bWrite);
  mu::SyncXMLChild(xnEntry, L"vrx:DeviceID", m_iDeviceID, bWrite);
  mu::SyncXMLAttributeEnum(xnEntry, L"vrx:DeviceAccessLevel", m_eLevel, g_DeviceAccessLevelEnumeration,
                           bWrite);
  return true;
}

// ---- Construction ------------------------------------------------------------------

CAccessPermissionTables::CAccessPermissionTables() { SetDefaultPermissions(); }

void CAccessPermissionTables::SetDefaultPermissions() {
  m_eDefaultDeviceAccessLevel = DAL_ADMINISTRATIVE;
  // Closed by default: only listed users and devices log in until the owner
  // opens the tables on purpose.
  m_bAllowUnlistedDevices = false;
  m_bAllowUnlistedUsers = false;
  m_vUserPasswordTable.clear();
  m_vDevicePasswordTable.clear();
  m_vDefaultDeviceAccessPermissionsTable.clear();
  m_vDefaultUserAccessPermissionsTable.clear();
  m_vUserDeviceAccessPermissionsTable.clear();
}

// ---- Logins ------------------------------------------------------------------------

bool CAccessPermissionTables::AcceptUser(std::wstring const& wsUserName,
                                         std::wstring const& wsPassword) const {
  FUNC_STATE_ENTRY("APT::AU");
  int iIndex = FindUserEntry(wsUserName);
  if (iIndex < 0) return m_bAllowUnlistedUsers;
  SUserPasswordEntry const& entry = m_vUserPasswordTable[iIndex];
  return PasswordPasses(entry.m_wsPassword, entry.m_wsPasswordHash, wsPassword);
}

bool CAccessPermissionTables::AcceptDevice(int iDeviceID, std::wstring const& wsPassword) const {
  FUNC_STATE_ENTRY("APT::AD");
  int iIndex = FindDeviceEntry(iDeviceID);
  if (iIndex < 0) return m_bAllowUnlistedDevices;
  SDevicePasswordEntry const& entry = m_vDevicePasswordTable[iIndex];
  return PasswordPasses(entry.m_wsPassword, entry.m_wsPasswordHash, wsPassword);
}

int CAccessPermissionTables::FindUserEntry(std::wstring const& wsUserName,
                                           std::wstring const& wsPassword) const {
  FUNC_STATE_ENTRY("APT::FUE2");
  int iIndex = FindUserEntry(wsUserName);
  if (iIndex < 0) return -1;
  SUserPasswordEntry const& entry = m_vUserPasswordTable[iIndex];
  return PasswordPasses(entry.m_wsPassword, entry.m_wsPasswordHash, wsPassword) ? iIndex : -1;
}

bool CAccessPermissionTables::GetUserPassword(std::wstring const& wsUserName,
                                              std::wstring& wsPassword) const {
  int iIndex = FindUserEntry(wsUserName);
  if (iIndex < 0 || !m_vUserPasswordTable[iIndex].m_wsPasswordHash.empty()) return false;
  wsPassword = m_vUserPasswordTable[iIndex].m_wsPassword;
  return true;
}

bool CAccessPermissionTables::HasHashedUserPasswords() const {
  for (SUserPasswordEntry const& entry : m_vUserPasswordTable) {
    if (!entry.m_wsPasswordHash.empty()) return true;
  }
  return false;
}

// ---- Levels ------------------------------------------------------------------------

EDeviceAccessLevel CAccessPermissionTables::GetPublicDeviceAccessLevel(int iDeviceID) const {
  for (SDefaultDeviceAccessPermissionEntry const& entry : m_vDefaultDeviceAccessPermissionsTable) {
    if (entry.m_iDeviceID == iDeviceID) return entry.m_eLevel;
  }
  return m_eDefaultDeviceAccessLevel;
}

EDeviceAccessLevel CAccessPermissionTables::GetDefaultUserAccessLevel(std::wstring const& wsUserName) const {
  for (SDefaultUserAccessPermissionEntry const& entry : m_vDefaultUserAccessPermissionsTable) {
    if (entry.m_wsUserName == wsUserName) return entry.m_eLevel;
  }
  return m_eDefaultDeviceAccessLevel;
}

EDeviceAccessLevel CAccessPermissionTables::GetUserDeviceAccessLevel(std::wstring const& wsUserName,
                                                                     int iDeviceID) const {
  FUNC_STATE_ENTRY("APT::GUDAL");
  int iIndex = FindUserDeviceAccessPermissionEntry(wsUserName, iDeviceID);
  if (iIndex >= 0) return m_vUserDeviceAccessPermissionsTable[iIndex].m_eLevel;
  // The device's public level comes before the user's own default.
  for (SDefaultDeviceAccessPermissionEntry const& entry : m_vDefaultDeviceAccessPermissionsTable) {
    if (entry.m_iDeviceID == iDeviceID) return entry.m_eLevel;
  }
  return GetDefaultUserAccessLevel(wsUserName);
}

bool CAccessPermissionTables::IsPublicDeviceAccessSufficient(int iDeviceID,
                                                             EDeviceAccessLevel eRequired) const {
  return IsAccessPermitted(GetPublicDeviceAccessLevel(iDeviceID), eRequired);
}

bool CAccessPermissionTables::IsUserAccessLevelSufficient(std::wstring const& wsUserName,
                                                          EDeviceAccessLevel eRequired) const {
  return IsAccessPermitted(GetDefaultUserAccessLevel(wsUserName), eRequired);
}

bool CAccessPermissionTables::IsUserDeviceAccessSufficient(std::wstring const& wsUserName, int iDeviceID,
                                                           EDeviceAccessLevel eRequired) const {
  return IsAccessPermitted(GetUserDeviceAccessLevel(wsUserName, iDeviceID), eRequired);
}

// ---- Entries by index ----------------------------------------------------------------

bool CAccessPermissionTables::GetUserEntry(int iIndex, std::wstring& wsUserName) const {
  SUserPasswordEntry const* pEntry = EntryAt(m_vUserPasswordTable, iIndex);
  if (!pEntry) return false;
  wsUserName = pEntry->m_wsUserName;
  return true;
}

bool CAccessPermissionTables::SetUserEntry(int iIndex, std::wstring const& wsUserName,
                                           std::wstring const& wsPassword, bool bStorePlain) {
  FUNC_STATE_ENTRY("APT::SUE");
  SUserPasswordEntry* pEntry = EntryAt(m_vUserPasswordTable, iIndex);
  if (!pEntry) return false;
  pEntry->m_wsUserName = wsUserName;
  if (bStorePlain) {
    pEntry->m_wsPassword = wsPassword;
    pEntry->m_wsPasswordHash.clear();
  } else {
    pEntry->m_wsPassword.clear();
    pEntry->m_wsPasswordHash = PasswordDigest(wsPassword);
  }
  return true;
}

bool CAccessPermissionTables::GetDeviceEntry(int iIndex, int& iDeviceID) const {
  SDevicePasswordEntry const* pEntry = EntryAt(m_vDevicePasswordTable, iIndex);
  if (!pEntry) return false;
  iDeviceID = pEntry->m_iDeviceID;
  return true;
}

bool CAccessPermissionTables::SetDeviceEntry(int iIndex, int iDeviceID, std::wstring const& wsPassword) {
  FUNC_STATE_ENTRY("APT::SDE");
  SDevicePasswordEntry* pEntry = EntryAt(m_vDevicePasswordTable, iIndex);
  if (!pEntry) return false;
  pEntry->m_iDeviceID = iDeviceID;
  pEntry->m_wsPassword.clear();
  pEntry->m_wsPasswordHash = PasswordDigest(wsPassword);
  return true;
}

bool CAccessPermissionTables::GetDefaultDeviceAccessPermissionEntry(int iIndex, int& iDeviceID,
                                                                    EDeviceAccessLevel& eLevel) const {
  SDefaultDeviceAccessPermissionEntry const* pEntry = EntryAt(m_vDefaultDeviceAccessPermissionsTable, iIndex);
  if (!pEntry) return false;
  iDeviceID = pEntry->m_iDeviceID;
  eLevel = pEntry->m_eLevel;
  return true;
}

bool CAccessPermissionTables::SetDefaultDeviceAccessPermissionEntry(int iIndex, int iDeviceID,
                                                                    EDeviceAccessLevel eLevel) {
  SDefaultDeviceAccessPermissionEntry* pEntry = EntryAt(m_vDefaultDeviceAccessPermissionsTable, iIndex);
  if (!pEntry) return false;
  pEntry->m_iDeviceID = iDeviceID;
  pEntry->m_eLevel = eLevel;
  return true;
}

bool CAccessPermissionTables::GetDefaultUserAccessPermissionEntry(int iIndex, std::wstring& wsUserName,
                                                                  EDeviceAccessLevel& eLevel) const {
  SDefaultUserAccessPermissionEntry const* pEntry = EntryAt(m_vDefaultUserAccessPermissionsTable, iIndex);
  if (!pEntry) return false;
  wsUserName = pEntry->m_wsUserName;
  eLevel = pEntry->m_eLevel;
  return true;
}

bool CAccessPermissionTables::SetDefaultUserAccessPermissionEntry(int iIndex, std::wstring const& wsUserName,
                                                                  EDeviceAccessLevel eLevel) {
  SDefaultUserAccessPermissionEntry* pEntry = EntryAt(m_vDefaultUserAccessPermissionsTable, iIndex);
  if (!pEntry) return false;
  pEntry->m_wsUserName = wsUserName;
  pEntry->m_eLevel = eLevel;
  return true;
}

bool CAccessPermissionTables::GetUserDeviceAccessPermissionEntry(int iIndex, std::wstring& wsUserName,
                                                                 int& iDeviceID,
                                                                 EDeviceAccessLevel& eLevel) const {
  SUserDeviceAccessPermissionEntry const* pEntry = EntryAt(m_vUserDeviceAccessPermissionsTable, iIndex);
  if (!pEntry) return false;
  wsUserName = pEntry->m_wsUserName;
  iDeviceID = pEntry->m_iDeviceID;
  eLevel = pEntry->m_eLevel;
  return true;
}

bool CAccessPermissionTables::SetUserDeviceAccessPermissionEntry(int iIndex, std::wstring const& wsUserName,
                                                                 int iDeviceID, EDeviceAccessLevel eLevel) {
  SUserDeviceAccessPermissionEntry* pEntry = EntryAt(m_vUserDeviceAccessPermissionsTable, iIndex);
  if (!pEntry) return false;
  pEntry->m_wsUserName = wsUserName;
  pEntry->m_iDeviceID = iDeviceID;
  pEntry->m_eLevel = eLevel;
  return true;
}

int CAccessPermissionTables::FindUserEntry(std::wstring const& wsUserName) const {
  for (size_t i = 0; i < m_vUserPasswordTable.size(); ++i) {
    if (m_vUserPasswordTable[i].m_wsUserName == wsUserName) return static_cast<int>(i);
  }
  return -1;
}

int CAccessPermissionTables::FindDeviceEntry(int iDeviceID) const {
  for (size_t i = 0; i < m_vDevicePasswordTable.size(); ++i) {
    if (m_vDevicePasswordTable[i].m_iDeviceID == iDeviceID) return static_cast<int>(i);
  }
  return -1;
}

int CAccessPermissionTables::FindUserDeviceAccessPermissionEntry(std::wstring const& wsUserName,
                                                                 int iDeviceID) const {
  for (size_t i = 0; i < m_vUserDeviceAccessPermissionsTable.size(); ++i) {
    SUserDeviceAccessPermissionEntry const& entry = m_vUserDeviceAccessPermissionsTable[i];
    if (entry.m_iDeviceID == iDeviceID && entry.m_wsUserName == wsUserName) return static_cast<int>(i);
  }
  return -1;
}

bool CAccessPermissionTables::RemoveUserEntry(int iIndex) { return EraseAt(m_vUserPasswordTable, iIndex); }
bool CAccessPermissionTables::RemoveDeviceEntry(int iIndex) { return EraseAt(m_vDevicePasswordTable, iIndex); }
bool CAccessPermissionTables::RemoveDefaultDeviceAccessPermissionEntry(int iIndex) {
  return EraseAt(m_vDefaultDeviceAccessPermissionsTable, iIndex);
}
bool CAccessPermissionTables::RemoveDefaultUserAccessPermissionEntry(int iIndex) {
  return EraseAt(m_vDefaultUserAccessPermissionsTable, iIndex);
}
bool CAccessPermissionTables::RemoveUserDeviceAccessPermissionEntry(int iIndex) {
  return EraseAt(m_vUserDeviceAccessPermissionsTable, iIndex);
}
void CAccessPermissionTables::RemoveAllUserEntries() { m_vUserPasswordTable.clear(); }
void CAccessPermissionTables::RemoveAllDeviceEntries() { m_vDevicePasswordTable.clear(); }
void CAccessPermissionTables::RemoveAllDefaultDeviceAccessPermissionEntries() {
  m_vDefaultDeviceAccessPermissionsTable.clear();
}
void CAccessPermissionTables::RemoveAllDefaultUserAccessPermissionEntries() {
  m_vDefaultUserAccessPermissionsTable.clear();
}
void CAccessPermissionTables::RemoveAllUserDeviceAccessPermissionEntries() {
  m_vUserDeviceAccessPermissionsTable.clear();
}

// ---- Search --------------------------------------------------------------------------

void CAccessPermissionTables::FindEntries(std::wstring const& wsSearch, CDeviceIDsSet const& setDevices,
                                          std::set<int>& setUsers, std::set<int>& setDevicesFound,
                                          std::set<int>& setDefaultDevices, std::set<int>& setDefaultUsers,
                                          std::set<int>& setUserDevices) const {
  FUNC_STATE_ENTRY("APT::FE");
  setUsers.clear();
  setDevicesFound.clear();
  setDefaultDevices.clear();
  setDefaultUsers.clear();
  setUserDevices.clear();
  if (wsSearch.empty()) return;

  bool bLevelMatch = false;
  EDeviceAccessLevel eLevel = DAL_UNDEFINED;
  for (SXMLEnumText const& row : g_DeviceAccessLevelEnumeration) {
    if (mu::CompareIgnoreCase(wsSearch.c_str(), row.wszText) == 0) {
      bLevelMatch = true;
      eLevel = static_cast<EDeviceAccessLevel>(row.iValue);
      break;
    }
  }
  bool bHaveDevices = !setDevices.empty();

  for (size_t i = 0; i < m_vUserPasswordTable.size(); ++i) {
    if (mu::SearchMatchString(m_vUserPasswordTable[i].m_wsUserName, wsSearch)) {
      setUsers.insert(static_cast<int>(i));
    }
  }
  if (bHaveDevices) {
    for (size_t i = 0; i < m_vDevicePasswordTable.size(); ++i) {
      if (setDevices.Find(m_vDevicePasswordTable[i].m_iDeviceID)) setDevicesFound.insert(static_cast<int>(i));
    }
  }
  if (bHaveDevices || bLevelMatch) {
    for (size_t i = 0; i < m_vDefaultDeviceAccessPermissionsTable.size(); ++i) {
      SDefaultDeviceAccessPermissionEntry const& entry = m_vDefaultDeviceAccessPermissionsTable[i];
      if ((bLevelMatch && entry.m_eLevel == eLevel) || setDevices.Find(entry.m_iDeviceID)) {
        setDefaultDevices.insert(static_cast<int>(i));
      }
    }
  }
  for (size_t i = 0; i < m_vDefaultUserAccessPermissionsTable.size(); ++i) {
    SDefaultUserAccessPermissionEntry const& entry = m_vDefaultUserAccessPermissionsTable[i];
    if ((bLevelMatch && entry.m_eLevel == eLevel) || mu::SearchMatchString(entry.m_wsUserName, wsSearch)) {
      setDefaultUsers.insert(static_cast<int>(i));
    }
  }
  for (size_t i = 0; i < m_vUserDeviceAccessPermissionsTable.size(); ++i) {
    SUserDeviceAccessPermissionEntry const& entry = m_vUserDeviceAccessPermissionsTable[i];
    if ((bLevelMatch && entry.m_eLevel == eLevel) || setDevices.Find(entry.m_iDeviceID) ||
        mu::SearchMatchString(entry.m_wsUserName, wsSearch)) {
      setUserDevices.insert(static_cast<int>(i));
    }
  }
}

// ---- XML -----------------------------------------------------------------------------

bool CAccessPermissionTables::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("APT::TX");
  CEasyXMLNode xnTables = xnParent.AppendChild(L"vrx:AccessPermissionTables", mu::g_wszSystemNamespaceURI);
  if (!xnTables.IsValid()) return false;
  return SyncXML(xnTables, true);
}

bool CAccessPermissionTables::FromXML(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("APT::FX");
  return SyncXML(xnNode, false);
}

int CAccessPermissionTables::GetExtraBinaryData(void*** /*pppData*/) { return 0; }

bool CAccessPermissionTables::SyncXML(CEasyXMLNode& xnNode, bool bWrite) {
  FUNC_STATE_ENTRY("APT::SX");
  if (!xnNode.IsValid()) return false;
  mu::SyncXMLChildEnum(xnNode, L"vrx:DefaultDeviceAccessLevel", m_eDefaultDeviceAccessLevel,
                       g_DeviceAccessLevelEnumeration, bWrite);
  mu::SyncXMLChild(xnNode, L"vrx:AllowUnlistedDevices", m_bAllowUnlistedDevices, bWrite);
  mu::SyncXMLChild(xnNode, L"vrx:AllowUnlistedUsers", m_bAllowUnlistedUsers, bWrite);
  mu::SyncXMLListIn(xnNode, L"vrx:UserPasswordTable", L"vrx:UserPasswordEntry", m_vUserPasswordTable, bWrite);
  mu::SyncXMLListIn(xnNode, L"vrx:DevicePasswordTable", L"vrx:DevicePasswordEntry", m_vDevicePasswordTable,
                    bWrite);
  mu::SyncXMLListIn(xnNode, L"vrx:DefaultDeviceAccessPermissionsTable", L"vrx:AccessPermissionEntry",
                    m_vDefaultDeviceAccessPermissionsTable, bWrite);
  mu::SyncXMLListIn(xnNode, L"vrx:DefaultUserAccessPermissionsTable", L"vrx:AccessPermissionEntry",
                    m_vDefaultUserAccessPermissionsTable, bWrite);
  mu::SyncXMLListIn(xnNode, L"vrx:UserDeviceAccessPermissionsTable", L"vrx:AccessPermissionEntry",
                    m_vUserDeviceAccessPermissionsTable, bWrite);
  return true;
}
