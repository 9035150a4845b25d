// CBuiltInWebPages: the built-in pages and commands of the web front's
// dispatch (IWebPages): login and logout with the download progress page,
// the device menu, the file lists and downloads of the recordings and
// downloads areas, the web commands, the icon, the map and the packet pool
// dump, the stream and client-stream pages.
//
// Threads: every page runs on the thread that reads its connection, inside
// the conversation mutex; the login answer runs half a second later on the
// hub's sending scheduler. The object keeps no state of its own beyond its
// hub; what it reads locks itself.
//
// Names that come from peers (devices, channels, users, files, folders,
// the Host header) are HTML-escaped in pages and percent-encoded in links.
#pragma once

#include <string>

#include "core/WebInterfaces.h"
#include "records/SharedEnumerations.h"
#include "web/http/WebPages.h"
#include "web/pages/WebPagesHub.h"

class CBuiltInWebPages final : public IWebPages {
 public:
  static constexpr long long kLoginDelay = 500000LL;  // 0.5 s
  static constexpr const char* kLoginLabel = "user login";

  // pHub: kept, not owned; it outlives the pages' use.
  explicit CBuiltInWebPages(IWebPagesHub* pHub) : m_pHub(pHub) {}
  CBuiltInWebPages(const CBuiltInWebPages&) = delete;
  CBuiltInWebPages& operator=(const CBuiltInWebPages&) = delete;

  // ---- IWebPages ----
  bool SendPage(EPage ePage, CMessagingConnnectionContext* pContext, const std::string& sQuery,
                const CURLParamsMap& params, bool bSendBody) override;
  bool HandlePost(EPostPage ePage, CMessagingConnnectionContext* pContext, const CURLParamsMap& params) override;
  bool HandleHTTPStreamRequest(CMessagingConnnectionContext* pContext, const std::string& sLowerPath,
                               const std::string& sQuery, bool bSendBody) override;
  bool DoHTTPUpload(EUploadArea eArea, CMessagingConnnectionContext* pContext, const std::string& sRest,
                    const CURLParamsMap& params, bool bSendBody) override;

  // "user_menu" or "videostreams.html".
  static const char* GetStreamsListPageName(bool bIdentified) {
    return bIdentified ? "user_menu" : "videostreams.html";
  }

  // ---- Login and logout ----
  bool SendUserLoginPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params, bool bSendBody);
  bool HandleUserLoginPostData(CMessagingConnnectionContext* pContext, const CURLParamsMap& params);
  bool SendUserLogoutPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params, bool bSendBody);
  bool SendTransferProgress(CMessagingConnnectionContext* pContext, const CURLParamsMap& params, bool bSendBody);
  // The login job's work: identifies and answers on the connection.
  void AnswerLogin(CMessagingConnnectionContext* pContext, const std::string& sUser, const std::string& sPassword,
                   const std::string& sRedirect);

  // ---- Device menu, file lists, downloads ----
  bool SendUserDeviceMenuPage(CMessagingConnnectionContext* pContext, bool bUserMenu, bool bSendBody);
  // The listing page of a relative folder (empty or ending with "/").
  void GetHTMLFileList(EFileTransferCategory eCategory, const std::wstring& wsFolder, std::string& sPage);
  // The file or listing at the path (URL-decoded, relative to the
  // category's root); false when the path is refused or nothing was
  // answered.
  bool DoHTTPUpload(CMessagingConnnectionContext* pContext, EFileTransferCategory eCategory,
                    const std::string& sPath, bool bSendBody);
  bool DoHTTPUpload(IWebServerExtContext* pContext, EFileTransferCategory eCategory, const std::wstring& wsPath,
                    bool bSendBody);
  // The path split into a checked folder (empty or ending with "/") and a
  // name; false for a path with a control byte, an empty or ".." component
  // or a "." or ".." name.
  static bool SplitDownloadPath(const std::wstring& wsPath, std::wstring& wsFolder, std::wstring& wsName);

  // ---- Web commands ----
  bool HandlePtzCommand(CMessagingConnnectionContext* pContext, const CURLParamsMap& params);
  bool HandleSetPortValueCommand(CMessagingConnnectionContext* pContext, const CURLParamsMap& params);
  bool HandleSMSCommand(CMessagingConnnectionContext* pContext, const CURLParamsMap& params);
  bool HandleRecordPost(CMessagingConnnectionContext* pContext, const CURLParamsMap& params);

  // ---- Small pages ----
  bool SendHTTPIcon(CMessagingConnnectionContext* pContext, bool bSendBody);
  bool SendMapLocationPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params, bool bSendBody);
  bool SendBinaryPacketsPoolDumpHTML(CMessagingConnnectionContext* pContext, bool bSendBody);

  // ---- Stream and client-stream pages ----
  bool SendStreamPage(CMessagingConnnectionContext* pContext, const std::string& sIdentifier, bool bRTMP,
                      bool bSendBody);
  bool SendClientStreamsPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params, bool bSendBody);
  bool EditClientStreamPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params, bool bSendBody);
  bool HandleSetClientStreamPost(CMessagingConnnectionContext* pContext, const CURLParamsMap& params);
  bool DeleteClientStreamPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params, bool bSendBody);
  bool DeleteAllClientStreamsPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params,
                                  bool bSendBody);

  // ---- Social-network broadcast request ----
  bool SendSocialNetwork1WebRequest(CMessagingConnnectionContext* pContext,
                                    const SSocialNetwork1ConnectionParams* pParams) override;
  void HandleSocialNetwork1WebReply(CMessagingConnnectionContext* pContext, const void* pContent, int iLength,
                                    const SSocialNetwork1ConnectionParams* pParams) override;
  // The request's query string: the parameters' values (cut to their byte
  // limits at a character's start), the position when one is known.
  static std::string SocialNetwork1Query(const SSocialNetwork1ConnectionParams& params, bool bPosition,
                                         double dLatitude, double dLongitude);
  // The broadcast address of an answer body; false when the answer names
  // none the unit may push to (printable, rtmp://, rtsp:// or http://).
  static bool ParseSocialNetwork1Reply(const void* pContent, int iLength, std::string& sAddress,
                                       std::wstring& wsProblem);

  // The fixed text the edit form shows for a stored password.
  static constexpr const char* kPasswordMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

 private:
  std::string ProductName();
  bool SendHTML(CMessagingConnnectionContext* pContext, const std::string& sPage, bool bCacheable, bool bSendBody);
  bool SendText(CMessagingConnnectionContext* pContext, const char* szText, bool bSendBody);
  // 403 when another site made the browser send the request.
  bool RefuseCrossSite(CMessagingConnnectionContext* pContext);
  std::wstring CategoryRoot(EFileTransferCategory eCategory);

  IWebPagesHub* const m_pHub;
};
