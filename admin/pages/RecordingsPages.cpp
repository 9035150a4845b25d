// The recordings pages (see RecordingsPages.h).
#include "admin/pages/RecordingsPages.h"

#include <cstdlib>

#include "admin/pages/UsersDevicesPages.h"
#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/TextHelpers.h"
#include "core/UnitPaths.h"
#include "messaging/hub/HubMonitoring.h"
#include "recording/MediaRecordersCollection.h"

namespace {

// Shows and changes the local recorder configuration, lists the running recordings and stops one
// of them. The form is built from a copy of the configuration, and the switch table that draws its
// checkboxes also drives the reading of the posted form. The POST handler checks the folders,
// assigns the members in one ChangeConfiguration call, saves the settings and only then announces
// the change. The list is built from a status snapshot, and each row links to the stop handler,
// which redirects back to the list.
const char* const kFormatTexts[6] = {"Any", "Raw", "FLV", "AVI", "MP4", "WAV"};

// The form's switches: field name, label and the configuration's member.
struct SSwitchField {
  const char* szField;
  const char* szLabel;
  // A pointer to member lets the form and the POST handler share one table: config.*pMember reads
  // or writes the switch in whichever configuration object is at hand.
  bool CMediaRecorderConfiguration::*pMember;
};
// One row here is enough for a new switch, since both the form and the POST handler loop over the
// table. The field names must differ from the form's other fields, because the posted values are
// looked up by name.
const SSwitchField kSwitches[] = {
    {"motionrec", "Automatic recording in motion detection", &CMediaRecorderConfiguration::m_bRecordIfMotionDetected},
    {"deloldfiles", "Delete old files to free space", &CMediaRecorderConfiguration::m_bDeleteOldFiles},
    {"signfiles", "Sign media files", &CMediaRecorderConfiguration::m_bSignFiles},
    {"usenamesinfiles", "Use names in files", &CMediaRecorderConfiguration::m_bUseNamesInFiles},
    {"reclocations", "Record device locations", &CMediaRecorderConfiguration::m_bRecordLocations},
    {"recvidonalarm", "Record video on alarm", &CMediaRecorderConfiguration::m_bRecordVideoOnAlarm},
    {"recaudonalarm", "Record audio on alarm", &CMediaRecorderConfiguration::m_bRecordAudioOnAlarm},
    {"recmediatraffic", "Record all media traffic", &CMediaRecorderConfiguration::m_bRecordMediaTraffic},
    {"sepdevrecfolder", "Use separate device recording folder", &CMediaRecorderConfiguration::m_bSeparateDeviceFolders},
    {"sepdevdldsfolder", "Use separate device downloads folder",
     &CMediaRecorderConfiguration::m_bSeparateDownloadsDeviceFolders},
};

// iSelected is an index into pChoices, not a size. The option values are the plain numbers, such
// as 1048576 for "1 MB", and the labels go in unescaped because they come from constant tables.
std::string SizeOptions(const admin::SSizeChoice* pChoices, int nChoices, int iSelected) {
  std::string s;
  for (int i = 0; i < nChoices; ++i)
    s += "<option value='" + std::to_string(pChoices[i].llValue) + "'" + admin::SelectedAttribute(i == iSelected) + ">" +
         pChoices[i].szLabel + "</option>";
  return s;
}

// Each option's value is the unit's length in seconds (0, 1, 60 or 3600), which the scripts in
// TimeControls multiply by the count.
std::string WriteTimeUnitOptions(int iSelected) {
  std::string s;
  for (int i = 0; i < 4; ++i)
    s += "<option value='" + std::to_string(admin::g_RecordingTimeUnits[i].llSize) + "'" + admin::SelectedAttribute(i == iSelected) +
         ">" + admin::g_RecordingTimeUnits[i].szLabel + "</option>";
  return s;
}

// The option values are the indices 0 to 5 of kFormatTexts, and the POST handler casts them
// straight to EMediaFileFormat, so the order of the texts has to follow the numbering of the enum.
std::string WriteFileFormatOptions(EMediaFileFormat eSelected) {
  std::string s;
  for (int i = 0; i < 6; ++i)
    s += "<option value='" + std::to_string(i) + "'" + admin::SelectedAttribute(i == eSelected) + ">" + kFormatTexts[i] + "</option>";
  return s;
}

// The hidden seconds, the count and the unit of one time threshold.
std::string TimeControls(const std::string& sName, long long llSeconds) {
  // The server reads only the hidden seconds field; the visible count and unit feed it through
  // their onchange scripts. Typing 2 with "Hours" chosen stores 2 * 3600 = 7200 there.
  int iUnit = 0;
  long long llCount = 0;
  admin::SplitSecondsToUnits(llSeconds, admin::g_RecordingTimeUnits, 4, iUnit, llCount);
  const std::string sSeconds = sName + "sec", sUnits = sName + "units";
  // The scripts reach the controls by bare name, so sName must be a valid script identifier and
  // unique on the page: "filetime" also yields "filetimesec" and "filetimeunits". Unit 0, "None",
  // multiplies by 0 and disables the count box, and the page opens in that state when the stored
  // time is below 1.
  return "<input type='hidden' name='" + sSeconds + "' id='" + sSeconds + "' value='" + std::to_string(llSeconds) +
         "'/><input type='text' name='" + sName + "' id='" + sName + "' value='" + std::to_string(llCount) +
         "' onchange='" + sSeconds + ".value = this.value * " + sUnits + ".options[" + sUnits +
         ".selectedIndex].value;'" + (llSeconds < 1 ? " disabled='true'" : "") + "/><select name='" + sUnits +
         "' id='" + sUnits + "' onchange='" + sSeconds + ".value = " + sName +
         ".value * this.options[this.selectedIndex].value; " + sName + ".disabled = this.selectedIndex == 0;'>" +
         WriteTimeUnitOptions(iUnit) + "</select>";
}

// An absolute path without a ".." component.
bool IsUnitFolder(const std::wstring& wsPath) {
  if (wsPath.empty() || wsPath[0] != L'/') return false;
  size_t uAt = 0;
  // Compares one whole component per pass. "/a/../b" splits into "", "a" and "..", and the third
  // one refuses the path, while a name such as "..b" is accepted. After the last component uAt is
  // size() + 1, a position at which compare would throw, so the loop condition has to stop it
  // first.
  while (uAt <= wsPath.size()) {
    size_t uEnd = wsPath.find(L'/', uAt);
    if (uEnd == std::wstring::npos) uEnd = wsPath.size();
    if (wsPath.compare(uAt, uEnd - uAt, L"..") == 0) return false;
    uAt = uEnd + 1;
  }
  return true;
}

// sValue is inserted as markup, so a caller has to escape any stored text it puts there.
std::string Row(const char* szHeader, const std::string& sValue) {
  return std::string("<tr><th>") + szHeader + "</th><td>" + sValue + "</td></tr>";
}

}  // namespace

namespace admin {

// Choice 0 stands for no limit, not for the smallest size, and the nearest-choice search gives it
// only for an exact 0. The other entries must stay in ascending order, because that search stops
// at the first midpoint above the value.
const SSizeChoice g_FileSizeChoices[14] = {
    {0, "No Limit"},          {1048576, "1 MB"},      {2097152, "2 MB"},       {5242880, "5 MB"},
    {10485760, "10 MB"},      {20971520, "20 MB"},    {52428800, "50 MB"},     {104857600, "100 MB"},
    {209715200, "200 MB"},    {524288000, "500 MB"},  {1073741824, "1 GB"},    {2147483648LL, "2 GB"},
    {5368709120LL, "5 GB"},   {10737418240LL, "10 GB"},
};
// The fourth choice keeps the 262144 that stored configurations hold.
const SSizeChoice g_BufferSizeChoices[6] = {{0, "No Buffer"}, {16384, "16 KB"},  {65536, "64 KB"},
                                            {262144, "256 KB"}, {1048576, "1 MB"}, {4194304, "4 MB"}};
// "None" must stay first: the script in TimeControls disables the count box when the selected
// index is 0.
const SCountUnit g_RecordingTimeUnits[4] = {{0, "None"}, {1, "Seconds"}, {60, "Minutes"}, {3600, "Hours"}};

int NearestSizeChoice(const SSizeChoice* pChoices, int nChoices, long long llValue) {
  for (int i = 0; i < nChoices; ++i) {
    if (pChoices[i].llValue == llValue) return i;
  }
  for (int i = 1; i + 1 < nChoices; ++i) {
    // Half the distance is added to the lower neighbour. For 3000000 in the file-size table, the
    // midpoint after 1 MB is 1572864, which is not above it, and the one after 2 MB is 2097152 +
    // 1572864 = 3670016, which is, so index 2 is returned. A value exactly on a midpoint goes to
    // the larger choice, and one at or above the last midpoint leaves the loop and gets the last
    // choice.
    const long long llMid = pChoices[i].llValue + (pChoices[i + 1].llValue - pChoices[i].llValue) / 2;
    if (llValue < llMid) return i;
  }
  return nChoices - 1;
}

bool ConfigureRecordings(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                         IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::CR");
  CStickyPtr<CMediaRecordersCollection> pRecorders = pExtension->GetLocalRecorders();
  if (!pRecorders) return WriteHTMLErrorPage(pContext, "Missing management object");
  CMediaRecorderConfiguration config;
  // The lambda changes nothing and only copies the configuration out, so the page is built from
  // one consistent copy after the call has ended.
  pRecorders->ChangeConfiguration([&](CMediaRecorderConfiguration& current) { config = current; });
  const int iSize = NearestSizeChoice(g_FileSizeChoices, 14, config.m_llFileSizeSplitThreshold);
  const int iBuffer = NearestSizeChoice(g_BufferSizeChoices, 6, config.m_iBufferSize);
  // The hidden field starts with the exact stored number while the select shows just the nearest
  // choice. The select has no name and writes the hidden field only on a change, so a stored
  // 3000000 shows as "2 MB" yet is posted back as 3000000 if the user leaves it alone.
  const std::string sThreshold = std::to_string(config.m_llFileSizeSplitThreshold);
  std::string sHTML =
      PageStart("Configure Recordings") +
      "<h1>Configure Recordings</h1><a href='main_menu'>Main Menu</a><br/>"
      "<form action='set_recording_params' method='post'><input type='hidden' name='filesize' id='filesize' value='" +
      sThreshold + "'/><table>" +
      Row("Recordings Folder:",
          "<input type='text' name='recdir' size='70' value='" + HTMLText(config.m_wsRootDirectory) + "'/>") +
      Row("Downloads Folder:",
          "<input type='text' name='dldsdir' size='70' value='" + HTMLText(config.m_wsDownloadsRootDirectory) + "'/>") +
      Row("File Size Limit:",
          "<select onchange='filesize.value = this.options[this.selectedIndex].value;'>" +
              SizeOptions(g_FileSizeChoices, 14, iSize) + "</select>") +
      Row("File Time Limit:", TimeControls("filetime", config.m_iFileTimeSplitThreshold)) +
      Row("Minimal event recording time:", TimeControls("rectime", config.m_iRecordingEventTime)) +
      Row("Buffer Size:", "<select name='buffersize'>" + SizeOptions(g_BufferSizeChoices, 6, iBuffer) + "</select>") +
      Row("Audio file format:",
          "<select name='audiofileformat'>" + WriteFileFormatOptions(config.m_eAudioFileFormat) + "</select>") +
      Row("Video file format:",
          "<select name='videofileformat'>" + WriteFileFormatOptions(config.m_eVideoFileFormat) + "</select>") +
      Row("Audio-Video file format:", "<select name='audiovideofileformat'>" +
                                          WriteFileFormatOptions(config.m_eAudioVideoFileFormat) + "</select>") +
      "</table>";
  // The boxes have no value attribute, so a ticked one is posted as "on", the text that the POST
  // handler compares with.
  for (const SSwitchField& field : kSwitches)
    sHTML += std::string("<input type='checkbox' name='") + field.szField + "'" +
             (config.*field.pMember ? " checked" : "") + "/>" + field.szLabel + "<br/>";
  sHTML += "<input type='submit' value='Apply'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool SetRecordingParameters(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                            IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&,
                            const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SRP");
  CStickyPtr<CMediaRecordersCollection> pRecorders = pExtension->GetLocalRecorders();
  if (!pRecorders) return WriteHTMLErrorPage(pContext, "Missing management object");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sRecordings, sDownloads, sSize, sText;
  if (!form.GetParam("recdir", sRecordings)) return WriteHTMLErrorPage(pContext, "Missing recording directory");
  if (!form.GetParam("filesize", sSize)) return WriteHTMLErrorPage(pContext, "Missing file size threshold");
  (void)form.GetParam("dldsdir", sDownloads);
  // Trimming comes before the test for emptiness, so a folder made up of blanks is refused too.
  mu::TrimSideWhiteSpaces(sRecordings);
  if (sRecordings.empty()) return WriteHTMLErrorPage(pContext, "Empty recording directory");
  // Read in 64 bits because the largest choice, 10737418240, does not fit in 32. Text without
  // leading digits gives 0, the "No Limit" value.
  const long long llSize = strtoll(sSize.c_str(), nullptr, 10);
  std::wstring wsRecordings, wsDownloads;
  // The folders are unit paths: created, like every use of them, under the
  // unit's root, which a relative path or a ".." would leave.
  if (!FormTextToWide(sRecordings, wsRecordings) || !IsUnitFolder(wsRecordings) ||
      !mu::CreateDirectoriesPath(mu::UnitPath(wsRecordings).c_str()))
    return WriteHTMLErrorPage(pContext, "Invalid recording directory");
  // An empty downloads folder is accepted and skips the remaining tests. Otherwise the order
  // matters: the folder is created only after IsUnitFolder has passed it. When this check fails,
  // the recordings folder has already been created, but the configuration is still unchanged.
  if (!FormTextToWide(sDownloads, wsDownloads) ||
      (!wsDownloads.empty() &&
       (!IsUnitFolder(wsDownloads) || !mu::CreateDirectoriesPath(mu::UnitPath(wsDownloads).c_str()))))
    return WriteHTMLErrorPage(pContext, "Invalid downloads directory");
  // A missing time field becomes an empty string, which strtol reads as 0, the same as choosing
  // "None".
  const std::string sFileTime = form.GetParam("filetimesec", sText) ? sText : std::string();
  const std::string sEventTime = form.GetParam("rectimesec", sText) ? sText : std::string();
  const int iFileTime = static_cast<int>(strtol(sFileTime.c_str(), nullptr, 10));
  const int iEventTime = static_cast<int>(strtol(sEventTime.c_str(), nullptr, 10));
  const int iBuffer = form.GetParamInt("buffersize", 0);
  const int iAudio = form.GetParamInt("audiofileformat", 0);
  const int iVideo = form.GetParamInt("videofileformat", 0);
  const int iAudioVideo = form.GetParamInt("audiovideofileformat", 0);
  // All parsing and checking is done before this call, so the lambda only assigns. An error page
  // returned earlier leaves the configuration as it was, and the members change together in one
  // call.
  pRecorders->ChangeConfiguration([&](CMediaRecorderConfiguration& config) {
    config.m_wsRootDirectory = wsRecordings;
    config.m_wsDownloadsRootDirectory = wsDownloads;
    config.m_llFileSizeSplitThreshold = llSize;
    config.m_iFileTimeSplitThreshold = iFileTime;
    config.m_iRecordingEventTime = iEventTime;
    config.m_iBufferSize = iBuffer;
    config.m_eAudioFileFormat = static_cast<EMediaFileFormat>(iAudio);
    config.m_eVideoFileFormat = static_cast<EMediaFileFormat>(iVideo);
    config.m_eAudioVideoFileFormat = static_cast<EMediaFileFormat>(iAudioVideo);
    for (const SSwitchField& field : kSwitches) {
      std::string sBox;
      // Absent means off, so a post clears each switch that it does not carry.
      config.*field.pMember = form.GetParam(field.szField, sBox) && sBox == "on";
    }
  });
  // Saving follows the change because the new values are what has to be stored. A failed save
  // returns here, before the recorders are told.
  if (!pExtension->SaveSettings()) return WriteHTMLErrorPage(pContext, "Settings could not be saved");
  // The recorders apply it on the local-storage thread.
  pExtension->HandleRecordingConfigChange();
  return WriteHTMLRedirectCode(pContext, 0, "main_menu");
}

bool RecordingsList(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                    const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::RL");
  // The result of the status call is ignored; the page goes by the entries found in status, and
  // with none it shows the "no recordings" text.
  SMediaRecorderStatus status;
  (void)pExtension->GetLocalRecordersStatus(status);
  std::string sHTML = PageStart("Recordings List") +
                      "<h1>Recordings List</h1><a href='main_menu'>Main Menu</a> "
                      "<a href='report_recording_state'>Debug</a> "
                      "<button type='button' onclick='window.location.reload();'>Refresh</button><br/>";
  if (status.m_vRecordings.empty()) return WriteHTMLPage(pContext, sHTML + "<p>No recordings found.</p><br/></body></html>");
  // Channel indices count from 0 but are shown from 1: index 0 prints "1", and a negative index
  // leaves the cell empty.
  const auto Channel = [](int iIndex) { return iIndex < 0 ? std::string() : std::to_string(iIndex + 1); };
  sHTML += "<table border=1><tr><th>ID</th><th>Device ID</th><th>Device Name</th><th>Video Channel</th>"
           "<th>Audio Channel</th><th>Trigger</th><th>Stop</th></tr>";
  for (const SMediaRecorderStatus::SRecordingEntry& entry : status.m_vRecordings) {
    // Declared inside the loop so that a device without a known name does not show the name from
    // the row before.
    std::wstring wsName;
    (void)pExtension->GetLastDeviceName(entry.m_iDeviceID, wsName);
    const std::string sID = std::to_string(entry.m_iIdentifier);
    sHTML += "<tr><td>" + sID + "</td><td>" + std::to_string(entry.m_iDeviceID) + "</td><td>" + HTMLText(wsName) +
             "</td><td>" + Channel(entry.m_iVideoChannelIndex) + "</td><td>" + Channel(entry.m_iAudioChannelIndex) +
             "</td><td>" + (entry.m_bManual ? "Manual" : "Automatic") + "</td><td>" +
             NavigationButton("stop_recording?identifier=" + sID, "Stop") + "</td></tr>";
  }
  return WriteHTMLPage(pContext, sHTML + "</table></body></html>");
}

bool StopRecording(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                   const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::StopR");
  // The default of -1 makes a missing identifier and a negative one the same error, while 0 is
  // accepted.
  const int iRecordingID = params.GetParamInt("identifier", -1);
  if (iRecordingID < 0) return WriteHTMLErrorPage(pContext, "Missing recording identifier.");
  CStickyPtr<CMediaRecordersCollection> pRecorders = pExtension->GetLocalRecorders();
  // The empty lambda does nothing with the hub; the call is made for its result alone, which tells
  // whether hub monitoring can be reached.
  if (!pRecorders || !pExtension->WithHubMonitoring([](IHubMonitoring&) {}))
    return WriteHTMLErrorPage(pContext, "Missing management object");
  // Every reason that keeps it running goes.
  (void)pRecorders->StopRecording(iRecordingID, true, CMediaRecorder::RR_ALL);
  // The result of the stop is dropped, so an identifier that is no longer running also leads back
  // to the list.
  return WriteHTMLRedirectCode(pContext, 0, "recordings_list");
}

}  // namespace admin
