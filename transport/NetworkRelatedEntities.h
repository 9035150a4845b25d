// Everything the providers registry keeps for one network provider: its
// address list with the change listeners, the TCP server started on it and
// the default datagram listener used when it is not served per address.
//
// "Served per address": the registry's per-address mode is set and the
// provider has an interface list; each local address then has its own
// datagram listener.
//
// No lock is held while a listener or server is opened or closed, nor while
// a change listener runs.
#pragma once

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/LocalAddressConnections.h"
#include "transport/NetworkAddressesVector.h"

// Live objects are AutoDeleteThreadObjectImpl<CNetworkRelatedEntities>.
class CNetworkRelatedEntities : public virtual ISticky {
 public:
  // The provider and the conversations are not counted (they outlive the
  // entry); the logger is.
  CNetworkRelatedEntities(INetworkConnectionsProvider* pProvider, IXMLLogger* pLogger,
                          bool bPerAddress, ILocalAddressConnections* pConnections);
  CNetworkRelatedEntities(const CNetworkRelatedEntities&) = delete;
  CNetworkRelatedEntities& operator=(const CNetworkRelatedEntities&) = delete;

  INetworkConnectionsProvider* GetProvider() const { return m_pProvider; }
  bool HasInterfaces() const { return m_vAddresses.GetInterfaces() != nullptr; }
  bool IsServedPerAddress() const { return m_bPerAddress && HasInterfaces(); }
  CNetworkAddressesVector& GetAddresses() { return m_vAddresses; }

  // Rescans the interface list and, when it changed, the provider's local
  // addresses and the address list; 1 when it changed, else 0.
  int TestNetworkChanges();

  // Holds the server (one reference), releasing the previous one.
  void SetConnectionsServer(IDisconnectable* pServer);
  bool HasConnectionsServer();
  // Closes and releases the server, when there is one.
  void DisconnectMainServer();

  // See CNetworkProvidersMap for these.
  bool StartDatagramsListener(const wchar_t* wszIFaceName, const char* szListenAddress, int& iPort,
                              IPacketParser* pParser);
  void StopDatagramListeners(const wchar_t* wszIFaceName, const char* szListenAddress, int iPort);
  bool FindOrAddPacketsReceiver(const wchar_t* wszIFaceName, const char* szListenAddress,
                                IPacketParser* pParser);
  IPacketsSender* CreatePacketsSender(const wchar_t* wszIFaceName, const char* szListenAddress);
  int GetDatagramListeningPortForAddress(const wchar_t* wszIFaceName, const char* szListenAddress);
  // Closes the default listener and every address's, and turns automatic
  // listeners off.
  void DisconnectPacketsReceiver();
  // The server, the datagram listeners and the change listeners (each
  // told to Disconnect and released).
  void DisconnectEverything();

 protected:
  // DisconnectEverything.
  ~CNetworkRelatedEntities() override;

 private:
  // Opens the default listener in place of the present one.
  bool StartDefaultReceiver(const wchar_t* wszIFaceName, const char* szListenAddress, int& iPort,
                            IPacketParser* pParser);
  CStickyPtr<IPacketsReceiver> TakeDefaultReceiver();

  INetworkConnectionsProvider* const m_pProvider;
  const CStickyPtr<IXMLLogger> m_pLogger;
  const bool m_bPerAddress;

  CMutualExclusion m_mtxEntities;
  CStickyPtr<IPacketsReceiver> m_pDefaultReceiver GUARDED_BY(m_mtxEntities);
  CStickyPtr<IDisconnectable> m_pServer GUARDED_BY(m_mtxEntities);
  // The port last asked for the default listener.
  int m_iDefaultListeningPort GUARDED_BY(m_mtxEntities);

  CNetworkAddressesVector m_vAddresses;
};
