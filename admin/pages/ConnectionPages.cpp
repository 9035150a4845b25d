// The connection monitoring pages (see ConnectionPages.h).
#include "admin/pages/ConnectionPages.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <vector>

#include "admin/AdminPages.h"
#include "admin/pages/AccessLevelPages.h"
#include "admin/pages/UsersDevicesPages.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/TimeComponents.h"
#include "core/WebHelpers.h"
#include "messaging/hub/HubMonitoring.h"

namespace {

using STables = CAccessPermissionTables::STables;

using admin::Bitrate;
using admin::ByteCount;
using admin::Cell;
using admin::FetchRows;

// Opens a self-reloading page; the list pages and the traffic summary start with it. A page copies
// its figures inside a WithHubMonitoring callback, puts this head in front, appends its tables and
// writes the whole text in one go. The body is left open here, so each page adds the closing tags
// itself, also on its path without rows. The title goes in unescaped, twice, so pass only fixed
// texts.
std::string ListHead(const char* szTitle, int iReloadSeconds) {
  return std::string("<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>") +
         szTitle + "</title><meta http-equiv='refresh' content='" + std::to_string(iReloadSeconds) +
         "'/></head><body><h1>" + szTitle + "</h1><a href='main_menu'>Main Menu</a>";
}

// The text goes in as it stands, which suits the plain numbers passed here; other text must be
// escaped first.
std::string RightCell(const std::string& sText) { return "<td align='right'>" + sText + "</td>"; }

// Opens a table that the caller has to close. The nine columns must stay in the order of the cells
// in DeviceRow; ConnectedDevices and Search both pair the two.
const char kDevicesHeader[] =
    "<table border='1'><tr><th>IP Address</th><th>Device ID</th><th>Device Name</th><th>Version</th>"
    "<th>Received Bitrate</th><th>Received Packets</th><th>Frame Rate</th><th>Sent Bitrate</th>"
    "<th>Sent Packets</th></tr>";
// Must match the four cells of UserRow, where the sent rate comes before the received one. The
// caller closes the table.
const char kUsersHeader[] =
    "<table border='1'><tr><th>IP Address</th><th>User Name</th><th>Sent Rate</th><th>Received Rate</th></tr>";

// Needs the live hub because the frame rate is not part of the entry but asked for by device ID.
// Call it only inside a WithHubMonitoring callback, as both callers do. Address and name are
// escaped since Cell does not escape.
std::string DeviceRow(IHubMonitoring& hub, const SConnectedDeviceEntry& device) {
  return "<tr>" + Cell(admin::HTMLText(device.m_sRemoteAddress)) + Cell(std::to_string(device.m_iDeviceID)) +
         Cell(admin::HTMLText(device.m_wsName)) + Cell(admin::VersionText(device.m_dwSoftwareVersion)) +
         Cell(Bitrate(device.m_iReceivedBytes)) + Cell(std::to_string(device.m_iReceivedPackets)) +
         Cell(std::to_string(hub.GetDeviceLastFrameStartCountSummary(device.m_iDeviceID))) +
         Cell(Bitrate(device.m_iSentBytes)) + Cell(std::to_string(device.m_iSentPackets)) + "</tr>";
}

// Works from the copied entry alone, so it can also run after the hub callback has ended.
std::string UserRow(const SConnectedUserEntry& user) {
  return "<tr>" + Cell(admin::HTMLText(user.m_sRemoteAddress)) + Cell(admin::HTMLText(user.m_wsUserName)) +
         Cell(Bitrate(user.m_iSentBytes)) + Cell(Bitrate(user.m_iReceivedBytes)) + "</tr>";
}

// Builds the twelve cells in the order of the header in Connections; the organisation lands under
// "Name". With a null pWhois the organisation and country cells stay empty and the rest of the row
// is still shown.
std::string ConnectionRow(IAddressInformation* pWhois, const SConnectionEntry& connection) {
  std::string sOrganisation, sCountry;
  // Never waits: a lookup still running shows empty cells until a reload.
  if (pWhois) (void)pWhois->LookupAddress(connection.m_sAddress, 0, sOrganisation, sCountry);
  // A fixed buffer that the time span function writes into; it is cut to the text's real length
  // below, or the cell would carry trailing zero bytes.
  std::string sDuration(32, '\0');
  // Integer division by 1000000 drops the fraction: 90500000 is passed on as 90.
  const int iLength = mu::GetShortTimeSpanString(connection.m_llDuration / 1000000, &sDuration[0],
                                                 static_cast<int>(sDuration.size()));
  // Keeps the length between 0 and 31, one less than the buffer. A negative result gives an empty
  // cell, and a result of 40 is cut to 31 instead of growing the string.
  sDuration.resize(static_cast<size_t>(std::max(0, std::min(iLength, static_cast<int>(sDuration.size()) - 1))));
  // A port of 0 or below gives an empty cell rather than a misleading number.
  return "<tr>" + Cell(admin::HTMLText(connection.m_sAddress)) +
         Cell(connection.m_iPort > 0 ? std::to_string(connection.m_iPort) : std::string()) +
         Cell(admin::HTMLText(sOrganisation)) + Cell(admin::HTMLText(sCountry)) +
         Cell(admin::HTMLText(connection.m_wsType)) + Cell(admin::HTMLText(connection.m_wsSecurity)) +
         Cell(admin::HTMLText(connection.m_wsApplicationName)) + Cell(admin::HTMLText(connection.m_wsVersion)) +
         Cell(sDuration) + Cell(admin::HTMLText(connection.m_wsTitle)) + Cell(Bitrate(connection.m_iReceivedBytes)) +
         Cell(Bitrate(connection.m_iSentBytes)) + "</tr>";
}

bool WritePage(IWebServerExtContext* pContext, const std::string& sHTML) { return admin::WriteHTMLPage(pContext, sHTML); }

}  // namespace

namespace admin {

// The halving is an integer division: 0 rows give 3 seconds, 7 rows give 6 and 41 rows give 23. A
// negative count is treated as 0, so the period never falls below 3 seconds.
int ListReloadSeconds(int iRows) { return std::max(0, iRows) / 2 + 3; }

std::string Cell(const std::string& sText) { return "<td>" + sText + "</td>"; }

// Negative input counts as 0. Without that, the cast to unsigned would turn -1 into
// 18446744073709551615 and show an enormous rate.
std::string Bitrate(long long llBytes) {
  std::string sText;
  mu::GetBitrateString(static_cast<unsigned long long>(std::max(0LL, llBytes)), sText);
  return sText;
}

// Clamps negative input to 0 before the unsigned cast, for the same reason as Bitrate.
std::string ByteCount(long long llBytes) {
  std::string sText;
  mu::GetByteCountString(static_cast<unsigned long long>(std::max(0LL, llBytes)), sText);
  return sText;
}

std::string VersionText(uint32_t dwVersion) {
  char szText[20];
  snprintf(szText, sizeof(szText), "%u.%u.%u.%u", (dwVersion >> 24) & 0xFF, (dwVersion >> 16) & 0xFF,
           (dwVersion >> 8) & 0xFF, dwVersion & 0xFF);
  return szText;
}

// Leaves dLoad untouched when it returns false, so the caller must test the result before printing
// the value.
bool ServerLoadPercent(int iThreads, long long llWait, double& dLoad) {
  if (iThreads <= 0) return false;  // no thread, no available time to divide by
  // Each thread contributes one second, 1000000 microseconds, of available time.
  const double dAvailable = static_cast<double>(iThreads) * 1000000.0;
  // Load is the share of time not spent waiting: 4 threads that waited 1000000 in total give
  // 3000000 / 4000000, or 75 percent. A wait longer than the available time is held at 0 percent
  // instead of going negative.
  dLoad = std::max(0.0, dAvailable - static_cast<double>(llWait)) / dAvailable * 100.0;
  return true;
}

// Builds the rows inside the hub callback, unlike ConnectedUsers, because DeviceRow asks the hub
// for each device's frame rate.
bool ConnectedDevices(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                      IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::CD");
  std::string sHTML;
  bool bRows = false;
  const bool bHub = pExtension->WithHubMonitoring([&](IHubMonitoring& hub) {
    // The null call only counts. Devices may come or go before the filling call, so the two counts
    // can differ.
    const int iCount = hub.GetAllConnectedDevices(nullptr, 0);
    // The reload period follows this first count, while the total below shows the rows really
    // copied.
    sHTML = ListHead("Connected Devices", ListReloadSeconds(iCount));
    std::vector<SConnectedDeviceEntry> vRows;
    if (iCount > 0) {
      vRows.resize(static_cast<size_t>(iCount));
      // Cuts the array to what was filled: 5 counted and 3 filled leaves 3 rows. A larger second
      // count is held at 5, the size of the array, and a negative one becomes 0.
      vRows.resize(static_cast<size_t>(std::max(0, std::min(iCount, hub.GetAllConnectedDevices(vRows.data(), iCount)))));
    }
    // Leaves only the head in sHTML and bRows false, which leads to the "not found" ending below.
    if (vRows.empty()) return;
    bRows = true;
    sHTML += "<br/><b>Total:</b> " + std::to_string(vRows.size()) + kDevicesHeader;
    for (const SConnectedDeviceEntry& device : vRows) sHTML += DeviceRow(hub, device);
  });
  // Without a hub the callback has not set the head, so it is made here; the page then reloads
  // every 3 seconds.
  if (!bHub) sHTML = ListHead("Connected Devices", ListReloadSeconds(0));
  if (!bRows) return WritePage(pContext, sHTML + "<p>No connected devices found.</p><br/></body></html>");
  return WritePage(pContext, sHTML + "</table></body></html>");
}

// Copies the users inside the callback and builds the text after it, since UserRow needs no hub.
// Without a hub the count stays 0 and the page says that no users were found.
bool ConnectedUsers(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                    const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::CU");
  int iCount = 0;
  std::vector<SConnectedUserEntry> vRows;
  (void)pExtension->WithHubMonitoring([&](IHubMonitoring& hub) {
    iCount = hub.GetConnectedUsers(nullptr, 0);
    if (iCount <= 0) return;
    vRows.resize(static_cast<size_t>(iCount));
    // Same trimming as in ConnectedDevices: the rows never exceed the first count or what the
    // second call filled.
    vRows.resize(static_cast<size_t>(std::max(0, std::min(iCount, hub.GetConnectedUsers(vRows.data(), iCount)))));
  });
  std::string sHTML = ListHead("Connected Users", ListReloadSeconds(iCount));
  if (vRows.empty()) return WritePage(pContext, sHTML + "<p>No connected users found.</p><br/></body></html>");
  sHTML += "<br/><b>Total:</b> " + std::to_string(vRows.size()) + kUsersHeader;
  for (const SConnectedUserEntry& user : vRows) sHTML += UserRow(user);
  return WritePage(pContext, sHTML + "</table></body></html>");
}

// Takes the connections, the push statistics and the whois object in one hub callback and does all
// formatting afterwards. Without a hub the vectors stay empty and the page shows its "no
// connections" text.
bool Connections(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                 const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::Conn");
  std::vector<SConnectionEntry> vRows;
  std::vector<SFCMClientStatisticEntry> vPush;
  // Declared outside the callback because ConnectionRow still uses the object once the callback
  // has ended.
  CStickyPtr<IAddressInformation> pWhois;
  (void)pExtension->WithHubMonitoring([&](IHubMonitoring& hub) {
    vRows = FetchRows<SConnectionEntry>([&](SConnectionEntry* p, int n) { return hub.GetConnections(p, n); });
    vPush = FetchRows<SFCMClientStatisticEntry>(
        [&](SFCMClientStatisticEntry* p, int n) { return hub.GetFCMClientStatistics(p, n); });
    pWhois = hub.GetAddressInformation();
  });
  // Only the general connections set the reload period; the FCM rows do not count.
  std::string sHTML = ListHead("Connections", ListReloadSeconds(static_cast<int>(vRows.size()))) +
                      " <a href='report_connections_state'>Debug</a>";
  // The FCM table is left out altogether when there are no statistics.
  if (!vPush.empty()) {
    sHTML += "<H2>FCM Connections</H2><table border='1'><tr><th>Application</th><th>State</th><th>#Sent</th>"
             "<th>#Received</th><th>#Reconnections</th><th>#Acks</th><th>#Naks</th><th>#Receipts</th>"
             "<th>#Controls</th></tr>";
    for (const SFCMClientStatisticEntry& row : vPush) {
      // The cells must keep the order of the header: iUpstream is shown as received and
      // iLostConnections as reconnections.
      sHTML += "<tr>" + Cell(HTMLText(row.sAppName)) + Cell(HTMLText(row.sState)) + Cell(std::to_string(row.iSent)) +
               Cell(std::to_string(row.iUpstream)) + Cell(std::to_string(row.iLostConnections)) +
               Cell(std::to_string(row.iAcks)) + Cell(std::to_string(row.iNacks)) +
               Cell(std::to_string(row.iReceipts)) + Cell(std::to_string(row.iControls)) + "</tr>";
    }
    sHTML += "</table>";
  }
  // sHTML may already hold the FCM table, which therefore still appears above this message.
  if (vRows.empty()) return WritePage(pContext, sHTML + "<br/>No connections found.<br/></body></html>");
  sHTML += "<H2>General Connections</H2><b>Total:</b> " + std::to_string(vRows.size()) +
           "<table border='1'><tr><th>Address</th><th>Port</th><th>Name</th><th>Country</th><th>Type</th>"
           "<th>Security</th><th>Application</th><th>Version</th><th>Duration</th><th>Title</th>"
           "<th>Received Bitrate</th><th>Sent Bitrate</th></tr>";
  for (const SConnectionEntry& row : vRows) sHTML += ConnectionRow(pWhois.Get(), row);
  return WritePage(pContext, sHTML + "</table></body></html>");
}

// Resolves the device names while the hub is at hand and keeps them in vDevices, which runs
// parallel to vRows: the name at index i belongs to the call at index i.
bool Calls(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
           const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::Calls");
  std::vector<SUserDeviceCallEntry> vRows;
  std::vector<std::wstring> vDevices;
  (void)pExtension->WithHubMonitoring([&](IHubMonitoring& hub) {
    vRows = FetchRows<SUserDeviceCallEntry>([&](SUserDeviceCallEntry* p, int n) { return hub.GetUserDeviceCalls(p, n); });
    for (const SUserDeviceCallEntry& call : vRows) {
      // The slot is added before the lookup, so a failed lookup still takes its place and the
      // later names do not shift to other calls.
      vDevices.emplace_back();
      if (!hub.GetDeviceName(call.m_iDeviceID, vDevices.back())) vDevices.back().clear();
    }
  });
  std::string sHTML = ListHead("User Device Calls", ListReloadSeconds(static_cast<int>(vRows.size())));
  if (vRows.empty()) return WritePage(pContext, sHTML + "<br/>No calls found.<br/></body></html>");
  sHTML += "<table border='1'><tr><th>User</th><th>Device</th></tr>";
  // Indexing vDevices with i relies on the callback having added exactly one name per call.
  for (size_t i = 0; i < vRows.size(); ++i)
    sHTML += "<tr>" + Cell(HTMLText(vRows[i].m_wsUserName)) + Cell(HTMLText(vDevices[i])) + "</tr>";
  return WritePage(pContext, sHTML + "</table></body></html>");
}

bool TrafficSummary(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                    const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::TS");
  // The zeros stand in the tables when the hub callback does not run; the page is written in that
  // case too.
  long long llInBytes = 0, llInPackets = 0, llOutBytes = 0, llOutPackets = 0, llWait = 0;
  int iInRate = 0, iInPacketRate = 0, iOutRate = 0, iOutPacketRate = 0;
  int iLost = 0, iLongDelay = 0, iLongQueue = 0, iTooMany = 0, iThreads = 0, iUsed = 0, iPool = 0;
  bool bWait = false;
  (void)pExtension->WithHubMonitoring([&](IHubMonitoring& hub) {
    hub.GetReceivedSummary(llInBytes, llInPackets, iInRate, iInPacketRate);
    hub.GetSentSummary(llOutBytes, llOutPackets, iOutRate, iOutPacketRate);
    hub.GetMediaPacketLossStatistics(iLost, iLongDelay, iLongQueue, iTooMany);
    // The result is kept because a wait of 0 is a real value, meaning full load, and must be told
    // apart from having no figure.
    bWait = hub.GetLastSecondInputWaitTime(llWait);
    iThreads = hub.GetNumInputThreads();
    iUsed = hub.GetBinaryPacketsUsedPoolSize();
    iPool = hub.GetCurrentBinaryPacketsPoolSize();
  });
  // Reloads every second whatever the traffic, since there is no row count to derive a period
  // from.
  std::string sHTML = ListHead("Traffic Summary", 1);
  double dLoad = 0.0;
  char szLine[64];
  // The load line appears only with a wait time and at least one input thread; otherwise it is
  // left out instead of showing 0 percent.
  if (bWait && ServerLoadPercent(iThreads, llWait, dLoad)) {
    snprintf(szLine, sizeof(szLine), "<br/><H2>Server Load: %.1f%%</H2>", dLoad);
    sHTML += szLine;
  }
  // Avoids dividing by an empty pool. With 30 packets used of a pool of 120 the line reads 25.0%.
  if (iPool != 0) {
    snprintf(szLine, sizeof(szLine), "<br/><H2>Packets Use: %.1f%%</H2>",
             static_cast<double>(iUsed) / static_cast<double>(iPool) * 100.0);
    sHTML += szLine;
  }
  // Bitrate shows the current rates and ByteCount the running totals, so the two must not be
  // swapped although both take a number of bytes.
  sHTML += "<H2>General Traffic</H2><table border='1'><tr><th>Direction</th><th>Data Rate</th>"
           "<th>Packets Per Second</th><th>Total Data</th><th>Total #packets</th></tr>"
           "<tr><td>Received</td>" +
           Cell(Bitrate(iInRate)) + RightCell(std::to_string(iInPacketRate)) + Cell(ByteCount(llInBytes)) +
           RightCell(std::to_string(llInPackets)) + "</tr><tr><td>Sent</td>" + Cell(Bitrate(iOutRate)) +
           RightCell(std::to_string(iOutPacketRate)) + Cell(ByteCount(llOutBytes)) +
           RightCell(std::to_string(llOutPackets)) +
           "</tr></table><H2>Media Loss</H2><table border='1'><tr><th>Packets Lost</th><th>Long delay</th>"
           "<th>Long Queue</th><th>Too many packets</th></tr><tr>" +
           RightCell(std::to_string(iLost)) + RightCell(std::to_string(iLongDelay)) +
           RightCell(std::to_string(iLongQueue)) + RightCell(std::to_string(iTooMany)) + "</tr></table></body></html>";
  return WritePage(pContext, sHTML);
}

// Collects matches in two stages: entries of the access tables first, then the devices and users
// connected now. Each stage adds its sections to sHTML, and bAny records whether any section had
// rows.
bool Search(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
            const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::Search");
  std::string sText;
  std::wstring wsText;
  // The text must be present, not empty and convertible to wide characters; wsText is what all the
  // searches below use.
  if (!params.GetParam("text", sText) || sText.empty() || !FormTextToWide(sText, wsText))
    return WriteHTMLErrorPage(pContext, "Missing text to search");
  // Escaped once here and used both in the search box and in the closing line; the raw text must
  // not reach the page.
  const std::string sShown = HTMLText(sText);
  std::string sHTML = PageStart("Search Results") +
                      "<h1>Search Results</h1><center><form action='search' method='get'>"
                      "<input type='text' name='text' value='" +
                      sShown + "'/><input type='submit' value='Search'/></form></center><a href='main_menu'>Main Menu</a>";
  mu::TrimSideWhiteSpaces(wsText);
  CDeviceIDsSet setDevices;
  // The devices found here feed both FindEntries and the connected devices search, so this call
  // must come before them.
  pExtension->SearchDevices(wsText, setDevices);
  std::set<int> setUsers, setDeviceEntries, setDefaultDevices, setDefaultUsers, setUserDevices;
  CAccessPermissionTables* pTables = pExtension->GetAccessPermissionTablesPtr();
  // The rows are built from this copy. Without tables it is empty and the index sets stay empty,
  // so the table sections drop out but the live search still runs.
  const STables tables = pTables ? pTables->Copy() : STables();
  if (pTables)
    pTables->FindEntries(wsText, setDevices, setUsers, setDeviceEntries, setDefaultDevices, setDefaultUsers,
                         setUserDevices);
  bool bAny = false;
  // Adds a title, table and rows only when there are rows, and sets bAny, which picks the closing
  // line. The same sRows is reused for every section, so it must be cleared after each call.
  const auto Section = [&](const char* szTitle, const std::string& sHeader, const std::string& sRows,
                           const char* szEnd) {
    if (sRows.empty()) return;
    bAny = true;
    sHTML += std::string("<H2>") + szTitle + "</H2><br/>" + sHeader + sRows + szEnd;
  };
  std::string sRows;
  for (const int i : setUsers) {
    // FindEntries runs as a separate call after the copy was taken, so an index may lie outside
    // the copy; with 5 rows in it, index 5 is skipped. The loops below check their own tables the
    // same way.
    if (i < 0 || static_cast<size_t>(i) >= tables.m_vUserPasswordTable.size()) continue;
    // The name is needed in two encodings: HTMLText for the visible cell and LinkValue for the
    // name inside the link.
    const std::string sName = mu::WideStringToNarrow(tables.m_vUserPasswordTable[static_cast<size_t>(i)].m_wsUserName);
    sRows += "<tr>" + Cell(HTMLText(sName)) + Cell(NavigationButton("edit_user?name=" + LinkValue(sName), "Edit")) +
             Cell(NavigationButton("delete_user?name=" + LinkValue(sName), "Delete")) + "</tr>";
  }
  Section("Users", "<table border='1'><tr><th>User Name</th><th>Edit</th><th>Delete</th></tr>", sRows,
          "</table><br/>");
  sRows.clear();
  for (const int i : setDeviceEntries) {
    if (i < 0 || static_cast<size_t>(i) >= tables.m_vDevicePasswordTable.size()) continue;
    const int iDeviceID = tables.m_vDevicePasswordTable[static_cast<size_t>(i)].m_iDeviceID;
    // Declared inside the loop so that a failed lookup shows an empty name, not the one of the
    // previous device.
    std::wstring wsName;
    (void)pExtension->GetLastDeviceName(iDeviceID, wsName);
    const std::string sID = std::to_string(iDeviceID);
    sRows += "<tr>" + Cell(sID) + Cell(HTMLText(wsName)) +
             Cell(NavigationButton("edit_device?devid=" + sID, "Edit")) +
             Cell(NavigationButton("delete_device?devid=" + sID, "Delete")) + "</tr>";
  }
  Section("Devices", "<table border='1'><tr><th>Device ID</th><th>Device Name</th><th>Edit</th><th>Delete</th></tr>",
          sRows, "</table><br/>");
  sRows.clear();
  for (const int i : setDefaultDevices) {
    if (i < 0 || static_cast<size_t>(i) >= tables.m_vDefaultDeviceAccessPermissionsTable.size()) continue;
    // The row function gets the table index as well as the entry, so i must stay the position in
    // the full table, not a running number of the results.
    sRows += DefaultDeviceAccessRow(pExtension, i, tables.m_vDefaultDeviceAccessPermissionsTable[static_cast<size_t>(i)]);
  }
  Section("Default Device Access", kDefaultDeviceAccessHeader, sRows, "</table><br/>");
  sRows.clear();
  for (const int i : setDefaultUsers) {
    if (i < 0 || static_cast<size_t>(i) >= tables.m_vDefaultUserAccessPermissionsTable.size()) continue;
    sRows += DefaultUserAccessRow(i, tables.m_vDefaultUserAccessPermissionsTable[static_cast<size_t>(i)]);
  }
  Section("Default User Access", kDefaultUserAccessHeader, sRows, "</table><br/>");
  sRows.clear();
  for (const int i : setUserDevices) {
    if (i < 0 || static_cast<size_t>(i) >= tables.m_vUserDeviceAccessPermissionsTable.size()) continue;
    // Gets the whole copy besides the entry, so the row is built from the same tables as the other
    // sections.
    sRows += UserDeviceAccessRow(pExtension, tables, i, tables.m_vUserDeviceAccessPermissionsTable[static_cast<size_t>(i)],
                                 std::string());
  }
  Section("User Device Access", kUserDeviceAccessHeader, sRows, "</table><br/>");
  (void)pExtension->WithHubMonitoring([&](IHubMonitoring& hub) {
    // The live sections need the hub: DeviceRow calls it, and the fetches do too. Without a hub
    // they are left out and the table results above still stand.
    sRows.clear();
    // Looks up by the device set found earlier, not by the text.
    for (const SConnectedDeviceEntry& device : FetchRows<SConnectedDeviceEntry>([&](SConnectedDeviceEntry* p, int n) {
           return hub.GetConnectedDevices(setDevices, p, n);
         }))
      sRows += DeviceRow(hub, device);
    Section("Connected Devices", kDevicesHeader, sRows, "</table>");
    sRows.clear();
    // Users have no such set, so the hub searches them by the text itself.
    for (const SConnectedUserEntry& user : FetchRows<SConnectedUserEntry>(
             [&](SConnectedUserEntry* p, int n) { return hub.SearchConnectedUsers(wsText, p, n); }))
      sRows += UserRow(user);
    Section("Connected Users", kUsersHeader, sRows, "</table>");
  });
  sHTML += std::string(bAny ? "<p>End of search results for text: " : "<p>No results were found for text: ") +
           sShown + "</p></body></html>";
  return WritePage(pContext, sHTML);
}

// Writes the redirect first and only then schedules the disconnection with 1000 as its delay, so
// the answer is written before the work is due. The action is scheduled even if the redirect could
// not be written.
bool DisconnectRemoteClients(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                             IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::DRC");
  (void)WriteHTMLRedirectCode(pContext, 1, "main_menu");
  pExtension->ScheduleDisconnectRemoteClients(1000);
  return true;
}

// Follows the same order as DisconnectRemoteClients: answer first, then the scheduled work.
bool DisconnectAndRecoverPackets(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                                 IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::DARP");
  (void)WriteHTMLRedirectCode(pContext, 1, "main_menu");
  pExtension->ScheduleDisconnectAndRecoverPackets(1000);
  return true;
}

// Writes nothing to the response itself, and returns true whatever RestartServer reports.
bool RestartServerPage(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext*,
                       const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::RS");
  (void)pExtension->RestartServer();
  return true;
}

}  // namespace admin
