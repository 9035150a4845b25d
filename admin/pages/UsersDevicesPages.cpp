// The users and devices pages (see UsersDevicesPages.h).
#include "admin/pages/UsersDevicesPages.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "admin/AdminPages.h"
#include "core/Digests.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/WebHelpers.h"
#include "records/AccessPermissionTables.h"

namespace {

using admin::FormTextToWide;
using admin::SaveAndReturnTo;
using STables = CAccessPermissionTables::STables;

// Returns the MD5 of the password as upper-case hex, which is 32 characters long; SetUser and
// SetDevice rely on that length when they widen the digest with a fixed count of 32.
std::string PasswordDigestOf(const std::wstring& wsPassword) {
  std::wstring wsHex;
  mu::GetMD5Hash(wsPassword, mu::eLetterCaseUpper, wsHex);
  return mu::WideStringToNarrow(wsHex);
}

// Linear search with an exact, case-sensitive comparison; the first match wins and -1 means no
// entry. The index is a plain position that an insertion or erase can make stale, so callers look
// it up and use it inside the same Change call.
int FindUserIndex(const STables& tables, const std::wstring& wsName) {
  for (size_t i = 0; i < tables.m_vUserPasswordTable.size(); ++i) {
    if (tables.m_vUserPasswordTable[i].m_wsUserName == wsName) return static_cast<int>(i);
  }
  return -1;
}

// Same contract as FindUserIndex, keyed by the numeric ID: first match or -1, to be used only
// within the Change call that looked it up.
int FindDeviceIndex(const STables& tables, int iDeviceID) {
  for (size_t i = 0; i < tables.m_vDevicePasswordTable.size(); ++i) {
    if (tables.m_vDevicePasswordTable[i].m_iDeviceID == iDeviceID) return static_cast<int>(i);
  }
  return -1;
}

// "users", with "?from=" and the decimal dispfrom when the request had one.
std::string UsersListTarget(const CURLParamsMap& params) {
  std::string sFrom;
  if (!params.GetParam("dispfrom", sFrom)) return "users";
  // Going through atoi and back means only a number reaches the redirect target, not the request's
  // own text: "40abc" gives "users?from=40" and "abc" gives "users?from=0".
  return "users?from=" + std::to_string(atoi(sFrom.c_str()));
}

}  // namespace

namespace admin {

bool ParseDeviceID(const std::string& sText, int& iDeviceID) {
  // Zeroed before any check, so a rejected text leaves 0 in the output; EditDevice ignores the
  // result and depends on this.
  iDeviceID = 0;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE from an
  // earlier call would reject a good ID.
  errno = 0;
  const long long llValue = strtoll(sText.c_str(), nullptr, 10);
  // The range is tested on the 64-bit value, before the cast: "4294967297" is refused here,
  // whereas narrowing it first to 32 bits would typically give device 1. 2147483647 is the largest
  // ID accepted.
  if (errno == ERANGE || llValue <= 0 || llValue > INT_MAX) return false;
  iDeviceID = static_cast<int>(llValue);
  return true;
}

bool SaveAndReturnTo(CServerAdminWebExtension* pExtension, IWebServerExtContext* pContext, const std::string& sList) {
  // Callers have already changed the tables in memory when they get here, so this step is what
  // makes the change persistent. The redirect is sent only after a successful save; otherwise the
  // error page takes its place.
  if (!pExtension->SaveSettings()) return WriteHTMLErrorPage(pContext, "Settings could not be saved");
  return WriteHTMLRedirectCode(pContext, 0, sList);
}

bool FormTextToWide(const std::string& sText, std::wstring& wsText) {
  // The verdict rests on this pointer alone, since the conversion's return value is dropped: it
  // must start as null, and a non-null value afterwards marks the first bytes that could not be
  // converted. On false, callers discard wsText.
  const char* pBad = nullptr;
  (void)mu::ConvertString(sText.data(), static_cast<int>(sText.size()), wsText, &pBad);
  return pBad == nullptr;
}

std::string NavigationButton(const std::string& sTarget, const char* szText) {
  // The target sits in a single-quoted script string inside a double-quoted attribute, and both it
  // and the caption are inserted as they are, so callers must pass them ready escaped. The
  // explicit button type keeps a click from submitting a surrounding form.
  return "<button type='button' onclick=\"window.location='" + sTarget + "'\">" + szText + "</button>";
}

std::string LinkValue(const std::string& sValue) {
  // EncodeURL works in place, hence the copy. The order matters: percent-encoding protects the
  // query's own separators, such as an ampersand within a name, and the page escaping then fits
  // the result for the attribute it is written into.
  std::string sEncoded = sValue;
  mu::EncodeURL(sEncoded);
  return HTMLText(sEncoded);
}

// ---- Users --------------------------------------------------------------------------------------

bool Users(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
           const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::Users");
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  // Only the shown page's names are read, under the tables' lock, so that
  // a long table is not copied for every page.
  int iCount = 0;
  int iFirst = 0, iEnd = 0;
  std::string sPaging;
  std::vector<std::string> vNames;
  // Runs inside Change and only copies out what the page needs; the HTML is built after the lock
  // is gone. The paging block must come before the loop because it fills iFirst and iEnd, and the
  // extra test against iCount keeps the index below the table's size whatever end it reports.
  const auto ReadPage = [&](const STables& tables) {
    iCount = static_cast<int>(tables.m_vUserPasswordTable.size());
    if (iCount == 0) return;
    mu::AddHTMLPagingBlock(sPaging, params, "users", kListPageSize, iCount, iFirst, iEnd);
    for (int i = iFirst; i < iEnd && i < iCount; ++i)
      vNames.push_back(mu::WideStringToNarrow(tables.m_vUserPasswordTable[static_cast<size_t>(i)].m_wsUserName));
  };
  // Without tables iCount stays 0, so the page shows the "No user entries" text instead of
  // failing.
  if (pTables) pTables->Change([&](STables& tables) { ReadPage(tables); });
  // Chosen so that the list, shown again after an addition, has the new last entry on its page.
  // With 45 users this is 45 - 19 = 26, and the new entry at index 45 is the twentieth row from
  // there; with 19 or fewer the first page still has room.
  const int iAddFrom = iCount < kListPageSize ? 0 : iCount - (kListPageSize - 1);
  std::string sHTML = PageStart("Users") + "<h1>Users</h1><a href='main_menu'>Main Menu</a><br/>" +
                      NavigationButton("edit_user?dispfrom=" + std::to_string(iAddFrom), "Add");
  if (iCount == 0) {
    sHTML += "<p>No user entries found.</p></body></html>";
    return WriteHTMLPage(pContext, sHTML);
  }
  sHTML += sPaging;
  sHTML += "<table><tr><th>User Name</th><th>Edit</th><th>Delete</th></tr>";
  for (const std::string& sName : vNames) {
    // The position travels with the link so that the edit form and the deletion can return to this
    // same page. The ampersand is written as an entity because the query ends up in an HTML
    // attribute.
    const std::string sQuery = "?name=" + LinkValue(sName) + "&amp;dispfrom=" + std::to_string(iFirst);
    sHTML += "<tr><td>" + HTMLText(sName) + "</td><td>" + NavigationButton("edit_user" + sQuery, "Edit") +
             "</td><td>" + NavigationButton("delete_user" + sQuery, "Delete") + "</td></tr>";
  }
  sHTML += "</table></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool EditUser(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
              const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::EU");
  std::string sName, sFrom;
  (void)params.GetParam("name", sName);
  // A missing or non-numeric position becomes 0. Being an integer from here on, it can go into the
  // hidden field without escaping.
  const int iFrom = params.GetParam("dispfrom", sFrom) ? atoi(sFrom.c_str()) : 0;
  bool bClearText = false;
  std::wstring wsName;
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  // An empty name is the "Add" case: the lookup is skipped and the box stays unticked. Only the
  // lookup's result is used, for the tick; the password text it fetches is not put on the page.
  if (!sName.empty() && pTables && FormTextToWide(sName, wsName)) {
    std::wstring wsPlain;
    bClearText = pTables->GetUserPassword(wsName, wsPlain);
  }
  // SetUser reads these fields by name, so a renamed input has to be renamed there too. The name
  // stays editable: submitting a different one sets or creates the entry of that name and leaves
  // the first one as it was.
  const std::string sHTML =
      PageStart("Edit User Details") +
      "<h1>Edit User Details</h1><form action='set_user' method='post'>"
      "<input type='hidden' name='dispfrom' value='" +
      std::to_string(iFrom) +
      "'/><table><tr><td>User name:</td><td><input type='text' name='username' value='" + HTMLText(sName) +
      "'/></td></tr><tr><td>New password:</td><td><input type='password' name='newpass1'/></td></tr>"
      "<tr><td>Retype new password:</td><td><input type='password' name='newpass2'/></td></tr>"
      "<tr><td>Keep clear text</td><td><input type='checkbox' name='save_text'" +
      (bClearText ? " checked='checked'" : "") +
      "/></td></tr></table><input type='submit' value='Apply'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool SetUser(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
             const std::string&, const CURLParamsMap&, const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SU");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sName, sPassword1, sPassword2, sSaveText;
  if (!form.GetParam("username", sName)) return WriteHTMLErrorPage(pContext, "Missing username");
  if (!form.GetParam("newpass1", sPassword1) || !form.GetParam("newpass2", sPassword2))
    return WriteHTMLErrorPage(pContext, "Missing new password");
  // Browsers leave an unticked checkbox out of the form and send "on" for a ticked one that has no
  // value attribute, so a missing field simply means that only the digest is kept.
  const bool bClearText = form.GetParam("save_text", sSaveText) && sSaveText == "on";
  // Trimming comes before the comparison and the empty checks: passwords that differ only in outer
  // blanks match, and a name made of blanks counts as empty. The trimmed texts are also what gets
  // stored.
  mu::TrimSideWhiteSpaces(sName);
  mu::TrimSideWhiteSpaces(sPassword1);
  mu::TrimSideWhiteSpaces(sPassword2);
  if (sPassword1 != sPassword2) return WriteHTMLErrorPage(pContext, "New passwords do not match");
  if (sName.empty()) return WriteHTMLErrorPage(pContext, "Use name may not be empty");
  if (sPassword1.empty()) return WriteHTMLErrorPage(pContext, "New password may not be empty");
  std::wstring wsName, wsPassword;
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  // All checks, including the UTF-8 conversion, are finished before the table is touched, so a
  // refused form changes nothing.
  if (!pTables || !FormTextToWide(sName, wsName) || !FormTextToWide(sPassword1, wsPassword))
    return WriteHTMLErrorPage(pContext, "Failed to set user entry");
  std::wstring wsHash;
  // Hashed before Change to keep the work under the lock short. With clear text chosen wsHash
  // stays empty.
  if (!bClearText) mu::ConvertString(PasswordDigestOf(wsPassword).c_str(), 32, wsHash);
  // Found, appended and set in one step: two saves of one new name make
  // one entry.
  pTables->Change([&](STables& tables) {
    int iIndex = FindUserIndex(tables, wsName);
    if (iIndex < 0) {
      tables.m_vUserPasswordTable.emplace_back();
      iIndex = static_cast<int>(tables.m_vUserPasswordTable.size()) - 1;
    }
    // The reference is taken after the possible append, because growing the vector may move its
    // elements.
    CAccessPermissionTables::SUserPasswordEntry& entry = tables.m_vUserPasswordTable[static_cast<size_t>(iIndex)];
    entry.m_wsUserName = wsName;
    // Exactly one of the two fields is filled. The other is emptied, so switching an existing user
    // between clear text and digest leaves no old password behind in the unused field.
    entry.m_wsPassword = bClearText ? wsPassword : std::wstring();
    entry.m_wsPasswordHash = bClearText ? std::wstring() : wsHash;
  });
  // The return position comes from the posted form's hidden field, not from the URL parameters,
  // which this handler does not use.
  return SaveAndReturnTo(pExtension, pContext, UsersListTarget(form));
}

bool DeleteUser(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::DU");
  std::string sName;
  if (!params.GetParam("name", sName)) return WriteHTMLErrorPage(pContext, "Missing user name");
  std::wstring wsName;
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  // Stays false when there are no tables, the name is not valid UTF-8, or no entry matches; all
  // three end in the same error page, and nothing is saved.
  bool bRemoved = false;
  if (pTables && FormTextToWide(sName, wsName)) {
    pTables->Change([&](STables& tables) {
      const int iIndex = FindUserIndex(tables, wsName);
      // Leaves only the lambda; the outcome reaches the handler through bRemoved.
      if (iIndex < 0) return;
      // Later entries move down by one, which keeps the list's order but shifts their positions.
      tables.m_vUserPasswordTable.erase(tables.m_vUserPasswordTable.begin() + iIndex);
      bRemoved = true;
    });
  }
  if (!bRemoved) return WriteHTMLErrorPage(pContext, "User not found");
  return SaveAndReturnTo(pExtension, pContext, UsersListTarget(params));
}

// ---- Devices ------------------------------------------------------------------------------------

bool Devices(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
             const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::Devices");
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  // Works on a snapshot, unlike Users, so the device-name lookups below run without a Change call
  // being open. Without tables an empty set stands in and the page reports no entries.
  const STables tables = pTables ? pTables->Copy() : STables();
  const int iCount = static_cast<int>(tables.m_vDevicePasswordTable.size());
  std::string sHTML = PageStart("Devices") + "<h1>Devices</h1><a href='main_menu'>Main Menu</a><br/>" +
                      NavigationButton("edit_device", "Add");
  if (iCount == 0) {
    sHTML += "<p>No device entries found.</p></body></html>";
    return WriteHTMLPage(pContext, sHTML);
  }
  int iFirst = 0, iEnd = 0;
  mu::AddHTMLPagingBlock(sHTML, params, "devices", kListPageSize, iCount, iFirst, iEnd);
  sHTML += "<table><tr><th>Device ID</th><th>Device Name</th><th>Edit</th><th>Delete</th></tr>";
  for (int i = iFirst; i < iEnd && i < iCount; ++i) {
    const int iDeviceID = tables.m_vDevicePasswordTable[static_cast<size_t>(i)].m_iDeviceID;
    // Declared inside the loop so that it starts empty for each row; a lookup that finds nothing
    // cannot show the previous row's name.
    std::wstring wsName;
    (void)pExtension->GetLastDeviceName(iDeviceID, wsName);
    const std::string sID = std::to_string(iDeviceID);
    sHTML += "<tr><td>" + sID + "</td><td>" + HTMLText(wsName) + "</td><td>" +
             NavigationButton("edit_device?devid=" + sID, "Edit") + "</td><td>" +
             NavigationButton("delete_device?devid=" + sID, "Delete") + "</td></tr>";
  }
  sHTML += "</table></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool EditDevice(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::ED");
  std::string sID;
  int iDeviceID = 0;
  // A missing or refused ID leaves 0, which the form shows for a new device. SetDevice refuses 0,
  // so the field has to be filled in before the form is accepted.
  if (params.GetParam("devid", sID)) (void)ParseDeviceID(sID, iDeviceID);
  std::string sHTML = PageStart("Edit Device Details") +
                      "<h1>Edit Device Details</h1><form action='set_device' method='post'><table>"
                      "<tr><td>Device ID:</td><td><input type='text' id='devid' name='devid' value='" +
                      std::to_string(iDeviceID) + "'/>";
  // The connected devices that have no password entry yet, or are this one.
  const std::vector<SConnectedDeviceEntry> vConnected = pExtension->GetConnectedDevices();
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  std::string sOptions;
  for (const SConnectedDeviceEntry& device : vConnected) {
    // The device being edited stays in the choice although it has an entry; other devices with an
    // entry are left out. Without tables no device can be ruled out, so all connected ones are
    // offered.
    if (device.m_iDeviceID != iDeviceID && pTables && pTables->FindDeviceEntry(device.m_iDeviceID) >= 0) continue;
    const std::string sDeviceID = std::to_string(device.m_iDeviceID);
    sOptions += "<option value='" + sDeviceID + "'>[" + sDeviceID + "] " + HTMLText(device.m_wsName) + "</option>";
  }
  // The selection only copies its value into the devid text box. It has no name of its own, so the
  // browser does not submit it, and an ID of an offline device can still be typed. With nothing to
  // offer, the list is omitted.
  if (!sOptions.empty())
    sHTML += "<select onchange=\"document.getElementById('devid').value = this.options[this.selectedIndex].value;\">"
             "<option value=''>Select Online Device</option>" +
             sOptions + "</select>";
  sHTML += "</td></tr><tr><td>New password:</td><td><input type='password' name='newpass1'/></td></tr>"
           "<tr><td>Retype new password:</td><td><input type='password' name='newpass2'/></td></tr></table>"
           "<input type='submit' value='Apply'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool SetDevice(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
               const std::string&, const CURLParamsMap&, const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SD");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sID, sPassword1, sPassword2;
  if (!form.GetParam("devid", sID)) return WriteHTMLErrorPage(pContext, "Missing device identifier");
  if (!form.GetParam("newpass1", sPassword1) || !form.GetParam("newpass2", sPassword2))
    return WriteHTMLErrorPage(pContext, "Missing new password");
  mu::TrimSideWhiteSpaces(sPassword1);
  mu::TrimSideWhiteSpaces(sPassword2);
  if (sPassword1 != sPassword2) return WriteHTMLErrorPage(pContext, "New passwords do not match");
  int iDeviceID = 0;
  // Checked after the passwords, so when both are wrong the password message is the one shown.
  if (!ParseDeviceID(sID, iDeviceID)) return WriteHTMLErrorPage(pContext, "Invalid device identifier");
  std::wstring wsPassword;
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  if (!pTables || !FormTextToWide(sPassword1, wsPassword))
    return WriteHTMLErrorPage(pContext, "Failed to set device entry");
  std::wstring wsHash;
  // Devices have no clear-text choice: only the 32-character digest is kept.
  mu::ConvertString(PasswordDigestOf(wsPassword).c_str(), 32, wsHash);
  pTables->Change([&](STables& tables) {
    // Lookup, append and assignment share one Change call, so an existing ID is updated in place
    // and two saves of a new ID cannot both append.
    int iIndex = FindDeviceIndex(tables, iDeviceID);
    if (iIndex < 0) {
      tables.m_vDevicePasswordTable.emplace_back();
      iIndex = static_cast<int>(tables.m_vDevicePasswordTable.size()) - 1;
    }
    CAccessPermissionTables::SDevicePasswordEntry& entry = tables.m_vDevicePasswordTable[static_cast<size_t>(iIndex)];
    entry.m_iDeviceID = iDeviceID;
    // Removes any clear-text password an existing entry still held, leaving the digest as its only
    // password.
    entry.m_wsPassword.clear();
    entry.m_wsPasswordHash = wsHash;
  });
  return SaveAndReturnTo(pExtension, pContext, "devices");
}

bool DeleteDevice(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                  const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::DD");
  std::string sID;
  if (!params.GetParam("devid", sID)) return WriteHTMLErrorPage(pContext, "Missing device identifier");
  int iDeviceID = 0;
  bool bRemoved = false;
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  // An ID that does not parse is reported with the same message as one that has no entry, and in
  // neither case are the settings saved.
  if (pTables && ParseDeviceID(sID, iDeviceID)) {
    pTables->Change([&](STables& tables) {
      const int iIndex = FindDeviceIndex(tables, iDeviceID);
      if (iIndex < 0) return;
      tables.m_vDevicePasswordTable.erase(tables.m_vDevicePasswordTable.begin() + iIndex);
      bRemoved = true;
    });
  }
  if (!bRemoved) return WriteHTMLErrorPage(pContext, "Failed to find device entry");
  return SaveAndReturnTo(pExtension, pContext, "devices");
}

}  // namespace admin
