// CFCMConnections: the push-messaging clients of the hub, one per
// application, and the application server parameters they are started with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "messaging/hub/HubServices.h"
#include "messaging/hub/XMPPClient.h"

class IMessagingProtocolManagement;

struct SFCMAppServerParamsEntry {
  long long llSenderID = 0;
  std::string sAppName;
  std::string sServerKey;  // a setting, never logged
};

// Registered application servers; the first entry of a name counts.
class CFCMAppServerParams {
 public:
  void Add(const SFCMAppServerParamsEntry& entry) { m_vEntries.push_back(entry); }
  const SFCMAppServerParamsEntry* Find(const std::string& sAppName) const;

 private:
  std::vector<SFCMAppServerParamsEntry> m_vEntries;
};

class CFCMConnections : public IPushMessagingConnections {
 public:
  // At most this many applications have a client.
  static constexpr int kMaxClients = 16;

  // pCallback receives what the clients report; pHub gives the secure
  // layers the clients' TLS sessions come from.
  CFCMConnections(IFCMAppCallback* pCallback, IMessagingProtocolManagement* pHub);
  ~CFCMConnections() override;

  void SetLogger(IXMLLogger* pLogger) override;
  void DisconnectAll() override;
  void RegisterAppServerEntry(const char* szAppName, long long llSenderID,
                              const char* szServerKey) override;
  bool Connect(INetworkConnectionsProvider* pProvider, const char* szAppName) override;
  bool EnqueueDataMessage(const char* szAppName, const char* szToken, const void* pData,
                          int iLength) override;
  int GetStatistics(SFCMClientStatisticEntry* pRows, int iMax) override;

  // Where the clients started from now on connect.
  void SetEndpoint(const SFCMServiceEndpoint& endpoint);

 private:
  CMutualExclusion m_mtxClients;
  std::vector<std::unique_ptr<CFCMXMPPClient>> m_vClients GUARDED_BY(m_mtxClients);
  CFCMAppServerParams m_Params GUARDED_BY(m_mtxClients);
  SFCMServiceEndpoint m_Endpoint GUARDED_BY(m_mtxClients);
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxClients);
  IFCMAppCallback* m_pCallback;
  IMessagingProtocolManagement* m_pHub;
};
