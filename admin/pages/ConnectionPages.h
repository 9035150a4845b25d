// The connection monitoring pages: connected devices and users, every
// messaging connection with its peer's whois organisation and country, the
// users' calls, the traffic summary, the search across the access tables
// and the live connections, and the three actions (disconnect the remote
// clients, with or without recovering packets, restart the server).
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "admin/ServerAdminWebExtension.h"

namespace admin {

// The rows of a hub getter: counted first, then copied once into an array
// of that size; the second call's count is what the page shows.
template <class TRow>
std::vector<TRow> FetchRows(const std::function<int(TRow*, int)>& fnGet) {
  std::vector<TRow> vRows;
  const int iCount = fnGet(nullptr, 0);
  if (iCount <= 0) return vRows;
  vRows.resize(static_cast<size_t>(iCount));
  const int iFilled = fnGet(vRows.data(), iCount);
  vRows.resize(static_cast<size_t>(std::max(0, std::min(iFilled, iCount))));
  return vRows;
}
// A table cell holding the (escaped) text.
std::string Cell(const std::string& sText);
// A rate of bytes in the last period, and a byte count, as their texts.
std::string Bitrate(long long llBytes);
std::string ByteCount(long long llBytes);

// The reload period of a list of n rows: n / 2 + 3 seconds.
int ListReloadSeconds(int iRows);
// A version word as its four bytes, most significant first ("6.5.0.1").
std::string VersionText(uint32_t dwVersion);
// The load of t input threads that waited llWait microseconds in the last
// second, in percent; false (no line) without threads.
bool ServerLoadPercent(int iThreads, long long llWait, double& dLoad);

bool ConnectedDevices(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                      IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                      bool bSendBody);
bool ConnectedUsers(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                    IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                    bool bSendBody);
bool Connections(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                 IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                 bool bSendBody);
bool Calls(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession, IWebServerExtContext* pContext,
           const std::string& sPath, const CURLParamsMap& params, bool bSendBody);
bool TrafficSummary(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                    IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                    bool bSendBody);
bool Search(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession, IWebServerExtContext* pContext,
            const std::string& sPath, const CURLParamsMap& params, bool bSendBody);
bool DisconnectRemoteClients(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                             IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                             bool bSendBody);
bool DisconnectAndRecoverPackets(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                                 IWebServerExtContext* pContext, const std::string& sPath,
                                 const CURLParamsMap& params, bool bSendBody);
bool RestartServerPage(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                       IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                       bool bSendBody);

}  // namespace admin
