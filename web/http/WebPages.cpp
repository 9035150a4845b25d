// The null object of the web front's pages (see WebPages.h).
#include "web/http/WebPages.h"

#include "messaging/connection/MessagingConnectionContext.h"

// The application names this null object in its start-up log; here it only
// notes that a page was asked for.
void CMissingWebPages::LogOnce() { m_bLogged.store(true); }

bool CMissingWebPages::SendPage(EPage, CMessagingConnnectionContext* pContext, const std::string&,
                                const CURLParamsMap&, bool) {
  LogOnce();
  return pContext->SendHTTPError(404, "Not Found");
}

bool CMissingWebPages::HandlePost(EPostPage, CMessagingConnnectionContext* pContext,
                                  const CURLParamsMap&) {
  LogOnce();
  return pContext->SendHTTPError(404, "Not Found");
}

bool CMissingWebPages::HandleHTTPStreamRequest(CMessagingConnnectionContext*, const std::string&,
                                               const std::string&, bool) {
  LogOnce();
  return false;
}

bool CMissingWebPages::DoHTTPUpload(EUploadArea, CMessagingConnnectionContext*, const std::string&,
                                    const CURLParamsMap&, bool) {
  LogOnce();
  return false;
}

bool CMissingWebPages::SendSocialNetwork1WebRequest(CMessagingConnnectionContext*,
                                                    const SSocialNetwork1ConnectionParams*) {
  LogOnce();
  return false;
}

void CMissingWebPages::HandleSocialNetwork1WebReply(CMessagingConnnectionContext*, const void*, int,
                                                    const SSocialNetwork1ConnectionParams*) {
  LogOnce();
}
