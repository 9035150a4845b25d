// The sleep management pages: the list of the sleep entries with their
// state, the form that adds or changes one device's action, the link that
// takes a device out of sleep management and the form's POST. Each page has
// a working form that takes a user name (empty: no filter; otherwise only
// devices on which that user holds the Active level) and the page-table
// form, which passes an empty one.
#pragma once

#include <string>
#include <vector>

#include "admin/ServerAdminWebExtension.h"
#include "messaging/hub/CaptureDeviceHandlers.h"

namespace admin {

// " selected='true'" for the chosen option, else nothing.
std::string SelectedAttribute(bool bSelected);
// The page head with a reload after the seconds.
std::string PageStartRefreshing(const std::string& sTitle, int iSeconds);
// A unit of a count field: its size and its label.
struct SCountUnit {
  long long llSize;
  const char* szLabel;
};
// The units of a repeating sleep action, in minutes.
extern const SCountUnit g_SleepRepeatUnits[4];
// 0 gives unit 0 and count 0; otherwise the largest unit (tried from the
// table's end) that divides the value exactly, and the quotient.
void SplitSecondsToUnits(long long llValue, const SCountUnit* pUnits, int nUnits, int& iUnit, long long& llCount);
// The texts of the list's cells.
std::string GetDisplayedAction(const SSleepManagementFields& fields);
std::string GetDisplayedPortWakeupTime(const SSleepManagementFields& fields);
std::string GetDisplayedMaxWakeupTime(const SSleepManagementFields& fields);

bool SleepManagementDevices(CServerAdminWebExtension* pExtension, const std::wstring& wsUser,
                            IWebServerExtContext* pContext, const CURLParamsMap& params);
bool EditDeviceSleep(CServerAdminWebExtension* pExtension, const std::wstring& wsUser, IWebServerExtContext* pContext,
                     const CURLParamsMap& params);
bool CancelDeviceSleep(CServerAdminWebExtension* pExtension, const std::wstring& wsUser,
                       IWebServerExtContext* pContext, const CURLParamsMap& params);
bool SetDeviceSleepAction(CServerAdminWebExtension* pExtension, const std::wstring& wsUser,
                          IWebServerExtContext* pContext, const void* pBody, int iLength);

// ---- The page-table forms ----
bool SleepManagementDevices(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                            IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                            bool bSendBody);
bool EditDeviceSleep(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                     IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                     bool bSendBody);
bool CancelDeviceSleep(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                       IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                       bool bSendBody);
bool SetDeviceSleepAction(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                          IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                          const void* pBody, int iLength);

}  // namespace admin
