// The server reports and logs pages: plain-text state reports of the
// connections, the recorders and the three schedulers (65536 bytes at
// most), the latest log messages and the logging settings, the latest
// device events, the running file uploads and downloads, the folders and files the server uses, and the unit's local addresses and network
// interfaces. Every text from settings, peers or requests is escaped.
#pragma once

#include <string>

#include "admin/ServerAdminWebExtension.h"

namespace admin {

constexpr int kReportBufferSize = 65536;
constexpr int kEventsPageSize = 20;

bool ReportConnectionsState(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                            IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                            bool bSendBody);
bool ReportRecordingState(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                          IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                          bool bSendBody);
bool ReportMainSchedulerJobs(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                             IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                             bool bSendBody);
bool ReportStorageSchedulerJobs(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                                IWebServerExtContext* pContext, const std::string& sPath,
                                const CURLParamsMap& params, bool bSendBody);
bool ReportSendingSchedulerJobs(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                                IWebServerExtContext* pContext, const std::string& sPath,
                                const CURLParamsMap& params, bool bSendBody);
bool LatestLogMessages(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                       IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                       bool bSendBody);
bool ConfigureLogging(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                      IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                      bool bSendBody);
bool SetLoggingParams(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                      IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                      const void* pBody, int iLength);
bool LatestEvents(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                  IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                  bool bSendBody);
// The running file uploads and downloads, reloaded every n / 2 + 3 s.
bool FileUploads(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                 IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                 bool bSendBody);
bool FileDownloads(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                   IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                   bool bSendBody);
bool FilesAndFolders(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                     IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                     bool bSendBody);
bool InternetProtocol(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                      IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                      bool bSendBody);

}  // namespace admin
