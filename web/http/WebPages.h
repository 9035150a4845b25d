// The pages and commands of the built-in HTTP paths that other parts of the
// web front serve (login and logout, device menu and file lists, stream
// and client-stream pages, web commands, small pages). The dispatch
// (CWebFront) calls them in its table order; each gets the connection, the
// send-body flag and what its row hands it, and answers on the connection.
// A handler whose row may decline returns false to let the next row try.
//
// CMissingWebPages is the null object used while those pages are not in
// the tree: every row answers 404 "Not Found" and every declining row
// declines, after one log line.
#pragma once

#include <atomic>
#include <string>

#include "core/WebInterfaces.h"

class CMessagingConnnectionContext;
struct SSocialNetwork1ConnectionParams;

class IWebPages {
 public:
  enum EPage : int {
    WP_USER_LOGIN = 0,
    WP_USER_LOGOUT,
    WP_TRANSFER_PROGRESS,
    WP_BINARY_PACKETS_POOL,
    WP_PTZ_COMMAND,
    WP_SET_PORT_VALUE_COMMAND,
    WP_SMS_COMMAND,
    WP_ICON,
    WP_VIDEO_STREAMS_MENU,
    WP_USER_MENU,
    WP_MAP,
    WP_CLIENT_STREAMS,
    WP_EDIT_CLIENT_STREAM,
    WP_DELETE_CLIENT_STREAM,
    WP_DELETE_ALL_CLIENT_STREAMS,
    WP_COUNT
  };
  enum EPostPage : int {
    WPP_USER_LOGIN = 0,
    WPP_PTZ_COMMAND,
    WPP_SET_PORT_VALUE_COMMAND,
    WPP_SMS_COMMAND,
    WPP_RECORD,
    WPP_SET_CLIENT_STREAM,
    WPP_COUNT
  };
  enum EUploadArea : int { UA_RECORDINGS = 0, UA_DOWNLOADS = 1 };

  // A GET or HEAD row: the query string and its parameters.
  virtual bool SendPage(EPage ePage, CMessagingConnnectionContext* pContext,
                        const std::string& sQuery, const CURLParamsMap& params, bool bSendBody) = 0;
  // A POST row with the form's parameters.
  virtual bool HandlePost(EPostPage ePage, CMessagingConnnectionContext* pContext,
                          const CURLParamsMap& params) = 0;
  // "/stream/..." (the lower-cased path); may decline.
  virtual bool HandleHTTPStreamRequest(CMessagingConnnectionContext* pContext,
                                       const std::string& sLowerPath, const std::string& sQuery,
                                       bool bSendBody) = 0;
  // The rest of a decoded "/Recordings/" or "/Downloads/" path; may decline.
  virtual bool DoHTTPUpload(EUploadArea eArea, CMessagingConnnectionContext* pContext,
                            const std::string& sRest, const CURLParamsMap& params,
                            bool bSendBody) = 0;
  // The unit's own start request to the social-network service, and the
  // service's answer (status 200) on that conversation.
  virtual bool SendSocialNetwork1WebRequest(CMessagingConnnectionContext* pContext,
                                            const SSocialNetwork1ConnectionParams* pParams) = 0;
  virtual void HandleSocialNetwork1WebReply(CMessagingConnnectionContext* pContext, const void* pContent,
                                            int iLength, const SSocialNetwork1ConnectionParams* pParams) = 0;

 protected:
  ~IWebPages() = default;
};

class CMissingWebPages final : public IWebPages {
 public:
  bool SendPage(EPage ePage, CMessagingConnnectionContext* pContext, const std::string& sQuery,
                const CURLParamsMap& params, bool bSendBody) override;
  bool HandlePost(EPostPage ePage, CMessagingConnnectionContext* pContext,
                  const CURLParamsMap& params) override;
  bool HandleHTTPStreamRequest(CMessagingConnnectionContext* pContext, const std::string& sLowerPath,
                               const std::string& sQuery, bool bSendBody) override;
  bool DoHTTPUpload(EUploadArea eArea, CMessagingConnnectionContext* pContext,
                    const std::string& sRest, const CURLParamsMap& params, bool bSendBody) override;
  bool SendSocialNetwork1WebRequest(CMessagingConnnectionContext*, const SSocialNetwork1ConnectionParams*) override;
  void HandleSocialNetwork1WebReply(CMessagingConnnectionContext*, const void*, int,
                                    const SSocialNetwork1ConnectionParams*) override;
  // Whether a page was asked for (the one log line went).
  bool WasAsked() const { return m_bLogged.load(); }

 private:
  void LogOnce();
  std::atomic<bool> m_bLogged{false};
};
