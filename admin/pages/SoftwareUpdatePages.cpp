// The software-update pages (see SoftwareUpdatePages.h).
#include "admin/pages/SoftwareUpdatePages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "admin/AdminPages.h"
#include "admin/pages/UsersDevicesPages.h"
#include "core/FileAccess.h"
#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/RootedDirectory.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/UnitPaths.h"
#include "messaging/hub/HubResources.h"
#include "records/MaintenanceMessage.h"
#include "web/http/MultipartForm.h"

namespace {

// Builds the web pages that list, switch on or off, configure, upload and delete software update
// files. The handlers that need the update state get it through UpdatesOf and must cope with an
// empty pointer. Setting changes go to that object first and are then saved by SaveAndList. Upload
// and delete change files instead: they reduce the browser's name to one plain file name, work
// through an opened folder object, call Rebuild so the entries match the disk, and redirect to the
// list.
constexpr int kMessageBufferSize = 500;
// Counts text characters without the terminating zero, so a char buffer of this limit needs one
// more byte, as in FileErrorText.
constexpr int kErrorTextSize = 100;

// The pointer is assigned inside the callback and stays empty if the callback doesn't run or the
// hub has no update object. The result of WithHubResources is dropped because callers test the
// pointer itself.
CStickyPtr<ISoftwareUpdates> UpdatesOf(CServerAdminWebExtension* pExtension) {
  CStickyPtr<ISoftwareUpdates> pUpdates;
  (void)pExtension->WithHubResources([&](IHubResources& hub) { pUpdates = hub.GetSoftwareUpdates(); });
  return pUpdates;
}

// A value with no row in the table gives an empty string, so the list shows an empty cell instead
// of failing.
std::string TypeName(int iValue, const SXMLEnumText* pTable, int iRows) {
  const wchar_t* wszName = mu::EnumValueToText(iValue, pTable, iRows);
  return wszName ? admin::HTMLText(std::wstring(wszName)) : std::string();
}

// The updates folder on the unit, where its files are written and deleted.
bool OpenUpdatesFolder(const std::wstring& wsFolder, CRootedDirectory& dir) {
  // An unset folder is refused before any path is built. Setting errno here matters because the
  // upload handler turns errno into the message text, and no system call has failed to set it.
  if (wsFolder.empty()) {
    errno = ENOENT;
    return false;
  }
  return dir.Open(mu::UnitPath(wsFolder), std::wstring());
}

// Copies the strerror text at once, as its buffer may be reused by a later call, and cuts it to
// 100 bytes.
std::string ErrnoText(int iError) {
  std::string sText = strerror(iError);
  if (sText.size() > kErrorTextSize) sText.resize(kErrorTextSize);
  return sText;
}

std::string FileErrorText(CFileAccess& file) {
  // Zero-filled, so the result is an empty string if the call leaves the buffer untouched.
  char szError[kErrorTextSize + 1] = {};
  (void)file.GetLastErrorString(szError, sizeof(szError));
  return szError;
}

// The error page's message; the page escapes it.
bool WriteOpenFailure(IWebServerExtContext* pContext, const std::string& sFileName, const std::wstring& wsTarget,
                      const std::string& sError) {
  // snprintf cuts the message to 499 characters plus the terminator, so a long file name or folder
  // shortens the text and can push out the error at its end.
  char szMessage[kMessageBufferSize];
  snprintf(szMessage, sizeof(szMessage), "Failed to open target file \"%s\" in \"%s\": %s", sFileName.c_str(),
           mu::WideStringToNarrow(wsTarget).c_str(), sError.c_str());
  return admin::WriteHTMLErrorPage(pContext, szMessage);
}

// For handlers that changed a setting. Upload and delete change only files, so they redirect to
// the list without saving.
bool SaveAndList(CServerAdminWebExtension* pExtension, IWebServerExtContext* pContext) {
  return admin::SaveAndReturnTo(pExtension, pContext, "software_updates_list");
}

}  // namespace

namespace admin {

// Takes the last section of the given path as the name, since some browsers send a full client
// path, and accepts it only if IsSafeOutsideName agrees. On each false return wsName is empty, so
// a rejected name can't be used by mistake.
bool UpdateFileNameFromOutside(const std::string& sName, std::wstring& wsName) {
  wsName.clear();
  std::wstring wsPath;
  if (!FormTextToWide(sName, wsPath)) return false;
  mu::RemoveLastFolderNameSection(wsPath, wsName);
  if (mu::IsSafeOutsideName(wsName)) return true;
  wsName.clear();
  return false;
}

std::string UpdateVersionText(int32_t iVersion) {
  const uint32_t dwVersion = static_cast<uint32_t>(iVersion);
  char szText[20];
  snprintf(szText, sizeof(szText), "%u.%u.%u.%u", (dwVersion >> 24) & 0xFF, (dwVersion >> 16) & 0xFF,
           (dwVersion >> 8) & 0xFF, dwVersion & 0xFF);
  return szText;
}

// Without an update object the page still appears, showing updates as disabled and no files.
bool SoftwareUpdatesList(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                         IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::SUL");
  CStickyPtr<ISoftwareUpdates> pUpdates = UpdatesOf(pExtension);
  const bool bEnabled = pUpdates && pUpdates->IsEnabled();
  std::string sHTML = PageStart("Software Updates List") +
                      "<h1>Software Updates List</h1><a href='main_menu'>Main Menu</a>" +
                      (bEnabled ? "<p>Software updates are enabled.&nbsp;&nbsp;" +
                                      NavigationButton("enable_software_updates?enable=false", "Disable")
                                : "<p>Software updates are disabled.&nbsp;&nbsp;" +
                                      NavigationButton("enable_software_updates?enable=true", "Enable")) +
                      "</p><p>" + NavigationButton("config_software_updates", "Configure") + "</p><p>" +
                      NavigationButton("upload_software_file", "Upload") + "</p>";
  std::vector<SSoftwareUpdateFileEntry> vRows;
  // The first call passes no buffer and only asks for the count; the second fills the rows.
  const int iCount = pUpdates ? pUpdates->GetSoftwareUpdateFileEntries(nullptr, 0) : 0;
  if (iCount > 0) {
    vRows.resize(static_cast<size_t>(iCount));
    const int iFilled = pUpdates->GetSoftwareUpdateFileEntries(vRows.data(), iCount);
    // The file set may change between the two calls, so the result is clamped to 0..iCount. With a
    // count of 5, a result of 3 drops two blank rows, 7 keeps 5, and -1 leaves none.
    vRows.resize(static_cast<size_t>(std::max(0, std::min(iFilled, iCount))));
  }
  if (vRows.empty()) return WriteHTMLPage(pContext, sHTML + "<p>No software update files found.</p><br/></body></html>");
  sHTML += "<table border='1'><tr><th>Application</th><th>Platform</th><th>Version</th><th>File Name</th>"
           "<th>Size</th><th>Delete</th></tr>";
  for (const SSoftwareUpdateFileEntry& row : vRows) {
    std::string sSize;
    // A negative size is shown as 0; cast directly to unsigned it would become a huge number.
    mu::GetByteCountString(static_cast<unsigned long long>(std::max(0LL, row.m_llFileSize)), sSize);
    // The file name is prepared twice: as HTML text for its cell and as a link value for the
    // delete button, whose handler reads it back from the filename parameter.
    sHTML += "<tr><td>" +
             TypeName(row.m_iApplicationType, g_VRXApplicationTypesEnumeration,
                      static_cast<int>(sizeof(g_VRXApplicationTypesEnumeration) / sizeof(SXMLEnumText))) +
             "</td><td>" +
             TypeName(row.m_iPlatformType, g_HWSWPlatformTypesEnumeration,
                      static_cast<int>(sizeof(g_HWSWPlatformTypesEnumeration) / sizeof(SXMLEnumText))) +
             "</td><td>" + UpdateVersionText(row.m_iVersion) + "</td><td>" + HTMLText(row.m_wsFileName) +
             "</td><td>" + sSize + "</td><td>" +
             NavigationButton("del_software_update_file?filename=" + LinkValue(mu::WideStringToNarrow(row.m_wsFileName)),
                              "Delete") +
             "</td></tr>";
  }
  return WriteHTMLPage(pContext, sHTML + "</table></body></html>");
}

// Accepts exactly "true" or "false", case-sensitive; "True" or "1" gets the error page and changes
// nothing.
bool EnableSoftwareUpdates(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                           IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::ESU");
  std::string sEnable;
  if (!params.GetParam("enable", sEnable)) return WriteHTMLErrorPage(pContext, "Missing enable parameter");
  if (sEnable != "true" && sEnable != "false")
    return WriteHTMLErrorPage(pContext, "Illegal value for enable parameter");
  CStickyPtr<ISoftwareUpdates> pUpdates = UpdatesOf(pExtension);
  if (!pUpdates) return WriteHTMLErrorPage(pContext, "Settings could not be saved");
  pUpdates->SetEnabled(sEnable == "true");
  return SaveAndList(pExtension, pContext);
}

// Shows the current folder, or an empty field if there is no update object, and posts to
// set_swupdate_params. The rescan box starts checked, so applying the form rescans unless the user
// clears it.
bool ConfigureSoftwareUpdates(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                              IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::CSU");
  CStickyPtr<ISoftwareUpdates> pUpdates = UpdatesOf(pExtension);
  const std::wstring wsFolder = pUpdates ? pUpdates->GetRootFolder() : std::wstring();
  const std::string sHTML =
      PageStart("Software Updates Configuration") +
      "<h1>Software Updates Configuration</h1><a href='main_menu'>Main Menu</a>&nbsp;&nbsp;"
      "<a href='software_updates_list'>List Updates</a><form action='set_swupdate_params' method='post'><table>"
      "<tr><td>Software Updates Folder:</td><td><input type='text' name='swupdatesdir' size='70' value='" +
      HTMLText(wsFolder) +
      "'/></td></tr></table><p><input type='checkbox' name='rescan' checked='checked'/>Rescan directory</p>"
      "<input type='submit' value='Apply'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

// The order matters: the new folder is set and its directory created before Rebuild, so the rescan
// looks at the new place, and the settings are saved last.
bool SetSoftwareUpdateParams(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                             IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&,
                             const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SSUP");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sFolder, sRescan;
  std::wstring wsFolder;
  if (!form.GetParam("swupdatesdir", sFolder) || !FormTextToWide(sFolder, wsFolder))
    return WriteHTMLErrorPage(pContext, "No software updates directory.");
  mu::TrimSideWhiteSpaces(wsFolder);
  CStickyPtr<ISoftwareUpdates> pUpdates = UpdatesOf(pExtension);
  if (!pUpdates) return WriteHTMLErrorPage(pContext, "Settings could not be saved");
  pUpdates->SetRootFolder(wsFolder);
  // An empty folder is stored as it is, with no directory to create; uploads then fail in
  // OpenUpdatesFolder. A failed creation doesn't stop the save.
  if (!wsFolder.empty()) (void)mu::CreateDirectoriesPath(mu::UnitPath(wsFolder).c_str());
  // A checkbox without a value attribute is sent as "on" when checked and left out when cleared,
  // so a missing parameter means no rescan.
  if (form.GetParam("rescan", sRescan) && sRescan == "on") pUpdates->Rebuild();
  return SaveAndList(pExtension, pContext);
}

// The page's context ID goes into both the form's action and the progress query, which ties the
// progress frame to this upload. The frame stays empty until 500 ms after submit, giving the POST
// time to start.
bool UploadSoftwareFile(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                        const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::USF");
  const std::string sID = std::to_string(pContext->GetContextID());
  // A path on this unit: the request's Host text stays out of the script,
  // and the frame follows the page's own scheme.
  const std::string sHTML =
      "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Upload Software "
      "File</title><script>function DelayedProgress() { document.getElementById('fileprogress').src = "
      "'/queries/transfer_progress?context_id=" + sID +
      "'; }</script></head><body><h1>Upload Software File</h1><a href='main_menu'>Main Menu</a>"
      "<form enctype='multipart/form-data' method='post' action='software_file_content?context_id=" + sID +
      "' onsubmit='setTimeout(DelayedProgress, 500);'>Choose software file to upload: "
      "<input type='file' name='file' size='40'/><input type='submit' value='Upload'/></form>"
      "<iframe id='fileprogress' frameborder='0' width='200' height='50'></iframe></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

// Checks the name, opens the folder, writes the file and rescans, in that order, so a bad name is
// refused before the disk is touched.
bool SetSoftwareUpdateFileContent(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                                  IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&,
                                  const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SSUFC");
  CMultipartFormParser parser;
  bool bWritten = false;
  const SFormPart* pFile = FindUploadedFile(pContext, pBody, iLength, parser, bWritten);
  // With no file part, bWritten tells whether FindUploadedFile has already sent a response, and
  // that becomes the handler's result.
  if (!pFile) return bWritten;
  CStickyPtr<ISoftwareUpdates> pUpdates = UpdatesOf(pExtension);
  const std::wstring wsFolder = pUpdates ? pUpdates->GetRootFolder() : std::wstring();
  // wsTarget serves only the error messages; the file is opened through dir by its bare name. A
  // separator is added only if missing, so "/data/upd" and "/data/upd/" read the same.
  std::wstring wsTarget = wsFolder;
  if (!wsTarget.empty() && wsTarget.back() != L'/' && wsTarget.back() != L'\\') wsTarget += L'/';
  std::wstring wsName;
  if (!UpdateFileNameFromOutside(pFile->m_sFileName, wsName))
    return WriteOpenFailure(pContext, pFile->m_sFileName, wsTarget, "not a file name");
  wsTarget += wsName;
  CRootedDirectory dir;
  if (!OpenUpdatesFolder(wsFolder, dir)) return WriteOpenFailure(pContext, pFile->m_sFileName, wsTarget, ErrnoText(errno));
  // Created or truncated in the folder itself; a planted link is not followed.
  CFileAccess file;
  if (!dir.OpenFile(wsName, CFileAccess::FM_CreateOrTruncate, file))
    return WriteOpenFailure(pContext, pFile->m_sFileName, wsTarget, FileErrorText(file));
  // An empty upload skips Write and counts as success, leaving a file of zero length.
  const int iWritten = pFile->m_iLength > 0 ? file.Write(pFile->m_pData, pFile->m_iLength) : 0;
  // A short write is a failure too: 700 of 1000 bytes ends here, and the message gives the full
  // 1000. The error text is read before Close, while the file object still holds it.
  if (iWritten < pFile->m_iLength) {
    char szMessage[kMessageBufferSize];
    snprintf(szMessage, sizeof(szMessage), "Target file \"%s\" write %d bytes failed: %s", pFile->m_sFileName.c_str(),
             pFile->m_iLength, FileErrorText(file).c_str());
    file.Close();
    return WriteHTMLErrorPage(pContext, szMessage);
  }
  // Closed before the rescan, so Rebuild meets a finished file. pUpdates can't be empty here:
  // without it wsFolder is empty and OpenUpdatesFolder has already refused.
  file.Close();
  pUpdates->Rebuild();
  return WriteHTMLRedirectCode(pContext, 0, "software_updates_list");
}

// The checks run left to right and stop at the first failure, so DeleteFile is reached only with a
// valid name, an open folder and an existing file. Each failure gives the same message, and
// Rebuild runs only after a successful delete.
bool DeleteSoftwareUpdateFile(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                              IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::DSUF");
  std::string sName;
  if (!params.GetParam("filename", sName)) return WriteHTMLErrorPage(pContext, "Missing filename parameter");
  CStickyPtr<ISoftwareUpdates> pUpdates = UpdatesOf(pExtension);
  std::wstring wsName;
  CRootedDirectory dir;
  // Only a file directly in the updates folder can be named.
  if (!pUpdates || !UpdateFileNameFromOutside(sName, wsName) || !OpenUpdatesFolder(pUpdates->GetRootFolder(), dir) ||
      !dir.FileExists(wsName) || !dir.DeleteFile(wsName))
    return WriteHTMLErrorPage(pContext, "Failed to delete software update file");
  pUpdates->Rebuild();
  return WriteHTMLRedirectCode(pContext, 0, "software_updates_list");
}

}  // namespace admin
