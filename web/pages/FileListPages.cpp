// The listings of the recordings and downloads areas and the download of
// one of their files, whole or as a byte range, by an HTTP upload agent.
// Every folder is opened name by name below the area's root without
// following links (CRootedDirectory); listings show no link and no name
// outside it.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/RootedDirectory.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/TimeComponents.h"
#include "core/WebHelpers.h"
#include "core/XmlLogMessage.h"
#include "core/XmlWriter.h"
#include "distribution/FileUploadAgent.h"
#include "distribution/RecordingFileCommands.h"
#include "distribution/UploadAgentsCollection.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubStorage.h"
#include "web/pages/BuiltInPages.h"
#include "web/pages/PageText.h"

namespace {

// Serves folders and files of a category's area: a path ending in a name is sent by an upload
// agent, one ending in "/" or empty is answered with an HTML listing. Both DoHTTPUpload overloads
// split the path with SplitDownloadPath, then either call GetHTMLFileList or create, open and
// start an agent. The agent has to be opened first, then told about header-only and range, and
// started last. A false return means that nothing was answered here, while true also covers a
// range the agent has already refused.
const struct {
  const wchar_t* wszExtensions;
  const char* szIcon;
} kFileListIcons[] = {
    {L"H264,flv,mp4", "/images/film.png"}, {L"mif", "/images/hand_point.png"}, {L"AAC", "/images/tape.png"},
    {L"txt", "/images/text.jpg"},          {L"xml,mfd", "/images/xml.jpg"},
};

const char* CategoryName(EFileTransferCategory eCategory) {
  static const char* const s_aNames[] = {"Undefined", "Recording", "Software Update", "Downloads"};
  // A value outside the table gives an empty name instead of reading past the array.
  const int i = static_cast<int>(eCategory);
  return i >= 0 && i < 4 ? s_aNames[i] : "";
}

// A link to a name inside the listed folder: every byte but letters,
// digits, "-", "." and "_" percent-encoded ("/" too: a name is one
// component).
std::string LinkTo(const std::wstring& wsName) {
  std::string sLink = mu::WideStringToNarrow(wsName);
  mu::EncodeURL(sLink);
  // The slash is replaced after EncodeURL, because the percent sign of a "%2F" put in earlier
  // would itself be encoded.
  std::string sOut;
  for (char c : sLink)
    if (c == '/')
      sOut += "%2F";
    else
      sOut += c;
  return sOut;
}

const char* IconOf(const std::wstring& wsName) {
  // Only the part after the last dot counts, and a name without a dot has no icon.
  const size_t uDot = wsName.rfind(L'.');
  if (uDot == std::wstring::npos) return nullptr;
  const std::wstring wsExtension = wsName.substr(uDot + 1);
  for (const auto& row : kFileListIcons) {
    const std::wstring wsList = row.wszExtensions;
    size_t uStart = 0;
    while (uStart <= wsList.size()) {
      size_t uComma = wsList.find(L',', uStart);
      if (uComma == std::wstring::npos) uComma = wsList.size();
      // The whole entry has to match, with its case: "flv" is found in "H264,flv,mp4" at 5 to 7,
      // while "FLV" or "fl" is not. After the last entry uStart becomes 13, one past the length of
      // 12, which ends the loop.
      if (wsList.compare(uStart, uComma - uStart, wsExtension) == 0) return row.szIcon;
      uStart = uComma + 1;
    }
  }
  return nullptr;
}

std::string ModifiedTime(const CRootedDirectory& directory, const std::wstring& wsName) {
  unsigned long long ullChange = 0, ullAccess = 0, ullModification = 0;
  // A file whose times cannot be read, or whose time does not convert, keeps its row and only
  // shows an empty time.
  if (!directory.GetFileTimes(wsName, ullChange, ullAccess, ullModification)) return std::string();
  const time_t t = static_cast<time_t>(ullModification);
  struct tm local {};
  if (!localtime_r(&t, &local)) return std::string();
  std::string sText;
  // The tm fields count years from 1900 and months from 0, so 124 and 0 stand for January 2024.
  // The time shown is in the server's time zone.
  mu::GetTimeComponentsAsString(mu::STimeComponents(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                                local.tm_hour, local.tm_min, local.tm_sec),
                                sText);
  return sText;
}

// An agent that got no file leaves the collection now, not after its idle
// limit: requests for missing files must not use up the agents.
void CloseAgent(IFileTransferAgents* pAgents, CFileUploadAgent* pAgent) {
  // Only this collection class can close an agent by its ID; for another implementation the cast
  // gives null and nothing is done.
  if (auto* pCollection = dynamic_cast<CUploadAgentsCollection*>(pAgents))
    pCollection->CloseFileUploadAgent(pAgent->GetAgentID());
}

bool HasControlCharacter(const std::string& sText) {
  for (unsigned char c : sText)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

// "a/b/c.mp4" gives the folder "a/b/" and the name "c.mp4"; "a/b/" gives an empty name, which the
// callers take as a request for the listing, and an empty path means the area's root. The outputs
// may be partly filled when the result is false, and callers use them then only for the log.
bool CBuiltInWebPages::SplitDownloadPath(const std::wstring& wsPath, std::wstring& wsFolder, std::wstring& wsName) {
  for (wchar_t c : wsPath)
    if (c < 0x20 || c == 0x7f) return false;
  wsFolder = wsPath;
  wsName.clear();
  mu::RemoveLastFolderNameSection(wsFolder, wsName);
  // Backslashes separate as well: the name part may not hold one.
  const size_t uBackslash = wsName.rfind(L'\\');
  if (uBackslash != std::wstring::npos) {
    // A name such as "b\c" behind "a/" turns into the folder "a/b\" and the name "c". The
    // backslash is now in the folder, where the test below refuses it.
    wsFolder += wsName.substr(0, uBackslash + 1);
    wsName.erase(0, uBackslash + 1);
  }
  if (wsName == L"." || wsName == L"..") return false;
  if (wsFolder.find(L'\\') != std::wstring::npos) return false;
  // An empty folder is the root itself and skips the check.
  if (!wsFolder.empty() && !mu::IsValidOneWayRelativeFolder(wsFolder)) return false;
  return wsName.empty() || CRootedDirectory::IsAcceptableName(wsName);
}

// Checks no access and reports no failure: a root or folder that does not open yields a page with
// the table head and no entries. A caller that wants "not found" has to try the folder first, as
// the connection overload does.
void CBuiltInWebPages::GetHTMLFileList(EFileTransferCategory eCategory, const std::wstring& wsFolder,
                                       std::string& sPage) {
  FUNC_STATE_ENTRY("MPM::GHTMLFL");
  const std::string sTitle = std::string(CategoryName(eCategory)) + " directory of " + pagetext::Html(wsFolder);
  sPage = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" + sTitle +
          "</title></head><body><h1>" + sTitle +
          "</h1><table><tr><th></th><th>Name</th><th>Modified Time</th><th>Size</th></tr>";
  // The shortest folder below the root has two characters, such as "a/", so the root's own listing
  // gets no link upwards.
  if (wsFolder.size() > 1)
    sPage += "<tr><td><img src='/images/back.gif' alt=''/></td><td><a href='../'>../</a></td><td></td></tr>";
  std::wstring wsRelative = wsFolder;
  mu::RemoveLastFolderSeparator(wsRelative);
  CRootedDirectory directory;
  std::vector<std::wstring> vFolders;
  std::vector<std::wstring> vFiles;
  const std::wstring wsRoot = CategoryRoot(eCategory);
  if (!wsRoot.empty() && directory.Open(wsRoot, wsRelative)) {
    (void)directory.FindDirectories(vFolders);
    (void)directory.FindFiles(L"", vFiles);
  }
  // The sort compares character codes, so capitals come before small letters.
  std::sort(vFolders.begin(), vFolders.end());
  std::sort(vFiles.begin(), vFiles.end());
  for (const std::wstring& wsName : vFolders) {
    if (wsName == L"." || wsName == L"..") continue;
    // The "/" at the end of the link matters: it makes the next request split into a folder with
    // an empty name, and lets the relative links of that listing resolve inside the folder.
    sPage += "<tr><td><img src='/images/folder.gif' alt=''/></td><td><a href='" + LinkTo(wsName) + "/'>" +
             pagetext::Html(wsName) + "</a></td><td>" + ModifiedTime(directory, wsName) + "</td></tr>";
  }
  for (const std::wstring& wsName : vFiles) {
    const std::string sLink = LinkTo(wsName);
    sPage += "<tr><td>";
    // An image serves as its own small preview, so the browser fetches the file itself to draw the
    // row.
    if (mu::IsImageFileName(wsName))
      sPage += "<img src='" + sLink + "' width='22' height='20' alt=''/>";
    else if (const char* szIcon = IconOf(wsName))
      sPage += std::string("<img src='") + szIcon + "' alt=''/>";
    CFileAccess file;
    unsigned long long ullSize = 0;
    // The file is opened through the directory object, not by a full path, so the lookup stays
    // below the root. One that does not open is listed with size 0.
    if (directory.OpenFile(wsName, CFileAccess::FM_ReadOnly, file)) ullSize = file.GetSize();
    std::string sSize;
    mu::GetByteCountString(ullSize, sSize);
    sPage += "</td><td><a href='" + sLink + "'>" + pagetext::Html(wsName) + "</a></td><td>" + ModifiedTime(directory, wsName) +
             "</td><td align='right'>" + sSize + "</td></tr>";
  }
  sPage += "</table></body></html>";
}

// Serves a request that came over a connection, whose conversation mutex the caller holds. The
// path is checked first, then the rights; a caller without them gets a login challenge, which
// counts as an answer.
bool CBuiltInWebPages::DoHTTPUpload(CMessagingConnnectionContext* pContext, EFileTransferCategory eCategory,
                                    const std::string& sPath, bool bSendBody) {
  FUNC_STATE_ENTRY("MPM::DHTTPU");
  pContext->GetConversationMutex().AssertHeld();
  IHubStorage* pStorage = m_pHub->GetStorage();
  std::wstring wsPath;
  // A path with a control byte is not converted and leaves wsPath empty. The test below tells that
  // apart from a truly empty path, which asks for the root listing.
  if (!HasControlCharacter(sPath)) mu::ConvertString(sPath.data(), static_cast<int>(sPath.size()), wsPath);
  std::wstring wsFolder;
  std::wstring wsName;
  if ((wsPath.empty() && !sPath.empty()) || !SplitDownloadPath(wsPath, wsFolder, wsName)) {
    CXMLLogMessage::SendIfWanted(pStorage->GetLogger().Get(), IBaseLogger::Warning,
                                 L"Send http file invalid relative directory",
                                 [&](CXMLLogMessage& log) { log.AddParameter(L"Directory", wsFolder); });
    return false;
  }
  // Listings and files of no device need the Passive level; a recording
  // of a device the rights on that device.
  CRecordingFileCommands files(pStorage);
  if (wsName.empty()) {
    // For a listing the right is checked before the folder is tried, so a caller without it gets
    // the challenge whether or not the folder exists.
    if (!CAccessPermissionTables::IsAccessPermitted(pStorage->GetDefaultAccessLevel(pContext), DAL_PASSIVE))
      return m_pHub->ScheduleChallenge(pContext);
    // A folder that does not open below the root (missing, or a link) is
    // not found.
    std::wstring wsRelative = wsFolder;
    mu::RemoveLastFolderSeparator(wsRelative);
    CRootedDirectory directory;
    const std::wstring wsRoot = CategoryRoot(eCategory);
    if (wsRoot.empty() || !directory.Open(wsRoot, wsRelative)) return false;
    std::string sPage;
    GetHTMLFileList(eCategory, wsFolder, sPage);
    return SendHTML(pContext, sPage, false, bSendBody);
  }
  std::wstring wsDirectory = wsFolder;
  mu::RemoveLastFolderSeparator(wsDirectory);
  // A name that is no regular file below the root (a link included) is
  // not found, whoever asks.
  CRootedDirectory directory;
  const std::wstring wsRoot = CategoryRoot(eCategory);
  if (wsRoot.empty() || !directory.Open(wsRoot, wsDirectory) || !directory.FileExists(wsName)) return false;
  // The rights are asked with the folder and name already split and the file known to exist,
  // because they can depend on the device that a recording belongs to.
  if (!files.IsLocalServerFileAccessAllowed(pContext, eCategory, wsDirectory, wsName, L"HTTP Download",
                                            DF_UNDEFINED, DAL_PASSIVE))
    return m_pHub->ScheduleChallenge(pContext);
  CStickyPtr<IFileTransferAgents> pAgents = pStorage->GetUploadAgents();
  if (!pAgents) return false;
  CStickyScope scope;
  auto* pAgent = dynamic_cast<CFileUploadAgent*>(
      pAgents->CreateUploadAgent(CFileUploadAgent::FUP_HTTP, pContext, 0, scope));
  if (!pAgent) return false;
  if (!pAgent->Open(eCategory, wsDirectory, wsName)) {
    CloseAgent(pAgents.Get(), pAgent);
    return false;
  }
  // Must be set before StartUpload: a request without a body gets the header alone.
  pAgent->SetHeaderOnly(!bSendBody);
  // A range that cannot be met is answered 416 by the agent.
  const std::string sRange = pContext->GetHTTPRangeText();
  if (!pAgent->SetHTTPRequestRange(sRange)) return true;
  return pAgent->StartUpload();
}

// The counterpart for a request that arrives through a web server extension. The path comes as
// wide text, and both the listing and the agent answer through the extension context instead of a
// connection.
bool CBuiltInWebPages::DoHTTPUpload(IWebServerExtContext* pContext, EFileTransferCategory eCategory,
                                    const std::wstring& wsPath, bool bSendBody) {
  FUNC_STATE_ENTRY("MPM::DHTTPU");
  IHubStorage* pStorage = m_pHub->GetStorage();
  std::wstring wsFolder;
  std::wstring wsName;
  if (!SplitDownloadPath(wsPath, wsFolder, wsName)) {
    CXMLLogMessage::SendIfWanted(pStorage->GetLogger().Get(), IBaseLogger::Warning,
                                 L"Send http file invalid relative directory",
                                 [&](CXMLLogMessage& log) { log.AddParameter(L"Directory", wsFolder); });
    return false;
  }
  if (wsName.empty()) {
    std::string sPage;
    GetHTMLFileList(eCategory, wsFolder, sPage);
    // The header carries the length of the full page although no body follows, as HTTP expects for
    // HEAD.
    if (!bSendBody)
      return mu::WriteHttpContentHeader(200, "OK", "text/html", false, static_cast<int>(sPage.size()), pContext) != 0;
    return mu::WriteHttpContent("text/html", false, sPage.data(), static_cast<int>(sPage.size()), pContext) != 0;
  }
  CStickyPtr<IFileTransferAgents> pAgents = pStorage->GetUploadAgents();
  if (!pAgents) return false;
  CStickyScope scope;
  auto* pAgent = dynamic_cast<CFileUploadAgent*>(
      pAgents->CreateUploadAgent(CFileUploadAgent::FUP_HTTP, nullptr, 0, scope));
  if (!pAgent) return false;
  // The agent was created without a connection, so it gets the context to answer on before it is
  // opened.
  pAgent->SetWebContext(pContext);
  std::wstring wsDirectory = wsFolder;
  mu::RemoveLastFolderSeparator(wsDirectory);
  if (!pAgent->Open(eCategory, wsDirectory, wsName)) {
    CloseAgent(pAgents.Get(), pAgent);
    return false;
  }
  pAgent->SetHeaderOnly(!bSendBody);
  unsigned long long ullFirst = 0;
  unsigned long long ullCount = 0;
  std::string sRange;
  // The first byte and count become the header's inclusive form: 100 and 50 give "bytes=100-149".
  // A count of 0 leaves the end open, as in "bytes=100-", and without a range the text stays
  // empty.
  if (pContext->GetHTTPRange(ullFirst, ullCount))
    sRange = "bytes=" + std::to_string(ullFirst) + "-" + (ullCount ? std::to_string(ullFirst + ullCount - 1) : "");
  if (!pAgent->SetHTTPRequestRange(sRange)) return true;
  return pAgent->StartUpload();
}
