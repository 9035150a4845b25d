// The storage management pages (see StorageManagementWebExtension.h).
#include "recording/StorageManagementWebExtension.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/DailyDebugLog.h"
#include "core/FunctionState.h"
#include "core/SystemActions.h"
#include "core/TextHelpers.h"
#include "core/TextLogger.h"
#include "core/WebHelpers.h"
#include "core/XmlWriter.h"

using namespace storage;

namespace {

// Ends inside an open title element, so the caller has to add the title text and close both title
// and head. WriteMainPage does this with its first append.
const char kHtmlHead[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>";
// Unlike kHtmlHead this one is finished up to an open body, so it can be followed directly by page
// content. The selection page and the Busy reply both build on it.
const char kFormTitleHead[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"
    "<title>File System Format</title></head><body>";
// The same word is written out literally in the hidden field of the selection form and in the stop
// link. Changing it here alone would make HasValidToken refuse both.
const char kTokenField[] = "token";

std::string Escaped(const std::string& s) {
  std::string sOut = s;
  mu::EscapeXML(sOut);
  return sOut;
}

// The whole value as a decimal number of at most four digits; -1 when it is
// absent or anything else.
int SmallIndexParam(const CURLParamsMap& params, const char* szName) {
  // The four-character cap keeps the result at 9999 or less, so the sum below cannot overflow.
  // Signs and spaces are refused as non-digits. "12" runs 0, 1, 12 and returns 12; "0001" returns
  // 1; "+1" and "12345" return -1, which the callers' range checks then reject.
  std::string sValue;
  if (!params.GetParam(szName, sValue) || sValue.empty() || sValue.size() > 4) return -1;
  int iValue = 0;
  for (char c : sValue) {
    if (c < '0' || c > '9') return -1;
    iValue = iValue * 10 + (c - '0');
  }
  return iValue;
}

// Compares without stopping at the first difference.
bool SameToken(const std::string& sA, const std::string& sB) {
  // Only a difference in length ends the comparison early. For equal lengths the XOR of each byte
  // pair is gathered into uDiff, and a bit once set is never cleared: 'a' against 'c' leaves 0x02,
  // so the result is false whatever follows.
  if (sA.size() != sB.size()) return false;
  unsigned char uDiff = 0;
  for (size_t i = 0; i < sA.size(); ++i) uDiff |= static_cast<unsigned char>(sA[i] ^ sB[i]);
  return uDiff == 0;
}

void WriteHtml(IWebServerExtContext* pContext, const std::string& sPage) {
  (void)mu::WriteHttpContent("text/html", false, sPage.data(), static_cast<int>(sPage.size()), pContext);
}

// Builds one table row with a header cell and the given data cells. Texts go in exactly as passed,
// so anything read from the system must be escaped by the caller, as WriteMainPage does for mount
// points and file system types.
void AppendCells(std::string& sPage, const char* szName, std::initializer_list<std::string> cells) {
  sPage += "<tr><th>";
  sPage += szName;
  sPage += "</th><td>";
  bool bFirst = true;
  for (const std::string& sCell : cells) {
    if (!bFirst) sPage += "</td><td>";
    sPage += sCell;
    bFirst = false;
  }
  sPage += "</td></tr>";
}

}  // namespace

// The job object is bound to this instance and to its run and abort callbacks, which is why the
// destructor has to take it out of the scheduler before the members go away.
CStorageManagementWebExtension::CStorageManagementWebExtension(ISchedulerClock* pClock)
    : CTrackExtProcess(pClock),
      m_FormatTask(this, &CStorageManagementWebExtension::TimeToFormatStorage,
                   &CStorageManagementWebExtension::AbortStorageFormat),
      m_pOutputBuffer(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>()) {
  (void)m_pOutputBuffer->SetBufferSize(OUTPUT_BUFFER_SIZE);
}

CStorageManagementWebExtension::~CStorageManagementWebExtension() {
  // The scheduler pointer is copied under the lock but used outside it, because the abort callback
  // takes m_mtxOutput itself. The order matters: first the queued job is removed, then process
  // tracking stops, and only then is a page that is still held ended and the references dropped.
  CStickyPtr<IScheduler> pScheduler;
  {
    CMutexProtection lock(m_mtxOutput);
    pScheduler = m_pScheduler;
  }
  // A queued job would call a freed object; its abort ends the page.
  if (pScheduler) (void)pScheduler->RemoveTask(&m_FormatTask, nullptr);
  StopTracking();
  {
    CMutexProtection lock(m_mtxOutput);
    if (m_pPageContext) WriteLastChunk_Unprotected();
    m_pScheduler.Reset();
    m_pHub.Reset();
  }
  ReleaseDroppedPage();
}

void CStorageManagementWebExtension::SetMessagingProtocol(IStorageManagementHub* pHub) {
  // Requests and the job copy m_pHub under this same lock and work on their copy, so replacing the
  // hub here does not pull it from under a call in progress.
  CMutexProtection lock(m_mtxOutput);
  m_pHub.Reset(pHub);
}

void CStorageManagementWebExtension::GetPrintableByteSize(unsigned long long ullSize, std::string& sText) {
  // The marker for an unknown size has to be caught first, otherwise it would be printed as if it
  // were a real byte count.
  if (ullSize == SIZE_UNKNOWN) {
    sText = "-";
    return;
  }
  mu::GetByteCountString(ullSize, sText);
}

// ---- Requests ----------------------------------------------------------------------

bool CStorageManagementWebExtension::Get(IWebServerExtContext* pContext, const char* szPath, bool) {
  FUNC_STATE_ENTRY("SMWE::Get");
  std::string sPath;
  CURLParamsMap params;
  mu::ParseRequestObject(szPath, sPath, params);
  if (sPath == "/") {
    (void)mu::WriteHTMLRedirectCode(pContext, 0, "main_page");
  } else if (sPath == "/main_page") {
    WriteMainPage(pContext);
  } else if (sPath == "/format_selection") {
    WriteSelectionPage(pContext);
  } else if (sPath == "/stop_format") {
    // Stopping changes state although it arrives as a GET, so it needs the same token as the
    // format form. Without this check a mere link to the path would end a running format.
    if (!HasValidToken(pContext, params)) {
      static const char kForbidden[] = "Invalid or missing form token.";
      (void)mu::WriteHttpContent(403, "Forbidden", "text/plain", false, kForbidden, sizeof(kForbidden) - 1,
                                 pContext);
      // A refused request still counts as handled, since the 403 has been written. False is kept
      // for paths this extension does not know.
      return true;
    }
    (void)Terminate(false);
    (void)mu::WriteHTMLRedirectCode(pContext, 1, "main_page");
  } else {
    return false;
  }
  return true;
}

bool CStorageManagementWebExtension::Post(IWebServerExtContext* pContext, const char* szPath, const void* pBody,
                                          int iLength) {
  FUNC_STATE_ENTRY("SMWE::Post");
  std::string sPath;
  CURLParamsMap query;
  mu::ParseRequestObject(szPath, sPath, query);
  // Formatting can be started only through this path and only by POST; Get does not know it. The
  // parameters parsed from the URL are not passed on: device, file system and token are read from
  // the body alone.
  if (sPath != "/do_format") return false;
  HandleFormatRequest(pContext, pBody, iLength);
  return true;
}

std::string CStorageManagementWebExtension::GetPageToken(IWebServerExtContext* pContext) {
  // With no front set the token is empty, and HasValidToken refuses an empty expected token. Pages
  // can then still be viewed, but neither a format nor a stop is accepted.
  IStorageWebFront* pFront = m_pFront.load();
  return pFront ? pFront->GetAntiForgeryToken(pContext) : std::string();
}

bool CStorageManagementWebExtension::HasValidToken(IWebServerExtContext* pContext, const CURLParamsMap& params) {
  // Another site's page may not start a format, whatever it sends.
  if (pContext->IsCrossSiteRequest()) return false;
  // The emptiness test below is essential: a request without a session has an empty expected
  // token, and an empty given one would otherwise compare as equal.
  const std::string sExpected = GetPageToken(pContext);
  std::string sGiven;
  if (sExpected.empty() || !params.GetParam(kTokenField, sGiven)) return false;
  return SameToken(sGiven, sExpected);
}

void CStorageManagementWebExtension::HandleFormatRequest(IWebServerExtContext* pContext, const void* pBody,
                                                         int iLength) {
  FUNC_STATE_ENTRY("SMWE::HFR");
  SStorageStatus status;
  CStickyPtr<IStorageManagementHub> pHub;
  {
    CMutexProtection lock(m_mtxOutput);
    pHub = m_pHub;
  }
  // The devices are examined anew for this request instead of relying on what the selection page
  // showed, because a device or utility may have disappeared since that page was loaded.
  status.Update(pHub.Get());
  CURLParamsMap params;
  if (pBody && iLength > 0) params.FromBuffer(static_cast<const char*>(pBody), iLength);
  if (!HasValidToken(pContext, params)) {
    static const char kForbidden[] = "Invalid or missing form token.";
    (void)mu::WriteHttpContent(403, "Forbidden", "text/plain", false, kForbidden, sizeof(kForbidden) - 1, pContext);
    return;
  }
  const int iDevice = SmallIndexParam(params, "device");
  const int iFileSystem = SmallIndexParam(params, "fs");
  // The range tests must stay ahead of the array access and the HasFormatter call, as
  // short-circuit evaluation is what keeps a bad index out of them. A missing or malformed
  // parameter arrives as -1 and fails at the first comparison.
  const bool bValid = iDevice >= 0 && iDevice < STORAGE_DEVICES_COUNT &&
                      status.m_aDevices[iDevice].m_eState != SMS_NOT_FOUND && iFileSystem >= 0 &&
                      iFileSystem < FILE_SYSTEMS_COUNT && status.HasFormatter(iFileSystem);
  if (!bValid) {
    static const char kInvalid[] = "Invalid parameters.";
    (void)mu::WriteHttpContent(400, "Bad Request", "text/plain", false, kInvalid, sizeof(kInvalid) - 1, pContext);
    return;
  }
  // Nothing has been written to the connection so far, so a refusal can still be answered with an
  // ordinary page. After success the reply belongs to the chunked output of the job.
  if (!ScheduleDeviceFormatNow(pContext, iDevice, iFileSystem)) {
    WriteHtml(pContext, std::string(kFormTitleHead) +
                            "<H1>Busy.</H1><BR/>Please wait for the process to complete.<br/></body></html>");
    return;
  }
  static const char kChunkedHeader[] =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/html\r\n"
      "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
      "Pragma: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n"
      "\r\n";
  // Written under the lock, so no chunk of the job can come before it.
  CMutexProtection lock(m_mtxOutput);
  // The job may already have ended or aborted and given up the page between scheduling and this
  // lock, so the header goes out only if this context is still the held one. A Write result of 0
  // means failure and drops the page, while the scheduled format goes on.
  if (m_pPageContext.Get() == pContext && pContext->Write(kChunkedHeader, sizeof(kChunkedHeader) - 1) == 0)
    DropPage_Unprotected();
}

// ---- Pages ----------------------------------------------------------------------------

void CStorageManagementWebExtension::WriteMainPage(IWebServerExtContext* pContext) {
  FUNC_STATE_ENTRY("SMWE::WMP");
  SStorageStatus status;
  CStickyPtr<IStorageManagementHub> pHub;
  {
    CMutexProtection lock(m_mtxOutput);
    pHub = m_pHub;
  }
  status.Update(pHub.Get());
  std::string sPage = kHtmlHead;
  sPage +=
      "Storage Management</title></head><body><H1>Storage Management</H1><BR/><BR/>"
      "<H2>Status of known file system devices</H2><BR/><table border=1><tr><th>Name</th><th>Status</th>"
      "<th>Mount Point</th><th>File System Type</th><th>Device Size</th><th>File System Size</th>"
      "<th>Used Size</th><th>Free Size</th></tr>";
  bool bAnyDevice = false;
  for (int i = 0; i < STORAGE_DEVICES_COUNT; ++i) {
    const SStorageDeviceStatus& device = status.m_aDevices[i];
    // One device in any state other than not found is enough to offer the format link further
    // down, provided a format utility exists too.
    if (device.m_eState != SMS_NOT_FOUND) bAnyDevice = true;
    std::string sDeviceSize, sFsSize, sUsed, sFree;
    GetPrintableByteSize(device.m_ullDeviceSize, sDeviceSize);
    GetPrintableByteSize(device.m_ullFileSystemSize, sFsSize);
    GetPrintableByteSize(device.m_ullUsedSize, sUsed);
    GetPrintableByteSize(device.m_ullFreeSize, sFree);
    AppendCells(sPage, g_StorageDevices[i].m_szDisplayName,
                {GetMountStateText(device.m_eState), Escaped(device.m_sMountPoint),
                 Escaped(device.m_sFileSystemType), sDeviceSize, sFsSize, sUsed, sFree});
  }
  sPage +=
      "</table><br/><BR/><H2>Status of known file system format utilities</H2><BR/><table border=1>"
      "<tr><th>File System Type</th><th>Status</th></tr>";
  AppendCells(sPage, "Ext4", {status.m_bHasExt4Formatter ? "found" : "not found"});
  AppendCells(sPage, "Fat32", {status.m_bHasVolFormat ? "found" : "not found"});
  sPage += "</table><br/>";
  // Both tests are needed because page and job can end in either order. A closed browser leaves
  // the job active without a page, and a finished job can leave a page that is still receiving
  // buffered output.
  if (IsFormatPageHeld() || IsFormatActive()) {
    // The stage is read once, so the text shown and the decision about the Stop button agree even
    // if the job moves on meanwhile.
    const char* szStage = GetProcessStage();
    sPage += "<b>Format process is running! Stage = ";
    sPage += szStage;
    sPage += "</b>.<br/>Please wait for the process to complete.<br/>";
    // Stopping is offered only while the external utility is due to run. The text must match the
    // one RunFormat passes to SetStage just before StartTracking, otherwise the button never
    // appears.
    if (std::strcmp(szStage, "run utility") == 0) {
      std::string sLink = "stop_format?token=";
      std::string sToken = GetPageToken(pContext);
      // The token is encoded twice for two layers: first for the URL, then, together with the
      // whole link, for the HTML attribute that holds the script.
      mu::EncodeURL(sToken);
      sLink += sToken;
      sPage += "<input type='button' value='Stop!' onclick=\"window.location='" + Escaped(sLink) + "'\"/><br/>";
    }
  } else if (bAnyDevice && (status.m_bHasExt4Formatter || status.m_bHasVolFormat)) {
    sPage += "<a href='format_selection'>File System Format</a><br/>";
  } else {
    sPage += "Unable to perform storage format due to missing devices and/or utilities.<br/>";
  }
  sPage += "</body></html>";
  WriteHtml(pContext, sPage);
}

void CStorageManagementWebExtension::WriteSelectionPage(IWebServerExtContext* pContext) {
  FUNC_STATE_ENTRY("SMWE::WSP");
  SStorageStatus status;
  CStickyPtr<IStorageManagementHub> pHub;
  {
    CMutexProtection lock(m_mtxOutput);
    pHub = m_pHub;
  }
  status.Update(pHub.Get());
  std::string sPage = kFormTitleHead;
  sPage +=
      "<H1>File System Format</H1><BR/><form method='post' action='do_format' onsubmit=\"return "
      "confirm('Please confirm this irreversible storage format action.');\">";
  sPage += "<input type='hidden' name='token' value='" + Escaped(GetPageToken(pContext)) + "'/>";
  sPage += "<table><tr><th>Device:</th><td><select name='device'>";
  for (int i = 0; i < STORAGE_DEVICES_COUNT; ++i) {
    if (status.m_aDevices[i].m_eState == SMS_NOT_FOUND) continue;
    // The option value is the index into g_StorageDevices, which HandleFormatRequest reads back as
    // the device. Skipped devices leave gaps: if only entries 0 and 2 are present, the values are
    // 0 and 2, not 0 and 1.
    sPage += "<option value='" + std::to_string(i) + "'>" + g_StorageDevices[i].m_szDisplayName + "</option>";
  }
  sPage += "</select></td></tr><tr><th>File System:</th><td><select name='fs'>";
  // These values come back as the index used with HasFormatter and g_FileSystems, so 0 and 1 must
  // stay in step with the order of that table.
  if (status.m_bHasExt4Formatter) sPage += "<option value='0'>Ext4</option>";
  if (status.m_bHasVolFormat) sPage += "<option value='1'>Fat32</option>";
  sPage +=
      "</select></td></tr><table><br/><u>Guidelines</u><br/><ul>"
      "<li>Format internal partition 4 in Ext4 format.</li>"
      "<li>Format SD card, either volume or partition 1, in Fat32 format.</li>"
      "<li>Format USB storage, either volume or partition 1, in Fat32 format.</li>"
      "<li>Format USB storage partition 1 in Ext4 format for Linux hosts.</li></ul><br/>"
      "<input type='submit' value='Format Now!'/></form></body></html>";
  WriteHtml(pContext, sPage);
}

// ---- Scheduling and the job ---------------------------------------------------------

bool CStorageManagementWebExtension::ScheduleDeviceFormatNow(IWebServerExtContext* pContext, int iDevice,
                                                            int iFileSystem) {
  FUNC_STATE_ENTRY("SMWE::SDFN");
  if (!pContext) return false;
  // The lock is held from the busy test until the scheduler has taken the job. Two requests
  // therefore cannot both claim the place, and the job, which clears m_pScheduler under this lock
  // when it ends, cannot do so before it is set below.
  CMutexProtection lock(m_mtxOutput);
  // A format whose page went away still runs: it keeps the place.
  if (!m_pHub || m_pPageContext || m_bFormatActive.load()) return false;
  IScheduler* pScheduler = m_pHub->GetLocalStorageScheduler();
  if (!pScheduler) return false;
  // Starting as not awaited sends early output of the job to the buffer rather than straight to
  // the connection, where it could overtake the reply header.
  m_bOutputAwaited = false;
  m_iDeviceIndex = iDevice;
  m_iFileSystemIndex = iFileSystem;
  m_pOutputBuffer->Reset();
  m_pPageContext.Reset(pContext);
  m_bPageHeld.store(true);
  // The connection's slot tells when the connection ends under the page.
  ++m_uPageSerial;
  // Zero is skipped when the counter wraps, so a stored serial can be told from an empty slot.
  if (m_uPageSerial == 0) ++m_uPageSerial;
  if (IStorageWebFront* pFront = m_pFront.load()) {
    if (void** ppSlot = pFront->GetPrivateDataSlot(pContext, this))
      *ppSlot = reinterpret_cast<void*>(m_uPageSerial);
  }
  SetStage("scheduled");
  // Set before Schedule, because the job clears it at its end; setting it afterwards could leave
  // it on for good.
  m_bFormatActive.store(true);
  if (pScheduler->Schedule(FORMAT_DELAY_US, "format storage", &m_FormatTask, nullptr, nullptr, nullptr, 0)) {
    m_pScheduler.Reset(pScheduler);
    return true;
  }
  // Undoes the claim made above so that a later request can try again. The lock is given up before
  // ReleaseDroppedPage, since letting go of the context may end the connection.
  SetStage("schedule failure");
  m_bFormatActive.store(false);
  m_iDeviceIndex = m_iFileSystemIndex = -1;
  DropPage_Unprotected();
  lock.Unlock();
  ReleaseDroppedPage();
  return false;
}

void CStorageManagementWebExtension::AbortStorageFormat(IScheduler*, void*, int) {
  // The job will not run: its page is ended so that it does not stay held.
  {
    CMutexProtection lock(m_mtxOutput);
    m_iDeviceIndex = m_iFileSystemIndex = -1;
    m_pScheduler.Reset();
    m_bFormatActive.store(false);
    if (m_pPageContext) WriteLastChunk_Unprotected();
  }
  ReleaseDroppedPage();
}

void CStorageManagementWebExtension::TimeToFormatStorage(IScheduler*, void*, int, bool& bReschedule) {
  FUNC_STATE_ENTRY("SMWE::TTFS");
  bReschedule = false;
  RunFormat();
  // The place is freed only after RunFormat has returned completely, remounting included. Until
  // then m_bFormatActive makes ScheduleDeviceFormatNow refuse a second format, even if the page of
  // this one is gone.
  CMutexProtection lock(m_mtxOutput);
  m_iDeviceIndex = m_iFileSystemIndex = -1;
  m_pScheduler.Reset();
  m_bFormatActive.store(false);
}

void CStorageManagementWebExtension::RunFormat() {
  FUNC_STATE_ENTRY("SMWE::RF");
  int iDevice = -1, iFileSystem = -1;
  CStickyPtr<IStorageManagementHub> pHub;
  {
    // The choice and the hub are copied and the lock is released at once. The format can take
    // long, and the output methods called from here on need the lock for themselves.
    CMutexProtection lock(m_mtxOutput);
    iDevice = m_iDeviceIndex;
    iFileSystem = m_iFileSystemIndex;
    pHub = m_pHub;
  }
  FUNC_STATE_PARAM(iDevice);
  FUNC_STATE_PARAM(iFileSystem);
  SetStage("initial");
  SStorageStatus status;
  status.Update(pHub.Get());
  static const char kPageHead[] =
      "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"
      "<title>Storage Format Process Output</title></head><body><H1>Storage Format Process Output</H1><BR/><p>"
      "<hr/>The format process is going to erase all data from the storage device and organize it as an empty "
      "file system of the selected type. Please read the log below carefully, wait for the process to end and "
      "check that there are no errors.<hr/><br/>";
  WriteToProcessOutput(kPageHead, sizeof(kPageHead) - 1);
  SetStage("initial output");
  if (iDevice < 0 || iDevice >= STORAGE_DEVICES_COUNT || iFileSystem < 0 || iFileSystem >= FILE_SYSTEMS_COUNT) {
    CompleteProcessOutput();
    return;
  }

  // The device whose mount is in the way: a volume's partition, or the
  // volume itself when it is mounted whole.
  int iMounted = GetMountedDeviceIndex(iDevice);
  // If a volume is chosen and its partition is mounted, iMounted stays the partition. If only the
  // volume itself is mounted, it becomes iDevice. If neither is mounted, it stays as it was and
  // the unmount step is skipped.
  if (!IsMounted(status.m_aDevices[iMounted].m_eState) && IsMounted(status.m_aDevices[iDevice].m_eState))
    iMounted = iDevice;
  // The mount point is kept from before the unmount, because the remount further down needs the
  // same path.
  const SStorageDeviceStatus mounted = status.m_aDevices[iMounted];
  bool bUnmounted = false;
  bool bFilesClosed = false;
  CDailyDebugLog* pLog = m_pDebugLog.load();
  if (IsMounted(mounted.m_eState)) {
    // Files open on the file system would make the unmount fail as busy, so the recordings,
    // histories and the log are closed first. A device that is mounted but not in use skips this.
    if (IsUsed(mounted.m_eState)) {
      SetStage("close files");
      WriteLine("Closing all management files.");
      if (pHub) pHub->CloseAllFiles();
      if (pLog) {
        WriteLine("Closing log file.");
        SetStage("close log");
        (void)pLog->SaveLog(true);
      }
      bFilesClosed = true;
    }
    SetStage("unmount");
    WriteToProcessOutputFormat("Unmounting %s<br/>", Escaped(mounted.m_sMountPoint).c_str());
    const int iError = mu::SystemActions().Unmount(mounted.m_sMountPoint);
    // Giving up here keeps the utility from being started on a device that is still mounted.
    if (iError != 0) {
      WriteToProcessOutputFormat("<b>Unmount error %d %s.</b><br/>", iError, strerror(iError));
      CompleteProcessOutput();
      return;
    }
    // Only a device that this job unmounted is mounted again later; one that was not mounted at
    // the start stays that way.
    bUnmounted = true;
  }

  const std::string sFormatter = GetFormatterPath(iFileSystem);
  const std::string sNode = GetDeviceNode(iDevice);
  WriteToProcessOutputFormat("Starting to format device %s using utility %s.<br/>",
                             g_StorageDevices[iDevice].m_szDevice, Escaped(sFormatter).c_str());
  SetStage("run utility");
  // The first argument is the program path itself, followed by the device node. Fat32 adds the
  // format mode of the device as a third one, so that list has three entries and the Ext4 list
  // two.
  std::vector<std::string> vArgs = {sFormatter, sNode};
  if (iFileSystem == FS_FAT32) vArgs.push_back(g_StorageDevices[iDevice].m_szFormatMode);
  (void)StartTracking(g_FileSystems[iFileSystem].m_szProcessName, vArgs, false);

  // This follows directly on StartTracking and so relies on that call not returning before the
  // utility has ended. What is mounted is iMounted, which may be a partition of the formatted
  // volume, and the type is that of the new file system, not the former one.
  if (bUnmounted) {
    const std::string sMountedNode = GetDeviceNode(iMounted);
    const char* szType = g_FileSystems[iFileSystem].m_szMountType;
    WriteToProcessOutputFormat("Mounting %s at %s type %s.<br/>", Escaped(sMountedNode).c_str(),
                               Escaped(mounted.m_sMountPoint).c_str(), szType);
    SetStage("remount");
    // The flags keep set-user-ID bits, device files and program execution from taking effect on
    // the storage.
    const int iError = mu::SystemActions().Mount(sMountedNode, mounted.m_sMountPoint, szType,
                                                 MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
    if (iError != 0) {
      WriteToProcessOutputFormat("<b>Mount error %d %s.</b><br/>", iError, strerror(iError));
    } else if (bFilesClosed) {
      // Reached only when the files were closed above and the mount succeeded, so the log and the
      // recordings reopen on the new file system and not in the bare directory beneath the mount
      // point.
      SetStage("update local system files");
      if (pLog) {
        WriteLine("Updating log file configuration.");
        pLog->HandleConfigurationChange();
      }
      WriteLine("Updating system configuration.");
      if (pHub) pHub->HandleLocalRecordingConfigChange();
    }
  }
  CompleteProcessOutput();
}

void CStorageManagementWebExtension::HandleProcessTextLine(const char* pText, int iLength) {
  // The utility's output is foreign text and is escaped before it enters the page; the line break
  // is added afterwards so that it stays markup.
  std::string sLine(pText, static_cast<size_t>(iLength));
  mu::EscapeXML(sLine);
  sLine += "<br/>";
  WriteToProcessOutput(sLine.data(), static_cast<int>(sLine.size()));
}

void CStorageManagementWebExtension::HandleEndOfProcess() {
  WriteLine("End of external format utility process.");
}

// ---- Output to the page -------------------------------------------------------------

void CStorageManagementWebExtension::WriteLine(const char* szText) {
  // The text is inserted without escaping, which suits the fixed strings passed here. Variable
  // text should be escaped first, as the callers of WriteToProcessOutputFormat do with paths.
  WriteToProcessOutputFormat("%s<br/>", szText);
}

void CStorageManagementWebExtension::WriteToProcessOutputFormat(const char* szFormat, ...) {
  char achText[FORMAT_LINE_SIZE];
  va_list args;
  va_start(args, szFormat);
  const int iLength = vsnprintf(achText, sizeof(achText), szFormat, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, so a result of FORMAT_LINE_SIZE or
  // more means it was cut. Such a line is left out whole, as half a tag could spoil the rest of
  // the page.
  if (iLength <= 0 || iLength >= FORMAT_LINE_SIZE) return;
  WriteToProcessOutput(achText, iLength);
}

void CStorageManagementWebExtension::WriteToProcessOutput(const char* pText, int iLength) {
  if (!pText || iLength <= 0) return;  // an empty chunk would end the reply
  // Logged ahead of the page test, so the output is still recorded when the page has gone or its
  // buffer has no room.
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Format output: %.*s", iLength, pText);
  {
    CMutexProtection lock(m_mtxOutput);
    if (!m_pPageContext) return;
    // The flag is set only when the connection asked for more and the buffer was empty, so writing
    // directly cannot overtake buffered text. It is cleared first because one request for data
    // allows one direct chunk; later texts go to the buffer until the next request.
    if (m_bOutputAwaited) {
      m_bOutputAwaited = false;
      (void)WriteChunk_Unprotected(pText, iLength);
    } else if (m_pOutputBuffer->GetAvailableSizeToWrite() >= iLength) {
      // Whole texts only: a cut one would break the page's markup.
      (void)m_pOutputBuffer->Write(pText, iLength);
    }
  }
  ReleaseDroppedPage();
}

bool CStorageManagementWebExtension::WriteChunk_Unprotected(const char* pText, int iLength) {
  m_mtxOutput.AssertHeld();
  if (!m_pPageContext || iLength <= 0) return false;
  char achHead[16];
  // The chunk size is hexadecimal, as HTTP chunked coding demands. "Closing log file." with its
  // line break tag has 22 bytes and is announced as 16. Eight digits, the line end and the
  // terminator take 11 bytes at most, so achHead is large enough.
  const int iHead = std::snprintf(achHead, sizeof(achHead), "%X\r\n", static_cast<unsigned>(iLength));
  std::string sChunk(achHead, static_cast<size_t>(iHead));
  sChunk.append(pText, static_cast<size_t>(iLength));
  sChunk += "\r\n";
  if (m_pPageContext->Write(sChunk.data(), static_cast<int>(sChunk.size())) != 0) return true;
  // The connection is gone: the format runs on without its page.
  DropPage_Unprotected();
  return false;
}

void CStorageManagementWebExtension::WriteLastChunk_Unprotected() {
  m_mtxOutput.AssertHeld();
  if (!m_pPageContext) return;
  // A chunk of size zero followed by an empty line ends a chunked reply, so nothing may be written
  // to this context afterwards; dropping the page right away sees to that.
  static const char kLastChunk[] = "0\r\n\r\n";
  (void)m_pPageContext->Write(kLastChunk, sizeof(kLastChunk) - 1);
  DropPage_Unprotected();
}

void CStorageManagementWebExtension::DropPage_Unprotected() {
  m_mtxOutput.AssertHeld();
  m_bOutputAwaited = false;
  m_bPageHeld.store(false);
  // The reference is only moved aside here because the lock is held. Whoever calls this has to let
  // ReleaseDroppedPage run later, once the lock is free.
  if (m_pPageContext) m_pDroppedPage = std::move(m_pPageContext);
  m_pPageContext.Reset();
}

void CStorageManagementWebExtension::ReleaseDroppedPage() {
  // Declared outside the inner block so that it is destroyed after the lock has been released.
  // With no dropped page waiting the call does nothing, so it can be made freely after any output
  // step.
  CStickyPtr<IWebServerExtContext> pDropped;
  {
    CMutexProtection lock(m_mtxOutput);
    pDropped = std::move(m_pDroppedPage);
    m_pDroppedPage.Reset();
  }
  // Released here, with the lock free: the front may end the connection.
}

void CStorageManagementWebExtension::ContinueWriteReliableBuffer(IWebServerExtContext*) {
  FUNC_STATE_ENTRY("SMWE::CWRB");
  {
    CMutexProtection lock(m_mtxOutput);
    if (!m_pPageContext) return;
    int iSize = 0;
    // One call sends at most one block. The block is committed only after the write, since its
    // memory belongs to the buffer until then, and it is committed even if the write failed.
    void* pBlock = m_pOutputBuffer->PollBlockToRead(iSize);
    if (pBlock && iSize > 0) {
      const bool bSent = WriteChunk_Unprotected(static_cast<const char*>(pBlock), iSize);
      (void)m_pOutputBuffer->CommitReadBlock(pBlock, iSize);
      (void)bSent;
    } else if (m_pOutputBuffer->IsStreaming()) {
      // The buffer is empty but the job is still producing, so the next text is to be sent at once
      // by WriteToProcessOutput. Without this flag it would sit in the buffer with no further
      // request to fetch it.
      m_bOutputAwaited = true;
    } else {
      // The buffer is drained and its end was marked by CompleteProcessOutput, so the reply can be
      // closed.
      WriteLastChunk_Unprotected();
    }
  }
  ReleaseDroppedPage();
}

void CStorageManagementWebExtension::CompleteProcessOutput() {
  FUNC_STATE_ENTRY("SMWE::CPO");
  SetStage("write process completion text");
  static const char kDone[] = "<b>Done!</b><br/><a href='main_page'>Back to the main page</a><br/></p></body></html>";
  WriteToProcessOutput(kDone, sizeof(kDone) - 1);
  {
    CMutexProtection lock(m_mtxOutput);
    // The end is marked after the closing text has been handed over, as the reader takes an empty
    // buffer with its end marked as the end of the reply.
    m_pOutputBuffer->SetEndOfStream();
    // If the closing text was sent directly, the queue is empty and the reply has to be ended
    // here. If text is still queued, ContinueWriteReliableBuffer sends it and then writes the last
    // chunk.
    if (m_pPageContext && m_pOutputBuffer->GetReadQueueLength() == 0) WriteLastChunk_Unprotected();
    // The output of a page that went away is not kept for another.
    if (!m_pPageContext) m_pOutputBuffer->Reset();
  }
  ReleaseDroppedPage();
  SetStage("process complete");
}

void CStorageManagementWebExtension::ReleasePrivateData(void* pData) {
  {
    CMutexProtection lock(m_mtxOutput);
    // The serial ties a connection to the page it was opened for. If the page with serial 4 has
    // finished and 5 is running, the late end of connection 4 brings 4, which does not match, and
    // the current page stays.
    if (!m_pPageContext || reinterpret_cast<uintptr_t>(pData) != m_uPageSerial) return;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Storage format page closed; the format goes on");
    DropPage_Unprotected();
  }
  ReleaseDroppedPage();
}
