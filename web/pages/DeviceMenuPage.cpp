// The device menu: the public "/videostreams.html" and the identified
// "/user_menu", with the player, location and client-stream links of every
// device the caller may see, and the page that ends a browser's login.
#include <cstdio>

#include "core/TextConversion.h"
#include "core/WebHelpers.h"
#include "core/XmlWriter.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubStorage.h"
#include "records/CaptureDeviceStatus.h"
#include "records/LocationPacket.h"
#include "web/pages/BuiltInPages.h"
#include "web/pages/PageText.h"

namespace {

// Builds one HTML page that lists the devices a caller may see, with a link for each camera and,
// where an enabled microphone belongs to it, a second link with sound. The caller's state from the
// hub picks the form first: a challenge, the public head with a login button, the logout forward,
// or the head with the user and a logout button. That choice also sets the link suffixes, so it
// has to come before the device loop that appends them. Names are escaped as they enter the page,
// which goes out in one piece.
std::string Number(const char* szFormat, int i) {
  char szText[32];
  snprintf(szText, sizeof(szText), szFormat, i);
  return szText;
}

// A script text inside single quotes in an attribute.
std::string ScriptString(const std::string& sText) {
  std::string sOut;
  // The loop variable is unsigned so that UTF-8 bytes above 0x7f pass unchanged; as signed chars
  // they would be negative and fall under the control character test.
  for (unsigned char c : sText) {
    if (c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c < 0x20) {
      char szEscape[8];
      // The hex form keeps the text from ending the script string or the attribute around it: a
      // single quote becomes \x27, a double quote \x22.
      snprintf(szEscape, sizeof(szEscape), "\\x%02x", c);
      sOut += szEscape;
    } else {
      sOut += static_cast<char>(c);
    }
  }
  return sOut;
}

}  // namespace

bool CBuiltInWebPages::SendUserDeviceMenuPage(CMessagingConnnectionContext* pContext, bool bUserMenu,
                                              bool bSendBody) {
  const std::string sProduct = pagetext::Html(m_pHub->GetProductName().empty() ? L"VRX" : m_pHub->GetProductName());
  std::string sPage = "<html><head><title>" + sProduct +
                      " Video Streams</title><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"
                      "</head><body><h1><u>" +
                      sProduct + "</u> Devices</h1>";
  SPageUser user;
  m_pHub->GetMonitorUser(pContext, user);
  std::string sPlayerSuffix;
  std::string sOtherSuffix;
  // The user menu needs an identified monitor channel, while the public page is built without one.
  if (!user.m_bHasChannel && bUserMenu) return m_pHub->ScheduleChallenge(pContext);
  if (!bUserMenu) {
    sPage +=
        "<p>You are not logged in.&nbsp;&nbsp;<input type='button' value='Login' "
        "onclick=\"window.location.href='user_menu'\"/>";
  } else if (user.m_bLoggedOut) {
    pContext->GetConversationMutex().AssertHeld();
    const char* szHost = pContext->GetHTTPQueryHost();
    std::string sHost = szHost ? szHost : "";
    // The Host header is the peer's: only a host and port go into the page.
    if (sHost.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") !=
        std::string::npos)
      sHost = pContext->GetLocalAddress() + ":" + std::to_string(pContext->GetLocalTCPPort());
    // The user part in the address makes the browser use this pair in place of the login it
    // remembers for the host.
    const std::string sTarget = "http://logout:none@" + sHost + "/videostreams.html";
    std::string sAttribute = sTarget;
    mu::EscapeXML(sAttribute);
    const std::string sLogout =
        "<html><head><title>Logout</title><meta http-equiv='refresh' content='2;url=" + sAttribute +
        "'/></head><body><h1>Logout successful!</h1></body></html>";
    return SendHTML(pContext, sLogout, false, bSendBody);
  } else {
    if (user.m_sURLParams.empty()) return m_pHub->ScheduleChallenge(pContext);
    // Player links have no query of their own, so theirs starts with "?"; the map and client
    // stream links already carry device_id and continue with "&". On the public page both suffixes
    // stay empty.
    sPlayerSuffix = "?" + user.m_sURLParams;
    sOtherSuffix = "&" + user.m_sURLParams;
    std::string sUsers = user.m_sUsersText;
    mu::EscapeXML(sUsers);
    sPage += "<p>" + sUsers + "&nbsp;&nbsp;";
    const std::string sLogoutPassword = mu::WideStringToNarrow(m_pHub->GetLogoutPassword());
    if (!sLogoutPassword.empty()) {
      std::string sPair = "logout:" + sLogoutPassword;
      mu::EncodeURL(sPair);
      // EncodeURL keeps no ":"; put it back between the two.
      const size_t uColon = sPair.find("%3A");
      // The first match is the separator, since "logout" itself holds no colon: "logout%3Aabc"
      // becomes "logout:abc". A colon inside the password comes later and stays encoded.
      if (uColon != std::string::npos) sPair.replace(uColon, 3, ":");
      sPage += "<input type='button' value='Logout' onclick=\"var a=window.location.href.split('//');"
               "window.location.href=a[0]+'//" +
               ScriptString(sPair) + "@'+a.slice(1).join('//');\"/>";
    }
  }
  sPage += "<input type='button' value='Refresh' onclick='window.location.reload()'/></p>";
  // Parameters go into links as they are: GetDefaultURLParams encoded them.
  std::string sPlayerAttr = sPlayerSuffix;
  std::string sOtherAttr = sOtherSuffix;
  mu::EscapeXML(sPlayerAttr);
  mu::EscapeXML(sOtherAttr);
  SDevicesSummaryMessage summary;
  m_pHub->AddDevicesSummary(summary, pContext);
  IHubStorage* pStorage = m_pHub->GetStorage();
  if (summary.m_vDevices.empty()) {
    sPage += "<p>No devices found.</p>";
  } else {
    sPage += "<ul>";
    for (const auto& device : summary.m_vDevices) {
      const int iID = device.m_iDeviceID;
      sPage += "<li>" + pagetext::Html(device.m_wsName) + "<ul>";
      CCaptureDeviceStatus status;
      const bool bStatus = pStorage->GetDeviceStatus(iID, status);
      for (const auto& channel : device.m_vVideoChannels) {
        const int iIndex = channel.m_iIndex;
        // Indexes count from 0 but labels and link names from 1: index 0 of device 7 shows as
        // "Camera 1" and links to device_7_camera_1. Both branches give text that is ready for
        // HTML.
        const std::string sName =
            channel.m_wsName.empty() ? Number("Camera %d", iIndex + 1) : pagetext::Html(channel.m_wsName);
        const std::string sStream = "device_" + std::to_string(iID) + "_camera_" + std::to_string(iIndex + 1);
        sPage += "<li><a href=\"/stream/" + sStream + ".html" + sPlayerAttr + "\">" + sName + "</a></li>";
        // Without a stored status the attached microphone is unknown; -1 then leaves only the
        // plain video link.
        const int iAudio = bStatus ? status.GetVideoAttachedAudioChannelIndex(iIndex) : -1;
        if (iAudio >= 0 && status.IsAudioChannelEnabled(iAudio)) {
          std::wstring wsAudio;
          (void)status.GetAudioChannelName(iAudio, wsAudio);
          const std::string sAudio = wsAudio.empty() ? Number("Mic %d", iAudio + 1) : pagetext::Html(wsAudio);
          sPage += "<li><a href=\"/stream/" + sStream + "_mic_" + std::to_string(iAudio + 1) + ".html" +
                   sPlayerAttr + "\">" + sName + " + " + sAudio + "</a></li>";
        }
      }
      SLocationPacket location;
      // The link appears only when the storage has a location for the device.
      if (pStorage->GetDeviceLocation(iID, location))
        sPage += "<li><a href='map?device_id=" + std::to_string(iID) + sOtherAttr + "'>Location</a></li>";
      if (pContext->IsDeviceAccessSufficient(iID, DAL_ADMINISTRATIVE))
        sPage += "<li><a href='client_streams?device_id=" + std::to_string(iID) + sOtherAttr +
                 "'>Client Streams</a></li>";
      sPage += "</ul><br/></li>";
    }
    sPage += "</ul>";
  }
  sPage += "</body></html>";
  return SendHTML(pContext, sPage, false, bSendBody);
}
