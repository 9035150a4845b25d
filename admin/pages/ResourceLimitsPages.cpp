// The resource limits page and its three changes (see ResourceLimitsPages.h).
#include "admin/pages/ResourceLimitsPages.h"

#include <algorithm>
#include <cstdio>

#include "admin/AdminPages.h"
#include "admin/pages/UsersDevicesPages.h"
#include "core/FunctionState.h"
#include "core/SystemFunctions.h"
#include "core/TextHelpers.h"
#include "messaging/hub/HubMonitoring.h"
#include "messaging/hub/HubResources.h"

namespace {

// Shows the hub's packet pool figures and input thread count and applies the three changes the
// page's buttons ask for. Each handler checks its number, stores it in the settings and passes it
// to the running hub. The thread count is applied by a task on the sending scheduler, which stops
// the threads in one job, starts them in a second, answers the browser and deletes itself. The
// pool helpers tie the offered sizes to physical memory, and the same upper limit checks the
// submitted size.
std::string RamText(long long llPackets) {
  char szText[32];
  snprintf(szText, sizeof(szText), "%.2f",
           static_cast<double>(llPackets) * admin::kPoolPacketBytes / 1048576.0);
  return szText;
}

// The packet count is an int but RamText takes long long and multiplies as double, so a large pool
// cannot overflow. A count of 20000 gives 30.52 in the last column.
std::string FigureRow(const char* szName, int iPackets) {
  return std::string("<tr><td>") + szName + "</td><td align='right'>" + std::to_string(iPackets) +
         "</td><td align='right'>" + RamText(iPackets) + "</td></tr>";
}

// Stops the input threads, starts the asked number after a pause, then
// answers the request that asked. Runs on the sending scheduler; the pause
// is a second job of the same task, so nothing sleeps.
struct SSetNumInputThreadsTask final : public IScheduledTask {
  SSetNumInputThreadsTask(IHubResources* pHub, IWebServerExtContext* pContext, int iThreads)
      : m_pHub(pHub), m_pContext(pContext), m_iThreads(iThreads) {}

  void TimeArrived(IScheduler* pScheduler, void*, int, bool& bReschedule) override {
    FUNC_STATE_ENTRY("SNITT::TA");
    // Each run is a one-time job; the second run comes from the explicit Schedule call below, not
    // from repetition.
    bReschedule = false;
    // The flag tells the two runs of the same object apart: unset means the threads still have to
    // be stopped, set means the pause is over.
    if (!m_bStopped) {
      m_bStopped = true;
      (void)m_pHub->StopInputThreads();
      // The pending second job now owns the task, so this path must leave without deleting it.
      // Without a scheduler, or when it refuses the job, control falls through and the threads
      // start at once, so they are not left stopped.
      if (pScheduler && pScheduler->Schedule(admin::kInputThreadsRestartPause, admin::kSetInputThreadsLabel, this,
                                             nullptr, nullptr, nullptr, 0))
        return;
    }
    (void)m_pHub->StartInputThreads(nullptr, m_iThreads);
    (void)admin::WriteHTMLRedirectCode(m_pContext.Get(), 0, "resource_limits");
    delete this;
  }
  // The scheduler ended first: the threads stay as they are (stopped
  // threads are started again so the unit keeps serving).
  void Abort(IScheduler*, void*, int) override {
    // If the first job never ran, nothing was stopped and there is nothing to start. The browser
    // gets no answer on this path.
    if (m_bStopped) (void)m_pHub->StartInputThreads(nullptr, m_iThreads);
    delete this;
  }

  // Hub and request context are used after the request handler has returned, so the task keeps its
  // own sticky pointers to both.
  CStickyPtr<IHubResources> m_pHub;
  CStickyPtr<IWebServerExtContext> m_pContext;
  const int m_iThreads;
  bool m_bStopped = false;
};

}  // namespace

namespace admin {

int MaxPacketsPoolSize(long long llPhysicalMemory) {
  // A negative memory size counts as 0, which the lower bound then turns into 20000 packets.
  const long long llPackets = std::max(0LL, llPhysicalMemory) / kPoolPacketBytes;
  // With 8 GiB this is 8589934592 / 1600 = 5368709 packets; with 16 MiB it is 10485, raised to
  // 20000. The upper bound keeps the cast to int in range.
  return static_cast<int>(std::min<long long>(std::max(20000LL, llPackets), 0x7FFFFFFF));
}

std::vector<int> PacketsPoolOptions(long long llPhysicalMemory) {
  static const double kSteps[] = {2.0, 2.5, 2.0};
  const long long llMax = MaxPacketsPoolSize(llPhysicalMemory);
  std::vector<int> vOptions;
  double dValue = 1000.0;
  // The comparison is made in 64 bits before the value is cast to int, so the step that passes the
  // limit ends the loop and is not stored. For a limit of 20000 the list is 1000, 2000, 5000,
  // 10000, 20000.
  for (size_t i = 0; static_cast<long long>(dValue) <= llMax; ++i) {
    vOptions.push_back(static_cast<int>(dValue));
    dValue = static_cast<double>(static_cast<long long>(dValue * kSteps[i % 3]));
  }
  return vOptions;
}

std::string PacketsPoolOptionText(int iPackets) {
  std::string sBytes;
  // The product is formed in unsigned 64 bits because large pools exceed the int range in bytes.
  mu::GetByteCountString(static_cast<unsigned long long>(std::max(0, iPackets)) * kPoolPacketBytes, sBytes);
  return std::to_string(iPackets) + " - " + sBytes;
}

bool ResourceLimits(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                    const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::RL");
  // The figures start at 0 and stay so when the hub callbacks below do not run; the page is still
  // written.
  int iCurrent = 0, iUsed = 0, iPeak = 0, iConfigured = 0, iConnectionLimit = 0, iThreads = 0;
  (void)pExtension->WithHubResources([&](IHubResources& hub) {
    iPeak = hub.GetBinaryPacketsPeakUsageCount();
    iConfigured = hub.GetBinaryPacketsPoolSize();
    iConnectionLimit = hub.GetConnectionPacketsPoolSize();
    iThreads = hub.GetNumInputThreads();
  });
  (void)pExtension->WithHubMonitoring([&](IHubMonitoring& hub) {
    iCurrent = hub.GetCurrentBinaryPacketsPoolSize();
    iUsed = hub.GetBinaryPacketsUsedPoolSize();
  });
  std::string sHTML =
      PageStart("Resource Limits") +
      "<script>"
      "function SetPacketsPoolSize() { var s = document.getElementById('sel_packets_pool_size');"
      " window.location = 'set_packets_pool_size?size=' + s.options[s.selectedIndex].value; }"
      "function SetConnectionPoolSize() {"
      " window.location = 'set_connection_pool_size?size=' + document.getElementById('connection_pool_size').value; }"
      "function SetInputThreadsCount() { var s = document.getElementById('sel_input_threads_count');"
      " window.location = 'set_num_input_threads?num=' + s.options[s.selectedIndex].value; }"
      "</script><h1>Resource Limits</h1><a href='main_menu'>Main Menu</a><ul><li>Packets pool size"
      "<table><tr><th></th><th>#Packets</th><th>RAM Size (MBs)</th></tr>" +
      FigureRow("Current Limit:", iCurrent) + FigureRow("Currently Used:", iUsed) + FigureRow("Max Used:", iPeak) +
      "<tr><td>New Limit:</td><td><select id='sel_packets_pool_size'>";
  for (int iOption : PacketsPoolOptions(mu::GetPhysicalMemorySize())) {
    // An option is preselected only when the configured size equals it exactly. A size between two
    // steps selects none, though its RAM figure still shows beside the list.
    sHTML += "<option value='" + std::to_string(iOption) + "'" + (iOption == iConfigured ? " selected='true'" : "") +
             ">" + HTMLText(PacketsPoolOptionText(iOption)) + "</option>";
  }
  sHTML += "</select><button type='button' onclick='SetPacketsPoolSize()'>Set</button></td><td align='right'>" +
           RamText(iConfigured) +
           "</td></tr></table>Single connection packets pool limit: <input type='number' id='connection_pool_size' "
           "value='" +
           std::to_string(iConnectionLimit) +
           "'/><button type='button' onclick='SetConnectionPoolSize()'>Set</button></li>"
           "<li>Threads<br/>Input: <select id='sel_input_threads_count'>";
  // At least one option is offered even if the processor count is reported as 0;
  // SetNumInputThreads accepts the same range.
  const int iProcessors = std::max(1, mu::GetNumProcessors());
  for (int i = 1; i <= iProcessors; ++i) {
    sHTML += "<option value='" + std::to_string(i) + "'" + (i == iThreads ? " selected='true'" : "") + ">" +
             std::to_string(i) + "</option>";
  }
  sHTML += "</select><button type='button' onclick='SetInputThreadsCount()'>Set</button></li></ul></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool SetPacketsPoolSize(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                        IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::SPPS");
  // A missing size reads as 0 and is refused by the lower bound.
  const int iSize = params.GetParamInt("size", 0);
  // One request must not make a pool beyond the unit's memory.
  if (iSize < 1 || iSize > MaxPacketsPoolSize(mu::GetPhysicalMemorySize()))
    return WriteHTMLErrorPage(pContext, "Invalid packets pool size");
  pExtension->GetParamsStorage()->ChangeSettings([&](CServerAdminSettings& s) { s.m_iPacketsPoolSize = iSize; });
  // A failed save returns before the hub is touched, so the running pool keeps its size.
  if (!pExtension->SaveSettings()) return WriteHTMLErrorPage(pContext, "Settings could not be saved");
  // The answer goes out before the pool is rebuilt.
  const bool bWritten = WriteHTMLRedirectCode(pContext, 0, "resource_limits");
  (void)pExtension->WithHubResources([&](IHubResources& hub) { hub.SetBinaryPacketsPoolSize(iSize); });
  return bWritten;
}

bool SetConnectionPoolSize(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                           IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::SCPS");
  const int iSize = params.GetParamInt("size", 0);
  // Only a lower bound is checked here. The hub takes the new limit before the settings are
  // stored, the reverse of SetPacketsPoolSize.
  if (iSize < 1) return WriteHTMLErrorPage(pContext, "Invalid connection packets pool size");
  (void)pExtension->WithHubResources([&](IHubResources& hub) { hub.SetConnectionPacketsPoolSize(iSize); });
  pExtension->GetParamsStorage()->ChangeSettings(
      [&](CServerAdminSettings& s) { s.m_iConnectionPacketsPoolSize = iSize; });
  return SaveAndReturnTo(pExtension, pContext, "resource_limits");
}

bool SetNumInputThreads(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                        IWebServerExtContext* pContext, const std::string&, const CURLParamsMap& params, bool) {
  FUNC_STATE_ENTRY("SAWE::SNIT");
  const int iThreads = params.GetParamInt("num", 0);
  // More threads than processors only cost memory and switches.
  if (iThreads < 1 || iThreads > std::max(1, mu::GetNumProcessors()))
    return WriteHTMLErrorPage(pContext, "Invalid number of input threads");
  pExtension->GetParamsStorage()->ChangeSettings([&](CServerAdminSettings& s) { s.m_iInputThreads = iThreads; });
  if (!pExtension->SaveSettings()) return WriteHTMLErrorPage(pContext, "Settings could not be saved");
  // Stays false when the callback does not run, the hub has no sending scheduler or the job is
  // refused; all three end in the same error page.
  bool bScheduled = false;
  (void)pExtension->WithHubResources([&](IHubResources& hub) {
    int iIndex = -1;
    IScheduler* pScheduler = hub.GetSendingScheduler(iIndex);
    if (!pScheduler) return;
    auto* pTask = new SSetNumInputThreadsTask(&hub, pContext, iThreads);
    bScheduled = pScheduler->Schedule(0, kSetInputThreadsLabel, pTask, nullptr, nullptr, nullptr, 0);
    // A refused task gets neither TimeArrived nor Abort, the two places where it deletes itself,
    // so it is freed here.
    if (!bScheduled) delete pTask;
  });
  if (!bScheduled) return WriteHTMLErrorPage(pContext, "problem: scheduler not found");
  return true;  // the task answers
}

}  // namespace admin
