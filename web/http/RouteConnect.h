// Connecting to one host over several routes at once (each interface with
// its local address) and keeping the first connection that comes up: the
// HTTP and RTSP client and the camera control channels do this.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "transport/ConnectionInterfaces.h"

namespace httpc {

struct SConnectRoute {
  std::wstring m_wsName;   // interface, empty: none named
  std::string m_sAddress;  // local address, empty: any
};

// Every interface of the provider's list as a route (none without a list).
std::vector<SConnectRoute> InterfaceRoutes(INetworkConnectionsProvider* pProvider);

// Starts a connection to szHost:iPort with pManager over each route.
// fnTrack(p, true) runs before an attempt starts and fnTrack(p, false) when
// it failed at once, so that the caller can end attempts still under way
// from another thread. Then waits until one is connected, none is still
// connecting, or ulTimeoutMs passed; evProgress must be signalled by the
// manager at each opening and close. Returns the first connected one (null
// when none); every other started attempt is left in vOthers for the caller
// to disconnect once it has stored its choice.
CStickyPtr<IInternetConnection> ConnectFirstOfRoutes(
    INetworkConnectionsProvider* pProvider, const std::vector<SConnectRoute>& vRoutes, const char* szHost, int iPort,
    IConnectionProtocolManagement* pManager, CWinEvent& evProgress, unsigned long ulTimeoutMs,
    const std::function<void(const CStickyPtr<IInternetConnection>&, bool)>& fnTrack,
    std::vector<CStickyPtr<IInternetConnection>>& vOthers);

}  // namespace httpc
