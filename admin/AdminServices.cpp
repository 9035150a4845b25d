// The small services the administration pages call on the extension: the
// device search, the server restart and the delayed disconnects.
#include <algorithm>
#include <string>

#include "admin/ServerAdminWebExtension.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/PreciseTimer.h"
#include "core/TextHelpers.h"
#include "messaging/hub/HubAdministration.h"

namespace {

// Runs searches, restarts, delayed disconnects and status queries against the hub for the
// administration pages. The members set up from outside (hub, scheduler, connections provider,
// ports) are copied under m_mtxWires and used after it is released, so a slow hub call does not
// hold up other users of that lock. Delayed work goes through ScheduleHubJob, which hands the hub
// to one of the two time functions as its context. The hub queries answer false, empty or nothing
// when there is no hub yet.
void DisconnectRemoteClientsTime(IScheduler*, void* pContext, int, bool& bReschedule) {
  bReschedule = false;
  (void)static_cast<IHubAdministration*>(pContext)->DisconnectRemoteClients();
}

// Both steps run in one job, so the recovery is asked for only after the disconnect call has
// returned. Clearing bReschedule makes the job run once.
void DisconnectAndRecoverPacketsTime(IScheduler*, void* pContext, int, bool& bReschedule) {
  bReschedule = false;
  auto* pHub = static_cast<IHubAdministration*>(pContext);
  (void)pHub->DisconnectRemoteClients();
  (void)pHub->RecoverLostPackets();
}

}  // namespace

// Matches a text of digits against the device ID first and then, like other text, against the
// device's last known name. For "12", device 12 is found by its ID, while device 7 is still found
// if its name matches "12". An empty text finds nothing, and what found held before is dropped in
// any case.
void CServerAdminWebExtension::SearchDevices(const std::wstring& wsText, CDeviceIDsSet& found) {
  FUNC_STATE_ENTRY("SAWE::SD");
  found.clear();
  if (wsText.empty()) return;
  const bool bNumber = mu::AreDigits(wsText.c_str(), static_cast<int>(wsText.size()));
  // Digits past an int's range name no device.
  const long long llID = bNumber && wsText.size() <= 10 ? std::stoll(wsText) : -1;
  CAccessPermissionTables* pTables = GetAccessPermissionTablesPtr();
  if (!pTables) return;
  // Works on a copy, so the name lookups below do not depend on the live table staying unchanged.
  const CAccessPermissionTables::STables tables = pTables->Copy();
  for (const auto& entry : tables.m_vDevicePasswordTable) {
    if (entry.m_iDeviceID < 0) break;  // an entry read without an ID ends the table
    if (bNumber && llID == entry.m_iDeviceID) {
      found.insert(entry.m_iDeviceID);
      continue;
    }
    std::wstring wsName;
    if (GetLastDeviceName(entry.m_iDeviceID, wsName) && mu::SearchMatchString(wsName, wsText))
      found.insert(entry.m_iDeviceID);
  }
}

// Stores both ports under one lock, so that RestartServer cannot pick up a new TCP port with an
// old UDP port.
void CServerAdminWebExtension::SetServerPorts(int iTCPPort, int iUDPPort) {
  CMutexProtection lock(m_mtxWires);
  m_iServerTCPPort = iTCPPort;
  m_iServerUDPPort = iUDPPort;
}

int CServerAdminWebExtension::GetServerTCPPort() {
  CMutexProtection lock(m_mtxWires);
  return m_iServerTCPPort;
}

// Drops the connections and starts the server again with the stored provider and ports, after a
// pause of 100 ms. The calling thread is blocked meanwhile. False means that there is no hub or
// that the start failed; in the second case the connections are already gone.
bool CServerAdminWebExtension::RestartServer() {
  FUNC_STATE_ENTRY("SAWE::RS");
  CStickyPtr<IHubAdministration> pHub;
  INetworkConnectionsProvider* pProvider = nullptr;
  int iTCPPort = 0, iUDPPort = 0;
  {
    CMutexProtection lock(m_mtxWires);
    pHub = m_pHub;
    pProvider = m_pConnectionsProvider;
    iTCPPort = m_iServerTCPPort;
    iUDPPort = m_iServerUDPPort;
  }
  if (!pHub) return false;
  pHub->DisconnectEverything();
  mu::SleepMS(100);
  return pHub->StartServer(pProvider, "", iTCPPort, iUDPPort);
}

// The job gets the hub as a plain pointer and holds no reference to it. Without a scheduler or hub
// the request is silently dropped, and a refused job is only logged, so callers never learn of
// either.
void CServerAdminWebExtension::ScheduleHubJob(long long llDelay, const char* szLabel,
                                              PFN_SCHED_TIME_ARRIVED pfnTimeArrived) {
  CStickyPtr<IScheduler> pScheduler;
  CStickyPtr<IHubAdministration> pHub;
  {
    CMutexProtection lock(m_mtxWires);
    pScheduler = m_pScheduler;
    pHub = m_pHub;
  }
  if (!pScheduler || !pHub) return;
  // The hub outlives its main scheduler's jobs.
  if (!pScheduler->Schedule(llDelay, szLabel, nullptr, pfnTimeArrived, nullptr, pHub.Get(), 0))
    m_Logger.LogF(IBaseLogger::Error, "The job \"%s\" could not be scheduled.", szLabel);
}

void CServerAdminWebExtension::ScheduleDisconnectRemoteClients(long long llDelay) {
  ScheduleHubJob(llDelay, kDisconnectLabel, DisconnectRemoteClientsTime);
}

void CServerAdminWebExtension::ScheduleDisconnectAndRecoverPackets(long long llDelay) {
  ScheduleHubJob(llDelay, kDisconnectRecoverLabel, DisconnectAndRecoverPacketsTime);
}

// Asks for the count first, then fills a list of that size. Devices may come or go between the two
// calls, so the result is cut to what was really filled: room for 5 with 3 filled gives 3 entries,
// a reported 7 still gives 5, and a negative answer gives none.
std::vector<SConnectedDeviceEntry> CServerAdminWebExtension::GetConnectedDevices() {
  std::vector<SConnectedDeviceEntry> vConnected;
  CStickyPtr<IHubAdministration> pHub = GetHub();
  if (!pHub) return vConnected;
  const int iCount = pHub->GetAllConnectedDevices(nullptr, 0);
  if (iCount <= 0) return vConnected;
  vConnected.resize(static_cast<size_t>(iCount));
  const int iFilled = pHub->GetAllConnectedDevices(vConnected.data(), iCount);
  vConnected.resize(static_cast<size_t>(std::max(0, std::min(iCount, iFilled))));
  return vConnected;
}

bool CServerAdminWebExtension::GetConnectedDeviceName(int iDeviceID, std::wstring& wsName) {
  CStickyPtr<IHubAdministration> pHub = GetHub();
  return pHub && pHub->GetDeviceName(iDeviceID, wsName);
}

bool CServerAdminWebExtension::GetHubDeviceStatusExtension(int iDeviceID, CCaptureDeviceStatusExtension& extension) {
  CStickyPtr<IHubAdministration> pHub = GetHub();
  return pHub && pHub->GetDeviceStatusExtension(iDeviceID, extension);
}

std::string CServerAdminWebExtension::GetLastUnregisteredTrackerID() {
  CStickyPtr<IHubAdministration> pHub = GetHub();
  return pHub ? pHub->GetLastUnregisteredTrackerID() : std::string();
}

bool CServerAdminWebExtension::GetLocalRecordersStatus(SMediaRecorderStatus& status) {
  CStickyPtr<IHubAdministration> pHub = GetHub();
  return pHub && pHub->GetLocalRecordersStatus(status);
}

void CServerAdminWebExtension::HandleRecordingConfigChange() {
  if (CStickyPtr<IHubAdministration> pHub = GetHub()) pHub->HandleLocalRecordingConfigChange();
}
