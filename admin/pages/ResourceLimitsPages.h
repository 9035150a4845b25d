// The resource limits page: the hub's binary packets pool (its size, use
// and peak), the share of it one connection may hold, and the number of
// input threads ("VRX Polling"), each changed at run time, stored in the
// settings and applied to the running hub. A thread-count change is a job
// of the sending scheduler (never an input thread): it stops the threads,
// starts the new number 200 ms later and only then answers the browser.
#pragma once

#include <string>
#include <vector>

#include "admin/ServerAdminWebExtension.h"

namespace admin {

constexpr int kPoolPacketBytes = 1600;
constexpr const char* kSetInputThreadsLabel = "set number of input threads";
constexpr long long kInputThreadsRestartPause = 200000;  // 200 ms

// The largest pool the page offers or takes: the larger of 20000 packets
// and the memory's worth of packets.
int MaxPacketsPoolSize(long long llPhysicalMemory);
// The pool sizes offered: 1000, 2000, 5000, 10000, ... (times 2, 2.5 and 2
// in turn) up to MaxPacketsPoolSize.
std::vector<int> PacketsPoolOptions(long long llPhysicalMemory);
// The option text of a pool size ("5000 - <byte count of 8000000>").
std::string PacketsPoolOptionText(int iPackets);

bool ResourceLimits(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                    IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                    bool bSendBody);
bool SetPacketsPoolSize(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                        IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                        bool bSendBody);
bool SetConnectionPoolSize(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                           IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                           bool bSendBody);
bool SetNumInputThreads(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                        IWebServerExtContext* pContext, const std::string& sPath, const CURLParamsMap& params,
                        bool bSendBody);

}  // namespace admin
