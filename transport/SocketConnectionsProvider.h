// CSocketConnectionsProvider: the INetworkConnectionsProvider of the unit's
// own IP networking. It creates TCP connections and servers and UDP
// listeners and senders, registers them with the socket multiplexer, keeps
// the list of local IPv4 addresses and tells which name servers to use.
// One process-wide instance (GetSocketNetworkConnectionsProvider).
//
// CDefNetworkConnectionProviderImpl provides nothing: it stands as the
// provider of connections that come from no network provider.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "transport/ConnectionInterfaces.h"

class CConnectionsServer;
class CDatagramsListener;
class CReliableConnection;
class CPosixNetworkInterfaces;
class CSocketTrafficListener;

class CSocketConnectionsProvider : public INetworkConnectionsProvider {
 public:
  CSocketConnectionsProvider();
  virtual ~CSocketConnectionsProvider();
  CSocketConnectionsProvider(const CSocketConnectionsProvider&) = delete;
  CSocketConnectionsProvider& operator=(const CSocketConnectionsProvider&) = delete;

  // ---- INetworkConnectionsProvider ----
  IInternetConnection* CreateConnectionObject() override;
  IConnectionsListener* AcceptConnections(const char* szLocalAddress, int* piPort,
                                          IConnectionProtocolManagement* pManager) override;
  IPacketsReceiver* AcceptPackets(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                  int* piPort, bool bMulticast, IPacketParser* pParser) override;
  IPacketsSender* CreatePacketsSender() override;
  void SetTextLogger(ITextLogger* pLogger) override {}
  ENetworkReconnectResult ReconnectNetwork() override { return NetworkReconnectNotDone; }
  bool IsNetworkActive() override { return true; }
  // Sockets keep every queued byte themselves.
  int GetExternalBufferingRequirements() override { return EBF_None; }
  void UpdateLocalIPAddresses() override { FindLocalIPAddresses(false); }
  bool IsLocalIPAddress(const char* szAddress) override;
  bool GetLocalIPAddress(int iIndex, char* szOut) override;
  INetworkInterfaces* GetNetworkInterfaces() override;
  void GetDNSAddresses(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                       CStringsVector& vServers) override;
  ENetworkInterfaceType GetInterfaceType() override { return NIT_Unknown; }

  // The multiplexer every object of this provider registers with; set by the
  // application before anything is created (null: nothing is registered).
  void SetSocketTrafficListener(CSocketTrafficListener* pListener);
  CSocketTrafficListener* GetSocketTrafficListener() const;
  // Passed on to the interface list.
  void SetSingleInterface(const char* szName);
  void EnableLocalHost(bool bEnable);
  // Rebuilds the local addresses from the interface list in its current
  // state; with bPrint each is written to standard output. Returns how many.
  int FindLocalIPAddresses(bool bPrint);
  // The interface list itself (owned by the provider).
  CPosixNetworkInterfaces* GetPosixNetworkInterfaces() { return m_pInterfaces.get(); }

  // Multiplexer registration; nothing without a listener.
  void RegisterConnectionsServer(CConnectionsServer* pServer);
  void RegisterDatagramsListener(CDatagramsListener* pListener);
  void RegisterReliableConnection(CReliableConnection* pConnection);
  void UnregisterConnectionsServer(CConnectionsServer* pServer);
  void UnregisterDatagramsListener(CDatagramsListener* pListener);
  void UnregisterReliableConnection(CReliableConnection* pConnection);

  // Adds O_NONBLOCK to the descriptor's status flags; false on failure.
  [[nodiscard]] static bool SetNonBlockingSocket(int iSocket);
  // Appends the name servers of a resolver file; true when at least one
  // entry was appended (see the .cpp for the format).
  static bool ReadResolveConf(const wchar_t* wszPath, CStringsVector& vServers);
  // The same over text in memory; returns the number of entries appended.
  static int ParseResolveConf(const char* pText, int iLength, CStringsVector& vServers);

 private:
  CMutualExclusion m_mtxProvider;
  std::vector<std::string> m_vLocalAddresses GUARDED_BY(m_mtxProvider);
  std::unique_ptr<CPosixNetworkInterfaces> m_pInterfaces;
  std::atomic<CSocketTrafficListener*> m_pTrafficListener;
};

// The process-wide provider, created on the first call (thread safe) and
// destroyed at exit.
CSocketConnectionsProvider* GetSocketNetworkConnectionsProvider();

// A provider that provides nothing (the defaults of the interface), of type
// "Bluetooth".
class CDefNetworkConnectionProviderImpl : public INetworkConnectionsProvider {
 public:
  INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
  ENetworkInterfaceType GetInterfaceType() override { return NIT_Bluetooth; }
  // The one static instance.
  static CDefNetworkConnectionProviderImpl* GetInstance();
};
