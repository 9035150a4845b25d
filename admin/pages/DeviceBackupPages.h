// The recordings backup pages: the list of the backup entries with their
// live state, the form that adds or changes one, the link that removes one
// and the form's POST.
#pragma once

#include "admin/ServerAdminWebExtension.h"

namespace admin {

// Seconds between reloads of the list: half the entries, at most 10, and 3.
int BackupListRefreshSeconds(int iEntries);

bool DeviceBackupSettings(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                          IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                          bool bSendBody);
bool EditDeviceBackup(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                      IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                      bool bSendBody);
bool CancelDeviceBackup(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                        IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                        bool bSendBody);
bool SetDeviceBackupAttributes(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                               IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                               const void* pBody, int iLength);

}  // namespace admin
