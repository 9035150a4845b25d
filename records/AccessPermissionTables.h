// Who may log in to this unit (users and other devices, with their
// passwords) and which access level each user holds on each device. The
// tables live in the server settings document as
// "vrx:AccessPermissionTables". The object guards its tables with its own
// lock: every connection's input thread checks logins and levels while
// commands, maintenance messages and the administration change them.
// Getters hand out copies; a read-then-change that must see no change in
// between is one operation (LowerUserDeviceAccess, RaiseUserDeviceAccess,
// RemoveUserDeviceAccess, Change).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "core/XmlDocument.h"
#include "records/DeviceIDsSet.h"

// Access levels in rising order; a level is sufficient when it is at least
// the required one.
enum EDeviceAccessLevel : int {
  DAL_UNDEFINED = 0,
  DAL_FORBIDDEN = 1,
  DAL_SEARCHABLE = 2,
  DAL_AWARE = 3,
  DAL_LOCATION_AWARE = 4,
  DAL_PASSIVE = 5,
  DAL_ACTIVE = 6,
  DAL_ADVANCED = 7,
  DAL_ADMINISTRATIVE = 8,
};

// Display texts of the nine levels, in value order.
extern const SXMLEnumText g_DeviceAccessLevelEnumeration[9];

// A plain class (no virtual operations, not reference counted) with the
// record operations of IXMLAble under the same names. Copying takes the
// source's lock.
class CAccessPermissionTables {
 public:
  // A password is kept in one form: plain (hash empty) or as the upper-case
  // hexadecimal MD5 digest of its UTF-8 text (plain empty). An entry with a
  // hash is always checked by its hash.
  struct SUserPasswordEntry {
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;
    std::wstring m_wsPasswordHash;
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };
  struct SDevicePasswordEntry {
    int m_iDeviceID = -1;  // an entry read without an ID names no device
    std::wstring m_wsPassword;
    std::wstring m_wsPasswordHash;
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };
  struct SDefaultDeviceAccessPermissionEntry {
    int m_iDeviceID = -1;
    EDeviceAccessLevel m_eLevel = DAL_UNDEFINED;  // an unreadable level grants nothing
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };
  struct SDefaultUserAccessPermissionEntry {
    std::wstring m_wsUserName;
    EDeviceAccessLevel m_eLevel = DAL_UNDEFINED;
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };
  struct SUserDeviceAccessPermissionEntry {
    std::wstring m_wsUserName;
    int m_iDeviceID = -1;
    EDeviceAccessLevel m_eLevel = DAL_UNDEFINED;
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  // The tables themselves, as a copy hands them out and a change sees them.
  struct STables {
    EDeviceAccessLevel m_eDefaultDeviceAccessLevel = DAL_ADMINISTRATIVE;
    bool m_bAllowUnlistedDevices = false;
    bool m_bAllowUnlistedUsers = false;
    std::vector<SUserPasswordEntry> m_vUserPasswordTable;
    std::vector<SDevicePasswordEntry> m_vDevicePasswordTable;
    std::vector<SDefaultDeviceAccessPermissionEntry> m_vDefaultDeviceAccessPermissionsTable;
    std::vector<SDefaultUserAccessPermissionEntry> m_vDefaultUserAccessPermissionsTable;
    std::vector<SUserDeviceAccessPermissionEntry> m_vUserDeviceAccessPermissionsTable;
  };

  CAccessPermissionTables();
  CAccessPermissionTables(const CAccessPermissionTables& other);
  CAccessPermissionTables& operator=(const CAccessPermissionTables& other);

  // A copy of the tables, taken under the lock.
  STables Copy() const;
  // Runs fnChange on the tables under the lock; it must call nothing that
  // reaches this object again.
  void Change(const std::function<void(STables&)>& fnChange);

  // ---- The flags and the default level ----
  EDeviceAccessLevel GetDefaultDeviceAccessLevel() const;
  void SetDefaultDeviceAccessLevel(EDeviceAccessLevel eLevel);
  bool AreUnlistedDevicesAllowed() const;
  void SetAllowUnlistedDevices(bool bAllow);
  bool AreUnlistedUsersAllowed() const;
  void SetAllowUnlistedUsers(bool bAllow);

  // The defaults of a new object: level Administrative where no entry says
  // otherwise, unlisted users and devices refused, every list empty.
  void SetDefaultPermissions();

  static bool IsAccessPermitted(EDeviceAccessLevel eHeld, EDeviceAccessLevel eRequired) {
    return static_cast<int>(eHeld) >= static_cast<int>(eRequired);
  }

  // ---- Logins (the first entry of a name or ID decides) ----
  // An unlisted user is accepted exactly when AllowUnlistedUsers is set.
  bool AcceptUser(std::wstring const& wsUserName, std::wstring const& wsPassword) const;
  bool AcceptDevice(int iDeviceID, std::wstring const& wsPassword) const;
  // Index of the user's first entry when the password passes; -1 otherwise
  // (also for an unlisted user, whatever the flags).
  int FindUserEntry(std::wstring const& wsUserName, std::wstring const& wsPassword) const;
  // The plain password of the user's first entry; false when the user is
  // unlisted or the password is kept only as a hash.
  bool GetUserPassword(std::wstring const& wsUserName, std::wstring& wsPassword) const;
  bool HasHashedUserPasswords() const;

  // ---- Levels ----
  EDeviceAccessLevel GetPublicDeviceAccessLevel(int iDeviceID) const;
  EDeviceAccessLevel GetDefaultUserAccessLevel(std::wstring const& wsUserName) const;
  // First of: the user-device entry, the device's default entry, the user's
  // default entry, DefaultDeviceAccessLevel.
  EDeviceAccessLevel GetUserDeviceAccessLevel(std::wstring const& wsUserName, int iDeviceID) const;
  bool IsPublicDeviceAccessSufficient(int iDeviceID, EDeviceAccessLevel eRequired) const;
  // What an unlisted (or unidentified) user holds, flag and level read
  // together: DefaultDeviceAccessLevel, or the device's public level, while
  // AllowUnlistedUsers is set; Forbidden otherwise.
  EDeviceAccessLevel GetUnlistedUserAccessLevel() const;
  EDeviceAccessLevel GetUnlistedUserDeviceAccessLevel(int iDeviceID) const;
  bool IsUserAccessLevelSufficient(std::wstring const& wsUserName, EDeviceAccessLevel eRequired) const;
  bool IsUserDeviceAccessSufficient(std::wstring const& wsUserName, int iDeviceID,
                                    EDeviceAccessLevel eRequired) const;

  // ---- Entries by index: false (or -1) and nothing changed for an index
  // outside the list ----
  bool GetUserEntry(int iIndex, std::wstring& wsUserName) const;
  // bStorePlain: keep the password as it is; otherwise keep only its digest.
  bool SetUserEntry(int iIndex, std::wstring const& wsUserName, std::wstring const& wsPassword,
                    bool bStorePlain);
  bool GetDeviceEntry(int iIndex, int& iDeviceID) const;
  // Device passwords are always kept as digests.
  bool SetDeviceEntry(int iIndex, int iDeviceID, std::wstring const& wsPassword);
  bool GetDefaultDeviceAccessPermissionEntry(int iIndex, int& iDeviceID, EDeviceAccessLevel& eLevel) const;
  bool SetDefaultDeviceAccessPermissionEntry(int iIndex, int iDeviceID, EDeviceAccessLevel eLevel);
  bool GetDefaultUserAccessPermissionEntry(int iIndex, std::wstring& wsUserName,
                                           EDeviceAccessLevel& eLevel) const;
  bool SetDefaultUserAccessPermissionEntry(int iIndex, std::wstring const& wsUserName,
                                           EDeviceAccessLevel eLevel);
  bool GetUserDeviceAccessPermissionEntry(int iIndex, std::wstring& wsUserName, int& iDeviceID,
                                          EDeviceAccessLevel& eLevel) const;
  bool SetUserDeviceAccessPermissionEntry(int iIndex, std::wstring const& wsUserName, int iDeviceID,
                                          EDeviceAccessLevel eLevel);
  int FindUserEntry(std::wstring const& wsUserName) const;
  int FindDeviceEntry(int iDeviceID) const;
  int FindUserDeviceAccessPermissionEntry(std::wstring const& wsUserName, int iDeviceID) const;

  // ---- A user's entry for a device, found and changed in one step ----
  // The user's first entry for the device, when it holds at least
  // eAtLeast, goes down to eLevel; true when it changed.
  bool LowerUserDeviceAccess(std::wstring const& wsUserName, int iDeviceID, EDeviceAccessLevel eAtLeast,
                             EDeviceAccessLevel eLevel);
  // The user's first entry for the device goes up to eLevel when it holds
  // less; without an entry one is appended at eLevel. True when it changed.
  bool RaiseUserDeviceAccess(std::wstring const& wsUserName, int iDeviceID, EDeviceAccessLevel eLevel);
  // Removes the user's first entry for the device; true when there was one.
  bool RemoveUserDeviceAccess(std::wstring const& wsUserName, int iDeviceID);
  bool RemoveUserEntry(int iIndex);
  bool RemoveDeviceEntry(int iIndex);
  bool RemoveDefaultDeviceAccessPermissionEntry(int iIndex);
  bool RemoveDefaultUserAccessPermissionEntry(int iIndex);
  bool RemoveUserDeviceAccessPermissionEntry(int iIndex);
  void RemoveAllUserEntries();
  void RemoveAllDeviceEntries();
  void RemoveAllDefaultDeviceAccessPermissionEntries();
  void RemoveAllDefaultUserAccessPermissionEntries();
  void RemoveAllUserDeviceAccessPermissionEntries();

  // The administration search: indices of the entries that match the text
  // (a whole word of a user name, a level text in any letter case) or whose
  // device is in setDevices. An empty text gives five empty sets.
  void FindEntries(std::wstring const& wsSearch, CDeviceIDsSet const& setDevices,
                   std::set<int>& setUsers, std::set<int>& setDevicesFound,
                   std::set<int>& setDefaultDevices, std::set<int>& setDefaultUsers,
                   std::set<int>& setUserDevices) const;

  // ---- XML ----
  // Appends a new "vrx:AccessPermissionTables" to the parent and writes into it.
  bool ToXML(CEasyXMLNode& xnParent);
  // Reads from the "vrx:AccessPermissionTables" element itself.
  bool FromXML(CEasyXMLNode& xnNode);
  // No extra data: 0, the argument untouched.
  int GetExtraBinaryData(void*** pppData);
  bool SyncXML(CEasyXMLNode& xnNode, bool bWrite);


 private:
  // The lookups the public operations share, with the lock held.
  int FindUserEntry_Unprotected(std::wstring const& wsUserName) const REQUIRES(m_mtxTables);
  int FindDeviceEntry_Unprotected(int iDeviceID) const REQUIRES(m_mtxTables);
  int FindUserDeviceAccessPermissionEntry_Unprotected(std::wstring const& wsUserName, int iDeviceID) const
      REQUIRES(m_mtxTables);
  EDeviceAccessLevel GetPublicDeviceAccessLevel_Unprotected(int iDeviceID) const REQUIRES(m_mtxTables);
  EDeviceAccessLevel GetDefaultUserAccessLevel_Unprotected(std::wstring const& wsUserName) const
      REQUIRES(m_mtxTables);
  EDeviceAccessLevel GetUserDeviceAccessLevel_Unprotected(std::wstring const& wsUserName, int iDeviceID) const
      REQUIRES(m_mtxTables);

  mutable CMutualExclusion m_mtxTables;
  STables m_Tables GUARDED_BY(m_mtxTables);
};
