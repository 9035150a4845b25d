// Test stand-ins around the automatic connection: the hub's side as the hub
// registers and drives one (CAutoConnectionTestHub: the connections set, the
// providers registry's listeners and replays, the events of the outgoing TCP
// connections), a provider whose connections are fakes the test connects
// (CFakeConnectingProvider), and a probe that writes each report as a line
// (CRecordingConnectionProbe). Everything they record is kept under a lock,
// so reports may come from several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/connection/AutomaticConnection.h"
#include "messaging/connection/ConnectionsSet.h"
#include "support/core/recording_xml_logger.h"
#include "support/messaging/dialled_conversation.h"
#include "support/messaging/maintenance_test_support.h"
#include "support/transport/fake_connection.h"
#include "support/transport/registry_test_support.h"
#include "transport/NetworkProvidersMap.h"

namespace vrxtest {

// "+10.0.0.2 7" when a context on that local address connected with that
// priority, "-10.0.0.2 7" when the last one went.
class CRecordingConnectionProbe : public IConnectionProbe {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  void HandleConnectionStateChange(CMessagingConnnectionContext*, const char* szLocalAddress,
                                   int iPriority, bool bConnected) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vLines.push_back(std::string(bConnected ? "+" : "-") + (szLocalAddress ? szLocalAddress : "") +
                       " " + std::to_string(iPriority));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vLines;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<std::string> v;
    v.swap(m_vLines);
    return v;
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vLines;
};

// A provider whose connections are fakes that start disconnected and whose
// connects start (the test or the hub then says they connected). Every
// connection made is kept, with its local address, for the test to drive.
class CFakeConnectingProvider : public CFakeListenersProvider {
 public:
  using CFakeListenersProvider::CFakeListenersProvider;
  ~CFakeConnectingProvider() override {
    for (CFakeConnection* p : m_vMade) p->Release();
  }

  // A fake connection bound to the local address it is given.
  class CBoundConnection : public CFakeConnection {
   public:
    void SetLocalAddress(const char* szAddress) override {
      std::lock_guard<std::mutex> lock(m_mtxBound);
      m_sBound = szAddress ? szAddress : "";
    }
    std::string GetLocalAddress() const override { return Bound(); }
    std::string Bound() const {
      std::lock_guard<std::mutex> lock(m_mtxBound);
      return m_sBound;
    }

   private:
    mutable std::mutex m_mtxBound;
    std::string m_sBound;
  };

  IInternetConnection* CreateConnectionObject() override {
    CBoundConnection* p = new AutoDeleteThreadObjectImpl<CBoundConnection>();
    p->m_eStatus = IConnection::ConnectionDisconnected;
    p->m_bConnectResult = true;
    p->m_eStatusAfterConnect = IConnection::ConnectionConnecting;
    p->AddRef();
    std::lock_guard<std::mutex> lock(m_mtxMade);
    m_vMade.push_back(p);
    return p;
  }
  std::vector<CFakeConnection*> Made() {
    std::lock_guard<std::mutex> lock(m_mtxMade);
    return m_vMade;
  }
  // The last connection made on that local address (null when none).
  CFakeConnection* LastOn(const std::string& sAddress) {
    std::lock_guard<std::mutex> lock(m_mtxMade);
    for (auto it = m_vMade.rbegin(); it != m_vMade.rend(); ++it)
      if ((*it)->GetLocalAddress() == sAddress) return *it;
    return nullptr;
  }

 private:
  std::mutex m_mtxMade;
  std::vector<CFakeConnection*> m_vMade;
};

// The hub's side: the connections set, the registry it forwards listeners
// and replays to, a scheduler on the injected clock (CTickHub), and the
// events of the connections its contexts open: an opened connection makes
// the context report itself connected and start its client conversation, a
// closed one report itself disconnected.
class CAutoConnectionTestHub : public CTickHub, public IConnectionProtocolManagement {
 public:
  explicit CAutoConnectionTestHub(CNetworkProvidersMap& map) : m_map(map) {
    m_pManager = this;
  }
  ~CAutoConnectionTestHub() { m_set.DisconnectAll(); }

  // As the hub registers an automatic connection, then replays the present
  // addresses to it.
  void AddAutoConnectionObject(CAutomaticConnection* pAuto, INetworkConnectionsProvider* pProvider) {
    pAuto->SetProtocol(this);
    pAuto->SetLogger(&m_logger);
    pAuto->SetConnectionsSet(&m_set);
    pAuto->SetNetworkProvider(pProvider);
    m_map.AddChangesListener(pProvider, pAuto);
    ApplyNetworkAddresses(pProvider, pAuto);
  }

  // ---- Hub services the automatic connection uses ----
  bool HasReleasedResources() override { return m_bReleased.load(); }
  int GetDefaultDisconnectionTime() override { return 60; }
  void ApplyNetworkAddresses(INetworkConnectionsProvider* pProvider,
                             INetworkAddressChangesListener* pListener) override {
    ++m_iReplays;
    m_map.HandleAllNetworkAddressesAsNew(pProvider, pListener);
  }
  void RemoveChangesListener(INetworkConnectionsProvider* pProvider,
                             INetworkAddressChangesListener* pListener) override {
    m_map.RemoveChangesListener(pProvider, pListener);
  }
  bool HandleConnectionTermination(CMessagingConnnectionContext*) override {
    ++m_iEnded;
    return true;
  }

  // ---- The outgoing connections' events ----
  void ManageConnectionProtocol(bool bAccepted, const char*, const char*, int,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider*) override {
    if (bAccepted) return;
    CStickyScope scope;
    CMessagingConnnectionContext* p = m_set.FindContext(pConnection, scope);
    if (!p) return;
    CMutexProtection lock(p->GetConversationMutex());
    switch (eExtent) {
      case ExtentOpened:
        BeginDialledConversation(p, szLocalAddress, iLocalPort);
        break;
      case ExtentInput:
        p->Conversation();
        break;
      case ExtentClosed:
        EndConversation(p);
        break;
      default:
        break;
    }
  }

  // A fake connection of a context came up: told as the transport tells it.
  void Opened(CFakeConnection* pConnection) {
    pConnection->m_eStatus = IConnection::ConnectionConnected;
    ManageConnectionProtocol(false, "", "", 0, pConnection->GetLocalAddress().c_str(), 0,
                             pConnection, ExtentOpened, nullptr);
  }
  void Closed(CFakeConnection* pConnection) {
    pConnection->m_eStatus = IConnection::ConnectionDisconnected;
    ManageConnectionProtocol(false, "", "", 0, "", 0, pConnection, ExtentClosed, nullptr);
  }

  // The local addresses of the set's contexts that are in use, sorted.
  std::vector<std::string> LiveLocalAddresses() {
    CMessagingContextsVector v(m_set);
    std::vector<std::string> vAddresses;
    for (CMessagingConnnectionContext* p : v)
      if (p->IsInUse()) vAddresses.push_back(p->GetLocalAddress());
    std::sort(vAddresses.begin(), vAddresses.end());
    return vAddresses;
  }

  CNetworkProvidersMap& m_map;
  CConnectionsSet m_set;
  CRecordingXMLLogger m_logger;
  std::atomic<bool> m_bReleased{false};
  std::atomic<int> m_iReplays{0};
  std::atomic<int> m_iEnded{0};
};

}  // namespace vrxtest
