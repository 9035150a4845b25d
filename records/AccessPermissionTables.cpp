// The permission model: logins of users and devices, and the level a user
// holds on a device.
#include "records/AccessPermissionTables.h"

#include <algorithm>

#include "core/Digests.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextHelpers.h"
#include "records/RecordSync.h"

// Decides who may log in and which level a user holds on a device, from five lists and three
// general settings kept together in m_Tables. Public methods take m_mtxTables and then work
// directly or through the _Unprotected helpers, which assert that the lock is held and so can be
// combined under one lock. Levels are resolved from the most specific entry to the general
// default. An index is a position in its list and goes stale when an earlier entry is removed. The
// level texts below serve both the XML form and the search.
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
  // The longer length sets the number of rounds, and the shorter text is padded with zeros.
  size_t nLength = std::max(ws1.size(), ws2.size());
  // Starts from the difference in length: 3 and 5 characters give 6, which is not 0. Without it, a
  // text would equal the same text with a null character added, because the padding is 0 too.
  unsigned long ulDiff = ws1.size() ^ ws2.size();
  for (size_t i = 0; i < nLength; ++i) {
    wchar_t wc1 = i < ws1.size() ? ws1[i] : 0;
    wchar_t wc2 = i < ws2.size() ? ws2[i] : 0;
    // Differences are gathered with OR, so a bit once set stays set and the loop need not stop at
    // the first mismatch.
    ulDiff |= static_cast<unsigned long>(wc1 ^ wc2);
  }
  return ulDiff == 0;
}

// Digests are stored and compared as text, so each one has to be made with the same letter case;
// the same digest in lower case would not match.
std::wstring PasswordDigest(std::wstring const& wsPassword) {
  std::wstring wsHex;
  mu::GetMD5Hash(wsPassword, mu::eLetterCaseUpper, wsHex);
  return wsHex;
}

// The check of one stored password: by its digest when it has one.
bool PasswordPasses(std::wstring const& wsStoredPlain, std::wstring const& wsStoredHash,
                    std::wstring const& wsGiven) {
  // When a digest is present it decides alone and any plain text beside it is ignored.
  // SetUserEntry relies on this and keeps only one of the two forms.
  if (!wsStoredHash.empty()) return SecretsEqual(wsStoredHash, PasswordDigest(wsGiven));
  return SecretsEqual(wsStoredPlain, wsGiven);
}

using mu::EntryAt;

// Shared by the methods that remove a single entry. The entries behind the erased one move down by
// one, so indexes a caller holds for them must be looked up again.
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
  // An entry stored as a digest is therefore written with vrx:PasswordHash and without
  // vrx:Password.
  if (!bWrite || !wsPassword.empty()) mu::SyncXMLAttribute(xnEntry, L"vrx:Password", wsPassword, bWrite);
  if (!bWrite || !wsHash.empty()) mu::SyncXMLAttribute(xnEntry, L"vrx:PasswordHash", wsHash, bWrite);
}

}  // namespace

// ---- Entries -------------------------------------------------------------------

bool CAccessPermissionTables::SUserPasswordEntry::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  // One body serves both directions, bWrite choosing between them, so a field added here is saved
  // and loaded alike.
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
  // The level is saved as its text, DAL_LOCATION_AWARE as "Location Aware" for example, which
  // makes the texts of the table part of the stored format.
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

// Only the tables are taken over, as a snapshot made under the other object's lock; the new object
// has a mutex of its own.
CAccessPermissionTables::CAccessPermissionTables(const CAccessPermissionTables& other)
    : m_Tables(other.Copy()) {}

CAccessPermissionTables& CAccessPermissionTables::operator=(const CAccessPermissionTables& other) {
  // Besides the wasted copy, assigning an object to itself could lose a change that another thread
  // makes between the copy and the lock below.
  if (this == &other) return *this;
  // If both were held, one thread assigning a to b while another assigns b to a could leave each
  // waiting for the other.
  STables tables = other.Copy();  // never both locks at once
  CMutexProtection lock(m_mtxTables);
  m_Tables = std::move(tables);
  return *this;
}

// The result is built before the lock is released, so the lists and settings in it belong to the
// same moment.
CAccessPermissionTables::STables CAccessPermissionTables::Copy() const {
  CMutexProtection lock(m_mtxTables);
  return m_Tables;
}

// Runs the callback with the lock held, so several edits appear to other threads as one. The
// callback should work through the reference it is given, since the public methods take this same
// lock, and must not keep the reference after it returns.
void CAccessPermissionTables::Change(const std::function<void(STables&)>& fnChange) {
  CMutexProtection lock(m_mtxTables);
  fnChange(m_Tables);
}

EDeviceAccessLevel CAccessPermissionTables::GetDefaultDeviceAccessLevel() const {
  CMutexProtection lock(m_mtxTables);
  return m_Tables.m_eDefaultDeviceAccessLevel;
}

// This level is the last fallback for devices and users alike, so changing it moves everyone who
// has no more specific entry.
void CAccessPermissionTables::SetDefaultDeviceAccessLevel(EDeviceAccessLevel eLevel) {
  CMutexProtection lock(m_mtxTables);
  m_Tables.m_eDefaultDeviceAccessLevel = eLevel;
}

bool CAccessPermissionTables::AreUnlistedDevicesAllowed() const {
  CMutexProtection lock(m_mtxTables);
  return m_Tables.m_bAllowUnlistedDevices;
}

// Concerns only devices without a password entry; a listed device still has to give its password.
void CAccessPermissionTables::SetAllowUnlistedDevices(bool bAllow) {
  CMutexProtection lock(m_mtxTables);
  m_Tables.m_bAllowUnlistedDevices = bAllow;
}

bool CAccessPermissionTables::AreUnlistedUsersAllowed() const {
  CMutexProtection lock(m_mtxTables);
  return m_Tables.m_bAllowUnlistedUsers;
}

// Governs more than the login: while it is off, the two level queries for unlisted users answer
// DAL_FORBIDDEN whatever the other tables say.
void CAccessPermissionTables::SetAllowUnlistedUsers(bool bAllow) {
  CMutexProtection lock(m_mtxTables);
  m_Tables.m_bAllowUnlistedUsers = bAllow;
}

// Also gives a newly constructed object its starting state. Everything is reset under one lock, so
// no other thread sees old lists beside new settings.
void CAccessPermissionTables::SetDefaultPermissions() {
  CMutexProtection lock(m_mtxTables);
  // The fallback is the top level, so a listed user without further entries may do everything.
  // Unlisted users do not get it while their flag below is off.
  m_Tables.m_eDefaultDeviceAccessLevel = DAL_ADMINISTRATIVE;
  // Closed by default: only listed users and devices log in until the owner
  // opens the tables on purpose.
  m_Tables.m_bAllowUnlistedDevices = false;
  m_Tables.m_bAllowUnlistedUsers = false;
  m_Tables.m_vUserPasswordTable.clear();
  m_Tables.m_vDevicePasswordTable.clear();
  m_Tables.m_vDefaultDeviceAccessPermissionsTable.clear();
  m_Tables.m_vDefaultUserAccessPermissionsTable.clear();
  m_Tables.m_vUserDeviceAccessPermissionsTable.clear();
}

// ---- Logins ------------------------------------------------------------------------

bool CAccessPermissionTables::AcceptUser(std::wstring const& wsUserName,
                                         std::wstring const& wsPassword) const {
  FUNC_STATE_ENTRY("APT::AU");
  CMutexProtection lock(m_mtxTables);
  int iIndex = FindUserEntry_Unprotected(wsUserName);
  // For a name that is not listed the flag alone decides, and the password given is not looked at.
  if (iIndex < 0) return m_Tables.m_bAllowUnlistedUsers;
  SUserPasswordEntry const& entry = m_Tables.m_vUserPasswordTable[iIndex];
  return PasswordPasses(entry.m_wsPassword, entry.m_wsPasswordHash, wsPassword);
}

bool CAccessPermissionTables::AcceptDevice(int iDeviceID, std::wstring const& wsPassword) const {
  FUNC_STATE_ENTRY("APT::AD");
  CMutexProtection lock(m_mtxTables);
  int iIndex = FindDeviceEntry_Unprotected(iDeviceID);
  // The same rule as for users: an unlisted device is let in or refused by the flag, without
  // regard to its password.
  if (iIndex < 0) return m_Tables.m_bAllowUnlistedDevices;
  SDevicePasswordEntry const& entry = m_Tables.m_vDevicePasswordTable[iIndex];
  return PasswordPasses(entry.m_wsPassword, entry.m_wsPasswordHash, wsPassword);
}

// Stricter than AcceptUser: an unlisted name gives -1 even while unlisted users are allowed,
// because there is no entry to point to. The caller cannot tell an unknown name from a wrong
// password, since both give -1.
int CAccessPermissionTables::FindUserEntry(std::wstring const& wsUserName,
                                           std::wstring const& wsPassword) const {
  FUNC_STATE_ENTRY("APT::FUE2");
  CMutexProtection lock(m_mtxTables);
  int iIndex = FindUserEntry_Unprotected(wsUserName);
  if (iIndex < 0) return -1;
  SUserPasswordEntry const& entry = m_Tables.m_vUserPasswordTable[iIndex];
  return PasswordPasses(entry.m_wsPassword, entry.m_wsPasswordHash, wsPassword) ? iIndex : -1;
}

bool CAccessPermissionTables::GetUserPassword(std::wstring const& wsUserName,
                                              std::wstring& wsPassword) const {
  CMutexProtection lock(m_mtxTables);
  int iIndex = FindUserEntry_Unprotected(wsUserName);
  // A digest cannot be turned back into the password, so such an entry is answered like a missing
  // one and wsPassword stays as it was.
  if (iIndex < 0 || !m_Tables.m_vUserPasswordTable[iIndex].m_wsPasswordHash.empty()) return false;
  wsPassword = m_Tables.m_vUserPasswordTable[iIndex].m_wsPassword;
  return true;
}

// Tells whether GetUserPassword would fail for at least one listed user; the first entry with a
// digest settles it.
bool CAccessPermissionTables::HasHashedUserPasswords() const {
  CMutexProtection lock(m_mtxTables);
  for (SUserPasswordEntry const& entry : m_Tables.m_vUserPasswordTable) {
    if (!entry.m_wsPasswordHash.empty()) return true;
  }
  return false;
}

// ---- Levels ------------------------------------------------------------------------

EDeviceAccessLevel CAccessPermissionTables::GetPublicDeviceAccessLevel(int iDeviceID) const {
  CMutexProtection lock(m_mtxTables);
  return GetPublicDeviceAccessLevel_Unprotected(iDeviceID);
}

// The first entry for the device wins, should the list hold more than one. With device 7 listed as
// Passive, 7 gives Passive and an unlisted 8 gives the general default.
EDeviceAccessLevel CAccessPermissionTables::GetPublicDeviceAccessLevel_Unprotected(int iDeviceID) const {
  m_mtxTables.AssertHeld();
  for (SDefaultDeviceAccessPermissionEntry const& entry : m_Tables.m_vDefaultDeviceAccessPermissionsTable) {
    if (entry.m_iDeviceID == iDeviceID) return entry.m_eLevel;
  }
  return m_Tables.m_eDefaultDeviceAccessLevel;
}

EDeviceAccessLevel CAccessPermissionTables::GetDefaultUserAccessLevel(std::wstring const& wsUserName) const {
  CMutexProtection lock(m_mtxTables);
  return GetDefaultUserAccessLevel_Unprotected(wsUserName);
}

// The name is looked up in the list of user defaults only, so a name without a login entry is
// answered too, with the general default if nothing is listed for it.
EDeviceAccessLevel CAccessPermissionTables::GetDefaultUserAccessLevel_Unprotected(
    std::wstring const& wsUserName) const {
  m_mtxTables.AssertHeld();
  for (SDefaultUserAccessPermissionEntry const& entry : m_Tables.m_vDefaultUserAccessPermissionsTable) {
    if (entry.m_wsUserName == wsUserName) return entry.m_eLevel;
  }
  return m_Tables.m_eDefaultDeviceAccessLevel;
}

EDeviceAccessLevel CAccessPermissionTables::GetUserDeviceAccessLevel(std::wstring const& wsUserName,
                                                                     int iDeviceID) const {
  FUNC_STATE_ENTRY("APT::GUDAL");
  CMutexProtection lock(m_mtxTables);
  return GetUserDeviceAccessLevel_Unprotected(wsUserName, iDeviceID);
}

// Looks in four places and takes the first answer: the entry for this user and device, the
// device's public entry, the user's default, the general default. Say device 7 is publicly Passive
// and the user's default is Active: the user holds Passive on 7 and Active on an unlisted device
// 8. An Advanced entry for the user on 7 would override the Passive.
EDeviceAccessLevel CAccessPermissionTables::GetUserDeviceAccessLevel_Unprotected(
    std::wstring const& wsUserName, int iDeviceID) const {
  m_mtxTables.AssertHeld();
  int iIndex = FindUserDeviceAccessPermissionEntry_Unprotected(wsUserName, iDeviceID);
  if (iIndex >= 0) return m_Tables.m_vUserDeviceAccessPermissionsTable[iIndex].m_eLevel;
  // The device's public level comes before the user's own default.
  for (SDefaultDeviceAccessPermissionEntry const& entry : m_Tables.m_vDefaultDeviceAccessPermissionsTable) {
    // The list is searched here rather than through GetPublicDeviceAccessLevel_Unprotected,
    // because that method falls back to the general default and the user's own default would then
    // never be reached.
    if (entry.m_iDeviceID == iDeviceID) return entry.m_eLevel;
  }
  return GetDefaultUserAccessLevel_Unprotected(wsUserName);
}

EDeviceAccessLevel CAccessPermissionTables::GetUnlistedUserAccessLevel() const {
  CMutexProtection lock(m_mtxTables);
  // An unlisted user has no entries of their own, so the general default is all there is to give
  // once the flag admits them.
  return m_Tables.m_bAllowUnlistedUsers ? m_Tables.m_eDefaultDeviceAccessLevel : DAL_FORBIDDEN;
}

EDeviceAccessLevel CAccessPermissionTables::GetUnlistedUserDeviceAccessLevel(int iDeviceID) const {
  CMutexProtection lock(m_mtxTables);
  // The flag and the level are read under one lock and so belong together; the helper is used
  // because the lock is already held.
  return m_Tables.m_bAllowUnlistedUsers ? GetPublicDeviceAccessLevel_Unprotected(iDeviceID) : DAL_FORBIDDEN;
}

bool CAccessPermissionTables::IsPublicDeviceAccessSufficient(int iDeviceID,
                                                             EDeviceAccessLevel eRequired) const {
  // The level held goes first and the level required second; exchanged, the question would be
  // reversed. The lock is released before the comparison, so the answer holds for the moment of
  // the lookup.
  return IsAccessPermitted(GetPublicDeviceAccessLevel(iDeviceID), eRequired);
}

bool CAccessPermissionTables::IsUserAccessLevelSufficient(std::wstring const& wsUserName,
                                                          EDeviceAccessLevel eRequired) const {
  // Asks about the user's default without any device, so entries for particular devices play no
  // part.
  return IsAccessPermitted(GetDefaultUserAccessLevel(wsUserName), eRequired);
}

bool CAccessPermissionTables::IsUserDeviceAccessSufficient(std::wstring const& wsUserName, int iDeviceID,
                                                           EDeviceAccessLevel eRequired) const {
  // Uses the full order of lookup, so a device's public entry can make this fail for a user whose
  // own default would be enough.
  return IsAccessPermitted(GetUserDeviceAccessLevel(wsUserName, iDeviceID), eRequired);
}

// ---- Entries by index ----------------------------------------------------------------

bool CAccessPermissionTables::GetUserEntry(int iIndex, std::wstring& wsUserName) const {
  CMutexProtection lock(m_mtxTables);
  // Only the name is handed out. For an index outside the list the output keeps its value, as in
  // the other Get...Entry methods.
  SUserPasswordEntry const* pEntry = EntryAt(m_Tables.m_vUserPasswordTable, iIndex);
  if (!pEntry) return false;
  wsUserName = pEntry->m_wsUserName;
  return true;
}

bool CAccessPermissionTables::SetUserEntry(int iIndex, std::wstring const& wsUserName,
                                           std::wstring const& wsPassword, bool bStorePlain) {
  FUNC_STATE_ENTRY("APT::SUE");
  CMutexProtection lock(m_mtxTables);
  SUserPasswordEntry* pEntry = EntryAt(m_Tables.m_vUserPasswordTable, iIndex);
  // Existing entries are overwritten; an index outside the list is refused and does not add one.
  if (!pEntry) return false;
  pEntry->m_wsUserName = wsUserName;
  if (bStorePlain) {
    pEntry->m_wsPassword = wsPassword;
    // An old digest left here would take precedence in PasswordPasses, and the new plain password
    // would never be accepted.
    pEntry->m_wsPasswordHash.clear();
  } else {
    // The old plain text has to go, otherwise it would stay in memory and be written to the XML
    // beside the digest.
    pEntry->m_wsPassword.clear();
    pEntry->m_wsPasswordHash = PasswordDigest(wsPassword);
  }
  return true;
}

bool CAccessPermissionTables::GetDeviceEntry(int iIndex, int& iDeviceID) const {
  CMutexProtection lock(m_mtxTables);
  SDevicePasswordEntry const* pEntry = EntryAt(m_Tables.m_vDevicePasswordTable, iIndex);
  if (!pEntry) return false;
  iDeviceID = pEntry->m_iDeviceID;
  return true;
}

// Device passwords set here are kept as digests, with no choice of plain text as for users. Plain
// ones can still come in through the XML, which is why AcceptDevice checks both forms.
bool CAccessPermissionTables::SetDeviceEntry(int iIndex, int iDeviceID, std::wstring const& wsPassword) {
  FUNC_STATE_ENTRY("APT::SDE");
  CMutexProtection lock(m_mtxTables);
  SDevicePasswordEntry* pEntry = EntryAt(m_Tables.m_vDevicePasswordTable, iIndex);
  if (!pEntry) return false;
  // Other entries are not searched for the same ID. If two carry it, lookups use the one with the
  // lower index.
  pEntry->m_iDeviceID = iDeviceID;
  pEntry->m_wsPassword.clear();
  pEntry->m_wsPasswordHash = PasswordDigest(wsPassword);
  return true;
}

bool CAccessPermissionTables::GetDefaultDeviceAccessPermissionEntry(int iIndex, int& iDeviceID,
                                                                    EDeviceAccessLevel& eLevel) const {
  // Device and level are read under one lock, so they come from the same entry even if another
  // thread is editing the list.
  CMutexProtection lock(m_mtxTables);
  SDefaultDeviceAccessPermissionEntry const* pEntry = EntryAt(m_Tables.m_vDefaultDeviceAccessPermissionsTable, iIndex);
  if (!pEntry) return false;
  iDeviceID = pEntry->m_iDeviceID;
  eLevel = pEntry->m_eLevel;
  return true;
}

bool CAccessPermissionTables::SetDefaultDeviceAccessPermissionEntry(int iIndex, int iDeviceID,
                                                                    EDeviceAccessLevel eLevel) {
  CMutexProtection lock(m_mtxTables);
  SDefaultDeviceAccessPermissionEntry* pEntry = EntryAt(m_Tables.m_vDefaultDeviceAccessPermissionsTable, iIndex);
  if (!pEntry) return false;
  // Both fields are replaced together, so the entry can be moved to another device; the former
  // device then falls back to the general default unless another entry names it.
  pEntry->m_iDeviceID = iDeviceID;
  pEntry->m_eLevel = eLevel;
  return true;
}

bool CAccessPermissionTables::GetDefaultUserAccessPermissionEntry(int iIndex, std::wstring& wsUserName,
                                                                  EDeviceAccessLevel& eLevel) const {
  CMutexProtection lock(m_mtxTables);
  SDefaultUserAccessPermissionEntry const* pEntry = EntryAt(m_Tables.m_vDefaultUserAccessPermissionsTable, iIndex);
  if (!pEntry) return false;
  wsUserName = pEntry->m_wsUserName;
  eLevel = pEntry->m_eLevel;
  return true;
}

bool CAccessPermissionTables::SetDefaultUserAccessPermissionEntry(int iIndex, std::wstring const& wsUserName,
                                                                  EDeviceAccessLevel eLevel) {
  CMutexProtection lock(m_mtxTables);
  SDefaultUserAccessPermissionEntry* pEntry = EntryAt(m_Tables.m_vDefaultUserAccessPermissionsTable, iIndex);
  if (!pEntry) return false;
  // Giving the entry a new name leaves the former user without a default, and the general one
  // applies to that user again.
  pEntry->m_wsUserName = wsUserName;
  pEntry->m_eLevel = eLevel;
  return true;
}

bool CAccessPermissionTables::GetUserDeviceAccessPermissionEntry(int iIndex, std::wstring& wsUserName,
                                                                 int& iDeviceID,
                                                                 EDeviceAccessLevel& eLevel) const {
  // The three values describe one entry at one moment; fetching them in separate calls could mix
  // two entries if the list changed in between.
  CMutexProtection lock(m_mtxTables);
  SUserDeviceAccessPermissionEntry const* pEntry = EntryAt(m_Tables.m_vUserDeviceAccessPermissionsTable, iIndex);
  if (!pEntry) return false;
  wsUserName = pEntry->m_wsUserName;
  iDeviceID = pEntry->m_iDeviceID;
  eLevel = pEntry->m_eLevel;
  return true;
}

bool CAccessPermissionTables::SetUserDeviceAccessPermissionEntry(int iIndex, std::wstring const& wsUserName,
                                                                 int iDeviceID, EDeviceAccessLevel eLevel) {
  CMutexProtection lock(m_mtxTables);
  SUserDeviceAccessPermissionEntry* pEntry = EntryAt(m_Tables.m_vUserDeviceAccessPermissionsTable, iIndex);
  if (!pEntry) return false;
  // User and device together form the key that lookups use, so changing either one moves the
  // permission to another pair.
  pEntry->m_wsUserName = wsUserName;
  pEntry->m_iDeviceID = iDeviceID;
  pEntry->m_eLevel = eLevel;
  return true;
}

int CAccessPermissionTables::FindUserEntry(std::wstring const& wsUserName) const {
  // The index is only a snapshot: once the lock is released another thread may remove entries. Use
  // Change, or one of the single-step methods further down, when finding and editing must not be
  // separated.
  CMutexProtection lock(m_mtxTables);
  return FindUserEntry_Unprotected(wsUserName);
}

// Names must match exactly, upper and lower case included, unlike in FindEntries, which uses the
// search match. The first match is returned, or -1, which callers must test before using it as an
// index.
int CAccessPermissionTables::FindUserEntry_Unprotected(std::wstring const& wsUserName) const {
  m_mtxTables.AssertHeld();
  for (size_t i = 0; i < m_Tables.m_vUserPasswordTable.size(); ++i) {
    if (m_Tables.m_vUserPasswordTable[i].m_wsUserName == wsUserName) return static_cast<int>(i);
  }
  return -1;
}

int CAccessPermissionTables::FindDeviceEntry(int iDeviceID) const {
  CMutexProtection lock(m_mtxTables);
  return FindDeviceEntry_Unprotected(iDeviceID);
}

// A linear search with the same contract as for users: the lowest matching index, or -1.
int CAccessPermissionTables::FindDeviceEntry_Unprotected(int iDeviceID) const {
  m_mtxTables.AssertHeld();
  for (size_t i = 0; i < m_Tables.m_vDevicePasswordTable.size(); ++i) {
    if (m_Tables.m_vDevicePasswordTable[i].m_iDeviceID == iDeviceID) return static_cast<int>(i);
  }
  return -1;
}

int CAccessPermissionTables::FindUserDeviceAccessPermissionEntry(std::wstring const& wsUserName,
                                                                 int iDeviceID) const {
  CMutexProtection lock(m_mtxTables);
  return FindUserDeviceAccessPermissionEntry_Unprotected(wsUserName, iDeviceID);
}

// Finds an entry made for exactly this pair. Public and default levels are not considered, so -1
// does not mean that the user has no access.
int CAccessPermissionTables::FindUserDeviceAccessPermissionEntry_Unprotected(
    std::wstring const& wsUserName, int iDeviceID) const {
  m_mtxTables.AssertHeld();
  for (size_t i = 0; i < m_Tables.m_vUserDeviceAccessPermissionsTable.size(); ++i) {
    SUserDeviceAccessPermissionEntry const& entry = m_Tables.m_vUserDeviceAccessPermissionsTable[i];
    // Comparing the number first spares the string comparison for entries of other devices.
    if (entry.m_iDeviceID == iDeviceID && entry.m_wsUserName == wsUserName) return static_cast<int>(i);
  }
  return -1;
}

// Only the login goes. Levels stored for the name in the other lists stay and apply again if the
// user is listed anew.
bool CAccessPermissionTables::RemoveUserEntry(int iIndex) {
  CMutexProtection lock(m_mtxTables);
  return EraseAt(m_Tables.m_vUserPasswordTable, iIndex);
}
// The device counts as unlisted from here on, so its next login is decided by
// m_bAllowUnlistedDevices; its access levels remain.
bool CAccessPermissionTables::RemoveDeviceEntry(int iIndex) {
  CMutexProtection lock(m_mtxTables);
  return EraseAt(m_Tables.m_vDevicePasswordTable, iIndex);
}
// The device loses its public level. Users without an entry for it now get their own default,
// others the general one.
bool CAccessPermissionTables::RemoveDefaultDeviceAccessPermissionEntry(int iIndex) {
  CMutexProtection lock(m_mtxTables);
  return EraseAt(m_Tables.m_vDefaultDeviceAccessPermissionsTable, iIndex);
}
// From now on the general default stands in for this user wherever no entry for a device applies.
bool CAccessPermissionTables::RemoveDefaultUserAccessPermissionEntry(int iIndex) {
  CMutexProtection lock(m_mtxTables);
  return EraseAt(m_Tables.m_vDefaultUserAccessPermissionsTable, iIndex);
}
// The pair falls back to the device's public level, then to the user's default, which may be
// higher or lower than the level removed.
bool CAccessPermissionTables::RemoveUserDeviceAccessPermissionEntry(int iIndex) {
  CMutexProtection lock(m_mtxTables);
  return EraseAt(m_Tables.m_vUserDeviceAccessPermissionsTable, iIndex);
}
// With the list empty every name is unlisted, so the flag alone decides each user login.
void CAccessPermissionTables::RemoveAllUserEntries() {
  CMutexProtection lock(m_mtxTables);
  m_Tables.m_vUserPasswordTable.clear();
}
// Leaves every device login to the flag for unlisted devices.
void CAccessPermissionTables::RemoveAllDeviceEntries() {
  CMutexProtection lock(m_mtxTables);
  m_Tables.m_vDevicePasswordTable.clear();
}
// Afterwards the public level of every device is the general default.
void CAccessPermissionTables::RemoveAllDefaultDeviceAccessPermissionEntries() {
  CMutexProtection lock(m_mtxTables);
  m_Tables.m_vDefaultDeviceAccessPermissionsTable.clear();
}
// Entries for a user on a particular device are kept and still come first.
void CAccessPermissionTables::RemoveAllDefaultUserAccessPermissionEntries() {
  CMutexProtection lock(m_mtxTables);
  m_Tables.m_vDefaultUserAccessPermissionsTable.clear();
}
// Levels then come from the public entries and the defaults alone.
void CAccessPermissionTables::RemoveAllUserDeviceAccessPermissionEntries() {
  CMutexProtection lock(m_mtxTables);
  m_Tables.m_vUserDeviceAccessPermissionsTable.clear();
}

// ---- A user's entry for a device in one step ------------------------------------------

bool CAccessPermissionTables::LowerUserDeviceAccess(std::wstring const& wsUserName, int iDeviceID,
                                                    EDeviceAccessLevel eAtLeast, EDeviceAccessLevel eLevel) {
  // The lookup and the change share one lock. Done with the Find and Set methods, the lock would
  // be released in between and the index could by then belong to another entry.
  CMutexProtection lock(m_mtxTables);
  const int iIndex = FindUserDeviceAccessPermissionEntry_Unprotected(wsUserName, iDeviceID);
  // No entry is created here, so access that comes from a public level or a default is not
  // lowered.
  if (iIndex < 0) return false;
  SUserDeviceAccessPermissionEntry& entry = m_Tables.m_vUserDeviceAccessPermissionsTable[iIndex];
  // Only an entry that reaches eAtLeast is touched. With eAtLeast Active and eLevel Passive, an
  // Advanced entry becomes Passive while an Aware one stays as it is and the result is false.
  if (!IsAccessPermitted(entry.m_eLevel, eAtLeast)) return false;
  entry.m_eLevel = eLevel;
  return true;
}

bool CAccessPermissionTables::RaiseUserDeviceAccess(std::wstring const& wsUserName, int iDeviceID,
                                                    EDeviceAccessLevel eLevel) {
  CMutexProtection lock(m_mtxTables);
  const int iIndex = FindUserDeviceAccessPermissionEntry_Unprotected(wsUserName, iDeviceID);
  if (iIndex < 0) {
    // The level that the public entries and defaults would give is not consulted. The new entry
    // takes precedence over them from now on.
    m_Tables.m_vUserDeviceAccessPermissionsTable.push_back({wsUserName, iDeviceID, eLevel});
    return true;
  }
  SUserDeviceAccessPermissionEntry& entry = m_Tables.m_vUserDeviceAccessPermissionsTable[iIndex];
  // An entry that already covers the wanted level is kept: asking for Active where Advanced is
  // held changes nothing and returns false. True therefore means that the tables were modified.
  if (IsAccessPermitted(entry.m_eLevel, eLevel)) return false;
  entry.m_eLevel = eLevel;
  return true;
}

bool CAccessPermissionTables::RemoveUserDeviceAccess(std::wstring const& wsUserName, int iDeviceID) {
  CMutexProtection lock(m_mtxTables);
  const int iIndex = FindUserDeviceAccessPermissionEntry_Unprotected(wsUserName, iDeviceID);
  // The test for -1 comes first and ends the expression when there is nothing to erase. The index
  // is still valid because the lock has been held since the lookup.
  return iIndex >= 0 && EraseAt(m_Tables.m_vUserDeviceAccessPermissionsTable, iIndex);
}

// ---- Search --------------------------------------------------------------------------

void CAccessPermissionTables::FindEntries(std::wstring const& wsSearch, CDeviceIDsSet const& setDevices,
                                          std::set<int>& setUsers, std::set<int>& setDevicesFound,
                                          std::set<int>& setDefaultDevices, std::set<int>& setDefaultUsers,
                                          std::set<int>& setUserDevices) const {
  FUNC_STATE_ENTRY("APT::FE");
  CMutexProtection lock(m_mtxTables);
  // Cleared before the test for an empty search, so that an empty text yields empty results and
  // not those of an earlier call.
  setUsers.clear();
  setDevicesFound.clear();
  setDefaultDevices.clear();
  setDefaultUsers.clear();
  setUserDevices.clear();
  if (wsSearch.empty()) return;

  bool bLevelMatch = false;
  // DAL_UNDEFINED is itself a level that can be searched for, so bLevelMatch and not this value
  // tells whether a level was named.
  EDeviceAccessLevel eLevel = DAL_UNDEFINED;
  for (SXMLEnumText const& row : g_DeviceAccessLevelEnumeration) {
    // The whole text has to match, apart from case: "passive" names a level, "pass" does not, and
    // "location aware" is not mistaken for Aware.
    if (mu::CompareIgnoreCase(wsSearch.c_str(), row.wszText) == 0) {
      bLevelMatch = true;
      eLevel = static_cast<EDeviceAccessLevel>(row.iValue);
      break;
    }
  }
  // The search text is never compared with device IDs here; the caller passes in the devices that
  // count as found.
  bool bHaveDevices = !setDevices.empty();

  for (size_t i = 0; i < m_Tables.m_vUserPasswordTable.size(); ++i) {
    if (mu::SearchMatchString(m_Tables.m_vUserPasswordTable[i].m_wsUserName, wsSearch)) {
      // Results are positions, not copies of entries, so they are of use only until the list
      // changes.
      setUsers.insert(static_cast<int>(i));
    }
  }
  // These entries hold no level and no user name, so without devices there is nothing to match
  // them by.
  if (bHaveDevices) {
    for (size_t i = 0; i < m_Tables.m_vDevicePasswordTable.size(); ++i) {
      if (setDevices.Find(m_Tables.m_vDevicePasswordTable[i].m_iDeviceID)) setDevicesFound.insert(static_cast<int>(i));
    }
  }
  // Either condition can yield a match, so the list is skipped only when both are missing.
  if (bHaveDevices || bLevelMatch) {
    for (size_t i = 0; i < m_Tables.m_vDefaultDeviceAccessPermissionsTable.size(); ++i) {
      SDefaultDeviceAccessPermissionEntry const& entry = m_Tables.m_vDefaultDeviceAccessPermissionsTable[i];
      // One match is enough. Searching for "Active" with device 7 in the set finds every entry at
      // that level and also each entry for device 7, whatever its level.
      if ((bLevelMatch && entry.m_eLevel == eLevel) || setDevices.Find(entry.m_iDeviceID)) {
        setDefaultDevices.insert(static_cast<int>(i));
      }
    }
  }
  // Runs without a condition around it, because a user name can match even when no level was named
  // and no device was found.
  for (size_t i = 0; i < m_Tables.m_vDefaultUserAccessPermissionsTable.size(); ++i) {
    SDefaultUserAccessPermissionEntry const& entry = m_Tables.m_vDefaultUserAccessPermissionsTable[i];
    if ((bLevelMatch && entry.m_eLevel == eLevel) || mu::SearchMatchString(entry.m_wsUserName, wsSearch)) {
      setDefaultUsers.insert(static_cast<int>(i));
    }
  }
  for (size_t i = 0; i < m_Tables.m_vUserDeviceAccessPermissionsTable.size(); ++i) {
    SUserDeviceAccessPermissionEntry const& entry = m_Tables.m_vUserDeviceAccessPermissionsTable[i];
    // This list carries all three properties, so an entry is found by its level, its device or its
    // user name.
    if ((bLevelMatch && entry.m_eLevel == eLevel) || setDevices.Find(entry.m_iDeviceID) ||
        mu::SearchMatchString(entry.m_wsUserName, wsSearch)) {
      setUserDevices.insert(static_cast<int>(i));
    }
  }
}

// ---- XML -----------------------------------------------------------------------------

bool CAccessPermissionTables::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("APT::TX");
  // Creates the child element itself, so the caller passes the node that is to contain the tables.
  CEasyXMLNode xnTables = xnParent.AppendChild(L"vrx:AccessPermissionTables", mu::g_wszSystemNamespaceURI);
  if (!xnTables.IsValid()) return false;
  return SyncXML(xnTables, true);
}

bool CAccessPermissionTables::FromXML(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("APT::FX");
  // Here the node must be the tables element itself; no child is searched for, unlike ToXML, which
  // is given the parent.
  return SyncXML(xnNode, false);
}

// The tables are stored entirely as XML, so there are no binary blocks to report and the argument
// is left alone.
int CAccessPermissionTables::GetExtraBinaryData(void*** /*pppData*/) { return 0; }

bool CAccessPermissionTables::SyncXML(CEasyXMLNode& xnNode, bool bWrite) {
  FUNC_STATE_ENTRY("APT::SX");
  if (!xnNode.IsValid()) return false;
  // Held over the whole pass, so a saved document shows one state of the tables and no login is
  // checked against lists that are only partly loaded.
  CMutexProtection lock(m_mtxTables);
  mu::SyncXMLChildEnum(xnNode, L"vrx:DefaultDeviceAccessLevel", m_Tables.m_eDefaultDeviceAccessLevel,
                       g_DeviceAccessLevelEnumeration, bWrite);
  // The element names are the stored format for both directions, so renaming one here would keep
  // existing documents from being found under it.
  mu::SyncXMLChild(xnNode, L"vrx:AllowUnlistedDevices", m_Tables.m_bAllowUnlistedDevices, bWrite);
  mu::SyncXMLChild(xnNode, L"vrx:AllowUnlistedUsers", m_Tables.m_bAllowUnlistedUsers, bWrite);
  mu::SyncXMLListIn(xnNode, L"vrx:UserPasswordTable", L"vrx:UserPasswordEntry", m_Tables.m_vUserPasswordTable, bWrite);
  mu::SyncXMLListIn(xnNode, L"vrx:DevicePasswordTable", L"vrx:DevicePasswordEntry", m_Tables.m_vDevicePasswordTable,
                    bWrite);
  // This list and the next two use the same name for their entries; the enclosing table element is
  // what tells them apart.
  mu::SyncXMLListIn(xnNode, L"vrx:DefaultDeviceAccessPermissionsTable", L"vrx:AccessPermissionEntry",
                    m_Tables.m_vDefaultDeviceAccessPermissionsTable, bWrite);
  mu::SyncXMLListIn(xnNode, L"vrx:DefaultUserAccessPermissionsTable", L"vrx:AccessPermissionEntry",
                    m_Tables.m_vDefaultUserAccessPermissionsTable, bWrite);
  mu::SyncXMLListIn(xnNode, L"vrx:UserDeviceAccessPermissionsTable", L"vrx:AccessPermissionEntry",
                    m_Tables.m_vUserDeviceAccessPermissionsTable, bWrite);
  // Tells only that the node was valid; the outcome of the single steps is not reported.
  return true;
}
