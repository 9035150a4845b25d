// The recordings backup pages (see DeviceBackupPages.h).
#include "admin/pages/DeviceBackupPages.h"

#include <cstdio>
#include <vector>

#include "admin/pages/SleepManagementPages.h"
#include "admin/pages/UsersDevicesPages.h"
#include "core/FunctionState.h"
#include "core/WebHelpers.h"
#include "records/CaptureDeviceStatusExtension.h"

namespace {

// The index is the value of the form's download_order field: 0 stands for m_bNewerFilesFirst false
// and 1 for true. Changing the order here would swap the meaning of what the edit page sends to
// SetDeviceBackupAttributes.
const char* const kOrderTexts[2] = {"Older files first", "Newer files first"};

// A number outside 0 to 7 gives an empty text instead of indexing the name table with it. The
// result is already escaped.
std::string InterfaceText(int iType) {
  if (iType < 0 || iType > 7) return std::string();
  return admin::HTMLText(std::wstring(g_NetworkInterfaceTypeEnums[iType].wszText));
}

// The label goes in as it stands, so callers must escape device names first.
std::string Option(int iValue, const std::string& sLabel, bool bSelected) {
  return "<option value='" + std::to_string(iValue) + "'" + admin::SelectedAttribute(bSelected) + ">" + sLabel +
         "</option>";
}

}  // namespace

namespace admin {

// Grows with the list up to a limit: 7 entries give 6 seconds, 19 give 12, and 20 or more stay at
// 13.
int BackupListRefreshSeconds(int iEntries) { return (iEntries < 20 ? iEntries / 2 : 10) + 3; }

// Lists one page of the backup entries. The refresh period depends on the number of all entries,
// not on those of the page shown.
bool DeviceBackupSettings(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                          IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::DBS");
  // Works on a list of pointers taken once, so the count, the paging and the loop all see the same
  // entries.
  const std::vector<CStickyPtr<CBackupDeviceEntry>> vEntries = pExtension->GetDeviceBackupSettings().GetEntries();
  const int iCount = static_cast<int>(vEntries.size());
  std::string sHTML = PageStartRefreshing("Device Backup Settings", BackupListRefreshSeconds(iCount)) +
                      "<h1>Device Backup Settings</h1><a href='main_menu'>Main Menu</a><br/>";
  int iFirst = 0, iEnd = 0;
  // Sets iFirst and iEnd, the part of the list to show, from the request's parameters.
  mu::AddHTMLPagingBlock(sHTML, params, "device_backup_settings", kListPageSize, iCount, iFirst, iEnd);
  if (vEntries.empty()) {
    sHTML += "No devices were found in the device backup map.<br/>";
  } else {
    sHTML += "<table border=1><tr><th>Device ID</th><th>Name</th><th>Enable</th><th>Interface</th><th>State</th>"
             "<th>Directory</th><th>Filename</th><th>Done</th><th>Change</th><th>Remove</th></tr>";
    // The second test keeps the index inside the list even if iEnd lies beyond the last entry.
    for (int i = iFirst; i < iEnd && i < iCount; ++i) {
      CBackupDeviceEntry& entry = *vEntries[static_cast<size_t>(i)].Get();
      // Name, enabling and interface come from one copy of the fields. State, directory, file and
      // progress are asked for separately and may be slightly newer.
      const CBackupDeviceEntry::SFields fields = entry.GetFields();
      const std::string sID = std::to_string(entry.GetDeviceID());
      // Progress is a fraction, so 0.256 is shown as "25.6%".
      char szDone[50];
      (void)snprintf(szDone, sizeof(szDone), "%.1f%%", entry.GetProgress() * 100);
      sHTML += "<tr><td>" + sID + "</td><td>" + HTMLText(fields.m_wsName) + "</td><td>" +
               (fields.m_bEnable ? "Yes" : "No") + "</td><td>" + InterfaceText(fields.m_eInterfaceType) +
               "</td><td>" + HTMLText(entry.GetStateDescription()) + "</td><td>" + HTMLText(entry.GetDirectory()) +
               "</td><td>" + HTMLText(entry.GetCurrentFile()) + "</td><td>" + szDone + "</td><td>" +
               NavigationButton("edit_device_backup?devid=" + sID, "Change") + "</td><td>" +
               NavigationButton("cancel_device_backup?devid=" + sID, "Remove") + "</td></tr>";
    }
    sHTML += "</table>";
  }
  // Without a devid the edit page offers the connected devices, which is how a new entry is made.
  sHTML += NavigationButton("edit_device_backup", "Add Device") + "</body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

// Serves both adding and changing. A valid devid selects that device and loads its settings if it
// has an entry; without one the user picks a connected device.
bool EditDeviceBackup(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                      const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::EDB");
  std::string sID;
  // Stays -1 when no devid is sent; the tests below treat anything under 1 as no device chosen.
  int iDeviceID = -1;
  if (params.GetParam("devid", sID)) (void)ParseDeviceID(sID, iDeviceID);
  CStickyPtr<CBackupDeviceEntry> pEntry;
  if (iDeviceID > 0) pEntry = pExtension->GetDeviceBackupSettings().GetDeviceEntry(iDeviceID);
  std::string sHTML = PageStart("Edit Device Backup Settings") +
                      "<h1>Edit Device Backup Settings</h1><a href='main_menu'>Main Menu</a> "
                      "<a href='device_backup_settings'>Devices Backup Table</a><br/>";
  const std::vector<SConnectedDeviceEntry> vConnected = pExtension->GetConnectedDevices();
  // Only adding needs a device online. With a devid the form opens even if nothing is connected.
  if (iDeviceID < 1 && vConnected.empty())
    return WriteHTMLPage(pContext, sHTML + "No online devices were found.<br/></body></html>");
  sHTML += "<form action='set_device_backup_attributes' method='post'><table><tr><td>Device:</td><td>"
           "<select name='devid'>";
  // Records whether the chosen device is among the connected ones, so that it is neither missing
  // from the list nor entered twice.
  bool bListed = false;
  for (const SConnectedDeviceEntry& device : vConnected) {
    const bool bThis = device.m_iDeviceID == iDeviceID;
    bListed = bListed || bThis;
    sHTML += Option(device.m_iDeviceID, HTMLText(device.m_wsName), bThis);
  }
  // The default values fill the form when the device has no entry yet.
  CBackupDeviceEntry::SFields fields;
  if (pEntry) fields = pEntry->GetFields();
  // An offline device is added as the selected option, or the form would send another device's ID.
  // Device 42 without a stored name is labelled "Device 42".
  if (iDeviceID > 0 && !bListed)
    sHTML += Option(iDeviceID,
                    fields.m_wsName.empty() ? "Device " + std::to_string(iDeviceID) : HTMLText(fields.m_wsName), true);
  sHTML += "</select></td></tr><tr><td>Enable:</td><td><select name='ena'>" + Option(0, "No", !fields.m_bEnable) +
           Option(1, "Yes", fields.m_bEnable) + "</select></td></tr><tr><td>Interface type:</td><td><select name='iface'>";
  // Without an entry no interface is marked, and the browser then shows the first one.
  for (int i = 0; i < 8; ++i) sHTML += Option(i, InterfaceText(i), pEntry && fields.m_eInterfaceType == i);
  sHTML += "</select></td></tr><tr><td>Order</td><td><select name='download_order'>";
  // Marks exactly one option: the first when the flag is false, the second when it is true.
  for (int i = 0; i < 2; ++i) sHTML += Option(i, kOrderTexts[i], fields.m_bNewerFilesFirst == (i == 1));
  sHTML += "</select></td></tr></table><input type='submit' value='Apply'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

// Checks the device ID before touching anything, then changes the entry, saves the settings and
// passes the device's current status to the entry.
bool SetDeviceBackupAttributes(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                               IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&,
                               const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SDBA");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sID;
  if (!form.GetParam("devid", sID)) return WriteHTMLErrorPage(pContext, "Missing device identifier");
  int iDeviceID = 0;
  if (!ParseDeviceID(sID, iDeviceID)) return WriteHTMLErrorPage(pContext, "Invalid device identifier");
  // Missing fields fall back to interface 0, older files first and enabled.
  const int iInterface = form.GetParamInt("iface", 0);
  const int iOrder = form.GetParamInt("download_order", 0);
  const int iEnable = form.GetParamInt("ena", 1);
  // Creates the entry if the device has none, so the same form serves for adding and changing.
  CStickyPtr<CBackupDeviceEntry> pEntry = pExtension->GetDeviceBackupSettings().GetOrAddDeviceEntry(iDeviceID);
  // Starts from the current fields and replaces only those the form carries, so a stored name
  // survives.
  CBackupDeviceEntry::SFields fields = pEntry->GetFields();
  // Fills in the name only while it is empty; a name already stored is not refreshed.
  if (fields.m_wsName.empty()) (void)pExtension->GetLastDeviceName(iDeviceID, fields.m_wsName);
  fields.m_eInterfaceType = static_cast<ENetworkInterfaceType>(iInterface);
  fields.m_bNewerFilesFirst = iOrder != 0;
  fields.m_bEnable = iEnable != 0;
  pEntry->SetFields(fields);
  // The result is held back and reported at the end, so a failed save does not keep the new
  // settings from reaching the device.
  const bool bSaved = pExtension->SaveSettings();
  // The entry is in force either way: a connected device starts or stops now.
  CCaptureDeviceStatusExtension extension;
  // Does nothing more when no status is available for the device; the new fields stay in the
  // entry.
  if (pExtension->GetHubDeviceStatusExtension(iDeviceID, extension)) pEntry->ProcessStatusExtension(extension);
  if (!bSaved) return WriteHTMLErrorPage(pContext, "Settings could not be saved");
  return WriteHTMLRedirectCode(pContext, 0, "device_backup_settings");
}

// Only a missing devid is an error. One that cannot be parsed removes nothing, and the settings
// are still saved before returning to the list.
bool CancelDeviceBackup(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                        IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::CDB");
  std::string sID;
  if (!params.GetParam("devid", sID)) return WriteHTMLErrorPage(pContext, "Missing device identifier");
  int iDeviceID = 0;
  if (ParseDeviceID(sID, iDeviceID)) pExtension->GetDeviceBackupSettings().RemoveDevice(iDeviceID);
  return SaveAndReturnTo(pExtension, pContext, "device_backup_settings");
}

}  // namespace admin
