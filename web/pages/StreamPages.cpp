// The stream page (a player for one live stream of a device, over HTTP-FLV
// or RTMP) and the client-stream pages: list, edit form, apply, delete and
// delete-all of the media output streams a device pushes to outside
// servers. Rules change only by device commands 80, 81 and 82.
#include <cstdio>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/WebHelpers.h"
#include "core/XmlWriter.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubStorage.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "web/pages/BuiltInPages.h"
#include "web/pages/PageText.h"
#include "web/streaming/StreamIdentifier.h"

namespace {

// A value for a script string: URL-encoded text holds no quote or
// backslash.
std::string Encoded(const std::wstring& wsText) {
  std::string sText = mu::WideStringToNarrow(wsText);
  mu::EncodeURL(sText);
  return sText;
}

// The position in this list is the number of the protocol in ETransportLayerProtocol. The edit
// form uses that position as the field value and HandleSetClientStreamPost casts it back, so the
// order must match the enum. A further entry also needs the loop bound 3 in the form and the range
// check 0 to 2 in the handler changed.
const char* const kProtocolNames[] = {"Any", "TCP", "UDP"};

// One media output stream as the rules describe it. The initial values double as the preset of the
// "Add stream" form: first video channel, first audio channel, any protocol.
struct SOutputStream {
  bool bEnable = false;
  std::wstring wsName, wsAddress, wsUser, wsPassword;
  int iVideo = 0, iAudio = 0;
  ETransportLayerProtocol eProtocol = TLP_ANY;
  // Fills all members in one call; false means the rules gave no stream for that index, and the
  // callers then don't use the members as a stored stream.
  bool Read(const CCaptureDeviceRules& rules, int iIndex) {
    return rules.GetMediaOutputStreamParams(iIndex, bEnable, wsName, wsAddress, wsUser, wsPassword, iVideo, iAudio,
                                            eProtocol);
  }
};

// The answer to the pages that send a command. After 3 seconds the browser goes to the device's
// stream list, which is read afresh from the stored rules. szTitle goes into the page unescaped,
// so pass fixed text and nothing that came from a request.
std::string RequestSentPage(const char* szTitle, int iDeviceID) {
  return std::string("<html><head><title>") + szTitle +
         "</title><meta http-equiv='refresh' content='3;url=client_streams?device_id=" + std::to_string(iDeviceID) +
         "'/></head><body><h1>Request sent...</h1></body></html>";
}

}  // namespace

// Works in a fixed order: parse the identifier, check access, fetch the status, then build
// headings, login and player settings. bRTMP selects both the player file and the form of its
// variables; the rest of the page is the same.
bool CBuiltInWebPages::SendStreamPage(CMessagingConnnectionContext* pContext, const std::string& sIdentifier,
                                      bool bRTMP, bool bSendBody) {
  SStreamStringParameters stream;
  // A negative channel number means that the part is absent. At least one of video and audio must
  // be there, or nothing could be played.
  if (!streaming::ParseStringStreamIdentifier(sIdentifier.data(), static_cast<int>(sIdentifier.size()), stream) ||
      stream.m_iDeviceID <= 0 || (stream.m_iVideoChannel < 0 && stream.m_iAudioChannel < 0))
    return pContext->SendHTMLTextError("Invalid parameters", bSendBody);
  // Checked before the status is looked up, so a caller without access gets the same answer
  // whether or not the device exists.
  if (!pContext->IsDeviceAccessSufficient(stream.m_iDeviceID, DAL_PASSIVE))
    return pContext->SendHTMLTextError("Access Denied", bSendBody);
  const char* szBack = GetStreamsListPageName(pContext->HasRemoteIdentification());
  CCaptureDeviceStatus status;
  if (!m_pHub->GetStorage()->GetDeviceStatus(stream.m_iDeviceID, status))
    return pContext->SendHTMLTextError("Device not found", bSendBody);
  // The identifier is written from its numbers: the path's text never
  // reaches the script.
  std::string sStream = "device_" + std::to_string(stream.m_iDeviceID);
  // Channels count from 0 in the program and from 1 in stream names. Device 5 with video channel 0
  // and audio channel 1 becomes "device_5_camera_1_mic_2".
  if (stream.m_iVideoChannel >= 0) sStream += "_camera_" + std::to_string(stream.m_iVideoChannel + 1);
  if (stream.m_iAudioChannel >= 0) sStream += "_mic_" + std::to_string(stream.m_iAudioChannel + 1);
  // This size stays in use for streams with audio alone and for video whose size isn't known.
  int iWidth = 320;
  int iHeight = 240;
  std::string sHeadings;
  if (stream.m_iVideoChannel >= 0) {
    int iW = 0, iH = 0;
    // Both sides must be positive; a zero would give the player a box without area.
    if (status.GetVideoImageSize(stream.m_iVideoChannel, MSD_BROADCAST, iW, iH) && iW > 0 && iH > 0) {
      iWidth = iW;
      iHeight = iH;
    }
    std::wstring wsName;
    // A channel the status doesn't know gets no heading, while a known one without a name is shown
    // by its number, counted from 1.
    if (status.GetVideoChannelName(stream.m_iVideoChannel, wsName))
      sHeadings += "<h2>Video Channel: " +
                   (wsName.empty() ? std::to_string(stream.m_iVideoChannel + 1) : pagetext::Html(wsName)) + "</h2>";
  }
  if (stream.m_iAudioChannel >= 0) {
    std::wstring wsName;
    if (status.GetAudioChannelName(stream.m_iAudioChannel, wsName))
      sHeadings += "<h2>Audio Channel: " +
                   (wsName.empty() ? std::to_string(stream.m_iAudioChannel + 1) : pagetext::Html(wsName)) + "</h2>";
  }
  // The player logs in with the caller's identification ("up"); the page
  // is not cached and the value is never logged.
  std::string sUp;
  SPageUser user;
  m_pHub->GetMonitorUser(pContext, user);
  // A user "viewer" with password "pw" gives "?up=viewer,pw"; with no password the comma is left
  // out as well. Name and password are encoded separately and the comma is added afterwards, so it
  // stays a plain separator. Without a user name nothing is appended.
  if (!user.m_wsUserName.empty()) {
    sUp = "?up=" + Encoded(user.m_wsUserName);
    if (!user.m_wsPassword.empty()) sUp += "," + Encoded(user.m_wsPassword);
  }
  std::string sVariables;
  // RTMP needs a full address with host and port, taken from this connection's local end, and the
  // login goes at the end of the stream name. The HTTP form is a path on the same host, such as
  // "/stream/device_5_camera_1.flv", with the login as its query.
  if (bRTMP)
    sVariables = "serveraddress: 'rtmp://" + pContext->GetLocalAddress() + ":" +
                 std::to_string(pContext->GetLocalTCPPort()) + "/live/', streamname: '" + sStream + sUp + "'";
  else
    sVariables = "src: '/stream/" + sStream + ".flv" + sUp + "'";
  const std::string sSize = std::to_string(iWidth);
  const std::string sHeight = std::to_string(iHeight);
  // Escaped for HTML, and used in the title and heading alone; the script gets just numbers, the
  // local address and encoded text.
  const std::string sDevice = pagetext::Html(status.m_wsName);
  // The player fills its parent to 100 percent, so the size of the outer div is what decides how
  // large it appears. swfobject replaces the element altContent; if the required plug-in is
  // missing, the content written there stays visible.
  const std::string sPage =
      "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" + sDevice +
      "</title><script type='text/javascript' src='/swfobject.js'></script><script type='text/javascript'>\n"
      "var flashvars = {" + sVariables + ", width: " + sSize + ", height: " + sHeight +
      "};\nvar params = {menu: 'false', scale: 'noScale', allowFullscreen: 'true', allowScriptAccess: 'always', "
      "bgcolor: '#FFFFFF'};\nvar attributes = {id: 'VideoObject'};\n"
      "swfobject.embedSWF('" + std::string(bRTMP ? "/playstream.swf" : "/playfile.swf") +
      "', 'altContent', '100%', '100%', '9.0.0', '/expressInstall.swf', flashvars, params, attributes);\n"
      "</script></head><body><h1>" + sDevice + "</h1><a href='/" + szBack +
      "'>Devices List</a>&nbsp;<input type='button' value='Refresh' onclick='window.location.reload()'/>" + sHeadings +
      "<div style='width:" + sSize + "px;height:" + sHeight + "px'><div id='altContent'><h1>VRX Video</h1>"
      "<p>Alternative content</p><p><a href='https://get.adobe.com/flashplayer/'><img "
      "src='https://www.adobe.com/images/shared/download_buttons/get_flash_player.gif' alt='Get Adobe Flash "
      "player'/></a></p></div></div></body></html>";
  return SendHTML(pContext, sPage, false, bSendBody);
}

// Lists the device's output streams with buttons that lead to the edit and delete pages. It
// changes nothing itself; the buttons pass the device and the stream's position in the rules as
// plain numbers.
bool CBuiltInWebPages::SendClientStreamsPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params,
                                             bool bSendBody) {
  FUNC_STATE_ENTRY("MPM::SCSP");
  const int iDeviceID = params.GetParamInt("device_id", -1);
  if (iDeviceID <= 0) return SendText(pContext, "Invalid device identifier", bSendBody);
  // Administrative access is needed even for viewing, as on the pages that change streams. The
  // check precedes any lookup, so the reply doesn't tell whether the device exists.
  if (!pContext->IsDeviceAccessSufficient(iDeviceID, DAL_ADMINISTRATIVE))
    return SendText(pContext, "Not allowed", bSendBody);
  CCaptureDeviceRules rules;
  CCaptureDeviceStatus status;
  // The streams come from the rules and the device's name from the status, so the page needs both.
  if (!m_pHub->GetStorage()->GetDeviceRules(iDeviceID, rules) || !m_pHub->GetStorage()->GetDeviceStatus(iDeviceID, status))
    return SendText(pContext, "device not found", bSendBody);
  const std::string sID = std::to_string(iDeviceID);
  const std::string sTitle = pagetext::Html(status.m_wsName) + ": Client Streams";
  std::string sPage = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" +
                      sTitle + "</title></head><body><h1><u>" + sTitle + "</u></h1><a href='" +
                      GetStreamsListPageName(pContext->HasRemoteIdentification()) +
                      "'>Main Menu</a>&nbsp;<input type='button' value='Refresh' "
                      "onclick='window.location.reload()'/>";
  const int iCount = rules.GetNumMediaOutputStreams();
  if (iCount <= 0) {
    sPage += "<p>No client streams found.</p>";
  } else {
    sPage += "<table border='1'><tr><th>Enable</th><th>Name</th><th>Address</th><th>Change</th><th>Delete</th></tr>";
    for (int i = 0; i < iCount; ++i) {
      SOutputStream stream;
      // Ends the table at the first index that can't be read, even if the count promised more
      // rows.
      if (!stream.Read(rules, i)) break;
      const std::string sIndex = std::to_string(i);
      // The link sits in a script string inside a double-quoted attribute, hence the single quotes
      // around it and "&amp;" between its parameters. Name and address are free text and are
      // escaped; the user name isn't shown in the table.
      sPage += std::string("<tr><td>") + (stream.bEnable ? "True" : "False") + "</td><td>" + pagetext::Html(stream.wsName) +
               "</td><td>" + pagetext::Html(stream.wsAddress) +
               "</td><td><input type='button' value='Change' onclick=\"window.location.href='edit_client_stream?"
               "device_id=" + sID + "&amp;index=" + sIndex +
               "'\"/></td><td><input type='button' value='Delete' onclick=\"window.location.href='"
               "delete_client_stream?device_id=" + sID + "&amp;index=" + sIndex + "'\"/></td></tr>";
    }
    sPage += "</table><a href='delete_all_client_streams?device_id=" + sID + "'>Delete all</a><br/>";
  }
  // The index one past the last stream is the sign for a new one: with streams 0 and 1 the link
  // carries index=2, which EditClientStreamPage answers with a preset form. A negative count is
  // treated as 0.
  sPage += "<a href='edit_client_stream?device_id=" + sID + "&amp;index=" + std::to_string(iCount < 0 ? 0 : iCount) +
           "'>Add stream</a></body></html>";
  return SendHTML(pContext, sPage, false, bSendBody);
}

// Shows one form for both changing and adding a stream. Submitting it posts to set_client_stream,
// which HandleSetClientStreamPost handles, so the field names here and the parameter names there
// must stay the same.
bool CBuiltInWebPages::EditClientStreamPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params,
                                            bool bSendBody) {
  FUNC_STATE_ENTRY("MPM::ECSP");
  const int iDeviceID = params.GetParamInt("device_id", -1);
  const int iIndex = params.GetParamInt("index", -1);
  if (iDeviceID < 1) return SendText(pContext, "Invalid device identifier", bSendBody);
  if (!pContext->IsDeviceAccessSufficient(iDeviceID, DAL_ADMINISTRATIVE))
    return SendText(pContext, "Not allowed", bSendBody);
  CCaptureDeviceRules rules;
  CCaptureDeviceStatus status;
  if (!m_pHub->GetStorage()->GetDeviceRules(iDeviceID, rules) || !m_pHub->GetStorage()->GetDeviceStatus(iDeviceID, status))
    return SendText(pContext, "device not found", bSendBody);
  const int iCount = rules.GetNumMediaOutputStreams();
  SOutputStream stream;
  // An index equal to the count means a new stream, so this test must come before the range check.
  // With two streams, index 2 is preset as "Stream 3", enabled, with just the scheme as its
  // address. Indexes below the count are read from the rules and larger ones are refused.
  if (iIndex == iCount) {
    stream.bEnable = true;
    stream.wsName = L"Stream " + std::to_wstring(iIndex + 1);
    stream.wsAddress = L"rtsp://";
  } else if (iIndex < 0 || iIndex > iCount || !stream.Read(rules, iIndex)) {
    return SendText(pContext, "Invalid stream index", bSendBody);
  }
  const std::string sTitle = pagetext::Html(status.m_wsName) + ": " + pagetext::Html(stream.wsName);
  const std::string sVideo = std::to_string(stream.iVideo);
  const std::string sAudio = std::to_string(stream.iAudio);
  const int iProtocol = static_cast<int>(stream.eProtocol);
  // Channels and protocol travel in hidden fields that start with the stored numbers. The visible
  // select boxes have no name and so aren't submitted; their onchange script writes the choice
  // into the hidden field. A box the user doesn't touch therefore sends back the stored number
  // unchanged.
  std::string sPage =
      "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" + sTitle +
      "</title></head><body><h1><u>" + sTitle +
      "</u></h1><form name='input' action='set_client_stream' method='post'>"
      "<input type='hidden' name='device_id' value='" + std::to_string(iDeviceID) +
      "'/><input type='hidden' name='stream_index' value='" + std::to_string(iIndex) +
      "'/><input type='hidden' name='vid_ch_index' value='" + sVideo +
      "'/><input type='hidden' name='aud_ch_index' value='" + sAudio +
      "'/><input type='hidden' name='trans_proto' value='" + std::to_string(iProtocol) +
      "'/><input type='checkbox' name='enable'" + (stream.bEnable ? " checked='checked'" : "") +
      "/>Enable<table><tr><th>Name:</th><td><input type='text' name='stream_name' value='" + pagetext::Html(stream.wsName) +
      "'/></td></tr><tr><th>Address:</th><td><input type='text' name='stream_address' value='" +
      pagetext::Html(stream.wsAddress) + "'/></td></tr>";
  // Appends one channel selector to sPage. "None" is option 0, so the script subtracts 1: "None"
  // gives -1, and the option labelled "1" gives channel 0. szField must be the name of one of the
  // hidden fields above, because the script reaches it through the form named "input".
  auto channelList = [&](const char* szLabel, const char* szField, int iChannels, int iCurrent) {
    sPage += std::string("<tr><th>") + szLabel + "</th><td><select onchange=\"document.input." + szField +
             ".value=this.selectedIndex-1\"><option" + (iCurrent < 0 ? " selected='selected'" : "") + ">None</option>";
    for (int i = 0; i < iChannels; ++i)
      sPage += std::string("<option") + (iCurrent == i ? " selected='selected'" : "") + ">" + std::to_string(i + 1) +
               "</option>";
    sPage += "</select></td></tr>";
  };
  // The number of choices comes from the channels in the device's status, not from the rules.
  channelList("Video Channel:", "vid_ch_index", static_cast<int>(status.m_vVideoChannels.size()), stream.iVideo);
  channelList("Audio Channel:", "aud_ch_index", static_cast<int>(status.m_vAudioChannels.size()), stream.iAudio);
  // There is no "None" here, so the position is used as the protocol number without subtracting 1.
  sPage += "<tr><th>Transport</th><td><select onchange=\"document.input.trans_proto.value=this.selectedIndex\">";
  // Runs over the three entries of kProtocolNames; the option whose position equals the stored
  // protocol is preselected.
  for (int i = 0; i < 3; ++i)
    sPage += std::string("<option") + (iProtocol == i ? " selected='selected'" : "") + ">" + kProtocolNames[i] +
             "</option>";
  // The stored password never leaves the unit: the field shows a mask,
  // and an apply that returns the mask keeps the stored one.
  sPage += "</select></td></tr><tr><th>Username</th><td><input type='text' name='stream_username' value='" +
           pagetext::Html(stream.wsUser) + "'/></td></tr><tr><th>Password</th><td><input type='password' "
           "name='stream_password' value='" + (stream.wsPassword.empty() ? std::string() : std::string(kPasswordMask)) +
           "'/></td></tr></table><input type='submit' value='Apply'/></form></body></html>";
  return SendHTML(pContext, sPage, false, bSendBody);
}

// Turns the posted edit form into one "set stream" command. The rules are read here but not
// written; the new values go to the device with the command. The same handler serves new and
// existing streams, told apart by the index alone.
bool CBuiltInWebPages::HandleSetClientStreamPost(CMessagingConnnectionContext* pContext,
                                                 const CURLParamsMap& params) {
  FUNC_STATE_ENTRY("MPM::HSCSP");
  // A missing channel field counts as -1, "None", and a missing protocol as 0, the first entry of
  // kProtocolNames.
  const int iVideo = params.GetParamInt("vid_ch_index", -1);
  const int iAudio = params.GetParamInt("aud_ch_index", -1);
  const int iDeviceID = params.GetParamInt("device_id", -1);
  const int iIndex = params.GetParamInt("stream_index", -1);
  const int iProtocol = params.GetParamInt("trans_proto", 0);
  std::string sEnable, sName, sAddress, sUser, sPassword;
  (void)params.GetParam("enable", sEnable);
  (void)params.GetParam("stream_name", sName);
  (void)params.GetParam("stream_address", sAddress);
  (void)params.GetParam("stream_username", sUser);
  (void)params.GetParam("stream_password", sPassword);
  if (iDeviceID < 1) return SendText(pContext, "Invalid device identifier", true);
  if (!pContext->IsDeviceAccessSufficient(iDeviceID, DAL_ADMINISTRATIVE)) return SendText(pContext, "Not allowed", true);
  // Needed to find the stored password when the form sends back the mask. Without rules the
  // request ends here, before any command is built.
  CCaptureDeviceRules rules;
  if (!m_pHub->GetStorage()->GetDeviceRules(iDeviceID, rules)) return SendText(pContext, "Device offline", true);
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_SET_MEDIA_OUTPUT_STREAM;
  command.m_iDeviceID = iDeviceID;
  command.m_iIndex = iIndex;
  // The checkbox has no value attribute, so browsers send "on" when it is ticked and leave the
  // field out when it isn't; a missing field thus means disabled.
  command.m_bEnable = sEnable == "on";
  command.m_wsName = pagetext::Wide(sName);
  command.m_wsAddress = pagetext::Wide(sAddress);
  command.m_wsUserName = pagetext::Wide(sUser);
  SOutputStream stored;
  // The mask stands for "unchanged", so the password is taken from the stored stream at the same
  // index. Any other text replaces it, and an empty field clears it. Sending the mask on would
  // store it as the password.
  if (sPassword == kPasswordMask && stored.Read(rules, iIndex))
    command.m_wsPassword = stored.wsPassword;
  else
    command.m_wsPassword = pagetext::Wide(sPassword);
  command.m_iVideoChannel = iVideo;
  command.m_iAudioChannel = iAudio;
  // The number comes from the request, so it is checked before the cast; anything outside 0 to 2
  // becomes TLP_ANY.
  command.m_eTransportProtocol =
      iProtocol >= 0 && iProtocol <= 2 ? static_cast<ETransportLayerProtocol>(iProtocol) : TLP_ANY;
  (void)m_pHub->SendCommandToDevice(command, pContext, true);
  // The body is always sent, because this handler answers a POST and has no bSendBody of its own.
  return SendHTML(pContext, RequestSentPage("Set Client Stream", iDeviceID), false, true);
}

// Sends the delete command for one stream. The status isn't needed, as the reply doesn't show the
// device's name.
bool CBuiltInWebPages::DeleteClientStreamPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params,
                                              bool bSendBody) {
  FUNC_STATE_ENTRY("MPM::DCSP");
  const int iDeviceID = params.GetParamInt("device_id", -1);
  const int iIndex = params.GetParamInt("index", -1);
  if (iDeviceID <= 0) return SendText(pContext, "Invalid device identifier", bSendBody);
  if (!pContext->IsDeviceAccessSufficient(iDeviceID, DAL_ADMINISTRATIVE))
    return SendText(pContext, "Not allowed", bSendBody);
  CCaptureDeviceRules rules;
  if (!m_pHub->GetStorage()->GetDeviceRules(iDeviceID, rules)) return SendText(pContext, "Device offline", bSendBody);
  // Valid are 0 to count - 1: with three streams 0, 1 and 2. The count itself, which the edit page
  // accepts for a new stream, is refused here, since there is nothing to delete.
  if (iIndex < 0 || iIndex >= rules.GetNumMediaOutputStreams())
    return SendText(pContext, "Invalid media stream index", bSendBody);
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_DELETE_MEDIA_OUTPUT_STREAM;
  command.m_iDeviceID = iDeviceID;
  command.m_iIndex = iIndex;
  (void)m_pHub->SendCommandToDevice(command, pContext, true);
  return SendHTML(pContext, RequestSentPage("Delete Client Stream", iDeviceID), false, bSendBody);
}

// Like DeleteClientStreamPage but without an index, because the command covers the whole list. An
// empty list isn't treated specially; the command is sent all the same.
bool CBuiltInWebPages::DeleteAllClientStreamsPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params,
                                                  bool bSendBody) {
  FUNC_STATE_ENTRY("MPM::DACSP");
  const int iDeviceID = params.GetParamInt("device_id", -1);
  if (iDeviceID <= 0) return SendText(pContext, "Invalid device identifier", bSendBody);
  if (!pContext->IsDeviceAccessSufficient(iDeviceID, DAL_ADMINISTRATIVE))
    return SendText(pContext, "Not allowed", bSendBody);
  // The content of the rules isn't used; reading them is the test that the device is known to the
  // storage before a command goes out.
  CCaptureDeviceRules rules;
  if (!m_pHub->GetStorage()->GetDeviceRules(iDeviceID, rules)) return SendText(pContext, "Device offline", bSendBody);
  // The index is left at its default, since this command type addresses no single stream.
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_DELETE_ALL_MEDIA_OUTPUT_STREAMS;
  command.m_iDeviceID = iDeviceID;
  (void)m_pHub->SendCommandToDevice(command, pContext, true);
  return SendHTML(pContext, RequestSentPage("Delete All Client Streams", iDeviceID), false, bSendBody);
}
