// Connecting over several routes at once (see RouteConnect.h).
#include "web/http/RouteConnect.h"

#include <chrono>

namespace httpc {

// Races connection attempts over several routes and returns one that came up. InterfaceRoutes
// makes a route of each address row, and ConnectFirstOfRoutes starts an attempt for each, then
// polls their states, woken early by evProgress. Order in the route list decides between attempts
// that are connected at the same moment. The caller owns the aftermath: it has to disconnect what
// is left in vOthers.
std::vector<SConnectRoute> InterfaceRoutes(INetworkConnectionsProvider* pProvider) {
  std::vector<SConnectRoute> vRoutes;
  INetworkInterfaces* pInterfaces = pProvider ? pProvider->GetNetworkInterfaces() : nullptr;
  if (!pInterfaces) return vRoutes;
  for (const SInterfaceAddressRow& row : pInterfaces->GetAddressRows()) vRoutes.push_back({row.m_wsName, row.m_sAddress});
  return vRoutes;
}

CStickyPtr<IInternetConnection> ConnectFirstOfRoutes(
    INetworkConnectionsProvider* pProvider, const std::vector<SConnectRoute>& vRoutes, const char* szHost, int iPort,
    IConnectionProtocolManagement* pManager, CWinEvent& evProgress, unsigned long ulTimeoutMs,
    const std::function<void(const CStickyPtr<IInternetConnection>&, bool)>& fnTrack,
    std::vector<CStickyPtr<IInternetConnection>>& vOthers) {
  vOthers.clear();
  std::vector<CStickyPtr<IInternetConnection>> vStarted;
  for (const SConnectRoute& route : vRoutes) {
    // The provider must not be null once there is a route; only InterfaceRoutes accepts a null
    // one.
    CStickyPtr<IInternetConnection> pConnection(pProvider->CreateConnectionObject());
    if (!pConnection) continue;
    if (!route.m_wsName.empty()) pConnection->SetInterfaceName(route.m_wsName.c_str());
    if (!route.m_sAddress.empty()) pConnection->SetLocalAddress(route.m_sAddress.c_str());
    // Tracked before Connect, since another thread may need to end the attempt while Connect is
    // still running.
    fnTrack(pConnection, true);
    if (pConnection->Connect(szHost, true, iPort, pManager))
      vStarted.push_back(pConnection);
    else
      fnTrack(pConnection, false);
  }
  if (vStarted.empty()) return CStickyPtr<IInternetConnection>();
  // A refused connect ends at once, so this does not wait for the time-out.
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(ulTimeoutMs);
  for (;;) {
    bool bDone = true;
    for (auto& p : vStarted) {
      const IConnection::EConnectionStatus eStatus = p->GetConnectionStatus();
      if (eStatus == IConnection::ConnectionConnected) {
        // Set again because an earlier route that is still connecting has already cleared it.
        bDone = true;
        break;
      }
      if (eStatus == IConnection::ConnectionConnecting) bDone = false;
    }
    const auto tNow = std::chrono::steady_clock::now();
    if (bDone || tNow >= tEnd) break;
    const long long llLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - tNow).count();
    (void)evProgress.Wait(static_cast<unsigned long>(llLeft < 50 ? llLeft : 50));
    // A signal that comes between the status scan and this reset is lost. The 50 ms limit on each
    // wait bounds the delay, as the next scan reads the states afresh.
    evProgress.Reset();
  }
  CStickyPtr<IInternetConnection> pChosen;
  for (auto& p : vStarted) {
    // The states are read again, so a connection that dropped since the scan is not chosen, and
    // after a time-out one that has just come up still can be.
    if (!pChosen && p->GetConnectionStatus() == IConnection::ConnectionConnected)
      pChosen = p;
    else
      vOthers.push_back(p);
  }
  return pChosen;
}

}  // namespace httpc
