// The sleep management pages (see SleepManagementPages.h).
#include "admin/pages/SleepManagementPages.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "admin/pages/UsersDevicesPages.h"
#include "core/FunctionState.h"
#include "core/WebHelpers.h"
#include "core/Numbers.h"
#include "core/PreciseTimer.h"
#include "core/TextConversion.h"
#include "core/TimeComponents.h"

namespace {

// Builds the pages that list, edit, remove and store the sleep action of devices. Each page has a
// form taking a user name, which limits it to devices that user may change, and a page-table form
// that passes an empty name for no limit. The edit form and SetDeviceSleepAction share field names
// and units, so both must change together. Setting works on a copy of the device's fields and
// hands it to the sleep control once the checks have passed; removal goes straight to the sleep
// management map.
constexpr EDeviceAccessLevel kActiveLevel = static_cast<EDeviceAccessLevel>(6);

// The fields of the form that belong to one action.
struct SSleepFormField {
  // The action whose radio button enables the field; choosing another one disables it.
  ESleepManagementAction eAction;
  const char* szField;
};
// Each name must also be an element id in the form of EditDeviceSleep. The script stops at an id
// it cannot find, and the fields after it would keep their old state.
const SSleepFormField g_SleepFormFields[] = {
    {SMA_REPEATING, "repeat_value"}, {SMA_REPEATING, "repeat_unit"}, {SMA_DAILY, "repeat_hour"},
    {SMA_DAILY, "repeat_minute"},    {SMA_TEMPORARY, "until_year"},  {SMA_TEMPORARY, "until_month"},
    {SMA_TEMPORARY, "until_day"},    {SMA_TEMPORARY, "until_hour"},  {SMA_TEMPORARY, "until_minute"},
};

// An empty user name means no restriction. For a named user, missing permission tables count as a
// refusal.
bool UserMayChange(CServerAdminWebExtension* pExtension, const std::wstring& wsUser, int iDeviceID) {
  if (wsUser.empty()) return true;
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  return pTables && pTables->IsUserDeviceAccessSufficient(wsUser, iDeviceID, kActiveLevel);
}

// The result is ready to go into HTML: the name is escaped here, so callers must not escape it
// again.
std::string DeviceLabel(const std::wstring& wsName, int iDeviceID) {
  return wsName.empty() ? "Device " + std::to_string(iDeviceID) : admin::HTMLText(wsName);
}

// Choosing a radio button enables the fields of its action only.
std::string SleepActionOnClick(ESleepManagementAction eAction) {
  // For the daily action this enables repeat_hour and repeat_minute and disables the other seven
  // fields. Browsers leave disabled fields out of the submitted form, so only the chosen action's
  // values arrive.
  std::string sScript;
  for (const SSleepFormField& field : g_SleepFormFields) {
    // The longest statement, with repeat_minute and false, takes 57 characters. The ids stand in
    // double quotes because the onclick attribute is delimited by single ones.
    char szStatement[100];
    (void)snprintf(szStatement, sizeof(szStatement), "document.getElementById(\"%s\").disabled=%s; ", field.szField,
                   field.eAction == eAction ? "false" : "true");
    sScript += szStatement;
  }
  return sScript;
}

std::string Disabled(bool bDisabled) { return bDisabled ? " disabled='true'" : ""; }

// A selection of decimal options from iFirst to iLast by iStep.
std::string NumberSelect(const char* szName, int iFirst, int iLast, int iStep, int iSelected, bool bDisabled,
                         bool bTwoDigits) {
  // Name and id are the same: the name carries the value in the submitted form, the id lets the
  // radio button script find the field.
  std::string s = std::string("<select name='") + szName + "' id='" + szName + "'" + Disabled(bDisabled) + ">";
  for (int i = iFirst; i <= iLast; i += iStep) {
    char szText[16];
    (void)snprintf(szText, sizeof(szText), bTwoDigits ? "%02d" : "%d", i);
    // Only the visible text is padded; minute 5 shows as 05 but is submitted as 5.
    s += "<option value='" + std::to_string(i) + "'" + admin::SelectedAttribute(i == iSelected) + ">" + szText + "</option>";
  }
  return s + "</select>";
}

// The minute option shown for a minute: the nearest multiple of 5, 58 and
// 59 going to 0 (the hour is not moved).
int NearestFiveMinutes(int iMinute) {
  // Adding 2 before the whole division rounds to the nearest step: 12 gives 14 / 5 * 5 = 10, 13
  // gives 15, and 58 gives 60, which wraps to 0.
  const int iNearest = (iMinute + 2) / 5 * 5;
  return iNearest >= 60 ? 0 : iNearest;
}

std::string EditPageStart() {
  return admin::PageStart("Edit Device Sleep Action") +
         "<h1>Edit Device Sleep Action</h1><a href='main_menu'>Main Menu</a> "
         "<a href='sleep_management'>Sleep Management</a><br/>";
}

// Ends the page that EditPageStart opened, in place of the form, when there is no device to
// choose.
bool NoSleepingDevicesPage(IWebServerExtContext* pContext) {
  return admin::WriteHTMLPage(pContext,
                              EditPageStart() + "No devices that support sleeping were found.<br/></body></html>");
}

// strtol's reading of a form number, clamped to one above the int range so
// that a product with another stays within 64 bits.
long long FormNumber(const std::string& sText) {
  errno = 0;
  // Text without leading digits reads as 0 and trailing text is ignored, so callers must check the
  // range themselves. Values beyond 64 bits come back as the largest or smallest long long and are
  // then clamped below.
  const long long llValue = strtoll(sText.c_str(), nullptr, 10);
  // Two clamped values multiply to at most 2^62 in size, which still fits; INT_MAX itself stays
  // distinguishable from anything larger.
  if (llValue > INT_MAX) return INT_MAX + 1LL;
  if (llValue < INT_MIN) return INT_MIN - 1LL;
  return llValue;
}

}  // namespace

namespace admin {

// The leading space lets the result follow the previous attribute directly.
std::string SelectedAttribute(bool bSelected) { return bSelected ? " selected='true'" : ""; }

std::string PageStartRefreshing(const std::string& sTitle, int iSeconds) {
  std::string sHTML = PageStart(sTitle);
  // Relies on PageStart having written the closing head tag; without it find gives npos and insert
  // throws.
  sHTML.insert(sHTML.find("</head>"), "<meta http-equiv='refresh' content='" + std::to_string(iSeconds) + "'/>");
  return sHTML;
}

// Sizes are in minutes and ascend, since SplitSecondsToUnits searches from the end for the largest
// fitting unit. The edit form also uses the position: index 2, days, is its default.
const SCountUnit g_SleepRepeatUnits[4] = {{1, "minutes"}, {60, "hours"}, {1440, "days"}, {10080, "weeks"}};

// Works in whatever unit the table's sizes use, which for g_SleepRepeatUnits is minutes. It picks
// the largest unit that divides the value exactly: 2880 becomes 2 days, while 90 is no whole
// number of hours and stays 90 minutes.
void SplitSecondsToUnits(long long llValue, const SCountUnit* pUnits, int nUnits, int& iUnit, long long& llCount) {
  iUnit = 0;
  llCount = 0;
  // Zero is divisible by every size and would otherwise be shown in the largest unit.
  if (llValue == 0) return;
  for (int i = nUnits - 1; i >= 0; --i) {
    if (pUnits[i].llSize > 0 && llValue % pUnits[i].llSize == 0) {
      iUnit = i;
      llCount = llValue / pUnits[i].llSize;
      return;
    }
  }
  // Reached only when no unit divides the value; a table with a unit of size 1 does not get here.
  llCount = llValue;
}

// The meaning of the stored fields depends on the action: m_iMinutes is an interval for repeating
// and minutes since midnight for daily, so 485 shows as 08:05. The result goes into the page
// unescaped, which is why the time text is escaped here.
std::string GetDisplayedAction(const SSleepManagementFields& fields) {
  char szText[64];
  switch (fields.m_eAction) {
    case SMA_UNDEFINED:
      return "Now";
    case SMA_REPEATING:
      (void)mu::GetTimeSpanStringMinutes(fields.m_iMinutes, szText, 50);
      return std::string("Every ") + szText;
    case SMA_DAILY:
      (void)snprintf(szText, sizeof(szText), "Daily at %02d:%02d", fields.m_iMinutes / 60, fields.m_iMinutes % 60);
      return szText;
    case SMA_TEMPORARY:
      return "At " + HTMLText(fields.m_wsTime);
    case SMA_INDEFINITE:
      return "Externally";
  }
  // Covers a stored value that is none of the listed actions.
  return "Unknown";
}

// Zero and negative differ here: 0 allows no port wakeup, while a negative value, stored when the
// limit box is unticked, means no limit.
std::string GetDisplayedPortWakeupTime(const SSleepManagementFields& fields) {
  if (fields.m_iPortWakeupMinutes < 0) return "Unlimited";
  if (fields.m_iPortWakeupMinutes == 0) return "None";
  return std::to_string(fields.m_iPortWakeupMinutes) + " minutes";
}

// Unlike the port wakeup time, 0 and negative values both mean that no limit is set.
std::string GetDisplayedMaxWakeupTime(const SSleepManagementFields& fields) {
  if (fields.m_iMaxWakeupMinutes <= 0) return "Undefined";
  return std::to_string(fields.m_iMaxWakeupMinutes) + " minutes";
}

// ---- List -----------------------------------------------------------------------------------------

bool SleepManagementDevices(CServerAdminWebExtension* pExtension, const std::wstring& wsUser,
                            IWebServerExtContext* pContext, const CURLParamsMap& params) {
  FUNC_STATE_ENTRY("SAWE::SMD");
  CSleepableDevicesMap& map = pExtension->GetSleepManagement();
  std::string sHTML = PageStartRefreshing("Devices Sleep Management", 50) +
                      "<h1>Devices Sleep Management</h1><a href='main_menu'>Main Menu</a><br/>";
  // The paging counts all entries, also when a user filters rows.
  int iFirst = 0, iEnd = 0;
  mu::AddHTMLPagingBlock(sHTML, params, "sleep_management", kListPageSize, map.GetNumDevices(), iFirst, iEnd);
  // Without a filter only the page's entries are referenced. The fields of
  // the shown rows are copied, and the hub and the access tables are asked,
  // with the map's lock released.
  std::vector<std::pair<int, CStickyPtr<SSleepManagementEntry>>> vEntries;
  int iVisited = 0;
  map.ForEachEntry([&](int iDeviceID, SSleepManagementEntry& entry) {
    // The position counts every entry, kept or not, so it can be compared with the page's range.
    const int iPosition = iVisited++;
    // For a named user all entries are kept, because which of them count towards the page is known
    // only after the permission check below.
    if (wsUser.empty() && (iPosition < iFirst || iPosition >= iEnd)) return;
    vEntries.emplace_back(iDeviceID, CStickyPtr<SSleepManagementEntry>(&entry));
  });
  // Without a user the collected entries already begin at iFirst, so counting starts there. With a
  // user it starts at 0 and counts permitted entries only: for a range of 20 to 40, the first 20
  // permitted ones are skipped.
  int iIndex = wsUser.empty() ? iFirst : 0, iShown = 0;
  for (const auto& item : vEntries) {
    const int iDeviceID = item.first;
    if (!UserMayChange(pExtension, wsUser, iDeviceID)) continue;
    if (iIndex >= iEnd) break;
    if (iIndex++ < iFirst) continue;
    // One copy serves the whole row, so its columns come from the same state of the entry.
    const SSleepManagementFields fields = item.second->GetFields();
    // The header is written with the first row, so a page without rows has no table and shows the
    // message below instead.
    if (iShown++ == 0)
      sHTML += "<table border=1><tr><th>Device ID</th><th>Name</th><th>Wake Up</th><th>Port Wakeup</th>"
               "<th>Max Wakeup</th><th>Shutdowns</th><th>Last Seen</th><th>Battery Power</th><th>Change</th>"
               "<th>Remove</th></tr>";
    std::wstring wsName;
    std::string sLastSeen;
    // A connected device shows its current name; otherwise the name and last seen time stored with
    // the entry are used.
    if (pExtension->GetConnectedDeviceName(iDeviceID, wsName)) {
      sLastSeen = "Online";
    } else {
      wsName = fields.m_wsName;
      sLastSeen = HTMLText(fields.m_wsLastSeenTime);
    }
    // The text is already HTML at this point, so it is wrapped and not escaped again.
    if (fields.m_bLate) sLastSeen = "<span style='color:red'>" + sLastSeen + "</span>";
    std::string sBattery;
    // A negative value means that no battery level is known and leaves the cell empty. The value
    // is a fraction, so 0.5 is shown as 50 percent.
    if (fields.m_dPartialBatteryPower >= 0) {
      std::string sValue;
      sBattery = mu::DoubleToString(fields.m_dPartialBatteryPower * 100, sValue) + "%";
    }
    // Appended piece by piece: a long page builds no row of temporaries.
    const std::string sID = std::to_string(iDeviceID);
    for (const std::string& sPart :
         {std::string("<tr><td>"), sID, std::string("</td><td>"), DeviceLabel(wsName, iDeviceID),
          std::string("</td><td>"), GetDisplayedAction(fields), std::string("</td><td>"),
          GetDisplayedPortWakeupTime(fields), std::string("</td><td>"), GetDisplayedMaxWakeupTime(fields),
          std::string("</td><td align='right'>"), std::to_string(fields.m_iNumShutdowns), std::string("</td><td>"),
          sLastSeen, std::string("</td><td>"), sBattery, std::string("</td><td>"),
          NavigationButton("edit_device_sleep?devid=" + sID, "Change"), std::string("</td><td>"),
          NavigationButton("cancel_device_sleep?devid=" + sID, "Remove"), std::string("</td></tr>")})
      sHTML += sPart;
  }
  sHTML += iShown == 0 ? "No devices were found in the sleep management module.<br/>" : "</table>";
  // Without a devid parameter EditDeviceSleep offers a choice of connected devices.
  sHTML += NavigationButton("edit_device_sleep", "Add Device") + "</body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

// ---- Edit form ------------------------------------------------------------------------------------

bool EditDeviceSleep(CServerAdminWebExtension* pExtension, const std::wstring& wsUser, IWebServerExtContext* pContext,
                     const CURLParamsMap& params) {
  FUNC_STATE_ENTRY("SAWE::EDS");
  std::string sID;
  // Every value below 1 means that no particular device was asked for.
  int iDeviceID = -1;
  // Absent: a device is to be added; malformed or out of range: 0.
  if (params.GetParam("devid", sID)) (void)ParseDeviceID(sID, iDeviceID);
  mu::STimeComponents now;
  mu::GetCurrentLocalTimeComponents(now);
  CStickyPtr<SSleepManagementEntry> pEntry;
  if (iDeviceID > 0) pEntry = pExtension->GetSleepManagement().GetSleepingStateForDevice(iDeviceID, now);
  const std::vector<SConnectedDeviceEntry> vConnected = pExtension->GetConnectedDevices();
  // A device named in the request may be asleep, so an empty connection list ends the page only
  // when none was named.
  if (iDeviceID < 1 && vConnected.empty()) return NoSleepingDevicesPage(pContext);

  std::string sHTML = EditPageStart() +
                      "<form name='input' action='set_device_sleep_action' method='post'>Device: <select name='devid'>";
  bool bListed = false, bAnyOption = false;
  for (const SConnectedDeviceEntry& device : vConnected) {
    if (!device.m_bCanSleep || !UserMayChange(pExtension, wsUser, device.m_iDeviceID)) continue;
    bAnyOption = true;
    const bool bThis = device.m_iDeviceID == iDeviceID;
    // Remembers whether the requested device was among the connected ones, so it is not added a
    // second time below.
    bListed = bListed || bThis;
    sHTML += "<option value='" + std::to_string(device.m_iDeviceID) + "'" + SelectedAttribute(bThis) + ">" +
             HTMLText(device.m_wsName) + "</option>";
  }
  // A device that is asleep, and so not connected, can still be edited.
  if (iDeviceID > 0 && !bListed && UserMayChange(pExtension, wsUser, iDeviceID)) {
    const std::wstring wsName = pEntry ? pEntry->GetFields().m_wsName : std::wstring();
    sHTML += "<option value='" + std::to_string(iDeviceID) + "' selected='true'>" + DeviceLabel(wsName, iDeviceID) +
             "</option>";
  }
  // Devices may be connected and yet none of them able to sleep or open to this user.
  if (!bAnyOption && iDeviceID < 1) return NoSleepingDevicesPage(pContext);
  sHTML += "</select><br/>";

  SSleepManagementFields fields;
  if (pEntry) fields = pEntry->GetFields();
  // Whether the device has an entry decides between stored values and defaults in the rest of the
  // form; the default-built fields alone would not tell.
  const bool bEntry = static_cast<bool>(pEntry);
  const ESleepManagementAction eAction = bEntry ? fields.m_eAction : SMA_UNDEFINED;
  // A new entry starts with complete shutdown. The option values come back as op_limit and are
  // cast to EDeviceOperationLimit, so they must match the numbers of that type.
  const EDeviceOperationLimit eLimit = bEntry ? fields.m_eOperationLimit : DOL_COMPLETE_SHUTDOWN;
  sHTML += "Operation Limit: <select name='op_limit'><option value='2'" + SelectedAttribute(eLimit == DOL_COMPLETE_SHUTDOWN) +
           ">Complete Shutdown</option><option value='3'" + SelectedAttribute(eLimit == DOL_WIRELESS_MODEMS_DISABLED) +
           ">Wireless Modems Disabled</option></select><br/><table>";
  // Writes the start of a table row and leaves its second cell open; each caller adds the fields
  // and closes the cell and the row. Without an entry, normal operation is checked.
  const auto Radio = [&](ESleepManagementAction e, const char* szLabel) {
    return "<tr><td><input type='radio' name='sleep_action' value='" + std::to_string(static_cast<int>(e)) + "'" +
           (bEntry && eAction == e ? " checked" : (!bEntry && e == SMA_UNDEFINED ? " checked" : "")) +
           " onclick='" + SleepActionOnClick(e) + "'/>" + szLabel + "</td><td>";
  };
  // Gives the fields the state that a click on the checked radio button would give them, as no
  // click happens when the page loads.
  const auto Off = [&](ESleepManagementAction e) { return !bEntry || eAction != e; };

  // Repeating: count and unit.
  int iUnit = 2;
  // One day is proposed unless a repeating entry exists; a stored 180 minutes is then shown as 3
  // hours.
  long long llCount = 1;
  if (bEntry && eAction == SMA_REPEATING)
    SplitSecondsToUnits(fields.m_iMinutes, g_SleepRepeatUnits, 4, iUnit, llCount);
  sHTML += Radio(SMA_UNDEFINED, "wake up") + "normal operation</td></tr>";
  sHTML += Radio(SMA_REPEATING, "wake up every") + "<input type='text' name='repeat_value' id='repeat_value' value='" +
           std::to_string(llCount) + "'" + Disabled(Off(SMA_REPEATING)) +
           "/><select name='repeat_unit' id='repeat_unit'" + Disabled(Off(SMA_REPEATING)) + ">";
  // Each option submits its size in minutes, which SetDeviceSleepAction multiplies by the count.
  for (int i = 0; i < 4; ++i)
    sHTML += "<option value='" + std::to_string(g_SleepRepeatUnits[i].llSize) + "'" + SelectedAttribute(i == iUnit) + ">" +
             g_SleepRepeatUnits[i].szLabel + "</option>";
  sHTML += "</select></td></tr>";

  // Daily: hour and minute.
  int iHour = now.m_iHour, iMinute = now.m_iMinute;
  // Only a daily entry holds minutes since midnight; for any other action the current time is
  // proposed.
  if (bEntry && eAction == SMA_DAILY) {
    iHour = fields.m_iMinutes / 60;
    iMinute = fields.m_iMinutes % 60;
  }
  sHTML += Radio(SMA_DAILY, "wake up daily at") +
           NumberSelect("repeat_hour", 0, 23, 1, iHour, Off(SMA_DAILY), true) + ":" +
           NumberSelect("repeat_minute", 0, 55, 5, NearestFiveMinutes(iMinute), Off(SMA_DAILY), true) + "</td></tr>";

  // Temporary: a moment.
  mu::STimeComponents until = now;
  // The moment is stored as text and is read back into its parts here; other actions propose the
  // current time.
  if (bEntry && eAction == SMA_TEMPORARY) (void)mu::GetTimeComponentsFromString(fields.m_wsTime, until);
  const bool bUntilOff = Off(SMA_TEMPORARY);
  // The year list covers the current year and the next three, counted from now and not from the
  // stored moment.
  sHTML += Radio(SMA_TEMPORARY, "wake up at") +
           "<table><tr><th>Year</th><th>Month</th><th>Day</th><th>Hour</th><th>Minute</th></tr><tr><td>" +
           NumberSelect("until_year", now.m_iYear, now.m_iYear + 3, 1, until.m_iYear, bUntilOff, false) + "</td><td>" +
           NumberSelect("until_month", 1, 12, 1, until.m_iMonth, bUntilOff, false) + "</td><td>" +
           NumberSelect("until_day", 1, 31, 1, until.m_iDay, bUntilOff, false) + "</td><td>" +
           NumberSelect("until_hour", 0, 23, 1, until.m_iHour, bUntilOff, false) + "</td><td>" +
           NumberSelect("until_minute", 0, 55, 5, NearestFiveMinutes(until.m_iMinute), bUntilOff, false) +
           "</td></tr></table></td></tr>";
  sHTML += Radio(SMA_INDEFINITE, "indefinite sleep") + "wake up by external trigger only</td></tr></table>";

  // For a new entry both boxes are ticked but their minutes are left empty.
  const bool bValidate = !bEntry || fields.m_iMaxWakeupMinutes > 0;
  // Zero minutes is a real limit and keeps the box ticked; only a negative value unticks it.
  const bool bLimitPort = !bEntry || fields.m_iPortWakeupMinutes >= 0;
  sHTML += std::string("<input type='checkbox' name='validate_wakeup'") + (bValidate ? " checked" : "") +
           "/>Validate wakeup within <input type='text' name='validate_wakeup_minutes' value='" +
           (bEntry && fields.m_iMaxWakeupMinutes > 0 ? std::to_string(fields.m_iMaxWakeupMinutes) : "") +
           "'/> minutes.<br/><input type='checkbox' name='limit_port_wakeup'" + (bLimitPort ? " checked" : "") +
           "/>Limit port wakeup: <input type='text' name='port_wakeup_minutes' value='" +
           (bEntry && fields.m_iPortWakeupMinutes >= 0 ? std::to_string(fields.m_iPortWakeupMinutes) : "") +
           "'/> minutes.<br/><input type='submit' value='Apply'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

// ---- Cancel and set -------------------------------------------------------------------------------

bool CancelDeviceSleep(CServerAdminWebExtension* pExtension, const std::wstring& wsUser,
                       IWebServerExtContext* pContext, const CURLParamsMap& params) {
  FUNC_STATE_ENTRY("SAWE::CDS");
  std::string sID;
  if (!params.GetParam("devid", sID)) return WriteHTMLErrorPage(pContext, "Missing device identifier");
  int iDeviceID = 0;
  // A malformed identifier is not an error here: nothing is removed, and the request still ends by
  // returning to the list.
  const bool bValid = ParseDeviceID(sID, iDeviceID);
  // Permission is checked before the removal, since the identifier comes from the request and not
  // from the filtered list.
  if (!UserMayChange(pExtension, wsUser, iDeviceID)) return WriteHTMLErrorPage(pContext, "Invalid user permission");
  if (bValid) pExtension->GetSleepManagement().RemoveSleepManagementForDevice(iDeviceID);
  return SaveAndReturnTo(pExtension, pContext, "sleep_management");
}

// Each failed check returns an error page before the device's entry is changed, because everything
// is collected in a local copy. The sleep control gets that copy only at the end.
bool SetDeviceSleepAction(CServerAdminWebExtension* pExtension, const std::wstring& wsUser,
                          IWebServerExtContext* pContext, const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SDSA");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sID, sAction, sText;
  if (!form.GetParam("devid", sID)) return WriteHTMLErrorPage(pContext, "Missing device identifier");
  if (!form.GetParam("sleep_action", sAction)) return WriteHTMLErrorPage(pContext, "Missing sleep action");
  int iDeviceID = 0;
  if (!ParseDeviceID(sID, iDeviceID)) return WriteHTMLErrorPage(pContext, "Invalid device identifier");
  // The form lists only permitted devices, but a posted identifier can name any device, so the
  // check is repeated.
  if (!UserMayChange(pExtension, wsUser, iDeviceID)) return WriteHTMLErrorPage(pContext, "Invalid user permission");

  // Browsers send an unticked checkbox not at all and a ticked one without a value as "on".
  // Unticked therefore gives -1, no limit; ticked without a minutes parameter gives 0, no port
  // wakeup.
  const int iPortWakeup = form.GetParam("limit_port_wakeup", sText) && sText == "on"
                              ? form.GetParamInt("port_wakeup_minutes", 0)
                              : -1;
  // Here the fallback for missing minutes is -1, so a ticked box without them leaves the maximum
  // undefined.
  const int iMaxWakeup = form.GetParam("validate_wakeup", sText) && sText == "on"
                             ? form.GetParamInt("validate_wakeup_minutes", -1)
                             : -1;
  const int iLimit = form.GetParamInt("op_limit", 0);

  mu::STimeComponents now;
  mu::GetCurrentLocalTimeComponents(now);
  SSleepManagementFields fields;
  // Starting from the existing entry keeps what the form does not carry, such as the name and the
  // last seen time.
  if (CStickyPtr<SSleepManagementEntry> pEntry =
          pExtension->GetSleepManagement().GetSleepingStateForDevice(iDeviceID, now))
    fields = pEntry->GetFields();
  // A new entry has no name yet; the last known one lets the list show the device while it is not
  // connected.
  if (fields.m_wsName.empty()) (void)pExtension->GetLastDeviceName(iDeviceID, fields.m_wsName);

  const long long llAction = FormNumber(sAction);
  // The range is checked on the 64-bit number before the cast, so a large value cannot wrap into a
  // valid action.
  if (llAction < SMA_UNDEFINED || llAction > SMA_INDEFINITE) return WriteHTMLErrorPage(pContext, "Invalid sleep action");
  const auto eAction = static_cast<ESleepManagementAction>(llAction);
  if (eAction == SMA_REPEATING) {
    std::string sValue, sUnit;
    if (!form.GetParam("repeat_value", sValue)) return WriteHTMLErrorPage(pContext, "Missing repeat value");
    if (!form.GetParam("repeat_unit", sUnit)) return WriteHTMLErrorPage(pContext, "Missing repeat unit");
    const long long llUnit = FormNumber(sUnit), llCount = FormNumber(sValue);
    // With the unit known to be positive, the test of count and product below needs no check for
    // two negative factors.
    if (llUnit < 1) return WriteHTMLErrorPage(pContext, "Invalid repeat unit");
    // In 64 bits: a product past the int range would wrap to a negative sleep.
    if (llCount < 1 || llUnit * llCount > INT_MAX) return WriteHTMLErrorPage(pContext, "Invalid repeat value");
    // A count of 3 with unit 60 stores 180. For weeks, 213044 is the largest count accepted: times
    // 10080 it gives 2147483520, just within the int range.
    fields.m_iMinutes = static_cast<int>(llUnit * llCount);
  } else if (eAction == SMA_DAILY) {
    std::string sHour, sMinute;
    if (!form.GetParam("repeat_hour", sHour)) return WriteHTMLErrorPage(pContext, "Missing hour");
    if (!form.GetParam("repeat_minute", sMinute)) return WriteHTMLErrorPage(pContext, "Missing minute");
    const long long llHour = FormNumber(sHour), llMinute = FormNumber(sMinute);
    if (llHour < 0 || llHour > 23) return WriteHTMLErrorPage(pContext, "Invalid hour");
    if (llMinute < 0 || llMinute > 59) return WriteHTMLErrorPage(pContext, "Invalid minute");
    // Stored as minutes since midnight: 8 and 5 give 485, which the form splits again by division
    // and remainder.
    fields.m_iMinutes = static_cast<int>(llHour * 60 + llMinute);
  } else if (eAction == SMA_TEMPORARY) {
    // Missing parts read as -1 and so fail the range checks that follow.
    const mu::STimeComponents until(form.GetParamInt("until_year", -1), form.GetParamInt("until_month", -1),
                                    form.GetParamInt("until_day", -1), form.GetParamInt("until_hour", -1),
                                    form.GetParamInt("until_minute", -1), 0);
    if (until.m_iYear < now.m_iYear) return WriteHTMLErrorPage(pContext, "Invalid year");
    if (until.m_iMonth < 1 || until.m_iMonth > 12) return WriteHTMLErrorPage(pContext, "Invalid month");
    if (until.m_iDay < 1 || until.m_iDay > 31) return WriteHTMLErrorPage(pContext, "Invalid day");
    if (until.m_iHour < 0 || until.m_iHour > 23) return WriteHTMLErrorPage(pContext, "Invalid hour");
    if (until.m_iMinute < 0 || until.m_iMinute > 59) return WriteHTMLErrorPage(pContext, "Invalid minute");
    // The whole moment is compared only after its parts are known to be in range; the year check
    // alone would let earlier days of this year pass.
    if (until < now) return WriteHTMLErrorPage(pContext, "Time is in the past");
    mu::GetTimeComponentsAsString(until, fields.m_wsTime);
  }
  // Normal operation and indefinite sleep take none of the branches above, so minutes and time
  // keep their earlier values. They do no harm to the display, which reads only what belongs to
  // the action.
  fields.m_eAction = eAction;
  fields.m_iPortWakeupMinutes = iPortWakeup;
  fields.m_iMaxWakeupMinutes = iMaxWakeup;
  fields.m_eOperationLimit = static_cast<EDeviceOperationLimit>(iLimit);
  // The shutdown count starts again with each change of the entry, even if the action stays the
  // same.
  fields.m_iNumShutdowns = 0;
  if (!pExtension->GetSleepControl().HandleSleepManagementEntryChange(iDeviceID, fields))
    return WriteHTMLErrorPage(pContext, "Settings could not be saved");
  return WriteHTMLRedirectCode(pContext, 0, "sleep_management");
}

// ---- Page-table forms -----------------------------------------------------------------------------

bool SleepManagementDevices(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                            IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  // The empty user name turns off the permission filter, so this form lists every device with an
  // entry.
  return SleepManagementDevices(pExtension, std::wstring(), pContext, params);
}

bool EditDeviceSleep(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                     const std::string&, const CURLParamsMap& params, bool) {
  // With no user name, any connected device able to sleep is offered.
  return EditDeviceSleep(pExtension, std::wstring(), pContext, params);
}

bool CancelDeviceSleep(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                       IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  // The empty name passes the permission check for every identifier.
  return CancelDeviceSleep(pExtension, std::wstring(), pContext, params);
}

bool SetDeviceSleepAction(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                          IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, const void* pBody,
                          int iLength) {
  // The posted body carries the parameters here; those of the URL are not used.
  return SetDeviceSleepAction(pExtension, std::wstring(), pContext, pBody, iLength);
}

}  // namespace admin
