// The guest devices pages: the registry's list (with an "Add" button for
// the last tracker the hub heard that is not registered), the edit form,
// the delete link and the form's POST. Hardware IDs come from trackers'
// datagrams: in link targets they are percent-encoded, then escaped.
#pragma once

#include "admin/ServerAdminWebExtension.h"

namespace admin {

bool NonVRXDevicesList(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                       IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                       bool bSendBody);
bool EditNonVRXDeviceEntry(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                           IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                           bool bSendBody);
bool DeleteNonVRXDeviceEntry(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                             IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                             bool bSendBody);
bool SetNonVRXDevice(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                     IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                     const void* pBody, int iLength);

}  // namespace admin
