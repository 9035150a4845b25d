// The server reports and logs pages (see ReportPages.h).
#include "admin/pages/ReportPages.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>

#include "admin/AdminPages.h"
#include "admin/pages/ConnectionPages.h"
#include "admin/pages/UsersDevicesPages.h"
#include "core/FunctionState.h"
#include "core/LogRecorder.h"
#include "core/TextConversion.h"
#include "core/TransportInterfaces.h"
#include "core/WebHelpers.h"
#include "messaging/hub/HubMonitoring.h"
#include "messaging/hub/HubResources.h"
#include "recording/MediaRecorderConfiguration.h"

namespace {

// Answers requests for server reports, as plain text or as HTML tables, and edits the logging
// settings. The plain-text reports go through WriteTextReport, which owns the buffer and has a
// callback fill it; the scheduler reports share WriteSchedulerJobs and differ only in the
// scheduler they pick. The events, transfer and folder pages take rows or handles out of a hub
// callback first and build their tables afterwards. The logging form posts to SetLoggingParams,
// which checks both of its fields before it changes the recorder.
constexpr const char kPageEnd[] = "</body></html>";
constexpr const char kRefreshButton[] = "<button type='button' onclick='window.location.reload();'>Refresh</button>";

// iReloadSeconds above 0 adds a refresh line to the head.
std::string ReportPageStart(const char* szTitle, int iReloadSeconds = 0) {
  // szTitle goes into the head and the heading as markup, without escaping, so it has to be
  // constant text as it is in the calls below.
  std::string sHead =
      std::string("<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>") +
      szTitle + "</title>";
  if (iReloadSeconds > 0) sHead += "<meta http-equiv='refresh' content='" + std::to_string(iReloadSeconds) + "'/>";
  return sHead + "</head><body><p><H1>" + szTitle + "</H1><BR/></p><p><a href='main_menu'>Main Menu</a></p><br/>";
}

// A portion done (0 to 1) as a whole percentage, truncated: 0.999 is 99%.
std::string PercentText(double dPortion) {
  // Clamping before the cast keeps the result between 0 and 100: 1.7 gives "100%" and -0.2 gives
  // "0%". The argument order matters for a NaN: min passes it on, and max then keeps its first
  // argument, 0.0, because the comparison is false.
  const double dPercent = std::max(0.0, std::min(dPortion, 1.0)) * 100.0;
  return std::to_string(static_cast<int>(dPercent)) + "%";
}

// A report written into a buffer of its own, sent as plain text. No reply
// (false) when the buffer cannot be had or the report has no source.
bool WriteTextReport(IWebServerExtContext* pContext, const std::function<bool(char*, int, int&)>& fnFill) {
  // With nothrow, a failed allocation gives a null pointer and so a false return instead of an
  // exception.
  std::unique_ptr<char[]> pBuffer(new (std::nothrow) char[admin::kReportBufferSize]);
  if (!pBuffer) return false;
  pBuffer[0] = '\0';
  int iLength = 0;
  if (!fnFill(pBuffer.get(), admin::kReportBufferSize, iLength)) return false;
  // The length comes from the callback, so it is clamped before it sizes the string. A negative
  // value becomes 0, and one above kReportBufferSize, as from a writer that counts the text it had
  // to cut, is brought down to the buffer's size, so the copy stays inside the buffer.
  iLength = std::max(0, std::min(iLength, admin::kReportBufferSize));
  return admin::WriteWholeReply(pContext, "text/plain", false, std::string(pBuffer.get(), static_cast<size_t>(iLength)));
}

using FnScheduler = std::function<IScheduler*(IHubResources&)>;

// Picks the scheduler and prints its queue within one hub callback, so the pointer is not used
// after the callback has ended. The result of WithHubResources can be ignored because bFound stays
// false both when the callback does not run and when the picker returns null; either way no reply
// is written.
bool WriteSchedulerJobs(CServerAdminWebExtension* pExtension, IWebServerExtContext* pContext,
                        const FnScheduler& fnScheduler) {
  FUNC_STATE_ENTRY("SAWE::WSJ");
  return WriteTextReport(pContext, [&](char* szBuffer, int iSize, int& iLength) {
    bool bFound = false;
    (void)pExtension->WithHubResources([&](IHubResources& hub) {
      IScheduler* pScheduler = fnScheduler(hub);
      if (!pScheduler) return;
      bFound = true;
      iLength = pScheduler->PrintQueue(szBuffer, iSize);
    });
    return bFound;
  });
}

// szName is a literal and goes in as it is, while the path is escaped because folder names may
// contain characters such as "&".
std::string FolderRow(const char* szName, const std::wstring& wsPath) {
  return std::string("<tr><th>") + szName + "</th><td>" + admin::HTMLText(wsPath) + "</td></tr>";
}

}  // namespace

namespace admin {

bool ReportConnectionsState(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                            IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::RCS");
  return WriteTextReport(pContext, [&](char* szBuffer, int iSize, int& iLength) {
    // The result of WithHubResources becomes the result of the fill, so an unreachable hub gives
    // no reply, while a report of length 0 is still sent as empty text.
    return pExtension->WithHubResources(
        [&](IHubResources& hub) { iLength = hub.ReportConnectionsState(szBuffer, iSize); });
  });
}

bool ReportRecordingState(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                          IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::RRS");
  return WriteTextReport(pContext, [&](char* szBuffer, int iSize, int& iLength) {
    // The hub writes straight into the reply's buffer and is given iSize as the bound. The length
    // it returns is clamped later by WriteTextReport.
    return pExtension->WithHubResources(
        [&](IHubResources& hub) { iLength = hub.ReportRecordingState(szBuffer, iSize); });
  });
}

bool ReportMainSchedulerJobs(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                             IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  return WriteSchedulerJobs(pExtension, pContext, [](IHubResources& hub) { return hub.GetScheduler(); });
}

bool ReportStorageSchedulerJobs(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                                IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  return WriteSchedulerJobs(pExtension, pContext,
                            [](IHubResources& hub) { return hub.GetLocalStorageScheduler(); });
}

bool ReportSendingSchedulerJobs(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                                IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  // Without a sending thread its jobs run on the main scheduler.
  return WriteSchedulerJobs(pExtension, pContext, [](IHubResources& hub) { return hub.GetSendingScheduler(); });
}

bool LatestLogMessages(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                       IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::LLM");
  CLogRecorder* pRecorder = pExtension->GetLogRecorder();
  if (!pRecorder) return WriteHTMLErrorPage(pContext, "No log recorder");
  std::string sHTML = ReportPageStart("Latest Log Messages") + kRefreshButton;
  // The room in the write queue bounds the log table, and the closing tags have to fit as well, so
  // their 14 characters are taken off first; sizeof also counts the terminating zero, hence the -
  // 1. With 10000 bytes of room the limit is 9986.
  const int iRoom = pContext->GetAvailableWriteQueueLength();
  // No room known: the table is bounded like a report.
  const int iLimit = (iRoom > 0 ? iRoom : kReportBufferSize) - static_cast<int>(sizeof(kPageEnd) - 1);
  // With less room than the closing tags need, the limit would be negative, so it is raised to 0.
  pRecorder->AppendHTMLTable(sHTML, std::max(0, iLimit));
  return WriteHTMLPage(pContext, sHTML + kPageEnd);
}

bool ConfigureLogging(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                      IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::CL");
  CLogRecorder* pRecorder = pExtension->GetLogRecorder();
  if (!pRecorder) return WriteHTMLErrorPage(pContext, "No log recorder");
  const wchar_t* wszCurrent = SLoggingParameters::GetLogSeverityName(pRecorder->m_iLogSeverity);
  // An index without a name gives a null pointer, which must not reach the conversion; the hidden
  // field is then empty.
  const std::string sCurrent = wszCurrent ? mu::WideStringToNarrow(wszCurrent) : std::string();
  // The select has no name, so only the hidden severity field is posted. It starts with the
  // current name and is overwritten by the select's script, so applying without a new choice sends
  // the current severity back. The severity travels as its name, and SetLoggingParams turns it
  // into an index again.
  std::string sHTML = PageStart("Configure Logging") +
                      "<h1>Configure Logging</h1><a href='main_menu'>Main Menu</a>"
                      "<form action='set_logging_params' method='post'>"
                      "<input type='hidden' name='severity' id='severity' value='" + HTMLText(sCurrent) +
                      "'/><table><tr><td>Maximal number of messages:</td><td><input type='text' name='msgnum' "
                      "value='" + std::to_string(pRecorder->m_iMaxNumberOfLogMessages) +
                      "'/></td></tr><tr><td>Minimal Log Severity:</td><td>"
                      "<select onchange='severity.value = this.options[this.selectedIndex].value;'>";
  // The names are read from index 0 up to the first null, so an added severity appears without a
  // change here, but a gap in the numbering would hide the names after it.
  for (int i = 0; SLoggingParameters::GetLogSeverityName(i); ++i) {
    const std::string sName = HTMLText(std::wstring(SLoggingParameters::GetLogSeverityName(i)));
    sHTML += "<option value='" + sName + "'" + (i == pRecorder->m_iLogSeverity ? " selected='true'" : "") + ">" +
             sName + "</option>";
  }
  sHTML += "</select></td></tr></table><input type='submit' value='Apply'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool SetLoggingParams(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                      IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, const void* pBody,
                      int iLength) {
  FUNC_STATE_ENTRY("SAWE::SLP");
  CLogRecorder* pRecorder = pExtension->GetLogRecorder();
  if (!pRecorder) return WriteHTMLErrorPage(pContext, "No log recorder");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sNumber, sSeverity;
  if (!form.GetParam("msgnum", sNumber)) return WriteHTMLErrorPage(pContext, "Missing number of messages");
  if (!form.GetParam("severity", sSeverity)) return WriteHTMLErrorPage(pContext, "Missing severity");
  // Text without leading digits gives 0, which the range test refuses together with negative
  // numbers.
  const long lNumber = strtol(sNumber.c_str(), nullptr, 10);
  // Beyond an int the count would wrap to a negative "keep all".
  if (lNumber <= 0 || lNumber > 0x7FFFFFFFL) return WriteHTMLErrorPage(pContext, "Invalid number of messages");
  std::wstring wsSeverity;
  // Text that cannot be converted is given -1 here, so it gets the same error page as a name for
  // which the lookup returns a negative index.
  const int iSeverity = FormTextToWide(sSeverity, wsSeverity) ? SLoggingParameters::GetLogSeverityIndex(wsSeverity.c_str()) : -1;
  if (iSeverity < 0) return WriteHTMLErrorPage(pContext, "Invalid severity value");
  // Both fields have passed their checks by now, so a bad number cannot leave a changed severity
  // behind. The severity goes to two places: the setter takes it as an enum value, and
  // m_iLogSeverity holds the index that ConfigureLogging reads to mark the current choice.
  pRecorder->SetLowestLogSeverity(static_cast<IBaseLogger::Severity>(iSeverity));
  pRecorder->m_iLogSeverity = iSeverity;
  pRecorder->m_iMaxNumberOfLogMessages = static_cast<int>(lNumber);
  // The recorder already holds the new values here, so a failed save changes the reply but does
  // not restore the old ones.
  if (!pExtension->SaveSettings()) return WriteHTMLErrorPage(pContext, "Settings could not be saved");
  return WriteHTMLRedirectCode(pContext, 0, "main_menu");
}

bool LatestEvents(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                  const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::LE");
  // The handle is fetched inside the hub callback and read after it, so the page is not built
  // within the callback. It stays empty when the hub cannot be reached, which leads to the same
  // error page as a hub without a history.
  CStickyPtr<IRecordingHistory> pHistory;
  (void)pExtension->WithHubResources([&](IHubResources& hub) { pHistory = hub.GetEventsHistory(); });
  if (!pHistory) return WriteHTMLErrorPage(pContext, "No events histor");
  std::string sHTML = ReportPageStart("Latest Events") + kRefreshButton;
  const int iCount = pHistory->GetKeptEventsCount();
  if (iCount <= 0) return WriteHTMLPage(pContext, sHTML + "<p>No events listed.</p><br/>" + kPageEnd);
  int iFirst = 0, iEnd = 0;
  // The paging block is added above the table and sets the range of events to show; iFirst is
  // included and iEnd is not.
  mu::AddHTMLPagingBlock(sHTML, params, "latest_events", kEventsPageSize, iCount, iFirst, iEnd);
  sHTML += "<table border='1'><tr><th>Time</th><th>Device</th><th>Type</th><th>Index</th><th>Value</th></tr>";
  for (int i = iFirst; i < iEnd; ++i) {
    int iSequence = 0;
    // Fresh strings for each row keep one event's texts out of the next. The sequence number and
    // the comment are received only because GetKeptEvent hands them out; they have no column.
    std::wstring wsTime, wsType, wsDevice, wsIndex, wsValue, wsComment;
    // The count was read before the loop, so a refused index ends the table early, and the page is
    // still sent with the rows gathered so far.
    if (!pHistory->GetKeptEvent(i, iSequence, wsTime, wsType, wsDevice, wsIndex, wsValue, wsComment)) break;
    sHTML += "<tr><td>" + HTMLText(wsTime) + "</td><td>" + HTMLText(wsDevice) + "</td><td>" + HTMLText(wsType) +
             "</td><td>" + HTMLText(wsIndex) + "</td><td>" + HTMLText(wsValue) + "</td></tr>";
  }
  return WriteHTMLPage(pContext, sHTML + "</table>" + kPageEnd);
}

bool FileUploads(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                 const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::FU");
  std::vector<SFileUploadEntry> vRows;
  (void)pExtension->WithHubResources([&](IHubResources& hub) {
    // The rows are copied into vRows so that the table can be built after the hub callback has
    // ended. When the hub cannot be reached, vRows stays empty and the page says that there are no
    // uploads.
    vRows = FetchRows<SFileUploadEntry>([&](SFileUploadEntry* p, int n) { return hub.GetFileUploadsSummary(p, n); });
  });
  // The rows have to be fetched before the head is written, because the reload time in the head
  // depends on how many there are.
  std::string sHTML = ReportPageStart("File Uploads", ListReloadSeconds(static_cast<int>(vRows.size())));
  if (vRows.empty()) return WriteHTMLPage(pContext, sHTML + "<p>No file uploads found.</p><br/>" + kPageEnd);
  sHTML += "<table border='1'><tr><th>IP Address</th><th>File Path</th><th>Progress</th><th>Rate</th>"
           "<th>Packets/second</th><th>Sent Size</th><th>Sent Packets</th><th>Status</th><th>Idle Time</th></tr>";
  for (const SFileUploadEntry& row : vRows) {
    // Texts from the entry pass through HTMLText, while numbers formatted here need no escaping.
    // The idle time is divided by 1000000 to give whole seconds, truncated: 2500000 shows as "2
    // sec".
    sHTML += "<tr>" + Cell(HTMLText(row.m_sPeerAddress)) + Cell(HTMLText(row.m_wsPath)) +
             Cell(PercentText(row.m_dPortionDone)) + Cell(Bitrate(row.m_iPeriodBytes)) +
             Cell(std::to_string(row.m_iPeriodItems)) + Cell(ByteCount(row.m_llTotalBytes)) +
             Cell(std::to_string(row.m_llTotalItems)) + Cell(HTMLText(row.m_sState)) +
             Cell(std::to_string(row.m_ullMaxIdleTime / 1000000ULL) + " sec") + "</tr>";
  }
  return WriteHTMLPage(pContext, sHTML + "</table>" + kPageEnd);
}

bool FileDownloads(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                   const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::FD");
  std::vector<SFileDownloadEntry> vRows;
  (void)pExtension->WithHubResources([&](IHubResources& hub) {
    vRows = FetchRows<SFileDownloadEntry>(
        [&](SFileDownloadEntry* p, int n) { return hub.GetFileDownloadsSummary(p, n); });
  });
  std::string sHTML = ReportPageStart("File Downloads", ListReloadSeconds(static_cast<int>(vRows.size())));
  if (vRows.empty()) return WriteHTMLPage(pContext, sHTML + "<p>No file downloads found.</p><br/>" + kPageEnd);
  // A device source by its name, "Device <id>" while it has none.
  std::vector<std::string> vSources;
  (void)pExtension->WithHubMonitoring([&](IHubMonitoring& hub) {
    // Each row pushes exactly one source, in order, so vSources[i] belongs to vRows[i]. A device
    // ID of 0 marks a source that is shown by its peer address. The texts are escaped as they are
    // stored.
    for (const SFileDownloadEntry& row : vRows) {
      std::wstring wsName;
      if (row.m_iDeviceID == 0)
        vSources.push_back(HTMLText(row.m_sPeerAddress));
      else if (hub.GetDeviceName(row.m_iDeviceID, wsName) && !wsName.empty())
        vSources.push_back(HTMLText(wsName));
      else
        vSources.push_back("Device " + std::to_string(row.m_iDeviceID));
    }
  });
  // When the monitoring callback does not run, vSources is still empty; the resize then gives each
  // row a blank source, so that indexing below stays in range. After a normal run the sizes
  // already match and nothing changes.
  vSources.resize(vRows.size());
  sHTML += "<table border='1'><tr><th>Source</th><th>File Path</th><th>Progress</th><th>Rate</th>"
           "<th>Packets/second</th><th>Received Size</th><th>Received Packets</th></tr>";
  for (size_t i = 0; i < vRows.size(); ++i) {
    const SFileDownloadEntry& row = vRows[i];
    // The source is not escaped again here: a second pass would turn an "&amp;" into visible text.
    sHTML += "<tr>" + Cell(vSources[i]) + Cell(HTMLText(row.m_wsPath)) + Cell(PercentText(row.m_dPortionDone)) +
             Cell(Bitrate(row.m_iPeriodBytes)) + Cell(std::to_string(row.m_iPeriodItems)) +
             Cell(ByteCount(row.m_llTotalBytes)) + Cell(std::to_string(row.m_llTotalItems)) + "</tr>";
  }
  return WriteHTMLPage(pContext, sHTML + "</table>" + kPageEnd);
}

bool FilesAndFolders(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                     IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::FAF");
  std::wstring wsRecordings, wsDownloads, wsUpdates;
  // Without a recorder configuration both paths stay empty, and their rows are shown with blank
  // cells.
  if (CMediaRecorderConfiguration* pConfig = pExtension->GetMediaRecorderConfigPtr()) {
    wsRecordings = pConfig->GetRootDir(FTC_RECORDING);
    wsDownloads = pConfig->GetRootDir(FTC_DOWNLOADS);
  }
  // If the hub cannot be reached, the events row is left out because the handle is empty, while
  // the software updates row remains with a blank cell.
  CStickyPtr<IRecordingHistory> pEvents;
  (void)pExtension->WithHubResources([&](IHubResources& hub) {
    wsUpdates = hub.GetFileTransferCategoryRootDirectory(FTC_SOFTWARE_UPDATE);
    pEvents = hub.GetEventsHistory();
  });
  // Nothing in the unit sets the data-folder texts: their cells stay empty.
  const std::string sHTML = ReportPageStart("Files And Folders") + "<table border='1'>" +
                            FolderRow("Data Folder", L"") + FolderRow("Old Data Folder", L"") +
                            FolderRow("Parameters File", L"") + FolderRow("Parameters Backup File", L"") +
                            FolderRow("Recordings", wsRecordings) + FolderRow("Downloads", wsDownloads) +
                            FolderRow("Software Updates", wsUpdates) +
                            (pEvents ? FolderRow("Events History", pEvents->GetFolder()) : std::string()) +
                            FolderRow("Users", pExtension->GetUsersFolder()) + "</table>" + kPageEnd;
  return WriteHTMLPage(pContext, sHTML);
}

bool InternetProtocol(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                      IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::IP");
  INetworkConnectionsProvider* pProvider = pExtension->GetConnectionsProvider();
  if (!pProvider) return WriteHTMLErrorPage(pContext, "No network information");
  std::string sHTML = ReportPageStart("Network Information");
  // Room for one address as text; the longest IPv6 form needs 46 bytes with its terminator.
  char szAddress[64] = {};
  // Index 0 is tried first to choose between the table and the message. The loop then starts at 0
  // again, so this address is listed too.
  if (pProvider->GetLocalIPAddress(0, szAddress)) {
    sHTML += "<table border='1'><tr><th>Address</th></tr>";
    // The first index that is refused ends the list, and the limit of 1024 ends the loop even if
    // the provider keeps answering.
    for (int i = 0; i < 1024 && pProvider->GetLocalIPAddress(i, szAddress); ++i)
      sHTML += "<tr><td>" + HTMLText(std::string(szAddress)) + "</td></tr>";
    sHTML += "</table><br/>";
  } else {
    sHTML += "<p>No local addresses list</p><br/>";
  }
  INetworkInterfaces* pInterfaces = pProvider->GetNetworkInterfaces();
  // The address part is already in sHTML, so a missing interfaces object or an empty row list adds
  // its message below the addresses and still sends the page.
  if (!pInterfaces) return WriteHTMLPage(pContext, sHTML + "<p>No network interfaces information</p><br/>" + kPageEnd);
  const std::vector<SInterfaceAddressRow> vRows = pInterfaces->GetAddressRows();
  if (vRows.empty()) return WriteHTMLPage(pContext, sHTML + "<p>No network interfaces found</p><br/>" + kPageEnd);
  sHTML += "<table border='1'><tr><th>Name</th><th>Priority</th><th>Address</th></tr>";
  for (const SInterfaceAddressRow& row : vRows) {
    sHTML += "<tr><td>" + HTMLText(row.m_wsName) + "</td><td>" + std::to_string(row.m_iPriority) + "</td><td>" +
             HTMLText(row.m_sAddress) + "</td></tr>";
  }
  return WriteHTMLPage(pContext, sHTML + "</table>" + kPageEnd);
}

}  // namespace admin
