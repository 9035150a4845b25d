// The pages of the extension core: the root redirect and the main menu,
// the administrator's login, logout and password change, and the settings
// backup, download and restore. Each is a page function of the tables
// (ServerAdminWebExtension.h) and answers the result of its reply.
#pragma once

#include "admin/ServerAdminWebExtension.h"
#include "web/http/MultipartForm.h"

namespace admin {

// ---- Frame (AdminPageFrame.cpp) ----
bool GetRootRequestHandler(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                           IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                           bool bSendBody);
bool PostRootRequestHandler(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                            IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                            const void* pBody, int iLength);
bool MainMenuHandler(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                     IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                     bool bSendBody);

// ---- Login (LoginPages.cpp) ----
// The form's redirect field as a page name under "/admin/" (letters,
// digits, '_', '-', '.', not first '.'; not a disconnect page); anything
// else is "main_menu".
std::string LoginRedirectTarget(const std::string& sRedirect);
bool WriteEnterAdminPage(IWebServerExtContext* pContext, const std::string& sRedirect);
bool LoginPage(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
               IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params, bool bSendBody);
bool PostLoginHandler(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                      IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                      const void* pBody, int iLength);
bool Logout(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
            IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params, bool bSendBody);
bool ChangePasswordInput(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                         IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                         bool bSendBody);
bool PostPasswordChange(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                        IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                        const void* pBody, int iLength);

// ---- Settings (SettingsPages.cpp) ----
constexpr int kMaxPlainParameters = 65536;
// The part named "file" of an uploaded multipart body (split into parser);
// null after the error page that says why ("Invalid upload protocol",
// "Failed to parse uploaded content", "Failed to find file in uploaded
// content"), the result of its write in bWritten.
const SFormPart* FindUploadedFile(IWebServerExtContext* pContext, const void* pBody, int iLength,
                                  CMultipartFormParser& parser, bool& bWritten);
bool BackupSettings(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                    IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                    bool bSendBody);
bool ServerParameters(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                      IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                      bool bSendBody);
bool ServerParametersCompressed(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                                IWebServerExtContext* pContext, const std::string& sPath,
                                const CURLParamsMap& params, bool bSendBody);
bool SettingsFileContent(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                         IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                         const void* pBody, int iLength);

}  // namespace admin
