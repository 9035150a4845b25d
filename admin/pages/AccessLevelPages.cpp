// The access-level pages (see AccessLevelPages.h).
#include "admin/pages/AccessLevelPages.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "admin/AdminPages.h"
#include "admin/pages/UsersDevicesPages.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/WebHelpers.h"

namespace {

using admin::SaveAndReturnTo;
using STables = CAccessPermissionTables::STables;

// The comparison is exact, case included. UserDeviceAccessRow uses the result to mark names
// without a password entry.
bool HasUserEntry(const STables& tables, const std::wstring& wsName) {
  for (const auto& entry : tables.m_vUserPasswordTable)
    if (entry.m_wsUserName == wsName) return true;
  return false;
}

// The device counterpart of HasUserEntry, also used for the marking in UserDeviceAccessRow.
bool HasDeviceEntry(const STables& tables, int iDeviceID) {
  for (const auto& entry : tables.m_vDevicePasswordTable)
    if (entry.m_iDeviceID == iDeviceID) return true;
  return false;
}

// The lists have no name attribute, so the browser does not submit them. This script copies the
// chosen value into the hidden field with the given id, and that field is what gets posted. It
// runs only on a change: an untouched list leaves the hidden field at its initial value.
std::string SelectScript(const char* szHiddenID) {
  return std::string(" onchange=\"document.getElementById('") + szHiddenID +
         "').value = this.options[this.selectedIndex].value;\"";
}

// The row of the nine levels, bound to the hidden field szHiddenID.
std::string LevelSelectRow(const char* szHiddenID, EDeviceAccessLevel eCurrent) {
  std::string sHTML = "<tr><td>Default Device Access Level:</td><td><select" + SelectScript(szHiddenID) + ">";
  // The option values are the level texts rather than their numbers; DeviceAccessLevelFromText
  // turns them back when the form is posted.
  for (const SXMLEnumText& row : g_DeviceAccessLevelEnumeration) {
    const std::string sText = admin::HTMLText(std::wstring(row.wszText));
    sHTML += "<option value='" + sText + "'" + (row.iValue == static_cast<int>(eCurrent) ? " selected='true'" : "") +
             ">" + sText + "</option>";
  }
  return sHTML + "</select></td></tr>";
}

// The value is escaped here, so callers pass raw text; the name goes in as it is and must be a
// plain literal. Fields that a list fills need bWithID, because SelectScript finds them by id;
// "index" and "dispfrom" do without.
std::string HiddenField(const char* szName, const std::string& sValue, bool bWithID) {
  return std::string("<input type='hidden' name='") + szName + "'" + (bWithID ? std::string(" id='") + szName + "'" : "") +
         " value='" + admin::HTMLText(sValue) + "'/>";
}

// The device choice of the forms: every device password entry.
std::string DeviceSelectRow(CServerAdminWebExtension* pExtension, const STables& tables, const char* szLabel,
                            int iCurrent) {
  // The script writes to the id "devid", so a form using this row must also contain that hidden
  // field. Choosing "Select Device" sets it to an empty text.
  std::string sHTML = std::string("<tr><td>") + szLabel + "</td><td><select" + SelectScript("devid") +
                      "><option value=''>Select Device</option>";
  for (const auto& entry : tables.m_vDevicePasswordTable) {
    // Declared inside the loop so that one device's name cannot carry over to the next when a
    // lookup finds nothing.
    std::wstring wsName;
    (void)pExtension->GetLastDeviceName(entry.m_iDeviceID, wsName);
    const std::string sID = std::to_string(entry.m_iDeviceID);
    sHTML += "<option value='" + sID + "'" + (entry.m_iDeviceID == iCurrent ? " selected='true'" : "") + ">[" + sID +
             "] " + admin::HTMLText(wsName) + "</option>";
  }
  return sHTML + "</select></td></tr>";
}

// Needs a hidden field with the id "username" in the same form. When wsCurrent is no longer in the
// password table no option is marked as selected, but the hidden field still holds the name, so
// applying the form without touching this list keeps it.
std::string UserSelectRow(const STables& tables, const std::wstring& wsCurrent) {
  std::string sHTML = "<tr><td>User Name:</td><td><select" + SelectScript("username") +
                      "><option value=''>Select User</option>";
  for (const auto& entry : tables.m_vUserPasswordTable) {
    const std::string sName = admin::HTMLText(entry.m_wsUserName);
    sHTML += "<option value='" + sName + "'" + (entry.m_wsUserName == wsCurrent ? " selected='true'" : "") + ">" +
             sName + "</option>";
  }
  return sHTML + "</select></td></tr>";
}

// The entry level of a form: refusals in the pages' order; "Undefined" is
// no entry level.
bool ReadEntryLevel(const CURLParamsMap& form, const char* szField, IWebServerExtContext* pContext,
                    EDeviceAccessLevel& eLevel, bool& bWritten) {
  // When this returns false the error page has been sent and bWritten holds the result, which the
  // caller returns unchanged. An absent field is reported as missing, an unknown text as invalid.
  std::string sLevel;
  std::wstring wsLevel;
  if (!form.GetParam(szField, sLevel)) {
    bWritten = admin::WriteHTMLErrorPage(pContext, "Missing user access level");
    return false;
  }
  // The edit forms start a new entry with the text of DAL_UNDEFINED, so applying one without
  // choosing a level is refused. eLevel may already hold DAL_UNDEFINED at that point and must not
  // be used after a refusal.
  if (!admin::FormTextToWide(sLevel, wsLevel) || !admin::DeviceAccessLevelFromText(wsLevel, eLevel) ||
      eLevel == DAL_UNDEFINED) {
    bWritten = admin::WriteHTMLErrorPage(pContext, "Invalid user access level");
    return false;
  }
  return true;
}

// The index of a set request: absent or empty appends (kAppend); otherwise
// the number, -1 when it is none.
constexpr int kAppend = -2;
// kAppend differs from the -1 of a bad number so that a malformed index is refused instead of
// adding an entry: an empty text gives -2, "3" gives 3 and "3x" gives -1.
int SetIndexOf(const CURLParamsMap& form) {
  std::string sIndex;
  if (!form.GetParam("index", sIndex) || sIndex.empty()) return kAppend;
  return admin::ParseEntryIndex(sIndex);
}

// Sets or appends the entry of one table in one step of the tables: a
// refused index leaves no entry behind.
template <class TEntry>
bool SetOrAppend(CAccessPermissionTables* pTables, std::vector<TEntry> STables::*pTable, int iIndex,
                 const TEntry& value) {
  if (!pTables) return false;
  bool bSet = false;
  // The range is tested inside the change, against the table as it is then and not against the
  // copy the form was built from. With three entries, 0 to 2 replace, 3 and -1 change nothing and
  // return false, and kAppend makes a fourth.
  pTables->Change([&](STables& tables) {
    // The member pointer picks which of the permission tables to work on, so the three set pages
    // share this code.
    std::vector<TEntry>& vTable = tables.*pTable;
    if (iIndex == kAppend) {
      vTable.push_back(value);
      bSet = true;
    } else if (iIndex >= 0 && static_cast<size_t>(iIndex) < vTable.size()) {
      vTable[static_cast<size_t>(iIndex)] = value;
      bSet = true;
    }
  });
  return bSet;
}

// "user_device_access", with "?from=" and the decimal dispfrom when given.
std::string UserDeviceListTarget(const CURLParamsMap& params) {
  // The edit and delete pages call the list position "dispfrom", while the list page calls it
  // "from". Only the number from atoi goes into the target, never the submitted text: "20" gives
  // "user_device_access?from=20", and "abc" gives "from=0".
  std::string sFrom;
  if (!params.GetParam("dispfrom", sFrom)) return "user_device_access";
  return "user_device_access?from=" + std::to_string(atoi(sFrom.c_str()));
}

// Leaves the body open: each list page adds either its "no entries" text or its table, and then
// the closing tags. The title is inserted without escaping, so it must be a fixed text.
std::string ListStart(const char* szTitle, const std::string& sAddTarget) {
  return admin::PageStart(szTitle) + "<h1>" + szTitle + "</h1><a href='main_menu'>Main Menu</a><br/>" +
         admin::NavigationButton(sAddTarget, "Add");
}

}  // namespace

namespace admin {

// The columns must match the cells of DefaultDeviceAccessRow, in number and order. The table is
// opened here and closed by the list page after its last row; the same holds for the two headers
// below and their row functions.
const char kDefaultDeviceAccessHeader[] =
    "<table border='1'><tr><th>Device ID</th><th>Device Name</th><th>Default User Permission</th><th>Edit</th>"
    "<th>Delete</th></tr>";
const char kDefaultUserAccessHeader[] =
    "<table border='1'><tr><th>User Name</th><th>Default User Permission</th><th>Edit</th><th>Delete</th></tr>";
const char kUserDeviceAccessHeader[] =
    "<table border='1'><tr><th>User Name</th><th>Device ID</th><th>Device Name</th><th>User Permission</th>"
    "<th>Edit</th><th>Delete</th></tr>";

// Returns an empty text for a value outside the table. The row functions put the result into their
// cells without escaping, which relies on the level texts holding no HTML characters.
std::string AccessLevelText(EDeviceAccessLevel eLevel) {
  for (const SXMLEnumText& row : g_DeviceAccessLevelEnumeration)
    if (row.iValue == static_cast<int>(eLevel)) return mu::WideStringToNarrow(row.wszText);
  return std::string();
}

// The text must match a table row exactly, case and spaces included; otherwise eLevel is left
// unchanged. Undefined is not singled out here: ReadEntryLevel refuses it for single entries.
bool DeviceAccessLevelFromText(const std::wstring& wsText, EDeviceAccessLevel& eLevel) {
  for (const SXMLEnumText& row : g_DeviceAccessLevelEnumeration) {
    if (wsText == row.wszText) {
      eLevel = static_cast<EDeviceAccessLevel>(row.iValue);
      return true;
    }
  }
  return false;
}

// Accepts decimal digits only, so a sign, a space or an empty text gives -1. Leading zeros are
// allowed: "007" gives 7.
int ParseEntryIndex(const std::string& sText) {
  // Ten digits are enough for INT_MAX and keep llValue at 9999999999 or below, far from
  // overflowing. The last test then rejects what exceeds an int: "2147483647" is accepted,
  // "2147483648" gives -1.
  if (sText.empty() || sText.size() > 10) return -1;
  long long llValue = 0;
  for (const char c : sText) {
    if (c < '0' || c > '9') return -1;
    llValue = llValue * 10 + (c - '0');
  }
  return llValue > INT_MAX ? -1 : static_cast<int>(llValue);
}

// iIndex is the position in the whole table, not on the displayed page, because the edit and
// delete pages look the entry up by it. The first row of a page that starts at 20 links to
// index=20.
std::string DefaultDeviceAccessRow(CServerAdminWebExtension* pExtension, int iIndex,
                                   const CAccessPermissionTables::SDefaultDeviceAccessPermissionEntry& entry) {
  std::wstring wsName;
  (void)pExtension->GetLastDeviceName(entry.m_iDeviceID, wsName);
  const std::string sIndex = std::to_string(iIndex);
  return "<tr><td>" + std::to_string(entry.m_iDeviceID) + "</td><td>" + HTMLText(wsName) + "</td><td>" +
         AccessLevelText(entry.m_eLevel) + "</td><td>" +
         NavigationButton("edit_def_device_access?index=" + sIndex, "Edit") + "</td><td>" +
         NavigationButton("delete_def_device_access?index=" + sIndex, "Delete") + "</td></tr>";
}

// As in DefaultDeviceAccessRow, the index counts from the start of the table. The user name is
// escaped because it is free text.
std::string DefaultUserAccessRow(int iIndex, const CAccessPermissionTables::SDefaultUserAccessPermissionEntry& entry) {
  const std::string sIndex = std::to_string(iIndex);
  return "<tr><td>" + HTMLText(entry.m_wsUserName) + "</td><td>" + AccessLevelText(entry.m_eLevel) + "</td><td>" +
         NavigationButton("edit_def_user_access?index=" + sIndex, "Edit") + "</td><td>" +
         NavigationButton("delete_def_user_access?index=" + sIndex, "Delete") + "</td></tr>";
}

// The user and the device cell turn red independently, each when the password tables of the same
// copy have no entry for it. sQuerySuffix is appended as it stands, so the caller must pass it
// already escaped for HTML, for example "&amp;dispfrom=20".
std::string UserDeviceAccessRow(CServerAdminWebExtension* pExtension, const CAccessPermissionTables::STables& tables,
                                int iIndex, const CAccessPermissionTables::SUserDeviceAccessPermissionEntry& entry,
                                const std::string& sQuerySuffix) {
  // The leading space is needed: the text is inserted directly behind "<td".
  static const char kRed[] = " style='color:red;'";
  std::wstring wsName;
  (void)pExtension->GetLastDeviceName(entry.m_iDeviceID, wsName);
  const std::string sQuery = "?index=" + std::to_string(iIndex) + sQuerySuffix;
  return std::string("<tr><td") + (HasUserEntry(tables, entry.m_wsUserName) ? "" : kRed) + ">" +
         HTMLText(entry.m_wsUserName) + "</td><td" + (HasDeviceEntry(tables, entry.m_iDeviceID) ? "" : kRed) + ">" +
         std::to_string(entry.m_iDeviceID) + "</td><td>" + HTMLText(wsName) + "</td><td>" +
         AccessLevelText(entry.m_eLevel) + "</td><td>" + NavigationButton("edit_user_device_access" + sQuery, "Edit") +
         "</td><td>" + NavigationButton("del_user_device_access" + sQuery, "Delete") + "</td></tr>";
}

// ---- Table-wide defaults --------------------------------------------------------------------

bool DefaultUserDeviceAccessForm(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                                 IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::DUDAF");
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  // The page is built from one copy, so its values belong together even if the tables change
  // meanwhile. Without tables the form shows the defaults of STables.
  const STables tables = pTables ? pTables->Copy() : STables();
  const char* szChecked = " checked='checked'";
  // The hidden level field starts without a value although the list shows the current level. It is
  // filled only when the user changes the list, and SetDefaultUserDeviceAccess reads an empty
  // level as "leave it".
  const std::string sHTML =
      PageStart("Set Default User Device Access") +
      "<h1>Set Default User Device Access</h1><a href='main_menu'>Main Menu</a><br/>"
      "<form action='set_default_user_device_access' method='post'>"
      "<input type='hidden' name='def_user_dev_access_level' id='def_user_dev_access_level'/><table>" +
      LevelSelectRow("def_user_dev_access_level", tables.m_eDefaultDeviceAccessLevel) +
      "<tr><td>Allow Unlisted Users</td><td><input type='checkbox' name='allow_unlisted_users'" +
      (tables.m_bAllowUnlistedUsers ? szChecked : "") +
      "/></td></tr><tr><td>Allow Unlisted Devices</td><td><input type='checkbox' name='allow_unlisted_devices'" +
      (tables.m_bAllowUnlistedDevices ? szChecked : "") +
      "/></td></tr></table><input type='submit' value='Apply'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool SetDefaultUserDeviceAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                                IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&,
                                const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SDUDA");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sLevel, sUsers, sDevices;
  std::wstring wsLevel;
  EDeviceAccessLevel eLevel = DAL_UNDEFINED;
  // An untouched list sends an empty level: the level stays.
  const bool bLevel = form.GetParam("def_user_dev_access_level", sLevel) && FormTextToWide(sLevel, wsLevel) &&
                      DeviceAccessLevelFromText(wsLevel, eLevel);
  // Browsers send nothing for a cleared checkbox and "on" for a ticked one without a value
  // attribute. An absent field therefore means off, unlike the level, where it means unchanged.
  const bool bUsers = form.GetParam("allow_unlisted_users", sUsers) && sUsers == "on";
  const bool bDevices = form.GetParam("allow_unlisted_devices", sDevices) && sDevices == "on";
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  if (pTables) {
    // The level and both flags are set in a single change, so they are not applied one by one.
    pTables->Change([&](STables& tables) {
      if (bLevel) tables.m_eDefaultDeviceAccessLevel = eLevel;
      tables.m_bAllowUnlistedDevices = bDevices;
      tables.m_bAllowUnlistedUsers = bUsers;
    });
  }
  return SaveAndReturnTo(pExtension, pContext, "main_menu");
}

// ---- Default device access ------------------------------------------------------------------

bool DefaultDeviceAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                         IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::DDA");
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  // Count, paging and rows all use this copy, so they agree with each other. An index in a link
  // still refers to the table as it was when the page was made.
  const STables tables = pTables ? pTables->Copy() : STables();
  const auto& vTable = tables.m_vDefaultDeviceAccessPermissionsTable;
  std::string sHTML = ListStart("Default Devices Access", "edit_def_device_access");
  if (vTable.empty()) return WriteHTMLPage(pContext, sHTML + "<p>No default device access entries found.</p></body></html>");
  int iFirst = 0, iEnd = 0;
  // Adds the paging links to sHTML and sets the range to show, with iEnd exclusive. It has to run
  // before the header is appended, so that the links stay outside the table.
  mu::AddHTMLPagingBlock(sHTML, params, "default_device_access", kListPageSize, static_cast<int>(vTable.size()),
                         iFirst, iEnd);
  sHTML += kDefaultDeviceAccessHeader;
  for (int i = iFirst; i < iEnd && static_cast<size_t>(i) < vTable.size(); ++i)
    sHTML += DefaultDeviceAccessRow(pExtension, i, vTable[static_cast<size_t>(i)]);
  return WriteHTMLPage(pContext, sHTML + "</table></body></html>");
}

// Serves both Add and Edit: without "index" the form is empty, with it the form shows that entry.
// An index that is present but empty is refused here, whereas the set page takes an empty one as a
// request to append.
bool EditDefaultDeviceAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                             IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::EDDA");
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  const STables tables = pTables ? pTables->Copy() : STables();
  std::string sIndex;
  const bool bIndex = params.GetParam("index", sIndex);
  CAccessPermissionTables::SDefaultDeviceAccessPermissionEntry entry;
  // Explicit starting values for a new entry; the level becomes the initial text of the hidden
  // field, which ReadEntryLevel refuses until another is chosen.
  entry.m_iDeviceID = 0;
  entry.m_eLevel = DAL_UNDEFINED;
  if (bIndex) {
    const int iIndex = ParseEntryIndex(sIndex);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= tables.m_vDefaultDeviceAccessPermissionsTable.size())
      return WriteHTMLErrorPage(pContext, "Failed to find default device access entry");
    entry = tables.m_vDefaultDeviceAccessPermissionsTable[static_cast<size_t>(iIndex)];
  }
  // The hidden fields carry what SetDefaultDeviceAccessLevel reads. An empty index makes it
  // append; a number makes it replace that entry. The two fields with ids are updated by the lists
  // below them.
  const std::string sHTML =
      PageStart("Set Default Device Access") +
      "<h1>Set Default User Device Access</h1><a href='main_menu'>Main Menu</a><br/>"
      "<form action='set_default_device_access_level' method='post'>" +
      HiddenField("def_user_access_level", AccessLevelText(entry.m_eLevel), true) +
      HiddenField("index", bIndex ? sIndex : std::string(), false) +
      HiddenField("devid", bIndex ? std::to_string(entry.m_iDeviceID) : std::string(), true) + "<table>" +
      DeviceSelectRow(pExtension, tables, "Device ID", bIndex ? entry.m_iDeviceID : 0) +
      LevelSelectRow("def_user_access_level", entry.m_eLevel) +
      "</table><input type='submit' value='Apply'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool DeleteDefaultDeviceAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                               IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::DelDDA");
  std::string sIndex;
  if (!params.GetParam("index", sIndex)) return WriteHTMLErrorPage(pContext, "Missing entry index");
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  const int iIndex = ParseEntryIndex(sIndex);
  // The order of the tests matters: the table pointer is checked before it is used, and a
  // malformed index never reaches the removal. The settings are saved only after an entry was
  // really removed.
  if (!pTables || iIndex < 0 || !pTables->RemoveDefaultDeviceAccessPermissionEntry(iIndex))
    return WriteHTMLErrorPage(pContext, "Failed to remove entry");
  return SaveAndReturnTo(pExtension, pContext, "default_device_access");
}

// Checks the device, then the level, then the index, and answers with the first problem found. The
// table is touched only in the last step, so a refused form changes nothing.
bool SetDefaultDeviceAccessLevel(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                                 IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&,
                                 const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SDDAL");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sID;
  if (!form.GetParam("devid", sID)) return WriteHTMLErrorPage(pContext, "Missing device identifier");
  CAccessPermissionTables::SDefaultDeviceAccessPermissionEntry entry;
  if (!ParseDeviceID(sID, entry.m_iDeviceID)) return WriteHTMLErrorPage(pContext, "Invalid device identifier");
  bool bWritten = false;
  // ReadEntryLevel has already sent its error page here, so a second one must not be written.
  if (!ReadEntryLevel(form, "def_user_access_level", pContext, entry.m_eLevel, bWritten)) return bWritten;
  if (!SetOrAppend(pExtension->GetAccessPermissionTablesPtr(), &STables::m_vDefaultDeviceAccessPermissionsTable,
                   SetIndexOf(form), entry))
    return WriteHTMLErrorPage(pContext, "Failed to set default device access entry");
  return SaveAndReturnTo(pExtension, pContext, "default_device_access");
}

// ---- Default user access --------------------------------------------------------------------

bool DefaultUserAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                       IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::DUA");
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  // The same scheme as DefaultDeviceAccess: one copy for the count, the paging and the rows.
  const STables tables = pTables ? pTables->Copy() : STables();
  const auto& vTable = tables.m_vDefaultUserAccessPermissionsTable;
  std::string sHTML = ListStart("Default User Access", "edit_def_user_access");
  if (vTable.empty()) return WriteHTMLPage(pContext, sHTML + "<p>No default user access entries found.</p></body></html>");
  int iFirst = 0, iEnd = 0;
  mu::AddHTMLPagingBlock(sHTML, params, "default_user_access", kListPageSize, static_cast<int>(vTable.size()), iFirst,
                         iEnd);
  sHTML += kDefaultUserAccessHeader;
  // i runs over table positions, which DefaultUserAccessRow puts into its links. The extra test
  // against the size keeps the access in range whatever the paging returns.
  for (int i = iFirst; i < iEnd && static_cast<size_t>(i) < vTable.size(); ++i)
    sHTML += DefaultUserAccessRow(i, vTable[static_cast<size_t>(i)]);
  return WriteHTMLPage(pContext, sHTML + "</table></body></html>");
}

// Add and Edit share this page in the same way as in EditDefaultDeviceAccess, with the user name
// in place of the device.
bool EditDefaultUserAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                           IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::EDUA");
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  const STables tables = pTables ? pTables->Copy() : STables();
  std::string sIndex;
  const bool bIndex = params.GetParam("index", sIndex);
  CAccessPermissionTables::SDefaultUserAccessPermissionEntry entry;
  if (bIndex) {
    const int iIndex = ParseEntryIndex(sIndex);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= tables.m_vDefaultUserAccessPermissionsTable.size())
      return WriteHTMLErrorPage(pContext, "Failed to find default device access entry");
    entry = tables.m_vDefaultUserAccessPermissionsTable[static_cast<size_t>(iIndex)];
  }
  // The hidden user name starts with the entry's own name, so an edit that changes only the level
  // posts the name back. Its index decides between replacing and appending in
  // SetDefaultUserAccessLevel.
  const std::string sHTML =
      PageStart("Set Default User Access") +
      "<h1>Set Default User Device Access</h1><a href='main_menu'>Main Menu</a><br/>"
      "<form action='set_default_user_access_level' method='post'>" +
      HiddenField("def_user_access_level", AccessLevelText(entry.m_eLevel), true) +
      HiddenField("index", bIndex ? sIndex : std::string(), false) +
      HiddenField("username", mu::WideStringToNarrow(entry.m_wsUserName), true) + "<table>" +
      UserSelectRow(tables, entry.m_wsUserName) + LevelSelectRow("def_user_access_level", entry.m_eLevel) +
      "</table><input type='submit' value='Apply'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool DeleteDefaultUserAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                             IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::DelDUA");
  std::string sIndex;
  if (!params.GetParam("index", sIndex)) return WriteHTMLErrorPage(pContext, "Missing entry index");
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  const int iIndex = ParseEntryIndex(sIndex);
  // A null table pointer, a malformed index and a failed removal all end in the same message, and
  // nothing is saved.
  if (!pTables || iIndex < 0 || !pTables->RemoveDefaultUserAccessPermissionEntry(iIndex))
    return WriteHTMLErrorPage(pContext, "Failed to remove entry");
  return SaveAndReturnTo(pExtension, pContext, "default_user_access");
}

bool SetDefaultUserAccessLevel(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                               IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&,
                               const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SDUAL");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sName, sLevel;
  if (!form.GetParam("username", sName)) return WriteHTMLErrorPage(pContext, "Missing user name");
  // Fetched only to test that it is there, so that both missing fields are reported before the
  // value of either is examined. ReadEntryLevel reads the level again and converts it.
  if (!form.GetParam("def_user_access_level", sLevel)) return WriteHTMLErrorPage(pContext, "Missing user access level");
  // User names are compared exactly elsewhere in these pages, so a stray space at either end would
  // keep the entry from matching its password entry.
  mu::TrimSideWhiteSpaces(sName);
  CAccessPermissionTables::SDefaultUserAccessPermissionEntry entry;
  bool bWritten = false;
  if (!ReadEntryLevel(form, "def_user_access_level", pContext, entry.m_eLevel, bWritten)) return bWritten;
  // The conversion comes first: if it fails, SetOrAppend is not called and no entry with an
  // incomplete name gets into the table.
  if (!FormTextToWide(sName, entry.m_wsUserName) ||
      !SetOrAppend(pExtension->GetAccessPermissionTablesPtr(), &STables::m_vDefaultUserAccessPermissionsTable,
                   SetIndexOf(form), entry))
    return WriteHTMLErrorPage(pContext, "Failed to set default device access entry");
  return SaveAndReturnTo(pExtension, pContext, "default_user_access");
}

// ---- User device access ---------------------------------------------------------------------

bool UserDeviceAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                      IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::UDA");
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  const STables tables = pTables ? pTables->Copy() : STables();
  const auto& vTable = tables.m_vUserDeviceAccessPermissionsTable;
  const int iCount = static_cast<int>(vTable.size());
  // The position the list should start from after an entry was added, chosen so that the new last
  // row is on the page. With a page size of 20 and 50 entries this is 50 - 19 = 31, and rows 31 to
  // 50 then fill one page including the new one. Below one full page it is 0.
  const int iAddFrom = iCount < kListPageSize ? 0 : iCount - (kListPageSize - 1);
  // The position travels from this link into the hidden "dispfrom" field of the edit form, and
  // from there through UserDeviceListTarget into the address of the list after saving.
  std::string sHTML = ListStart("User Devices Access", "edit_user_device_access?dispfrom=" + std::to_string(iAddFrom));
  if (vTable.empty()) return WriteHTMLPage(pContext, sHTML + "<p>No user device access entries found.</p></body></html>");
  int iFirst = 0, iEnd = 0;
  mu::AddHTMLPagingBlock(sHTML, params, "user_device_access", kListPageSize, iCount, iFirst, iEnd);
  sHTML += kUserDeviceAccessHeader;
  // Lets the Edit and Delete buttons lead back to the page being shown. The ampersand is written
  // as an entity because the text ends up inside HTML.
  const std::string sSuffix = "&amp;dispfrom=" + std::to_string(iFirst);
  for (int i = iFirst; i < iEnd && i < iCount; ++i)
    sHTML += UserDeviceAccessRow(pExtension, tables, i, vTable[static_cast<size_t>(i)], sSuffix);
  return WriteHTMLPage(pContext, sHTML + "</table></body></html>");
}

bool EditUserDeviceAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                          IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::EUDA");
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  const STables tables = pTables ? pTables->Copy() : STables();
  std::string sIndex, sFrom;
  const bool bIndex = params.GetParam("index", sIndex);
  // Remembered separately from the value, so that a form opened without a list position posts none
  // and the user returns to the plain list.
  const bool bFrom = params.GetParam("dispfrom", sFrom);
  CAccessPermissionTables::SUserDeviceAccessPermissionEntry entry;
  if (bIndex) {
    const int iIndex = ParseEntryIndex(sIndex);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= tables.m_vUserDeviceAccessPermissionsTable.size())
      return WriteHTMLErrorPage(pContext, "Failed to find default device access entry");
    entry = tables.m_vUserDeviceAccessPermissionsTable[static_cast<size_t>(iIndex)];
  }
  // A new entry starts without a level, so the user has to choose one before ReadEntryLevel lets
  // the form through.
  entry.m_eLevel = bIndex ? entry.m_eLevel : DAL_UNDEFINED;
  // Three hidden fields have ids here, one for each list: the level, the user name and the device.
  // For a new entry the device is posted as an empty text rather than 0, so that leaving the list
  // untouched does not name a device.
  const std::string sHTML =
      PageStart("Set User Device Access") +
      "<h1>Set User Device Access</h1><a href='main_menu'>Main Menu</a><br/>"
      "<form action='set_user_device_access_level' method='post'>" +
      HiddenField("user_access_level", AccessLevelText(entry.m_eLevel), true) +
      (bFrom ? HiddenField("dispfrom", sFrom, false) : std::string()) +
      HiddenField("index", bIndex ? sIndex : std::string(), false) +
      HiddenField("username", mu::WideStringToNarrow(entry.m_wsUserName), true) +
      HiddenField("devid", bIndex ? std::to_string(entry.m_iDeviceID) : std::string(), true) + "<table>" +
      UserSelectRow(tables, entry.m_wsUserName) +
      DeviceSelectRow(pExtension, tables, "Device ID:", bIndex ? entry.m_iDeviceID : 0) +
      LevelSelectRow("user_access_level", entry.m_eLevel) +
      "</table><input type='submit' value='Apply'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

// Index and list position both come from the query string that UserDeviceAccessRow built.
bool DeleteUserDeviceAccessEntry(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                                 IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params,
                                 bool) {
  FUNC_STATE_ENTRY("SAWE::DUDAE");
  std::string sIndex;
  if (!params.GetParam("index", sIndex)) return WriteHTMLErrorPage(pContext, "Missing entry index");
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  const int iIndex = ParseEntryIndex(sIndex);
  // As on the other delete pages, saving and returning to the list happen only when the removal
  // succeeded.
  if (!pTables || iIndex < 0 || !pTables->RemoveUserDeviceAccessPermissionEntry(iIndex))
    return WriteHTMLErrorPage(pContext, "Failed to remove user device access entry");
  return SaveAndReturnTo(pExtension, pContext, UserDeviceListTarget(params));
}

// Refusals come in the order user name, device, level, index, and the table changes only after the
// first three have passed.
bool SetUserDeviceAccessLevel(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                              IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&,
                              const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SUDAL");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sName, sID;
  if (!form.GetParam("username", sName)) return WriteHTMLErrorPage(pContext, "Missing user name");
  // Trimmed before the test for empty, so a name made only of white space is refused too.
  mu::TrimSideWhiteSpaces(sName);
  if (sName.empty()) return WriteHTMLErrorPage(pContext, "Empty user name");
  if (!form.GetParam("devid", sID)) return WriteHTMLErrorPage(pContext, "Missing device identifier");
  CAccessPermissionTables::SUserDeviceAccessPermissionEntry entry;
  if (!ParseDeviceID(sID, entry.m_iDeviceID)) return WriteHTMLErrorPage(pContext, "Invalid device identifier");
  bool bWritten = false;
  if (!ReadEntryLevel(form, "user_access_level", pContext, entry.m_eLevel, bWritten)) return bWritten;
  // A name that cannot be converted, absent tables and an index out of range share this one
  // message; in none of these cases is the table changed.
  if (!FormTextToWide(sName, entry.m_wsUserName) ||
      !SetOrAppend(pExtension->GetAccessPermissionTablesPtr(), &STables::m_vUserDeviceAccessPermissionsTable,
                   SetIndexOf(form), entry))
    return WriteHTMLErrorPage(pContext, "Failed to set user device access entry");
  // The list position is taken from the posted form, where EditUserDeviceAccess placed it, and not
  // from the query string as on the delete page.
  return SaveAndReturnTo(pExtension, pContext, UserDeviceListTarget(form));
}

}  // namespace admin
