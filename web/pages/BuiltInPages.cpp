// The dispatch of the built-in pages (see BuiltInPages.h) and what every
// page shares: the product name and the HTML and text replies.
#include "web/pages/BuiltInPages.h"

#include <cstring>

#include "core/TextConversion.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubStorage.h"
#include "web/http/WebExtensionsSet.h"

// Routes each built-in GET, POST, stream and file request to the handler that writes its answer on
// the connection, and holds the reply helpers those handlers share. The result tells the caller
// whether the request was dealt with, so a refusal that was answered counts as true, while a
// stream path of the wrong form gives false with nothing sent. Command and delete rows reached by
// GET pass RefuseCrossSite first, which needs the conversation mutex held.
bool CBuiltInWebPages::SendPage(EPage ePage, CMessagingConnnectionContext* pContext, const std::string&,
                                const CURLParamsMap& params, bool bSendBody) {
  switch (ePage) {
    case WP_USER_LOGIN:
      return SendUserLoginPage(pContext, params, bSendBody);
    case WP_USER_LOGOUT:
      return SendUserLogoutPage(pContext, params, bSendBody);
    case WP_TRANSFER_PROGRESS:
      return SendTransferProgress(pContext, params, bSendBody);
    case WP_BINARY_PACKETS_POOL:
      return SendBinaryPacketsPoolDumpHTML(pContext, bSendBody);
    case WP_PTZ_COMMAND:
      // The short circuit matters: once RefuseCrossSite has sent its 403 it returns true, so the
      // command neither runs nor sends a second answer.
      return RefuseCrossSite(pContext) || HandlePtzCommand(pContext, params);
    case WP_SET_PORT_VALUE_COMMAND:
      return RefuseCrossSite(pContext) || HandleSetPortValueCommand(pContext, params);
    case WP_SMS_COMMAND:
      return RefuseCrossSite(pContext) || HandleSMSCommand(pContext, params);
    case WP_ICON:
      return SendHTTPIcon(pContext, bSendBody);
    case WP_VIDEO_STREAMS_MENU:
      // The two menu rows share one handler; the flag alone tells them apart, false for the
      // streams menu and true for the user menu.
      return SendUserDeviceMenuPage(pContext, false, bSendBody);
    case WP_USER_MENU:
      return SendUserDeviceMenuPage(pContext, true, bSendBody);
    case WP_MAP:
      return SendMapLocationPage(pContext, params, bSendBody);
    case WP_CLIENT_STREAMS:
      return SendClientStreamsPage(pContext, params, bSendBody);
    case WP_EDIT_CLIENT_STREAM:
      return EditClientStreamPage(pContext, params, bSendBody);
    case WP_DELETE_CLIENT_STREAM:
      return RefuseCrossSite(pContext) || DeleteClientStreamPage(pContext, params, bSendBody);
    case WP_DELETE_ALL_CLIENT_STREAMS:
      return RefuseCrossSite(pContext) || DeleteAllClientStreamsPage(pContext, params, bSendBody);
    case WP_COUNT:
      break;
  }
  // Reached by WP_COUNT and by values outside the enum; every real row has returned above.
  return pContext->SendHTTPError(404, "Not Found");
}

bool CBuiltInWebPages::HandlePost(EPostPage ePage, CMessagingConnnectionContext* pContext,
                                  const CURLParamsMap& params) {
  // The front refused cross-site posts already.
  switch (ePage) {
    case WPP_USER_LOGIN:
      return HandleUserLoginPostData(pContext, params);
    case WPP_PTZ_COMMAND:
      return HandlePtzCommand(pContext, params);
    case WPP_SET_PORT_VALUE_COMMAND:
      return HandleSetPortValueCommand(pContext, params);
    case WPP_SMS_COMMAND:
      return HandleSMSCommand(pContext, params);
    case WPP_RECORD:
      return HandleRecordPost(pContext, params);
    case WPP_SET_CLIENT_STREAM:
      return HandleSetClientStreamPost(pContext, params);
    case WPP_COUNT:
      break;
  }
  return pContext->SendHTTPError(404, "Not Found");
}

bool CBuiltInWebPages::HandleHTTPStreamRequest(CMessagingConnnectionContext* pContext, const std::string& sLowerPath,
                                               const std::string&, bool bSendBody) {
  // "/stream/<identifier>.html" and "/stream/rtmp/<identifier>..."
  static const std::string kPrefix = "/stream/";
  static const std::string kRTMP = "/stream/rtmp/";
  // Tested before the general form because "/stream/rtmp/" also begins with "/stream/". A path
  // such as "/stream/rtmp.html" lacks the second slash, so it goes on to the test below with
  // "rtmp" as its identifier.
  if (sLowerPath.compare(0, kRTMP.size(), kRTMP) == 0) {
    std::string sIdentifier = sLowerPath.substr(kRTMP.size());
    // The identifier ends at the first dot, slash or question mark: "cam1.html" and "cam1/x" both
    // give "cam1". With none of these the whole rest is kept.
    const size_t uEnd = sIdentifier.find_first_of("./?");
    if (uEnd != std::string::npos) sIdentifier.resize(uEnd);
    return SendStreamPage(pContext, sIdentifier, true, bSendBody);
  }
  // The length test runs before the suffix compare, so size() - 5 cannot wrap below zero and the
  // suffix cannot overlap the prefix. The shortest path let through has 8 + 5 = 13 characters,
  // "/stream/.html", with an empty identifier.
  if (sLowerPath.compare(0, kPrefix.size(), kPrefix) != 0 || sLowerPath.size() < kPrefix.size() + 5 ||
      sLowerPath.compare(sLowerPath.size() - 5, 5, ".html") != 0)
    return false;
  // For "/stream/cam1.html", 17 characters, this takes 17 - 8 - 5 = 4 characters from position 8:
  // "cam1".
  return SendStreamPage(pContext, sLowerPath.substr(kPrefix.size(), sLowerPath.size() - kPrefix.size() - 5), false,
                        bSendBody);
}

bool CBuiltInWebPages::DoHTTPUpload(EUploadArea eArea, CMessagingConnnectionContext* pContext,
                                    const std::string& sRest, const CURLParamsMap&, bool bSendBody) {
  // Passes on to the overload that takes a file category; any area but UA_RECORDINGS becomes
  // downloads.
  return DoHTTPUpload(pContext, eArea == UA_RECORDINGS ? FTC_RECORDING : FTC_DOWNLOADS, sRest, bSendBody);
}

// ---- Shared -----------------------------------------------------------------------------------

std::string CBuiltInWebPages::ProductName() {
  const std::wstring wsName = m_pHub->GetProductName();
  return wsName.empty() ? std::string("VRX") : mu::WideStringToNarrow(wsName);
}

bool CBuiltInWebPages::SendHTML(CMessagingConnnectionContext* pContext, const std::string& sPage, bool bCacheable,
                                bool bSendBody) {
  return pContext->SendHTTPContent("text/html", bCacheable, sPage.data(), static_cast<int>(sPage.size()),
                                   bSendBody);
}

bool CBuiltInWebPages::SendText(CMessagingConnnectionContext* pContext, const char* szText, bool bSendBody) {
  // The length comes from strlen, so the text must be non-null and zero-terminated, and an
  // embedded zero would cut it short.
  return pContext->SendHTTPContent("text/plain", false, szText, static_cast<int>(strlen(szText)), bSendBody);
}

bool CBuiltInWebPages::RefuseCrossSite(CMessagingConnnectionContext* pContext) {
  pContext->GetConversationMutex().AssertHeld();
  if (!mu::IsCrossSiteRequest(pContext->GetHTTPQueryHost(), pContext->GetHTTPOrigin(),
                              pContext->GetHTTPSecFetchSite()))
    return false;
  (void)pContext->SendHTTPError(403, "Forbidden");
  // True even when sending the 403 failed: the caller must stop in either case.
  return true;
}

std::wstring CBuiltInWebPages::CategoryRoot(EFileTransferCategory eCategory) {
  return m_pHub->GetStorage()->GetFileTransferCategoryRootDirectory(eCategory);
}
