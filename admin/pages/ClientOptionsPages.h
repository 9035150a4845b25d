// The client options, user area and server authentication pages: which
// connections the unit accepts (and peer-to-peer monitors), the users
// folder, and the certificate and private key of the TLS server role. The
// stored key never enters a page; a form sent back with the key's
// placeholder keeps it.
#pragma once

#include <string>

#include "admin/ServerAdminWebExtension.h"

namespace admin {

// The three-line text a certificate or key area holds while it shows no
// stored text.
extern const char kCertificatePlaceholder[];
extern const char kPrivateKeyPlaceholder[];
// Whether a sent key text is empty or the placeholder (line ends and
// surrounding blanks aside).
bool IsKeyPlaceholder(const std::string& sText);

bool Clients(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession, IWebServerExtContext* pContext,
             const std::string& sPath, const CURLParamsMap& params, bool bSendBody);
bool SetClientOptions(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                      IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                      const void* pBody, int iLength);
bool ConfigureUserArea(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                       IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                       bool bSendBody);
bool ConfigureUserArea(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                       IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                       const void* pBody, int iLength);
bool ServerAuthentication(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                          IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                          bool bSendBody);
bool SetServerAuthentication(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                             IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                             const void* pBody, int iLength);

}  // namespace admin
