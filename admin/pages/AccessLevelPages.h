// The access-level pages: the table-wide default level and the two
// unlisted flags, and the three entry tables of the access tables (default
// level of a device, default level of a user, level of a user on a
// device), each with a paged list, an edit form, a delete link and the POST
// that sets an entry, saves and sends the browser back to the list.
#pragma once

#include <string>

#include "admin/ServerAdminWebExtension.h"
#include "records/AccessPermissionTables.h"

namespace admin {

// The level's display text; empty for a value without one.
std::string AccessLevelText(EDeviceAccessLevel eLevel);
// The level whose display text is exactly the text; false for none.
bool DeviceAccessLevelFromText(const std::wstring& wsText, EDeviceAccessLevel& eLevel);
// An entry index parameter: decimal digits only, at most 2^31-1; -1 for
// anything else, so that no text wraps to an existing entry.
int ParseEntryIndex(const std::string& sText);

// Table rows the search page shares: the cells of one entry, with its Edit
// and Delete buttons (sQuerySuffix after the index, already escaped).
std::string DefaultDeviceAccessRow(CServerAdminWebExtension* pExtension, int iIndex,
                                   const CAccessPermissionTables::SDefaultDeviceAccessPermissionEntry& entry);
std::string DefaultUserAccessRow(int iIndex, const CAccessPermissionTables::SDefaultUserAccessPermissionEntry& entry);
std::string UserDeviceAccessRow(CServerAdminWebExtension* pExtension, const CAccessPermissionTables::STables& tables,
                                int iIndex, const CAccessPermissionTables::SUserDeviceAccessPermissionEntry& entry,
                                const std::string& sQuerySuffix);
extern const char kDefaultDeviceAccessHeader[];
extern const char kDefaultUserAccessHeader[];
extern const char kUserDeviceAccessHeader[];

bool DefaultUserDeviceAccessForm(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                                 IWebServerExtContext* pContext, const std::string& sPath,
                                 const CURLParamsMap& params, bool bSendBody);
bool SetDefaultUserDeviceAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                                IWebServerExtContext* pContext, const std::string& sPath,
                                const CURLParamsMap& params, const void* pBody, int iLength);
bool DefaultDeviceAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                         IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                         bool bSendBody);
bool EditDefaultDeviceAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                             IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                             bool bSendBody);
bool DeleteDefaultDeviceAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                               IWebServerExtContext* pContext, const std::string& sPath,
                               const CURLParamsMap& params, bool bSendBody);
bool SetDefaultDeviceAccessLevel(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                                 IWebServerExtContext* pContext, const std::string& sPath,
                                 const CURLParamsMap& params, const void* pBody, int iLength);
bool DefaultUserAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                       IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                       bool bSendBody);
bool EditDefaultUserAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                           IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                           bool bSendBody);
bool DeleteDefaultUserAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                             IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                             bool bSendBody);
bool SetDefaultUserAccessLevel(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                               IWebServerExtContext* pContext, const std::string& sPath,
                               const CURLParamsMap& params, const void* pBody, int iLength);
bool UserDeviceAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                      IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                      bool bSendBody);
bool EditUserDeviceAccess(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                          IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                          bool bSendBody);
bool DeleteUserDeviceAccessEntry(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                                 IWebServerExtContext* pContext, const std::string& sPath,
                                 const CURLParamsMap& params, bool bSendBody);
bool SetUserDeviceAccessLevel(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                              IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                              const void* pBody, int iLength);

}  // namespace admin
