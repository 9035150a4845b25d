// The recordings pages: the local recorder configuration's form and its
// POST (read and written under the recorders collection's configuration
// lock, the saved change then handed to the local-storage thread), the list
// of the running recordings and the link that stops one.
#pragma once

#include "admin/ServerAdminWebExtension.h"
#include "admin/pages/SleepManagementPages.h"

namespace admin {

// The file-size and buffer choices of the form, and the time units.
struct SSizeChoice {
  long long llValue;
  const char* szLabel;
};
extern const SSizeChoice g_FileSizeChoices[14];
extern const SSizeChoice g_BufferSizeChoices[6];
extern const SCountUnit g_RecordingTimeUnits[4];
// The choice shown for a value: an exact one, else the nearest by the
// midpoints of neighbours from choice 1 on (in 64 bits).
int NearestSizeChoice(const SSizeChoice* pChoices, int nChoices, long long llValue);

bool ConfigureRecordings(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                         IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                         bool bSendBody);
bool SetRecordingParameters(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                            IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                            const void* pBody, int iLength);
bool RecordingsList(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                    IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                    bool bSendBody);
bool StopRecording(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                   IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                   bool bSendBody);

}  // namespace admin
