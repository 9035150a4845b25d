// The page frame of the administration pages: redirect and error pages,
// the root redirect and the main menu.
#include <cstdio>
#include <cstring>

#include "admin/AdminPages.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/SystemFunctions.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/TimeComponents.h"
#include "core/WebHelpers.h"
#include "core/XmlWriter.h"
#include "messaging/hub/HubAdministration.h"
#include "recording/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"

namespace {

// Builds the frame of the administration pages and sends finished replies. A page is put together
// in one string and goes through WriteHTMLPage to WriteWholeReply, which adds the HTTP header and
// writes both at once. kPageHead stops inside an open title element, so its users supply the title
// and close the head themselves. The root handlers redirect to the main menu, which
// MainMenuHandler assembles from the static link tables, system details and the storage state. The
// append helpers insert strings as they are, so escaping with HTMLText is up to their callers.
constexpr const char* kPageHead = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>";

// A target without a leading slash is resolved by the browser against the menu page, so "users"
// lands beside main_menu under the same prefix. One with a slash, such as "/Recordings", starts at
// the server's root.
struct SMenuLink {
  const char* szText;
  const char* szTarget;
};
// Refers to a link array without owning it. The arrays have no end mark, so the count has to
// travel with the pointer.
struct SMenuGroup {
  const char* szName;
  const SMenuLink* pLinks;
  size_t nLinks;
};

const SMenuLink kAdministratorLinks[] = {{"Logout", "logout"},
                                         {"Change Password", "change_password_page"},
                                         {"Server Authentication", "server_authentication"},
                                         {"Files and Folders", "files_and_folders"},
                                         {"Resource Limits", "resource_limits"},
                                         {"Backup Settings", "backup_settings"},
                                         {"Internet Protocol", "ip"}};
const SMenuLink kLoggingLinks[] = {
    {"Latest Messages", "latest_log_messages"}, {"Configure", "configure_logging"}, {"Latest Events", "latest_events"}};
const SMenuLink kAccessLinks[] = {{"Default Access", "default_user_device_access_form"},
                                  {"Users", "users"},
                                  {"Devices", "devices"},
                                  {"Default Device Access", "default_device_access"},
                                  {"Default User Access", "default_user_access"},
                                  {"User Device Access", "user_device_access"},
                                  {"Non-VRX Devices", "non-VRX-devices"}};
const SMenuLink kClientsLinks[] = {{"Management", "clients"},
                                   {"Traffic Summary", "traffic_summary"},
                                   {"All Connections", "connections"},
                                   {"Connected Devices", "connected_devices"},
                                   {"Connected Users", "connected_users"},
                                   {"User Device Calls", "calls"},
                                   {"File Uploads", "file_uploads"},
                                   {"File Downloads", "file_downloads"}};
const SMenuLink kRecordingsLinks[] = {{"Configure", "config_recordings"},
                                      {"List", "recordings_list"},
                                      {"Automatic device backups", "device_backup_settings"},
                                      {"Browse Recordings", "/Recordings"},
                                      {"Browse Downloads", "/Downloads"}};
const SMenuLink kUpdatesLinks[] = {
    {"Configure", "config_software_updates"}, {"List", "software_updates_list"}, {"Upload", "upload_software_file"}};
const SMenuLink kUserAreaLinks[] = {{"Configure", "config_user_area"}};
const SMenuLink kSleepLinks[] = {{"Configure", "sleep_management"}};
// Not part of kMenuGroups, because MainMenuHandler puts these links one level deeper, under Debug.
const SMenuLink kSchedulerLinks[] = {
    {"Main", "report_main_scheduler"}, {"Storage", "report_storage_scheduler"}, {"Sending", "report_sending_scheduler"}};

// sizeof needs the array itself, which a function taking a pointer would no longer have.
// kUpdatesLinks gives 3, and a link added to a table is counted without further change.
#define VRX_MENU_GROUP(szName, aLinks) {szName, aLinks, sizeof(aLinks) / sizeof(aLinks[0])}
// The order of the rows is the order of the groups on the page.
const SMenuGroup kMenuGroups[] = {VRX_MENU_GROUP("Administrator", kAdministratorLinks),
                                  VRX_MENU_GROUP("Logging", kLoggingLinks),
                                  VRX_MENU_GROUP("User/Device Access Permissions", kAccessLinks),
                                  VRX_MENU_GROUP("Clients", kClientsLinks),
                                  VRX_MENU_GROUP("Recordings", kRecordingsLinks),
                                  VRX_MENU_GROUP("Software Updates", kUpdatesLinks),
                                  VRX_MENU_GROUP("User Area", kUserAreaLinks),
                                  VRX_MENU_GROUP("Sleep Management", kSleepLinks)};
#undef VRX_MENU_GROUP

void AppendMenuLinks(std::string& sHTML, const SMenuLink* pLinks, size_t nLinks) {
  sHTML += "<ul>";
  // Targets go unescaped into a single-quoted attribute and texts straight into the markup, so
  // table strings must hold no apostrophe in a target and no markup characters.
  for (size_t i = 0; i < nLinks; ++i)
    sHTML += std::string("<li><a href='") + pLinks[i].szTarget + "'>" + pLinks[i].szText + "</a></li>";
  sHTML += "</ul>";
}

// Name and value are taken as finished HTML, so variable text has to be escaped before the call. A
// null szStyle leaves the attribute out.
void AppendTableRow(std::string& sHTML, const std::string& sName, const std::string& sValue,
                    const char* szStyle = nullptr) {
  sHTML += "<tr><td>" + sName + "</td><td";
  if (szStyle) sHTML += std::string(" style='") + szStyle + "'";
  sHTML += ">" + sValue + "</td></tr>";
}

void AppendStorageTable(std::string& sHTML, CServerAdminWebExtension* pExtension) {
  CStickyPtr<IHubAdministration> pHub = pExtension->GetHub();
  // Without a hub the state is SFS_UNKNOWN, so the page still gets its row.
  const int iState = pHub ? static_cast<int>(pHub->GetStorageFunctionalState()) : SFS_UNKNOWN;
  const wchar_t* wszState = mu::EnumValueToText(iState, g_StorageFunctionalStates, 7);
  sHTML += "<h2>Storage</h2><table>";
  // A state the table does not know gives an empty cell rather than a null pointer. Every state
  // but SFS_OK is shown in red, the unknown one included.
  AppendTableRow(sHTML, "State", wszState ? mu::WideStringToNarrow(wszState) : std::string(),
                 iState == SFS_OK ? "color:green" : "color:red");
  CMediaRecorderConfiguration* pConfig = pExtension->GetMediaRecorderConfigPtr();
  unsigned long long ullTotal = 0, ullFree = 0;
  if (pConfig) {
    const std::wstring wsRoot = pConfig->GetRootDir(FTC_RECORDING);
    // With no configuration, no root directory or a failed query, the two size rows are left out
    // and the table shows the state alone.
    if (!wsRoot.empty() && mu::GetDiskSpaceAvailable(wsRoot.c_str(), ullTotal, ullFree)) {
      std::string sTotal, sFree;
      mu::GetByteCountString(ullTotal, sTotal);
      mu::GetByteCountString(ullFree, sFree);
      // Guards the division against a volume that reports a total of zero. With 50 GB free of 200
      // GB the text gains " (25.0%)".
      if (ullTotal != 0) {
        char szPercent[32];
        snprintf(szPercent, sizeof(szPercent), " (%.1f%%)",
                 static_cast<double>(ullFree) / static_cast<double>(ullTotal) * 100.0);
        sFree += szPercent;
      }
      AppendTableRow(sHTML, "Size", sTotal);
      AppendTableRow(sHTML, "Available", sFree);
    }
  }
  sHTML += "</table>";
}

}  // namespace

namespace admin {

// Works on a copy because EscapeXML changes its argument in place. Apply it once per text: a
// second pass would escape the ampersands of the first, and the reader would see entity codes.
std::string HTMLText(const std::string& sText) {
  std::string sOut = sText;
  mu::EscapeXML(sOut);
  return sOut;
}

std::string HTMLText(const std::wstring& wsText) {
  return HTMLText(mu::WideStringToNarrow(wsText));
}

// Leaves the body open; the caller adds the content and closes body and html.
std::string PageStart(const std::string& sTitle) { return kPageHead + HTMLText(sTitle) + "</title></head><body>"; }

bool WriteWholeReply(IWebServerExtContext* pContext, const char* szContentType, bool bCacheable,
                     const std::string& sBody) {
  std::string sReply;
  // The length counts the bytes of the body without the header, so UTF-8 text with multi-byte
  // characters is measured correctly. When the context is null or the header cannot be formatted,
  // nothing is written.
  if (!pContext || !mu::FormatHttpContentHeader(200, "OK", szContentType, bCacheable,
                                                static_cast<int>(sBody.size()), sReply))
    return false;
  sReply += sBody;
  // Header and body go out in a single Write, and a result of 0 from it is reported as failure.
  return pContext->Write(sReply.data(), static_cast<int>(sReply.size())) != 0;
}

bool WriteHTMLPage(IWebServerExtContext* pContext, const std::string& sHTML, bool bCacheable) {
  return WriteWholeReply(pContext, "text/html", bCacheable, sHTML);
}

bool WriteHTMLRedirectCode(IWebServerExtContext* pContext, int iDelaySeconds, const std::string& sUrl) {
  // The target goes into the refresh attribute unescaped, so anything but a relative one is
  // refused first. False here means that no reply was sent and the caller still owes one.
  if (!mu::IsRelativeWebTarget(sUrl.c_str(), static_cast<int>(sUrl.size()))) return false;
  const std::string sHTML = std::string(kPageHead) + "Redirect</title><meta http-equiv='refresh' content='" +
                            std::to_string(iDelaySeconds) + ";url=" + sUrl +
                            "'/></head><body><p>Redirecting</p></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

// The message is escaped here, so callers pass plain text. The reply carries status 200 like the
// other pages; the error shows only in its text.
bool WriteHTMLErrorPage(IWebServerExtContext* pContext, const std::string& sMessage) {
  const std::string sHTML =
      std::string(kPageHead) + "Error</title></head><body><h1>Error: " + HTMLText(sMessage) + "</h1></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool GetRootRequestHandler(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                           const std::string&, const CURLParamsMap&, bool) {
  // A delay of 0 makes the browser move on at once. The path is built from kPrefix, so it follows
  // when the prefix changes.
  return WriteHTMLRedirectCode(pContext, 0, std::string(CServerAdminWebExtension::kPrefix) + "/main_menu");
}

// The posted data is ignored. The browser fetches the menu with a GET of its own, so reloading the
// menu does not post again.
bool PostRootRequestHandler(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                            const std::string&, const CURLParamsMap&, const void*, int) {
  return WriteHTMLRedirectCode(pContext, 0, std::string(CServerAdminWebExtension::kPrefix) + "/main_menu");
}

bool MainMenuHandler(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                     const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::MMH");
  // The page reloads itself every 50 seconds, which keeps the up time and the storage state
  // current while it stays open.
  std::string sHTML = std::string(kPageHead) +
                      "Server Administration</title>\r\n<meta http-equiv='refresh' content='50'/>\r\n</head><body>";
  sHTML += "<H1 style='text-align:center;'>VRX Server Administration</H1>";
  sHTML += "<div style='float:right;'>";
  sHTML += "<form action='search' method='get'><input type='text' name='text'/>"
           "<input type='submit' value='Search'/></form>";
  // Zeroed, like szUpTime below, so that a call that fills in nothing leaves an empty cell and not
  // stray bytes.
  char szOS[200] = {};
  mu::GetOSName(szOS, sizeof(szOS));
  char szUpTime[50] = {};
  // May be empty; the up time is then formatted from 0. Otherwise the hub's value is divided
  // first: 90000000 becomes 90.
  CStickyPtr<IHubAdministration> pHub = pExtension->GetHub();
  (void)mu::GetTimeSpanString(pHub ? pHub->GetUpTime() / 1000000 : 0, szUpTime, sizeof(szUpTime));
  sHTML += "<table>";
  AppendTableRow(sHTML, "Version", "6.5.0.1");
  AppendTableRow(sHTML, "Architecture", "32 bits");
  AppendTableRow(sHTML, "OS", HTMLText(std::string(szOS)));
  AppendTableRow(sHTML, "Up time", HTMLText(std::string(szUpTime)));
  sHTML += "</table>";
  AppendStorageTable(sHTML, pExtension);
  // Ends the block floated to the right, which holds the search form and the tables, and opens the
  // outer menu list that is closed at the end of the page.
  sHTML += "</div><ul>";
  for (const SMenuGroup& group : kMenuGroups) {
    sHTML += std::string("<li>") + group.szName;
    // The nested list has to go in before the group's item is closed, or it would not belong to
    // that group.
    AppendMenuLinks(sHTML, group.pLinks, group.nLinks);
    sHTML += "</li><br/>";
  }
  sHTML += "<li>Debug<ul><li>Schedulers";
  AppendMenuLinks(sHTML, kSchedulerLinks, sizeof(kSchedulerLinks) / sizeof(kSchedulerLinks[0]));
  // AppendMenuLinks has closed its own list, so this closes the Schedulers item, the list and item
  // of Debug and then the outer list. An extra level above needs its closing tags here.
  sHTML += "</li></ul></li></ul></body></html>";
  return WriteHTMLPage(pContext, sHTML, true);
}

}  // namespace admin
