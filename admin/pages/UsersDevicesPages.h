// The users and devices pages: the two password tables of the access
// tables, each with a paged list, an edit form that adds an entry or sets
// its password, a delete link and the POST that changes the table, saves
// and sends the browser back to the list.
#pragma once

#include "admin/ServerAdminWebExtension.h"

namespace admin {

constexpr int kListPageSize = 20;

bool Users(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession, IWebServerExtContext* pContext,
           const std::string& sPath, const CURLParamsMap& params, bool bSendBody);
bool EditUser(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
              IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params, bool bSendBody);
bool DeleteUser(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params, bool bSendBody);
bool SetUser(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
             IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params, const void* pBody,
             int iLength);
bool Devices(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
             IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params, bool bSendBody);
bool EditDevice(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params, bool bSendBody);
bool DeleteDevice(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                  IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                  bool bSendBody);
bool SetDevice(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
               IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
               const void* pBody, int iLength);

// A device ID parameter as strtol reads it (leading digits, else 0); false
// for 0, a negative number, or one above 2^31-1 (which would wrap).
bool ParseDeviceID(const std::string& sText, int& iDeviceID);
// After a change: saved, the list page; not saved, the error page.
bool SaveAndReturnTo(CServerAdminWebExtension* pExtension, IWebServerExtContext* pContext, const std::string& sList);
// UTF-8 of a form to wide text; false for bytes that are not UTF-8.
bool FormTextToWide(const std::string& sText, std::wstring& wsText);
// A button that takes the browser to the target (already escaped).
std::string NavigationButton(const std::string& sTarget, const char* szText);
// A name for a link's query: percent-encoded, then escaped for the page.
std::string LinkValue(const std::string& sValue);

}  // namespace admin
