// CApplicationConnectivity turns the unit's connection parameters into
// running connections through the messaging hub: network time, the server
// connections, the local server, the reference connection that tests
// connectivity while no other connection is active, and the social-network
// request. It keeps what it started so that termination disconnects it.
//
// No lock: the application's main thread applies and ends it; the hub's
// one-second job (on the main scheduler) tells it the active count.
#pragma once

#include <memory>

#include "core/Disconnectables.h"
#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "core/MultipleLoggers.h"
#include "core/Sticky.h"
#include "messaging/connection/ConnectionsSet.h"
#include "records/ConnectionParameters.h"

class CMessagingProtocolManagement;

class CApplicationConnectivity : public IActiveConnectionsCountProbe {
 public:
  // The messaging ports of the local server and of the servers connected to.
  static constexpr int kMessagingTCPPort = 12654;
  static constexpr int kMessagingUDPPort = 12655;

  // What ApplyConnectionParameters reports; the last step that sets it decides.
  enum EApplyResult : int {
    ACR_NOTHING = 0,              // type outside the table, or several servers without the local one
    ACR_NO_CONNECTION = 1,        // "No Connection"
    ACR_SERVER_STARTED = 2,       // the local server started
    ACR_SERVER_FAILED = 3,        // the local server failed to start
    ACR_CONNECTION_STARTED = 4,   // the connection to the single server started
    ACR_CONNECTION_FAILED = 5,    // a connection (server or social network) failed to start
  };

  CApplicationConnectivity();
  // ReleaseResources.
  ~CApplicationConnectivity();
  CApplicationConnectivity(const CApplicationConnectivity&) = delete;
  CApplicationConnectivity& operator=(const CApplicationConnectivity&) = delete;

  // Counted swaps (the same object again changes nothing).
  void SetProtocolManagement(CMessagingProtocolManagement* pHub);
  void SetLogger(IXMLLogger* pLogger);
  // Handed to every server connection started.
  void SetConnectionProbe(IConnectionProbe* pProbe);
  // The ports used instead of the messaging ports (a unit that shares its
  // host with another messaging node); the defaults are the fixed pair.
  void SetMessagingPorts(int iTCPPort, int iUDPPort) {
    m_iTCPPort = iTCPPort;
    m_iUDPPort = iUDPPort;
  }

  // Starts what the parameters ask for; see EApplyResult.
  [[nodiscard]] EApplyResult ApplyConnectionParameters();
  // Replaces the reference connection by a new one to the reference server.
  void StartReferenceTest();
  // Starts the reference test when nothing is active, drops it at two or more.
  void HandleActiveConnectionsCount(int iCount) override;
  // Disconnects what was started (the set is emptied).
  void Disconnect();
  // Disconnect, then the hub's DisconnectEverything.
  void DisconnectEverything();
  // Unregisters from the hub, disconnects what was started and the
  // reference connection, and lets every reference go.
  void ReleaseResources();

  // Inspection: the reference connection held (null when none); only
  // compared, never used, since another thread may drop it at any time.
  IDisconnectable* GetReferenceConnection() EXCLUDES(m_mtxReference) {
    CMutexProtection lock(m_mtxReference);
    return m_pReferenceConnection.Get();
  }

  // Set by the application directly (not owned).
  SApplicationConnectionParams* m_pConnectionParams = nullptr;
  INetworkConnectionsProvider* m_pNetworkProvider = nullptr;
  int m_iOwnDeviceID = 0;
  bool m_bTimeSynchronizationEnabled = true;

 private:
  void DropReferenceConnection();
  void DisconnectStarted(IDisconnectable* pConnection);
  // The same with the hub given (it may be the one the release let go).
  static void DisconnectFromHub(CMessagingProtocolManagement* pHub, IDisconnectable* pConnection);

  std::unique_ptr<CDisconnectablesSet> m_pStartedConnections;
  CStickyPtr<IXMLLogger> m_pLogger;
  CStickyPtr<IConnectionProbe> m_pProbe;
  // The count callback (a connection thread) and the main thread's
  // termination both replace it; never held while a connection is started
  // or ended.
  CMutualExclusion m_mtxReference;
  CStickyPtr<IDisconnectable> m_pReferenceConnection GUARDED_BY(m_mtxReference);
  // The hub, which the release lets go while a count may still arrive.
  CStickyPtr<CMessagingProtocolManagement> m_pHub GUARDED_BY(m_mtxReference);
  CStickyPtr<CMessagingProtocolManagement> Hub() EXCLUDES(m_mtxReference) {
    CMutexProtection lock(m_mtxReference);
    return m_pHub;
  }
  bool HasReferenceConnection() EXCLUDES(m_mtxReference) {
    CMutexProtection lock(m_mtxReference);
    return static_cast<bool>(m_pReferenceConnection);
  }
  bool m_bRegisteredProbe = false;
  int m_iTCPPort = kMessagingTCPPort;
  int m_iUDPPort = kMessagingUDPPort;
};
