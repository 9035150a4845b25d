// The software-update pages: the list of the update files the unit offers
// its peers with the switch that enables the offering, the form of the
// updates folder, the upload form with its progress frame and the
// multipart POST that stores a file, and the delete link. Only the last
// section of an uploaded or named file counts, it must be a safe name,
// and the file is opened and deleted through the updates folder's own
// descriptor (no symbolic link is followed).
#pragma once

#include <string>

#include "admin/ServerAdminWebExtension.h"

namespace admin {

// The last section of a file name from outside (after the last '/' or
// '\'), converted from UTF-8; false (and empty) when it is not a safe name.
bool UpdateFileNameFromOutside(const std::string& sName, std::wstring& wsName);
// A version word as the list shows it ("200.1.0.3").
std::string UpdateVersionText(int32_t iVersion);

bool SoftwareUpdatesList(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                         IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                         bool bSendBody);
bool EnableSoftwareUpdates(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                           IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                           bool bSendBody);
bool ConfigureSoftwareUpdates(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                              IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                              bool bSendBody);
bool SetSoftwareUpdateParams(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                             IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                             const void* pBody, int iLength);
bool UploadSoftwareFile(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                        IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                        bool bSendBody);
bool SetSoftwareUpdateFileContent(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                                  IWebServerExtContext* pContext, const std::string& sPath,
                                  const CURLParamsMap& params, const void* pBody, int iLength);
bool DeleteSoftwareUpdateFile(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                              IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                              bool bSendBody);

}  // namespace admin
