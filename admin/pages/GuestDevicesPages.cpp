// The guest devices pages (see GuestDevicesPages.h).
#include "admin/pages/GuestDevicesPages.h"

#include "admin/pages/SleepManagementPages.h"
#include "admin/pages/UsersDevicesPages.h"
#include "core/FunctionState.h"
#include "core/WebHelpers.h"

namespace admin {

// Shows and edits the registry of guest devices through four request handlers that work on the one
// CGuestDevicesMap held by the extension. The list links each row to the edit form and to the
// delete handler, with the hardware ID in the query. The form posts to the set handler, which
// checks the fields and stores the entry under its ID. Storing and deleting both end in
// SaveAndReturnTo with the list as its target. Each handler returns false, with no reply written,
// when the extension has no map.
bool NonVRXDevicesList(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                       IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::NVDL");
  CGuestDevicesMap* pGuests = pExtension->GetGuestDevices();
  if (!pGuests) return false;
  std::string sHTML =
      PageStartRefreshing("Non-VRX Devices", 50) + "<h1>Non-VRX Devices</h1><a href='main_menu'>Main Menu</a><br/>";
  // The last tracker heard without a registration gets its own Add button, whose link carries the
  // ID so that the form opens with it filled in. The lookup below keeps the button away once that
  // ID is in the registry.
  const std::string sUnknown = pExtension->GetLastUnregisteredTrackerID();
  SGuestDeviceInformation known;
  if (!sUnknown.empty() && !pGuests->FindDevice(sUnknown, known))
    sHTML += NavigationButton("edit_non_vrx_device?guid=" + LinkValue(sUnknown), ("Add " + HTMLText(sUnknown)).c_str()) +
             "<br/>";
  int iFirst = 0, iEnd = 0;
  mu::AddHTMLPagingBlock(sHTML, params, "non-VRX-devices", kListPageSize, pGuests->GetNumDevices(), iFirst, iEnd);
  int iShown = 0;
  pGuests->ForEachInRange(iFirst, iEnd, [&](const std::string& sID, const SGuestDeviceInformation& info) {
    // The header is written together with the first row, so an empty range opens no table. The
    // same counter later chooses between the closing tag and the "no devices" message.
    if (iShown++ == 0)
      sHTML += "<table border=1><tr><th>Device GUID</th><th>Device ID</th><th>Name</th><th>Change</th>"
               "<th>Remove</th></tr>";
    const std::string sQuery = "?guid=" + LinkValue(sID);
    sHTML += "<tr><td>" + HTMLText(sID) + "</td><td>" + std::to_string(info.m_iDeviceID) + "</td><td>" +
             HTMLText(info.m_wsName) + "</td><td>" + NavigationButton("edit_non_vrx_device" + sQuery, "Change") +
             "</td><td>" + NavigationButton("delete_non_vrx_device" + sQuery, "Remove") + "</td></tr>";
  });
  sHTML += iShown == 0 ? "No devices were found in the guest devices management module.<br/>" : "</table>";
  sHTML += NavigationButton("edit_non_vrx_device", "Add Device") + "</body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool EditNonVRXDeviceEntry(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                           IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::ENVDE");
  CGuestDevicesMap* pGuests = pExtension->GetGuestDevices();
  if (!pGuests) return false;
  std::string sID;
  SGuestDeviceInformation info;
  // sID is filled before the lookup, so an ID that is not registered still appears in the form and
  // only its device ID stays blank. The list's button for an unknown tracker depends on this.
  const bool bKnown = params.GetParam("guid", sID) && pGuests->FindDevice(sID, info);
  const std::string sHTML =
      PageStart("Edit Non-VRX Device Details") +
      "<h1>Edit Device Details</h1><form action='set_non_vrx_device' method='post'><table>"
      "<tr><td>Unique ID:</td><td><input type='text' name='guid' value='" +
      HTMLText(sID) + "'/></td></tr><tr><td>Device ID:</td><td><input type='text' name='devid' value='" +
      (bKnown ? std::to_string(info.m_iDeviceID) : std::string()) +
      "'/></td></tr><tr><td>Device Name:</td><td><input type='text' name='devname' value='" + HTMLText(info.m_wsName) +
      "'/></td></tr><tr><td>Location:</td><td><input type='checkbox' name='location'" +
      (info.m_bLocation ? " checked" : "") + "/></td></tr></table><input type='submit' value='Apply'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool SetNonVRXDevice(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                     const std::string&, const CURLParamsMap&, const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SNVD");
  CGuestDevicesMap* pGuests = pExtension->GetGuestDevices();
  if (!pGuests) return false;
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sID, sName, sLocation;
  (void)form.GetParam("guid", sID);
  (void)form.GetParam("devname", sName);
  // A missing devid becomes -1 and so fails the same test as a posted 0 or negative number.
  const int iDeviceID = form.GetParamInt("devid", -1);
  if (iDeviceID < 1) return WriteHTMLErrorPage(pContext, "Invalid device ID - must be a positive number!");
  // The registry is stored as XML text: an ID that is not UTF-8 could not
  // be read back.
  std::wstring wsIgnored;
  if (sID.empty() || !FormTextToWide(sID, wsIgnored))
    return WriteHTMLErrorPage(pContext, "Invalid device hardware unique ID, cannot be empty!");
  SGuestDeviceInformation info;
  if (sName.empty() || !FormTextToWide(sName, info.m_wsName))
    return WriteHTMLErrorPage(pContext, "Invalid device name, cannot be empty!");
  info.m_iDeviceID = iDeviceID;
  // A browser leaves an unticked checkbox out of the post and sends "on" for a ticked one without
  // a value attribute, so an absent field means false.
  info.m_bLocation = form.GetParam("location", sLocation) && sLocation == "on";
  pGuests->SetDevice(sID, info);
  return SaveAndReturnTo(pExtension, pContext, "non-VRX-devices");
}

bool DeleteNonVRXDeviceEntry(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                             IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::DNVDE");
  CGuestDevicesMap* pGuests = pExtension->GetGuestDevices();
  if (!pGuests) return false;
  std::string sID;
  (void)params.GetParam("guid", sID);
  // A request without guid passes an empty ID on. A false result gives the error page and skips
  // the save.
  if (!pGuests->RemoveDevice(sID)) return WriteHTMLErrorPage(pContext, "Failed to delete non-VRX device entry!");
  return SaveAndReturnTo(pExtension, pContext, "non-VRX-devices");
}

}  // namespace admin
